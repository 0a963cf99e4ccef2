"""Listings of a large directory under load: clients that leave, clients that hold their
listing unread, and listings asked for by datagram. The server's own figures (CPU time,
resident size, descriptors) show what the load costs it."""

import contextlib
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402

TIMEOUT = 30
# Long names: a listing holds every name until its last row, so a few thousand bytes of
# names per client make the cost of each listing plain without a huge fixture.
ENTRIES = 30000
NAME_TAIL = "n" * 100
# Names that take most of the room a listing is given as it starts, but fit it.
MID_ENTRIES = 7000
SMALL = b"small file\n"


def make_tree():
    base = tempfile.mkdtemp(prefix="listing_load_")
    os.makedirs(os.path.join(base, "big"))
    os.makedirs(os.path.join(base, "few"))
    os.makedirs(os.path.join(base, "mid"))
    for i in range(ENTRIES):
        os.close(os.open(os.path.join(base, "big", "%05d-%s" % (i, NAME_TAIL)), os.O_CREAT | os.O_WRONLY, 0o644))
    for i in range(MID_ENTRIES):
        os.close(os.open(os.path.join(base, "mid", "%05d-%s" % (i, NAME_TAIL)), os.O_CREAT | os.O_WRONLY, 0o644))
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(base, "few", name), "wb") as f:
            f.write(b"x")
    with open(os.path.join(base, "small.txt"), "wb") as f:
        f.write(SMALL)
    return base


def status_of(reply):
    line = reply.split(b"\r\n", 1)[0]
    return int(line.split(b" ")[1]) if line.startswith(b"HTTP/1.1 ") else 0


def get(port, target):
    """(status, body as sent) of one GET on its own connection."""
    reply = engine_process.raw_request(
        port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode(), TIMEOUT)
    return status_of(reply), reply.partition(b"\r\n\r\n")[2]


def peek(sock, marker):
    """What waits unread in the socket, once it holds the marker; else b"". Never waits
    (a socket with a time-out would wait that long for the first byte, MSG_DONTWAIT or
    not)."""
    timeout = sock.gettimeout()
    sock.settimeout(0)
    try:
        waiting = sock.recv(4096, socket.MSG_PEEK)
    except BlockingIOError:
        return b""
    finally:
        sock.settimeout(timeout)
    return waiting if marker in waiting else b""


def wait_for(condition, limit=TIMEOUT):
    """Polls condition() until it holds or the limit passes; its last value."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


class ListingsUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = make_tree()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base)

    def start(self, *options):
        proc, port = engine_process.launch(["listening_port=127.0.0.1:0", "document_root=" + self.base, *options])
        self.addCleanup(engine_process.stop_server, proc)
        return proc.pid, port

    def full_listing_cpu(self, pid, port):
        """The server's CPU time for one whole listing of big/, read to its end."""
        before = engine_process.cpu_seconds(pid)
        status, body = get(port, "/big/")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"), body[-100:])
        return engine_process.cpu_seconds(pid) - before

    def test_listings_for_clients_that_left_stop_at_once(self):
        pid, port = self.start()
        one_listing = self.full_listing_cpu(pid, port)
        descriptors = engine_process.descriptor_count(pid)
        rss_before = engine_process.resident_bytes(pid)
        cpu_before = engine_process.cpu_seconds(pid)
        clients = 60
        peak = rss_before
        for _ in range(clients):
            with socket.create_connection(("127.0.0.1", port), TIMEOUT) as s:
                s.sendall(b"GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n")
            peak = max(peak, engine_process.resident_bytes(pid))

        def settled():
            nonlocal peak
            peak = max(peak, engine_process.resident_bytes(pid))
            return engine_process.descriptor_count(pid) <= descriptors
        self.assertTrue(wait_for(settled), "descriptors held: %d" % engine_process.descriptor_count(pid))
        spent = engine_process.cpu_seconds(pid) - cpu_before
        # Each gone client costs a pass or two of its listing, not the listing: sixty of
        # them cost less than a few whole listings (read, sorted, sent).
        self.assertLess(spent, 5 * one_listing + 0.2, "%.2f s for %d gone clients, %.2f s for one listing"
                        % (spent, clients, one_listing))
        # Their names were never all held: a listing of big/ holds over 3 MiB of them.
        self.assertLess(peak - rss_before, 32 << 20)
        # The server goes on serving.
        self.assertEqual(get(port, "/small.txt"), (200, SMALL))

    def test_listings_beyond_the_servers_bound_get_503(self):
        # A bound of a few MiB, reached by a few clients; the engine's own is sized
        # the same way, past what ordinary use holds.
        bound_mib = 8
        pid, port = self.start("--listing-mib", str(bound_mib))
        rss_before = engine_process.resident_bytes(pid)
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        refused = None
        # Clients that ask for a listing and read none of it: each listing, once sorted,
        # holds all its names (most of a MiB) while its rows wait for room.
        for _ in range(80):
            client = engine_process.slow_client(port, TIMEOUT)
            held.append(client)
            client.sendall(b"GET /mid/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            first = wait_for(lambda: peek(client, b"\r\n\r\n"))
            if status_of(first) == 503:
                refused = held.pop()
                break
            self.assertEqual(status_of(first), 200)
            self.assertTrue(wait_for(lambda: peek(client, b"<tr><td><a href=")), "no row came")
        self.assertIsNotNone(refused, "eighty listings held at once")
        # Refused before its head, with nothing of a listing in it, and told when to
        # ask again.
        reply = engine_process.read_to_end(refused, TIMEOUT)
        refused.close()
        self.assertRegex(reply, rb"^HTTP/1.1 503 [^\r]*\r\n(?:[^\r]+\r\n)*Retry-After: 5\r\n")
        self.assertNotIn(b"<tr>", reply)
        self.assertGreaterEqual(len(held), 2)
        # A sanitizer's allocator keeps what is freed for a while.
        if not engine_process.sanitizer_runtime(pid):
            self.assertLess(engine_process.resident_bytes(pid) - rss_before, (bound_mib + 16) << 20)
        # While the bound is taken, other requests are served and the listing is
        # refused again.
        self.assertEqual(get(port, "/small.txt"), (200, SMALL))
        self.assertEqual(get(port, "/mid/")[0], 503)
        # Once the holders leave, their names are given back and listings are made again.
        for c in held:
            c.close()
        held.clear()
        self.assertTrue(wait_for(lambda: get(port, "/mid/")[0] == 200))
        status, body = get(port, "/mid/")
        self.assertEqual(body.count(b"<tr><td><a href="), MID_ENTRIES)
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"))

    def test_a_datagram_costs_at_most_a_share_of_a_listing(self):
        udp_port = free_udp_port()
        pid, port = self.start("listening_port=127.0.0.1:0,udp://127.0.0.1:%d" % udp_port)
        one_listing = self.full_listing_cpu(pid, port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(TIMEOUT)

            def ask(target):
                s.sendto(b"GET %s HTTP/1.1\r\n\r\n" % target, ("127.0.0.1", udp_port))

            def take_until(pattern):
                got = []
                while not got or pattern not in got[-1]:
                    got.append(s.recv(65536))
                return got

            # A small directory's page comes whole, one datagram per piece.
            ask(b"/few/")
            page = b"".join(take_until(b"0\r\n\r\n"))
            self.assertEqual(status_of(page), 200)
            self.assertRegex(page, rb'(?s)a\.txt</a>.*b\.txt</a>.*\r\n0\r\n\r\n$')
            # A large one costs one share each: the server stays the others', the page
            # ends unfinished.
            before = engine_process.cpu_seconds(pid)
            datagrams = 20
            for _ in range(datagrams):
                ask(b"/big/")
                self.assertEqual(status_of(take_until(b"HTTP/1.1 ")[-1]), 200)
            # Served once the last datagram's work is done: the thread is one.
            self.assertEqual(get(port, "/small.txt"), (200, SMALL))
            spent = engine_process.cpu_seconds(pid) - before
            self.assertLess(spent, one_listing, "%.2f s for %d datagrams, %.2f s for one listing"
                            % (spent, datagrams, one_listing))
            s.settimeout(0.2)
            rest = []
            with contextlib.suppress(socket.timeout):
                while len(rest) < 10000:
                    rest.append(s.recv(65536))
            self.assertNotIn(b"0\r\n\r\n", rest, "a page came whole")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
