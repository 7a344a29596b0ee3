"""The REST interface under /api/v1 and the news host's GET /, with the middleware that records every request
and applies the forced answers that tests ask for."""

import asyncio
import json
import socket
import struct

from aiohttp import web

from .state import Endpoint, Tunnel, text, whole

JSON_TYPE = "application/json"


def json_reply(body, status=200, token=None):
    response = web.Response(status=status, text=json.dumps(body, ensure_ascii=False, separators=(",", ":")),
                            content_type=JSON_TYPE, charset="utf-8")
    if token:
        response.headers["x-token"] = token
    return response


def empty_reply(status, token=None, reason=None):
    response = web.Response(status=status, reason=reason)
    if token:
        response.headers["x-token"] = token
    return response


class Refused(Exception):
    def __init__(self, status, reason=None):
        super().__init__(status)
        self.status, self.reason = status, reason


async def _apply_force(request, force, service):
    if force.delay_ms:
        await asyncio.sleep(force.delay_ms / 1000)
    if force.drop == "reset":
        # Cut the connection with a TCP reset: the client sees a socket-level failure, not a closed reply.
        sock = request.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        request.transport.abort()
        raise asyncio.CancelledError()
    if force.drop == "beforeReply":
        request.transport.abort()
        raise asyncio.CancelledError()
    if force.drop == "midBody":
        body = (force.body if force.body is not None else '{"dropped": "in the middle of this reply"}').encode()
        response = web.StreamResponse(status=force.status or 200)
        response.content_type = JSON_TYPE
        response.content_length = len(body) + 64
        await response.prepare(request)
        await response.write(body[: max(1, len(body) // 2)])
        await asyncio.sleep(0.05)  # let the partial body leave before the connection is cut
        request.transport.abort()
        raise asyncio.CancelledError()
    if force.status:
        token = None
        if force.status < 400 and not force.no_token:
            session = service.state.session_of(request.headers.get("x-token"))
            token = service.state.issue_token(session) if session else None
        if force.body is None:
            return empty_reply(force.status, token, force.reason)
        body = force.body if isinstance(force.body, str) else json.dumps(force.body)
        response = web.Response(status=force.status, reason=force.reason, text=body, content_type=JSON_TYPE,
                                charset="utf-8")
        if token:
            response.headers["x-token"] = token
        return response
    return None


def _wrong_host(service, request):
    """The news host answers GET / only, at its own name and port; the API host never answers it. A client
    that asks the one for the other gets 404."""
    sockname = request.transport.get_extra_info("sockname") if request.transport else None
    port = sockname[1] if sockname else 0
    news = port == service.ports.get("news")
    if request.path == "/":
        return not news or request.url.host != service.args.news_host
    return news


def make_middleware(service):
    @web.middleware
    async def middleware(request, handler):
        # Bytes that are not UTF-8 are kept visible rather than failing the request before it is recorded.
        body = (await request.read()).decode("utf-8", "replace") if request.can_read_body else ""
        service.state.record_request(request, body)
        request["body_text"] = body
        if _wrong_host(service, request):
            return empty_reply(404, reason="Not Found")
        force = service.state.take_force(request.method, request.path)
        if force:
            forced = await _apply_force(request, force, service)
            if forced is not None:
                return forced
        try:
            response = await handler(request)
        except Refused as refused:
            response = empty_reply(refused.status, reason=refused.reason)
        if force and force.no_token and "x-token" in response.headers:
            del response.headers["x-token"]
        if force and force.reply_delay_ms:
            # The answer is made now and held: it reads the state of its request's arrival.
            await asyncio.sleep(force.reply_delay_ms / 1000)
        return response

    return middleware


class Rest:
    def __init__(self, service):
        self.service = service
        self.state = service.state

    def routes(self):
        return [
            web.post("/api/v1/session", self.login),
            web.delete("/api/v1/session", self.logout),
            web.get("/api/v1/endpoint", self.list_endpoints),
            web.post("/api/v1/endpoint/{key}", self.save_endpoint),
            web.delete("/api/v1/endpoint/{key}", self.delete_endpoint),
            web.post("/api/v1/endpoint/{key}/tunnel", self.add_tunnel),
            web.post("/api/v1/endpoint/{key}/tunnel/{tunnel}", self.update_tunnel),
            web.delete("/api/v1/endpoint/{key}/tunnel/{tunnel}", self.delete_tunnel),
            web.post("/api/v1/endpoint/{key}/connect", self.service.broker.connect),
            web.get("/", self.news),
        ]

    # Helpers.
    def session(self, request, role=None):
        session = self.state.session_of(request.headers.get("x-token"))
        if session is None or (role and session.role != role):
            raise Refused(403, "Forbidden")
        return session

    def token(self, session):
        return self.state.issue_token(session)

    @staticmethod
    def body(request):
        try:
            body = json.loads(request["body_text"] or "{}")
        except ValueError:
            raise Refused(400, "Bad Request") from None
        if not isinstance(body, dict):
            raise Refused(400, "Bad Request")
        return body

    def account(self, session):
        return self.state.accounts[session.license]

    def endpoint(self, session, key):
        endpoint = self.account(session).find_endpoint(key)
        if endpoint is None:
            raise Refused(404, "Not Found")
        return endpoint

    def endpoint_json(self, endpoint, server_ports):
        return {"runtime": endpoint.runtime, "name": endpoint.name, "password": bool(endpoint.password),
                "location": endpoint.location, "status": str(self.service.broker.status(endpoint.runtime)),
                "tunnels": [t.reply(server_ports) for t in endpoint.tunnels]}

    @staticmethod
    def tunnel_fields(body):
        port = whole(body.get("port"))
        if port is None or not 0 < port < 65536:
            raise Refused(400, "Bad Request")
        return text(body.get("name")), text(body.get("ip")), port

    # Session.
    async def login(self, request):
        body = self.body(request)
        session = self.state.login(text(body.get("license")))
        if session is None:
            return empty_reply(401, reason="Unauthorized")
        return json_reply({"license": session.license}, token=self.token(session))

    async def logout(self, request):
        session = self.session(request)
        self.state.end_session(session)
        return empty_reply(204)

    # Endpoints and tunnels.
    async def list_endpoints(self, request):
        session = self.session(request, "developer")
        account = self.account(session)
        body = {"consumption": account.consumption,
                "endpoints": [self.endpoint_json(e, False) for e in account.endpoints]}
        return json_reply(body, token=self.token(session))

    async def save_endpoint(self, request):
        session = self.session(request, "developer")
        body = self.body(request)
        key = request.match_info["key"]
        account = self.account(session)
        endpoint = account.find_endpoint(key)
        if endpoint is None:
            if key not in self.state.runtimes:
                raise Refused(404, "Not Found")
            endpoint = Endpoint(key)
            account.endpoints.append(endpoint)
            self.service.hub.schedule_status(key)
        for member in ("name", "location", "password"):
            if member in body:
                setattr(endpoint, member, text(body[member]))
        return json_reply(self.endpoint_json(endpoint, True), token=self.token(session))

    async def delete_endpoint(self, request):
        session = self.session(request, "developer")
        account = self.account(session)
        endpoint = self.endpoint(session, request.match_info["key"])
        account.endpoints.remove(endpoint)
        return empty_reply(204, self.token(session))

    async def add_tunnel(self, request):
        session = self.session(request, "developer")
        endpoint = self.endpoint(session, request.match_info["key"])
        tunnel = Tunnel(*self.tunnel_fields(self.body(request)))
        endpoint.tunnels.append(tunnel)
        return json_reply(tunnel.reply(), token=self.token(session))

    async def update_tunnel(self, request):
        session = self.session(request, "developer")
        endpoint = self.endpoint(session, request.match_info["key"])
        tunnel = endpoint.find_tunnel(request.match_info["tunnel"])
        if tunnel is None:
            raise Refused(404, "Not Found")
        tunnel.name, tunnel.ip, tunnel.port = self.tunnel_fields(self.body(request))
        return json_reply(tunnel.reply(), token=self.token(session))

    async def delete_tunnel(self, request):
        session = self.session(request, "developer")
        endpoint = self.endpoint(session, request.match_info["key"])
        tunnel = endpoint.find_tunnel(request.match_info["tunnel"])
        if tunnel is None:
            raise Refused(404, "Not Found")
        endpoint.tunnels.remove(tunnel)
        return empty_reply(204, self.token(session))

    # News host.
    async def news(self, request):
        session = self.session(request)
        return json_reply(self.state.news.get(session.license, []), token=self.token(session))
