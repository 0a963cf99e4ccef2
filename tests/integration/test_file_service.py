"""The engine's file service end to end: an engine_server on 127.0.0.1 serving a
temporary tree, talked to with raw sockets, python's http.client and curl."""

import calendar
import contextlib
import email.utils
import html.parser
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402

BUILD = os.environ.get("RLV_BUILD_DIR", "build")
TIMEOUT = 5


class Server:
    """One engine_server process; its first output line is the bound port."""

    def __init__(self, *options):
        self.proc, self.port = engine_process.launch(["listening_port=127.0.0.1:0", *options],
                                                     env=dict(os.environ, TZ="UTC"))

    def stop(self):
        engine_process.stop_server(self.proc)

    def exchange(self, request, read_until_close=True):
        """Sends raw request bytes; returns everything received until the server
        closes (or the time-out passes)."""
        with socket.create_connection(("127.0.0.1", self.port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            s.sendall(request)
            chunks = []
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                chunks.append(data)
                if not read_until_close:
                    break
            return b"".join(chunks)

    def get(self, target, headers=(), method="GET"):
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % (method, target)
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        return split_reply(self.exchange(head.encode("latin-1")))

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "--max-time", str(TIMEOUT), *args],
                             capture_output=True, check=False, timeout=TIMEOUT * 2)
        return out.stdout

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def split_reply(raw):
    """(status, [(name, value)...], body) of one reply."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
    return status, headers, body


def dechunk(body):
    # Read by position: a page of thousands of chunks is not copied once per chunk.
    parts, at = [], 0
    while at < len(body):
        line_end = body.index(b"\r\n", at)
        size = int(body[at:line_end], 16)
        if size == 0:
            break
        parts.append(body[line_end + 2:line_end + 2 + size])
        at = line_end + 2 + size + 2
    return b"".join(parts)


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


class Tree:
    """A temporary tree: root/www is served; root/secret.txt and root/wwwsecret lie
    beside it and must never be reachable."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="file_service_")
        self.root = os.path.join(self.base, "www")
        os.makedirs(self.root)
        self.write("../secret.txt", b"OUTSIDE")
        self.write("../wwwsecret/x", b"OUTSIDE")

    def write(self, rel, data, mtime=None):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def remove(self):
        shutil.rmtree(self.base)


MTIME = 1481376564  # Sat, 10 Dec 2016 13:29:24 GMT
HUNDRED = bytes(range(100))


class FileReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.write("h.bin", HUNDRED, MTIME)
        cls.tree.write("empty.txt", b"", MTIME)
        cls.tree.write("page.HTML", b"<p>x</p>", MTIME)
        cls.tree.write("big.bin", os.urandom(1 << 20))
        os.makedirs(os.path.join(cls.tree.root, "docs"))
        cls.server = Server("document_root=" + cls.tree.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def header(self, headers, name):
        values = [v for n, v in headers if n == name]
        return values[0] if values else None

    def test_whole_file_head_is_exact(self):
        status, headers, body = self.server.get("/h.bin")
        self.assertEqual(status, 200)
        self.assertEqual([n for n, _ in headers],
                         ["Date", "Last-Modified", "Etag", "Content-Type", "Content-Length",
                          "Connection", "Accept-Ranges"])
        values = dict(headers)
        self.assertEqual(values["Last-Modified"], "Sat, 10 Dec 2016 13:29:24 GMT")
        self.assertEqual(values["Etag"], '"%x.100"' % MTIME)
        self.assertEqual(values["Content-Type"], "text/plain")
        self.assertEqual(values["Content-Length"], "100")
        self.assertEqual(values["Connection"], "close")
        self.assertEqual(values["Accept-Ranges"], "bytes")
        self.assertLess(abs(email.utils.parsedate_to_datetime(values["Date"]).timestamp() - time.time()), 60)
        self.assertEqual(body, HUNDRED)

    def test_ranges(self):
        cases = [
            ("bytes=0-", 206, "bytes 0-99/100", HUNDRED),
            ("bytes=10-19", 206, "bytes 10-19/100", HUNDRED[10:20]),
            ("bytes=50-500", 206, "bytes 50-99/100", HUNDRED[50:]),
            ("bytes=-20", 200, None, HUNDRED),
            ("items=0-5", 200, None, HUNDRED),
            ("bytes=20-10", 200, None, HUNDRED),
            ("bytes=0-99999999999999999999", 200, None, HUNDRED),
            ("bytes=100-", 416, "bytes */100", b""),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(value):
                got_status, headers, got_body = self.server.get("/h.bin", [("Range", value)])
                self.assertEqual(got_status, status)
                self.assertEqual(self.header(headers, "Content-Range"), content_range)
                self.assertEqual(self.header(headers, "Content-Length"), str(len(body)))
                self.assertEqual(got_body, body)

    def test_range_on_empty_file_is_unsatisfiable(self):
        status, headers, body = self.server.get("/empty.txt", [("Range", "bytes=0-")])
        self.assertEqual((status, self.header(headers, "Content-Range"), body), (416, "bytes */0", b""))
        status, headers, body = self.server.get("/empty.txt")
        self.assertEqual((status, self.header(headers, "Content-Length"), body), (200, "0", b""))

    def test_conditional_get(self):
        etag = '"%x.100"' % MTIME
        cases = [
            ([("If-None-Match", etag)], 304),
            ([("If-None-Match", etag.upper())], 304),
            ([("If-None-Match", '"other"')], 200),
            # A stale tag decides alone, whatever the date says.
            ([("If-None-Match", '"other"'), ("If-Modified-Since", http_date(MTIME))], 200),
            ([("If-Modified-Since", http_date(MTIME))], 304),
            ([("If-Modified-Since", http_date(MTIME + 1))], 304),
            ([("If-Modified-Since", http_date(MTIME - 1))], 200),
            ([("If-Modified-Since", "not a date")], 200),
        ]
        for headers, status in cases:
            with self.subTest(headers):
                got, reply_headers, body = self.server.get("/h.bin", headers)
                self.assertEqual(got, status)
                if status == 304:
                    # A cache takes a 304's fields into its stored head: a length or a
                    # type there would describe an empty body.
                    self.assertEqual(self.header(reply_headers, "Content-Length"), None)
                    self.assertEqual(self.header(reply_headers, "Content-Type"), None)
                    self.assertEqual(self.header(reply_headers, "Etag"), etag)
                    self.assertEqual(body, b"")

    def test_head_has_the_length_and_no_body(self):
        # Nothing follows the head, so the connection carries the next request.
        raw = self.server.exchange(b"HEAD /h.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /h.bin HTTP/1.1\r\nHost: x\r\n"
                                   b"Connection: close\r\n\r\n")
        status, headers, rest = split_reply(raw)
        self.assertEqual((status, self.header(headers, "Content-Length"), self.header(headers, "Connection")),
                         (200, "100", "keep-alive"))
        status, headers, body = split_reply(rest)
        self.assertEqual((status, self.header(headers, "Connection"), body), (200, "close", HUNDRED))

    def test_keep_alive_serves_two_files_on_one_connection(self):
        request = b"GET /h.bin HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            for _ in range(2):
                s.sendall(request)
                data = b""
                while not data.endswith(HUNDRED):
                    piece = s.recv(65536)
                    self.assertTrue(piece, "connection closed early")
                    data += piece
                self.assertIn(b"Connection: keep-alive\r\n", data)

    def test_mime_type_ignores_letter_case(self):
        _, headers, _ = self.server.get("/page.HTML")
        self.assertEqual(self.header(headers, "Content-Type"), "text/html")

    def test_directory_redirect_encodes_the_location(self):
        os.makedirs(os.path.join(self.tree.root, "a b?c<d>"), exist_ok=True)
        status, headers, body = self.server.get("/docs")
        self.assertEqual((status, headers, body), (301, [("Location", "/docs/"), ("Connection", "close")], b""))
        status, headers, _ = self.server.get("/a%20b%3fc%3cd%3e?q=1")
        self.assertEqual(status, 301)
        self.assertEqual(headers, [("Location", "/a%20b%3fc%3cd%3e/"), ("Connection", "close")])

    def test_megabyte_is_byte_exact_with_curl(self):
        with open(os.path.join(self.tree.root, "big.bin"), "rb") as f:
            expected = f.read()
        self.assertEqual(self.server.curl(self.server.url("/big.bin")), expected)
        self.assertEqual(self.server.curl("-r", "1000-1999", self.server.url("/big.bin")), expected[1000:2000])

    def test_half_closed_client_gets_the_whole_file(self):
        # A client may end its sending side right after the request (shutdown(SHUT_WR),
        # as netcat -N does); the reply it waits for still arrives whole, though it
        # leaves in many pieces and is read slowly.
        with open(os.path.join(self.tree.root, "big.bin"), "rb") as f:
            expected = f.read()
        with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            data = b""
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
                if len(data) < (1 << 18):
                    time.sleep(0.002)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d\r\n" % len(expected), head + b"\r\n")
        self.assertEqual(len(body), len(expected))
        self.assertEqual(body, expected)

    def test_half_closed_client_gets_every_kind_of_reply_whole(self):
        # As `printf 'GET /dir/ HTTP/1.0\r\n\r\n' | ncat host port` asks: the request,
        # then the end of the client's input at once. A listing reads its names over
        # several passes before its head goes out; the end of the input that comes
        # meanwhile is no sign that the client has left.
        for name, entries in (("few", 5), ("thousand", 1000), ("three-thousand", 3000)):
            folder = os.path.join(self.tree.root, "half-" + name)
            if not os.path.isdir(folder):
                os.makedirs(folder)
                for i in range(entries):
                    open(os.path.join(folder, "entry-%012d" % i), "wb").close()
        rows = [
            # path, version, status, what the whole reply ends with, rows in it
            ("/half-few/", "1.1", 200, b"\r\n0\r\n\r\n", 5),
            ("/half-thousand/", "1.1", 200, b"\r\n0\r\n\r\n", 1000),
            ("/half-three-thousand/", "1.1", 200, b"\r\n0\r\n\r\n", 3000),
            ("/half-three-thousand/", "1.0", 200, b"</tr>", 3000),
            ("/h.bin", "1.0", 200, HUNDRED, 0),
            ("/nosuch", "1.1", 404, b"404 Not Found\n", 0),
        ]
        for path, version, status, ending, count in rows:
            with self.subTest(path=path, version=version):
                with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
                    s.settimeout(TIMEOUT)
                    s.sendall(b"GET %s HTTP/%s\r\n\r\n" % (path.encode(), version.encode()))
                    s.shutdown(socket.SHUT_WR)
                    data = engine_process.read_to_end(s)
                self.assertEqual(data[:12], b"HTTP/1.1 %d" % status, data[:200])
                self.assertTrue(data.rstrip(b"\n").endswith(ending.rstrip(b"\n")), data[-200:])
                self.assertEqual(data.count(b"<a href=\"entry-"), count)

    def test_curl_conditionals(self):
        url = self.server.url("/h.bin")
        later = os.path.join(self.tree.base, "later")
        open(later, "w").close()
        os.utime(later, (MTIME + 10, MTIME + 10))
        self.assertEqual(self.server.curl("-z", later, url), b"")
        self.assertEqual(self.server.curl("-z", "-" + later, url), HUNDRED)
        etag_file = os.path.join(self.tree.base, "etag")
        with open(etag_file, "w") as f:
            f.write('"%x.100"\n' % MTIME)
        self.assertEqual(self.server.curl("--etag-compare", etag_file, url), b"")

    def test_fifo_is_refused_without_blocking(self):
        os.mkfifo(os.path.join(self.tree.root, "pipe"))
        start = time.monotonic()
        status, _, _ = self.server.get("/pipe")
        self.assertEqual(status, 403)
        self.assertLess(time.monotonic() - start, TIMEOUT)
        self.assertEqual(self.server.get("/h.bin")[0], 200)


def read_exactly(sock, n, deadline):
    """n bytes from sock, or fewer when the stream ends or the deadline passes."""
    parts, left = [], n
    while left > 0 and time.monotonic() < deadline:
        piece = sock.recv(min(left, 1 << 20))
        if not piece:
            break
        parts.append(piece)
        left -= len(piece)
    return b"".join(parts)


def read_reply(sock, deadline):
    """(status, headers as a dict, body) of one reply whose length its head gives."""
    data = b""
    while b"\r\n\r\n" not in data and time.monotonic() < deadline:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    status, headers, body = split_reply(data)
    values = dict(headers)
    length = int(values.get("Content-Length", "0"))
    if len(body) < length:
        body += read_exactly(sock, length - len(body), deadline)
    return status, values, body


def slow_client(port):
    """A client whose small receive buffer makes the server wait for room."""
    return engine_process.slow_client(port, TIMEOUT)


@contextlib.contextmanager
def slow_clients(port, count, request):
    """count slow clients, each having sent the request bytes; they read nothing, and are
    closed when the block ends."""
    clients = [slow_client(port) for _ in range(count)]
    try:
        for c in clients:
            c.sendall(request)
        yield clients
    finally:
        for c in clients:
            c.close()


# Larger than any piece the server reads or sends at once, and not a multiple of a page.
LARGE_SIZE = 3 * (1 << 20) + 12345


class LargeFileReplies(unittest.TestCase):
    """Bodies much larger than a socket's buffer: they leave in many sends, each as much
    as the socket takes, and the server holds little of them at any time."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.large = os.urandom(LARGE_SIZE)
        cls.tree.write("large.bin", cls.large)
        cls.tree.write("h.bin", HUNDRED)
        cls.server = Server("document_root=" + cls.tree.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def test_whole_file_and_ranges_on_one_kept_alive_connection(self):
        n = LARGE_SIZE
        cases = [
            (None, 200, None, self.large),
            ("bytes=100000-2999999", 206, "bytes 100000-2999999/%d" % n, self.large[100000:3000000]),
            ("bytes=8000-8500", 206, "bytes 8000-8500/%d" % n, self.large[8000:8501]),
            ("bytes=3000000-", 206, "bytes 3000000-%d/%d" % (n - 1, n), self.large[3000000:]),
            ("bytes=%d-" % (n - 1), 206, "bytes %d-%d/%d" % (n - 1, n - 1, n), self.large[-1:]),
            ("bytes=%d-" % n, 416, "bytes */%d" % n, b""),
        ]
        with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            deadline = time.monotonic() + 4 * TIMEOUT
            for value, status, content_range, body in cases:
                with self.subTest(value):
                    extra = "Range: %s\r\n" % value if value else ""
                    s.sendall(("GET /large.bin HTTP/1.1\r\nHost: x\r\n%s\r\n" % extra).encode())
                    got_status, headers, got_body = read_reply(s, deadline)
                    self.assertEqual(got_status, status)
                    self.assertEqual(headers.get("Content-Range"), content_range)
                    self.assertEqual(headers.get("Content-Length"), str(len(body)))
                    self.assertEqual(headers.get("Connection"), "keep-alive")
                    self.assertTrue(got_body == body, "body differs")
            # Two large replies asked for at once, then a small one: each whole, in order.
            s.sendall(b"GET /large.bin HTTP/1.1\r\n\r\nGET /large.bin HTTP/1.1\r\n\r\n"
                      b"GET /h.bin HTTP/1.1\r\n\r\n")
            for expected in (self.large, self.large, HUNDRED):
                status, _, body = read_reply(s, deadline)
                self.assertEqual(status, 200)
                self.assertTrue(body == expected, "pipelined body differs")

    def test_head_of_a_large_file(self):
        status, headers, body = split_reply(self.server.exchange(b"HEAD /large.bin HTTP/1.1\r\nHost: x\r\n"
                                                                 b"Connection: close\r\n\r\n"))
        values = dict(headers)
        self.assertEqual((status, values["Content-Length"], values["Connection"], body),
                         (200, str(LARGE_SIZE), "close", b""))

    def test_slow_readers_hold_little_of_the_server_memory(self):
        name = "huge.bin"
        size = 48 << 20
        block = os.urandom(1 << 20)
        with open(os.path.join(self.tree.root, name), "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
        self.addCleanup(os.remove, os.path.join(self.tree.root, name))
        pid = self.server.proc.pid
        self.assertEqual(self.server.get("/h.bin")[2], HUNDRED)
        before = engine_process.resident_bytes(pid)
        with slow_clients(self.server.port, 4, b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n") as clients:
            # The clients read nothing for a while: whatever the server would keep of the
            # files for them piles up now.
            peak = before
            for _ in range(20):
                time.sleep(0.05)
                peak = max(peak, engine_process.resident_bytes(pid))
            self.assertLess(peak - before, 8 << 20)
            deadline = time.monotonic() + 6 * TIMEOUT
            for c in clients:
                status, _, body = read_reply(c, deadline)
                self.assertEqual((status, len(body)), (200, size))
                self.assertTrue(body == block * (size >> 20), "body differs")

    def test_file_that_shrinks_while_sent_ends_the_connection(self):
        path = self.tree.write("shrinks.bin", os.urandom(16 << 20))
        with open(path, "rb") as f:
            original = f.read()
        kept = 1 << 20
        with slow_client(self.server.port) as s:
            s.sendall(b"GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            deadline = time.monotonic() + 2 * TIMEOUT
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
            os.truncate(path, kept)
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: %d\r\n" % len(original), head + b"\r\n")
            while time.monotonic() < deadline:
                piece = s.recv(1 << 20)
                if not piece:
                    break
                body += piece
            else:
                self.fail("the connection stayed open")
        # What the socket had already taken may have left; the rest never does.
        self.assertLess(len(body), len(original))
        self.assertGreaterEqual(len(body), kept)
        self.assertTrue(body[:kept] == original[:kept], "body differs")
        self.assertEqual(self.server.get("/h.bin")[2], HUNDRED)


class ClientsLeavingMidBody(unittest.TestCase):
    """Clients that go away while a large body is on its way, half of them with a reset:
    the server's sends then fail with a broken pipe, which must never end the process.
    A large receive buffer lets one send run long, so that the peer leaves during it."""

    CLIENTS = 8
    ROUNDS = 150

    def test_server_outlives_clients_that_leave_during_a_download(self):
        tree = Tree()
        self.addCleanup(tree.remove)
        tree.write("large.bin", os.urandom(LARGE_SIZE))
        tree.write("h.bin", HUNDRED)
        server = Server("document_root=" + tree.root)
        self.addCleanup(server.stop)
        errors = []

        def leave_early(n):
            rng = random.Random(n)
            for i in range(self.ROUNDS):
                if server.proc.poll() is not None:
                    return
                try:
                    with socket.socket() as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                        s.settimeout(TIMEOUT)
                        s.connect(("127.0.0.1", server.port))
                        s.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                        s.recv(rng.randint(1, 32 << 10))
                        if (n + i) % 2:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError as e:
                    errors.append(e)

        threads = [threading.Thread(target=leave_early, args=(n,)) for n in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(6 * TIMEOUT)
        self.assertIsNone(server.proc.poll(), "the server ended (status %s)" % server.proc.returncode)
        self.assertEqual(errors, [])
        self.assertEqual(server.get("/h.bin")[2], HUNDRED)


class Traversal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.write("in.txt", b"inside")
        cls.server = Server("document_root=" + cls.tree.root, "enable_directory_listing=no")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def test_nothing_outside_the_root_is_served(self):
        targets = [
            "/../secret.txt", "/a/../../secret.txt", "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt",
            "/..%2fsecret.txt", "/..\\secret.txt", "/%5c..%5csecret.txt", "..%2fsecret.txt",
            "../secret.txt:1", "../wwwsecret/x:1", "secret.txt:1", "/%c0%ae%c0%ae/secret.txt",
            "/%c0%af..%c0%afsecret.txt", "/..%c0%afsecret.txt", "/.%2e/secret.txt",
            "/" + "a/" * 5000 + "../" * 5001 + "secret.txt",
        ]
        for target in targets:
            with self.subTest(target[:60]):
                status, _, body = self.server.get(target)
                self.assertNotIn(b"OUTSIDE", body)
                self.assertNotEqual(status, 200)

    def test_relative_uri_is_a_bad_request(self):
        self.assertEqual(self.server.get("../wwwsecret/x:1")[0], 400)

    def test_overlong_path_is_refused(self):
        status, _, _ = self.server.get("/" + "x" * 9000)
        self.assertIn(status, (404, 414))

    def test_names_the_system_refuses_as_too_long_are_missing(self):
        # Nothing can lie under a name the system cannot look up, so no password file can
        # guard it either: such a request is answered as for any missing file, as nginx
        # does, not as a server that cannot read its password file (503).
        targets = [
            "/" + "a" * 300, "/" + "a" * 300 + "/x.txt", "/" + "a" * 300 + "/", "/in.txt/x.txt",
            "/" + ("b" * 200 + "/") * 25 + "x.txt", "/" + ("b" * 200 + "/") * 25,
        ]
        for target in targets:
            with self.subTest(target[:40], length=len(target)):
                self.assertEqual(self.server.get(target)[0], 404)
        self.assertEqual(self.server.get("/in.txt")[:3:2], (200, b"inside"))

    def test_listing_switched_off_is_forbidden(self):
        self.assertEqual(self.server.get("/")[0], 403)


class HiddenAndIndex(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.write("d/.htpasswd", b"hash")
        cls.tree.write("d/.HTPASSWD", b"hash")
        cls.tree.write("d/private.key", b"key")
        cls.tree.write("run.cgi", b"#!/bin/sh\necho source")
        cls.tree.write("page.shtml", b"<!--#exec cmd=\"id\" -->")
        cls.tree.write("i1/index.htm", b"htm")
        cls.tree.write("i1/index.shtml", b"shtml")
        cls.tree.write("i2/index.html", b"html")
        cls.tree.write("i2/index.htm", b"htm")
        cls.tree.write("pubdir/a.txt", b"rewritten")
        # The password files here are decoys for hiding: a missing global file keeps
        # them from governing the requests.
        cls.server = Server("document_root=" + cls.tree.root, "hide_files_patterns=**.key$",
                            "global_auth_file=" + os.path.join(cls.tree.base, "no-password-file"),
                            "url_rewrites=/pub=" + os.path.join(cls.tree.root, "pubdir"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def test_hidden_files_with_and_without_trailing_slash(self):
        for target in ["/d/.htpasswd", "/d/.HTPASSWD", "/d/private.key", "/d/.htpasswd/",
                       "/d/private.key/", "/d/.htpasswd//", "/d/.htpasswd/."]:
            with self.subTest(target):
                status, _, body = self.server.get(target)
                self.assertEqual(status, 404)
                self.assertNotIn(b"hash", body)
                self.assertNotIn(b"key\n", body)

    def test_script_and_include_sources_are_never_sent(self):
        for target in ["/run.cgi", "/run.cgi/", "/page.shtml", "/page.shtml/"]:
            with self.subTest(target):
                _, _, body = self.server.get(target)
                self.assertNotIn(b"echo source", body)
                self.assertNotIn(b"<!--#exec", body)

    def test_index_files_in_order(self):
        self.assertEqual(self.server.get("/i2/")[2], b"html")
        self.assertEqual(self.server.get("/i1/")[2], b"htm")

    def test_prefix_rewrite(self):
        self.assertEqual(self.server.get("/pub/a.txt")[2], b"rewritten")


class HiddenPaths(unittest.TestCase):
    """hide_files_patterns that name whole paths hold in listings, and below a hidden
    directory."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        for name in ("d/secret.txt", "d/private/plan.txt", "e/secret.txt", "x.put~/inside.txt"):
            cls.tree.write(name, b"HIDDEN")
        cls.tree.write("d/open.txt", b"open")
        cls.server = Server("document_root=" + cls.tree.root, "enable_directory_listing=yes",
                            "hide_files_patterns=**/d/secret.txt$|**/private$")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def listed(self, target):
        status, _, body = self.server.get(target)
        self.assertEqual(status, 200)
        parser = LinkParser()
        parser.feed(dechunk(body).decode("utf-8"))
        return parser.links[3:]

    def test_hidden_paths_and_what_lies_below_them(self):
        cases = [
            ("/d/secret.txt", 404), ("/d/private", 404), ("/d/private/", 404), ("/d/private/plan.txt", 404),
            ("/x.put~/", 404), ("/x.put~/inside.txt", 404), ("/d/open.txt", 200), ("/e/secret.txt", 200),
        ]
        for target, expected in cases:
            with self.subTest(target):
                status, _, body = self.server.get(target)
                self.assertEqual(status, expected)
                if expected == 404:
                    self.assertNotIn(b"HIDDEN", body)
        self.assertEqual(self.listed("/d/"), ["open.txt"])
        self.assertEqual(self.listed("/e/"), ["secret.txt"])
        self.assertEqual(self.listed("/"), ["d/", "e/"])


class LinkParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.texts, self.title, self._in = [], [], "", None

    def handle_starttag(self, tag, attrs):
        self._in = tag
        if tag == "a":
            self.links.append(dict(attrs)["href"])
            self.texts.append("")

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "a":
            self.texts[-1] += data
        elif self._in == "title":
            self.title += data


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.write("b.txt", b"b" * 1536, MTIME)
        cls.tree.write("a.txt", b"a" * 1023, MTIME - 100)
        cls.tree.write("with space.txt", b"", MTIME - 50)
        cls.tree.write('<i>&"x".txt', b"", MTIME - 60)
        cls.tree.write(".htpasswd", b"hash")
        os.makedirs(os.path.join(cls.tree.root, "z"))
        cls.server = Server("document_root=" + cls.tree.root,
                            "global_auth_file=" + os.path.join(cls.tree.base, "no-password-file"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def page(self, target):
        status, headers, body = self.server.get(target)
        self.assertEqual(status, 200)
        self.assertEqual(headers, [("Content-Type", "text/html; charset=utf-8"),
                                   ("Transfer-Encoding", "chunked"), ("Connection", "close")])
        parser = LinkParser()
        parser.feed(dechunk(body).decode("utf-8"))
        return parser

    def test_default_order_and_links(self):
        page = self.page("/")
        self.assertEqual(page.title, "Index of /")
        self.assertEqual(page.links[:3], ["?nd", "?dd", "?sd"])
        self.assertEqual(page.links[3:], ["z/", "%3ci%3e%26%22x%22.txt", "a.txt", "b.txt",
                                          "with%20space.txt"])
        self.assertEqual(page.texts[3:], ["z/", '<i>&"x".txt', "a.txt", "b.txt", "with space.txt"])

    def test_sort_orders(self):
        cases = [
            ("?nd", ["?na", "?da", "?sa"], ["z/", "with%20space.txt", "b.txt", "a.txt"]),
            ("?sd", ["?na", "?da", "?sa"], ["z/", "b.txt", "a.txt"]),
            ("?da", ["?nd", "?dd", "?sd"], ["z/", "a.txt", "%3ci%3e%26%22x%22.txt", "with%20space.txt",
                                            "b.txt"]),
        ]
        for query, column_links, prefix in cases:
            with self.subTest(query):
                page = self.page("/" + query)
                self.assertEqual(page.links[:3], column_links)
                self.assertEqual(page.links[3:3 + len(prefix)], prefix)

    def test_size_and_date_texts(self):
        _, _, body = self.server.get("/")
        text = dechunk(body).decode()
        self.assertIn('<a href="b.txt">b.txt</a></td><td>&nbsp;10-Dec-2016 13:29</td><td>&nbsp;&nbsp;1.5k</td>',
                      text)
        self.assertIn("&nbsp;&nbsp;1023</td>", text)
        self.assertIn("&nbsp;&nbsp;[DIRECTORY]</td>", text)

    def test_preconditions(self):
        # A page made for each request has no entity tag and no date: only "*" matches
        # it, and the date conditions are left out.
        later, earlier = http_date(MTIME + 10 ** 9), http_date(MTIME - 10 ** 6)
        cases = [
            ("If-Match", '"zzz"', 412),
            ("If-Match", '"zzz", W/"y"', 412),
            ("If-Match", "*", 200),
            ("If-None-Match", "*", 304),
            ("If-None-Match", '"zzz"', 200),
            ("If-None-Match", 'W/"zzz", "y"', 200),
            ("If-Modified-Since", later, 200),
            ("If-Modified-Since", earlier, 200),
            ("If-Unmodified-Since", later, 200),
            ("If-Unmodified-Since", earlier, 200),
        ]
        for method in ("GET", "HEAD"):
            for name, value, expected in cases:
                with self.subTest(method=method, header="%s: %s" % (name, value)):
                    status, headers, body = self.server.get("/", [(name, value)], method)
                    self.assertEqual(status, expected)
                    if expected == 200:
                        self.assertIn(("Transfer-Encoding", "chunked"), headers)
                        self.assertEqual(body.endswith(b"</td></tr>\n\r\n0\r\n\r\n"), method == "GET", body[-40:])
                        self.assertEqual(body == b"", method == "HEAD")
                    else:
                        self.assertEqual(body, b"")
                        self.assertNotIn("Content-Type", dict(headers))

    def test_uri_is_escaped_in_the_page(self):
        os.makedirs(os.path.join(self.tree.root, "<b>"), exist_ok=True)
        page = self.page("/%3cb%3e/")
        self.assertEqual(page.title, "Index of /<b>/")



def has_listing_row(sock):
    """True once the first row of a listing waits in the socket, unread; never waits (a
    socket with a time-out would wait that long for the first byte, MSG_DONTWAIT or not)."""
    timeout = sock.gettimeout()
    sock.settimeout(0)
    try:
        return b"<tr><td><a href=" in sock.recv(8192, socket.MSG_PEEK)
    except BlockingIOError:
        return False
    finally:
        sock.settimeout(timeout)


class LargeListing(unittest.TestCase):
    """A directory of many entries whose rows are much longer than their names (every
    '&' is five bytes in the text and three in the link): the page is made as the client
    takes it, so clients that do not read hold little of the server and none of its time."""

    ENTRIES = 10000

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tree.write("small.txt", HUNDRED)
        cls.names = ["%05d-%s" % (i, "&" * 100) for i in range(cls.ENTRIES)]
        for name in cls.names:
            cls.tree.write("many/" + name, b"", MTIME)
        cls.server = Server("document_root=" + cls.tree.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tree.remove()

    def expected_page(self, letter, names):
        head = ('<html><head><title>Index of /many/</title><style>th {text-align: left;}</style></head>'
                '<body><h1>Index of /many/</h1><pre><table cellpadding="0"><tr><th><a href="?n%s">Name</a>'
                '</th><th><a href="?d%s">Modified</a></th><th><a href="?s%s">Size</a></th></tr>'
                '<tr><td colspan="3"><hr></td></tr>' % (letter, letter, letter))
        rows = ['<tr><td><a href="%s">%s</a></td><td>&nbsp;10-Dec-2016 13:29</td><td>&nbsp;&nbsp;0</td></tr>\n'
                % (name.replace("&", "%26"), name.replace("&", "&amp;")) for name in names]
        return (head + "".join(rows)).encode()

    def test_whole_pages_in_each_order(self):
        cases = [("", "d", self.names), ("?nd", "a", self.names[::-1])]
        for query, letter, names in cases:
            with self.subTest(query or "default"):
                with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
                    s.sendall(b"GET /many/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % query.encode())
                    status, _, body = split_reply(engine_process.read_to_end(s, 6 * TIMEOUT))
                self.assertEqual(status, 200)
                self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"), body[-100:])
                self.assertTrue(dechunk(body) == self.expected_page(letter, names), "the page differs")

    def test_clients_that_do_not_read_hold_little_memory_and_no_time(self):
        pid = self.server.proc.pid
        self.assertEqual(self.server.get("/small.txt")[2], HUNDRED)
        before = engine_process.resident_bytes(pid)
        with slow_clients(self.server.port, 20, b"GET /many/ HTTP/1.1\r\nHost: x\r\n\r\n") as clients:
            # Until every client has its first row: by then each page has been sorted, and
            # whatever the server keeps of it for a client that does not read is held. A page
            # is 9 MiB; its names, which the order needs, 1 MiB.
            peak = before
            waiting = clients
            deadline = time.monotonic() + 12 * TIMEOUT
            while waiting and time.monotonic() < deadline:
                # Meanwhile other requests are answered.
                self.assertEqual(self.server.get("/small.txt")[2], HUNDRED)
                peak = max(peak, engine_process.resident_bytes(pid))
                waiting = [c for c in waiting if not has_listing_row(c)]
                time.sleep(0.05)
            self.assertEqual(waiting, [])
            self.assertLess(peak - before, len(clients) * (4 << 20))

    def test_head_ends_with_the_head_without_walking_the_directory(self):
        pid = self.server.proc.pid
        heads = 20
        with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            deadline = time.monotonic() + 6 * TIMEOUT
            pending = b""
            before = engine_process.cpu_seconds(pid)
            for _ in range(heads):
                s.sendall(b"HEAD /many/ HTTP/1.1\r\nHost: x\r\n\r\n")
                while b"\r\n\r\n" not in pending and time.monotonic() < deadline:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    pending += piece
                head, _, pending = pending.partition(b"\r\n\r\n")
                head_status, head_fields, _ = split_reply(head + b"\r\n\r\n")
                self.assertEqual(head_status, 200)
            head_cpu = engine_process.cpu_seconds(pid) - before
            # The same connection answers the next request, and nothing of a page came
            # before that reply.
            s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            status, _, body = split_reply(pending + engine_process.read_to_end(s, TIMEOUT))
            self.assertEqual((status, body), (200, HUNDRED))
        with socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT) as s:
            before = engine_process.cpu_seconds(pid)
            s.sendall(b"GET /many/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            status, get_fields, body = split_reply(engine_process.read_to_end(s, 6 * TIMEOUT))
            get_cpu = engine_process.cpu_seconds(pid) - before
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"), body[-100:])
        # The head is the one a GET gets, but for the GET's own close and the date.
        skipped = ("Date", "Connection")
        self.assertEqual([f for f in head_fields if f[0] not in skipped],
                         [f for f in get_fields if f[0] not in skipped])
        self.assertLess(head_cpu, get_cpu)


if __name__ == "__main__":
    unittest.main()
