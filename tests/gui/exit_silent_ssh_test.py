"""Exit while an SSH server says nothing:
- the developer's SSH connect is stuck on a server that accepted the TCP connection and says nothing: the
  program ends with code 0 well within the SSH client's 15 s time-out, and the stand-in holds no connection,
  SSH session or REST session of it afterwards;
- the runtime is connected and its SSH server stops answering: SIGTERM and the tray's Exit each end it with
  code 0 within 2 s, the service told "disconnected" first."""

import json
import signal
import socket
import threading
import time

from exit_test import READY, exits_cleanly
from faults_test import developer_and_runtime, seed
from harness import (RUNTIME, App, EchoServer, FakeTray, Sim, by_description, check, enabled, press, run,
                     wait_text, wait_until, write_ini)
from runtime_test import Developer

# Well under the SSH client's 15 s time-out, with room for a loaded machine.
EXIT_BOUND = 8
# The runtime's Exit waits for nothing of the SSH server: about a second at most, with room for a loaded machine.
RUNTIME_EXIT_BOUND = 2


class SilentServer:
    """Accepts TCP connections and never says a word: an SSH server gone quiet before its banner."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


def test_exit_while_the_ssh_server_says_nothing_is_prompt():
    silent = SilentServer()
    tray = FakeTray()
    try:
        with developer_and_runtime() as (sim, app, frame, status, connect, echo):
            # The connect reply sends the developer to the silent server; the runtime's order is not bent.
            sim.admin("POST", "/settings", {"replyPort": str(silent.port)})
            wait_until(lambda: status.get_name() == READY and enabled(connect), "ready to connect", 30)
            press(connect)
            wait_until(lambda: silent.accepted, "the developer's SSH connect reached the silent server", 30)
            wait_until(lambda: status.get_name() == "Establishing connection...", "Establishing connection...")
            tray.click("Exit")
            seconds = exits_cleanly(app, sim, "SSH server silent", deadline=30)
            print(f"exit while the SSH server says nothing: ended in {seconds:.2f} s", flush=True)
            check(seconds < EXIT_BOUND, f"the exit waited {seconds:.1f} s for the silent SSH server")
    finally:
        tray.stop()
        silent.close()


def told_disconnected(sim):
    return [m for m in sim.admin("GET", f"/stream-messages?account={RUNTIME}")
            if m["direction"] == "in" and json.loads(m["text"])["topic"] == "disconnected"]


def test_runtime_exit_while_its_ssh_server_is_stalled_is_prompt():
    echo = EchoServer()
    for how in ("SIGTERM", "the tray's Exit"):
        with Sim(seed(echo.port, "")) as sim:
            # The developer, played through REST, never answers its tunnels: the service waits for it meanwhile.
            sim.admin("POST", "/settings", {"developerTimeoutMs": 600000})
            tray = FakeTray()
            app = App.start(write_ini(sim, mode=2))
            try:
                status = by_description(app.window("Quorvantelix"), "StatusLabel")
                wait_text(status, READY, f"{how}: the status line")
                code, body = Developer(sim).call("POST", f"/endpoint/{RUNTIME}/connect", timeout=60)
                check(code == 200, f"{how}: the connect request succeeds: {code} {body}")
                wait_text(status, "Connected", f"{how}: the status line")
                check(sim.admin("POST", "/stall-ssh", {})["stalled"] == 1, f"{how}: the runtime's SSH session stalled")
                started = time.monotonic()
                if how == "SIGTERM":
                    app.process.send_signal(signal.SIGTERM)
                else:
                    tray.click("Exit")
                code = app.wait_exit(30)
                seconds = time.monotonic() - started
                print(f"runtime exit by {how} while its SSH server is stalled: {seconds:.2f} s", flush=True)
                check(code == 0, f"{how}: the exit code is {code}: {app.stderr_text()[-2000:]}")
                check(seconds < RUNTIME_EXIT_BOUND, f"{how}: the exit waited {seconds:.1f} s for the SSH server")
                check(told_disconnected(sim), f"{how}: the service was told \"disconnected\"")
                wait_until(lambda: not sim.admin("GET", "/connections"), f"{how}: the service holds no connection")
                # Reading again, the stand-in finds the session closed.
                sim.admin("POST", "/stall-ssh", {"stall": False})
                wait_until(lambda: not sim.admin("GET", "/ssh-sessions"), f"{how}: no SSH session is left")
            finally:
                app.stop()
                tray.stop()
    echo.close()


if __name__ == "__main__":
    run([test_exit_while_the_ssh_server_says_nothing_is_prompt,
         test_runtime_exit_while_its_ssh_server_is_stalled_is_prompt])
