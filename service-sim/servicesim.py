#!/usr/bin/python3
"""Starts the stand-in cloud service: HTTPS REST, news and the event stream on one port, an SSH server on
another, the admin interface for tests on a third. Run with /usr/bin/python3; see README.md."""

import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*deprecated.*")

import argparse  # noqa: E402
import asyncio  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import secrets  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from aiohttp import web  # noqa: E402

from sim.admin import Admin  # noqa: E402
from sim.broker import Broker  # noqa: E402
from sim.rest import Rest, make_middleware  # noqa: E402
from sim.sshserver import SshServer  # noqa: E402
from sim.state import DEFAULT_SEED, State  # noqa: E402
from sim.stream import Hub  # noqa: E402
from sim.tlsfiles import TlsFiles  # noqa: E402

HOST = "127.0.0.1"


class Service:
    def __init__(self, args, seed):
        self.args = args
        self.pid = os.getpid()
        self.state_dir = pathlib.Path(args.state).resolve()
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.state = State(seed)
        self.settings = {
            "sshUrl": HOST,  # the SSH host named in connect replies and orders
            "keyFormat": "openssh-ed25519",  # format of the one-time connection keys
            "runtimeTimeoutMs": 15000,  # how long a connect waits for the runtime's answers
            "consumptionIntervalMs": 60000,  # consumption pushes while connected
            "bcryptCost": 4,  # cost of the password challenge
            "developerTimeoutMs": 15000,  # how long the developer has to answer every tunnel of a connection
            "omitUrl": False,  # connect replies to the developer without "url"
            "replyPort": None,  # a value sent as the connect reply's "port" in place of the SSH port
        }
        self.hub = Hub(self)
        self.broker = Broker(self)
        self.rest = Rest(self)
        self.ssh = SshServer(self)
        self.virtual_runtimes = {}
        self.ports = {}
        self.runners = []
        self.stopping = asyncio.Event()

    @property
    def ssh_port(self):
        return self.ssh.port

    async def start(self):
        args = self.args
        names = sorted({args.host, "localhost"})
        tls = TlsFiles(self.state_dir, sorted(set(names) | {args.news_host}))
        app = web.Application(middlewares=[make_middleware(self)])
        app.add_routes([web.get("/api/v1/stream", self.hub.handle)] + self.rest.routes())
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        self.runners.append(runner)
        self.ports["https"] = await self._site(runner, args.https_port, tls.context)
        self.ports["news"] = await self._site(runner, args.news_port, tls.context)
        self.ports["altName"] = await self._site(runner, 0, tls.alt_name_context)
        self.ports["untrusted"] = await self._site(runner, 0, tls.untrusted_context)
        self.ports["ssh"] = await self.ssh.start(args.ssh_port)

        admin_token = secrets.token_hex(16)
        admin_runner = web.AppRunner(Admin(self, admin_token).app(), access_log=None, handle_signals=False)
        await admin_runner.setup()
        self.runners.append(admin_runner)
        self.ports["admin"] = await self._site(admin_runner, args.admin_port, None)

        token_file = self.state_dir / "admin-token"
        token_file.write_text(admin_token)
        token_file.chmod(0o600)
        (self.state_dir / "known_hosts").write_text(self.ssh.known_hosts(names + ["127.0.0.1"]))
        ready = {"pid": self.pid, "host": args.host, "httpsPort": self.ports["https"],
                 "sshPort": self.ports["ssh"], "newsHost": args.news_host, "newsPort": self.ports["news"],
                 "adminPort": self.ports["admin"],
                 "altNamePort": self.ports["altName"], "untrustedPort": self.ports["untrusted"],
                 "caFile": str(tls.ca_file), "knownHostsFile": str(self.state_dir / "known_hosts"),
                 "adminTokenFile": str(token_file), "adminUrl": f"http://{HOST}:{self.ports['admin']}"}
        temporary = self.state_dir / "ready.json.tmp"
        temporary.write_text(json.dumps(ready, indent=2) + "\n")
        temporary.rename(self.state_dir / "ready.json")
        if args.ready_fd is not None:
            os.write(args.ready_fd, b"ready\n")
            os.close(args.ready_fd)
        print(f"service stand-in ready: https://{args.host}:{self.ports['https']} (REST, stream), "
              f"news https://{args.news_host}:{self.ports['news']}, "
              f"ssh 127.0.0.1:{self.ports['ssh']}, admin {ready['adminUrl']}, state {self.state_dir}", flush=True)

    @staticmethod
    async def _site(runner, port, context):
        site = web.TCPSite(runner, HOST, port, ssl_context=context, reuse_address=True, shutdown_timeout=0.5)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def stop(self):
        self.ssh.acceptor.close()
        for session in list(self.ssh.sessions):
            session.conn.abort()
        await self.hub.close_streams(abort=True)
        for runner in reversed(self.runners):
            await runner.cleanup()


def watch_parent(loop, stopping, parent):
    # Ends the stand-in when the process that started it is gone, so that nothing is left running.
    if os.getppid() != parent:
        stopping.set()
    else:
        loop.call_later(1.0, watch_parent, loop, stopping, parent)


async def main(args):
    seed = DEFAULT_SEED
    if args.seed:
        seed = json.loads(pathlib.Path(args.seed).read_text(encoding="utf-8"))
    service = Service(args, seed)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, service.stopping.set)
    await service.start()
    if args.exit_with_parent:
        watch_parent(loop, service.stopping, os.getppid())
    await service.stopping.wait()
    await service.stop()
    if args.remove_on_exit:
        # The starter may be gone without cleaning up (a crashed test): leave no folder behind either.
        shutil.rmtree(args.remove_on_exit, ignore_errors=True)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the cloud service (tests and demo only).")
    parser.add_argument("--state", required=True, help="state folder: CA file, known_hosts, ports, admin token")
    parser.add_argument("--seed", help="JSON file with accounts, endpoints, runtimes and news")
    parser.add_argument("--host", default="localhost", help="host name in certificates and connect replies")
    parser.add_argument("--https-port", type=int, default=0, help="REST, stream and news port (0 = free)")
    parser.add_argument("--news-host", default="news.localhost",
                        help="the news host's name (its own certificate name and port)")
    parser.add_argument("--news-port", type=int, default=0, help="news port (0 = free)")
    parser.add_argument("--ssh-port", type=int, default=0, help="SSH server port (0 = free)")
    parser.add_argument("--admin-port", type=int, default=0, help="admin interface port (0 = free)")
    parser.add_argument("--ready-fd", type=int, help="file descriptor to write a line to once ready")
    parser.add_argument("--exit-with-parent", action="store_true", help="stop when the parent process ends")
    parser.add_argument("--remove-on-exit", help="folder to remove when stopping after having been ready")
    parser.add_argument("--verbose", action="store_true")
    return parser.parse_args(argv)


if __name__ == "__main__":
    arguments = parse_args()
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.WARNING,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    logging.getLogger("asyncssh").setLevel(logging.INFO if arguments.verbose else logging.WARNING)
    asyncio.run(main(arguments))
