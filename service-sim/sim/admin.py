"""The admin interface for tests: plain HTTP on loopback, every call with the header "x-admin-token"."""

import hmac
import json

import asyncssh
from aiohttp import web

from .keys import FORMATS, OneTimeKey
from .state import Account, Force
from .virtual import VirtualRuntime


def reply(body, status=200):
    return web.Response(status=status, text=json.dumps(body, ensure_ascii=False), content_type="application/json")


class Admin:
    def __init__(self, service, token):
        self.service = service
        self.state = service.state
        self.token = token

    def app(self):
        @web.middleware
        async def guard(request, handler):
            if not hmac.compare_digest(request.headers.get("x-admin-token", ""), self.token):
                return reply({"error": "admin token missing or wrong"}, 403)
            try:
                return await handler(request)
            except (ValueError, KeyError, TypeError) as error:
                return reply({"error": str(error)}, 400)

        app = web.Application(middlewares=[guard])
        app.add_routes([
            web.get("/state", self.describe),
            web.post("/settings", self.set_settings),
            web.post("/force", self.force),
            web.post("/forces/clear", self.clear_forces),
            web.post("/expire-token", self.expire_token),
            web.post("/session", self.session),
            web.post("/refuse-stream", self.refuse_stream),
            web.post("/close-stream", self.close_stream),
            web.post("/push", self.push),
            web.post("/mute-pings", self.mute_pings),
            web.post("/consumption", self.consumption),
            web.post("/news", self.news),
            web.post("/account", self.account),
            web.post("/runtime", self.runtime),
            web.get("/requests", self.requests),
            web.get("/stream-messages", self.stream_messages),
            web.get("/langs", self.langs),
            web.post("/records/clear", self.clear_records),
            web.get("/connections", self.connections),
            web.post("/virtual-runtime", self.virtual_runtime),
            web.post("/ssh-key", self.ssh_key),
            web.post("/ssh-key/revoke", self.revoke_key),
            web.post("/refuse-forward", self.refuse_forward),
            web.get("/ssh-sessions", self.ssh_sessions),
            web.get("/sessions", self.sessions),
            web.post("/kill-ssh", self.kill_ssh),
            web.post("/stall-ssh", self.stall_ssh),
            web.post("/rekey-ssh", self.rekey_ssh),
            web.post("/tell-developer", self.tell_developer),
            web.post("/stall-stream", self.stall_stream),
        ])
        return app

    @staticmethod
    async def body(request):
        text = await request.text()
        body = json.loads(text) if text else {}
        if not isinstance(body, dict):
            raise ValueError("the body must be a JSON object")
        return body

    async def describe(self, request):
        service = self.service
        return reply({"ports": service.ports, "settings": service.settings, "pid": service.pid,
                      "forces": [f.describe() for f in self.state.forces],
                      "online": sorted(s.license for s in service.hub.streams if s.role == "runtime"),
                      "streams": [{"id": s.id, "license": s.license, "role": s.role} for s in service.hub.streams]})

    async def set_settings(self, request):
        body = await self.body(request)
        unknown = set(body) - set(self.service.settings)
        if unknown:
            raise ValueError(f"unknown settings: {', '.join(sorted(unknown))}")
        if "keyFormat" in body and body["keyFormat"] not in FORMATS:
            raise ValueError(f"unknown key format; known: {', '.join(FORMATS)}")
        self.service.settings.update(body)
        return reply(self.service.settings)

    async def force(self, request):
        force = Force(await self.body(request))
        self.state.forces.append(force)
        return reply(force.describe())

    async def clear_forces(self, request):
        self.state.forces.clear()
        return reply({"cleared": True})

    async def expire_token(self, request):
        body = await self.body(request)
        count = self.state.expire_tokens(body.get("account"), body.get("token"))
        return reply({"expired": count})

    async def session(self, request):
        """A logged-in token for an account without going through the REST login."""
        body = await self.body(request)
        session = self.state.login(body["account"])
        if session is None:
            return reply({"error": "unknown account"}, 404)
        return reply({"token": self.state.issue_token(session), "role": session.role})

    async def refuse_stream(self, request):
        body = await self.body(request)
        force = Force({"method": "GET", "path": "/api/v1/stream", "count": body.get("count", 1),
                       "status": body.get("status", 401), "reason": body.get("reason", "Unauthorized")})
        self.state.forces.append(force)
        return reply(force.describe())

    async def close_stream(self, request):
        body = await self.body(request)
        closed = await self.service.hub.close_streams(body.get("account"), bool(body.get("abort", False)),
                                                      int(body.get("code", 1000)))
        return reply({"closed": closed})

    async def mute_pings(self, request):
        body = await self.body(request)
        muted = self.service.hub.mute_pings(body["account"], bool(body.get("mute", True)))
        return reply({"muted": muted})

    async def push(self, request):
        body = await self.body(request)
        sent = await self.service.hub.send_to_license(body["account"], body["message"])
        return reply({"sent": sent})

    async def consumption(self, request):
        body = await self.body(request)
        account = self.state.accounts[body["account"]]
        account.consumption = body["consumption"]
        sent = await self.service.broker.push_consumption(account.id) if body.get("push", True) else 0
        return reply({"sent": sent})

    async def news(self, request):
        body = await self.body(request)
        self.state.news[body["account"]] = body["news"]
        return reply({"items": len(body["news"]) if isinstance(body["news"], list) else 0})

    async def account(self, request):
        body = await self.body(request)
        account = Account(body["id"], body)
        self.state.accounts[account.id] = account
        self.state.news[account.id] = body.get("news", [])
        self.state.runtimes.update(e.runtime for e in account.endpoints)
        return reply({"id": account.id, "endpoints": len(account.endpoints)})

    async def runtime(self, request):
        body = await self.body(request)
        self.state.runtimes.add(body["id"])
        return reply({"id": body["id"]})

    async def requests(self, request):
        path = request.query.get("path")
        return reply([r for r in self.state.requests if not path or r["path"] == path])

    async def stream_messages(self, request):
        account = request.query.get("account")
        return reply([m for m in self.state.stream_messages if not account or m["account"] == account])

    async def langs(self, request):
        langs = []
        for r in self.state.requests:
            values = [v for k, v in r["headers"] if k.lower() == "x-lang"]
            if values:
                langs.append({"method": r["method"], "path": r["path"], "lang": values[0]})
        return reply(langs)

    async def clear_records(self, request):
        self.state.requests.clear()
        self.state.stream_messages.clear()
        return reply({"cleared": True})

    async def connections(self, request):
        return reply([c.describe() for c in self.service.broker.connections.values()])

    async def virtual_runtime(self, request):
        body = await self.body(request)
        key = body["runtime"]
        virtuals = self.service.virtual_runtimes
        if key in virtuals:
            await virtuals.pop(key).go_offline()
        if body.get("online", True):
            answer = body.get("answer", "connected")
            if answer not in ("connected", "error", "silent"):
                raise ValueError("answer must be connected, error or silent")
            virtuals[key] = VirtualRuntime(self.service, key, body.get("password", ""), answer)
            await virtuals[key].go_online()
        return reply({"runtime": key, "online": key in virtuals})

    async def ssh_key(self, request):
        body = await self.body(request)
        key = OneTimeKey(body.get("format", "openssh-ed25519"), body.get("comment", "test key"))
        grant = self.service.ssh.authorise(key, allow_ports=[int(p) for p in body.get("allowPorts", [])])
        return reply({"keyId": grant.id, "format": key.format, "privateKey": key.private_text,
                      "publicKey": key.public_text})

    async def revoke_key(self, request):
        body = await self.body(request)
        return reply({"revoked": self.service.ssh.revoke(str(body["keyId"]))})

    async def refuse_forward(self, request):
        body = await self.body(request)
        port = int(body["port"])
        self.service.ssh.refusals[port] = self.service.ssh.refusals.get(port, 0) + int(body.get("count", 1))
        return reply({"port": port, "refusals": self.service.ssh.refusals[port]})

    async def ssh_sessions(self, request):
        return reply([s.describe() for s in self.service.ssh.sessions])

    async def sessions(self, request):
        # REST sessions still logged in; one whose every token was expired is gone like one logged out.
        live = {id(s): s for s in self.state.sessions.values()}.values()
        return reply(sorted(({"license": s.license, "role": s.role, "tokens": len(s.tokens)} for s in live),
                            key=lambda s: (s["license"], s["role"])))

    async def kill_ssh(self, request):
        body = await self.body(request)
        chosen = self.service.ssh.select(body)
        for session in chosen:
            (session.conn.abort if body.get("abort") else session.conn.close)()
        return reply({"killed": len(chosen)})

    async def stall_ssh(self, request):
        body = await self.body(request)
        chosen = self.service.ssh.select(body)
        for session in chosen:
            session.stall(bool(body.get("stall", True)))
        return reply({"stalled": len(chosen)})

    async def rekey_ssh(self, request):
        body = await self.body(request)
        host_key = None
        if body.get("newHostKey"):
            # A host key nobody pinned: a client must end the session after this key exchange.
            host_key = asyncssh.generate_private_key("ssh-ed25519")
        chosen = self.service.ssh.select(body)
        rekeyed = [s.id for s in chosen if s.rekey(host_key)]
        busy = [s.id for s in chosen if s.id not in rekeyed]
        return reply({"rekeyed": rekeyed, "busy": busy}, 200 if rekeyed or not chosen else 409)

    async def tell_developer(self, request):
        """Sends the streams of a developer account a service message: "connect" (optionally with a tag), "error"
        with a payload, or any topic, as a text, binary or fragmented frame."""
        body = await self.body(request)
        topic = body.get("topic", "connect")
        if body.get("tag"):
            topic = f"{topic}/{body['tag']}"
        message = {"topic": topic}
        if "payload" in body:
            message["payload"] = body["payload"]
        frame = body.get("frame", "text")
        if frame not in ("text", "binary", "fragmented"):
            raise ValueError("frame must be text, binary or fragmented")
        hub = self.service.hub
        sent = 0
        for stream in hub.developer_streams(body["account"]):
            sent += await hub.send(stream, body.get("text", message), frame, int(body.get("fragments", 3)))
        return reply({"sent": sent, "message": body.get("text", message)})

    async def stall_stream(self, request):
        body = await self.body(request)
        hub = self.service.hub
        chosen = [s for s in hub.streams if s.license == body["account"] and isinstance(s.ws, web.WebSocketResponse)]
        for stream in chosen:
            hub.stall(stream, bool(body.get("stall", True)))
        return reply({"stalled": len(chosen)})
