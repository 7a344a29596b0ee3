"""The program's shell as a user sees it: the window comes up with its caption, a second start toggles it (with
the still-running notice the first time), Exit from the tray menu ends the process after a clean teardown, and
bad start-up inputs end it with their message."""

import pathlib

from harness import (App, FakeTray, Sim, check, find, press, run, screenshot, test_folder, text_in, tick,
                     wait_until, write_ini)


def second_start(ini):
    """Starts the program again; it must hand over to the running one and end with 0."""
    second = App.start(ini)
    code = second.wait_exit()
    check(code == 0, f"a second start ended with {code}: {second.stderr_text()}")


def test_window_toggle_and_exit():
    with Sim() as sim:
        tray = FakeTray()
        ini = write_ini(sim, mode=1)
        app = App.start(ini)
        try:
            app.window("Quorvantelix")
            screenshot("shell-developer-window")
            check(set(tray.menu_items()) >= {"Logs", "About", "Options", "Exit"},
                  f"tray menu: {tray.menu_items()}")

            # A second start while the window is shown hides it, with the still-running notice first.
            second_start(ini)
            notice = app.alert()
            check("Quorvantelix is still running" in text_in(notice), f"notice reads {text_in(notice)!r}")
            screenshot("shell-still-running-notice")
            tick(find(notice, "Don't show this dialog again", "check box"))
            press(find(notice, "OK", "push button"))
            wait_until(lambda: not app.showing("Quorvantelix"), "the window hides to the tray")
            prefs = pathlib.Path(test_folder(), "data", "Quorvantelix", "Quorvantelix.cfg").read_text()
            check("AppOnTrayIconShowMessage=0" in prefs, f"the notice's answer was saved at once: {prefs}")

            # A second start while it is hidden shows it again.
            second_start(ini)
            app.window("Quorvantelix")

            # And once more: hidden without a notice now.
            second_start(ini)
            wait_until(lambda: not app.showing("Quorvantelix"), "the window hides without a notice")

            tray.click("Exit")
            code = app.wait_exit()
            check(code == 0, f"Exit ended the program with {code}")
            # The REST client is deleted last in the teardown, after the threads were joined: its logout shows
            # that the teardown ran to its end.
            logouts = [r for r in sim.requests("/api/v1/session") if r["method"] == "DELETE"]
            check(len(logouts) == 1, f"one logout at the end, saw {len(logouts)}")
        finally:
            app.stop()
            tray.stop()


def test_refused_identity_ends_with_its_message():
    with Sim() as sim:
        sim.admin("POST", "/force", {"method": "POST", "path": "/api/v1/session", "status": 401, "count": 3})
        app = App.start(write_ini(sim, mode=2))
        try:
            box = app.alert()
            check("This installation is not enabled to use the service" in text_in(box), text_in(box))
            screenshot("shell-login-refused")
            press(find(box, "OK", "push button"))
            code = app.wait_exit()
            check(code == 0, f"a refused login ends the program with {code}")
        finally:
            app.stop()


def test_bad_installation_file_says_why_and_fails():
    ini = write_ini(raw="[Installation]\nMode=3\nAccountId=DV-00000001\n", name="bad.ini")
    app = App.start(ini)
    try:
        box = app.alert()
        shown = text_in(box)
        check("Quorvantelix cannot start" in shown, f"box reads {shown!r}")
        screenshot("shell-bad-installation-file")
        press(find(box, "OK", "push button"))
        code = app.wait_exit()
        check(code != 0, "a bad installation file must end the program with a non-zero code")
        check("cannot start" in app.stderr_text(), "the reason is on standard error too")
    finally:
        app.stop()


if __name__ == "__main__":
    run([test_window_toggle_and_exit, test_refused_identity_ends_with_its_message,
         test_bad_installation_file_says_why_and_fails])
