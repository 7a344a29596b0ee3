"""Makes the README's pictures from the real program and checks the README's walk-through on the way: a stand-in
with the demo's seed, the demo's web page, a runtime and a developer instance; the developer adds the runtime's
endpoint with the key identifier and password read from the runtime window and a "Custom..." tunnel to the web
page, connects, and fetches the page through the local port the developer window lists. Each picture is one
window cut from a screenshot of the whole screen. Run by scripts/screenshots, under its own X server and bus."""

import os
import pathlib
import subprocess
import sys
import threading
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "gui"))

import demo_support  # noqa: E402
from harness import (END, PROGRAM, TAB, App, Atspi, Sim, add_tunnel, check, click, click_and_type,  # noqa: E402
                     enabled, find, find_all, key, open_editor, press, program_env, showing, test_folder, type_text,
                     wait_until, write_ini)

OUT = pathlib.Path(os.environ.get("QV_SCREENSHOTS", HERE.parent / "docs" / "screenshots"))


def start(sim, name, mode, args=()):
    """One instance with its own folders (each instance is the only one of its user session)."""
    folder = test_folder() / name
    for sub in ("run", "config", "data", "cache", "common"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    (folder / "run").chmod(0o700)
    env = program_env(write_ini(sim, mode=mode, folder=folder))
    env.update({"XDG_RUNTIME_DIR": str(folder / "run"), "XDG_CONFIG_HOME": str(folder / "config"),
                "XDG_DATA_HOME": str(folder / "data"), "XDG_CACHE_HOME": str(folder / "cache")})
    output = folder / "output.txt"
    with open(output, "wb") as sink:
        process = subprocess.Popen([str(PROGRAM), *args], env=env, stdout=sink, stderr=subprocess.STDOUT)
    return App(process, str(output))


def picture(window, name):
    """The window's rectangle of the screen as OUT/<name>.png."""
    box = window.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"{name}.png"
    screen = test_folder() / "screen.png"
    subprocess.run(["import", "-window", "root", str(screen)], check=True, timeout=30)
    subprocess.run(["convert", str(screen), "-crop", f"{box.width}x{box.height}+{box.x}+{box.y}", "+repage",
                    "-strip", str(path)], check=True, timeout=30)
    print(f"{path} ({box.width} x {box.height})", flush=True)


def label(frame, description):
    return wait_until(lambda: next((x for x in find_all(frame, "label") if x.get_description() == description), None),
                      f"the label described {description!r}")


def main():
    web = demo_support.web_server()
    threading.Thread(target=web.serve_forever, daemon=True).start()
    web_port = web.server_address[1]
    apps = []
    with Sim(demo_support.SEED) as sim:
        try:
            runtime = start(sim, "runtime", 2)
            apps.append(runtime)
            key_id, password = demo_support.identity(runtime.pid)
            runtime_frame = runtime.window("Quorvantelix")
            wait_until(lambda: label(runtime_frame, "StatusLabel").get_name() == "Ready to connect", "runtime ready")
            picture(runtime_frame, "runtime")

            developer = start(sim, "developer", 1, ["-geometry", "+20+20"])
            apps.append(developer)
            frame = developer.window("Quorvantelix")
            status = label(frame, "Connection status")
            wait_until(lambda: status.get_name() == "Ready to connect", "developer ready")

            # The walk-through: Add, the runtime's key identifier and password, a tunnel to the web page, OK.
            dialog = open_editor(developer, frame, "Add endpoint")
            click_and_type(find(dialog, "Name", "text"), "My machine")
            click_and_type(find(dialog, "Location", "text"), "Office")
            click_and_type(find(dialog, "Key ID", "text"), key_id.replace("-", ""), left_edge=True)
            click_and_type(find(dialog, "Password", "password text"), password)
            add_tunnel(dialog, "Web page", "127.0.0.1")
            key(END)  # "Custom..."
            type_text(str(web_port))
            key(TAB)
            tree = find(dialog, "Tunnels", "tree")
            wait_until(lambda: str(web_port) in [c.get_name() for c in find_all(tree, "table cell")],
                       "the tunnel's port committed")
            picture(dialog, "editor")
            press(find(dialog, "OK", "push button"))
            wait_until(lambda: not developer.showing("Properties", role="dialog"), "the editor closes")

            click(find(frame, "My machine"))
            connect = find(frame, "Connect", "push button")
            wait_until(lambda: enabled(connect), "Connect enabled once the new endpoint is online", 30)
            press(connect)
            wait_until(lambda: status.get_name() == "Connected", "Connected", 60)
            online = find(frame, "Open tunnels")
            cells = wait_until(lambda: [c.get_name() for c in find_all(online, "table cell")] or None, "open tunnels")
            local = next((c for c in cells if c.startswith("127.0.0.1:") and c != f"127.0.0.1:{web_port}"), None)
            check(local is not None, f"a local address in the open tunnels: {cells}")
            with urllib.request.urlopen(f"http://{local}/", timeout=20) as reply:
                page = reply.read().decode()
            check("Hello from the customer's machine" in page, f"the page through the tunnel: {page!r}")
            print(f"the web page on 127.0.0.1:{web_port} answered through {local}", flush=True)
            picture(frame, "developer")
            disconnect = find(runtime_frame, "Disconnect", "push button")
            wait_until(lambda: showing(disconnect), "the runtime's open-tunnels page")
            wait_until(lambda: label(runtime_frame, "StatusLabel").get_name() == "Connected", "runtime connected")
            picture(runtime_frame, "runtime-connected")

            press(find(frame, "Disconnect", "push button"))
            wait_until(lambda: status.get_name() == "Ready to connect", "Ready to connect after Disconnect", 30)
        finally:
            for app in apps:
                app.stop()
            web.shutdown()


if __name__ == "__main__":
    main()
