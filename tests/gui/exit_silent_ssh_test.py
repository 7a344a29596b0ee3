"""Exit while the developer's SSH connect is stuck on a server that accepted the TCP connection and says
nothing: the program ends with code 0 well within the SSH client's 15 s time-out, and the stand-in holds no
connection, SSH session or REST session of it afterwards."""

import socket
import threading

from exit_test import READY, exits_cleanly
from faults_test import developer_and_runtime
from harness import FakeTray, check, enabled, press, run, wait_until

# Well under the SSH client's 15 s time-out, with room for a loaded machine.
EXIT_BOUND = 8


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


if __name__ == "__main__":
    run([test_exit_while_the_ssh_server_says_nothing_is_prompt])
