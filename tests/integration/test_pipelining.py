"""A client that pipelines far ahead of its replies against a real engine_server: the
server stops reading while replies wait to be sent and reads on as they drain, so its
resident size stays bounded while the client stalls, and a client that then reads gets
every reply, in order, with no reset."""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402

TIMEOUT = 60
STALL_SECONDS = 1.5
FILE_SIZE = 32 * 1024
REQUESTS = 4000
PAD = 8000
# The requests sent while the client reads nothing come to 32 MB, far more than the
# system buffers take in; the server itself may hold only a few pieces of them.
GROWTH_LIMIT = 12 * 1024 * 1024
# A sanitizer runtime keeps freed blocks in a quarantine (256 MB by default) that counts as
# resident; a small one keeps the bound meaningful there. Plain builds ignore it.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=4"]))


def read_replies(sock, limit):
    """Reads replies with a Content-Length until the peer closes; returns their status
    lines and body lengths."""
    replies = []
    buf = bytearray()
    skip = 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        buf += piece
        while True:
            if skip:
                n = min(skip, len(buf))
                del buf[:n]
                skip -= n
                if skip:
                    break
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            head = bytes(buf[:end]).decode("latin-1").split("\r\n")
            del buf[:end + 4]
            length = next(int(line.split(":", 1)[1]) for line in head
                          if line.lower().startswith("content-length:"))
            replies.append((head[0], length))
            skip = length
    return replies


class FarAheadPipelining(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pipelining_")
        with open(os.path.join(self.root, "f.bin"), "wb") as f:
            f.write(b"f" * FILE_SIZE)
        self.proc, self.port = engine_process.start_server({"listening_port": "127.0.0.1:0",
                                                            "document_root": self.root})

    def tearDown(self):
        engine_process.stop_server(self.proc)
        shutil.rmtree(self.root)

    def test_every_reply_arrives_and_memory_stays_bounded(self):
        request = b"GET /f.bin HTTP/1.1\r\nX-Pad: " + b"p" * PAD + b"\r\n\r\n"
        last = b"GET /f.bin HTTP/1.1\r\nConnection: close\r\n\r\n"
        stream = request * (REQUESTS - 1) + last
        warm = engine_process.raw_request(self.port, last)
        self.assertTrue(warm.startswith(b"HTTP/1.1 200 OK\r\n"))
        before = engine_process.resident_bytes(self.proc.pid)

        sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        errors = []

        def send_all():
            try:
                sock.sendall(stream)
            except OSError as e:
                errors.append(e)

        sender = threading.Thread(target=send_all, daemon=True)
        sender.start()
        # The client reads nothing for a while: the server must not take in all it sends.
        time.sleep(STALL_SECONDS)
        grown = engine_process.resident_bytes(self.proc.pid) - before
        self.assertLess(grown, GROWTH_LIMIT)

        replies = read_replies(sock, TIMEOUT)
        sender.join(TIMEOUT)
        self.assertEqual(errors, [])
        self.assertEqual(len(replies), REQUESTS)
        self.assertEqual(set(replies), {("HTTP/1.1 200 OK", FILE_SIZE)})


if __name__ == "__main__":
    unittest.main()
