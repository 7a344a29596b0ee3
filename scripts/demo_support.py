#!/usr/bin/python3
"""Helpers of scripts/demo and scripts/screenshots, run with Debian's /usr/bin/python3.

    demo_support.py seed FILE          writes the demo's seed of the stand-in service into FILE
    demo_support.py web PORT_FILE      serves a small web page on 127.0.0.1 (a service of the customer's
                                       machine), writes its port into PORT_FILE and serves until ended; a
                                       request's error (a client that went away) goes to standard error
    demo_support.py identity PID       prints the key identifier and the password that the runtime window of
                                       the program with this process id shows, read through the accessibility bus
"""

import http.server
import json
import pathlib
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[1]

DEVELOPER = "DV-00000001"
RUNTIME = "RT-00000001"

# The developer account lists one endpoint of its own (offline: nothing runs there); this machine's runtime is
# known to the service but listed by no account yet, so that the developer adds it.
SEED = {
    "accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "news": [{"id": "1", "level": "info", "message": "Welcome to the service stand-in"}],
        "endpoints": [{"runtime": "RT-00000002", "name": "Press 2", "location": "Hall B", "password": "",
                       "tunnels": [{"name": "HTTP", "ip": "192.168.1.20", "port": "80"}]}],
    }},
    "runtimes": [RUNTIME],
}

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>The customer's machine</title></head>
<body><h1>Hello from the customer's machine</h1>
<p>This page is served on 127.0.0.1 of the runtime's machine and reached through a tunnel.</p></body></html>
"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def web_server():
    """A threading HTTP server on a free loopback port."""
    return http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)


def identity(pid, deadline=30.0):
    """(key identifier, password) as the runtime window of process `pid` shows them."""
    sys.path.insert(0, str(SOURCE / "tests" / "gui"))
    from harness import Atspi, GLib, find, find_all, showing, wait_until

    def application():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            try:
                if child is not None and child.get_process_id() == pid:
                    return child
            except GLib.Error:
                continue
        return None

    def window():
        app = application()
        if app is None:
            return None
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None and w.get_name() == "Quorvantelix" and showing(w):
                return w
        return None

    def text_of(acc):
        text = acc.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text is not None else acc.get_name()

    frame = wait_until(window, "the runtime window on the accessibility bus", deadline)
    key_label = wait_until(lambda: next((a for a in find_all(frame, "label")
                                         if a.get_description() == "KeyIdLabel"), None), "the key identifier", deadline)
    key_id = wait_until(lambda: text_of(key_label), "a key identifier shown", deadline)
    password_edit = find(frame, "PasswordEdit", "text", deadline)
    password = wait_until(lambda: text_of(password_edit), "a password shown", deadline)
    return key_id, password


def main(argv):
    if len(argv) == 3 and argv[1] == "seed":
        pathlib.Path(argv[2]).write_text(json.dumps(SEED, indent=1))
    elif len(argv) == 3 and argv[1] == "web":
        server = web_server()
        pathlib.Path(argv[2]).write_text(f"{server.server_address[1]}\n")
        server.serve_forever()
    elif len(argv) == 3 and argv[1] == "identity":
        try:
            key_id, password = identity(int(argv[2]))
        except Exception as error:  # said by the caller, which points at the window instead
            print(error, file=sys.stderr)
            return 1
        print(f"{key_id} {password}")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
