"""The whole road with two real programs, as their users meet it: a fresh stand-in, one program in runtime mode
(the customer's machine) and one in developer mode, each with its own installation file, XDG folders, session
bus and accessibility bus, both on one X screen, driven only from outside through AT-SPI.

The runtime shows its key identifier and password; the developer adds an endpoint with them and two tunnels to
two echo servers standing for the customer's services, connects, and 1 MiB goes through each forwarded port and
comes back unchanged (an answer also comes back whole after the client's EOF). A personal password set on the
runtime refuses the developer's next connect until the developer's endpoint has it too. Disconnect brings both
back to ready; Exit ends both with 0, and the stand-in holds nothing for either. A screenshot of each step goes
to the build folder as e2e-<step>.png.

Each program has a driver of its own (side.py: one process can use one accessibility bus only); this file tells
the story and asks each side for its steps.
"""

import os
import shutil

from road import (CONNECTED, DEVELOPER_WINDOW, READY, RUNTIME_KEY, TEXTS, Driver, customer_services,
                  held_by_the_service, send_through)
from harness import DEADLINE, Sim, TestFailure, check, run, screenshot, test_folder, wait_until, write_ini

REFUSED = TEXTS[("Errors", "HttpStatusUnauthorized")]
RUNTIME_SHOWN = "RT-0000-0003"
ENDPOINT = "Line 9"
PERSONAL_PASSWORD = "Personal-2026"
MIB = 1 << 20


def test_developer_reaches_the_runtime_services_and_both_end_cleanly():
    echo_servers, tunnels = customer_services()
    shots = []

    def shot(step):
        shots.append(screenshot(f"e2e-{step}"))
    try:
        with Sim() as sim, Driver("runtime") as runtime:
            # 1. The customer's machine is ready and shows what the developer needs.
            runtime.start(write_ini(sim, mode=2, account=RUNTIME_KEY, folder=runtime.folder), 2)
            runtime.wait_status(READY)
            key_id = runtime.key_id()
            check(key_id == RUNTIME_SHOWN, f"the runtime shows its key identifier {RUNTIME_SHOWN}: {key_id!r}")
            password = runtime.password()
            check(len(password) >= 8, f"the runtime shows a password: {password!r}")
            shot("1-runtime-ready")

            with Driver("developer") as developer:
                developer.start(write_ini(sim, mode=1, folder=developer.folder), 1, DEVELOPER_WINDOW)
                developer.wait_status(READY)

                # 2. The developer adds the customer's machine with what its window shows.
                rows = developer.add_endpoint(key_id, ENDPOINT, password, tunnels)
                check([row[2] for row in rows] == ["VNC", "Custom..."] and rows[0][3] == "5900",
                      f"one named service and one custom port: {rows}")
                shot("2-endpoint-added")

                # 3. The new tile turns online; Connect; both sides show the connection; 1 MiB each way.
                developer.select(ENDPOINT)
                developer.wait_connectable()
                developer.connect()
                developer.wait_status(CONNECTED, deadline=60)
                online = developer.online_tunnels(2)
                check(sorted((row[0], row[2]) for row in online) ==
                      sorted((t["name"], f"{t['ip']}:{t['port']}") for t in tunnels),
                      f"the developer's open tunnels: {online}")
                opened = runtime.connection_page()
                check(sorted(name for name, _ in opened) == ["Drive", "Viewer"],
                      f"the runtime lists both tunnels: {opened}")
                runtime.wait_status(CONNECTED)
                send_through(online, os.urandom(MIB))
                send_through(online, os.urandom(100_000), half_close=True)
                held = held_by_the_service(sim)
                check(all(held.values()),
                      f"while connected the stand-in carries the connection: {held}")
                shot("3-connected")

                # 4. A personal password on the runtime refuses the endpoint's old one, until the developer
                # puts the new one on the endpoint.
                developer.disconnect()
                developer.wait_status(READY)
                runtime.key_page()
                runtime.wait_status(READY)
                runtime.set_personal_password(PERSONAL_PASSWORD)
                developer.wait_connectable()
                developer.connect()
                refusal = developer.alert_text()
                check(REFUSED in refusal, f"the error box gives the worker's text: {refusal!r}")
                shot("4-refused")
                developer.dismiss_alert()
                developer.wait_status(REFUSED)
                developer.edit_password(ENDPOINT, PERSONAL_PASSWORD)
                developer.wait_connectable()
                developer.connect()
                developer.wait_status(CONNECTED, deadline=60)
                runtime.connection_page()
                send_through(developer.online_tunnels(2), os.urandom(64 * 1024))
                shot("4-connected-with-personal-password")

                # 5. Disconnect brings both back to ready; Exit ends both, and the service holds nothing.
                developer.disconnect()
                developer.wait_status(READY)
                runtime.key_page()
                runtime.wait_status(READY)
                shot("5-both-ready")
                code = developer.exit()
                check(code == 0, f"the developer program ended with {code}")
            code = runtime.exit()
            check(code == 0, f"the runtime program ended with {code}")
            try:
                wait_until(lambda: not any(held_by_the_service(sim).values()),
                           "the stand-in holds nothing for either account", deadline=DEADLINE)
            except TestFailure as failure:
                raise TestFailure(f"{failure}: {held_by_the_service(sim)}") from None
    except Exception:
        print("screenshots: " + ", ".join(str(s) for s in shots), flush=True)
        raise
    finally:
        for server in echo_servers:
            server.close()


if __name__ == "__main__":
    try:
        run([test_developer_reaches_the_runtime_services_and_both_end_cleanly])
    finally:
        if os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(test_folder(), ignore_errors=True)
