"""A runtime played by the stand-in itself, for tests of the developer's side alone: it keeps a stream open,
answers the password challenge, and for a connect order listens on each tunnel's server-side port itself and
carries every connection to the tunnel's target, as a runtime's remote forward would."""

import asyncio
import json

import bcrypt

from .broker import split_topic
from .stream import Stream


class _Socket:
    """Stands for the WebSocket of a virtual stream: what the service sends goes to the virtual runtime."""

    def __init__(self, runtime):
        self.runtime = runtime

    async def send_str(self, text):
        asyncio.get_running_loop().create_task(self.runtime.receive(text))

    async def close(self, code=1000):
        await self.runtime.go_offline()


class _Transport:
    def __init__(self, runtime):
        self.runtime = runtime

    def abort(self):
        asyncio.get_running_loop().create_task(self.runtime.go_offline())


class _Session:
    def __init__(self, key):
        self.license = key
        self.role = "runtime"


async def _pipe(reader, writer):
    """Carries one direction. Its end is passed on as EOF only, so that the answer can still come back the other
    way (a client that sends its request, says EOF and reads the answer); a broken direction ends both."""
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, asyncio.CancelledError):
        writer.close()


class VirtualRuntime:
    def __init__(self, service, key, password, answer):
        self.service = service
        self.key = key
        self.password = password
        self.answer = answer  # "connected", "error" or "silent"
        self.stream = Stream(_Session(key), _Socket(self), _Transport(self))
        self.listeners = []

    async def go_online(self):
        self.service.hub.streams.append(self.stream)
        await self.service.hub.push_status(self.key)

    async def go_offline(self):
        hub = self.service.hub
        if self.stream in hub.streams:
            hub.streams.remove(self.stream)
            self._close_listeners()
            if hub.runtime_stream(self.key) is None:
                await self.service.broker.runtime_gone(self.key)
                await hub.push_status(self.key)

    async def reply(self, topic, payload):
        text = json.dumps({"topic": topic, "payload": payload})
        self.service.state.record_stream(self.key, "in", text)
        await self.service.broker.on_message(self.stream, text)

    async def receive(self, text):
        message = json.loads(text)
        topic, _ = split_topic(message.get("topic", ""))
        payload = message.get("payload")
        if topic == "password" and self.answer != "silent":
            _, _, cost, salt = payload.split("$")
            hashed = bcrypt.hashpw(self.password.encode(), f"$2b${cost}${salt}".encode())
            await self.reply("password", hashed.decode())
        elif topic == "connect" and self.answer != "silent":
            self._close_listeners()
            for tunnel in payload["tunnels"]:
                if self.answer == "connected":
                    await self._listen(int(tunnel["sshPort"]), tunnel["ip"], int(tunnel["port"]))
                await self.reply(self.answer, tunnel["id"])
        elif topic == "disconnect":
            self._close_listeners()

    async def _listen(self, port, ip, target_port):
        async def carry(reader, writer):
            try:
                target_reader, target_writer = await asyncio.open_connection(ip, target_port)
            except OSError:
                writer.close()
                return
            try:
                await asyncio.gather(_pipe(reader, target_writer), _pipe(target_reader, writer))
            finally:
                writer.close()
                target_writer.close()

        self.listeners.append(await asyncio.start_server(carry, "127.0.0.1", port))

    def _close_listeners(self):
        for listener in self.listeners:
            listener.close()
        self.listeners.clear()
