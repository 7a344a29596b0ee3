"""Italian everywhere: the real program, with Italian chosen before it starts, opens every window, dialog and
question it has — the developer console (idle and connected), its tray menu, the about box, the options dialog,
the endpoint editor with its error box, the delete question, the close confirmation, the auto-disconnect
question, the still-running notice; in runtime mode the console on both pages, the options dialog and its error
box — and none of them shows a text of the English language file that Italian says otherwise, nor an English
standard button. Proper names (the product, endpoints, tunnels) and the service names stay as they are."""

import pathlib
import re

from harness import (DEADLINE, DEVELOPER, ESCAPE, RUNTIME, App, EchoServer, FakeTray, Sim, by_description, check,
                     children, click, click_and_type, close_box_until, enabled, find, find_all, key, press, read_lng,
                     role_of, run, screenshot, showing, test_folder, tick, wait_text, wait_until, write_ini)
from runtime_test import Developer, options_dialog

ENGLISH, ITALIAN = read_lng("ENU"), read_lng("ITA")
IT = {key: value.replace("\\n", "\n") for key, value in ITALIAN.items()}
# Qt's own captions of the standard buttons, which a box must not show either.
STANDARD_BUTTONS = ["Yes", "Cancel", "Close", "Apply", "Abort", "Retry", "Ignore", "Save", "Discard", "Yes to All"]


def english_patterns():
    """The English texts to look for: every text of the English file that no Italian text equals, as a pattern
    (a format's conversions match anything), plus the standard buttons."""
    italian_values = {value.replace("\\n", "\n") for value in ITALIAN.values()}
    patterns = {}
    for name, value in ENGLISH.items():
        text = value.replace("\\n", "\n")
        if name[0] == "Identification" or text in italian_values:
            continue
        pieces = re.split(r"%%|%[-+ #0-9.]*[a-z]", text)
        patterns[text] = re.compile(".*?".join(re.escape(piece) for piece in pieces), re.S)
    for button in STANDARD_BUTTONS:
        patterns[button] = re.compile(re.escape(button))
    return patterns


PATTERNS = english_patterns()


def shown_texts(root):
    """Every text root and its descendants offer: accessible names, descriptions and texts."""
    texts, stack = [], [root]
    while stack:
        acc = stack.pop()
        try:
            texts += [acc.get_name() or "", acc.get_description() or ""]
            iface = acc.get_text_iface()
            if iface is not None:
                texts.append(iface.get_text(0, iface.get_character_count()))
            stack += [c for c in children(acc) if c is not None]
        except Exception:  # an object that went away while we looked
            continue
    return [t.replace("&", "") for t in texts if t]


def english_in(texts):
    found = []
    for text in texts:
        for piece in [text] + text.split("\n"):
            found += [f"{english!r} in {text!r}" for english, pattern in PATTERNS.items()
                      if pattern.fullmatch(piece.strip())]
    return sorted(set(found))


def no_english(root, what):
    found = english_in(shown_texts(root))
    check(not found, f"{what} shows English: {found}")
    print(f"{what}: no English", flush=True)


def box_shown(app):
    """The message box that is up, if any (role "alert": the editor is a dialog too)."""
    return next((w for w in app.windows() if w is not None and role_of(w) == "alert" and showing(w)), None)


def box_up(app, deadline=DEADLINE, box=None):
    """The message box that is up, once it shows its buttons."""
    box = box or wait_until(lambda: box_shown(app), "a message box", deadline)
    wait_until(lambda: find_all(box, "push button"), "the box's buttons")
    return box


def answer(app, box, caption):
    press(find(box, caption, "push button"))
    wait_until(lambda: not showing(box), f"the box closes after {caption!r}")


def choose_italian(folder=None):
    """Italian as the stored display language; the auto-disconnect question after one idle minute."""
    folder = pathlib.Path(folder or test_folder())
    config = folder / "config" / "Quorvantelix"
    config.mkdir(parents=True, exist_ok=True)
    (config / "Quorvantelix.ini").write_text("[Settings]\nLanguage=1040\n")
    data = folder / "data" / "Quorvantelix"
    data.mkdir(parents=True, exist_ok=True)
    (data / "Quorvantelix.cfg").write_text("[Auto disconnection]\nMinutes=1\n")


def seed(echo_port, password="secret"):
    return {"accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": [{"runtime": RUNTIME, "name": "Press 1", "location": "Hall A", "password": password,
                       "tunnels": [{"id": "7", "name": "Echo", "ip": "127.0.0.1", "port": str(echo_port)}]},
                      {"runtime": "RT-00000002", "name": "Press 2", "location": "Hall B", "password": "",
                       "tunnels": []}]}},
        "runtimes": ["RT-00000003"]}


def test_developer_mode_in_italian():
    echo = EchoServer()
    with Sim(seed(echo.port)) as sim:
        sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "password": "secret"})
        choose_italian()
        tray = FakeTray()
        app = None
        try:
            ini = write_ini(sim, mode=1)
            app = App.start(ini)
            frame = app.window("Quorvantelix")
            status = by_description(frame, "Connection status")
            wait_text(status, IT[("Status", "ReadyToConnect")], "the status line", 30)
            no_english(frame, "the developer console")
            menu = tray.menu_items()
            check(not english_in(list(menu)), f"the tray menu shows English: {sorted(menu)}")
            screenshot("italian-developer-console")

            tray.click(IT[("MainForm", "AboutCaption")])
            about = app.window(IT[("AboutForm", "Caption")], role="dialog")
            no_english(about, "the about box")
            click(about)
            key(ESCAPE)
            wait_until(lambda: not showing(about), "the about box closes")

            dialog = options_dialog(app, tray, IT)
            no_english(dialog, "the options dialog")
            press(find(dialog, IT[("OptionsForm", "CancelButton")], "push button"))
            wait_until(lambda: not showing(dialog), "the options dialog closes")

            # The editor, with the error box of its OK.
            editor = open_editor_italian(app, frame, IT[("DeveloperForm", "AddEndpointHint")])
            press(find(editor, IT[("PropertyForm", "AddTunnelHint")], "push button"))
            wait_until(lambda: enabled(find(editor, IT[("PropertyForm", "DelteTunnelHint")], "push button")),
                       "Delete usable for the new row")
            no_english(editor, "the endpoint editor")
            screenshot("italian-endpoint-editor")
            press(find(editor, IT[("PropertyForm", "OkButton")], "push button"))
            box = box_up(app)
            no_english(box, "the editor's error box")
            answer(app, box, IT[("MainForm", "OKButton")])
            press(find(editor, IT[("PropertyForm", "CancelButton")], "push button"))
            wait_until(lambda: not showing(editor), "the editor closes")

            # The delete question, answered with its Italian Cancel.
            click(find(frame, "Press 2"))
            delete = find(frame, IT[("DeveloperForm", "DeleteEndpointHint")], "push button")
            wait_until(lambda: enabled(delete), "Delete enabled")
            click(delete)
            box = box_up(app)
            no_english(box, "the delete question")
            screenshot("italian-delete-question")
            answer(app, box, IT[("MainForm", "CancelButton")])

            # Connected: the open tunnels, the close confirmation and the auto-disconnect question.
            click(find(frame, "Press 1"))
            connect = find(frame, IT[("DeveloperForm", "ConnectHint")], "push button")
            wait_until(lambda: enabled(connect), "Connect enabled", 30)
            press(connect)
            wait_text(status, IT[("Status", "Connected")], "the status line", 40)
            no_english(frame, "the connected console")
            screenshot("italian-developer-connected")
            box = box_up(app, box=close_box_until(app, lambda: box_shown(app), "the close confirmation"))
            no_english(box, "the close confirmation")
            answer(app, box, IT[("MainForm", "NoButton")])
            box = box_up(app, deadline=120)  # once a whole idle minute has passed
            no_english(box, "the auto-disconnect question")
            screenshot("italian-auto-disconnect-question")
            answer(app, box, IT[("MainForm", "NoButton")])
            press(find(frame, IT[("DeveloperForm", "DisconnectHint")], "push button"))
            wait_text(status, IT[("Status", "ReadyToConnect")], "the status line", 30)

            # The still-running notice: a second start hides the window.
            second = App.start(ini)
            check(second.wait_exit() == 0, "a second start hands over")
            box = box_up(app)
            no_english(box, "the still-running notice")
            answer(app, box, IT[("MainForm", "OKButton")])
            tray.click(IT[("MainForm", "ExitCaption")])
            app.wait_exit()
        finally:
            if app:
                app.stop()
            tray.stop()
            echo.close()


def open_editor_italian(app, frame, button):
    click(wait_until(lambda: (lambda b: b if enabled(b) else None)(find(frame, button, "push button")),
                     f"{button!r} enabled"))
    dialog = app.window(IT[("PropertyForm", "Caption")], role="dialog")
    click(find(dialog, IT[("PropertyForm", "NameLabel")], "text"))
    return dialog


def test_runtime_mode_in_italian():
    echo = EchoServer()
    # No endpoint password: the service asks the runtime nothing before the connect order.
    with Sim(seed(echo.port, password="")) as sim:
        sim.admin("POST", "/settings", {"developerTimeoutMs": 600000})
        choose_italian()
        tray = FakeTray()
        app = None
        try:
            app = App.start(write_ini(sim, mode=2))
            frame = app.window("Quorvantelix")
            wait_text(by_description(frame, "StatusLabel"), IT[("Status", "ReadyToConnect")], "the status line", 30)
            no_english(frame, "the runtime console")

            # A developer connects: the open-tunnels page.
            developer = Developer(sim)
            status_code, body = developer.call("POST", f"/endpoint/{RUNTIME}/connect", timeout=60)
            check(status_code == 200, f"the connect request: {status_code} {body}")
            disconnect = find(frame, IT[("RuntimeForm", "DisconnectButton")], "push button")
            wait_until(lambda: showing(disconnect), "the open-tunnels page")
            no_english(frame, "the runtime console while connected")
            screenshot("italian-runtime-connected")
            press(disconnect)
            wait_until(lambda: not showing(disconnect), "the key-identifier page")

            dialog = options_dialog(app, tray, IT)
            no_english(dialog, "the runtime options dialog")
            password = find(dialog, "PasswordEdit", "password text")
            tick(find(dialog, IT[("OptionsForm", "CustomPasswordCheckBox")], "check box"))
            wait_until(lambda: enabled(password), "the password field usable")
            click_and_type(password, "x", replace=True)
            press(find(dialog, IT[("OptionsForm", "OkButton")], "push button"))
            box = box_up(app)
            no_english(box, "the options dialog's error box")
            answer(app, box, IT[("MainForm", "OKButton")])
            press(find(dialog, IT[("OptionsForm", "CancelButton")], "push button"))
            wait_until(lambda: not showing(dialog), "the options dialog closes")

            tray.click(IT[("MainForm", "AboutCaption")])
            about = app.window(IT[("AboutForm", "Caption")], role="dialog")
            no_english(about, "the runtime about box")
        finally:
            if app:
                app.stop()
            tray.stop()
            echo.close()


if __name__ == "__main__":
    run([test_developer_mode_in_italian, test_runtime_mode_in_italian])
