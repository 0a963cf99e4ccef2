"""A client, a CGI program or a proxied upstream that does not read must not make the
server hold what the other side sends: the server's resident size stays bounded while
the reader stalls, and every byte still arrives, in order, once it reads. Upstreams are
only servers this test starts on 127.0.0.1."""
# labels: threads
import hashlib
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from engine_process import (Upstream, read_to_end, resident_bytes, run_in_own_network_namespace, start_server,
                            stop_server)

TIMEOUT = 20
STALL_SECONDS = 1.5
BLOCK = bytes(range(256)) * 4096  # 1 MiB
OUTPUT_BLOCKS = 200
BODY_SIZE = 50 * 1024 * 1024
# What the server's resident size may grow by while a reader stalls: far below what the
# other side sends, far above the relay limits.
OUTPUT_GROWTH_LIMIT = 100 * 1024 * 1024
BODY_GROWTH_LIMIT = BODY_SIZE // 2
# A sanitizer runtime keeps freed blocks in a quarantine (256 MB by default) that counts as
# resident; a small one keeps the bounds above meaningful there. Plain builds ignore it.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=16"]))

# 200 MiB of output; the program ends when its output is all taken.
BIG_OUTPUT = ("#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
              "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
              "block = bytes(range(256)) * 4096\nfor _ in range(%d):\n    out.write(block)\n" % OUTPUT_BLOCKS)
# Sleeps before reading its input, then reports what it read.
SLOW_READER = ("#!/usr/bin/python3\nimport hashlib, os, sys, time\ntime.sleep(%s)\n"
               "left = int(os.environ['CONTENT_LENGTH'])\nsha = hashlib.sha256()\n"
               "while left > 0:\n    piece = sys.stdin.buffer.read(min(left, 1 << 20))\n"
               "    if not piece:\n        break\n    sha.update(piece)\n    left -= len(piece)\n"
               "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n%%s %%d' %% "
               "(sha.hexdigest(), int(os.environ['CONTENT_LENGTH']) - left))\n" % STALL_SECONDS)


def read_reply(sock, expect_body):
    """Reads the reply head and then the body to the end of the stream; returns the head,
    the body's length and whether the body equals expect_body (compared block by block)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return data, 0, False
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    got = hashlib.sha256(body)
    length = len(body)
    buf = bytearray(1 << 20)
    while True:
        n = sock.recv_into(buf)
        if n == 0:
            break
        got.update(memoryview(buf)[:n])
        length += n
    return head, length, got.digest() == hashlib.sha256(expect_body).digest()


class RelayBackPressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="relay_root_")
        for name, text in (("big.cgi", BIG_OUTPUT), ("slow_reader.cgi", SLOW_READER)):
            path = os.path.join(cls.root, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "document_root": cls.root,
                                           "cgi_pattern": "**.cgi$", "enable_proxy": "yes"})

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.root)

    def connect(self):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        return c

    def assert_bounded_while_stalled(self, before, limit):
        """Watches the server's resident size for the stall; returns the largest seen."""
        most = 0
        deadline = time.time() + STALL_SECONDS
        while time.time() < deadline:
            most = max(most, resident_bytes(self.proc.pid))
            time.sleep(0.05)
        self.assertLess(most - before, limit,
                        "resident %d MB while the reader stalls" % (most >> 20))
        return most

    def output_to_a_stalled_client(self, request):
        before = resident_bytes(self.proc.pid)
        c = self.connect()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(request)
        self.assert_bounded_while_stalled(before, OUTPUT_GROWTH_LIMIT)
        return read_reply(c, BLOCK * OUTPUT_BLOCKS)

    def body_to_a_stalled_reader(self, request_head, reader_done):
        """Sends a BODY_SIZE body on a thread while the reader sleeps; returns the reply."""
        body = os.urandom(BODY_SIZE)
        before = resident_bytes(self.proc.pid)
        c = self.connect()
        sender = threading.Thread(target=lambda: c.sendall(request_head + body), daemon=True)
        sender.start()
        self.assert_bounded_while_stalled(before, BODY_GROWTH_LIMIT)
        sender.join(TIMEOUT)
        self.assertFalse(sender.is_alive())
        reply = reader_done(c)
        return reply, "%s %d" % (hashlib.sha256(body).hexdigest(), len(body))

    def test_cgi_output_to_a_client_that_does_not_read(self):
        head, length, same = self.output_to_a_stalled_client(
            b"GET /big.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertEqual(length, len(BLOCK) * OUTPUT_BLOCKS)
        self.assertTrue(same, "every byte, in order")

    def test_body_to_a_cgi_program_that_reads_late(self):
        head = b"POST /slow_reader.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY_SIZE

        out, want = self.body_to_a_stalled_reader(head, read_to_end)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:200])
        self.assertEqual(out.partition(b"\r\n\r\n")[2].decode(), want)

    def test_upstream_download_to_a_client_that_does_not_read(self):
        def serve(conn, head, rest):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(BLOCK) * OUTPUT_BLOCKS))
            for _ in range(OUTPUT_BLOCKS):
                conn.sendall(BLOCK)

        up = Upstream(serve, TIMEOUT)
        self.addCleanup(up.close)
        head, length, same = self.output_to_a_stalled_client(
            b"GET http://127.0.0.1:%d/big HTTP/1.1\r\nHost: x\r\n\r\n" % up.port)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertEqual(length, len(BLOCK) * OUTPUT_BLOCKS)
        self.assertTrue(same, "every byte, in order")
        up.thread.join(TIMEOUT)
        self.assertIsNone(up.result)

    def test_body_to_an_upstream_that_reads_late(self):
        def serve(conn, head, rest):
            time.sleep(STALL_SECONDS)
            sha = hashlib.sha256(rest)
            left = BODY_SIZE - len(rest)
            while left > 0:
                piece = conn.recv(min(left, 1 << 20))
                if not piece:
                    break
                sha.update(piece)
                left -= len(piece)
            text = b"%s %d" % (sha.hexdigest().encode(), BODY_SIZE - left)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))

        up = Upstream(serve, TIMEOUT)
        self.addCleanup(up.close)
        head = (b"POST http://127.0.0.1:%d/sink HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                % (up.port, BODY_SIZE))

        out, want = self.body_to_a_stalled_reader(head, read_to_end)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:200])
        self.assertEqual(out.partition(b"\r\n\r\n")[2].decode(), want)


if __name__ == "__main__":
    # Its proxy relays to upstreams of its own: none of it may reach past this machine.
    run_in_own_network_namespace()
    unittest.main()
