"""scripts/demo as a newcomer without a desktop runs it, on this build's program (QV_PROGRAM: no setup, no build).
Without a terminal it checks that both instances run and ends. In a terminal it prints the X display and the VNC
address, and x11vnc answers there; a client that goes away mid-request leaves its error in the web page's log,
not in the terminal; Ctrl+C ends the demo at once, also while the screenshot loop naps."""

import os
import pathlib
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import time
import urllib.request

from harness import SOURCE, check, run, test_folder, wait_until

BUILD = pathlib.Path(os.environ.get("QV_BUILD_DIR", SOURCE / "build" / "dev"))
DEMO = SOURCE / "scripts" / "demo"
STARTED = 120  # the stand-in, both instances and the runtime window read through the accessibility bus
AT_ONCE = 3.5  # Ctrl+C to the demo's end: the programs' Exit and the helpers' end; the nap alone takes 5 s
PAGE = "Hello from the customer's machine"


def demo_env():
    """No desktop, no session bus; the demo's temporary folder inside this test's."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                        "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR")}
    env.update(QV_PROGRAM=str(BUILD / "bin" / "Quorvantelix"), TMPDIR=str(test_folder()))
    return env


class Terminal:
    """scripts/demo on a pseudo-terminal of its own, as from a terminal window: what it prints, and Ctrl+C."""

    def __init__(self):
        env = demo_env()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(str(DEMO), [str(DEMO)], env)
        self.output = b""
        self.status = None

    def text(self):
        return self.output.decode(errors="replace")

    def read(self):
        if select.select([self.fd], [], [], 0.05)[0]:
            try:
                self.output += os.read(self.fd, 65536)
            except OSError:  # the demo and everything on its terminal ended
                pass

    def wait_for(self, pattern, what, deadline):
        def seen():
            self.read()
            self.check_running(what)
            return re.search(pattern, self.text())
        return wait_until(seen, what, deadline)

    def check_running(self, what):
        check(self.ended() is None, f"the demo ended before {what}:\n{self.text()}")

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def fresh_nap(self):
        """Whether the demo's screenshot loop has just begun its nap: a `sleep` child of the demo, started less
        than half a second ago, so that a Ctrl+C that waited for it would take seconds."""
        ticks = os.sysconf("SC_CLK_TCK")
        uptime = float(pathlib.Path("/proc/uptime").read_text().split()[0])
        for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
            try:
                text = stat.read_text()
            except OSError:
                continue
            name, fields = text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 2:].split()
            if int(fields[1]) == self.pid and name == "sleep" and uptime - int(fields[19]) / ticks < 0.5:
                return True
        return False

    def interrupt(self):
        """Ctrl+C; the seconds until the demo ended."""
        started = time.monotonic()
        os.write(self.fd, b"\x03")
        wait_until(lambda: (self.read(), self.ended() is not None)[1], "the demo ends after Ctrl+C", 60)
        return time.monotonic() - started

    def close(self):
        if self.ended() is None:
            os.kill(self.pid, 15)
            wait_until(lambda: self.ended() is not None, "the demo ends", 60)
        os.close(self.fd)


def go_away_mid_request(port):
    """A client that sends its request and goes away at once, its close resetting the connection."""
    with socket.create_connection(("127.0.0.1", port), 5) as client:
        client.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def test_without_a_terminal_it_checks_both_instances_and_ends():
    result = subprocess.run([str(DEMO)], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=demo_env(),
                            timeout=STARTED)
    output = result.stdout + result.stderr
    check(result.returncode == 0, f"the demo's exit code {result.returncode}:\n{output}")
    for said in ("Key ID:   RT-0000-0001", "X display :", "both instances are up"):
        check(said in result.stdout, f"the demo says {said!r}:\n{output}")
    check("Traceback" not in output, f"a traceback in the demo's output:\n{output}")


def test_in_a_terminal():
    terminal = Terminal()
    try:
        terminal.wait_for(r"Ctrl\+C ends the demo", "the demo running", STARTED)
        text = terminal.text()

        display = re.search(r"on the X display (:\d+)", text)
        check(display is not None, f"the demo names its X display:\n{text}")
        check(subprocess.run(["xdpyinfo", "-display", display[1]], capture_output=True, timeout=30).returncode == 0,
              f"an X server answers on {display[1]}")

        vnc = re.search(r"a VNC viewer at 127\.0\.0\.1:(\d+)", text)
        check(vnc is not None, f"the demo names the VNC address:\n{text}")
        with socket.create_connection(("127.0.0.1", int(vnc[1])), 10) as viewer:
            viewer.settimeout(10)
            check(viewer.recv(12).startswith(b"RFB "), f"a VNC server answers on 127.0.0.1:{vnc[1]}")

        web = re.search(r"http://127\.0\.0\.1:(\d+)/ \(its log: (\S+)\)", text)
        check(web is not None, f"the demo names the web page and its log:\n{text}")
        port, log = int(web[1]), pathlib.Path(web[2])

        def error_seen():
            go_away_mid_request(port)
            terminal.read()
            return "Traceback" in terminal.text() or (log.exists() and "Traceback" in log.read_text())
        wait_until(error_seen, "a request's error, in the terminal or the web page's log")
        check("Traceback" not in terminal.text(), f"a traceback in the demo's terminal:\n{terminal.text()}")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as reply:
            check(PAGE in reply.read().decode(), "the page is still served")

        wait_until(terminal.fresh_nap, "the screenshot loop's nap just begun", 30)
        seconds = terminal.interrupt()
        check(seconds < AT_ONCE, f"Ctrl+C ended the demo after {seconds:.1f} s")
        print(f"Ctrl+C during the nap ended the demo in {seconds:.2f} s", flush=True)
    finally:
        terminal.close()


def clean_up():
    shutil.rmtree(test_folder(), ignore_errors=True)


if __name__ == "__main__":
    try:
        run([test_without_a_terminal_it_checks_both_instances_and_ends, test_in_a_terminal])
    finally:
        clean_up()
