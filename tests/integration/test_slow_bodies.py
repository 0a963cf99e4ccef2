"""Clients that send a request body a byte now and then against real engine_servers: once
the head is taken, the body must keep up the engine's least rate after a grace, so the
servers give their descriptors back and end the programs behind such requests, while
bodies sent slowly but steadily (to a program, a PUT and a consuming handler) are served
whole. This test waits out the grace once (about 40 s); CTest runs it alongside the
others."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402
from dav_support import REALM, digest_authorization, md5sum_line  # noqa: E402

SOURCE = os.environ.get("RLV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TIMEOUT = 10
USER, PASSWORD = "slowuser", "slow-pass"
SLOW_LENGTH = 100000
DRIP_SECONDS = 2.0
SLOW_PROGRAMS = 5
SLOW_UPLOADS = 5
SLOW_HANDLER_BODIES = 20
# Past the grace: a pass of the poll loop, a drip and the first pass after the head may
# come in between.
MARGIN_SECONDS = 8
STEADY_PIECE = 4096
# How long the server may take to end and reap what the closed requests held.
SETTLE_SECONDS = 15
# Reads exactly its body, as a program must: its input ends only with its request.
COUNTING_PROGRAM = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                    "head -c \"$CONTENT_LENGTH\" | wc -c\n")


def constant(name):
    with open(os.path.join(SOURCE, "engine", "request_intake.h")) as f:
        return int(re.search(r"%s = (\d+);" % name, f.read()).group(1))


def is_closed(sock):
    """True once the server has ended the connection (end of stream or reset)."""
    try:
        while True:
            if sock.recv(65536) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


class SlowBodies(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="slow_bodies_")
        # Removed after the servers have stopped (cleanups run last first).
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "www")
        os.makedirs(os.path.join(self.root, "up"))
        with open(os.path.join(self.root, "count.cgi"), "w") as f:
            f.write(COUNTING_PROGRAM)
        os.chmod(os.path.join(self.root, "count.cgi"), 0o755)
        with open(os.path.join(self.tmp, "dav.htpasswd"), "w") as f:
            f.write(md5sum_line(USER, REALM, PASSWORD))
        # The engine's own services (programs, uploads), and a handler that consumes bodies.
        self.services, self.services_port = engine_process.start_server(
            {"listening_port": "127.0.0.1:0", "document_root": self.root, "auth_domain": REALM,
             "dav_auth_file": os.path.join(self.tmp, "dav.htpasswd")})
        self.addCleanup(engine_process.stop_server, self.services)
        self.handler, self.handler_port = engine_process.start_server({"listening_port": "127.0.0.1:0"},
                                                                      ("--handler", "sink"))
        self.addCleanup(engine_process.stop_server, self.handler)

    def figures(self, proc):
        pid = proc.pid
        return {"programs": len(engine_process.children_of(pid)),
                "threads": len(os.listdir("/proc/%d/task" % pid)),
                "descriptors": engine_process.descriptor_count(pid)}

    def open_request(self, port, method, path, length):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        head = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n" % (method, path, length)
        if method == "PUT":
            head += "Authorization: %s\r\n" % digest_authorization("PUT", path, USER, PASSWORD)
        s.sendall((head + "\r\n").encode())
        return s

    def warm_up(self):
        """One of each request, so that whatever a first program or upload sets up counts
        in the resting figures."""
        body = b"w" * 10
        s = self.open_request(self.services_port, "POST", "/count.cgi", len(body))
        s.sendall(body)
        self.assertTrue(engine_process.read_to_end(s, TIMEOUT).endswith(b"\r\n\r\n10\n"))
        s.close()
        s = self.open_request(self.services_port, "PUT", "/up/warm.bin", len(body))
        s.sendall(body)
        self.assertIn(b" 20", engine_process.read_to_end(s, TIMEOUT).split(b"\r\n")[0])
        s.close()
        os.remove(os.path.join(self.root, "up", "warm.bin"))
        s = self.open_request(self.handler_port, "POST", "/sink", len(body))
        s.sendall(body)
        self.assertIn(b"received=10\n", engine_process.read_to_end(s, TIMEOUT))
        s.close()

    def at_rest(self, proc):
        last = None
        for _ in range(SETTLE_SECONDS * 4):
            now = self.figures(proc)
            if now == last and now["programs"] == 0:
                return now
            last = now
            time.sleep(0.25)
        return now

    def back_at_rest(self, proc, rest):
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            now = self.figures(proc)
            if now == rest or time.monotonic() > deadline:
                return now
            time.sleep(0.1)

    def test_late_bodies_are_closed_and_steady_ones_served(self):
        grace = constant("BODY_GRACE_SECONDS")
        rate = constant("MIN_BODY_BYTES_PER_SECOND")
        self.assertLess(rate * DRIP_SECONDS, STEADY_PIECE, "the steady clients keep the rate")
        self.warm_up()
        rest = {proc.pid: self.at_rest(proc) for proc in (self.services, self.handler)}

        slow = ([self.open_request(self.services_port, "POST", "/count.cgi", SLOW_LENGTH)
                 for _ in range(SLOW_PROGRAMS)] +
                [self.open_request(self.services_port, "PUT", "/up/slow%d.bin" % i, SLOW_LENGTH)
                 for i in range(SLOW_UPLOADS)] +
                [self.open_request(self.handler_port, "POST", "/sink", SLOW_LENGTH)
                 for _ in range(SLOW_HANDLER_BODIES)])
        started = time.monotonic()
        for s in slow:
            s.setblocking(False)
        # The steady clients keep sending past the time the slow ones are closed.
        steady_seconds = grace + MARGIN_SECONDS - 2
        steady_length = STEADY_PIECE * steady_seconds
        steady = {"program": self.open_request(self.services_port, "POST", "/count.cgi", steady_length),
                  "upload": self.open_request(self.services_port, "PUT", "/up/steady.bin", steady_length),
                  "handler": self.open_request(self.handler_port, "POST", "/sink", steady_length)}

        piece = 0
        open_ones = list(slow)
        closed_at = []
        next_drip = started
        while time.monotonic() < started + grace + MARGIN_SECONDS and (open_ones or piece < steady_seconds):
            now = time.monotonic()
            if piece < steady_seconds and now >= started + piece:
                for name, s in steady.items():
                    s.sendall(bytes([ord("a") + piece % 26]) * STEADY_PIECE)
                piece += 1
            if now >= next_drip:
                for s in open_ones:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
                next_drip += DRIP_SECONDS
            still = [s for s in open_ones if not is_closed(s)]
            closed_at += [now - started] * (len(open_ones) - len(still))
            open_ones = still
            time.sleep(0.1)
        self.assertEqual(len(open_ones), 0, "late bodies still open after the grace and the margin")
        self.assertGreaterEqual(min(closed_at), grace - 2, "closed before the grace was out")
        self.assertEqual(piece, steady_seconds)

        expected = b"".join(bytes([ord("a") + i % 26]) * STEADY_PIECE for i in range(steady_seconds))
        program_reply = engine_process.read_to_end(steady["program"], TIMEOUT)
        self.assertTrue(program_reply.endswith(b"\r\n\r\n%d\n" % steady_length))
        self.assertIn(b" 20", engine_process.read_to_end(steady["upload"], TIMEOUT).split(b"\r\n")[0])
        self.assertIn(b"received=%d\n" % steady_length, engine_process.read_to_end(steady["handler"], TIMEOUT))
        for s in list(steady.values()) + slow:
            s.close()
        with open(os.path.join(self.root, "up", "steady.bin"), "rb") as f:
            self.assertTrue(f.read() == expected, "the steady upload is whole")

        # The servers' own figures: the late requests' descriptors, programs and relay
        # threads are all given back, and no upload left a temporary file.
        for proc in (self.services, self.handler):
            self.assertEqual(self.back_at_rest(proc, rest[proc.pid]), rest[proc.pid])
        self.assertEqual(os.listdir(os.path.join(self.root, "up")), ["steady.bin"])


if __name__ == "__main__":
    unittest.main()
