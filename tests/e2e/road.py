"""The two-program road's machinery, shared by the end-to-end tests: a driver per program (side.py under a
session bus of its own), the customer's services behind the runtime, traffic through the developer's open tunnels,
and what the stand-in still holds.

    with Sim() as sim, Driver("runtime") as runtime:
        runtime.start(write_ini(sim, mode=2, account=RUNTIME_KEY, folder=runtime.folder), 2)
        key_id, password = runtime.key_id(), runtime.password()
        with Driver("developer") as developer:    # started after the runtime's program is up (see side.py)
            developer.start(write_ini(sim, mode=1, folder=developer.folder), 1, DEVELOPER_WINDOW)
            ...

Steps are side.py's methods, called by name on the driver; a failed step fails the test with its text and a
screenshot (e2e-failure.png).
"""

import json
import os
import pathlib
import random
import select
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))

from harness import (DEVELOPER, EchoServer, TestFailure, check, echo_exchange, end_process,  # noqa: E402
                     read_lng, screenshot, test_folder)

SIDE = pathlib.Path(__file__).with_name("side.py")
TEXTS = read_lng("ENU")
READY = TEXTS[("Status", "ReadyToConnect")]
CONNECTED = TEXTS[("Status", "Connected")]

RUNTIME_KEY = "RT-00000003"  # a runtime the stand-in's default seed knows and no developer lists yet
# The developer's window goes to the screen's corner, the runtime's stays in the middle: they never cover each
# other, so that clicks land on the window meant.
DEVELOPER_WINDOW = ["-qwindowgeometry", "+0+0"]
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
        end_process(self.process, 30, ask=self.process.stdin.close)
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


def send_through(rows, payload, half_close=False):
    """Sends the payload through each open tunnel's local address and checks it comes back unchanged.
    half_close: the client says EOF after sending and reads until the far end closes, as a request-then-answer
    protocol does; the EOF must cross both programs' forwards without losing the answer."""
    for name, local, remote in rows:
        host, port = local.rsplit(":", 1)
        check(host == "127.0.0.1", f"{name} opens on loopback: {local}")
        back = echo_exchange(int(port), payload, deadline=60, half_close=half_close)
        check(back == payload, f"{len(payload)} bytes through {name} ({local} -> {remote}"
                               f"{', half-closed' if half_close else ''}) came back as {len(back)} bytes"
                               f"{'' if back[:len(payload)] == payload[:len(back)] else ', different'}")


def held_by_the_service(sim):
    """What the stand-in still holds for either account: REST sessions, streams, SSH sessions, brokered
    connections."""
    streams = [s for s in sim.admin("GET", "/state")["streams"] if s["license"] in (DEVELOPER, RUNTIME_KEY)]
    sessions = [s for s in sim.admin("GET", "/sessions") if s["license"] in (DEVELOPER, RUNTIME_KEY)]
    return {"sessions": sessions, "streams": streams, "sshSessions": sim.admin("GET", "/ssh-sessions"),
            "connections": sim.admin("GET", "/connections")}
