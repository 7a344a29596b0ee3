"""Faults on the road with two real programs, a runtime and a developer connected through a fresh stand-in,
each program driven from outside through its own accessibility bus (the drivers of road.py):

- the SSH sessions of the connection cut by the service: both sides show the loss and come back to ready, the
  service holds nothing, and the next connect works;
- both event streams dropped: both status lines say so and both come back; the time each stream took to come
  back is printed;
- the connection ended while the runtime's stream is away (stalled, or dropped and held down): the runtime
  cannot be told, the service ends its SSH session, and the runtime is ready within seconds of its stream's
  return, nothing of it held by the service;
- a connect the service leaves hanging, or gives up on: the developer's error box, the runtime back to ready,
  and the next connect works.

Screenshots go to the build folder as e2e-faults-<step>.png.
"""

import json
import os
import pathlib
import select
import shutil
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))

from road import (DEVELOPER_WINDOW, RUNTIME_KEY, STEP_DEADLINE, Driver, held_by_the_service,  # noqa: E402
                  send_through)
from harness import (DEVELOPER, EchoServer, Sim, TestFailure, check, echo_exchange, read_lng, run,  # noqa: E402
                     screenshot, test_folder, wait_until, write_ini)

TEXTS = read_lng("ENU")
READY = TEXTS[("Status", "ReadyToConnect")]
NOT_READY = TEXTS[("Status", "NotReady")]
NOT_CONNECTED = TEXTS[("Status", "NotConnected")]
CONNECTED = TEXTS[("Status", "Connected")]
CONNECT = f"/api/v1/endpoint/{RUNTIME_KEY}/connect"


def seed(servers):
    """The developer's account lists the runtime, without a password, with a tunnel to each echo server."""
    tunnels = [{"id": str(i + 1), "name": f"Echo {i + 1}", "ip": "127.0.0.1", "port": str(server.port)}
               for i, server in enumerate(servers)]
    return {"accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": [{"runtime": RUNTIME_KEY, "name": "Line 9", "location": "Hall C", "password": "",
                       "tunnels": tunnels}]}}}


def together(*calls):
    """Runs one step on each of several drivers at the same time: (driver, step, args...) each. Returns their
    results in order. (Watching both status lines at once catches a text that either shows only briefly.)"""
    for driver, step, *args in calls:
        driver.process.stdin.write(json.dumps({"call": step, "args": args}) + "\n")
        driver.process.stdin.flush()
    results = []
    for driver, step, *args in calls:
        ready, _, _ = select.select([driver.replies], [], [], STEP_DEADLINE)
        check(ready, f"{driver.name}: {step} gave no answer within {STEP_DEADLINE} s")
        answer = json.loads(driver.replies.readline() or '{"error": "the driver ended"}')
        if "error" in answer:
            raise TestFailure(f"{driver.name}: {step}{tuple(args)!r}: {answer['error']} "
                              f"(screen: {screenshot('e2e-faults-failure')})")
        results.append(answer["result"])
    return results


class Road:
    """A stand-in, the runtime and the developer, both showing ready with the endpoint selected."""

    def __init__(self, tunnels=2):
        self.servers = [EchoServer() for _ in range(tunnels)]
        self.sim = Sim(seed(self.servers))
        self.runtime = self.developer = None

    def __enter__(self):
        try:
            self.runtime = Driver("runtime")
            self.runtime.start(write_ini(self.sim, mode=2, account=RUNTIME_KEY, folder=self.runtime.folder), 2)
            self.runtime.wait_status(READY)
            # The developer's driver starts its accessibility bus only now: the runtime program has read the
            # address of its own already.
            self.developer = Driver("developer")
            self.developer.start(write_ini(self.sim, mode=1, folder=self.developer.folder), 1, DEVELOPER_WINDOW)
            self.developer.wait_status(READY)
            self.developer.wait_connectable()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for driver in (self.developer, self.runtime):
            if driver is not None:
                driver.close()
        self.sim.stop()
        for server in self.servers:
            server.close()

    def connect(self):
        """Connect, both sides show it, and bytes go through every tunnel. Returns the developer's rows."""
        self.developer.connect()
        self.developer.wait_status(CONNECTED, deadline=60)
        online = self.developer.online_tunnels(len(self.servers))
        self.runtime.connection_page()
        self.runtime.wait_status(CONNECTED)
        send_through(online, os.urandom(64 * 1024))
        return online

    def both_ready(self):
        self.runtime.key_page()
        self.runtime.wait_status(READY)
        self.developer.wait_status(READY)
        self.developer.wait_connectable()

    def connections(self):
        return self.sim.admin("GET", "/connections")


def closed(port):
    try:
        return echo_exchange(port, b"x") == b""
    except OSError:
        return True


def test_ssh_sessions_cut_while_connected():
    with Road() as road:
        for name, abort in (("closed", False), ("cut", True)):
            online = road.connect()
            [connection] = road.connections()
            killed = road.sim.admin("POST", "/kill-ssh", {"tag": connection["tag"], "abort": abort})
            check(killed["killed"] == 2, f"{name}: both sides' sessions cut: {killed}")
            # Whichever side finds its session gone first shows the loss and tells the service, which ends the
            # connection for the other side too: that one goes back to ready as after any disconnection, with
            # "Disconnection..." or straight away.
            developer_seen, runtime_seen = together((road.developer, "watch_status", READY),
                                                    (road.runtime, "watch_status", READY))
            print(f"SSH sessions {name}: developer {developer_seen}, runtime {runtime_seen}", flush=True)
            check(NOT_CONNECTED in developer_seen + runtime_seen, f"{name}: a side showed the loss")
            screenshot(f"e2e-faults-ssh-{name}")
            road.both_ready()
            held = wait_until(lambda: (lambda h: h if not h["connections"] and not h["sshSessions"] else None)(
                held_by_the_service(road.sim)), f"{name}: the service holds no connection and no SSH session")
            check(len(held["streams"]) == 2, f"{name}: both streams stay: {held['streams']}")
            for _, local, _ in online:
                check(closed(int(local.rsplit(":", 1)[1])), f"{name}: {local} is closed")
        road.connect()
        road.developer.disconnect()
        road.both_ready()


def new_streams(sim, before):
    """{account: stream id} of the streams that were not there before."""
    return {s["license"]: s["id"] for s in sim.admin("GET", "/state")["streams"] if s["id"] not in before}


def test_streams_dropped_on_both_sides():
    with Road(tunnels=1) as road:
        sim = road.sim
        # Held down for one refused reconnect each: both status lines say it, and again once it is back.
        sim.admin("POST", "/refuse-stream", {"count": 2})
        sim.admin("POST", "/close-stream", {"abort": True})
        seen = together((road.developer, "watch_status", READY, [NOT_READY]),
                        (road.runtime, "watch_status", READY, [NOT_READY]))
        print(f"streams held down: developer {seen[0]}, runtime {seen[1]}", flush=True)
        screenshot("e2e-faults-streams-back")
        road.both_ready()

        # Dropped, and the service takes them back at once: how long each side takes to reopen its stream.
        for how in ("closed", "cut"):
            before = {s["id"] for s in sim.admin("GET", "/state")["streams"]}
            check(len(before) == 2, f"two streams before they are {how}: {before}")
            started = time.monotonic()
            sim.admin("POST", "/close-stream", {"abort": how == "cut"})
            back = {}

            def both_back():
                for account in new_streams(sim, before):
                    back.setdefault(account, time.monotonic() - started)
                return len(back) == 2
            wait_until(both_back, f"both streams back after they were {how}", 30)
            print(f"streams {how}: " + ", ".join(f"{account} back after {seconds:.2f} s"
                                                 for account, seconds in sorted(back.items())), flush=True)
            road.both_ready()
        road.connect()
        road.developer.disconnect()
        road.both_ready()


RUNTIME_AWAY = [
    # (how the runtime's stream goes away, admin calls that send it away)
    ("stalled", [("/stall-stream", {"account": RUNTIME_KEY})]),
    ("dropped", [("/refuse-stream", {"count": 2}), ("/close-stream", {"account": RUNTIME_KEY, "abort": True})]),
]


def test_connection_ended_while_the_runtimes_stream_is_away():
    with Road(tunnels=1) as road:
        sim = road.sim
        for name, calls in RUNTIME_AWAY:
            road.connect()
            before = {s["id"] for s in sim.admin("GET", "/state")["streams"]}
            for path, body in calls:
                sim.admin("POST", path, body)
            if name == "stalled":
                # The service still holds the stream, and what it sends there is lost.
                road.developer.disconnect()
            road.developer.wait_status(READY)
            wait_until(lambda: not road.connections(), f"{name}: the service ended the connection")
            back = wait_until(lambda: new_streams(sim, before).get(RUNTIME_KEY),
                              f"{name}: the runtime's stream back", 60)
            started = time.monotonic()
            road.runtime.wait_status(READY, 10)
            print(f"runtime's stream {name}: ready {time.monotonic() - started:.2f} s after its return "
                  f"(stream {back})", flush=True)
            sim.admin("POST", "/stall-stream", {"account": RUNTIME_KEY, "stall": False})
            screenshot(f"e2e-faults-runtime-stream-{name}")
            road.runtime.key_page()
            # The stalled stream, reading again, finds itself closed by the runtime.
            wait_until(lambda: (lambda h: not h["connections"] and not h["sshSessions"] and len(h["streams"]) == 2)(
                held_by_the_service(road.sim)), f"{name}: the service holds no connection, no SSH session and "
                                                f"one stream per side")
            road.both_ready()
        road.connect()
        road.developer.disconnect()
        road.both_ready()


STALLS = [
    # (name, set-up admin calls, undo admin calls, the developer's error text)
    ("reply-stalled", [("/force", {"method": "POST", "path": CONNECT, "delayMs": 25000, "status": 503})],
     [("/forces/clear", None)], TEXTS[("Errors", "NoConnection")]),
    # The service gives the runtime no time to answer: the connect order still reaches the runtime, which
    # opens its side, and the service's disconnect order must bring it back.
    ("runtime-given-up", [("/settings", {"runtimeTimeoutMs": 1})], [("/settings", {"runtimeTimeoutMs": 15000})],
     TEXTS[("Errors", "HttpStatusRuntimeConnectionTimeout")]),
]


def test_connect_left_hanging_by_the_service():
    with Road(tunnels=1) as road:
        for name, setup, undo, error in STALLS:
            for path, body in setup:
                road.sim.admin("POST", path, body)
            road.developer.connect()
            shown = road.developer.alert_text(deadline=60)
            check(error in shown, f"{name}: the error box gives {error!r}: {shown!r}")
            screenshot(f"e2e-faults-connect-{name}")
            road.developer.dismiss_alert()
            for path, body in undo:
                road.sim.admin("POST", path, body)
            road.both_ready()
            wait_until(lambda: not road.connections(), f"{name}: the service holds no connection")
            road.connect()
            road.developer.disconnect()
            road.both_ready()


if __name__ == "__main__":
    try:
        run([test_ssh_sessions_cut_while_connected, test_streams_dropped_on_both_sides,
             test_connection_ended_while_the_runtimes_stream_is_away, test_connect_left_hanging_by_the_service])
    finally:
        if os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(test_folder(), ignore_errors=True)
