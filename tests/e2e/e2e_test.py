"""The whole road with two real programs, as their users meet it: a fresh stand-in, one program in runtime mode
(the customer's machine) and one in developer mode, each with its own installation file, XDG folders, session
bus and accessibility bus, both on one X screen, driven only from outside through AT-SPI.

The runtime shows its key identifier and password; the developer adds an endpoint with them and two tunnels to
two echo servers standing for the customer's services, connects, and 1 MiB goes through each forwarded port and
comes back unchanged. A personal password set on the runtime refuses the developer's next connect until the
developer's endpoint has it too. Disconnect brings both back to ready; Exit ends both with 0, and the stand-in
holds nothing for either. A screenshot of each step goes to the build folder as e2e-<step>.png.

Each program has a driver of its own (side.py: one process can use one accessibility bus only); this file tells
the story and asks each side for its steps.
"""

import json
import os
import pathlib
import random
import select
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))

from harness import (DEADLINE, DEVELOPER, EchoServer, Sim, TestFailure, check, echo_exchange,  # noqa: E402
                     read_lng, run, screenshot, test_folder, wait_until, write_ini)

SIDE = pathlib.Path(__file__).with_name("side.py")
TEXTS = read_lng("ENU")
READY = TEXTS[("Status", "ReadyToConnect")]
CONNECTED = TEXTS[("Status", "Connected")]
REFUSED = TEXTS[("Errors", "HttpStatusUnauthorized")]

RUNTIME_KEY = "RT-00000003"  # a runtime the stand-in's default seed knows and no developer lists yet
RUNTIME_SHOWN = "RT-0000-0003"
ENDPOINT = "Line 9"
PERSONAL_PASSWORD = "Personal-2026"
MIB = 1 << 20
STEP_DEADLINE = 180  # a driver that has not answered a step by then is stuck


class Driver:
    """One side's driver (side.py) under a session bus of its own, with its own XDG folders (the runtime folder
    0700). Steps are called as methods: driver.key_id(), driver.connect(), ..."""

    def __init__(self, name):
        self.name = name
        self.folder = test_folder() / name
        for sub in ("run", "config", "data", "cache"):
            (self.folder / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(self.folder / "run", 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=str(self.folder / "run"), XDG_CONFIG_HOME=str(self.folder / "config"),
                   XDG_DATA_HOME=str(self.folder / "data"), XDG_CACHE_HOME=str(self.folder / "cache"),
                   QV_GUI_TEST_DIR=str(self.folder))
        for inherited in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM"):
            env.pop(inherited, None)
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["dbus-run-session", "--", "/usr/bin/python3", str(SIDE), str(write_end)],
                                        stdin=subprocess.PIPE, pass_fds=[write_end], env=env, text=True)
        os.close(write_end)
        self.replies = os.fdopen(read_end, "r")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getattr__(self, step):
        if step.startswith("_"):
            raise AttributeError(step)
        return lambda *args, **kwargs: self.call(step, *args, **kwargs)

    def call(self, step, *args, **kwargs):
        what = f"{self.name}: {step}{tuple(args)!r}"
        self.process.stdin.write(json.dumps({"call": step, "args": args, "kwargs": kwargs}) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.replies], [], [], STEP_DEADLINE)
        if not ready:
            raise TestFailure(f"{what} gave no answer within {STEP_DEADLINE} s")
        line = self.replies.readline()
        if not line:
            raise TestFailure(f"{what}: the driver ended ({self.process.wait()})")
        answer = json.loads(line)
        if "error" in answer:
            # The screen as the failed step left it, while both programs still show it.
            raise TestFailure(f"{what}: {answer['error']} (screen: {screenshot('e2e-failure')})")
        return answer["result"]

    def close(self):
        """Ends the driver, which ends its program and tray host if a step left them running."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.replies.close()


def customer_services():
    """Two echo servers on the runtime's side: one at the VNC port (an address of its own in 127/8, so that
    nothing else on the machine is in the way), one at a port of its own for "Custom...". The tunnels for them."""
    for _ in range(50):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        try:
            named = EchoServer(address, 5900)
            break
        except OSError:
            continue
    else:
        raise TestFailure("no free address in 127/8 for the VNC echo server")
    custom = EchoServer()
    tunnels = [{"name": "Viewer", "ip": named.address, "service": "VNC", "port": named.port},
               {"name": "Drive", "ip": custom.address, "port": custom.port}]
    return (named, custom), tunnels


def send_through(rows, payload):
    """Sends the payload through each open tunnel's local address and checks it comes back unchanged."""
    for name, local, remote in rows:
        host, port = local.rsplit(":", 1)
        check(host == "127.0.0.1", f"{name} opens on loopback: {local}")
        back = echo_exchange(int(port), payload, deadline=60)
        check(back == payload, f"{len(payload)} bytes through {name} ({local} -> {remote}) came back "
                               f"{'unchanged' if back == payload else f'as {len(back)} different bytes'}")


def held_by_the_service(sim):
    """What the stand-in still holds for either account: streams, SSH sessions, brokered connections."""
    streams = [s for s in sim.admin("GET", "/state")["streams"] if s["license"] in (DEVELOPER, RUNTIME_KEY)]
    return {"streams": streams, "sshSessions": sim.admin("GET", "/ssh-sessions"),
            "connections": sim.admin("GET", "/connections")}


def test_developer_reaches_the_runtime_services_and_both_end_cleanly():
    echo_servers, tunnels = customer_services()
    shots = []

    def shot(step):
        shots.append(screenshot(f"e2e-{step}"))
    try:
        with Sim() as sim, Driver("runtime") as runtime:
            # 1. The customer's machine is ready and shows what the developer needs.
            runtime.start(write_ini(sim, mode=2, account=RUNTIME_KEY, folder=runtime.folder), 2)
            runtime.wait_status(READY)
            key_id = runtime.key_id()
            check(key_id == RUNTIME_SHOWN, f"the runtime shows its key identifier {RUNTIME_SHOWN}: {key_id!r}")
            password = runtime.password()
            check(len(password) >= 8, f"the runtime shows a password: {password!r}")
            shot("1-runtime-ready")

            # The developer's window goes to the corner so that the two never cover each other.
            with Driver("developer") as developer:
                developer.start(write_ini(sim, mode=1, folder=developer.folder), 1, ["-qwindowgeometry", "+0+0"])
                developer.wait_status(READY)

                # 2. The developer adds the customer's machine with what its window shows.
                rows = developer.add_endpoint(key_id, ENDPOINT, password, tunnels)
                check([row[2] for row in rows] == ["VNC", "Custom..."] and rows[0][3] == "5900",
                      f"one named service and one custom port: {rows}")
                shot("2-endpoint-added")

                # 3. The new tile turns online; Connect; both sides show the connection; 1 MiB each way.
                developer.select(ENDPOINT)
                developer.wait_connectable()
                developer.connect()
                developer.wait_status(CONNECTED, deadline=60)
                online = developer.online_tunnels(2)
                check(sorted((row[0], row[2]) for row in online) ==
                      sorted((t["name"], f"{t['ip']}:{t['port']}") for t in tunnels),
                      f"the developer's open tunnels: {online}")
                opened = runtime.connection_page()
                check(sorted(name for name, _ in opened) == ["Drive", "Viewer"],
                      f"the runtime lists both tunnels: {opened}")
                runtime.wait_status(CONNECTED)
                send_through(online, os.urandom(MIB))
                held = held_by_the_service(sim)
                check(held["sshSessions"] and held["connections"] and held["streams"],
                      f"while connected the stand-in carries the connection: {held}")
                shot("3-connected")

                # 4. A personal password on the runtime refuses the endpoint's old one, until the developer
                # puts the new one on the endpoint.
                developer.disconnect()
                developer.wait_status(READY)
                runtime.key_page()
                runtime.wait_status(READY)
                runtime.set_personal_password(PERSONAL_PASSWORD)
                developer.wait_connectable()
                developer.connect()
                refusal = developer.alert_text()
                check(REFUSED in refusal, f"the error box gives the worker's text: {refusal!r}")
                shot("4-refused")
                developer.dismiss_alert()
                developer.wait_status(REFUSED)
                developer.edit_password(ENDPOINT, PERSONAL_PASSWORD)
                developer.wait_connectable()
                developer.connect()
                developer.wait_status(CONNECTED, deadline=60)
                runtime.connection_page()
                send_through(developer.online_tunnels(2), os.urandom(64 * 1024))
                shot("4-connected-with-personal-password")

                # 5. Disconnect brings both back to ready; Exit ends both, and the service holds nothing.
                developer.disconnect()
                developer.wait_status(READY)
                runtime.key_page()
                runtime.wait_status(READY)
                shot("5-both-ready")
                code = developer.exit()
                check(code == 0, f"the developer program ended with {code}")
            code = runtime.exit()
            check(code == 0, f"the runtime program ended with {code}")
            try:
                wait_until(lambda: not any(held_by_the_service(sim).values()),
                           "the stand-in holds nothing for either account", deadline=DEADLINE)
            except TestFailure as failure:
                raise TestFailure(f"{failure}: {held_by_the_service(sim)}") from None
    except Exception:
        print("screenshots: " + ", ".join(str(s) for s in shots), flush=True)
        raise
    finally:
        for server in echo_servers:
            server.close()


if __name__ == "__main__":
    try:
        run([test_developer_reaches_the_runtime_services_and_both_end_cleanly])
    finally:
        if os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(test_folder(), ignore_errors=True)
