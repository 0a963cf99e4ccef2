"""What clients get when many open a folder at once: every listing comes whole (its head,
one row per entry, the last chunk), or is refused with 503 before its head; none ends
after its 200. Rows cover small and large directories, clients that read at full speed
and clients that read only a while after they ask, one and two serving threads, and the
server's resident size while it serves them."""

import os
import selectors
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402

# Every wait of a row ends by this deadline.
ROW_SECONDS = 120
# Directory sizes; each entry is a file with a 20-byte name.
SIZES = (5, 250, 300, 1000, 100000)
NAME_LENGTH = 20
# A stalled client asks, waits this long with a small receive window, then reads.
STALL_SECONDS = 1
ROW_MARK = b"<tr><td><a href="

FULL, STALLED = "full", "stalled"

# (entries, clients at once, how they read, serving threads). Rows are picked so the
# table's cost stays in seconds: each listing of 100,000 entries is about half a second of
# the server's time (several under a sanitizer), so those rows have at most twelve
# clients; the others reach the concurrency ordinary browsers and ab put on a folder.
ROWS = (
    (5, 1, FULL, 1),
    (5, 200, FULL, 2),
    (250, 40, STALLED, 1),
    (300, 200, FULL, 1),
    (300, 200, STALLED, 2),
    (1000, 40, FULL, 1),
    (1000, 40, STALLED, 2),
    (100000, 1, FULL, 1),
    (100000, 12, STALLED, 1),
    (100000, 6, FULL, 2),
)


def directory_name(entries):
    return "d%d" % entries


# A memory file system, where there is one, makes the 100,000 names in a second or two.
SHM = "/dev/shm"


def make_tree():
    base = tempfile.mkdtemp(prefix="listing_table_", dir=SHM if os.path.isdir(SHM) else None)
    for entries in SIZES:
        folder = os.path.join(base, directory_name(entries))
        os.mkdir(folder)
        for i in range(entries):
            os.mknod(os.path.join(folder, ("%08d" % i).ljust(NAME_LENGTH, "n")))
    return base


def dechunk(body):
    """(rows, whole) of a chunked listing body: whole once its last chunk has come."""
    rows = 0
    at = 0
    while True:
        line_end = body.find(b"\r\n", at)
        if line_end < 0:
            return rows, False
        try:
            size = int(body[at:line_end].split(b";")[0], 16)
        except ValueError:
            return rows, False
        if size == 0:
            return rows, body[line_end + 2:] == b"\r\n"
        chunk = body[line_end + 2:line_end + 2 + size]
        if len(chunk) < size or body[line_end + 2 + size:line_end + 4 + size] != b"\r\n":
            return rows, False
        rows += chunk.count(ROW_MARK)
        at = line_end + 4 + size


class Client:
    def __init__(self, port, target):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.request = b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode()
        self.pieces = []
        self.ended = False

    def outcome(self):
        """(status, rows, whole, Retry-After present) of what came."""
        head, _, body = b"".join(self.pieces).partition(b"\r\n\r\n")
        line = head.split(b"\r\n", 1)[0]
        status = int(line.split(b" ")[1]) if line.startswith(b"HTTP/1.1 ") else 0
        rows, whole = dechunk(body) if status == 200 else (0, False)
        return status, rows, whole, b"\r\nRetry-After: " in head


def run_clients(pid, port, target, count, reading):
    """Opens `count` connections at once, asks each for the target, and reads them as
    `reading` says. Result: (clients, peak resident bytes of the server meanwhile)."""
    clients = [Client(port, target) for _ in range(count)]
    deadline = time.monotonic() + ROW_SECONDS
    read_from = time.monotonic() + (STALL_SECONDS if reading == STALLED else 0)
    asked = []
    peak = 0
    with selectors.DefaultSelector() as sel:
        for c in clients:
            sel.register(c.sock, selectors.EVENT_WRITE, c)
        while not all(c.ended for c in clients) and time.monotonic() < deadline:
            peak = max(peak, engine_process.resident_bytes(pid))
            if time.monotonic() >= read_from:
                for c in asked:
                    sel.register(c.sock, selectors.EVENT_READ, c)
                asked.clear()
            for key, events in sel.select(0.05):
                c = key.data
                if events & selectors.EVENT_WRITE:
                    c.sock.send(c.request)
                    sel.unregister(c.sock)
                    asked.append(c)
                    continue
                try:
                    got = c.sock.recv(262144)
                except ConnectionResetError:
                    got = b""
                if got:
                    c.pieces.append(got)
                else:
                    sel.unregister(c.sock)
                    c.ended = True
    for c in clients:
        c.sock.close()
    return clients, peak


class ListingTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = make_tree()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base)

    def test_every_listing_is_whole(self):
        for entries, count, reading, threads in ROWS:
            name = "%d entries, %d %s clients, %d thread(s)" % (entries, count, reading, threads)
            with self.subTest(name):
                proc, port = engine_process.launch(["--threads", str(threads), "listening_port=127.0.0.1:0",
                                                    "document_root=" + self.base])
                try:
                    self.check_row(proc.pid, port, entries, count, reading)
                finally:
                    engine_process.stop_server(proc)

    def check_row(self, pid, port, entries, count, reading):
        # The server's resident size once it has served a listing, whose peak it is
        # compared with.
        clients, _ = run_clients(pid, port, "/%s/" % directory_name(SIZES[0]), 1, FULL)
        self.assertEqual(clients[0].outcome(), (200, SIZES[0], True, False))
        target = "/%s/" % directory_name(entries)
        rss_before = engine_process.resident_bytes(pid)
        clients, peak = run_clients(pid, port, target, count, reading)
        self.assertTrue(all(c.ended for c in clients), "replies still open after %d s" % ROW_SECONDS)
        outcomes = {}
        for c in clients:
            outcome = c.outcome()
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        self.assertEqual(outcomes, {(200, entries, True, False): count})
        # What a listing holds is its names and ids (about 30 bytes an entry here) and
        # its client's queue and buffers; nothing of it is the page. A sanitizer's
        # allocator keeps what is freed for a while: its resident size tells nothing.
        if engine_process.sanitizer_runtime(pid):
            return
        held = peak - rss_before
        self.assertLess(held, count * (entries * 64 + (256 << 10)) + (16 << 20), "%d MiB held" % (held >> 20))


if __name__ == "__main__":
    unittest.main()
