"""The forwarding proxy of a real engine server, with curl as the client and only
upstream servers that this test starts on 127.0.0.1, all in a network namespace of the
test's own."""
import contextlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from dav_support import REALM, digest_authorization, ha1_of
from engine_process import (Upstream, descriptor_count, raw_request, read_to_end, resident_bytes,
                            run_in_own_network_namespace, start_server, stop_server)

TIMEOUT = 10


class CaptureServer(Upstream):
    """Accepts a connection on 127.0.0.1, keeps what it sends up to the end of its body
    (by Content-Length), and answers with a short reply."""

    def __init__(self):
        self.captured = []
        super().__init__(self.capture, TIMEOUT)

    def capture(self, conn, head, body):
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            piece = conn.recv(4096)
            if not piece:
                break
            body += piece
        self.captured.append((head, body))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream")


BLOB = bytes(range(256)) * 300


@contextlib.contextmanager
def file_server():
    """An HTTP server on 127.0.0.1 with one file of BLOB; yields the file's URL."""
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "blob.bin"), "wb") as f:
            f.write(BLOB)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args):
                super().__init__(*args, directory=root)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        try:
            yield "http://127.0.0.1:%d/blob.bin" % httpd.server_address[1]
        finally:
            httpd.shutdown()
            httpd.server_close()


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", str(TIMEOUT), *args],
                          capture_output=True, timeout=TIMEOUT + 5)


class ProxyEnabled(unittest.TestCase):
    # How long a CONNECT whose upstream does not answer is watched for a reply.
    UNANSWERED_SECONDS = 1.5

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "enable_proxy": "yes"})
        cls.proxy = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)

    def test_get_with_query_and_body_is_forwarded_exactly(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        out = curl("-x", self.proxy, "-X", "GET", "-H", "X-Test: a b",
                   "--data-binary", "body-bytes\r\nmore",
                   "http://127.0.0.1:%d/some/path?q=1&r=%%20x" % up.port)
        self.assertEqual(out.stdout, b"upstream")
        up.thread.join(TIMEOUT)
        head, body = up.captured[0]
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"GET /some/path?q=1&r=%20x HTTP/1.1")
        names = [line.split(b":")[0] for line in lines[1:]]
        self.assertEqual(names[0], b"Host")
        self.assertIn(b"X-Test: a b", lines)
        self.assertEqual(lines[-1], b"Connection: close")
        self.assertEqual(lines.count(b"Connection: close"), 1)
        self.assertEqual(body, b"body-bytes\r\nmore")

    def test_raw_request_head_and_split_body_are_forwarded_exactly(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        c.sendall(b"GET http://127.0.0.1:%d/p/q?x=1 HTTP/1.1\r\nHost: h\r\n"
                  b"Connection: keep-alive\r\nContent-Length: 10\r\nX-A: 1:2\r\n\r\nfirst" % up.port)
        time.sleep(0.2)
        c.sendall(b"-half")
        up.thread.join(TIMEOUT)
        self.assertEqual(up.captured, [(b"GET /p/q?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                        b"Content-Length: 10\r\nX-A: 1:2", b"first-half")])

    def test_encoded_crlf_cannot_inject_a_header(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        out = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", self.proxy,
                   "http://127.0.0.1:%d/a%%0D%%0AX-Injected:%%201" % up.port)
        self.assertEqual(out.stdout, b"400")
        self.assertEqual(up.captured, [])

    def test_decoded_delimiters_are_encoded_again_upstream(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        curl("-x", self.proxy, "http://127.0.0.1:%d/a%%20b%%3Fc%%23d?x=%%3F" % up.port)
        up.thread.join(TIMEOUT)
        head, _ = up.captured[0]
        self.assertEqual(head.split(b"\r\n")[0], b"GET /a%20b%3Fc%23d?x=%3F HTTP/1.1")

    def test_target_reaches_the_upstream_as_the_client_sent_it(self):
        for path in (b"/a%2Fb", b"/a%2Fb/./c/../d%3F%25?x=%2F&y=%3F", b"/%7Euser/%C3%A9"):
            up = CaptureServer()
            self.addCleanup(up.close)
            c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            self.addCleanup(c.close)
            c.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: h\r\n\r\n" % (up.port, path))
            up.thread.join(TIMEOUT)
            self.assertEqual(up.captured[0][0].split(b"\r\n")[0], b"GET %s HTTP/1.1" % path)

    def test_second_host_field_is_refused_before_any_upstream(self):
        rows = ((b"Host: h\r\n", b"200"), (b"Host: h\r\nhost: h\r\n", b"400"),
                (b"Host: h\r\nHost: other\r\n", b"400"))
        for hosts, status in rows:
            with self.subTest(hosts=hosts):
                up = CaptureServer()
                self.addCleanup(up.close)
                with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as c:
                    c.sendall(b"GET http://127.0.0.1:%d/x HTTP/1.1\r\n%sConnection: close\r\n\r\n" % (up.port, hosts))
                    reply = read_to_end(c)
                self.assertEqual(reply.split(b" ")[1], status)
                if status != b"200":
                    # Had the proxy connected upstream, its connection would be the first.
                    with socket.create_connection(("127.0.0.1", up.port), timeout=TIMEOUT) as c:
                        c.sendall(b"AFTER THE REFUSAL\r\n\r\n")
                        read_to_end(c)
                up.thread.join(TIMEOUT)
                first = up.captured[0][0].split(b"\r\n")[0]
                self.assertEqual(first, b"GET /x HTTP/1.1" if status == b"200" else b"AFTER THE REFUSAL")

    def test_connect_tunnel_fetches_a_file_byte_exact(self):
        with file_server() as url:
            out = curl("-p", "-x", self.proxy, url)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, BLOB)

    def test_connect_reply_comes_first_and_either_side_closing_ends_the_tunnel(self):
        up = socket.socket()
        self.addCleanup(up.close)
        up.bind(("127.0.0.1", 0))
        up.listen(2)
        up.settimeout(TIMEOUT)
        for closer in ("upstream", "client"):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nearly" % up.getsockname()[1])
            self.assertEqual(c.recv(19), b"HTTP/1.1 200 OK\r\n\r\n")
            u, _ = up.accept()
            u.settimeout(TIMEOUT)
            self.assertEqual(u.recv(5), b"early")
            u.sendall(b"back")
            self.assertEqual(c.recv(4), b"back")
            if closer == "upstream":
                u.close()
                self.assertEqual(c.recv(10), b"")
                c.close()
            else:
                c.close()
                self.assertEqual(u.recv(10), b"")
                u.close()

    def test_refused_upstream_closes_the_client_without_a_reply(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        # A CONNECT too: its "200" would announce a tunnel that never existed.
        for request in (b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n"):
            with self.subTest(request=request):
                c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                self.addCleanup(c.close)
                c.sendall(request % port)
                self.assertEqual(c.recv(100), b"")

    def test_connect_is_answered_once_the_upstream_has_accepted(self):
        up = socket.socket()
        self.addCleanup(up.close)
        up.bind(("127.0.0.1", 0))
        # The smallest backlog: once one connection waits in it, the system answers no
        # further connect, which waits as on a host that does not answer.
        up.listen(0)
        address = up.getsockname()
        for _ in range(2):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(address)
        c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nearly" % address[1])
        c.settimeout(self.UNANSWERED_SECONDS)
        with self.assertRaises(socket.timeout):
            c.recv(100)
        # Taken from the queue, the waiting connects go through; the tunnel's opens with
        # the bytes the client sent ahead, and only then does the client hear "200".
        up.settimeout(TIMEOUT)
        tunnel = None
        for _ in range(4):
            u, _ = up.accept()
            self.addCleanup(u.close)
            u.settimeout(0.2)
            try:
                if u.recv(5) == b"early":
                    tunnel = u
                    break
            except socket.timeout:
                pass
        self.assertIsNotNone(tunnel)
        c.settimeout(TIMEOUT)
        self.assertEqual(c.recv(19), b"HTTP/1.1 200 OK\r\n\r\n")
        tunnel.sendall(b"back")
        self.assertEqual(c.recv(4), b"back")

    def test_half_close_after_the_request_still_gets_the_whole_reply(self):
        def answer_at_end(conn, head, rest):
            # Answers only once the client's end has come through.
            rest += read_to_end(conn)
            conn.sendall(b"heard the end after " + (rest or head.split(b"\r\n")[0]))

        cases = [
            (b"GET http://127.0.0.1:%d/x HTTP/1.1\r\nHost: h\r\n\r\n", b"", b"GET /x HTTP/1.1"),
            (b"POST http://127.0.0.1:%d/y HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
             b"", b"body"),
            (b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\ntunnelled", b"HTTP/1.1 200 OK\r\n\r\n", b"tunnelled"),
        ]
        for request, before, heard in cases:
            with self.subTest(request=request):
                up = Upstream(answer_at_end, TIMEOUT)
                self.addCleanup(up.close)
                c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                self.addCleanup(c.close)
                c.sendall(request % up.port)
                c.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(c), before + b"heard the end after " + heard)

    def test_no_target_closes_without_a_reply(self):
        for target in (b"HTTP://127.0.0.1/", b"http://127.0.0.1:70000/"):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            self.addCleanup(c.close)
            c.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.recv(100), b"", target)


class ProxyUnderGlobalPasswordFile(unittest.TestCase):
    """A server whose every document needs a password relays only for a client that
    proves itself to the proxy: Proxy-Authorization against global_auth_file, answered
    407 with Proxy-Authenticate without it, and never forwarded upstream."""

    USER, PASSWORD = "alice", "wonder land"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="proxy_auth_")
        root = os.path.join(cls.tmp, "www")
        os.mkdir(root)
        with open(os.path.join(root, "a.txt"), "w") as f:
            f.write("document")
        cls.password_file = os.path.join(cls.tmp, "passwords")
        with open(cls.password_file, "w") as f:
            f.write("%s:%s:%s\n" % (cls.USER, REALM, ha1_of(cls.USER, REALM, cls.PASSWORD)))
        common = {"listening_port": "127.0.0.1:0", "enable_proxy": "yes", "auth_domain": REALM,
                  "document_root": root}
        cls.proc, cls.port = start_server(dict(common, global_auth_file=cls.password_file))
        cls.proxy = "http://127.0.0.1:%d" % cls.port
        cls.missing_proc, cls.missing_port = start_server(
            dict(common, global_auth_file=os.path.join(cls.tmp, "missing")))

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        stop_server(cls.missing_proc)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def credentials(self, method, uri, header="Proxy-Authorization", password=None):
        value = digest_authorization(method, uri, self.USER, password or self.PASSWORD)
        return ("%s: %s\r\n" % (header, value)).encode()

    def test_relay_needs_the_proxys_credentials(self):
        # (name, request line, its target, extra header lines, relayed). "{t}" is the target.
        connect, absolute = "127.0.0.1:%d", "http://127.0.0.1:%d/x?y=1"
        cases = [
            ("connect without credentials", "CONNECT", connect, lambda t: b"", False),
            ("connect with the proxy's credentials", "CONNECT", connect,
             lambda t: self.credentials("CONNECT", t), True),
            ("connect with a wrong password", "CONNECT", connect,
             lambda t: self.credentials("CONNECT", t, password="wrong"), False),
            ("connect with credentials for another port", "CONNECT", connect,
             lambda t: self.credentials("CONNECT", "127.0.0.1:22"), False),
            ("connect with the document's credentials", "CONNECT", connect,
             lambda t: self.credentials("CONNECT", t, header="Authorization"), False),
            ("absolute without credentials", "GET", absolute, lambda t: b"", False),
            ("absolute with the proxy's credentials", "GET", absolute,
             lambda t: self.credentials("GET", t), True),
            ("absolute with credentials naming its path", "GET", absolute,
             lambda t: self.credentials("GET", "/x?y=1"), True),
            ("absolute with credentials for another path", "GET", absolute,
             lambda t: self.credentials("GET", "/x?y=2"), False),
            ("absolute with the document's credentials", "GET", absolute,
             lambda t: self.credentials("GET", t, header="Authorization"), False),
        ]
        for name, method, target_form, extra, relayed in cases:
            with self.subTest(name):
                up = socket.socket()
                self.addCleanup(up.close)
                up.bind(("127.0.0.1", 0))
                up.listen(2)
                target = target_form % up.getsockname()[1]
                c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                self.addCleanup(c.close)
                c.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method.encode(), target.encode(), extra(target)))
                if not relayed:
                    reply = read_to_end(c, TIMEOUT)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                      b"Proxy-Authenticate: Digest qop=\"auth\", realm=\"%s\""
                                                      % REALM.encode()), reply)
                    # The reply came after any connect the server would have made.
                    up.settimeout(0.2)
                    with self.assertRaises(socket.timeout):
                        up.accept()
                    continue
                up.settimeout(TIMEOUT)
                u, _ = up.accept()
                self.addCleanup(u.close)
                u.settimeout(TIMEOUT)
                if method == "CONNECT":
                    self.assertEqual(c.recv(19), b"HTTP/1.1 200 OK\r\n\r\n")
                    c.sendall(b"through")
                    self.assertEqual(u.recv(7), b"through")
                else:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        piece = u.recv(4096)
                        self.assertTrue(piece, head)
                        head += piece
                    self.assertTrue(head.startswith(b"GET /x?y=1 HTTP/1.1\r\nHost: x\r\n"), head)
                    self.assertNotIn(b"proxy-authorization", head.lower())

    def test_curl_through_the_proxy(self):
        user = "%s:%s" % (self.USER, self.PASSWORD)
        # (curl arguments, the reply's status and the CONNECT's, body)
        cases = [
            (("-x", self.proxy), b"407 000", b""),
            (("-p", "-x", self.proxy), b"000 407", b""),
            (("-x", self.proxy, "--proxy-digest", "-U", user), b"200 000", BLOB),
            (("-p", "-x", self.proxy, "--proxy-digest", "-U", user), b"200 200", BLOB),
            (("-x", self.proxy, "--proxy-anyauth", "-U", user), b"200 000", BLOB),
            (("-x", self.proxy, "--proxy-digest", "-U", self.USER + ":wrong"), b"407 000", b""),
        ]
        with file_server() as url:
            for args, status, body in cases:
                with self.subTest(args=args):
                    out = curl("-w", "\n%{http_code} %{http_connect}", *args, url)
                    got, _, codes = out.stdout.rpartition(b"\n")
                    self.assertEqual(codes, status, out.stderr)
                    self.assertEqual(got, body)

    def test_documents_keep_their_own_challenge(self):
        reply = raw_request(self.port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "), reply)
        out = curl("--digest", "-u", "%s:%s" % (self.USER, self.PASSWORD), "http://127.0.0.1:%d/a.txt" % self.port)
        self.assertEqual(out.stdout, b"document")

    def test_a_missing_file_allows_documents_but_no_relay(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        target = "http://127.0.0.1:%d/" % up.port
        request = b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (target.encode(), self.credentials("GET", target))
        reply = raw_request(self.missing_port, request)
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 "), reply)
        self.assertEqual(up.captured, [])
        reply = raw_request(self.missing_port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b"document"), reply)


class ProxyLoop(unittest.TestCase):
    """A target that is the server's own listener would have it relay to itself: every
    CONNECT line of one request would open two more sockets on the next hop. Such a
    target is refused, in whatever form it is named, before anything is opened."""

    LOOP_REPEATS = 2000
    # What the server may hold beyond its idle figures while a looping request is refused.
    DESCRIPTOR_SLACK = 8
    RESIDENT_GROWTH_LIMIT = 16 * 1024 * 1024
    WATCH_SECONDS = 1.5

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "enable_proxy": "yes"})

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)

    def send_and_watch(self, request):
        """Sends the request, reads what comes back until the server closes, and returns
        it with the largest descriptor count and resident size seen meanwhile."""
        pid = self.proc.pid
        most_fds, most_rss = descriptor_count(pid), resident_bytes(pid)
        c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        c.setblocking(False)
        try:
            c.sendall(request)
        except (BlockingIOError, ConnectionError):
            pass
        reply = b""
        deadline = time.monotonic() + self.WATCH_SECONDS
        while time.monotonic() < deadline:
            most_fds = max(most_fds, descriptor_count(pid))
            most_rss = max(most_rss, resident_bytes(pid))
            try:
                piece = c.recv(65536)
                if not piece:
                    break
                reply += piece
            except BlockingIOError:
                time.sleep(0.01)
            except ConnectionError:
                break
        return reply, most_fds, most_rss

    def test_own_address_in_any_form_is_refused_without_an_upstream(self):
        targets = ["127.0.0.1:%d", "localhost:%d", "127.1:%d", "2130706433:%d", "0.0.0.0:%d"]
        idle_fds, idle_rss = descriptor_count(self.proc.pid), resident_bytes(self.proc.pid)
        for target in targets:
            line = b"CONNECT " + (target % self.port).encode() + b" HTTP/1.1\r\n\r\n"
            reply, fds, rss = self.send_and_watch(line * self.LOOP_REPEATS)
            self.assertEqual(reply, b"", target)
            self.assertLessEqual(fds, idle_fds + self.DESCRIPTOR_SLACK, target)
            self.assertLess(rss - idle_rss, self.RESIDENT_GROWTH_LIMIT, target)

    def test_absolute_uri_naming_the_server_itself_is_refused(self):
        for target in ("http://127.0.0.1:%d/x", "http://localhost:%d/", "http://127.1:%d"):
            request = b"GET " + (target % self.port).encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"
            reply, _, _ = self.send_and_watch(request * 50)
            self.assertEqual(reply, b"", target)

    def test_another_port_of_this_machine_is_still_relayed(self):
        up = CaptureServer()
        self.addCleanup(up.close)
        reply, _, _ = self.send_and_watch(b"GET http://localhost:%d/ok HTTP/1.1\r\nHost: x\r\n\r\n"
                                          % up.port)
        self.assertTrue(reply.endswith(b"upstream"), reply)


class ProxyOverDatagrams(unittest.TestCase):
    """A request that arrives as a datagram lives only while it is handled: no link can
    outlive it, so it is refused without a reply, never answered "200 OK" for a tunnel
    that is dropped at once."""

    def exchange(self, options, requests):
        """Sends each request ("%d" the upstream's port) as a datagram to a server with the
        proxy on and these options; returns the replies (None for none). Asserts that no
        request opened a link to the upstream."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        udp_port = probe.getsockname()[1]
        probe.close()
        proc, _ = start_server(dict({"listening_port": "udp://127.0.0.1:%d" % udp_port,
                                     "enable_proxy": "yes"}, **options))
        self.addCleanup(stop_server, proc)
        upstream = socket.socket()
        upstream.bind(("127.0.0.1", 0))
        upstream.listen(4)
        upstream.settimeout(1)
        self.addCleanup(upstream.close)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(1)
        self.addCleanup(client.close)
        up = upstream.getsockname()[1]
        replies = []
        for request in requests:
            request = request(up) if callable(request) else request % up
            client.sendto(request, ("127.0.0.1", udp_port))
            try:
                replies.append(client.recvfrom(1000)[0])
            except socket.timeout:
                replies.append(None)
            with self.assertRaises(socket.timeout, msg=request):
                upstream.accept()
        return replies

    def test_datagram_request_opens_no_upstream_and_gets_no_reply(self):
        replies = self.exchange({}, [b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nhello",
                                     b"GET http://127.0.0.1:%d/x HTTP/1.1\r\n\r\n"])
        self.assertEqual(replies, [None, None])

    def test_credentials_open_no_upstream_for_a_datagram(self):
        # The sender's address is unproven: credentials a datagram carries relay nothing;
        # one without them is told what the proxy asks.
        with tempfile.NamedTemporaryFile("w", suffix=".passwords") as f:
            f.write("alice:%s:%s\n" % (REALM, ha1_of("alice", REALM, "pw")))
            f.flush()

            def with_credentials(up):
                target = "127.0.0.1:%d" % up
                return b"CONNECT %s HTTP/1.1\r\nProxy-Authorization: %s\r\n\r\nhello" % (
                    target.encode(), digest_authorization("CONNECT", target, "alice", "pw").encode())

            replies = self.exchange({"global_auth_file": f.name, "auth_domain": REALM},
                                    [with_credentials, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n"])
        self.assertIsNone(replies[0])
        self.assertTrue(replies[1].startswith(b"HTTP/1.1 407 "), replies[1])


class ProxyDisabled(unittest.TestCase):
    def test_unset_or_capital_yes_gives_405(self):
        for extra in ({}, {"enable_proxy": "YES"}):
            proc, port = start_server(dict(listening_port="127.0.0.1:0", **extra))
            try:
                out = curl("-o", "/dev/null", "-w", "%{http_code}", "-x",
                           "http://127.0.0.1:%d" % port, "http://127.0.0.1:9/x")
                self.assertEqual(out.stdout, b"405", extra)
            finally:
                stop_server(proc)


if __name__ == "__main__":
    run_in_own_network_namespace()
    unittest.main()
