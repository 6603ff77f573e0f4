"""Python's websockets (Debian python3-websockets) through the built Pontrel."""
import asyncio
import select
import socket
import time
import unittest

import websockets

import harness


class WebsocketsClient(harness.RelayCase, unittest.IsolatedAsyncioTestCase):
    def target(self, serve=harness.echo):
        t = harness.Target(serve)
        self.addCleanup(t.close)
        return t

    async def receive_bytes(self, ws, length):
        """Messages until their bytes add up to `length`: each target read is one message."""
        parts = []
        total = 0
        while total < length:
            message = await asyncio.wait_for(ws.recv(), harness.WAIT_S)
            parts.append(message)
            total += len(message.encode() if isinstance(message, str) else message)
        return parts

    async def test_binary_round_trip(self):
        t = self.target()
        sent = bytes(range(256)) * 2000
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d&encoding=binary" % t.port)) as ws:
            await ws.send(sent)
            parts = await self.receive_bytes(ws, len(sent))
        self.assertTrue(all(isinstance(p, bytes) for p in parts))
        self.assertEqual(b"".join(parts), sent)

    async def test_text_round_trip_stays_valid_utf8(self):
        t = self.target()
        sent = "Grüße € 😀 ж " * 30000
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d&encoding=text" % t.port)) as ws:
            await ws.send(sent)
            parts = await self.receive_bytes(ws, len(sent.encode()))
        self.assertTrue(all(isinstance(p, str) for p in parts))
        self.assertEqual("".join(parts), sent)

    async def test_a_character_split_across_two_target_reads_arrives_whole(self):
        def split(target, conn):
            conn.sendall(b"\xe2\x82")
            time.sleep(0.1)
            conn.sendall(b"\xac!")
            time.sleep(5)

        t = self.target(split)
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d" % t.port)) as ws:
            parts = await self.receive_bytes(ws, len("€!".encode()))
        self.assertEqual("".join(parts), "€!")

    async def test_hextext(self):
        def send(target, conn):
            conn.sendall(b"\x41\x0f")
            time.sleep(5)

        t = self.target(send)
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d&encoding=hextext" % t.port)) as ws:
            self.assertEqual(await asyncio.wait_for(ws.recv(), harness.WAIT_S), "410F")

    async def test_ping_is_answered(self):
        t = self.target()
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d" % t.port)) as ws:
            pong = await ws.ping(b"abc")
            await asyncio.wait_for(pong, harness.WAIT_S)

    async def test_first_of_several_subprotocols(self):
        t = self.target()
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d" % t.port),
                                      subprotocols=["first", "second"]) as ws:
            self.assertEqual(ws.subprotocol, "first")

    async def test_close_from_the_client_ends_the_target(self):
        t = self.target()
        ws = await websockets.connect(self.relay.url("target=127.0.0.1:%d" % t.port))
        await ws.close(code=1000, reason="bye")
        self.assertEqual(ws.close_code, 1000)
        self.assertEqual(ws.close_reason, "bye")
        self.assertTrue(await asyncio.get_running_loop().run_in_executor(None, t.ended.wait, harness.WAIT_S))

    async def test_close_from_the_target(self):
        def leave(target, conn):
            time.sleep(0.05)

        t = self.target(leave)
        async with websockets.connect(self.relay.url("target=127.0.0.1:%d" % t.port)) as ws:
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), harness.WAIT_S)
        self.assertEqual(ws.close_code, 1005)

    async def test_an_invalid_resource_is_refused(self):
        with self.assertRaises(Exception):
            await websockets.connect("ws://127.0.0.1:%d/other" % self.relay.port, open_timeout=harness.WAIT_S)


class ClientThatNeverAnswers(harness.RelayCase, unittest.TestCase):
    """A plain socket that opens the WebSocket and then neither reads nor answers a close."""

    def test_is_closed_by_the_relay_within_the_close_limit_after_its_target_went_away(self):
        t = harness.Target(lambda target, conn: conn.sendall(b"hi"))  # then it closes
        self.addCleanup(t.close)
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=harness.WAIT_S)
        self.addCleanup(s.close)
        s.sendall(("GET /agent?target=127.0.0.1:%d&encoding=binary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % t.port).encode())
        # The relay's end of the stream shows without reading anything of it.
        waiter = select.poll()
        waiter.register(s, select.POLLRDHUP)
        events = waiter.poll(harness.WAIT_S * 1000)
        self.assertTrue(events and events[0][1] & select.POLLRDHUP, "the relay kept the connection open")
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        self.assertTrue(received.startswith(b"HTTP/1.1 101"))
        self.assertTrue(received.endswith(b"\x82\x02hi\x88\x00"), received)


if __name__ == "__main__":
    unittest.main()
