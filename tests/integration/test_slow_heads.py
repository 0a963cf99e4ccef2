"""Clients that send a request head a byte now and then against a real engine_server: the
head must be whole within the engine's head time from its first byte, so the server
gives their descriptors back, while a kept-alive connection that sends nothing stays.
This test waits out the head time once (about half a minute); CTest runs it alongside
the others."""
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402

SOURCE = os.environ.get("RLV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TIMEOUT = 10
SLOW_CLIENTS = 200
DRIP_SECONDS = 2.0
# Past the head time: a pass of the poll loop, and a drip, may come in between.
GRACE_SECONDS = 10


def head_seconds():
    with open(os.path.join(SOURCE, "engine", "request_intake.h")) as f:
        return int(re.search(r"REQUEST_HEAD_SECONDS = (\d+);", f.read()).group(1))


def is_closed(sock):
    """True once the server has ended the connection (end of stream or reset)."""
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class SlowHeads(unittest.TestCase):
    def setUp(self):
        self.proc, self.port = engine_process.start_server({"listening_port": "127.0.0.1:0"},
                                                           ("--handler", "echo"))

    def tearDown(self):
        engine_process.stop_server(self.proc)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        return s

    def test_heads_not_whole_in_time_are_closed(self):
        limit = head_seconds()
        idle = self.connect()
        idle.sendall(b"GET /first HTTP/1.1\r\n\r\n")
        reply = b""
        while not reply.endswith(b"0\r\n\r\n"):
            piece = idle.recv(4096)
            self.assertTrue(piece, "the first reply never came")
            reply += piece
        # Counted with the kept-alive connection open (and whatever the first accept set up).
        baseline = engine_process.descriptor_count(self.proc.pid)
        slow = [self.connect() for _ in range(SLOW_CLIENTS)]
        for s in slow:
            s.sendall(b"GET /slow HTTP/1.1\r\n")
            s.setblocking(False)
        deadline = time.monotonic() + limit + GRACE_SECONDS
        open_ones = list(slow)
        while open_ones and time.monotonic() < deadline:
            for s in open_ones:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            time.sleep(DRIP_SECONDS)
            open_ones = [s for s in open_ones if not is_closed(s)]
        self.assertEqual(len(open_ones), 0, "connections still open after the head time")
        # The server's own count: the slow clients' descriptors are all given back.
        for _ in range(50):
            if engine_process.descriptor_count(self.proc.pid) <= baseline:
                break
            time.sleep(0.1)
        self.assertLessEqual(engine_process.descriptor_count(self.proc.pid), baseline)
        # The kept-alive connection awaited no head: it is still served.
        idle.sendall(b"GET /again HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertIn(b"uri=/again\n", engine_process.read_to_end(idle, TIMEOUT))


if __name__ == "__main__":
    unittest.main()
