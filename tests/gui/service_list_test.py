"""The endpoint editor's service list in a freshly started program: opened at the first try by F4, by Alt+Down
and by a click (each in a program of its own, since only a combo box's first list showing went wrong), a service
picked in it by keyboard or by mouse, and the row then holds it with its port. On the way, a click into the
middle of the empty Key ID field types from its first position."""

from harness import (ALT_MASK, DOWN, F4, RETURN, TAB, App, Sim, add_tunnel, check, click, editor_rows as rows,
                     find, find_all, focused, key, key_with, open_editor, run, screenshot, showing, states, text_of,
                     type_text, wait_until, write_ini)


def pick_by_mouse(combo, service):
    click(find(combo, service, "list item"))


def pick_by_keyboard(combo, service):
    type_text(service[0])  # the list's own search moves to the first item with that letter
    item = find(combo, service, "list item")
    wait_until(lambda: {"selected", "focused"} <= states(item), f"{service!r} current in the list")
    key(RETURN)


# How the list is opened, and how the service is picked in it. A list opened by a click ignores a release that
# comes within a double-click's time of the opening, so the keyboard picks there.
WAYS = [
    ("F4", lambda combo: key(F4), pick_by_mouse),
    ("Alt+Down", lambda combo: key_with(ALT_MASK, DOWN), pick_by_keyboard),
    ("a click", click, pick_by_keyboard),
]


def list_showing(combo):
    return any(showing(view) for view in find_all(combo, "list"))


def first_try(way, open_list, pick):
    def test():
        with Sim() as sim:
            app = App.start(write_ini(sim))
            try:
                dialog = open_editor(app, app.window("Quorvantelix"), "Add endpoint")
                key_id = find(dialog, "Key ID", "text")
                click(key_id)  # the middle of the empty field, past the mask's end
                wait_until(lambda: focused(key_id), "the Key ID field has the focus")
                type_text("rt00000003")
                wait_until(lambda: text_of(key_id) == "RT-0000-0003",
                           f"the key identifier typed from the start (it reads {text_of(key_id)!r})")

                combo = add_tunnel(dialog, "Shell", "10.0.0.22")
                open_list(combo)
                wait_until(lambda: list_showing(combo), f"the service list open after {way}")
                screenshot(f"editor-service-list-{way.replace(' ', '-').replace('+', '-').lower()}")
                check(showing(combo), "the service box stays open under its list")
                pick(combo, "SSH")
                wait_until(lambda: rows(dialog)[-1][3] == "22", f"SSH's port in the row: {rows(dialog)}")
                wait_until(lambda: not list_showing(combo) and focused(combo), "the list closed, the box focused")
                key(TAB)
                wait_until(lambda: rows(dialog) == [["Shell", "10.0.0.22", "SSH", "22"]],
                           f"the SSH row committed: {rows(dialog)}")
            finally:
                app.stop()
    test.__name__ = f"test_service_list_opens_at_first_try_by_{way.replace(' ', '_').replace('+', '_').lower()}"
    return test


if __name__ == "__main__":
    run([first_try(*way) for way in WAYS])
