"""The runtime console and the options dialog of the real program, driven through AT-SPI against a fresh
stand-in: not ready until the stream opens, then ready; the key identifier and the password; the generate
button; a developer (played here through the stand-in's REST interface) connecting with the new password and
reaching an echo server behind the runtime; the options dialog switching every text to Italian and back; the
options dialog of developer mode; the window answering while a connect order waits for a silent SSH server.
Screenshots of both console pages and of the dialog in each mode."""

import json
import socket
import ssl
import time
import urllib.request

from harness import (DEADLINE, DEVELOPER, RUNTIME, App, EchoServer, FakeTray, Sim, by_description, check, click,
                     do_action, echo_exchange, find, find_all, press, read_lng, run, screenshot, showing, text_of,
                     wait_text, wait_until, write_ini)

ENGLISH, ITALIAN = read_lng("ENU"), read_lng("ITA")


def round_trip(port, text):
    return echo_exchange(port, text.encode(), half_close=True).decode()


class Developer:
    """The developer's side of the service: REST calls as the stand-in's developer account."""

    def __init__(self, sim):
        self.base = f"https://localhost:{sim.https_port}/api/v1"
        self.tls = ssl.create_default_context(cafile=sim.ca_file)
        self.token = None
        status, _ = self.call("POST", "/session", {"license": DEVELOPER})
        check(status == 200 and self.token, f"developer login: {status}")

    def call(self, method, path, body=None, timeout=DEADLINE):
        headers = {"x-token": self.token} if self.token else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json; charset=utf-8"
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, context=self.tls, timeout=timeout) as reply:
                self.token = reply.headers.get("x-token") or self.token
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()


def app_log():
    """The program's log (runtime mode keeps it under the common data folder)."""
    from harness import test_folder
    return "\n".join(p.read_text(errors="replace") for p in test_folder().rglob("log.txt"))


def language_list(dialog):
    """The dialog's one combo box (on this desktop a combo box's accessible name is its current text)."""
    return wait_until(lambda: next(iter(find_all(dialog, "combo box")), None), "the language list")


def size_of(acc):
    from gi.repository import Atspi
    box = acc.get_extents(Atspi.CoordType.SCREEN)
    return box.width, box.height


def choose(combo, item_name):
    """Opens the combo box's list and clicks the item."""
    def item():
        for candidate in find_all(combo, "list item", item_name):
            if showing(candidate):
                return candidate
        return None
    do_action(combo, ("showmenu", "press"))
    click(wait_until(item, f"{item_name!r} showing in the open list"))
    wait_until(lambda: combo.get_name() == item_name, f"{item_name!r} chosen")


def check_console_texts(frame, texts):
    """Every text of the console's key-identifier page and status line in the given language."""
    for key in ("KeyIdTitleLabel", "PasswordTitleLabel"):
        wait_text(by_description(frame, key), texts[("RuntimeForm", key)], key)
    wait_text(by_description(frame, "StatusLabel"), texts[("Status", "ReadyToConnect")], "the status line")
    find(frame, texts[("RuntimeForm", "HintChangePasswordButton")], "push button")


def options_dialog(app, tray, texts):
    tray.click(texts[("MainForm", "OptionCaption")] if ("MainForm", "OptionCaption") in texts else "Options")
    return app.window(texts[("OptionsForm", "Caption")], role="dialog")


def check_dialog_texts(dialog, texts):
    for key in ("CustomPasswordCheckBox", "StartupCheckBox", "LoggigCheckBox"):
        find(dialog, texts[("OptionsForm", key)], "check box")
    for key in ("OkButton", "CancelButton"):
        find(dialog, texts[("OptionsForm", key)], "push button")
    for key in ("LanguageLabel", "CustomPasswordLabel", "CustomPasswordConfirmLabel"):
        wait_text(by_description(dialog, key), texts[("OptionsForm", key)], key)


def test_runtime_console_connects_a_developer_and_follows_the_language():
    echo = EchoServer()
    seed = {"accounts": {DEVELOPER: {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": [{"runtime": RUNTIME, "name": "Press 1", "location": "Hall A", "password": "secret",
                       "tunnels": [{"id": "7", "name": "Echo", "ip": "127.0.0.1", "port": str(echo.port)}]}]}}}
    with Sim(seed) as sim:
        # The stream stays refused until the console has shown that it is not ready.
        sim.admin("POST", "/refuse-stream", {"count": 1000})
        tray = FakeTray()
        app = App.start(write_ini(sim, mode=2))
        try:
            frame = app.window("Quorvantelix")
            status = by_description(frame, "StatusLabel")
            wait_text(status, ENGLISH[("Status", "NotReady")], "the status line")
            sim.admin("POST", "/forces/clear")
            wait_text(status, ENGLISH[("Status", "ReadyToConnect")], "the status line")

            wait_text(by_description(frame, "KeyIdLabel"), "RT-0000-0001", "the key identifier")
            password_edit = find(frame, "PasswordEdit", "text")
            first = wait_until(lambda: text_of(password_edit), "a password shown")
            check(len(first) == 10, f"a generated password has 10 characters: {first!r}")
            wait_until(lambda: size_of(frame) == (285, 115), f"the window at 285 x 115 (it is {size_of(frame)})")
            screenshot("runtime-page-key-id")

            press(find(frame, ENGLISH[("RuntimeForm", "HintChangePasswordButton")], "push button"))
            password = wait_until(lambda: (lambda t: t if t != first else None)(text_of(password_edit)),
                                  "a new password")
            check(len(password) == 10, f"the new password has 10 characters: {password!r}")

            # The developer gives the endpoint the new password and connects: the service challenges the
            # runtime, which answers with the new password's hash and opens the tunnel.
            developer = Developer(sim)
            status_code, _ = developer.call("POST", f"/endpoint/{RUNTIME}",
                                            {"password": password, "name": "Press 1", "location": "Hall A"})
            check(status_code == 200, f"endpoint update: {status_code}")
            status_code, body = developer.call("POST", f"/endpoint/{RUNTIME}/connect", timeout=60)
            check(status_code == 200, f"the connect request succeeds: {status_code} {body}; runtime stream: "
                  f"{sim.admin('GET', f'/stream-messages?account={RUNTIME}')}; log: {app_log()}")
            server_port = int(json.loads(body)["tunnels"][0]["sshPort"])
            check(round_trip(server_port, "through the runtime") == "through the runtime",
                  "bytes reach the echo server behind the runtime and come back")

            disconnect = find(frame, ENGLISH[("RuntimeForm", "DisconnectButton")], "push button")
            wait_until(lambda: showing(disconnect), "the open-tunnels page")
            cells = [c.get_name() for c in find_all(frame, "table cell")]
            check("Echo" in cells and f"127.0.0.1:{echo.port}" in cells, f"the tunnel row: {cells}")
            wait_text(status, ENGLISH[("Status", "Connected")], "the status line")
            wait_until(lambda: size_of(frame) == (431, 300), f"the window at 431 x 300 (it is {size_of(frame)})")
            screenshot("runtime-page-open-tunnels")

            press(disconnect)
            wait_until(lambda: showing(password_edit) and not showing(disconnect), "the key-identifier page")
            wait_text(status, ENGLISH[("Status", "ReadyToConnect")], "the status line")
            wait_until(lambda: size_of(frame) == (285, 115), f"the window at 285 x 115 (it is {size_of(frame)})")

            # Options: Italian, and every visible text follows at once.
            dialog = options_dialog(app, tray, ENGLISH)
            check_dialog_texts(dialog, ENGLISH)
            screenshot("options-runtime")
            choose(language_list(dialog), ITALIAN[("Identification", "LanguageName")])
            press(find(dialog, ENGLISH[("OptionsForm", "OkButton")], "push button"))
            wait_until(lambda: not showing(dialog), "the dialog closes")
            check_console_texts(frame, ITALIAN)
            screenshot("runtime-page-key-id-italian")

            dialog = options_dialog(app, tray, ITALIAN)
            check_dialog_texts(dialog, ITALIAN)
            screenshot("options-runtime-italian")
            choose(language_list(dialog), ENGLISH[("Identification", "LanguageName")])
            press(find(dialog, ITALIAN[("OptionsForm", "OkButton")], "push button"))
            wait_until(lambda: not showing(dialog), "the dialog closes")
            check_console_texts(frame, ENGLISH)
        finally:
            app.stop()
            tray.stop()


def test_options_dialog_in_developer_mode():
    with Sim() as sim:
        tray = FakeTray()
        app = App.start(write_ini(sim, mode=1))
        try:
            app.window("Quorvantelix")
            dialog = options_dialog(app, tray, ENGLISH)
            check_dialog_texts(dialog, ENGLISH)
            slider = find(dialog, "SessionTrackBar", "slider")
            check(showing(slider), "the auto-disconnect track bar shows in developer mode")
            check(not showing(find(dialog, "PasswordEdit", "password text")), "the password page is hidden")
            screenshot("options-developer")
            press(find(dialog, ENGLISH[("OptionsForm", "CancelButton")], "push button"))
            wait_until(lambda: not showing(dialog), "the dialog closes")
        finally:
            app.stop()
            tray.stop()


def test_window_answers_while_a_connect_order_waits_for_a_silent_server():
    """The SSH server of a connect order accepts the TCP connection and says nothing (the program waits up to
    its 15 s SSH timeout): meanwhile the generate button works at once, and the order's own disconnect order
    ends the wait and is answered."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    prompt = 5  # seconds: far below the SSH timeout that a frozen window would wait out
    with Sim() as sim:
        app = App.start(write_ini(sim, mode=2))
        try:
            frame = app.window("Quorvantelix")
            wait_text(by_description(frame, "StatusLabel"), ENGLISH[("Status", "ReadyToConnect")], "the status line")
            key = sim.admin("POST", "/ssh-key", {"format": "openssh-ed25519", "allowPorts": []})["privateKey"]
            order = {"topic": "connect/t1", "payload": {
                "port": str(silent.getsockname()[1]), "url": "localhost", "pubKey": key,
                "tunnels": [{"id": "11", "name": "Echo", "ip": "127.0.0.1", "port": "7", "sshPort": "40999"}]}}
            check(sim.admin("POST", "/push", {"account": RUNTIME, "message": order})["sent"] == 1, "order pushed")
            # The program's SSH connect has reached the server and waits for its banner.
            silent.settimeout(DEADLINE)
            connection, _ = silent.accept()
            password_edit = find(frame, "PasswordEdit", "text")
            first = text_of(password_edit)
            started = time.monotonic()
            press(find(frame, ENGLISH[("RuntimeForm", "HintChangePasswordButton")], "push button"))
            wait_until(lambda: text_of(password_edit) != first, "a new password while the order waits", prompt)
            # A frozen window answers the accessibility bus only once it thaws: the reading itself would wait.
            check(time.monotonic() - started < prompt, "the window answered while the order waited")
            check(sim.admin("POST", "/push", {"account": RUNTIME, "message": {"topic": "disconnect/t1"}})["sent"] == 1,
                  "disconnect order pushed")

            def disconnected():
                messages = sim.admin("GET", f"/stream-messages?account={RUNTIME}")
                return any(m["direction"] == "in" and json.loads(m["text"])["topic"] == "disconnected"
                           for m in messages)
            wait_until(disconnected, "the service told \"disconnected\"", prompt)
            check(time.monotonic() - started < prompt, "the order ended well within the SSH timeout")
            wait_text(by_description(frame, "StatusLabel"), ENGLISH[("Status", "ReadyToConnect")], "the status line")
            connection.close()
        finally:
            app.stop()
            silent.close()


if __name__ == "__main__":
    run([test_runtime_console_connects_a_developer_and_follows_the_language, test_options_dialog_in_developer_mode,
         test_window_answers_while_a_connect_order_waits_for_a_silent_server])
