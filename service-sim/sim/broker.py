"""The connect road: a developer's connect request, the runtime's password challenge, the one-time key, the
connect order to the runtime and its per-tunnel answers, the reply, and the disconnections that follow."""

import asyncio
import hmac
import json
import secrets
import socket

import bcrypt

from .keys import OneTimeKey
from .rest import Refused, json_reply


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def split_topic(topic):
    name, _, argument = topic.partition("/")
    return name, argument


class Connection:
    def __init__(self, endpoint, account_id):
        self.tag = secrets.token_hex(4)
        self.endpoint = endpoint
        self.runtime = endpoint.runtime
        self.account_id = account_id
        self.key = None
        self.ssh_ports = {}  # tunnel id -> server-side port
        self.password_answer = None  # future of the runtime's bcrypt answer
        self.runtime_answers = {}  # tunnel id -> future of "connected" / "error"
        self.developer_answers = {}  # tunnel id -> last answer topic
        self.established = False
        self.consumption_task = None
        self.answer_watch = None  # ends the connection when the developer leaves a tunnel unanswered

    def describe(self):
        return {"tag": self.tag, "runtime": self.runtime, "account": self.account_id,
                "keyFormat": self.key.format if self.key else "", "sshPorts": dict(self.ssh_ports),
                "established": self.established,
                "runtimeAnswers": {k: (f.result() if f.done() else "") for k, f in self.runtime_answers.items()},
                "developerAnswers": dict(self.developer_answers),
                "awaitingDeveloper": [t for t in self.ssh_ports if t not in self.developer_answers]}


class Broker:
    def __init__(self, service):
        self.service = service
        self.state = service.state
        self.settings = service.settings
        self.connections = {}  # runtime key -> Connection

    def status(self, key):
        connection = self.connections.get(key)
        if connection and connection.established:
            return 2
        return 1 if self.service.hub.runtime_stream(key) else 0

    def ssh_url(self):
        return self.settings["sshUrl"]

    # The developer's connect request.
    async def connect(self, request):
        rest = self.service.rest
        session = rest.session(request, "developer")
        endpoint = rest.endpoint(session, request.match_info["key"])
        hub = self.service.hub
        if hub.runtime_stream(endpoint.runtime) is None:
            raise Refused(503, "Service Unavailable")
        old = self.connections.get(endpoint.runtime)
        if old:
            await self.end(old, tell_runtime=True, tell_developer=True)
        connection = Connection(endpoint, session.license)
        self.connections[endpoint.runtime] = connection
        try:
            reply = await self._establish(connection)
        except Refused:
            await self.end(connection, tell_runtime=connection.key is not None, tell_developer=False)
            raise
        response = json_reply(reply, token=rest.token(session))
        await response.prepare(request)
        await response.write_eof()
        # Told per tunnel once the reply is out, so that the developer knows the ports it waits for.
        for stream in hub.developer_streams(connection.account_id):
            for tunnel_id in connection.ssh_ports:
                await hub.send(stream, {"topic": f"connected/{connection.tag}", "payload": tunnel_id})
        if connection.ssh_ports and self.connections.get(connection.runtime) is connection:
            connection.answer_watch = asyncio.get_running_loop().create_task(self._await_developer(connection))
        return response

    async def _await_developer(self, connection):
        # The developer must answer every tunnel ("connected", "disconnected" or "error"); a connection left
        # unanswered ends for both sides.
        await asyncio.sleep(self.settings["developerTimeoutMs"] / 1000)
        if self.connections.get(connection.runtime) is connection and \
                any(t not in connection.developer_answers for t in connection.ssh_ports):
            connection.answer_watch = None
            await self.end(connection, tell_runtime=True, tell_developer=True)

    async def _runtime_send(self, connection, message):
        stream = self.service.hub.runtime_stream(connection.runtime)
        if stream is None or not await self.service.hub.send(stream, message):
            raise Refused(503, "Service Unavailable")

    async def _wait(self, awaitable):
        try:
            return await asyncio.wait_for(awaitable, self.settings["runtimeTimeoutMs"] / 1000)
        except asyncio.TimeoutError:
            raise Refused(504, "Gateway Timeout") from None

    async def _establish(self, connection):
        loop = asyncio.get_running_loop()
        endpoint = connection.endpoint
        if endpoint.password:
            salt = bcrypt.gensalt(rounds=self.settings["bcryptCost"], prefix=b"2b")
            connection.password_answer = loop.create_future()
            await self._runtime_send(connection, {"topic": "password", "payload": salt.decode()})
            answer = await self._wait(connection.password_answer)
            expected = bcrypt.hashpw(endpoint.password.encode(), salt)
            if not hmac.compare_digest(expected, answer.encode()):
                raise Refused(401, "Unauthorized")
        connection.key = OneTimeKey(self.settings["keyFormat"], f"connection {connection.tag}")
        self.service.ssh.authorise(connection.key, connection=connection)
        tunnels = []
        for tunnel in endpoint.tunnels:
            port = free_port()
            tunnel.server_port = port
            connection.ssh_ports[tunnel.id] = port
            connection.runtime_answers[tunnel.id] = loop.create_future()
            tunnels.append({"id": tunnel.id, "name": tunnel.name, "ip": tunnel.ip, "port": str(tunnel.port),
                            "sshPort": str(port)})
        order = {"port": str(self.service.ssh_port), "url": self.ssh_url(), "pubKey": connection.key.private_text,
                 "tunnels": tunnels}
        await self._runtime_send(connection, {"topic": f"connect/{connection.tag}", "payload": order})
        if connection.runtime_answers:
            await self._wait(asyncio.gather(*connection.runtime_answers.values()))
        connection.established = True
        await self.service.hub.push_status(connection.runtime)
        connection.consumption_task = loop.create_task(self._consumption(connection))
        reply = {"port": str(self.service.ssh_port), "url": self.ssh_url(), "pubKey": connection.key.private_text,
                 "tunnels": [{"id": t["id"], "sshPort": t["sshPort"]} for t in tunnels]}
        # Tests bend the developer's reply: no "url" (the client falls back to the API host), or a port of
        # their choosing (a text that is no number, say).
        if self.settings["omitUrl"]:
            del reply["url"]
        if self.settings["replyPort"] is not None:
            reply["port"] = self.settings["replyPort"]
        return reply

    async def _consumption(self, connection):
        while True:
            await self.push_consumption(connection.account_id)
            await asyncio.sleep(self.settings["consumptionIntervalMs"] / 1000)

    async def push_consumption(self, account_id):
        account = self.state.accounts.get(account_id)
        if account is None:
            return 0
        figures = account.consumption
        payload = {"data": figures.get("data", {}).get("remaining", "0"),
                   "time": figures.get("time", {}).get("remaining", "0")}
        sent = 0
        for stream in self.service.hub.developer_streams(account_id):
            sent += await self.service.hub.send(stream, {"topic": "consumption", "payload": payload})
        return sent

    async def end(self, connection, tell_runtime, tell_developer):
        if self.connections.get(connection.runtime) is connection:
            del self.connections[connection.runtime]
        if connection.consumption_task:
            connection.consumption_task.cancel()
        if connection.answer_watch and connection.answer_watch is not asyncio.current_task():
            connection.answer_watch.cancel()
        if connection.key:
            self.service.ssh.revoke(connection.key)
        hub = self.service.hub
        message = {"topic": f"disconnect/{connection.tag}"}
        if tell_runtime:
            stream = hub.runtime_stream(connection.runtime)
            if not (stream and await hub.send(stream, message)):
                # A runtime that cannot be told (its stream away or stalled) learns it from its SSH session,
                # which ends with the connection: nothing it still forwards outlives the connection.
                self.end_runtime_sessions(connection)
        if tell_developer:
            for stream in hub.developer_streams(connection.account_id):
                await hub.send(stream, message)
        if connection.established:
            connection.established = False
            await hub.push_status(connection.runtime)
            # The runtime learns that it is free again even when it ended the connection itself.
            stream = hub.runtime_stream(connection.runtime)
            if stream:
                await hub.send(stream, {"topic": "status", "payload": {"user": connection.runtime, "status": "1"}})

    def end_runtime_sessions(self, connection):
        """Ends the runtime's SSH sessions of a connection: those that asked for its remote forwards."""
        for session in list(self.service.ssh.sessions):
            if session.grant and session.grant.connection is connection and session.bind_requests:
                session.conn.close()

    async def runtime_gone(self, key):
        connection = self.connections.get(key)
        if connection:
            # No stream is left to tell the runtime on: its SSH session tells it.
            await self.end(connection, tell_runtime=True, tell_developer=connection.established)

    # Messages that clients send on their streams.
    async def on_message(self, stream, text):
        try:
            message = json.loads(text)
            topic, _ = split_topic(str(message.get("topic", "")))
            payload = message.get("payload")
        except (ValueError, AttributeError):
            return
        if stream.role == "runtime":
            await self._from_runtime(stream, topic, payload)
        else:
            await self._from_developer(stream, topic, payload)

    async def _from_runtime(self, stream, topic, payload):
        connection = self.connections.get(stream.license)
        if connection is None:
            return
        if topic == "password" and isinstance(payload, str):
            if connection.password_answer and not connection.password_answer.done():
                connection.password_answer.set_result(payload)
        elif topic in ("connected", "error") and not isinstance(payload, (dict, list)):
            answer = connection.runtime_answers.get(str(payload))
            if answer and not answer.done():
                answer.set_result(topic)
        elif topic == "disconnected" and isinstance(payload, dict) and \
                str(payload.get("id", "")) == connection.runtime:
            await self.end(connection, tell_runtime=False, tell_developer=True)

    async def _from_developer(self, stream, topic, payload):
        if topic == "disconnected" and isinstance(payload, dict):
            connection = self.connections.get(str(payload.get("id", "")))
            if connection and connection.account_id == stream.license:
                await self.end(connection, tell_runtime=True, tell_developer=False)
        elif topic in ("connected", "disconnected", "error") and not isinstance(payload, (dict, list)):
            for connection in self.connections.values():
                if connection.account_id == stream.license and str(payload) in connection.ssh_ports:
                    connection.developer_answers[str(payload)] = topic
