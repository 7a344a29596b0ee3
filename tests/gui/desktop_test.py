"""The program on an ordinary desktop: without a tray the window itself offers Logs, About, Options and Exit, and
nothing sends it out of reach (the close box and "-minimized" minimise it); a tray that comes while it runs is
used, and neither its coming nor its going changes the console's area; a fresh account, whose data and settings
folders do not exist yet, starts and gets them, private."""

import stat

from harness import (App, FakeTray, Sim, check, close_box_until, extents, find, find_all, minimised, press, read_lng,
                     run, screenshot, showing, test_folder, text_in, tick, wait_until, write_ini)

ACTIONS = ("Logs", "About", "Options", "Exit")
ENGLISH = read_lng("ENU")


def own_folder(name):
    """A folder of this test alone (its installation file, data, common and config folders)."""
    folder = test_folder() / name
    folder.mkdir()
    return folder


def window_menu(frame):
    """{label: menu item} of the window's own menu, once it is there."""
    def look():
        items = {item.get_name(): item for item in find_all(frame, "menu item")}
        return items if all(name in items for name in ACTIONS) else None
    return wait_until(look, f"the window's menu with {ACTIONS}")


def alert_up(app):
    return next((w for w in app.windows() if w is not None and showing(w) and w.get_role_name() == "alert"), None)


def no_dialog(app):
    return not any(w is not None and showing(w) and w.get_role_name() in ("alert", "dialog") for w in app.windows())


def use_every_action(app, frame):
    """About and Options open from the window's menu (and close again), Logs answers, Exit ends with 0."""
    items = window_menu(frame)
    press(items["About"])
    about = ENGLISH[("AboutForm", "Caption")]
    app.window(about, role="dialog")
    close_box_until(app, lambda: no_dialog(app), "the about box closed", about)
    press(items["Options"])
    options = app.window(ENGLISH[("OptionsForm", "Caption")], role="dialog")
    screenshot("desktop-no-tray-options")
    press(find(options, ENGLISH[("OptionsForm", "CancelButton")], "push button"))
    wait_until(lambda: no_dialog(app), "the options closed")
    press(items["Exit"])
    code = app.wait_exit()
    check(code == 0, f"Exit from the window's menu ended the program with {code}: {app.stderr_text()}")


def test_developer_without_a_tray_starts_minimised():
    with Sim() as sim:
        app = App.start(write_ini(sim, mode=1, folder=own_folder("developer")), args=["-minimized"])
        try:
            # "-minimized": the notice, then the window minimised on the screen, not gone.
            notice = app.alert()
            check("Quorvantelix is still running" in text_in(notice), text_in(notice))
            press(find(notice, "OK", "push button"))
            wait_until(lambda: minimised(app), "the window minimised on the screen")
            frame = app.window("Quorvantelix")
            screenshot("desktop-no-tray-developer")
            use_every_action(app, frame)
        finally:
            app.stop()


def test_runtime_without_a_tray_is_never_out_of_reach():
    with Sim() as sim:
        ini = write_ini(sim, mode=2, folder=own_folder("runtime"))
        app = App.start(ini)
        try:
            frame = app.window("Quorvantelix")
            window_menu(frame)
            # The close box: the notice, then the window minimised with its menu, the program still running.
            notice = close_box_until(app, lambda: alert_up(app), "the still-running notice")
            tick(find(notice, "Don't show this dialog again", "check box"))
            press(find(notice, "OK", "push button"))
            wait_until(lambda: minimised(app), "the close box minimised the window")
            check(app.process.poll() is None, "closing the window ended the program")
            # A second start brings it back.
            second = App.start(ini)
            check(second.wait_exit() == 0, "a second start ends with 0")
            wait_until(lambda: not minimised(app), "the window back to normal")
            use_every_action(app, app.window("Quorvantelix"))
        finally:
            app.stop()


def test_a_tray_that_comes_later_is_used():
    with Sim() as sim:
        app = App.start(write_ini(sim, mode=2, folder=own_folder("tray-later")))
        tray = None
        try:
            frame = app.window("Quorvantelix")
            tray = FakeTray()
            check(set(tray.menu_items()) >= set(ACTIONS), f"tray menu: {tray.menu_items()}")
            wait_until(lambda: not any(showing(bar) for bar in find_all(frame, "menu bar")),
                       "the window's own menu gone")
            # Closing now hides the window to the tray, which brings it back.
            notice = close_box_until(app, lambda: alert_up(app), "the still-running notice")
            press(find(notice, "OK", "push button"))
            wait_until(lambda: not app.showing("Quorvantelix"), "the window hidden in the tray")
            tray.click("Exit")
            code = app.wait_exit()
            check(code == 0, f"Exit from the tray ended the program with {code}")
        finally:
            app.stop()
            if tray:
                tray.stop()


def size_of(acc):
    box = extents(acc)
    return box.width, box.height


def test_runtime_window_keeps_its_size_as_the_tray_comes_and_goes():
    """The key identifier page's area is 285 x 115 whatever the tray does; the window's own menu, there while no
    tray is, comes on top of it."""
    with Sim() as sim:
        app = App.start(write_ini(sim, mode=2, folder=own_folder("tray-size")))
        tray = None
        try:
            frame = app.window("Quorvantelix")
            window_menu(frame)
            bar = next(b for b in find_all(frame, "menu bar") if showing(b))
            menu = extents(bar).height
            check(menu > 0, f"the window's menu is {menu} px tall")

            def size_is(expected, what):
                wait_until(lambda: size_of(frame) == expected, f"{what}: the window at {expected[0]} x "
                           f"{expected[1]} (it is {size_of(frame)[0]} x {size_of(frame)[1]})")
            size_is((285, 115 + menu), "no tray")
            tray = FakeTray()
            tray.item()
            wait_until(lambda: not any(showing(b) for b in find_all(frame, "menu bar")), "the window's menu gone")
            size_is((285, 115), "a tray came")
            tray.stop()
            window_menu(frame)
            size_is((285, 115 + menu), "the tray went")
        finally:
            app.stop()
            if tray:
                tray.stop()


def private_folder(path):
    return path.is_dir() and stat.S_IMODE(path.stat().st_mode) == 0o700


def test_fresh_account_gets_its_folders():
    home = own_folder("fresh-home")
    with Sim() as sim:
        # The XDG defaults under a home that has neither ~/.local nor ~/.config yet.
        ini = write_ini(sim, mode=2, folder=own_folder("fresh"), LocalData=None, Config=None)
        app = App.start(ini, env={"HOME": str(home), "XDG_DATA_HOME": None, "XDG_CONFIG_HOME": None})
        try:
            app.window("Quorvantelix")
            data = home / ".local" / "share" / "Quorvantelix"
            config = home / ".config" / "Quorvantelix"
            wait_until(lambda: (data / "log.txt").exists() or data.is_dir(), "the data folder made")
            # The runtime saves its new password and the display language at the first start.
            wait_until(lambda: (config / "Quorvantelix.ini").exists(), "the settings file written")
            for folder in (home / ".local", home / ".local" / "share", data, home / ".config", config):
                check(private_folder(folder),
                      f"{folder} made with mode 0700 (it is {oct(stat.S_IMODE(folder.stat().st_mode))})")
            check(not any("Unable to access" in text_in(w) for w in app.windows()), "no folder message")
        finally:
            app.stop()


if __name__ == "__main__":
    run([test_developer_without_a_tray_starts_minimised, test_runtime_without_a_tray_is_never_out_of_reach,
         test_a_tray_that_comes_later_is_used, test_runtime_window_keeps_its_size_as_the_tray_comes_and_goes,
         test_fresh_account_gets_its_folders])
