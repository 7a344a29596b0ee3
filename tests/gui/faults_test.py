"""Faults on the connection road, one real program at a time, the stand-in playing the other side: the SSH
session cut while connected (each console notices, frees the other side through the service and is ready to
connect again), the event stream dropped (the status line shows the loss and the return; the time until the
stream is back is printed), and a connect the service leaves hanging (the error box, then the console works
again). Screenshots of the states after each fault go to the build folder."""

import contextlib
import json
import socket
import time

from harness import (DEVELOPER, RUNTIME, App, EchoServer, Sim, TestFailure, by_description, check, echo_exchange,
                     enabled, find, find_all, press, run, screenshot, showing, text_in, text_of, wait_text,
                     wait_until, write_ini)
from runtime_test import Developer

CONNECT = f"/api/v1/endpoint/{RUNTIME}/connect"
READY = "Ready to connect"
NOT_READY = "Not ready. Please check your connection"
NOT_CONNECTED = "Not connected. Please check your connection"

# How the stand-in cuts an SSH session: a clean close, or the TCP connection cut under it.
SSH_CUTS = [("closed", False), ("cut", True)]


def connections(sim):
    return sim.admin("GET", "/connections")


def only_tag(sim):
    found = wait_until(lambda: connections(sim) or None, "the service's connection")
    check(len(found) == 1, f"one connection at the service: {found}")
    return found[0]["tag"]


def refused(port):
    """True when nothing accepts on 127.0.0.1:port any more (or what accepts ends the connection at once)."""
    try:
        return echo_exchange(port, b"x") == b""
    except OSError:
        return True


def seed(echo_port, password):
    """One endpoint, the runtime, with one tunnel to the echo server."""
    return {"accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": [{"runtime": RUNTIME, "name": "Press 1", "location": "Hall A", "password": password,
                       "tunnels": [{"id": "7", "name": "Echo", "ip": "127.0.0.1", "port": str(echo_port)}]}]}}}


@contextlib.contextmanager
def developer_and_runtime(env=None):
    """A developer program whose one endpoint is the stand-in's runtime (password "secret", one tunnel to an echo
    server), once its window shows: (sim, app, frame, status label, Connect button, echo server). env: variables
    to change for the program."""
    echo = EchoServer()
    with Sim(seed(echo.port, "secret")) as sim:
        sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "password": "secret"})
        app = App.start(write_ini(sim, mode=1), env=env)
        try:
            frame = app.window("Quorvantelix")
            yield (sim, app, frame, by_description(frame, "Connection status"), find(frame, "Connect", "push button"),
                   echo)
        finally:
            app.stop()


def follow(read, seen):
    """Records every new value that read() gives; returns the last."""
    value = read()
    if not seen or seen[-1] != value:
        seen.append(value)
    return value


def watch_status(read, expected, what, deadline=30, also=lambda: True):
    """Waits until the status line reads `expected` (and also() holds); returns every text it showed."""
    seen = []
    try:
        wait_until(lambda: follow(read, seen) == expected and also(), what, deadline)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; the status line went {seen}") from None
    return seen


# ---- the SSH session cut while connected ----

def test_developer_recovers_when_its_ssh_session_is_cut():
    with developer_and_runtime() as (sim, app, frame, status, connect, echo):
        for name, abort in SSH_CUTS:
            wait_until(lambda: status.get_name() == READY and enabled(connect), f"{name}: ready to connect", 30)
            press(connect)
            wait_until(lambda: status.get_name() == "Connected", f"{name}: Connected", 40)
            online = find(frame, "Open tunnels")
            cells = wait_until(lambda: [c.get_name() for c in find_all(online, "table cell")] or None,
                               "online rows")
            local = int(next(c for c in cells if c.startswith("127.0.0.1:") and
                             c != f"127.0.0.1:{echo.port}").split(":")[1])
            check(echo_exchange(local, b"before the cut") == b"before the cut", f"{name}: bytes through the tunnel")

            killed = sim.admin("POST", "/kill-ssh", {"tag": only_tag(sim), "abort": abort})
            check(killed["killed"] == 1, f"{name}: the developer's session was cut: {killed}")
            seen = watch_status(status.get_name, READY, f"{name}: {READY}")
            print(f"developer, SSH session {name}: the status line went {seen}", flush=True)
            check(NOT_CONNECTED in seen, f"{name}: the status line showed the loss: {seen}")
            check("Connected" not in seen[1:], f"{name}: the status line left Connected for good: {seen}")
            # The service is told, so that it frees the runtime: no connection is left there.
            wait_until(lambda: not connections(sim), f"{name}: the service ended the connection", 20)
            wait_until(lambda: enabled(connect), f"{name}: Connect enabled again (the tile online)", 20)
            check(not enabled(find(frame, "Disconnect", "push button")), f"{name}: Disconnect disabled")
            check(not showing(online), f"{name}: the open tunnels are no longer shown")
            check(refused(local), f"{name}: the local port {local} is closed")
            screenshot(f"faults-developer-ssh-{name}")

        # And once more, all the way: the console is as good as new.
        press(connect)
        wait_until(lambda: status.get_name() == "Connected", "Connected after the faults", 40)
        press(find(frame, "Disconnect", "push button"))
        wait_until(lambda: status.get_name() == READY, "ready after the last disconnect", 30)


def runtime_connect(sim, developer):
    status_code, body = developer.call("POST", f"/endpoint/{RUNTIME}/connect", timeout=60)
    check(status_code == 200, f"the developer's connect: {status_code} {body}")
    return int(json.loads(body)["tunnels"][0]["sshPort"])


def test_runtime_recovers_when_its_ssh_session_is_cut():
    echo = EchoServer()
    # No endpoint password: the service asks the runtime nothing before the connect order.
    with Sim(seed(echo.port, "")) as sim:
        # The developer played here through REST answers no tunnel: keep the connection up anyway.
        sim.admin("POST", "/settings", {"developerTimeoutMs": 600000})
        app = App.start(write_ini(sim, mode=2))
        try:
            frame = app.window("Quorvantelix")
            status = by_description(frame, "StatusLabel")
            wait_text(status, READY, "the status line")
            password_edit = find(frame, "PasswordEdit", "text")
            disconnect = find(frame, "Disconnect", "push button")
            developer = Developer(sim)
            for name, abort in SSH_CUTS:
                server_port = runtime_connect(sim, developer)
                wait_until(lambda: showing(disconnect), f"{name}: the open-tunnels page")
                wait_text(status, "Connected", "the status line")
                check(echo_exchange(server_port, b"before the cut") == b"before the cut",
                      f"{name}: bytes through the runtime")

                killed = sim.admin("POST", "/kill-ssh", {"tag": only_tag(sim), "abort": abort})
                check(killed["killed"] == 1, f"{name}: the runtime's session was cut: {killed}")
                seen = watch_status(lambda: text_of(status), READY, f"{name}: the key-identifier page, {READY}",
                                    also=lambda: showing(password_edit) and not showing(disconnect))
                print(f"runtime, SSH session {name}: the status line went {seen}", flush=True)
                check(NOT_CONNECTED in seen, f"{name}: the status line showed the loss: {seen}")
                check("Connected" not in seen[1:], f"{name}: the status line left Connected for good: {seen}")
                wait_until(lambda: not connections(sim), f"{name}: the service ended the connection", 20)
                check(refused(server_port), f"{name}: the server-side port {server_port} no longer reaches the echo")
                screenshot(f"faults-runtime-ssh-{name}")

            server_port = runtime_connect(sim, developer)
            wait_until(lambda: showing(disconnect), "the open-tunnels page after the faults")
            check(echo_exchange(server_port, b"after the faults") == b"after the faults", "through the runtime again")
            press(disconnect)
            wait_until(lambda: showing(password_edit) and text_of(status) == READY, "ready after Disconnect", 30)
        finally:
            app.stop()


# ---- the service grants a connection that the developer cannot start ----

def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_developer_frees_the_runtime_after_a_failed_ssh_start():
    with developer_and_runtime() as (sim, app, frame, status, connect, echo):
        wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect", 30)
        # The reply names an SSH port nobody listens on; the service waits for the developer's word rather than
        # ending a connection whose tunnels go unanswered.
        sim.admin("POST", "/settings", {"replyPort": str(closed_port()), "developerTimeoutMs": 600000})
        press(connect)
        box = app.alert(deadline=60)
        shown = text_in(box)
        check("refused" in shown.lower(), f"the error box says the SSH start was refused: {shown!r}")
        # Told at once, the service ends the connection and frees the runtime while the box is still open.
        wait_until(lambda: not connections(sim), "the service ended the connection", 20)
        check(any(m["direction"] == "in" and '"topic":"disconnected"' in m["text"] and RUNTIME in m["text"]
                  for m in sim.admin("GET", f"/stream-messages?account={DEVELOPER}")),
              "the developer told the service the connection is over")
        screenshot("faults-developer-failed-ssh-start")
        press(find(box, "OK", "push button"))
        wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect after OK", 30)
        check(not connections(sim), "no connection left at the service after OK")

        sim.admin("POST", "/settings", {"replyPort": None})
        press(connect)
        wait_until(lambda: status.get_name() == "Connected", "Connected after the failed start", 40)
        online = find(frame, "Open tunnels")
        cells = wait_until(lambda: [c.get_name() for c in find_all(online, "table cell")] or None, "online rows")
        local = int(next(c for c in cells if c.startswith("127.0.0.1:") and
                         c != f"127.0.0.1:{echo.port}").split(":")[1])
        check(echo_exchange(local, b"after the failed start") == b"after the failed start",
              "bytes through the tunnel after the failed start")
        press(find(frame, "Disconnect", "push button"))
        wait_until(lambda: status.get_name() == READY, "ready after Disconnect", 30)


# ---- the event stream dropped ----

def stream_ids(sim, account):
    return {s["id"] for s in sim.admin("GET", "/state")["streams"] if s["license"] == account}


def console(app, mode):
    frame = app.window("Quorvantelix")
    if mode == 1:
        status = by_description(frame, "Connection status")
        return frame, lambda: status.get_name()
    status = by_description(frame, "StatusLabel")
    return frame, lambda: text_of(status)


def test_both_consoles_show_a_dropped_stream_and_reconnect():
    for mode, account in ((1, DEVELOPER), (2, RUNTIME)):
        with Sim() as sim:
            app = App.start(write_ini(sim, mode=mode))
            try:
                frame, status = console(app, mode)
                wait_until(lambda: status() == READY, f"mode {mode}: {READY}", 30)

                # Held down for one refused reconnect: the status line says so, and again when it is back.
                sim.admin("POST", "/refuse-stream", {"count": 1})
                sim.admin("POST", "/close-stream", {"account": account, "abort": True})
                wait_until(lambda: status() == NOT_READY, f"mode {mode}: {NOT_READY!r} while the stream is down")
                screenshot(f"faults-stream-down-mode{mode}")
                wait_until(lambda: status() == READY, f"mode {mode}: {READY} once the stream is back", 30)

                # Dropped and reopened at once by the service: how long until the stream is back.
                for how in ("closed", "cut"):
                    before = stream_ids(sim, account)
                    check(len(before) == 1, f"mode {mode}: one stream before the drop: {before}")
                    seen = []
                    started = time.monotonic()
                    sim.admin("POST", "/close-stream", {"account": account, "abort": how == "cut"})
                    wait_until(lambda: (follow(status, seen), stream_ids(sim, account) - before)[1],
                               f"mode {mode}: a new stream after it was {how}", 30)
                    seconds = time.monotonic() - started
                    wait_until(lambda: follow(status, seen) == READY, f"mode {mode}: {READY} after {how}", 30)
                    print(f"mode {mode}: stream {how}, back after {seconds:.2f} s; status line {seen}", flush=True)
            finally:
                app.stop()


def test_developer_catches_up_with_what_it_missed_while_its_stream_was_down():
    with developer_and_runtime() as (sim, app, frame, status, connect, echo):
        wait_until(lambda: enabled(connect), "Connect enabled: the runtime online")
        # The stream must have opened once: cut before that, its first opening would be the list's own.
        wait_until(lambda: status.get_name() == READY, "the stream up", 30)
        # The runtime goes while the developer's stream is away: the service's push reaches nobody.
        sim.admin("POST", "/refuse-stream", {"count": 1})
        sim.admin("POST", "/close-stream", {"account": DEVELOPER, "abort": True})
        wait_until(lambda: status.get_name() == NOT_READY, NOT_READY)
        sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "online": False})
        check(not any(m["direction"] == "out" for m in sim.admin("GET", f"/stream-messages?account={DEVELOPER}")
                      if '"status":"0"' in m["text"]), "the offline push was not delivered")
        wait_until(lambda: status.get_name() == READY, "the stream back", 30)
        wait_until(lambda: not enabled(connect), "Connect disabled: the console asked for the statuses", 20)
        screenshot("faults-developer-statuses-after-stream")
        sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "password": "secret"})
        wait_until(lambda: enabled(connect), "Connect enabled once the runtime is back")


# ---- a connect the service leaves hanging ----

STALLS = [
    # (what, set-up admin calls, undo admin calls, the error text)
    ("the service's reply stalls past the client's wait",
     [("/force", {"method": "POST", "path": CONNECT, "delayMs": 25000, "status": 503})],
     [("/forces/clear", None)], "No connection to server"),
    ("the runtime never answers the connect order",
     [("/settings", {"runtimeTimeoutMs": 3000}),
      ("/virtual-runtime", {"runtime": RUNTIME, "password": "secret", "answer": "silent"})],
     [("/virtual-runtime", {"runtime": RUNTIME, "password": "secret"})], "Endpoint connection timeout"),
]


def test_developer_shows_a_stalled_connect_and_connects_again():
    with developer_and_runtime() as (sim, app, frame, status, connect, echo):
        for index, (what, setup, undo, error) in enumerate(STALLS):
            wait_until(lambda: status.get_name() == READY and enabled(connect), f"{what}: ready", 30)
            for path, body in setup:
                sim.admin("POST", path, body)
            wait_until(lambda: enabled(connect), f"{what}: Connect enabled", 30)
            press(connect)
            box = app.alert(deadline=60)
            shown = text_in(box)
            check(error in shown, f"{what}: the error box shows {error!r}: {shown!r}")
            check(status.get_name() == error, f"{what}: the status line shows the error: {status.get_name()!r}")
            screenshot(f"faults-stalled-connect-{index}")
            press(find(box, "OK", "push button"))
            wait_until(lambda: status.get_name() == READY, f"{what}: ready after OK", 30)
            for path, body in undo:
                sim.admin("POST", path, body)
            wait_until(lambda: enabled(connect), f"{what}: Connect enabled after OK", 30)
            check(enabled(find(frame, "Add endpoint", "push button")), f"{what}: Add enabled after OK")
            press(connect)
            wait_until(lambda: status.get_name() == "Connected", f"{what}: Connected once the service answers",
                       40)
            press(find(frame, "Disconnect", "push button"))
            wait_until(lambda: status.get_name() == READY, f"{what}: ready after Disconnect", 30)


if __name__ == "__main__":
    run([test_developer_recovers_when_its_ssh_session_is_cut, test_runtime_recovers_when_its_ssh_session_is_cut,
         test_developer_frees_the_runtime_after_a_failed_ssh_start,
         test_both_consoles_show_a_dropped_stream_and_reconnect,
         test_developer_catches_up_with_what_it_missed_while_its_stream_was_down,
         test_developer_shows_a_stalled_connect_and_connects_again])
