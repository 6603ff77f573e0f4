"""The built Pontrel at its descriptor limit: a client beyond it waits without the relay spinning,
and is relayed as soon as a relay closes."""
import os
import resource
import select
import socket
import time
import unittest

import harness

REQUEST = ("GET /agent?target=127.0.0.1:%d&encoding=binary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n")
RELAYS = 8


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return os.listdir("/proc/%d/fd" % pid)


def browser_connections(pid, port):
    """Connections on the relay's port that the relay still holds a descriptor of."""
    held = set()
    for fd in descriptors(pid):
        try:
            held.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] != "0A" and "socket:[%s]" % fields[9] in held:
                count += 1
    return count


def open_relay(port, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_S)
    s.sendall((REQUEST % target_port).encode())
    return s


def answered(s, timeout):
    """Whether the handshake answer arrives within `timeout` seconds."""
    ready, _, _ = select.select([s], [], [], timeout)
    if not ready:
        return False
    return s.recv(65536).startswith(b"HTTP/1.1 101")


class DescriptorLimit(harness.RelayCase, unittest.TestCase):
    def test_a_client_beyond_the_limit_waits_without_spinning_and_is_relayed_when_a_relay_closes(self):
        target = harness.Target(harness.echo)
        self.addCleanup(target.close)
        pid = self.relay.process.pid
        relays = [open_relay(self.relay.port, target.port)]
        self.addCleanup(relays[0].close)
        self.assertTrue(answered(relays[0], harness.WAIT_S))
        # Once the start's probes of the port are closed, the relay holds its own descriptors and
        # this relay's two (browser and target): room for exactly RELAYS relays.
        end = time.monotonic() + harness.WAIT_S
        while browser_connections(pid, self.relay.port) != 1 and time.monotonic() < end:
            time.sleep(0.01)
        limit = len(descriptors(pid)) + 2 * (RELAYS - 1)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        # Given back before the stop, after the closes below: the stop may come before the relay
        # has seen them, and a sanitizer build's vptr check probes a vtable through a pipe, so with
        # fewer than two descriptors free it takes a sound object for a broken one and aborts.
        self.addCleanup(resource.prlimit, pid, resource.RLIMIT_NOFILE, (soft, hard))
        for _ in range(RELAYS - 1):
            s = open_relay(self.relay.port, target.port)
            self.addCleanup(s.close)
            self.assertTrue(answered(s, harness.WAIT_S), "a relay within the limit was not answered")
            relays.append(s)

        # One more: the kernel queues it, the relay has no descriptor to take it with.
        before = cpu_seconds(pid)
        extra = open_relay(self.relay.port, target.port)
        self.addCleanup(extra.close)
        self.assertFalse(answered(extra, 1.0), "answered beyond the descriptor limit")
        spent = cpu_seconds(pid) - before
        self.assertLess(spent, 0.25, "the relay used %.2f s of CPU in 1 s while at its limit" % spent)

        # A relay's two descriptors come free with its close: the waiting client is taken at once,
        # well before the relay's own retry would.
        relays.pop().close()
        start = time.monotonic()
        self.assertTrue(answered(extra, harness.WAIT_S), "the waiting client was not relayed")
        self.assertLess(time.monotonic() - start, 1.0)
        extra.sendall(b"\x82\x84\x00\x00\x00\x00ping")  # a masked binary frame
        ready, _, _ = select.select([extra], [], [], harness.WAIT_S)
        self.assertTrue(ready)
        self.assertEqual(extra.recv(65536), b"\x82\x04ping")


if __name__ == "__main__":
    unittest.main()
