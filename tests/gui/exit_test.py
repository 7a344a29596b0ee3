"""Ending the real program in every state: the developer console exited by the tray's Exit and by the close box
(answered Yes) while idle, with the stream reconnecting, connecting and connected, with the endpoint editor or a
question open, and by SIGTERM, SIGINT and SIGHUP; the runtime ended by SIGTERM with a developer attached. Each
time the program ends with code 0, within a deadline, and the stand-in is left holding no connection, no SSH
session and no REST session of the program."""

import os
import signal
import time

from faults_test import connections, developer_and_runtime, runtime_connect, seed
from harness import (DEVELOPER, RUNTIME, App, FakeTray, Sim, by_description, check, close_box_until, enabled,
                     find, open_editor, press, role_of, run, screenshot, showing, text_in, wait_text, wait_until,
                     write_ini)
from runtime_test import Developer

READY = "Ready to connect"


# ---- ending the program ----

def by_tray(app, tray):
    tray.click("Exit")


def close_question(app):
    """Clicks the close box of a console in a connection and returns the close confirmation."""
    def question():
        return next((w for w in app.windows() if role_of(w) in ("alert", "dialog") and showing(w)), None)
    box = close_box_until(app, question, "the close confirmation")
    check("A connection is active" in text_in(box), f"the close confirmation: {text_in(box)!r}")
    return box


def by_close_box(app, tray):
    press(find(close_question(app), "Yes", "push button"))


WAYS = [("the tray's Exit", by_tray), ("the close box", by_close_box)]


def exits_cleanly(app, sim, what, deadline=20):
    """The program ends with code 0 and the stand-in holds nothing of it afterwards. Returns the seconds taken."""
    started = time.monotonic()
    code = app.wait_exit(deadline)
    seconds = time.monotonic() - started
    check(code == 0, f"{what}: the exit code is {code}: {app.stderr_text()[-2000:]}")
    wait_until(lambda: not connections(sim), f"{what}: the service holds no connection "
                                             f"({connections(sim)})", 20)
    wait_until(lambda: not sim.admin("GET", "/ssh-sessions"), f"{what}: no SSH session is left "
                                                               f"({sim.admin('GET', '/ssh-sessions')})", 20)
    wait_until(lambda: not sim.admin("GET", "/sessions"), f"{what}: no REST session is left "
                                                          f"({sim.admin('GET', '/sessions')})", 20)
    return seconds


# ---- the developer console's states ----

def connected(sim, app, frame, status, connect):
    wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect", 30)
    press(connect)
    wait_until(lambda: status.get_name() == "Connected", "Connected", 40)
    wait_until(lambda: connections(sim) and all(not c["awaitingDeveloper"] for c in connections(sim)),
               "the service's connection answered by the developer")


def connecting(sim, app, frame, status, connect):
    # The runtime never answers the connect order: the connect call waits at the service.
    sim.admin("POST", "/settings", {"runtimeTimeoutMs": 120000})
    sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "password": "secret", "answer": "silent"})
    wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect", 30)
    press(connect)
    wait_until(lambda: status.get_name() == "Require connection data...", "Require connection data...")
    wait_until(lambda: connections(sim), "the connection pending at the service")


def test_developer_exits_connected_and_connecting_by_tray_and_close_box():
    for state, bring in (("connected", connected), ("connecting", connecting)):
        for way, end in WAYS:
            what = f"{state}, {way}"
            tray = FakeTray()
            try:
                with developer_and_runtime() as (sim, app, frame, status, connect, echo):
                    bring(sim, app, frame, status, connect)
                    end(app, tray)
                    seconds = exits_cleanly(app, sim, what)
                    print(f"{what}: ended in {seconds:.2f} s", flush=True)
                    if state == "connected":
                        told = [m for m in sim.admin("GET", f"/stream-messages?account={DEVELOPER}")
                                if m["direction"] == "in" and "disconnected" in m["text"]]
                        check(told, f"{what}: the service was told on the stream")
            finally:
                tray.stop()


def idle(sim, app, frame, status, connect):
    wait_until(lambda: status.get_name() == READY, READY, 30)


def stream_reconnecting(sim, app, frame, status, connect):
    wait_until(lambda: status.get_name() == READY, READY, 30)
    sim.admin("POST", "/refuse-stream", {"count": 1000})
    sim.admin("POST", "/close-stream", {"account": DEVELOPER, "abort": True})
    wait_until(lambda: status.get_name() == "Not ready. Please check your connection", "the stream down")


def editor_open(sim, app, frame, status, connect):
    wait_until(lambda: status.get_name() == READY, READY, 30)
    open_editor(app, frame, "Add endpoint")


def question_open(sim, app, frame, status, connect):
    # The close confirmation of a live connection, left unanswered.
    connected(sim, app, frame, status, connect)
    close_question(app)


def test_developer_exits_by_the_tray_in_other_states():
    for state, bring in (("idle", idle), ("the stream reconnecting", stream_reconnecting),
                         ("the endpoint editor open", editor_open), ("a question open", question_open)):
        tray = FakeTray()
        try:
            with developer_and_runtime() as (sim, app, frame, status, connect, echo):
                bring(sim, app, frame, status, connect)
                screenshot(f"exit-{state.replace(' ', '-')}")
                tray.click("Exit")
                seconds = exits_cleanly(app, sim, state)
                print(f"{state}: ended in {seconds:.2f} s", flush=True)
        finally:
            tray.stop()


def test_developer_idle_close_box_ends_it():
    with developer_and_runtime() as (sim, app, frame, status, connect, echo):
        idle(sim, app, frame, status, connect)
        close_box_until(app, lambda: app.process.poll() is not None, "the program ends")
        exits_cleanly(app, sim, "idle, the close box")


# ---- signals ----

def test_signals_end_a_connected_developer_in_order():
    for name in ("SIGTERM", "SIGINT", "SIGHUP"):
        with developer_and_runtime() as (sim, app, frame, status, connect, echo):
            connected(sim, app, frame, status, connect)
            os.kill(app.pid, getattr(signal, name))
            exits_cleanly(app, sim, f"{name} while connected")
            told = [m for m in sim.admin("GET", f"/stream-messages?account={DEVELOPER}")
                    if m["direction"] == "in" and "disconnected" in m["text"]]
            check(told, f"{name}: the service was told on the stream")


def test_sigterm_ends_a_runtime_with_a_developer_attached():
    from faults_test import EchoServer
    echo = EchoServer()
    with Sim(seed(echo.port, "")) as sim:
        sim.admin("POST", "/settings", {"developerTimeoutMs": 600000})
        app = App.start(write_ini(sim, mode=2))
        try:
            frame = app.window("Quorvantelix")
            wait_text(by_description(frame, "StatusLabel"), READY, "the status line")
            developer = Developer(sim)
            runtime_connect(sim, developer)
            wait_until(lambda: showing(find(frame, "Disconnect", "push button")), "the open-tunnels page")
            check(sim.admin("GET", "/ssh-sessions"), "the runtime's SSH session is up")
            os.kill(app.pid, signal.SIGTERM)
            code = app.wait_exit()
            check(code == 0, f"the runtime's exit code is {code}")
            wait_until(lambda: not connections(sim), "the service holds no connection", 20)
            wait_until(lambda: not sim.admin("GET", "/ssh-sessions"), "no SSH session is left", 20)
            wait_until(lambda: not [s for s in sim.admin("GET", "/sessions") if s["license"] == RUNTIME],
                       "no REST session of the runtime is left", 20)
            told = [m for m in sim.admin("GET", f"/stream-messages?account={RUNTIME}")
                    if m["direction"] == "in" and "disconnected" in m["text"]]
            check(told, "the runtime told the service on the stream")
        finally:
            app.stop()


if __name__ == "__main__":
    run([test_developer_exits_connected_and_connecting_by_tray_and_close_box,
         test_developer_exits_by_the_tray_in_other_states, test_developer_idle_close_box_ends_it,
         test_signals_end_a_connected_developer_in_order, test_sigterm_ends_a_runtime_with_a_developer_attached])
