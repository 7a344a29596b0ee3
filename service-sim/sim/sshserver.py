"""The SSH server: user "ovik", one-time keys only, remote forwards bound to 127.0.0.1 on the ports a key may
use, local forwards only to 127.0.0.1 at a server-side port."""

import itertools

import asyncssh

USER = "ovik"


class KeyGrant:
    """A key the server accepts, and what sessions authenticated with it may forward."""

    ids = itertools.count(1)

    def __init__(self, key, connection=None, allow_ports=()):
        self.id = str(next(KeyGrant.ids))
        self.key = key
        self.connection = connection
        self.allow_ports = set(allow_ports)

    def may_listen(self, port):
        if self.connection is not None:
            return port in self.connection.ssh_ports.values()
        return port >= 1024

    def may_reach(self, port, listened):
        if self.connection is not None:
            return port in self.connection.ssh_ports.values()
        return port in listened or port in self.allow_ports


class Session(asyncssh.SSHServer):
    ids = itertools.count(1)

    def __init__(self, server):
        self.server = server
        self.id = str(next(Session.ids))
        self.conn = None
        self.grant = None
        self._offered = None
        self.stalled = False

    def describe(self):
        return {"id": self.id, "keyId": self.grant.id if self.grant else "",
                "tag": self.grant.connection.tag if self.grant and self.grant.connection else "",
                "listening": sorted(self.listening), "stalled": self.stalled}

    def connection_made(self, conn):
        self.conn = conn
        self.server.sessions.append(self)

    def connection_lost(self, exc):
        if self in self.server.sessions:
            self.server.sessions.remove(self)

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return False

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        grant = self.server.find_grant(key) if username == USER else None
        if grant:
            self._offered = grant
        return grant is not None

    def auth_completed(self):
        self.grant = self._offered

    def server_requested(self, listen_host, listen_port):
        if self.grant is None or self.server.take_refusal(listen_port) or not self.grant.may_listen(listen_port):
            return False
        return self._listen(listen_host, listen_port)

    async def _listen(self, listen_host, listen_port):
        # Whatever address the client asks for, nothing here listens beyond loopback.
        return await self.conn.forward_local_port("127.0.0.1", listen_port, listen_host, listen_port)

    @property
    def listening(self):
        # The connection's own table of remote-forward listeners, so that a cancelled forward drops out.
        listeners = getattr(self.conn, "_local_listeners", {}) if self.conn else {}
        return {port for _, port in listeners}

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        if self.grant is None or dest_host != "127.0.0.1" or \
                not self.grant.may_reach(dest_port, self.server.listened_ports()):
            raise asyncssh.ChannelOpenError(asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED,
                                            "Only server-side tunnel ports are reachable")
        return True

    def stall(self, stalled):
        self.stalled = stalled
        transport = self.conn.get_extra_info("transport") if self.conn else None
        transport = transport or getattr(self.conn, "_transport", None)
        if transport:
            (transport.pause_reading if stalled else transport.resume_reading)()


class SshServer:
    def __init__(self, service):
        self.service = service
        self.host_key = asyncssh.generate_private_key("ssh-ed25519")
        self.grants = []
        self.sessions = []
        self.refusals = {}  # port -> remote forwards still to refuse
        self.acceptor = None
        self.port = 0

    async def start(self, port):
        self.acceptor = await asyncssh.create_server(
            lambda: Session(self), "127.0.0.1", port, server_host_keys=[self.host_key],
            allow_scp=False, x509_trusted_certs=None,
            signature_algs=("ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                            "ssh-dss"))
        self.port = self.acceptor.sockets[0].getsockname()[1]
        return self.port

    def known_hosts(self, host_names):
        public = self.host_key.export_public_key("openssh").decode().split()
        return "".join(f"[{name}]:{self.port} {public[0]} {public[1]}\n" for name in host_names)

    def authorise(self, key, connection=None, allow_ports=()):
        grant = KeyGrant(key, connection, allow_ports)
        self.grants.append(grant)
        return grant

    def revoke(self, key_or_id):
        before = len(self.grants)
        self.grants = [g for g in self.grants if g.key is not key_or_id and g.id != key_or_id]
        return before - len(self.grants)

    def find_grant(self, key):
        return next((g for g in self.grants if g.key.matches(key)), None)

    def take_refusal(self, port):
        left = self.refusals.get(port, 0)
        if left <= 0:
            return False
        self.refusals[port] = left - 1
        return True

    def listened_ports(self):
        return set().union(*(s.listening for s in self.sessions)) if self.sessions else set()

    def select(self, wanted):
        """Sessions chosen by an admin call: by session id, key id, connection tag, or all."""
        chosen = []
        for s in self.sessions:
            if wanted.get("id") and s.id != str(wanted["id"]):
                continue
            if wanted.get("keyId") and (not s.grant or s.grant.id != str(wanted["keyId"])):
                continue
            if wanted.get("tag") and (not s.grant or not s.grant.connection or
                                    s.grant.connection.tag != wanted["tag"]):
                continue
            chosen.append(s)
        return chosen
