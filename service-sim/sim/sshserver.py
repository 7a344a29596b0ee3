"""The SSH server: user "ovik", one-time keys only, remote forwards bound to 127.0.0.1 on the ports a key may
use, local forwards only to 127.0.0.1 at a server-side port."""

import asyncio
import itertools

import asyncssh
from asyncssh.forward import SSHForwarder, SSHLocalPortForwarder
from asyncssh.listener import SSHListener, create_tcp_local_listener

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
        self.bind_requests = []  # [address, port] of every tcpip-forward asked for, as asked
        self.forwards = []  # our listeners for its remote forwards
        self.direct = set()  # our connections to the targets of its direct-tcpip channels
        self.ended = False
        self.rekeys = 0

    def describe(self):
        return {"id": self.id, "keyId": self.grant.id if self.grant else "",
                "tag": self.grant.connection.tag if self.grant and self.grant.connection else "",
                "listening": sorted(self.listening), "stalled": self.stalled,
                "bindRequests": [list(r) for r in self.bind_requests], "channels": self.channel_count(),
                "rekeys": self.rekeys}

    def connection_made(self, conn):
        self.conn = conn
        self.server.sessions.append(self)

    def connection_lost(self, exc):
        self.ended = True
        if self in self.server.sessions:
            self.server.sessions.remove(self)
        # What its forwards carried ends with it, as the developer's side must see at once.
        for listener in self.forwards:
            listener.close()
        self.forwards.clear()
        # So do its connections to targets: a plain close would wait to flush to a target that reads nothing,
        # and keep the connection open for good.
        for connection in list(self.direct):
            connection.cut()
        self.direct.clear()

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
        # The login's answer is already on its way; from here on the session reads nothing.
        if self.server.stall_after_login:
            self.stall(True)

    def server_requested(self, listen_host, listen_port):
        self.bind_requests.append((listen_host, listen_port))
        if self.grant is None or self.server.take_refusal(listen_port) or not self.grant.may_listen(listen_port):
            return False
        return self._listen(listen_host, listen_port)

    async def _listen(self, listen_host, listen_port):
        # Whatever address the client asks for, nothing here listens beyond loopback.
        conn = self.conn

        async def tunnel(session_factory, orig_host, orig_port):
            return await conn.create_connection(session_factory, listen_host, listen_port, orig_host, orig_port)

        carried = set()
        inner = await create_tcp_local_listener(conn, asyncio.get_running_loop(),
                                                lambda: _Carried(conn, tunnel, carried), "127.0.0.1", listen_port)
        listener = _ForwardListener(inner, carried)
        self.forwards.append(listener)
        return listener

    def channel_count(self):
        return len(getattr(self.conn, "_channels", {})) if self.conn else 0

    def rekey(self, host_key=None):
        """Starts a key exchange on an idle connection only: asyncssh goes on sending channel data after its
        KEXINIT, which a strict client rightly refuses. With host_key the server signs it with that key."""
        conn = self.conn
        if conn is None or self.channel_count() or not getattr(conn, "_kex_complete", False):
            return False
        if host_key is not None:
            keypair = asyncssh.load_keypairs([host_key])[0]
            conn._server_host_keys = {keypair.algorithm: keypair}
        conn._send_kexinit()
        conn._kexinit_sent = True
        self.rekeys += 1
        return True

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
        return self._reach(dest_host, dest_port)

    async def _reach(self, dest_host, dest_port):
        # asyncssh's own forwarding would close the target connection gracefully only: it is ours to cut.
        try:
            _, target = await asyncio.get_running_loop().create_connection(
                lambda: _Direct(self.direct), dest_host, dest_port)
        except OSError as error:
            raise asyncssh.ChannelOpenError(asyncssh.OPEN_CONNECT_FAILED, str(error)) from None
        if self.ended:
            # The session ended while the target was being reached.
            target.cut()
            raise asyncssh.ChannelOpenError(asyncssh.OPEN_CONNECT_FAILED, "The session has ended")
        return SSHForwarder(target)

    def stall(self, stalled):
        self.stalled = stalled
        transport = self.conn.get_extra_info("transport") if self.conn else None
        transport = transport or getattr(self.conn, "_transport", None)
        if transport:
            (transport.pause_reading if stalled else transport.resume_reading)()


class _Carried(SSHLocalPortForwarder):
    """One connection a runtime's remote forward carries; cut when the forward or its session ends."""

    def __init__(self, conn, coro, carried):
        super().__init__(conn, coro)
        self._carried = carried

    def connection_made(self, transport):
        self._carried.add(self)
        super().connection_made(transport)

    def connection_lost(self, exc):
        self._carried.discard(self)
        super().connection_lost(exc)

    def cut(self):
        # abort, not close: a close would wait to flush what the far end no longer reads.
        if self._transport:
            self._transport.abort()


class _Direct(SSHForwarder):
    """The connection to a direct-tcpip channel's target; cut when its session ends."""

    def __init__(self, direct):
        super().__init__()
        self._direct = direct
        self._closing = None  # the transport of a graceful close still flushing

    def connection_made(self, transport):
        self._direct.add(self)
        super().connection_made(transport)

    def connection_lost(self, exc):
        self._direct.discard(self)
        super().connection_lost(exc)

    def close(self):
        # The channel's end closes us gracefully first (what was sent still reaches the target); the
        # session's end then cuts what is still flushing.
        self._closing = self._transport or self._closing
        super().close()

    def cut(self):
        self._direct.discard(self)
        transport = self._transport or self._closing
        if transport:
            transport.abort()
        self.close()


class _ForwardListener(SSHListener):
    def __init__(self, inner, carried):
        super().__init__()
        self._inner = inner
        self._inner_closed = None
        self._carried = carried

    def close(self):
        for connection in list(self._carried):
            connection.cut()
        if self._inner:
            self._inner.close()
            self._inner_closed = self._inner
            self._inner = None

    def get_port(self):
        return (self._inner or self._inner_closed).get_port()

    async def wait_closed(self):
        await (self._inner or self._inner_closed).wait_closed()


class SshServer:
    def __init__(self, service):
        self.service = service
        self.host_key = asyncssh.generate_private_key("ssh-ed25519")
        self.grants = []
        self.sessions = []
        self.refusals = {}  # port -> remote forwards still to refuse
        self.stall_after_login = False  # sessions that log in stall right after their login
        self.acceptor = None
        self.port = 0

    async def start(self, port):
        self.acceptor = await asyncssh.create_server(
            lambda: Session(self), "127.0.0.1", port, server_host_keys=[self.host_key],
            allow_scp=False, x509_trusted_certs=None,
            # A stand-in restarted on its ports comes up at once, past the killed one's TIME_WAIT sockets.
            reuse_address=True,
            # No key exchange of its own accord: asyncssh would start one at 1 GiB and go on sending channel
            # data after its KEXINIT, which libssh rightly refuses. Re-keys come from the admin control only.
            rekey_bytes=1 << 62, rekey_seconds=10 * 365 * 86400,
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
