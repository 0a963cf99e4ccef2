"""The engine's HTTP core end to end: an engine_server with the echo handler on
127.0.0.1, talked to with raw sockets, python's http.client and curl."""

import http.client
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402
from engine_process import datagram_exchange, free_udp_port  # noqa: E402

BUILD = os.environ.get("RLV_BUILD_DIR", "build")
TIMEOUT = 10

# A thousand clients and the server (which inherits this) each need a descriptor apiece.
_WANTED_FILES = 4096
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != resource.RLIM_INFINITY and _soft < _WANTED_FILES:
    _raised = _WANTED_FILES if _hard == resource.RLIM_INFINITY else min(_WANTED_FILES, _hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (_raised, _hard))


class Server:
    """One engine_server process; its first output line is the bound port."""

    def __init__(self, *args, preexec_fn=None):
        self.proc, self.port = engine_process.launch(["listening_port=127.0.0.1:0", *args],
                                                     preexec_fn=preexec_fn)

    def stop(self):
        engine_process.stop_server(self.proc)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), TIMEOUT)
        s.settimeout(TIMEOUT)
        return s


def read_until(sock, predicate, limit=TIMEOUT):
    """Reads until predicate(data) holds, the peer closes or the time-out passes."""
    data = b""
    deadline = time.monotonic() + limit
    while not predicate(data) and time.monotonic() < deadline:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data


def replies_in(data):
    """The echo replies in a byte stream, as dicts of their name=value lines."""
    return [dict(line.split("=", 1) for line in body.decode().splitlines())
            for body in re.findall(rb"\r\n[0-9A-F]+\r\n(method=.*?)\r\n0\r\n\r\n", data, re.S)]


def read_all(sock):
    return read_until(sock, lambda d: False)


class Core(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--handler", "echo")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_sequential_keep_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=TIMEOUT)
        sock = None
        for i in range(100):
            conn.request("GET", "/k/%d?i=%d" % (i, i))
            reply = conn.getresponse()
            body = reply.read().decode()
            self.assertEqual(reply.status, 200)
            self.assertIn("uri=/k/%d\n" % i, body)
            self.assertIn("query=i=%d\n" % i, body)
            if sock is None:
                sock = conn.sock
            self.assertIs(conn.sock, sock, "the connection was not kept alive")
        conn.close()

    def test_pipelined_requests_answered_in_order(self):
        with self.server.connect() as s:
            s.sendall(b"".join(b"POST /p%d HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy" % i
                               for i in range(50)))
            data = read_until(s, lambda d: d.count(b"0\r\n\r\n") >= 50)
        replies = replies_in(data)
        self.assertEqual([r["uri"] for r in replies], ["/p%d" % i for i in range(50)])
        self.assertTrue(all(r["body"] == "2" for r in replies))

    def test_head_byte_by_byte_and_body_in_timed_pieces(self):
        with self.server.connect() as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in b"POST /slow HTTP/1.1\r\nContent-Length: 9\r\n\r\n":
                s.send(bytes([b]))
            for piece in (b"abc", b"def", b"ghi"):
                time.sleep(0.05)
                s.send(piece)
            data = read_until(s, lambda d: d.endswith(b"0\r\n\r\n"))
        self.assertEqual(replies_in(data), [{"method": "POST", "uri": "/slow", "query": "-",
                                             "version": "1.1", "headers": "1", "body": "9"}])

    def test_http_1_0_gets_the_body_unchunked_up_to_the_close(self):
        # HTTP/1.0 has no chunked coding: the handler's reply, whose length is not known
        # when its head goes, ends with the connection, also when keep-alive was asked.
        for request in (b"GET /a HTTP/1.0\r\n\r\n", b"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"):
            with self.subTest(request=request), self.server.connect() as s:
                s.sendall(request)
                data = read_all(s)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertEqual(head.split(b"\r\n")[0], b"HTTP/1.1 200 OK")
                self.assertIn(b"\r\nConnection: close", head)
                self.assertNotIn(b"Transfer-Encoding", head)
                self.assertEqual(body, b"method=GET\nuri=/a\nquery=-\nversion=1.0\nheaders=%d\nbody=0\n"
                                 % request.count(b":"))

    def test_refusals(self):
        cases = [
            (b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"501"),
            (b"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", b"400"),
            (b"GET /a%0d%0aX:%20y HTTP/1.1\r\n\r\n", b"400"),
            (b"HTTP/1.1 200 OK\r\n\r\n", b"505"),
            (b"GET / HTTP/1.1\r\n" + b"".join(b"X%d: v\r\n" % i for i in range(31)) + b"\r\n", b"431"),
            (b"GET /" + b"a" * 17000 + b" HTTP/1.1\r\n\r\n", b"413"),
            # Header names read leniently would take these for body framing.
            (b"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nabcde", b"400"),
            (b"POST / HTTP/1.1\r\nContent-Length 5\r\n\r\nabcde", b"400"),
            (b"POST / HTTP/1.1\r\nContent-Length::5\r\n\r\nabcde", b"400"),
        ]
        for request, status in cases:
            with self.subTest(status=status), self.server.connect() as s:
                s.sendall(request + b"GET /after HTTP/1.1\r\n\r\n")
                data = read_all(s)
                self.assertEqual(data[:12], b"HTTP/1.1 " + status)
                self.assertNotIn(b"uri=/after", data)

    def test_half_close_still_gets_the_reply(self):
        with self.server.connect() as s:
            s.sendall(b"GET /half HTTP/1.1\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            data = read_all(s)
        self.assertEqual([r["uri"] for r in replies_in(data)], ["/half"])

    def test_reset_mid_reply_leaves_the_server_serving(self):
        for _ in range(3):
            s = self.server.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(b"".join(b"GET /r HTTP/1.1\r\n\r\n" for _ in range(200)))
            s.close()  # RST while replies are still going out
        with self.server.connect() as s:
            s.sendall(b"GET /alive HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual([r["uri"] for r in replies_in(read_all(s))], ["/alive"])

    def test_expect_continue_with_two_megabytes(self):
        body = b"z" * (2 * 1024 * 1024)
        with self.server.connect() as s:
            s.sendall(b"PUT /big HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            interim = read_until(s, lambda d: b"\r\n\r\n" in d)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            data = read_until(s, lambda d: d.endswith(b"0\r\n\r\n"))
        self.assertEqual(replies_in(data)[0]["body"], str(len(body)))

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl_post_with_continue(self):
        out = subprocess.run(["curl", "-s", "-m", "10", "-H", "Expect: 100-continue",
                              "--data-binary", "@-", "http://127.0.0.1:%d/c?q=1" % self.server.port],
                             input=b"x" * 5000, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(out.returncode, 0)
        self.assertIn(b"uri=/c\nquery=q=1\n", out.stdout)
        self.assertIn(b"body=5000\n", out.stdout)

    def test_thousand_connections_open_at_once(self):
        socks = []
        try:
            for _ in range(1000):
                socks.append(self.server.connect())
            for i, s in enumerate(socks):
                s.sendall(b"GET /m%d HTTP/1.1\r\nConnection: close\r\n\r\n" % i)
            for i, s in enumerate(socks):
                replies = replies_in(read_all(s))
                self.assertEqual([r["uri"] for r in replies], ["/m%d" % i])
        finally:
            for s in socks:
                s.close()


def burst(port, count, limit):
    """count clients that connect all at once, each sending its request as soon as its
    connect completes and reading until the server closes. Result: each client's bytes."""
    import selectors
    selector = selectors.DefaultSelector()
    state = []
    try:
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            state.append({"sock": s, "sent": False, "data": b"", "done": False})
            selector.register(s, selectors.EVENT_WRITE, i)
        left = count
        deadline = time.monotonic() + limit
        while left > 0 and time.monotonic() < deadline:
            for key, events in selector.select(timeout=0.5):
                c = state[key.data]
                s = c["sock"]
                if not c["sent"]:
                    s.send(b"GET /b%d HTTP/1.1\r\nConnection: close\r\n\r\n" % key.data)
                    c["sent"] = True
                    selector.modify(s, selectors.EVENT_READ, key.data)
                    continue
                try:
                    piece = s.recv(65536)
                except ConnectionError:
                    piece = b""
                c["data"] += piece
                if not piece:
                    c["done"] = True
                    selector.unregister(s)
                    left -= 1
        return [c["data"] for c in state]
    finally:
        selector.close()
        for c in state:
            c["sock"].close()


class Burst(unittest.TestCase):
    def test_clients_connecting_at_once_are_all_served(self):
        # One serve thread, and two that share the listener as the machine API does.
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                server = Server("--handler", "echo", "--threads", threads)
                try:
                    got = burst(server.port, 2000, 6 * TIMEOUT)
                finally:
                    server.stop()
                uris = [[r["uri"] for r in replies_in(data)] for data in got]
                self.assertEqual(uris, [["/b%d" % i] for i in range(len(got))])


class ConsumingHandler(unittest.TestCase):
    """A handler that takes body bytes as they arrive holds none of them: a body of any
    length reaches it, and the client gets its reply."""

    def test_body_over_the_buffered_limit_reaches_the_handler(self):
        server = Server("--handler", "sink")
        try:
            size = 20 * 1000 * 1000
            piece = b"p" * (1 << 20)
            with server.connect() as s:
                s.sendall(b"POST /sink HTTP/1.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
                left = size
                while left > 0:
                    s.sendall(piece[:left])
                    left -= min(left, len(piece))
                data = read_all(s)
            self.assertEqual(data[:17], b"HTTP/1.1 200 OK\r\n")
            self.assertIn(b"received=%d\n" % size, data)
        finally:
            server.stop()


class ReadFairness(unittest.TestCase):
    """A client that sends faster than the handler takes its body (which it consumes and
    answers only at its end) does not keep the serving thread from other clients."""

    # Bytes the blaster has sent before the second client asks: the server is then
    # reading it as fast as it can.
    FLOWING = 16 << 20
    PIECE = 1 << 20

    def test_small_request_is_answered_while_another_client_blasts(self):
        server = Server("--handler", "slow-sink")
        self.addCleanup(server.stop)
        sent = [0]
        stop = threading.Event()

        def blast():
            with server.connect() as s:
                s.sendall(b"POST /blast HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (1 << 50))
                piece = b"b" * self.PIECE
                deadline = time.monotonic() + 3 * TIMEOUT
                while not stop.is_set() and time.monotonic() < deadline:
                    s.sendall(piece)
                    sent[0] += len(piece)

        blaster = threading.Thread(target=blast)
        blaster.start()
        self.addCleanup(blaster.join)
        self.addCleanup(stop.set)
        for _ in range(TIMEOUT * 100):
            if sent[0] >= self.FLOWING or not blaster.is_alive():
                break
            time.sleep(0.01)
        self.assertGreaterEqual(sent[0], self.FLOWING, "the blaster got going")
        with server.connect() as s:
            s.sendall(b"GET /small HTTP/1.1\r\nConnection: close\r\n\r\n")
            data = read_all(s)
        answered_at = sent[0]
        self.assertIn(b"received=0\n", data)
        # Answered while the blaster still sends, not after it stopped.
        for _ in range(TIMEOUT * 100):
            if sent[0] > answered_at or not blaster.is_alive():
                break
            time.sleep(0.01)
        self.assertGreater(sent[0], answered_at, "the blaster kept sending")


class Datagrams(unittest.TestCase):
    """Requests that arrive as datagrams are answered within the call: a reply never
    promises bytes that cannot follow, nor a connection to keep."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="datagrams_")
        with open(os.path.join(cls.root, "f.txt"), "w") as f:
            f.write("x" * 5000)
        cls.udp_port = free_udp_port()
        # The stream listener first: the driver reports the first listener's port.
        cls.server = Server("document_root=" + cls.root,
                            "listening_port=127.0.0.1:0,udp://127.0.0.1:%d" % cls.udp_port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root)

    def exchange(self, request):
        return datagram_exchange(self.udp_port, request)

    def test_reported_port_is_the_first_listeners(self):
        with self.server.connect() as s:
            s.sendall(b"GET /f.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(read_all(s)[:17], b"HTTP/1.1 200 OK\r\n")

    def test_replies(self):
        cases = [
            # A file's body would come in later passes, after the datagram is gone.
            (b"GET /f.txt HTTP/1.1\r\n\r\n", b"HTTP/1.1 501 "),
            (b"HEAD /f.txt HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
            # Without its blank line, the whole datagram is the head.
            (b"GET /missing HTTP/1.1\r\n", b"HTTP/1.1 404 "),
            (b"GET /missing HTTP/1.1", b"HTTP/1.1 404 "),
        ]
        for request, start in cases:
            with self.subTest(request=request):
                got = self.exchange(request)
                self.assertTrue(got, "no reply")
                self.assertEqual(got[0][:len(start)], start, got)
                for datagram in got:
                    self.assertNotIn(b"keep-alive", datagram)
                head = got[0]
                if b"Content-Length: " in head and not request.startswith(b"HEAD"):
                    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                    body = head.split(b"\r\n\r\n", 1)[1] + b"".join(got[1:])
                    self.assertEqual(len(body), length, got)


class AccessList(unittest.TestCase):
    """The access list decides for every listener: a sender it refuses gets nothing, over a
    connection or in a datagram."""

    def test_refused_address_gets_no_reply_over_either_kind(self):
        cases = [
            ("-0.0.0.0/0,+10.0.0.0/8", False),
            ("-0.0.0.0/0,+127.0.0.0/8", True),
        ]
        request = b"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"
        for access_list, admitted in cases:
            with self.subTest(access_list=access_list):
                udp_port = free_udp_port()
                server = Server("--handler", "echo", "access_control_list=" + access_list,
                                "listening_port=127.0.0.1:0,udp://127.0.0.1:%d" % udp_port)
                self.addCleanup(server.stop)
                with server.connect() as s:
                    s.sendall(request)
                    try:
                        over_tcp = read_all(s)
                    except ConnectionResetError:
                        # Closed with the request unread: nothing came back.
                        over_tcp = b""
                over_udp = datagram_exchange(udp_port, request)
                if admitted:
                    self.assertEqual(over_tcp[:17], b"HTTP/1.1 200 OK\r\n")
                    self.assertEqual(over_udp[0][:17], b"HTTP/1.1 200 OK\r\n")
                else:
                    self.assertEqual(over_tcp, b"")
                    self.assertEqual(over_udp, [])


class WithoutHandler(unittest.TestCase):
    def test_engine_answers_for_itself(self):
        server = Server()
        try:
            cases = [
                (b"OPTIONS * HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE,"),
                (b"CONNECT h:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 405 Method Not Allowed\r\n"),
                (b"GET httpd.conf HTTP/1.1\r\n\r\n", b"HTTP/1.1 405 Method Not Allowed\r\n"),
                (b"GET /x HTTP/1.1\r\n\r\n", b"HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n"),
            ]
            for request, start in cases:
                with self.subTest(request=request), server.connect() as s:
                    s.sendall(request)
                    self.assertEqual(read_all(s)[:len(start)], start)
        finally:
            server.stop()


def crowd_out(test, files, clients, *args):
    """Starts a server (driver arguments args) limited to `files` descriptors and connects
    `clients`, more than it can hold. The ones it cannot take must neither keep it busy
    nor wait on: each is taken and closed. Once all leave, it serves again."""
    server = Server("--handler", "echo", *args,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
    socks = []
    try:
        for _ in range(clients):
            socks.append(server.connect())
        time.sleep(0.3)
        # A thread spinning on a listener it cannot take clients from burns a whole
        # second of processor time in this one.
        before = engine_process.cpu_seconds(server.proc.pid)
        time.sleep(1.0)
        test.assertLess(engine_process.cpu_seconds(server.proc.pid) - before, 0.5)
        shed = 0
        for s in socks:
            s.setblocking(False)
            try:
                shed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except ConnectionResetError:
                shed += 1
        test.assertGreaterEqual(shed, clients - files)
        for s in socks:
            s.close()
        socks = []
        # Clients that arrive while the closes are still being taken in may be shed;
        # once they are, the server has descriptors again and serves.
        time.sleep(0.3)
        with server.connect() as s:
            s.sendall(b"GET /after HTTP/1.1\r\nConnection: close\r\n\r\n")
            test.assertEqual([r["uri"] for r in replies_in(read_all(s))], ["/after"])
    finally:
        for s in socks:
            s.close()
        server.stop()


class OutOfDescriptors(unittest.TestCase):
    def test_waiting_clients_do_not_spin_the_server(self):
        # Few enough that a handful of clients use them all up.
        crowd_out(self, 32, 60)


if __name__ == "__main__":
    unittest.main()
