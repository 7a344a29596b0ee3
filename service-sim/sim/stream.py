"""The event stream at /api/v1/stream: who is online, and sending messages to the clients of an account."""

import asyncio
import itertools
import json

from aiohttp import WSMsgType, web

from .rest import empty_reply


class Stream:
    ids = itertools.count(1)

    def __init__(self, session, ws, transport):
        self.id = next(Stream.ids)
        self.session = session
        self.license = session.license
        self.role = session.role
        self.ws = ws
        self.transport = transport
        self.stalled = False


class Hub:
    def __init__(self, service):
        self.service = service
        self.state = service.state
        self.streams = []

    def streams_of(self, license_id):
        return [s for s in self.streams if s.license == license_id]

    def runtime_stream(self, key):
        streams = [s for s in self.streams_of(key) if s.role == "runtime"]
        return streams[-1] if streams else None

    def developer_streams(self, account_id):
        return [s for s in self.streams_of(account_id) if s.role == "developer"]

    async def send(self, stream, message, frame="text", fragments=3):
        """Sends one message as a text frame, a binary frame, or a text message split into `fragments`
        frames (a first text frame and continuation frames). A stalled stream sends nothing."""
        text = message if isinstance(message, str) else json.dumps(message, ensure_ascii=False,
                                                                   separators=(",", ":"))
        self.state.record_stream(stream.license, "out" if not stream.stalled else "held", text)
        if stream.stalled:
            return False
        try:
            if frame == "binary":
                await stream.ws.send_bytes(text.encode())
            elif frame == "fragmented":
                self._send_fragments(stream, text.encode(), fragments)
            else:
                await stream.ws.send_str(text)
            return True
        except (ConnectionError, RuntimeError):
            return False

    @staticmethod
    def _send_fragments(stream, data, fragments):
        if stream.transport is None or stream.transport.is_closing() or not hasattr(stream.transport, "write"):
            raise ConnectionError("stream closed")
        count = max(1, min(int(fragments), len(data) or 1))
        size = -(-len(data) // count) if data else 0
        pieces = [data[i:i + size] for i in range(0, len(data), size)] if data else [b""]
        for index, piece in enumerate(pieces):
            opcode = 0x1 if index == 0 else 0x0  # text, then continuation
            fin = 0x80 if index == len(pieces) - 1 else 0
            head = bytearray([fin | opcode])
            if len(piece) < 126:
                head.append(len(piece))
            elif len(piece) < 65536:
                head += bytes([126]) + len(piece).to_bytes(2, "big")
            else:
                head += bytes([127]) + len(piece).to_bytes(8, "big")
            # Server frames go unmasked; one write each, so that no other frame lands in between.
            stream.transport.write(bytes(head) + piece)

    def stall(self, stream, stalled):
        """A stalled stream stays open but neither reads (no pongs, no messages) nor sends."""
        stream.stalled = stalled
        if stream.transport is not None and hasattr(stream.transport, "pause_reading"):
            (stream.transport.pause_reading if stalled else stream.transport.resume_reading)()

    async def send_to_license(self, license_id, message):
        sent = 0
        for stream in self.streams_of(license_id):
            sent += await self.send(stream, message)
        return sent

    async def push_status(self, key):
        status = self.service.broker.status(key)
        message = {"topic": "status", "payload": {"user": key, "status": str(status)}}
        for account in self.state.accounts_listing(key):
            for stream in self.developer_streams(account.id):
                await self.send(stream, message)

    def schedule_status(self, key):
        asyncio.get_running_loop().create_task(self.push_status(key))

    async def handle(self, request):
        session = self.state.session_of(request.headers.get("x-token"))
        if session is None:
            return empty_reply(401, reason="Unauthorized")
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        stream = Stream(session, ws, request.transport)
        self.streams.append(stream)
        if stream.role == "runtime":
            await self.push_status(stream.license)
        try:
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    self.state.record_stream(stream.license, "in", message.data)
                    await self.service.broker.on_message(stream, message.data)
                elif message.type == WSMsgType.BINARY:
                    self.state.record_stream(stream.license, "in", message.data.decode("utf-8", "replace"))
        finally:
            self.streams.remove(stream)
            if stream.role == "runtime" and self.runtime_stream(stream.license) is None:
                await self.service.broker.runtime_gone(stream.license)
                await self.push_status(stream.license)
        return ws

    async def close_streams(self, license_id=None, abort=False, code=1000):
        closed = 0
        for stream in list(self.streams):
            if license_id is None or stream.license == license_id:
                closed += 1
                if abort:
                    stream.transport.abort()
                else:
                    await stream.ws.close(code=code)
        return closed
