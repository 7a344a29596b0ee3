"""Drives the built program from outside, as a user's assistive technology sees it (AT-SPI).

Each tests/gui/*_test.py runs under run_gui_test.sh, which gives it its own XDG folders (runtime folder 0700,
config, data, cache), a fresh X server (xvfb-run, with -noreset) and a fresh session bus (dbus-run-session);
the accessibility bus starts on demand. Run it with /usr/bin/python3 (pyatspi is a Debian package).

What a test can use:

    sim = Sim()                                   # a fresh stand-in service; sim.stop() (or `with Sim() as sim`)
    sim.admin("POST", "/force", {...})            # any admin call (service-sim/README.md), JSON in and out
    sim.requests("/api/v1/session")               # requests the stand-in received on that path

    ini = write_ini(sim, mode=1)                  # an installation file for this test (developer mode); keyword
                                                  # arguments override keys, e.g. account="RT-00000001"
                                                  # (None leaves a key out)
    tray = FakeTray()                             # optional, before the app: a StatusNotifierWatcher so that
                                                  # Qt publishes its tray icon and menu on the session bus
    app = App.start(ini, args=["-minimized"])     # the built program, accessibility on; app.process (Popen);
                                                  # env={"HOME": ..., "XDG_DATA_HOME": None} changes its variables
    frame = app.window("Quorvantelix")            # a top-level window by name, once it is showing
    box = app.alert()                             # a message box (role "alert"), once it is up
    text_in(box)                                  # every text the box shows (labels), joined by line feeds
    press(find(box, "OK", "push button"))         # press a button; then wait for the effect
    tick(find(box, "Don't show this dialog again", "check box"))
    wait_until(lambda: not app.showing("Quorvantelix"), "the window hides")
    tray.click("Exit")                            # a tray menu item by its label
    close_box(app)                                # the window's close box (WM_DELETE_WINDOW); close_box_until
                                                  # clicks it again until its effect shows
    minimised(app)                                # whether the window is on the screen, minimised
    app.wait_exit()                               # the exit code, within the deadline
    screenshot("shell-main-window")               # PNG of the whole screen into $QV_GUI_SHOTS (build folder)

    find(root, name, role)                        # a descendant by accessible name and role, waiting for it
    find_all(root, role)                          # every descendant of a role, now
    states(acc), showing(acc)                     # the AT-SPI state names, or whether it is on screen

Every wait has a deadline (DEADLINE seconds unless given) and fails with what was awaited; nothing sleeps to
synchronise.
"""

import warnings

warnings.filterwarnings("ignore")

import json  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import urllib.request  # noqa: E402

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SERVICE = SOURCE / "service-sim" / "servicesim.py"
PROGRAM = pathlib.Path(os.environ.get("QV_PROGRAM", SOURCE / "build" / "dev" / "bin" / "Quorvantelix"))
SHOTS = pathlib.Path(os.environ.get("QV_GUI_SHOTS", tempfile.gettempdir()))
DEADLINE = float(os.environ.get("QV_GUI_DEADLINE", "20"))
POLL = 0.05  # how often a wait looks again at the accessible state

DEVELOPER = "DV-00000001"
RUNTIME = "RT-00000001"


class TestFailure(AssertionError):
    pass


def wait_until(condition, what, deadline=DEADLINE):
    """Returns condition()'s first true value; fails with `what` when the deadline passes first."""
    end = time.monotonic() + deadline
    while True:
        try:
            value = condition()
        except GLib.Error:
            value = None  # the object went away while we looked at it
        if value:
            return value
        if time.monotonic() > end:
            raise TestFailure(f"timed out after {deadline:g} s waiting for: {what}")
        time.sleep(POLL)


def end_process(process, seconds, ask=None):
    """Ends a process that is still running: asks it (SIGTERM unless ask does it otherwise), waits up to
    seconds, then kills it."""
    if process.poll() is not None:
        return
    (ask or process.terminate)()
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def check(condition, message):
    if not condition:
        raise TestFailure(message)


# ---- the stand-in service ----

class Sim:
    """One stand-in process in its own temporary folder."""

    def __init__(self, seed=None):
        self.folder = tempfile.mkdtemp(prefix="qv-gui-sim-")
        args = ["/usr/bin/python3", "-W", "ignore", str(SERVICE), "--state", self.folder, "--exit-with-parent"]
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
            line = ready.readline()  # "ready", or nothing when the process died
        if line != b"ready\n":
            self.stop()
            raise TestFailure("stand-in did not start")
        self.info = json.loads((pathlib.Path(self.folder) / "ready.json").read_text())
        self.admin_token = pathlib.Path(self.info["adminTokenFile"]).read_text().strip()
        self.https_port = self.info["httpsPort"]
        self.ca_file = self.info["caFile"]
        self.known_hosts = self.info["knownHostsFile"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.info['adminPort']}{path}", data=data,
                                         method=method, headers={"x-admin-token": self.admin_token,
                                                                 "content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
            text = reply.read().decode()
        return json.loads(text) if text.strip() else None

    def requests(self, path=""):
        return self.admin("GET", "/requests" + (f"?path={path}" if path else ""))

    def stop(self):
        end_process(self.process, 10)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


# ---- the program ----

def test_folder():
    """This test's own folder (made by run_gui_test.sh; a fresh temporary one otherwise)."""
    folder = os.environ.get("QV_GUI_TEST_DIR")
    if not folder:
        folder = tempfile.mkdtemp(prefix="qv-gui-")
        os.environ["QV_GUI_TEST_DIR"] = folder
    return pathlib.Path(folder)


def write_ini(sim=None, mode=1, account=None, name="Quorvantelix.ini", raw=None, folder=None, **overrides):
    """Writes an installation file into the test folder (or `folder`, whose data, common and config folders it
    then uses) and returns its path. raw: the file's whole text."""
    folder = pathlib.Path(folder) if folder else test_folder()
    path = folder / name
    if raw is not None:
        path.write_text(raw)
        return str(path)
    for sub in ("data", "common", "config"):
        (folder / sub).mkdir(exist_ok=True)
    values = {
        "Mode": str(mode),
        "AccountId": account or (DEVELOPER if mode == 1 else RUNTIME),
        "ApiHost": "localhost",
        "ApiPort": str(sim.https_port if sim else 1),
        "NewsHost": sim.info["newsHost"] if sim else "localhost",
        "NewsPort": str(sim.info["newsPort"] if sim else 1),
        "CaFile": sim.ca_file if sim else "",
        "KnownHostsFile": sim.known_hosts if sim else "",
        "LocalData": str(folder / "data"),
        "CommonData": str(folder / "common"),
        "Config": str(folder / "config"),
    }
    values.update({key: None if value is None else str(value) for key, value in overrides.items()})
    sections = {"Installation": ["Mode", "AccountId"],
                "Service": ["ApiHost", "ApiPort", "NewsHost", "NewsPort", "CaFile", "KnownHostsFile"],
                "Folders": ["LocalData", "CommonData", "Config"]}
    lines = []
    for section, keys in sections.items():
        lines.append(f"[{section}]")
        lines += [f"{key}={values[key]}" for key in keys if values.get(key) is not None]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def program_env(ini):
    env = dict(os.environ)
    env.update({"QUORVANTELIX_INI": ini, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                "NO_AT_BRIDGE": "0"})
    env.pop("QT_QPA_PLATFORM", None)
    return env


class App:
    """The built program, started with accessibility on."""

    def __init__(self, process, output=None):
        self.process = process
        self.output = output  # the file its output goes to, or None when the caller gave it pipes

    @classmethod
    def start(cls, ini, args=(), program=None, env=None):
        """env: variables to change for the program (None removes one)."""
        environment = program_env(ini)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        # Its output goes to a file: a pipe nobody reads fills up and stops a program that runs for long.
        handle, output = tempfile.mkstemp(prefix="qv-program-", suffix=".txt", dir=test_folder())
        with os.fdopen(handle, "wb") as sink:
            process = subprocess.Popen([str(program or PROGRAM), *args], env=environment,
                                       stdout=sink, stderr=subprocess.STDOUT)
        return cls(process, output)

    @property
    def pid(self):
        return self.process.pid

    def accessible(self, deadline=DEADLINE):
        """The program's application object on the accessibility bus."""
        def look():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                child = desktop.get_child_at_index(i)
                try:
                    if child is not None and child.get_process_id() == self.pid:
                        return child
                except GLib.Error:
                    continue
            if self.process.poll() is not None:
                raise TestFailure(f"the program ended with {self.process.returncode}: {self.stderr_text()}")
            return None
        return wait_until(look, f"the program (pid {self.pid}) on the accessibility bus", deadline)

    def windows(self):
        app = self.accessible()
        return [app.get_child_at_index(i) for i in range(app.get_child_count())]

    def window(self, name, role="frame", deadline=DEADLINE):
        """A top-level window of this name and role, once it is on the screen."""
        def look():
            for w in self.windows():
                if w is not None and w.get_name() == name and role_of(w) == role and showing(w):
                    return w
            return None
        return wait_until(look, f"window {name!r} ({role}) showing", deadline)

    def showing(self, name, role="frame"):
        return any(w is not None and w.get_name() == name and role_of(w) == role and showing(w)
                   for w in self.windows())

    def alert(self, deadline=DEADLINE):
        """A message box of the program, once it is up."""
        def look():
            for w in self.windows():
                if w is not None and role_of(w) in ("alert", "dialog") and showing(w):
                    return w
            return None
        return wait_until(look, "a message box", deadline)

    def wait_exit(self, deadline=DEADLINE):
        try:
            return self.process.wait(deadline)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the program did not end within {deadline:g} s")

    def stderr_text(self):
        """What the program wrote (standard output and error), once it has ended."""
        if self.process.poll() is None:
            return ""
        if self.output is None:
            return self.process.stderr.read() if self.process.stderr else ""
        return pathlib.Path(self.output).read_text(errors="replace")

    def stop(self):
        """Ends the program if a test left it running (SIGTERM, then SIGKILL)."""
        end_process(self.process, 5)


# ---- accessible objects ----

def role_of(acc):
    return acc.get_role_name()


def states(acc):
    state_set = acc.get_state_set()
    return {Atspi.StateType(s).value_nick for s in state_set.get_states()}


def showing(acc):
    return "showing" in states(acc) and "visible" in states(acc)


def children(acc):
    return [acc.get_child_at_index(i) for i in range(acc.get_child_count())]


def find_all(root, role=None, name=None):
    """Every descendant (depth first) with this role and name, as it is now."""
    found, stack = [], [root]
    while stack:
        acc = stack.pop()
        try:
            kids = children(acc)
        except GLib.Error:
            continue
        for child in reversed(kids):
            if child is None:
                continue
            try:
                if (role is None or role_of(child) == role) and (name is None or child.get_name() == name):
                    found.append(child)
            except GLib.Error:
                continue
            stack.append(child)
    return found


def find(root, name, role=None, deadline=DEADLINE):
    """A descendant by accessible name (and role), waiting for it to exist."""
    return wait_until(lambda: next(iter(find_all(root, role, name)), None),
                      f"{role or 'control'} named {name!r}", deadline)


def text_in(root):
    """Every label text under root, joined by line feeds (a message box's text, for one)."""
    texts = []
    for label in find_all(root, "label"):
        texts.append(label.get_name())
        try:
            text = label.get_text_iface()
            if text is not None:
                texts[-1] = text.get_text(0, text.get_character_count())
        except (GLib.Error, AttributeError):
            pass
    return "\n".join(texts)


def do_action(acc, names=("press", "click", "toggle", "activate")):
    action = acc.get_action_iface()
    check(action is not None, f"{acc.get_name()!r} has no action")
    count = action.get_n_actions()
    available = [action.get_action_name(i).lower() for i in range(count)]
    for wanted in names:
        if wanted in available:
            action.do_action(available.index(wanted))
            return
    raise TestFailure(f"{acc.get_name()!r} offers none of {names}: {available}")


def press(acc):
    """Presses a button. The click runs a moment later: wait for its effect."""
    do_action(acc, ("press", "click", "activate"))


def tick(acc):
    """Toggles a check box and waits until it reads checked."""
    if "checked" not in states(acc):
        do_action(acc, ("toggle", "press", "click"))
    wait_until(lambda: "checked" in states(acc), f"{acc.get_name()!r} ticked")


# ---- typing and clicking, as a user ----

TAB, RETURN, HOME, END, ESCAPE, DOWN, F4 = 0xFF09, 0xFF0D, 0xFF50, 0xFF57, 0xFF1B, 0xFF54, 0xFFC1


def key(keysym):
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.PRESSRELEASE | Atspi.KeySynthType.SYM)


def type_text(text):
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)


def extents(acc):
    return acc.get_component_iface().get_extents(Atspi.CoordType.SCREEN)


def click(acc, left_edge=False):
    """A real mouse click in the middle (or near the left edge) of the object: list items and tool buttons that
    open a modal dialog take no other way."""
    box = extents(acc)
    x = box.x + (4 if left_edge else box.width // 2)
    Atspi.generate_mouse_event(x, box.y + box.height // 2, "b1c")


def focused(acc):
    return "focused" in states(acc)


def enabled(acc):
    return "enabled" in states(acc) or "sensitive" in states(acc)


def text_of(acc):
    """An edit's or a label's text (a label's accessible name is its text too)."""
    text = acc.get_text_iface()
    return text.get_text(0, text.get_character_count()) if text is not None else acc.get_name()


def click_and_type(field, text, left_edge=False, replace=False):
    """Clicks into an edit, waits for the focus and types; replace: erases what it held first."""
    click(field, left_edge)
    wait_until(lambda: focused(field), f"{field.get_name()!r} has the focus")
    if left_edge:
        key(HOME)
    if replace:
        select_all()
    type_text(text)


CONTROL_MASK, ALT_MASK = 1 << 2, 1 << 3


def key_with(modifiers, keysym):
    """A key pressed while the modifiers (a mask, e.g. ALT_MASK) are held."""
    Atspi.generate_keyboard_event(modifiers, None, Atspi.KeySynthType.LOCKMODIFIERS)
    try:
        key(keysym)
    finally:
        Atspi.generate_keyboard_event(modifiers, None, Atspi.KeySynthType.UNLOCKMODIFIERS)


def select_all():
    """Ctrl+A in the focused edit (a password field's text cannot be read to erase it key by key)."""
    key_with(CONTROL_MASK, ord("a"))


def by_description(root, description, deadline=DEADLINE):
    """A label by the component name its accessible description carries."""
    return wait_until(lambda: next((a for a in find_all(root, "label") if a.get_description() == description),
                                   None), f"label {description!r}", deadline)


def wait_text(acc, expected, what, deadline=DEADLINE):
    wait_until(lambda: text_of(acc) == expected, f"{what} reads {expected!r} (it reads {text_of(acc)!r})",
               deadline)


def table_rows(table, columns):
    """The rows of a tree or table (AT-SPI gives its cells as one flat list, in list order)."""
    cells = [c.get_name() for c in children(table) if role_of(c) == "table cell"]
    return [cells[i:i + columns] for i in range(0, len(cells), columns)]


# ---- the endpoint editor ----

def open_editor(app, frame, button):
    """Opens the endpoint editor with the console's Add or Edit button and returns the dialog."""
    # A mouse click: the tool button's press action would run the modal dialog inside the accessibility call.
    click(wait_until(lambda: (lambda b: b if enabled(b) else None)(find(frame, button, "push button")),
                     f"{button!r} enabled"))
    dialog = app.window("Properties", role="dialog")
    # Without a window manager the dialog is active only once clicked.
    click(find(dialog, "Name", "text"))
    return dialog


def cell_editor(dialog, name, role):
    """The editor's open cell editor of a column, once it has the focus."""
    tunnels = find(dialog, "Tunnels", "panel")
    return wait_until(lambda: next((e for e in find_all(tunnels, role, name) if showing(e) and focused(e)), None),
                      f"the {name!r} cell editor open with the focus")


def editor_rows(dialog):
    """The editor's tunnel rows: [name, address, service, port]."""
    return table_rows(find(dialog, "Tunnels", "tree"), 4)


def add_tunnel(dialog, name, address):
    """Adds a tunnel row, types its name and address and returns the open service list."""
    press(find(dialog, "Add", "push button"))
    type_text(name)
    wait_until(lambda: text_of(cell_editor(dialog, "Name", "text")) == name, "the tunnel name typed")
    key(TAB)
    cell_editor(dialog, "IP address", "text")
    type_text(address)
    key(TAB)
    return cell_editor(dialog, "Service", "combo box")


# ---- language texts ----

def read_lng(code):
    """{(section, key): text} of one language file in lang/."""
    texts, section = {}, None
    for line in (SOURCE / "lang" / f"Quorvantelix.{code}.lng").read_text(encoding="utf-8-sig").splitlines():
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif "=" in line:
            name, value = line.split("=", 1)
            texts.setdefault((section, name), value)
    return texts


# ---- a customer's service ----

class EchoServer:
    """Echoes every connection: a service in the customer's network, behind the runtime. Without a port it takes
    a free one below the ephemeral range (a local forward's port is chosen from the target port up)."""

    def __init__(self, address="127.0.0.1", port=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        for attempt in range(200):
            try:
                self.sock.bind((address, port or random.randint(20000, 30000)))
                break
            except OSError:
                if port or attempt == 199:
                    self.sock.close()
                    raise
        self.address, self.port = self.sock.getsockname()
        self.sock.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def echo_exchange(port, data, deadline=DEADLINE, half_close=False):
    """Sends data through 127.0.0.1:port and reads what comes back; both directions run at once, so a large
    amount cannot wedge in full buffers. Reads until as much came back (or the far side closed); half_close: says
    EOF once everything is sent and reads until the far side closes. Returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=deadline) as conn:
        failure = []

        def send():
            try:
                conn.sendall(data)
                if half_close:
                    conn.shutdown(socket.SHUT_WR)
            except OSError as error:
                failure.append(error)
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        back = bytearray()
        while half_close or len(back) < len(data):
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            back += chunk
        sender.join(deadline)
        check(not failure, f"sending through 127.0.0.1:{port} failed: {failure}")
        return bytes(back)


# ---- the X server, for what the accessibility bus does not carry ----

def _x_frames(pid, name):
    """(display, windows) of the program's mapped top-level X windows with this title."""
    from Xlib import X, Xatom, display  # python3-xlib
    d = display.Display()
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []
    for w in d.screen().root.query_tree().children:
        try:
            owner = w.get_full_property(pid_atom, Xatom.CARDINAL)
            if owner and owner.value[0] == pid and w.get_wm_name() == name and \
                    w.get_attributes().map_state == X.IsViewable:
                found.append(w)
        except Exception:  # a window that went away meanwhile
            continue
    return d, found


def close_box(app, name="Quorvantelix", if_shown=False):
    """Clicks the window's close box, as a window manager passes it on: WM_DELETE_WINDOW (there is no
    accessible close action). if_shown: a window already gone is no failure; returns whether one was there."""
    from Xlib import X, protocol
    d, frames = _x_frames(app.pid, name)
    if if_shown and not frames:
        d.close()
        return False
    check(len(frames) == 1, f"one {name!r} window on the screen, found {len(frames)}")
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=frames[0], client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    frames[0].send_event(event, event_mask=X.NoEventMask)
    d.flush()
    d.close()
    return True


def close_box_until(app, done, what, name="Quorvantelix"):
    """Clicks the close box until done() holds and returns its value: under Xvfb a close that comes at once after
    the window changed (shown, resized) is now and then lost before the program sees it."""
    end = time.monotonic() + DEADLINE
    while True:
        close_box(app, name, if_shown=True)
        try:
            return wait_until(done, what, deadline=2)
        except TestFailure:
            if time.monotonic() > end:
                raise


def minimised(app, name="Quorvantelix"):
    """Whether the program's window is on the screen and asks to be iconic (minimised): with no window manager
    to act on it, the request stays in its WM_HINTS."""
    from Xlib import Xutil
    d, frames = _x_frames(app.pid, name)
    try:
        hints = frames[0].get_wm_hints() if len(frames) == 1 else None
        return bool(hints) and hints.initial_state == Xutil.IconicState
    finally:
        d.close()


def screenshot(name):
    """The whole screen (modal dialogs included) as SHOTS/<name>.png; returns the path."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    path = SHOTS / f"{name}.png"
    subprocess.run(["import", "-window", "root", str(path)], check=True, timeout=DEADLINE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


# ---- the tray ----

class FakeTray:
    """A stand-in tray host: a StatusNotifierWatcher on the session bus, so that Qt publishes the program's tray
    icon and its menu over D-Bus, where the test reads and clicks them. Start it before the program."""

    WATCHER = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.items_file = test_folder() / "tray-items.txt"
        self.items_file.write_text("")
        self.process = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).with_name("fake_tray.py")),
                                         str(self.items_file)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        check(line.strip() == "ready", "the fake tray host did not start")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def items(self):
        return [line for line in self.items_file.read_text().splitlines() if line]

    def item(self, deadline=DEADLINE):
        """(bus name, object path) of the first tray icon that registered."""
        entry = wait_until(lambda: next(iter(self.items()), None), "a tray icon registered", deadline)
        if "/" in entry:
            service, path = entry.split("/", 1)
            return service, "/" + path
        return entry, "/StatusNotifierItem"

    def _get(self, service, path, interface, prop):
        reply = self.bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (interface, prop)), None, Gio.DBusCallFlags.NONE,
                                   int(DEADLINE * 1000), None)
        return reply.unpack()[0]

    def icon_name(self):
        service, path = self.item()
        return self._get(service, path, "org.kde.StatusNotifierItem", "IconName")

    def menu_items(self):
        """{label: id} of the tray menu's entries (separators left out); ids are not in menu order."""
        service, path = self.item()
        menu = self._get(service, path, "org.kde.StatusNotifierItem", "Menu")
        reply = self.bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                   int(DEADLINE * 1000), None)
        _, layout = reply.unpack()
        labels = {}

        def walk(node):
            ident, props, kids = node
            label = props.get("label")
            if label:
                labels[label.replace("&", "")] = ident
            for kid in kids:
                walk(kid)
        walk(layout)
        self.menu_path = (service, menu)
        return labels

    def click(self, label, deadline=DEADLINE):
        """Clicks the tray menu entry with this label."""
        items = wait_until(lambda: (lambda m: m if label in m else None)(self.menu_items()),
                           f"tray menu entry {label!r}", deadline)
        service, menu = self.menu_path
        self.bus.call_sync(service, menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (items[label], "clicked", GLib.Variant("s", ""), 0)),
                           None, Gio.DBusCallFlags.NONE, int(DEADLINE * 1000), None)

    def stop(self):
        end_process(self.process, 5)


def run(tests):
    """Runs each test function in order; prints 'N passed, N failed' and exits non-zero on a failure."""
    passed = failed = 0
    for test in tests:
        started = time.monotonic()
        try:
            test()
        except Exception as error:  # a test's failure, reported with its name
            failed += 1
            print(f"FAIL {test.__name__}: {error}", flush=True)
            import traceback
            traceback.print_exc()
        else:
            passed += 1
            print(f"PASS {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
