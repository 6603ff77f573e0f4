"""A hixie-76 client of our own (no maintained one exists) through the built Pontrel."""
import hashlib
import socket
import struct
import time
import unittest

import harness

KEY1 = "4 @1  46546xW%0l 1 5"
KEY2 = "12998 5 Y3 1  .P00"
KEY3 = b"^n:ds[4U"


def expected_answer(key1, key2, key3):
    """The draft's rule: each key's digits as a number, divided by its count of blanks."""
    def part(key):
        return int("".join(c for c in key if c.isdigit())) // key.count(" ")
    return hashlib.md5(struct.pack(">II", part(key1), part(key2)) + key3).digest()


class Hixie76Client(harness.RelayCase, unittest.TestCase):
    def connect(self, target, encoding="text"):
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=harness.WAIT_S)
        self.addCleanup(s.close)
        request = ("GET /agent?target=127.0.0.1:%d&encoding=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   "Upgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://example.com\r\n"
                   "Sec-WebSocket-Key1: %s\r\nSec-WebSocket-Key2: %s\r\n\r\n"
                   % (target.port, encoding, self.relay.port, KEY1, KEY2)).encode() + KEY3
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(1)
        head = answer.decode()
        challenge = self.read(s, 16)
        return s, head, challenge

    def read(self, s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_frame(self, s):
        start = self.read(s, 1)
        self.assertEqual(start, b"\x00")
        payload = b""
        while True:
            b = self.read(s, 1)
            self.assertEqual(len(b), 1, "the stream ended inside a frame")
            if b == b"\xff":
                return payload
            payload += b

    def test_handshake_answer_and_text_echo(self):
        t = harness.Target(harness.echo)
        self.addCleanup(t.close)
        s, head, challenge = self.connect(t)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        self.assertIn("\r\nSec-WebSocket-Origin: http://example.com\r\n", head)
        self.assertIn("\r\nSec-WebSocket-Location: ws://127.0.0.1:%d/agent?" % self.relay.port, head)
        self.assertEqual(challenge, expected_answer(KEY1, KEY2, KEY3))
        self.assertEqual(challenge, b"8jKS'y:G*Co,Wxa-")
        s.sendall(b"\x00hello\xff")
        self.assertEqual(self.read_frame(s), b"hello")
        self.assertEqual(bytes(t.received), b"hello")

    def test_a_0xff_byte_from_the_target_does_not_break_the_framing(self):
        def send(target, conn):
            conn.sendall(b"A\xffB")
            time.sleep(5)

        t = harness.Target(send)
        self.addCleanup(t.close)
        s, _, _ = self.connect(t)
        self.assertEqual(self.read_frame(s), "A\ufffdB".encode())

    def test_closing_frames(self):
        t = harness.Target(harness.echo)
        self.addCleanup(t.close)
        s, _, _ = self.connect(t)
        s.sendall(b"\xff\x00")
        self.assertEqual(self.read(s, 3), b"\xff\x00")  # the echo, then the end of the stream
        self.assertTrue(t.ended.wait(harness.WAIT_S))

    def test_a_target_that_closes_sends_the_closing_frame(self):
        t = harness.Target(lambda target, conn: None)
        self.addCleanup(t.close)
        s, _, _ = self.connect(t)
        self.assertEqual(self.read(s, 2), b"\xff\x00")


if __name__ == "__main__":
    unittest.main()
