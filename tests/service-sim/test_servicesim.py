"""Self-test of the stand-in service: both ends of a connection played by Python clients, and the refusals."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import unittest

import aiohttp
import asyncssh
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

from harness import (DEADLINE, DEVELOPER, RUNTIME, RUNTIME_FREE, RUNTIME_OPEN, Clients, Runtime, Sim,
                     echo_server, ssh_connect)


class SimTestCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        loop = asyncio.get_running_loop()
        loop.slow_callback_duration = 2.0  # key generation and process starts are slow, not faults
        self.sim = await loop.run_in_executor(None, Sim)
        self.clients = Clients(self.sim)

    async def asyncTearDown(self):
        await self.clients.close()
        await asyncio.get_running_loop().run_in_executor(None, self.sim.stop)

    async def developer_and_runtime(self, runtime_id=RUNTIME, password="secret"):
        c = self.clients
        developer = await c.stream(await c.login(DEVELOPER))
        runtime_stream = await c.stream(await c.login(runtime_id))
        online = await developer.receive("status")
        self.assertEqual(online["payload"], {"user": runtime_id, "status": "1"})
        runtime = Runtime(runtime_stream, password, self.sim.info["knownHostsFile"]).start()
        self.addAsyncCleanup(runtime.stop)
        return developer, runtime

    async def point_tunnel_at(self, token, runtime_id, port):
        status, _, _, body = await self.clients.request("GET", "/api/v1/endpoint", token)
        tunnel = next(e for e in json.loads(body)["endpoints"] if e["runtime"] == runtime_id)["tunnels"][0]
        status, _, _, _ = await self.clients.request(
            "POST", f"/api/v1/endpoint/{runtime_id}/tunnel/{tunnel['id']}", token,
            {"id": tunnel["id"], "name": "Echo", "ip": "127.0.0.1", "port": str(port)})
        self.assertEqual(status, 200)
        return tunnel["id"]


class ConnectRoadTest(SimTestCase):
    async def test_bytes_cross_both_forwards_and_come_back_identical(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        token = await c.login(DEVELOPER)
        tunnel_id = await self.point_tunnel_at(token, RUNTIME, echo_port)
        developer, runtime = await self.developer_and_runtime()

        status, _, fresh, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
        self.assertEqual(status, 200, body)
        self.assertTrue(fresh)
        reply = json.loads(body)
        self.assertEqual(reply["port"], str(self.sim.info["sshPort"]))
        self.assertEqual([t["id"] for t in reply["tunnels"]], [tunnel_id])
        ssh_port = int(reply["tunnels"][0]["sshPort"])
        self.assertEqual(runtime.orders[0]["tunnels"][0]["sshPort"], str(ssh_port))
        self.assertEqual(runtime.orders[0]["pubKey"], reply["pubKey"])

        busy = await developer.receive("status")
        self.assertEqual(busy["payload"], {"user": RUNTIME, "status": "2"})
        told = await developer.receive("connected/")
        self.assertEqual(told["payload"], tunnel_id)
        # The address the runtime asked to listen on is kept as asked; the listener is on loopback anyway.
        runtime_session = next(s for s in await c.admin("/ssh-sessions") if s["listening"])
        self.assertEqual(runtime_session["bindRequests"], [["0.0.0.0", ssh_port]])

        ssh = await ssh_connect(self.sim, reply["pubKey"])
        self.addCleanup(ssh.close)
        listener = await ssh.forward_local_port("127.0.0.1", 0, "127.0.0.1", ssh_port)
        reader, writer = await asyncio.open_connection("127.0.0.1", listener.get_port())
        payload = bytes(range(256)) * 400
        writer.write(payload)
        await writer.drain()
        self.assertEqual(await asyncio.wait_for(reader.readexactly(len(payload)), DEADLINE), payload)
        writer.close()
        await developer.send("connected", tunnel_id)

        await developer.send("disconnected", {"id": RUNTIME})
        self.assertTrue((await asyncio.wait_for(runtime.task, DEADLINE)).startswith("disconnect/"))
        free = await developer.receive("status")
        self.assertEqual(free["payload"], {"user": RUNTIME, "status": "1"})
        # The connection's key ended with it.
        with self.assertRaises(asyncssh.PermissionDenied):
            await ssh_connect(self.sim, reply["pubKey"])

    async def test_a_half_closed_connection_still_carries_the_answer(self):
        # A client that says it has sent everything (EOF) and then reads the whole answer: the EOF crosses
        # both forwards, and the answer comes back before the connection ends.
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        token = await c.login(DEVELOPER)
        await self.point_tunnel_at(token, RUNTIME, echo_port)
        developer, runtime = await self.developer_and_runtime()
        status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        ssh = await ssh_connect(self.sim, reply["pubKey"])
        self.addCleanup(ssh.close)
        listener = await ssh.forward_local_port("127.0.0.1", 0, "127.0.0.1", int(reply["tunnels"][0]["sshPort"]))
        for size in (1, 300_000):
            reader, writer = await asyncio.open_connection("127.0.0.1", listener.get_port())
            payload = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
            writer.write(payload)
            writer.write_eof()
            self.assertEqual(await asyncio.wait_for(reader.read(), DEADLINE), payload, f"{size} bytes")
            writer.close()

    async def test_runtime_ending_the_connection_tells_the_developer(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        developer, runtime = await self.developer_and_runtime(RUNTIME_OPEN, "")
        status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_OPEN}/connect", token)
        self.assertEqual(status, 200, body)
        tag = (await developer.receive("connected/"))["topic"].split("/")[1]
        # Another runtime's key identifier, or none, ends nothing.
        for wrong in ({"id": RUNTIME}, {}, {"id": ""}):
            await runtime.stream.send("disconnected", wrong)
        await runtime.stream.send("password", "a message after them, to know they were handled")
        await self._wait_for(lambda: self._seen_in(RUNTIME_OPEN, "a message after them"))
        self.assertEqual(len(await c.admin("/connections")), 1)
        await runtime.stream.send("disconnected", {"id": RUNTIME_OPEN})
        self.assertEqual((await developer.receive("disconnect/"))["topic"], f"disconnect/{tag}")

    async def test_a_runtime_that_cannot_be_told_loses_its_ssh_session(self):
        # The connection ends while the runtime's stream cannot carry the disconnect order: its SSH session
        # ends with the connection, so that the runtime finds its connection gone.
        c = self.clients
        token = await c.login(DEVELOPER)
        for away in ("stalled", "closed"):
            developer, runtime = await self.developer_and_runtime(RUNTIME_OPEN, "")
            status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_OPEN}/connect", token)
            self.assertEqual(status, 200, body)
            await developer.send("connected", (await developer.receive("connected/"))["payload"])
            # The developer's session of the connection, which the service leaves to the developer.
            ssh = await ssh_connect(self.sim, json.loads(body)["pubKey"])
            self.addCleanup(ssh.close)
            if away == "stalled":
                await c.admin("/stall-stream", {"account": RUNTIME_OPEN})
                await developer.send("disconnected", {"id": RUNTIME_OPEN})
            else:
                self.assertEqual((await c.admin("/close-stream", {"account": RUNTIME_OPEN}))["closed"], 1)
                self.assertTrue((await developer.receive("disconnect/"))["topic"].startswith("disconnect/"), away)
            await asyncio.wait_for(runtime.ssh.wait_closed(), DEADLINE)
            await self._wait_for(lambda: self._no_connection_and_one_session())
            told = runtime.task.done() and runtime.task.exception() is None
            self.assertFalse(told, f"{away}: no disconnect order reached the runtime")
            ssh.close()
            await runtime.stop()
            await c.admin("/stall-stream", {"account": RUNTIME_OPEN, "stall": False})
            await c.admin("/close-stream", {"account": RUNTIME_OPEN})

    async def _no_connection_and_one_session(self):
        sessions = await self.clients.admin("/ssh-sessions")
        return not await self.clients.admin("/connections") and len(sessions) == 1 and not sessions[0]["listening"]

    async def _seen_in(self, account, text):
        return any(text in m["text"] for m in await self.clients.admin(f"/stream-messages?account={account}"))

    async def _wait_for(self, condition):
        async def poll():
            while not await condition():
                await asyncio.sleep(0.02)
        await asyncio.wait_for(poll(), DEADLINE)

    async def test_a_developer_that_leaves_a_tunnel_unanswered_loses_the_connection(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        await c.admin("/settings", {"developerTimeoutMs": 300})
        for answer in ("connected", None):
            developer, runtime = await self.developer_and_runtime(RUNTIME_OPEN, "")
            status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_OPEN}/connect", token)
            self.assertEqual(status, 200, body)
            told = await developer.receive("connected/")
            self.assertEqual((await c.admin("/connections"))[0]["awaitingDeveloper"], [told["payload"]])
            if answer:
                await developer.send(answer, told["payload"])
                await asyncio.sleep(0.6)  # past the deadline: an answered connection stays
                self.assertEqual((await c.admin("/connections"))[0]["awaitingDeveloper"], [])
                await developer.send("disconnected", {"id": RUNTIME_OPEN})
            else:
                self.assertEqual((await developer.receive("disconnect/"))["topic"],
                                 told["topic"].replace("connected/", "disconnect/"))
                self.assertEqual(await c.admin("/connections"), [])
            self.assertTrue((await asyncio.wait_for(runtime.task, DEADLINE)).startswith("disconnect/"))
            await runtime.stop()
            await c.admin("/close-stream", {"account": RUNTIME_OPEN})

    async def test_connect_reply_can_leave_out_the_url_and_bend_the_port(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        developer, runtime = await self.developer_and_runtime(RUNTIME_OPEN, "")
        await c.admin("/settings", {"omitUrl": True, "replyPort": "not a number"})
        status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_OPEN}/connect", token)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertNotIn("url", reply)
        self.assertEqual(reply["port"], "not a number")
        # The runtime's order is untouched.
        self.assertEqual(runtime.orders[0]["port"], str(self.sim.info["sshPort"]))

    async def test_a_virtual_runtime_serves_the_developer_alone(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        token = await c.login(DEVELOPER)
        tunnel_id = await self.point_tunnel_at(token, RUNTIME, echo_port)
        developer = await c.stream(token)
        for answer, password, expected in (("connected", "wrong", 401), ("silent", "secret", 504),
                                           ("error", "secret", 200), ("connected", "secret", 200)):
            await c.admin("/settings", {"runtimeTimeoutMs": 500 if answer == "silent" else 15000})
            await c.admin("/virtual-runtime", {"runtime": RUNTIME, "password": password, "answer": answer})
            while (await developer.receive("status"))["payload"]["status"] != "1":
                pass
            status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
            self.assertEqual(status, expected, answer)
        reply = json.loads(body)
        tag = (await c.admin("/connections"))[0]["tag"]
        async with await ssh_connect(self.sim, reply["pubKey"]) as ssh:
            reader, writer = await ssh.open_connection("127.0.0.1", int(reply["tunnels"][0]["sshPort"]))
            writer.write(b"virtual")
            self.assertEqual(await asyncio.wait_for(reader.readexactly(7), DEADLINE), b"virtual")
            writer.close()
            # The client's EOF reaches the target as EOF: the answer still comes back whole, then the end.
            reader, writer = await ssh.open_connection("127.0.0.1", int(reply["tunnels"][0]["sshPort"]))
            payload = bytes(range(256)) * 1000
            writer.write(payload)
            writer.write_eof()
            self.assertEqual(await asyncio.wait_for(reader.read(), DEADLINE), payload)
            writer.close()
        answers = [json.loads(m["text"]) for m in await c.admin(f"/stream-messages?account={RUNTIME}")
                   if m["direction"] == "in"]
        self.assertIn({"topic": "connected", "payload": tunnel_id}, answers)
        await c.admin("/virtual-runtime", {"runtime": RUNTIME, "online": False})
        while (await developer.receive("disconnect/"))["topic"] != f"disconnect/{tag}":
            pass

    async def test_connect_failures_answer_their_status(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        # Runtime without a stream.
        status, _, _, _ = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
        self.assertEqual(status, 503)
        # Endpoint that the account does not list.
        status, _, _, _ = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_FREE}/connect", token)
        self.assertEqual(status, 404)
        # Wrong password in the runtime's answer.
        developer, runtime = await self.developer_and_runtime(RUNTIME, "not the password")
        status, _, _, _ = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
        self.assertEqual(status, 401)
        await runtime.stop()
        # A runtime that never answers.
        await c.admin("/settings", {"runtimeTimeoutMs": 300})
        status, _, _, _ = await c.request("POST", f"/api/v1/endpoint/{RUNTIME}/connect", token)
        self.assertEqual(status, 504)


class RefusalTest(SimTestCase):
    async def test_requests_without_a_valid_token_get_403(self):
        c = self.clients
        for token in (None, "not-a-token"):
            for method, path in (("GET", "/api/v1/endpoint"), ("GET", "/"), ("DELETE", "/api/v1/session"),
                                 ("POST", f"/api/v1/endpoint/{RUNTIME}/connect")):
                base = self.sim.news_base if path == "/" else None
                status, _, _, _ = await c.request(method, path, token, base=base)
                self.assertEqual(status, 403, (method, path, token))

    async def test_stream_refusals_say_unauthorized(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        status, reason, _, _ = await c.request("GET", "/api/v1/stream", "wrong")
        self.assertEqual((status, reason), (401, "Unauthorized"))
        await c.admin("/refuse-stream", {"count": 1})
        headers = {"x-token": token, "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        async with c.http.get(self.sim.base + "/api/v1/stream", headers=headers, ssl=self.sim.tls) as response:
            self.assertEqual((response.status, response.reason), (401, "Unauthorized"))
        stream = await c.stream(token)  # the next upgrade goes through
        await stream.close()

    async def test_expired_token_is_refused_until_the_next_login(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        await c.admin("/expire-token", {"account": DEVELOPER})
        self.assertEqual((await c.request("GET", "/api/v1/endpoint", token))[0], 403)
        self.assertEqual((await c.request("GET", "/api/v1/endpoint", await c.login(DEVELOPER)))[0], 200)

    async def test_ssh_refuses_unknown_revoked_and_other_users_keys(self):
        c = self.clients
        granted = await c.admin("/ssh-key", {"format": "openssh-ed25519"})
        async with await ssh_connect(self.sim, granted["privateKey"]):
            pass
        stranger = asyncssh.generate_private_key("ssh-ed25519").export_private_key().decode()
        with self.assertRaises(asyncssh.PermissionDenied):
            await ssh_connect(self.sim, stranger)
        key = asyncssh.import_private_key(granted["privateKey"])
        with self.assertRaises(asyncssh.PermissionDenied):
            await asyncssh.connect("127.0.0.1", self.sim.info["sshPort"], username="root", client_keys=[key],
                                   known_hosts=self.sim.info["knownHostsFile"])
        await c.admin("/ssh-key/revoke", {"keyId": granted["keyId"]})
        with self.assertRaises(asyncssh.PermissionDenied):
            await ssh_connect(self.sim, granted["privateKey"])

    async def test_a_key_of_one_connection_opens_nothing_of_another(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        token = await c.login(DEVELOPER)
        developer = await c.stream(token)
        replies = {}
        for runtime_id, password in ((RUNTIME, "secret"), (RUNTIME_OPEN, "")):
            await self.point_tunnel_at(token, runtime_id, echo_port)
            runtime = Runtime(await c.stream(await c.login(runtime_id)), password, self.sim.info["knownHostsFile"])
            self.addAsyncCleanup(runtime.stop)
            runtime.start()
            await developer.receive("status")
            status, _, _, body = await c.request("POST", f"/api/v1/endpoint/{runtime_id}/connect", token)
            self.assertEqual(status, 200, body)
            replies[runtime_id] = json.loads(body)
        own = int(replies[RUNTIME]["tunnels"][0]["sshPort"])
        foreign = int(replies[RUNTIME_OPEN]["tunnels"][0]["sshPort"])
        async with await ssh_connect(self.sim, replies[RUNTIME]["pubKey"]) as ssh:
            reader, writer = await ssh.open_connection("127.0.0.1", own)
            writer.write(b"own port")
            self.assertEqual(await asyncio.wait_for(reader.readexactly(8), DEADLINE), b"own port")
            writer.close()
            for port in (foreign, echo_port):
                with self.assertRaises(asyncssh.ChannelOpenError, msg=str(port)):
                    await ssh.open_connection("127.0.0.1", port)
            with self.assertRaises(asyncssh.ChannelListenError):
                await ssh.forward_remote_port("0.0.0.0", foreign, "127.0.0.1", echo_port)

    async def test_direct_tcpip_reaches_only_loopback_tunnel_ports(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        granted = await c.admin("/ssh-key", {"format": "openssh-ed25519", "allowPorts": [echo_port]})
        async with await ssh_connect(self.sim, granted["privateKey"]) as ssh:
            for host, port in (("localhost", echo_port), ("127.0.0.2", echo_port), ("192.0.2.1", 80),
                               ("127.0.0.1", self.sim.info["httpsPort"]), ("127.0.0.1", self.sim.info["adminPort"])):
                with self.assertRaises(asyncssh.ChannelOpenError, msg=f"{host}:{port}"):
                    await ssh.open_connection(host, port)
            reader, writer = await ssh.open_connection("127.0.0.1", echo_port)
            writer.write(b"ping")
            self.assertEqual(await asyncio.wait_for(reader.readexactly(4), DEADLINE), b"ping")
            writer.close()


class EndpointsTest(SimTestCase):
    async def test_list_sends_scalars_as_strings_and_a_fresh_token_each_time(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        status, _, first, body = await c.request("GET", "/api/v1/endpoint", token)
        status2, _, second, _ = await c.request("GET", "/api/v1/endpoint", first)
        self.assertEqual((status, status2), (200, 200))
        self.assertNotIn(None, (first, second))
        self.assertNotEqual(first, second)
        reply = json.loads(body)
        self.assertEqual(reply["consumption"]["data"], {"total": "200", "remaining": "150"})
        endpoint = reply["endpoints"][0]
        self.assertEqual((endpoint["runtime"], endpoint["status"], endpoint["password"]), (RUNTIME, "0", True))
        self.assertEqual(endpoint["tunnels"][0]["port"], "5900")

    async def test_create_update_and_delete_answer_their_statuses(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        cases = [
            ("POST", "/api/v1/endpoint/ZZ-99999999", {"name": "x", "location": "y"}, 404),
            ("POST", f"/api/v1/endpoint/{RUNTIME_FREE}", {"password": "pw", "name": "Lathe", "location": "Ü"}, 200),
            ("POST", f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel", {"id": "", "name": "SSH", "ip": "10.0.0.5",
                                                                "port": "70000"}, 400),
            ("POST", f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel", {"id": "", "name": "SSH", "ip": "10.0.0.5",
                                                                "port": "22"}, 200),
            ("POST", "/api/v1/endpoint/ZZ-99999999/tunnel", {"id": "", "name": "a", "ip": "b", "port": "1"}, 404),
            ("POST", f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel/999", {"name": "a", "ip": "b", "port": "1"}, 404),
            ("DELETE", f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel/999", None, 404),
        ]
        for method, path, body, expected in cases:
            status, _, _, text = await c.request(method, path, token, body)
            self.assertEqual(status, expected, (method, path, text))
        status, _, _, text = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_FREE}", token, {"name": "Lathe 2"})
        endpoint = json.loads(text)
        self.assertEqual((endpoint["name"], endpoint["location"], endpoint["password"]), ("Lathe 2", "Ü", True))
        tunnel = endpoint["tunnels"][0]
        self.assertEqual((tunnel["port"], type(tunnel["serverPort"])), ("22", str))
        status, _, _, text = await c.request("POST", f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel/{tunnel['id']}",
                                             token, {"id": tunnel["id"], "name": "SSH", "ip": "10.0.0.6",
                                                     "port": 2222})
        self.assertEqual((status, json.loads(text)["port"]), (200, "2222"))
        for path in (f"/api/v1/endpoint/{RUNTIME_FREE}/tunnel/{tunnel['id']}", f"/api/v1/endpoint/{RUNTIME_FREE}"):
            self.assertEqual((await c.request("DELETE", path, token))[0], 204)
            self.assertEqual((await c.request("DELETE", path, token))[0], 404)

    async def test_news_answers_the_account_and_records_its_language(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        news = [{"id": "7", "level": "warning", "message": "Wartung è prevista"}]
        await c.admin("/news", {"account": DEVELOPER, "news": news})
        for lang in ("it", "en"):
            async with c.http.get(self.sim.news_base + "/", headers={"x-token": token, "x-lang": lang},
                                  ssl=self.sim.tls) as response:
                self.assertEqual(await response.json(), news)
                token = response.headers["x-token"]
        self.assertEqual([entry["lang"] for entry in await c.admin("/langs")], ["it", "en"])
        # The news host is neither the API host nor its port: a client that mixes them up gets 404.
        news_port, api_port = self.sim.info["newsPort"], self.sim.info["httpsPort"]
        for base in (f"https://localhost:{news_port}", f"https://news.localhost:{api_port}", self.sim.base):
            status, _, _, _ = await c.request("GET", "/", token, base=base)
            self.assertEqual(status, 404, base)
        status, _, _, _ = await c.request("GET", "/api/v1/endpoint", token, base=self.sim.news_base)
        self.assertEqual(status, 404)


class ControlsTest(SimTestCase):
    async def test_forced_answers_apply_to_the_next_matching_requests_only(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        await c.admin("/force", {"method": "GET", "path": "/api/v1/endpoint", "status": 503, "count": 2})
        await c.admin("/force", {"method": "GET", "path": "/api/v1/endpoint", "status": 200, "body": "not json"})
        await c.admin("/force", {"method": "GET", "path": "/api/v1/endpoint", "noToken": True})
        statuses = []
        for _ in range(5):
            status, _, fresh, text = await c.request("GET", "/api/v1/endpoint", token)
            statuses.append((status, fresh is not None, text == "not json"))
        self.assertEqual(statuses, [(503, False, False), (503, False, False), (200, True, True),
                                    (200, False, False), (200, True, False)])

    async def test_delay_and_dropped_connections(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        await c.admin("/force", {"path": "/api/v1/endpoint", "delayMs": 1500})
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(c.request("GET", "/api/v1/endpoint", token), 0.5)
        for drop in ("beforeReply", "midBody", "reset"):
            await c.admin("/force", {"path": "/api/v1/endpoint", "drop": drop})
            with self.assertRaises(aiohttp.ClientError, msg=drop):
                await c.request("GET", "/api/v1/endpoint", token)
        self.assertEqual((await c.request("GET", "/api/v1/endpoint", token))[0], 200)
        received = await c.admin("/requests?path=/api/v1/endpoint")
        self.assertEqual(len(received), 5)
        self.assertIn(["x-token", token], [[k.lower(), v] for k, v in received[-1]["headers"]])

    async def test_stream_controls_push_consume_and_close(self):
        c = self.clients
        developer = await c.stream(await c.login(DEVELOPER))
        message = {"topic": "connect/abc", "payload": {"whatever": "text"}}
        self.assertEqual((await c.admin("/push", {"account": DEVELOPER, "message": message}))["sent"], 1)
        self.assertEqual(await developer.receive(), message)
        consumption = {"data": {"total": "200", "remaining": "50"}, "time": {"total": "600", "remaining": "90"}}
        await c.admin("/consumption", {"account": DEVELOPER, "consumption": consumption})
        self.assertEqual(await developer.receive(), {"topic": "consumption", "payload": {"data": "50", "time": "90"}})
        await developer.send("disconnected", {"id": RUNTIME})
        self.assertEqual((await c.admin("/close-stream", {"account": DEVELOPER}))["closed"], 1)
        with self.assertRaises(AssertionError):
            await developer.receive()
        texts = [(m["direction"], json.loads(m["text"])["topic"]) for m in await c.admin("/stream-messages")]
        self.assertEqual(texts, [("out", "connect/abc"), ("out", "consumption"), ("in", "disconnected")])

    async def test_sessions_lists_who_is_logged_in_until_logout_or_expiry(self):
        c = self.clients
        developer = await c.login(DEVELOPER)
        await c.request("GET", "/api/v1/endpoint", developer)  # a second token of the same session
        runtime = await c.login(RUNTIME)
        self.assertEqual(await c.admin("/sessions"), [
            {"license": DEVELOPER, "role": "developer", "tokens": 2},
            {"license": RUNTIME, "role": "runtime", "tokens": 1}])
        self.assertEqual((await c.request("DELETE", "/api/v1/session", developer))[0], 204)
        self.assertEqual(await c.admin("/sessions"), [{"license": RUNTIME, "role": "runtime", "tokens": 1}])
        await c.admin("/expire-token", {"token": runtime})
        self.assertEqual(await c.admin("/sessions"), [])

    async def test_developer_gets_service_topics_in_every_frame_kind(self):
        c = self.clients
        token = await c.login(DEVELOPER)
        ws = await c.http.ws_connect(self.sim.base.replace("https", "wss") + "/api/v1/stream",
                                     headers={"x-token": token}, ssl=self.sim.tls, autoping=False)
        self.addAsyncCleanup(ws.close)
        cases = (({"topic": "connect"}, "text", aiohttp.WSMsgType.TEXT),
                 ({"topic": "connect", "tag": "t1"}, "text", aiohttp.WSMsgType.TEXT),
                 ({"topic": "error", "payload": "Something failed"}, "binary", aiohttp.WSMsgType.BINARY),
                 ({"topic": "error", "payload": "in pieces " * 40}, "fragmented", aiohttp.WSMsgType.TEXT))
        for order, frame, kind in cases:
            sent = await c.admin("/tell-developer", {"account": DEVELOPER, "frame": frame, "fragments": 4, **order})
            self.assertEqual(sent["sent"], 1)
            message = await asyncio.wait_for(ws.receive(), DEADLINE)
            self.assertEqual(message.type, kind, order)
            data = message.data if kind == aiohttp.WSMsgType.TEXT else message.data.decode()
            self.assertEqual(json.loads(data), sent["message"])

        # A stalled stream answers no ping and sends nothing, yet stays open; it comes back when resumed.
        self.assertEqual((await c.admin("/stall-stream", {"account": DEVELOPER}))["stalled"], 1)
        await ws.ping(b"are you there")
        await c.admin("/tell-developer", {"account": DEVELOPER, "topic": "connect"})
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(ws.receive(), 1.0)
        await c.admin("/stall-stream", {"account": DEVELOPER, "stall": False})
        message = await asyncio.wait_for(ws.receive(), DEADLINE)
        self.assertEqual((message.type, message.data), (aiohttp.WSMsgType.PONG, b"are you there"))

    async def test_rekey_acts_on_idle_sessions_only(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        granted = await c.admin("/ssh-key", {"format": "openssh-ed25519", "allowPorts": [echo_port]})
        ssh = await ssh_connect(self.sim, granted["privateKey"])
        self.addCleanup(ssh.close)
        reader, writer = await ssh.open_connection("127.0.0.1", echo_port)
        with self.assertRaises(AssertionError) as refused:
            await c.admin("/rekey-ssh", {"keyId": granted["keyId"]})
        self.assertIn("409", str(refused.exception))
        writer.close()
        await self._idle(granted["keyId"])
        self.assertEqual(len((await c.admin("/rekey-ssh", {"keyId": granted["keyId"]}))["rekeyed"]), 1)
        # The session goes on after the key exchange.
        reader, writer = await ssh.open_connection("127.0.0.1", echo_port)
        writer.write(b"after the re-key")
        self.assertEqual(await asyncio.wait_for(reader.readexactly(16), DEADLINE), b"after the re-key")
        writer.close()
        self.assertEqual((await c.admin("/ssh-sessions"))[0]["rekeys"], 1)

    async def _idle(self, key_id):
        for _ in range(DEADLINE * 50):
            if all(s["channels"] == 0 for s in await self.clients.admin("/ssh-sessions")
                   if s["keyId"] == key_id):
                return
            await asyncio.sleep(0.02)
        self.fail("the session kept its channels")

    async def test_connections_a_remote_forward_carried_end_with_the_forward_or_its_session(self):
        c = self.clients
        server, echo_port = await echo_server()
        self.addCleanup(server.close)
        for how in ("cancel", "kill"):
            runtime_key = await c.admin("/ssh-key", {"format": "openssh-ed25519"})
            developer_key = await c.admin("/ssh-key", {"format": "openssh-ed25519"})
            runtime = await ssh_connect(self.sim, runtime_key["privateKey"])
            self.addCleanup(runtime.close)
            port = await asyncio.get_running_loop().run_in_executor(None, free_port)
            listener = await runtime.forward_remote_port("0.0.0.0", port, "127.0.0.1", echo_port)
            developer = await ssh_connect(self.sim, developer_key["privateKey"])
            self.addCleanup(developer.close)
            reader, writer = await developer.open_connection("127.0.0.1", listener.get_port())
            writer.write(b"carried")
            self.assertEqual(await asyncio.wait_for(reader.readexactly(7), DEADLINE), b"carried")
            if how == "cancel":
                listener.close()
            else:
                await c.admin("/kill-ssh", {"keyId": runtime_key["keyId"], "abort": True})
            # The developer's channel ends: no byte, then the end of the stream, well within the deadline.
            self.assertEqual(await asyncio.wait_for(reader.read(), 5), b"", how)
            writer.close()
            developer.close()

    async def test_ssh_sessions_can_be_stalled_killed_and_forwards_refused(self):
        c = self.clients
        granted = await c.admin("/ssh-key", {"format": "openssh-ed25519"})
        ssh = await ssh_connect(self.sim, granted["privateKey"])
        self.addCleanup(ssh.close)
        free = await asyncio.get_running_loop().run_in_executor(None, free_port)
        await c.admin("/refuse-forward", {"port": free})
        with self.assertRaises(asyncssh.ChannelListenError):
            await ssh.forward_remote_port("0.0.0.0", free, "127.0.0.1", 9)
        listener = await ssh.forward_remote_port("0.0.0.0", free, "127.0.0.1", 9)
        self.assertEqual((await c.admin("/ssh-sessions"))[0]["listening"], [free])
        listener.close()
        await listener.wait_closed()
        self.assertTrue(await wait_until(lambda: c.admin("/ssh-sessions"), lambda s: s[0]["listening"] == []))
        self.assertEqual((await c.admin("/stall-ssh", {"keyId": granted["keyId"]}))["stalled"], 1)
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(ssh.forward_remote_port("0.0.0.0", 0, "127.0.0.1", 9), 1.0)
        self.assertEqual((await c.admin("/kill-ssh", {"keyId": granted["keyId"]}))["killed"], 1)
        await asyncio.wait_for(ssh.wait_closed(), DEADLINE)

    async def test_connections_to_targets_end_with_the_developers_session(self):
        c = self.clients
        # A target that reads nothing: a connection closed only gracefully would wait to flush to it for good.
        held = []

        async def hold(reader, writer):
            writer.transport.pause_reading()
            held.append(writer)

        target = await asyncio.start_server(hold, "127.0.0.1", 0)
        self.addCleanup(target.close)
        self.addCleanup(lambda: [writer.transport.abort() for writer in held])
        target_port = target.sockets[0].getsockname()[1]
        for how in ("kill", "close"):
            granted = await c.admin("/ssh-key", {"format": "openssh-ed25519", "allowPorts": [target_port]})
            ssh = await ssh_connect(self.sim, granted["privateKey"])
            self.addCleanup(ssh.abort)
            for _ in range(2):
                _, writer = await ssh.open_connection("127.0.0.1", target_port)
                writer.write(b"x" * (4 << 20))
            # The stand-in's connections to the target are stuck with bytes the target does not read.
            self.assertTrue(await wait_until(lambda: asyncio.sleep(0, target_connections(target_port)),
                                             lambda found: len(found) == 2 and all(found)), how)
            if how == "kill":
                await c.admin("/kill-ssh", {"keyId": granted["keyId"], "abort": True})
            else:
                ssh.abort()
            self.assertTrue(await wait_until(lambda: asyncio.sleep(0, target_connections(target_port)),
                                             lambda found: not found, deadline=3), how)


class RestartTest(unittest.TestCase):
    def test_a_stand_in_killed_comes_up_again_on_its_ports_at_once(self):
        first = Sim()
        info = first.info
        ports = {"https": info["httpsPort"], "news": info["newsPort"], "ssh": info["sshPort"],
                 "admin": info["adminPort"]}
        try:
            held = accepted_connections(first)
            os.kill(first.process.pid, signal.SIGKILL)
            first.process.wait(DEADLINE)
            # Our ends close after the stand-in's: its ends of these connections wait in TIME_WAIT.
            for connection in held:
                connection.close()
        finally:
            first.stop()
        second = Sim(ports=ports)  # raises when it cannot start
        try:
            self.assertEqual({name: second.info[f"{name}Port"] for name in ports}, ports)
        finally:
            second.stop()


def accepted_connections(sim):
    """One connection the stand-in has accepted on each of its ports."""
    info = sim.info
    held = []
    ssh = socket.create_connection(("127.0.0.1", info["sshPort"]), DEADLINE)
    held.append(ssh)
    ssh.settimeout(DEADLINE)
    if not ssh.recv(64).startswith(b"SSH-"):
        raise AssertionError("no SSH banner")
    for port in (info["httpsPort"], info["newsPort"]):
        plain = socket.create_connection(("127.0.0.1", port), DEADLINE)
        held.append(sim.tls.wrap_socket(plain, server_hostname="localhost"))  # the handshake needs the accept
    admin = socket.create_connection(("127.0.0.1", info["adminPort"]), DEADLINE)
    held.append(admin)
    admin.sendall(f"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nx-admin-token: {sim.admin_token}\r\n\r\n".encode())
    admin.settimeout(DEADLINE)
    if not admin.recv(64).startswith(b"HTTP/1.1 200"):
        raise AssertionError("no answer from the admin interface")
    return held


def target_connections(port):
    """Established connections on this machine towards 127.0.0.1:port, each as whether it has unsent bytes."""
    found = []
    with open("/proc/net/tcp") as lines:
        next(lines)
        for line in lines:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port and fields[3] == "01":
                found.append(int(fields[4].split(":")[0], 16) > 0)
    return found


async def wait_until(fetch, condition, deadline=DEADLINE):
    """Asks again every 20 ms until the condition holds for what fetch returns, at most deadline seconds."""
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while loop.time() < end:
        if condition(await fetch()):
            return True
        await asyncio.sleep(0.02)
    return False


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_putty_key(text):
    """Reads an unencrypted PuTTY key file, checks its MAC and returns the public blob and the private key."""
    lines = text.splitlines()
    version = int(lines[0].split(":")[0].rsplit("-", 1)[1])
    algorithm = lines[0].split(": ")[1]
    fields = {}
    index = 1
    while index < len(lines):
        name, value = lines[index].split(": ", 1)
        if name.endswith("-Lines"):
            count = int(value)
            fields[name] = base64.b64decode("".join(lines[index + 1:index + 1 + count]))
            index += count + 1
        else:
            fields[name] = value
            index += 1
    assert fields["Encryption"] == "none"

    def string(data):
        data = data.encode() if isinstance(data, str) else data
        return struct.pack(">I", len(data)) + data

    mac_data = b"".join(string(x) for x in (algorithm, "none", fields["Comment"], fields["Public-Lines"],
                                            fields["Private-Lines"]))
    if version == 2:
        expected = hmac.new(hashlib.sha1(b"putty-private-key-file-mac-key").digest(), mac_data, "sha1")
    else:
        expected = hmac.new(b"", mac_data, "sha256")
    assert fields["Private-MAC"] == expected.hexdigest(), "PuTTY MAC does not match"
    return algorithm, fields["Public-Lines"], fields["Private-Lines"]


def parse_strings(blob):
    out = []
    while blob:
        (length,) = struct.unpack(">I", blob[:4])
        out.append(blob[4:4 + length])
        blob = blob[4 + length:]
    return out


def private_key_from_putty(algorithm, public_blob, private_blob):
    public = parse_strings(public_blob)
    private = parse_strings(private_blob)
    if algorithm == "ssh-ed25519":
        key = ed25519.Ed25519PrivateKey.from_private_bytes(private[0])
        return asyncssh.import_private_key(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    if algorithm == "ssh-rsa":
        e, n = (int.from_bytes(x, "big") for x in public[1:3])
        d, p, q, iqmp = (int.from_bytes(x, "big") for x in private)
        numbers = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), iqmp, rsa.RSAPublicNumbers(e, n))
        return asyncssh.import_private_key(numbers.private_key().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    if algorithm == "ecdsa-sha2-nistp256":
        value = int.from_bytes(private[0], "big")
        key = ec.derive_private_key(value, ec.SECP256R1())
        return asyncssh.import_private_key(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    raise ValueError(algorithm)


class KeyFormatTest(SimTestCase):
    async def test_every_key_format_authenticates_as_ovik(self):
        c = self.clients
        for key_format in ("openssh-ed25519", "openssh-rsa", "openssh-ec", "pem-rsa", "pem-ec", "pem-dsa",
                           "putty2-ed25519", "putty2-rsa", "putty3-ed25519", "putty3-rsa", "putty3-ec"):
            with self.subTest(key_format):
                granted = await c.admin("/ssh-key", {"format": key_format})
                text = granted["privateKey"]
                options = {}
                if key_format.startswith("putty"):
                    version = 2 if key_format.startswith("putty2") else 3
                    self.assertTrue(text.startswith(f"PuTTY-User-Key-File-{version}: "))
                    key = private_key_from_putty(*read_putty_key(text))
                    self.assertEqual(key.export_public_key().split()[1],
                                     granted["publicKey"].encode().split()[1])
                    text = key.export_private_key().decode()
                elif key_format.startswith("pem"):
                    kind = key_format.split("-")[1].upper()
                    self.assertTrue(text.startswith(f"-----BEGIN {kind} PRIVATE KEY-----"), text[:40])
                    if kind == "DSA":
                        options["signature_algs"] = ["ssh-dss"]
                else:
                    self.assertTrue(text.startswith("-----BEGIN OPENSSH PRIVATE KEY-----"))
                async with await ssh_connect(self.sim, text, **options):
                    pass

    async def test_connections_hand_out_keys_in_the_chosen_format(self):
        c = self.clients
        await c.admin("/settings", {"keyFormat": "putty3-ed25519"})
        token = await c.login(DEVELOPER)
        developer, runtime = await self.developer_and_runtime(RUNTIME_OPEN, "")
        runtime.task.cancel()  # this runtime only receives the order
        stream = runtime.stream
        connect = asyncio.get_running_loop().create_task(
            c.request("POST", f"/api/v1/endpoint/{RUNTIME_OPEN}/connect", token))
        order = await stream.receive("connect/")
        self.assertTrue(order["payload"]["pubKey"].startswith("PuTTY-User-Key-File-3: ssh-ed25519"))
        for tunnel in order["payload"]["tunnels"]:
            await stream.send("connected", tunnel["id"])
        status, _, _, body = await asyncio.wait_for(connect, DEADLINE)
        self.assertEqual(status, 200)
        read_putty_key(json.loads(body)["pubKey"])


if __name__ == "__main__":
    unittest.main()
