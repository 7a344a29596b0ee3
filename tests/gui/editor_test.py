"""The endpoint editor in the real program, driven as a user would: opened from the developer console's Add,
fields and two tunnels typed in (one by its service, one "Custom..." with a port), OK; then opened again from
Edit to delete a tunnel. What the stand-in holds afterwards is read from its own REST interface."""

import json
import ssl
import urllib.request

from harness import (END, TAB, App, DEADLINE, DEVELOPER, Sim, add_tunnel, cell_editor, check, click, click_and_type,
                     editor_rows as rows, find, key, open_editor, press, run, screenshot, showing, states, text_of,
                     type_text, wait_until, write_ini)

NEW_KEY = "RT-00000003"  # a runtime the stand-in knows and no account lists yet


def service_endpoints(sim):
    """The account's endpoints as the stand-in's REST interface lists them."""
    token = sim.admin("POST", "/session", {"account": DEVELOPER})["token"]
    request = urllib.request.Request(f"https://localhost:{sim.https_port}/api/v1/endpoint",
                                     headers={"x-token": token})
    context = ssl.create_default_context(cafile=sim.ca_file)
    with urllib.request.urlopen(request, timeout=DEADLINE, context=context) as reply:
        listed = json.loads(reply.read().decode())
    return {e["runtime"]: e for e in listed["endpoints"]}


def tunnel_set(endpoint):
    return sorted((t["name"], t["ip"], str(t["port"])) for t in endpoint["tunnels"])


def test_add_then_edit_an_endpoint():
    with Sim() as sim:
        app = App.start(write_ini(sim))
        try:
            frame = app.window("Quorvantelix")
            dialog = open_editor(app, frame, "Add endpoint")
            check(find(dialog, "Key ID", "text") is not None, "key identifier field")
            click_and_type(find(dialog, "Name", "text"), "Line 7")
            click_and_type(find(dialog, "Key ID", "text"), "rt00000003", left_edge=True)
            click_and_type(find(dialog, "Password", "password text"), "password1")
            wait_until(lambda: text_of(find(dialog, "Key ID", "text")) == "RT-0000-0003", "the key identifier typed")

            # One tunnel by its service: "S" picks SSH, whose port comes from the table; TAB then only commits.
            add_tunnel(dialog, "Shell", "10.0.0.22")
            type_text("S")
            wait_until(lambda: rows(dialog)[-1][3] == "22", "SSH puts port 22")
            key(TAB)
            wait_until(lambda: rows(dialog) == [["Shell", "10.0.0.22", "SSH", "22"]], "the SSH row committed")

            # One "Custom..." tunnel: choosing it opens the port editor.
            add_tunnel(dialog, "Drive", "10.0.0.23")
            key(END)
            port = cell_editor(dialog, "TCP port", "spin button")
            type_text("8080")
            screenshot("editor-port-cell-editor-open")
            key(TAB)
            wait_until(lambda: not showing(port), "the port editor closes")
            check(rows(dialog) == [["Shell", "10.0.0.22", "SSH", "22"], ["Drive", "10.0.0.23", "Custom...", "8080"]],
                  f"rows as typed: {rows(dialog)}")

            press(find(dialog, "OK", "push button"))
            wait_until(lambda: not app.showing("Properties", role="dialog"), "the editor closes")
            find(frame, "Line 7")  # the new tile
            held = service_endpoints(sim)
            check(NEW_KEY in held, f"the stand-in lists {NEW_KEY}: {sorted(held)}")
            check(held[NEW_KEY]["name"] == "Line 7", f"name on the service: {held[NEW_KEY]['name']!r}")
            check(tunnel_set(held[NEW_KEY]) == [("Drive", "10.0.0.23", "8080"), ("Shell", "10.0.0.22", "22")],
                  f"tunnels on the service: {held[NEW_KEY]['tunnels']}")

            # Edit it: delete the SSH tunnel, OK.
            click(find(frame, "Line 7"))
            dialog = open_editor(app, frame, "Edit endpoint")
            check("enabled" not in states(find(dialog, "Key ID", "text")), "an existing key identifier is fixed")
            tree = find(dialog, "Tunnels", "tree")
            click(find(tree, "Shell", "table cell"))
            cell_editor(dialog, "Name", "text")
            press(find(dialog, "Delete", "push button"))
            wait_until(lambda: rows(dialog) == [["Drive", "10.0.0.23", "Custom...", "8080"]], "the row deleted")
            press(find(dialog, "OK", "push button"))
            wait_until(lambda: not app.showing("Properties", role="dialog"), "the editor closes")
            wait_until(lambda: tunnel_set(service_endpoints(sim)[NEW_KEY]) == [("Drive", "10.0.0.23", "8080")],
                       "the stand-in no longer has the SSH tunnel")
        finally:
            app.stop()


if __name__ == "__main__":
    run([test_add_then_edit_an_endpoint])
