"""Runs the built Pontrel program on loopback beside TCP targets of the test's own."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# Every wait is bounded by this, so a fault fails the test instead of hanging it.
WAIT_S = 30.0


def held_port():
    """A port held from its choice until the socket is closed: bound with SO_REUSEADDR and never
    listening, so that no other socket is given it while the relay's listener binds beside it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    return s


class Pontrel:
    """The program from a directory of its own, with a Pontrel.ini that names a port held for it
    until it stops."""

    def __init__(self):
        binary = os.environ["PONTREL_BIN"]
        self.dir = tempfile.mkdtemp(prefix="pontrel-py-")
        program = os.path.join(self.dir, "Pontrel")
        shutil.copy(binary, program)
        self.hold = held_port()
        self.port = self.hold.getsockname()[1]
        with open(os.path.join(self.dir, "Pontrel.ini"), "w") as ini:
            ini.write("[Pontrel]\nPort=%d\n" % self.port)
        self.log_path = os.path.join(self.dir, "stderr")
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ, PONTREL_LOG_STDERR="1")
        self.process = subprocess.Popen([program], cwd="/", env=env, stderr=self.log_file,
                                        stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if not self._wait_listening():
            self.process.kill()
            self.process.wait()
            self.log_file.close()
            log = self.log()
            self.hold.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("Pontrel did not start: " + log)

    def _wait_listening(self):
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def url(self, query):
        return "ws://127.0.0.1:%d/agent?%s" % (self.port, query)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Stops it as the service manager would; returns its exit code."""
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.log_file.close()
        # What it said stays readable after its directory is gone.
        self.last_log = self.log()
        self.hold.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


class Target:
    """A TCP target on loopback; serve(conn) runs on a thread for each connection."""

    def __init__(self, serve):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.received = bytearray()
        self.ended = threading.Event()
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(self, conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()
        for c in self.connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def echo(target, conn):
    """Sends back what it reads and keeps a copy."""
    while True:
        data = conn.recv(65536)
        if not data:
            target.ended.set()
            return
        target.received += data
        conn.sendall(data)


class RelayCase:
    """Mixed into a test case: one Pontrel for the class, stopped cleanly at its end."""

    @classmethod
    def setUpClass(cls):
        cls.relay = Pontrel()

    @classmethod
    def tearDownClass(cls):
        code = cls.relay.stop()
        assert code == 0, cls.relay.last_log
