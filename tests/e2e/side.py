"""One side of the end-to-end test: drives one instance of the program (runtime or developer) through AT-SPI.

A process can talk to one accessibility bus only, so each program gets a driver of its own, started by
road.Driver under its own session bus (dbus-run-session) with that side's XDG folders. The driver reads one
request per line on standard input, {"call": name, "args": [...], "kwargs": {...}}, runs the step of that name
and answers one line on the reply descriptor: {"result": value} or {"error": text}. Every step waits for what
it caused with a deadline; nothing sleeps to synchronise.
"""

import json
import os
import pathlib
import sys
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))


def own_accessibility_bus():
    """This session's accessibility bus, started now. The bus launcher also publishes its address on the X
    screen, which the other side's launcher overwrites: so this driver is pointed at its own bus explicitly, and
    its program, which reads the published address at start, is started before the other side's launcher runs."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 20000, None)
    return reply.unpack()[0]


def bind_accessibility():
    """Binds this process to its own accessibility bus. The program must not inherit the variable: it reads the
    address itself, and given this one it stays off the bus."""
    os.environ["AT_SPI_BUS_ADDRESS"] = own_accessibility_bus()
    from gi.repository import Atspi
    Atspi.get_desktop(0).get_child_count()
    del os.environ["AT_SPI_BUS_ADDRESS"]


bind_accessibility()

from harness import (END, TAB, App, FakeTray, add_tunnel, by_description, cell_editor, click,  # noqa: E402
                     click_and_type, editor_rows, enabled, find, find_all, open_editor, press,
                     read_lng, showing, table_rows, text_in, text_of, tick, type_text, key, wait_text, wait_until)

TEXTS = read_lng("ENU")
CAPTION = "Quorvantelix"


def text(section, name):
    return TEXTS[(section, name)]


class Side:
    """The steps one side can run; the end-to-end tests call them by name on its driver."""

    def __init__(self):
        self.app = self.tray = self.frame = None
        self.mode = None

    # ---- both modes ----

    def start(self, ini, mode, args=()):
        """Starts the tray host and the program; returns the program's pid once its window shows."""
        self.mode = mode
        self.tray = FakeTray()
        self.app = App.start(ini, args=list(args))
        self.frame = self.app.window(CAPTION)
        return self.app.pid

    def status_label(self):
        return by_description(self.frame, "StatusLabel" if self.mode == 2 else "Connection status")

    def status(self):
        return text_of(self.status_label())

    def wait_status(self, expected, deadline=30):
        wait_text(self.status_label(), expected, "the status line", deadline)
        return expected

    def watch_status(self, expected, through=(), deadline=30):
        """Waits until the status line reads `expected`, after it read one of the texts `through` when any are
        given; returns every text it showed from the call on, so that a text shown for a moment is not missed."""
        seen = []

        def look():
            value = self.status()
            if not seen or seen[-1] != value:
                seen.append(value)
            return value == expected and (not through or any(text in seen for text in through))
        try:
            wait_until(look, f"the status line reads {expected!r}" + (f" after {through!r}" if through else ""),
                       deadline)
        except AssertionError as failure:
            raise AssertionError(f"{failure}; it went {seen}") from None
        return seen

    def alert_text(self, deadline=40):
        """The text of the message box the program shows, once it is up."""
        return text_in(self.app.alert(deadline))

    def dismiss_alert(self):
        box = self.app.alert()
        press(find(box, text("MainForm", "OKButton"), "push button"))
        wait_until(lambda: not showing(box), "the message box closes")

    def exit(self, deadline=30):
        """Exit from the tray menu; returns the program's exit code, which must come within the deadline."""
        self.tray.click(text("MainForm", "ExitCaption"))
        return self.app.wait_exit(deadline)

    def output(self):
        return self.app.stderr_text() if self.app else ""

    def stop(self):
        if self.app:
            self.app.stop()
        if self.tray:
            self.tray.stop()

    # ---- runtime mode ----

    def key_id(self):
        label = by_description(self.frame, "KeyIdLabel")
        return wait_until(lambda: text_of(label), "the key identifier shown")

    def password(self):
        edit = find(self.frame, "PasswordEdit", "text")
        return wait_until(lambda: text_of(edit), "the password shown")

    def connection_page(self, deadline=30):
        """Waits for the open-tunnels page; returns its rows, [name, address], once every tunnel is listed."""
        disconnect = find(self.frame, text("RuntimeForm", "DisconnectButton"), "push button")
        wait_until(lambda: showing(disconnect), "the runtime's open-tunnels page", deadline)
        table = find(self.frame, "TunnelsListView")
        return wait_until(lambda: table_rows(table, 2), "the runtime's open tunnels listed", deadline)

    def key_page(self, deadline=30):
        """Waits for the key-identifier page (the connection page gone)."""
        edit = find(self.frame, "PasswordEdit")
        disconnect = find(self.frame, text("RuntimeForm", "DisconnectButton"), "push button")
        wait_until(lambda: showing(edit) and not showing(disconnect), "the runtime's key-identifier page",
                   deadline)
        return True

    def set_personal_password(self, password):
        """Options: "Use personal password", the password twice, OK."""
        self.tray.click(text("MainForm", "OptionCaption"))
        dialog = self.app.window(text("OptionsForm", "Caption"), role="dialog")
        personal = find(dialog, text("OptionsForm", "CustomPasswordCheckBox"), "check box")
        tick(personal)
        first = find(dialog, "PasswordEdit", "password text")
        wait_until(lambda: enabled(first), "the password field enabled")
        click_and_type(first, password, replace=True)
        confirm = find(dialog, "PasswordConfirmEdit", "password text")
        click_and_type(confirm, password, replace=True)
        press(find(dialog, text("OptionsForm", "OkButton"), "push button"))
        wait_until(lambda: not showing(dialog), "the options dialog closes")
        # A personal password is never shown again: the console's field turns into a password field.
        wait_until(lambda: find_all(self.frame, "password text", "PasswordEdit"), "the password hidden")
        return True

    # ---- developer mode ----

    def add_endpoint(self, key_id, name, password, tunnels):
        """Add: name, key identifier (typed as shown), password and the tunnels, OK. A tunnel is
        {"name", "ip", "port"}, with "service" for a named one (chosen by its first letter), else "Custom..."."""
        dialog = open_editor(self.app, self.frame, text("DeveloperForm", "AddEndpointHint"))
        click_and_type(find(dialog, text("PropertyForm", "NameLabel"), "text"), name)
        key_field = find(dialog, text("PropertyForm", "KeyIdLabel"), "text")
        click_and_type(key_field, key_id, left_edge=True)
        wait_until(lambda: text_of(key_field) == key_id, f"the key identifier reads {key_id!r}")
        click_and_type(find(dialog, text("PropertyForm", "PasswordLabel"), "password text"), password)
        expected = []
        for tunnel in tunnels:
            add_tunnel(dialog, tunnel["name"], tunnel["ip"])
            if "service" in tunnel:
                # The service's first letter picks it; its port comes from the table, and TAB commits.
                type_text(tunnel["service"][0])
                wait_until(lambda: editor_rows(dialog)[-1][3] == str(tunnel["port"]),
                           f"{tunnel['service']} chosen, port {tunnel['port']}")
                key(TAB)
                expected.append([tunnel["name"], tunnel["ip"], tunnel["service"], str(tunnel["port"])])
            else:
                key(END)
                port_editor = cell_editor(dialog, text("PropertyForm", "ColumnTcpPort"), "spin button")
                type_text(str(tunnel["port"]))
                key(TAB)
                wait_until(lambda: not showing(port_editor), "the port editor closes")
                expected.append([tunnel["name"], tunnel["ip"], "Custom...", str(tunnel["port"])])
            wait_until(lambda: editor_rows(dialog) == expected, f"the tunnel rows read {expected}")
        press(find(dialog, text("PropertyForm", "OkButton"), "push button"))
        wait_until(lambda: not self.app.showing(text("PropertyForm", "Caption"), role="dialog"),
                   "the editor closes")
        find(self.tiles(), name, "list item")
        return expected

    def tiles(self):
        return find(self.frame, "Endpoints", "list")

    def select(self, name):
        """Clicks the endpoint's tile and waits until the console shows that endpoint."""
        click(find(self.tiles(), name, "list item"))
        shown = by_description(self.frame, "Endpoint name")
        wait_text(shown, name, "the selected endpoint's name")
        return True

    def wait_connectable(self, deadline=30):
        """The selected endpoint is online: Connect is enabled."""
        connect = find(self.frame, text("DeveloperForm", "ConnectHint"), "push button")
        wait_until(lambda: enabled(connect), "Connect enabled (the endpoint online)", deadline)
        return True

    def connect(self):
        connect = find(self.frame, text("DeveloperForm", "ConnectHint"), "push button")
        wait_until(lambda: enabled(connect), "Connect enabled")
        press(connect)
        wait_until(lambda: not enabled(connect), "Connect pressed")
        return True

    def disconnect(self):
        disconnect = find(self.frame, text("DeveloperForm", "DisconnectHint"), "push button")
        wait_until(lambda: enabled(disconnect), "Disconnect enabled")
        press(disconnect)
        return True

    def online_tunnels(self, count, deadline=30):
        """The open tunnels, [name, local address, remote address], once `count` rows are listed."""
        table = find(self.frame, "Open tunnels")
        return wait_until(lambda: (lambda rows: rows if len(rows) == count else None)(table_rows(table, 3)),
                          f"{count} open tunnels listed", deadline)

    def edit_password(self, name, password):
        """Edit: the endpoint's password replaced, OK."""
        self.select(name)
        dialog = open_editor(self.app, self.frame, text("DeveloperForm", "EditEndpointHint"))
        field = find(dialog, text("PropertyForm", "PasswordLabel"), "password text")
        click_and_type(field, password, replace=True)
        press(find(dialog, text("PropertyForm", "OkButton"), "push button"))
        wait_until(lambda: not self.app.showing(text("PropertyForm", "Caption"), role="dialog"),
                   "the editor closes")
        return True


def serve(replies):
    side = Side()
    try:
        for line in sys.stdin:
            request = json.loads(line)
            try:
                result = getattr(side, request["call"])(*request.get("args", []), **request.get("kwargs", {}))
                answer = {"result": result}
            except Exception as error:  # the step's failure goes back to the test, with where it happened
                traceback.print_exc()
                answer = {"error": f"{type(error).__name__}: {error}"}
            replies.write(json.dumps(answer) + "\n")
            replies.flush()
    finally:
        side.stop()


if __name__ == "__main__":
    # Replies go on a descriptor of their own: whatever else writes to standard output cannot garble them.
    serve(os.fdopen(int(sys.argv[1]), "w"))
