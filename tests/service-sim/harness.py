"""Starts a stand-in per test and plays its clients: REST, streams, SSH with forwards, a TCP echo server."""

import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*deprecated.*")

import asyncio  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import ssl  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import aiohttp  # noqa: E402
import aiohttp.abc  # noqa: E402
import asyncssh  # noqa: E402
import bcrypt  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SERVICE = SOURCE / "service-sim" / "servicesim.py"
DEADLINE = 20  # seconds for anything a test waits on

DEVELOPER = "DV-00000001"
RUNTIME = "RT-00000001"  # listed, password "secret"
RUNTIME_OPEN = "RT-00000002"  # listed, no password
RUNTIME_FREE = "RT-00000003"  # known, listed by no account


class Sim:
    """One stand-in process in its own temporary folder."""

    def __init__(self, seed=None, ports=None):
        """ports: {"https", "news", "ssh", "admin"} to listen on instead of free ones."""
        self.folder = tempfile.mkdtemp(prefix="qv-simtest-")
        args = [sys.executable, "-W", "ignore", str(SERVICE), "--state", self.folder]
        for name, port in (ports or {}).items():
            args += [f"--{name}-port", str(port)]
        if seed is not None:
            seed_file = pathlib.Path(self.folder) / "seed.json"
            seed_file.write_text(json.dumps(seed))
            args += ["--seed", str(seed_file)]
        read_end, write_end = os.pipe()
        self.log = open(pathlib.Path(self.folder) / "sim.log", "wb")
        self.process = subprocess.Popen(args + ["--ready-fd", str(write_end)], pass_fds=[write_end],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as ready:
            line = ready.readline()  # ends at "ready" or when the process dies
        if line != b"ready\n":
            log = (pathlib.Path(self.folder) / "sim.log").read_text()
            self.stop()
            raise RuntimeError("stand-in did not start: " + log)
        self.info = json.loads((pathlib.Path(self.folder) / "ready.json").read_text())
        self.admin_token = pathlib.Path(self.info["adminTokenFile"]).read_text()
        self.tls = ssl.create_default_context(cafile=self.info["caFile"])
        self.base = f"https://localhost:{self.info['httpsPort']}"
        self.news_base = f"https://{self.info['newsHost']}:{self.info['newsPort']}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class LoopbackResolver(aiohttp.abc.AbstractResolver):
    """Resolves "localhost" and every "*.localhost" name to 127.0.0.1, as curl does on its own."""

    async def resolve(self, host, port=0, family=0):
        if host != "localhost" and not host.endswith(".localhost"):
            raise OSError(f"{host} is not a loopback name")
        return [{"hostname": host, "host": "127.0.0.1", "port": port, "family": 2, "proto": 0, "flags": 0}]

    async def close(self):
        pass


class Clients:
    """The HTTP session and helpers of one test, inside its event loop."""

    def __init__(self, sim):
        self.sim = sim
        self.http = aiohttp.ClientSession(connector=aiohttp.TCPConnector(resolver=LoopbackResolver()))
        self.streams = []

    async def close(self):
        for stream in self.streams:
            await stream.close()
        await self.http.close()

    async def admin(self, path, body=None, method=None):
        method = method or ("POST" if body is not None else "GET")
        async with self.http.request(method, self.sim.info["adminUrl"] + path, json=body,
                                     headers={"x-admin-token": self.sim.admin_token}) as response:
            text = await response.text()
            if response.status >= 300:
                raise AssertionError(f"admin {path}: {response.status} {text}")
            return json.loads(text) if text else None

    async def request(self, method, path, token=None, body=None, base=None):
        headers = {"x-token": token} if token else {}
        data = json.dumps(body) if body is not None else None
        if data is not None:
            headers["Content-Type"] = "application/json; charset=utf-8"
        async with self.http.request(method, (base or self.sim.base) + path, data=data, headers=headers,
                                     ssl=self.sim.tls) as response:
            text = await response.text()
            return response.status, response.reason, response.headers.get("x-token"), text

    async def login(self, license_id):
        status, _, token, _ = await self.request("POST", "/api/v1/session", body={"license": license_id})
        assert status == 200 and token, f"login of {license_id}: {status}"
        return token

    async def stream(self, token):
        stream = Stream(await self.http.ws_connect(self.sim.base.replace("https", "wss") + "/api/v1/stream",
                                                   headers={"x-token": token}, ssl=self.sim.tls))
        self.streams.append(stream)
        return stream


class Stream:
    def __init__(self, ws):
        self.ws = ws

    async def send(self, topic, payload):
        await self.ws.send_str(json.dumps({"topic": topic, "payload": payload}))

    async def receive(self, topic_prefix=None):
        """The next message (whose topic starts with the prefix, skipping others)."""
        while True:
            message = await asyncio.wait_for(self.ws.receive(), DEADLINE)
            if message.type != aiohttp.WSMsgType.TEXT:
                raise AssertionError(f"stream ended: {message.type}")
            body = json.loads(message.data)
            if topic_prefix is None or body["topic"].startswith(topic_prefix):
                return body

    async def close(self):
        await self.ws.close()


async def echo_server():
    async def echo(reader, writer):
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.close()

    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


async def ssh_connect(sim, private_key_text, **options):
    key = asyncssh.import_private_key(private_key_text)
    return await asyncssh.connect("127.0.0.1", sim.info["sshPort"], username="ovik", client_keys=[key],
                                  known_hosts=sim.info["knownHostsFile"], **options)


class Runtime:
    """The runtime's side of a connection: answers the password challenge and opens the remote forwards."""

    def __init__(self, stream, password, known_hosts):
        self.stream = stream
        self.password = password
        self.known_hosts = known_hosts
        self.ssh = None
        self.orders = []
        self.task = None

    def start(self):
        self.task = asyncio.get_running_loop().create_task(self.run())
        return self

    async def run(self):
        while True:
            message = await self.stream.receive()
            topic = message["topic"]
            if topic == "password":
                _, version, cost, salt = message["payload"].split("$")
                answer = bcrypt.hashpw(self.password.encode(), f"$2b${cost}${salt}".encode()).decode()
                await self.stream.send("password", answer)
            elif topic.startswith("connect/"):
                order = message["payload"]
                self.orders.append(order)
                key = asyncssh.import_private_key(order["pubKey"])
                self.ssh = await asyncssh.connect(order["url"], int(order["port"]), username="ovik",
                                                  client_keys=[key], known_hosts=self.known_hosts)
                for tunnel in order["tunnels"]:
                    await self.ssh.forward_remote_port("0.0.0.0", int(tunnel["sshPort"]), tunnel["ip"],
                                                       int(tunnel["port"]))
                    await self.stream.send("connected", tunnel["id"])
            elif topic.startswith("disconnect/"):
                self.ssh.close()
                return topic

    async def stop(self):
        if self.task and not self.task.done():
            self.task.cancel()
        if self.task:
            try:
                await self.task
            except (asyncio.CancelledError, Exception):  # its failure is the test's business, not the cleanup's
                pass
        if self.ssh:
            self.ssh.close()
