"""The accounts, sessions and records of the stand-in, and the test controls that bend its answers."""

import copy
import itertools
import re
import secrets
import time

DEFAULT_SEED = {
    "accounts": {
        "DV-00000001": {
            "consumption": {"data": {"total": "200", "remaining": "150"},
                            "time": {"total": "600", "remaining": "300"}},
            "news": [{"id": "1", "level": "info", "message": "Welcome to the service stand-in"}],
            "endpoints": [
                {"runtime": "RT-00000001", "name": "Press 1", "location": "Hall A", "password": "secret",
                 "tunnels": [{"name": "VNC", "ip": "127.0.0.1", "port": "5900"}]},
                {"runtime": "RT-00000002", "name": "Press 2", "location": "Hall B", "password": "",
                 "tunnels": [{"name": "HTTP", "ip": "127.0.0.1", "port": "80"}]},
            ],
        }
    },
    # Runtime installations the service knows but no account lists yet: creating them succeeds.
    "runtimes": ["RT-00000003", "RT-00000004"],
}


def text(value):
    """A member's value as the service stores it: JSON strings everywhere, numbers as their decimal text."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def whole(value):
    try:
        return int(text(value).strip())
    except ValueError:
        return None


class Tunnel:
    ids = itertools.count(1)

    def __init__(self, name, ip, port, tunnel_id=None):
        self.id = tunnel_id if tunnel_id else str(next(Tunnel.ids))
        self.name, self.ip, self.port = name, ip, port
        self.server_port = 0  # the last server-side port handed out for it

    def reply(self, with_server_port=False):
        body = {"id": self.id, "name": self.name, "ip": self.ip, "port": str(self.port)}
        if with_server_port:
            body["serverPort"] = str(self.server_port)
        return body


class Endpoint:
    def __init__(self, runtime, name="", location="", password=""):
        self.runtime, self.name, self.location, self.password = runtime, name, location, password
        self.tunnels = []

    def find_tunnel(self, tunnel_id):
        return next((t for t in self.tunnels if t.id == tunnel_id), None)


class Account:
    def __init__(self, account_id, entry):
        self.id = account_id
        self.consumption = copy.deepcopy(entry.get("consumption", {"data": {}, "time": {}}))
        self.endpoints = []
        for e in entry.get("endpoints", []):
            endpoint = Endpoint(text(e["runtime"]), text(e.get("name")), text(e.get("location")),
                                text(e.get("password")))
            for t in e.get("tunnels", []):
                endpoint.tunnels.append(Tunnel(text(t.get("name")), text(t.get("ip")), whole(t.get("port")) or 0,
                                               text(t.get("id")) or None))
            self.endpoints.append(endpoint)

    def find_endpoint(self, runtime):
        return next((e for e in self.endpoints if e.runtime == runtime), None)


class Session:
    def __init__(self, license_id, role):
        self.license = license_id
        self.role = role  # "developer" or "runtime"
        self.id = secrets.token_hex(8)
        self.tokens = set()

    def new_token(self):
        token = secrets.token_hex(16)
        self.tokens.add(token)
        return token


class Force:
    """The next `count` requests matching method and path get this treatment instead of (or before) the normal
    answer: a status with an optional body and reason, a delay, a dropped connection, a reply without token,
    the normal answer held back after it was made."""

    def __init__(self, wanted):
        self.method = wanted.get("method", "").upper()
        self.path = wanted.get("path", "")
        self.regex = re.compile(wanted["pathRegex"]) if wanted.get("pathRegex") else None
        self.count = int(wanted.get("count", 1))
        self.status = int(wanted.get("status", 0))
        self.reason = wanted.get("reason")
        self.body = wanted.get("body")
        self.delay_ms = int(wanted.get("delayMs", 0))
        self.reply_delay_ms = int(wanted.get("replyDelayMs", 0))
        self.drop = wanted.get("drop", "")  # "", "beforeReply", "midBody" or "reset"
        self.no_token = bool(wanted.get("noToken", False))
        if self.drop not in ("", "beforeReply", "midBody", "reset"):
            raise ValueError("drop must be beforeReply, midBody or reset")

    def matches(self, method, path):
        if self.method and self.method != method:
            return False
        if self.regex:
            return bool(self.regex.fullmatch(path))
        return not self.path or self.path == path

    def describe(self):
        return {"method": self.method, "path": self.path, "count": self.count, "status": self.status,
                "delayMs": self.delay_ms, "replyDelayMs": self.reply_delay_ms, "drop": self.drop, "noToken": self.no_token}


class State:
    def __init__(self, seed):
        self.accounts = {k: Account(k, v) for k, v in seed.get("accounts", {}).items()}
        self.runtimes = set(seed.get("runtimes", []))
        for account in self.accounts.values():
            self.runtimes.update(e.runtime for e in account.endpoints)
        self.news = {k: copy.deepcopy(v.get("news", [])) for k, v in seed.get("accounts", {}).items()}
        self.sessions = {}  # token -> Session
        self.forces = []
        self.requests = []
        self.stream_messages = []
        self.started = time.time()

    # Sessions and tokens.
    def login(self, license_id):
        if license_id in self.accounts:
            session = Session(license_id, "developer")
        elif license_id in self.runtimes:
            session = Session(license_id, "runtime")
        else:
            return None
        return session

    def issue_token(self, session):
        token = session.new_token()
        self.sessions[token] = session
        return token

    def session_of(self, token):
        return self.sessions.get(token) if token else None

    def end_session(self, session):
        for token in session.tokens:
            self.sessions.pop(token, None)
        session.tokens.clear()

    def expire_tokens(self, license_id=None, token=None):
        doomed = [t for t, s in self.sessions.items()
                  if (token and t == token) or (not token and (license_id is None or s.license == license_id))]
        for t in doomed:
            session = self.sessions.pop(t)
            session.tokens.discard(t)
        return len(doomed)

    # Forced answers.
    def take_force(self, method, path):
        for force in self.forces:
            if force.count > 0 and force.matches(method, path):
                force.count -= 1
                if force.count == 0:
                    self.forces.remove(force)
                return force
        return None

    def record_request(self, request, body):
        peer = request.transport.get_extra_info("peername") if request.transport else None
        self.requests.append({"method": request.method, "path": request.path, "query": request.query_string,
                              "headers": [[k, v] for k, v in request.headers.items()], "body": body,
                              "peerPort": peer[1] if peer else 0, "time": time.time()})

    def record_stream(self, account, direction, message):
        self.stream_messages.append({"account": account, "direction": direction, "text": message,
                                     "time": time.time()})

    def accounts_listing(self, runtime):
        return [a for a in self.accounts.values() if a.find_endpoint(runtime)]
