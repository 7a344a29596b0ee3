"""The developer console of the real program as a user sees it: the tiles, a connection through the stand-in
playing the runtime (status lines, the open tunnel's local address, bytes through it to an echo server), the
disconnection, the service turning the endpoint offline, the stream dropped and back, and a refused connect's
error box. Screenshots of the ready, connected and error states go to the build folder."""

from harness import (App, EchoServer, Sim, by_description, check, echo_exchange, enabled, find, find_all, press,
                     run, screenshot, wait_until, write_ini)

RUNTIME = "RT-00000001"
CONNECT = f"/api/v1/endpoint/{RUNTIME}/connect"


def seed(echo_port):
    tunnel = {"name": "Echo", "ip": "127.0.0.1", "port": str(echo_port)}
    return {"accounts": {"DV-00000001": {
        "consumption": {"data": {"total": "200", "remaining": "150"}, "time": {"total": "600", "remaining": "300"}},
        "endpoints": [
            {"runtime": RUNTIME, "name": "Press 1", "location": "Hall A", "password": "secret", "tunnels": [tunnel]},
            {"runtime": "RT-00000002", "name": "Press 2", "location": "Hall B", "password": "",
             "tunnels": [{"name": "Web", "ip": "192.168.1.20", "port": "8080"}]}]}}}


def test_connect_disconnect_offline_stream_and_error():
    echo = EchoServer()
    with Sim(seed(echo.port)) as sim:
        sim.admin("POST", "/virtual-runtime", {"runtime": RUNTIME, "password": "secret"})
        app = App.start(write_ini(sim, mode=1))
        try:
            frame = app.window("Quorvantelix")
            status = by_description(frame, "Connection status")
            tiles = find(frame, "Endpoints", "list")
            items = wait_until(lambda: [i for i in find_all(tiles, "list item")] or None, "the tiles")
            shown = {i.get_name(): i.get_description() for i in items}
            check(shown == {"Press 1": "Hall A", "Press 2": "Hall B"}, f"tiles with their locations: {shown}")
            wait_until(lambda: status.get_name() == "Ready to connect", "Ready to connect")
            connect = find(frame, "Connect", "push button")
            wait_until(lambda: enabled(connect), "Connect enabled once the runtime is online")
            screenshot("developer-console-ready")

            # Connect: the status line follows the worker; a service as slow as a real one keeps each step visible.
            sim.admin("POST", "/force", {"method": "POST", "path": CONNECT, "delayMs": 1500})
            press(connect)
            seen = []

            def connected():
                if not seen or seen[-1] != status.get_name():
                    seen.append(status.get_name())
                return seen[-1] == "Connected"
            wait_until(connected, "Connected", deadline=40)
            for text in ("Require connection data...", "Establishing connection..."):
                check(text in seen, f"status line went {seen}")
            check(seen.index("Require connection data...") < seen.index("Establishing connection..."), f"{seen}")
            online = find(frame, "Open tunnels")
            cells = wait_until(lambda: [c.get_name() for c in find_all(online, "table cell")] or None, "online rows")
            local = next((c for c in cells if c.startswith("127.0.0.1:") and c != f"127.0.0.1:{echo.port}"), None)
            check(local is not None, f"online list {cells}")
            check(echo_exchange(int(local.split(":")[1]), b"through the console") == b"through the console",
                  "bytes through the local forward come back from the echo server")
            screenshot("developer-console-connected")

            disconnect = find(frame, "Disconnect", "push button")
            wait_until(lambda: enabled(disconnect), "Disconnect enabled")
            press(disconnect)
            wait_until(lambda: status.get_name() == "Ready to connect", "Ready to connect after Disconnect", 30)

            # Connected again, then the service reports the endpoint offline: the console disconnects.
            wait_until(lambda: enabled(connect), "Connect enabled again", 30)
            press(connect)
            wait_until(lambda: status.get_name() == "Connected", "Connected again", 40)
            sim.admin("POST", "/push", {"account": "DV-00000001",
                                        "message": {"topic": "status", "payload": {"user": RUNTIME, "status": "0"}}})
            wait_until(lambda: status.get_name() == "Ready to connect", "offline endpoint disconnected", 30)
            wait_until(lambda: not enabled(connect), "Connect disabled for an offline endpoint")

            # The stream dropped and back.
            # (The next reconnects are refused, so it stays down for longer than a refresh tick.)
            sim.admin("POST", "/refuse-stream", {"count": 2})
            sim.admin("POST", "/close-stream", {"account": "DV-00000001", "abort": True})
            wait_until(lambda: status.get_name() == "Not ready. Please check your connection", "Not ready", 20)
            check(not enabled(find(frame, "Add endpoint", "push button")), "Add disabled while the stream is down")
            wait_until(lambda: status.get_name() == "Ready to connect", "the stream back", 40)

            # A refused connect: the error box, then the console is usable again.
            sim.admin("POST", "/push", {"account": "DV-00000001",
                                        "message": {"topic": "status", "payload": {"user": RUNTIME, "status": "1"}}})
            wait_until(lambda: enabled(connect), "Connect enabled for the online endpoint")
            sim.admin("POST", "/force", {"method": "POST", "path": CONNECT, "status": 401})
            press(connect)
            box = app.alert(deadline=30)
            screenshot("developer-console-error")
            check(status.get_name() == "Endpoint password doesn't match the remote password", status.get_name())
            press(find(box, "OK", "push button"))
            wait_until(lambda: status.get_name() == "Ready to connect", "Ready after the error", 20)
        finally:
            app.stop()


if __name__ == "__main__":
    run([test_connect_disconnect_offline_stream_and_error])
