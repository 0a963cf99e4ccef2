"""How replies are framed on the wire, whoever produces them: no body after the head of
a reply to HEAD, no chunked coding and no interim reply for an HTTP/1.0 client, a
"Connection: close" on every reply after which the server closes, tabs in field values,
and which requests the WebSocket handshake accepts. Raw requests from a table, then
real clients (python's http.client, curl, the websockets library)."""
import email.utils
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from engine_process import TIMEOUT, start_server, stop_server

SYSTEM_PYTHON = "/usr/bin/python3"
# Each wait for a reply's bytes; a reply that never ends is a failure, not a hang.
WAIT = float(os.environ.get("HTTP_WIRE_WAIT", TIMEOUT))

FILES = {
    "a.txt": b"hello\n",
    "dir/x.txt": b"sub\n",
    "p.shtml": b'before <!--#include virtual="a.txt" --> after\n',
}
SCRIPT = b"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncgi body\\n'\n"
# A program's 304 with the length and body its 200 would have: the reply ends with its head.
NOT_MODIFIED_SCRIPT = (b"#!/bin/sh\nprintf 'Status: 304 Not Modified\\r\\nETag: \"v1\"\\r\\nContent-Length: 9\\r\\n"
                       b"\\r\\ncgi body\\n'\n")
# Later than any file's time (an hour back), so the condition holds, and not later than
# the server's clock, where a date would be left out.
SINCE_NOW = ("If-Modified-Since: " + email.utils.formatdate(time.time(), usegmt=True) + "\r\n").encode()
# A request whose reply leaves the connection as it is, asked after a reply that did not
# announce a close: it must be answered on the same connection.
PROBE = b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"
ECHOED_PROBE = b"method=GET\nuri=/a.txt\nquery=-\nversion=1.1\nheaders=1\nbody=0\n"
# What the raw-head handler answers every request with, after its head.
RAW_BODY = b"hello"

WS_KEY = b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
WS_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


class Reply:
    def __init__(self, status, headers, body, framing):
        self.status = status
        self.headers = headers
        self.body = body
        self.framing = framing

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return ", ".join(values) if values else None

    def announces_close(self):
        value = self.header("Connection") or ""
        return "close" in [t.strip().lower() for t in value.split(",")]


class Stream:
    """Replies read one at a time from a socket, each framed as a client frames it."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.ended = False

    def fill(self):
        try:
            piece = self.sock.recv(65536)
        except socket.timeout:
            piece = b"<no more bytes within the time-out>"
            self.ended = True
        if not piece:
            self.ended = True
        self.data += piece

    def take_line(self):
        while b"\r\n" not in self.data and not self.ended:
            self.fill()
        line, _, self.data = self.data.partition(b"\r\n")
        return line

    def take(self, n):
        while len(self.data) < n and not self.ended:
            self.fill()
        out, self.data = self.data[:n], self.data[n:]
        return out

    def rest(self):
        while not self.ended:
            self.fill()
        out, self.data = self.data, b""
        return out

    def reply(self, head_only=False):
        """The next reply (None when the stream ended first); body by the reply's own
        framing: none for HEAD, 1xx, 204 and 304, then chunked, length, or the close."""
        while b"\r\n\r\n" not in self.data and not self.ended:
            self.fill()
        if b"\r\n\r\n" not in self.data:
            return None
        if not self.data.startswith(b"HTTP/1."):
            return None
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        reply = Reply(status, headers, b"", "none")
        if head_only or status < 200 or status in (204, 304):
            return reply
        if (reply.header("Transfer-Encoding") or "").lower() == "chunked":
            reply.framing = "chunked"
            while True:
                size = int(self.take_line().split(b";")[0], 16)
                if size == 0:
                    self.take_line()
                    return reply
                reply.body += self.take(size)
                self.take_line()
        if reply.header("Content-Length") is not None:
            reply.framing = "length"
            reply.body = self.take(int(reply.header("Content-Length")))
            return reply
        reply.framing = "close"
        reply.body = self.rest()
        return reply


def exchange(port, request):
    """Sends the request; returns (interim replies, the final reply, what the connection
    does next): "closed" when it ends right after the reply, "kept" when a next request
    is answered on it, "upgraded" after a 101, otherwise the unexpected bytes that
    followed."""
    head_only = request.startswith(b"HEAD ")
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(request)
        stream = Stream(s)
        interim = []
        reply = stream.reply(head_only)
        while reply is not None and 100 <= reply.status < 200 and reply.status != 101:
            interim.append(reply)
            reply = stream.reply(head_only)
        if reply is None:
            return interim, None, stream.rest()
        if reply.status == 101:
            return interim, reply, "upgraded"
        if reply.framing == "close" or reply.announces_close():
            after = stream.rest()
            return interim, reply, "closed" if after == b"" else after
        try:
            s.sendall(PROBE)
            probe = stream.reply()
        except OSError:
            probe = None
        if probe is not None and probe.status == 200 and probe.body in (FILES["a.txt"], ECHOED_PROBE, RAW_BODY):
            return interim, reply, "kept"
        return interim, reply, stream.data or b"<the connection ended unannounced>"


def get(name):
    return b"GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % name


# Each row: name, server ("files": the engine's own services; "handler": the echo handler;
# "ws": the WebSocket echo handler), request, status, header expectations (None: absent),
# the body (bytes, or a tuple of pieces it contains), and what the connection does next
# ("kept", "closed", or None for either). Every row also checks that a reply to HEAD has
# no body, that an HTTP/1.0 client gets neither chunked coding nor an interim reply, and
# that a connection that closes said so.
ROWS = [
    # HEAD: the head as for GET, nothing after it.
    ("head listing", "files", b"HEAD /dir/ HTTP/1.1\r\nHost: t\r\n\r\n", 200,
     {"Content-Type": "text/html; charset=utf-8"}, b"", "kept"),
    ("head missing", "files", b"HEAD /nope HTTP/1.1\r\nHost: t\r\n\r\n", 404,
     {"Content-Length": "14"}, b"", "kept"),
    ("head file", "files", b"HEAD /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 200,
     {"Content-Length": "6"}, b"", "kept"),
    ("head cgi", "files", b"HEAD /s.cgi HTTP/1.1\r\nHost: t\r\n\r\n", 200,
     {"Content-Type": "text/plain", "Connection": "close"}, b"", "closed"),
    ("head ssi", "files", b"HEAD /p.shtml HTTP/1.1\r\nHost: t\r\n\r\n", 200, {}, b"", None),
    ("head handler", "handler", b"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", 200,
     {"Transfer-Encoding": "chunked"}, b"", "kept"),
    ("head handler 1.0", "handler", b"HEAD /h HTTP/1.0\r\n\r\n", 200, {"Transfer-Encoding": None}, b"",
     None),
    # HTTP/1.0: delimited by the close (or a length), never chunked, no 100 Continue.
    ("1.0 listing", "files", b"GET /dir/ HTTP/1.0\r\n\r\n", 200, {"Transfer-Encoding": None},
     (b"Index of /dir/", b'<a href="x.txt">x.txt</a>'), "closed"),
    ("1.0 handler", "handler", b"GET /h?q HTTP/1.0\r\n\r\n", 200, {"Transfer-Encoding": None},
     b"method=GET\nuri=/h\nquery=q\nversion=1.0\nheaders=0\nbody=0\n", "closed"),
    ("1.0 handler keep-alive asked", "handler", b"GET /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
     {"Transfer-Encoding": None}, (b"version=1.0\n",), None),
    ("1.0 file keep-alive", "files", b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
     {"Connection": "keep-alive", "Content-Length": "6"}, b"hello\n", "kept"),
    ("1.0 missing keep-alive", "files", b"GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 404,
     {"Connection": "keep-alive"}, b"404 Not Found\n", "kept"),
    ("1.0 missing", "files", b"GET /nope HTTP/1.0\r\n\r\n", 404, {"Connection": "close"}, b"404 Not Found\n",
     "closed"),
    ("1.0 cgi", "files", b"GET /s.cgi HTTP/1.0\r\n\r\n", 200, {"Transfer-Encoding": None}, b"cgi body\n",
     "closed"),
    ("1.0 ssi", "files", b"GET /p.shtml HTTP/1.0\r\n\r\n", 200, {"Transfer-Encoding": None},
     b"before hello\n after\n", "closed"),
    ("1.0 expect continue", "handler",
     b"POST /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", 200, {},
     (b"body=2\n",), "closed"),
    ("1.1 expect continue", "handler",
     b"POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", 200, {},
     (b"body=2\n",), "kept"),
    # Replies after which HTTP/1.1 connections stay, and those that announce their close.
    ("file", "files", get(b"/a.txt"), 200, {"Content-Length": "6", "Transfer-Encoding": None}, b"hello\n", "kept"),
    ("1.0 file", "files", b"GET /a.txt HTTP/1.0\r\n\r\n", 200, {"Connection": "close", "Content-Length": "6"},
     b"hello\n", "closed"),
    ("not modified", "files", b"GET /a.txt HTTP/1.1\r\n" + SINCE_NOW + b"\r\n", 304,
     {"Content-Length": None, "Transfer-Encoding": None}, b"", "kept"),
    ("head not modified", "files", b"HEAD /a.txt HTTP/1.1\r\n" + SINCE_NOW + b"\r\n", 304, {"Content-Length": None},
     b"", "kept"),
    ("cgi not modified", "files", get(b"/nm.cgi"), 304, {"Content-Length": None, "ETag": '"v1"'}, b"", "kept"),
    ("handler head written with reply_printf", "raw", get(b"/r"), 200, {"Content-Length": "5"}, RAW_BODY, "kept"),
    ("handler head written with reply_printf, 1.0 keep-alive", "raw",
     b"GET /r HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, {"Content-Length": "5"}, RAW_BODY, "kept"),
    ("missing", "files", get(b"/nope"), 404, {}, b"404 Not Found\n", "kept"),
    ("listing", "files", get(b"/dir/"), 200, {"Transfer-Encoding": "chunked"},
     (b"Index of /dir/",), "kept"),
    ("options", "files", b"OPTIONS / HTTP/1.1\r\nHost: t\r\n\r\n", 200,
     {"Content-Length": "0", "Allow": "GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL",
      "DAV": "1"}, b"", "kept"),
    ("directory redirect", "files", get(b"/dir"), 301, {"Location": "/dir/"}, b"", None),
    ("cgi", "files", get(b"/s.cgi"), 200, {"Connection": "close"}, b"cgi body\n", "closed"),
    ("ssi", "files", get(b"/p.shtml"), 200, {"Connection": "close"}, b"before hello\n after\n", "closed"),
    ("not allowed", "files", b"GET http://elsewhere/ HTTP/1.1\r\nHost: t\r\n\r\n", 405, {}, None, None),
    ("refused head", "files", b"GET / HTTP/1.1\r\nHost: t\r\nX: a\x01b\r\n\r\n", 400,
     {"Connection": "close"}, b"400 Bad Request\n", "closed"),
    ("close asked", "handler", b"GET /h HTTP/1.1\r\nConnection: close\r\n\r\n", 200, {"Connection": "close"},
     (b"uri=/h\n",), "closed"),
    ("handler keep-alive", "handler", get(b"/h"), 200, {"Connection": None}, (b"uri=/h\n",), "kept"),
    # Tabs are white space in field values and around them; other control bytes are not.
    ("tab in value", "handler", b"GET /t HTTP/1.1\r\nUser-Agent: a\tb\r\n\r\n", 200, {}, (b"headers=1\n",),
     "kept"),
    ("tab before value", "handler", b"GET /t HTTP/1.1\r\nX-A:\tv\r\n\r\n", 200, {}, (b"headers=1\n",), "kept"),
    ("tabs trimmed", "handler", b"GET /t HTTP/1.1\r\nConnection:\tclose\t\r\n\r\n", 200,
     {"Connection": "close"}, (b"uri=/t\n",), "closed"),
    ("tab around length", "handler", b"POST /t HTTP/1.1\r\nContent-Length:\t3 \t\r\n\r\nabc", 200, {},
     (b"body=3\n",), "kept"),
    ("tab in name", "handler", b"GET /t HTTP/1.1\r\nX\tA: v\r\n\r\n", 400, {}, None, "closed"),
    ("vertical tab in value", "handler", b"GET /t HTTP/1.1\r\nX-A: a\x0bb\r\n\r\n", 400, {}, None, "closed"),
    ("tab in target", "handler", b"GET /a\tb HTTP/1.1\r\n\r\n", 400, {}, None, "closed"),
    # The WebSocket handshake: only a GET over HTTP/1.1 that asks for the upgrade.
    ("upgrade", "ws", b"GET /w HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + WS_KEY +
     b"Sec-WebSocket-Version: 13\r\n\r\n", 101, {"Sec-WebSocket-Accept": WS_ACCEPT}, None, None),
    ("upgrade tokens in lists", "ws", b"GET /w HTTP/1.1\r\nUpgrade: WebSocket\r\n"
     b"Connection: keep-alive, UPGRADE\r\n" + WS_KEY + b"Sec-WebSocket-Version: 13\r\n\r\n", 101,
     {"Sec-WebSocket-Accept": WS_ACCEPT}, None, None),
    ("key without upgrade", "ws", b"GET /w HTTP/1.1\r\n" + WS_KEY + b"Sec-WebSocket-Version: 13\r\n\r\n",
     200, {"Sec-WebSocket-Accept": None}, (b"uri=/w\n",), "kept"),
    ("upgrade by post", "ws", b"POST /w HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + WS_KEY +
     b"Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n", 200, {"Sec-WebSocket-Accept": None},
     (b"method=POST\n",), "kept"),
    ("upgrade over 1.0", "ws", b"GET /w HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + WS_KEY +
     b"Sec-WebSocket-Version: 13\r\n\r\n", 200, {"Sec-WebSocket-Accept": None}, (b"version=1.0\n",), None),
    ("upgrade to another protocol", "ws", b"GET /w HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" +
     WS_KEY + b"Sec-WebSocket-Version: 13\r\n\r\n", 200, {"Sec-WebSocket-Accept": None}, (b"uri=/w\n",),
     "kept"),
    ("upgrade version 8", "ws", b"GET /w HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + WS_KEY +
     b"Sec-WebSocket-Version: 8\r\n\r\n", 426, {"Sec-WebSocket-Version": "13"}, None, None),
    ("upgrade without key", "ws", b"GET /w HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Version: 13\r\n\r\n", 400, {"Sec-WebSocket-Accept": None}, None, None),
]


class Fixture:
    """A document tree and four engine servers on it: without a handler, with the echo
    handler, with the WebSocket echo handler, and with a handler that writes its own head."""

    def __init__(self, add_cleanup):
        self.root = tempfile.mkdtemp(prefix="http_wire_")
        add_cleanup(shutil.rmtree, self.root, True)
        for name, data in FILES.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            # An hour old: a file changed in the current second has a weak tag and no 304.
            os.utime(path, (time.time() - 3600,) * 2)
        for name, text in (("s.cgi", SCRIPT), ("nm.cgi", NOT_MODIFIED_SCRIPT)):
            script = os.path.join(self.root, name)
            with open(script, "wb") as f:
                f.write(text)
            os.chmod(script, 0o755)
        self.ports = {}
        files = {"listening_port": "127.0.0.1:0", "document_root": self.root, "enable_directory_listing": "yes",
                 "cgi_pattern": "**.cgi$", "ssi_pattern": "**.shtml$"}
        for name, args in (("files", ()), ("handler", ("--handler", "echo")), ("ws", ("--handler", "ws-echo")),
                           ("raw", ("--handler", "raw-head"))):
            proc, self.ports[name] = start_server(files, args)
            add_cleanup(stop_server, proc)


class WireTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture(cls.addClassCleanup)

    def test_rows(self):
        for name, server, request, status, headers, body, then in ROWS:
            with self.subTest(name):
                interim, reply, after = exchange(self.fixture.ports[server], request)
                self.assertIsNotNone(reply, "no reply; the stream held %r" % after)
                self.assertEqual(reply.status, status)
                for header, value in headers.items():
                    self.assertEqual(reply.header(header), value, header)
                if isinstance(body, bytes):
                    self.assertEqual(reply.body, body)
                elif body is not None:
                    for piece in body:
                        self.assertIn(piece, reply.body)
                if b" HTTP/1.0\r\n" in request.split(b"\r\n", 1)[0] + b"\r\n":
                    self.assertEqual(interim, [])
                    self.assertIsNone(reply.header("Transfer-Encoding"))
                self.assertIn(after, ("kept", "closed", "upgraded"), "bytes after the reply, or an unannounced close")
                if then is not None:
                    self.assertEqual(after, then)


def read_until_end(sock):
    """Everything the peer still sends, up to its close (or a reset); a connection that
    stays open past the wait is marked at the end."""
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            return data + b"<still open>"
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


class HandlersOwnHead(unittest.TestCase):
    """A handler may write a whole reply, head included, with reply_printf: the engine
    cannot tell where that head ends, so after a reply to HEAD no further reply may
    follow on the connection, where a client would read the body as its status line."""

    def setUp(self):
        proc, self.port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", "raw-head"))
        self.addCleanup(stop_server, proc)

    def test_head_then_get_on_one_connection(self):
        for version in (b"1.1", b"1.0"):
            with self.subTest(version=version), socket.create_connection(("127.0.0.1", self.port),
                                                                            timeout=WAIT) as s:
                keep = b"Connection: keep-alive\r\n" if version == b"1.0" else b""
                s.sendall(b"HEAD / HTTP/%s\r\nHost: t\r\n%s\r\n" % (version, keep))
                stream = Stream(s)
                reply = stream.reply(head_only=True)
                self.assertIsNotNone(reply)
                self.assertEqual((reply.status, reply.header("Content-Length")), (200, "5"))
                try:
                    s.sendall(b"GET /second HTTP/1.1\r\nHost: t\r\n\r\n")
                except OSError:
                    pass
                rest = stream.data + read_until_end(s)
                # The body the handler wrote may still arrive, but then the connection ends.
                self.assertIn(rest, (b"", RAW_BODY), rest)


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", str(TIMEOUT), *args], capture_output=True,
                          timeout=TIMEOUT + 5)


@unittest.skipUnless(shutil.which("curl"), "curl not installed")
class RealClients(unittest.TestCase):
    def setUp(self):
        self.fixture = Fixture(self.addCleanup)

    def url(self, server, path):
        return "http://127.0.0.1:%d%s" % (self.fixture.ports[server], path)

    def test_http_client_reuses_its_connection_after_404_304_and_listing(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.fixture.ports["files"], timeout=TIMEOUT)
        self.addCleanup(conn.close)
        conn.request("GET", "/a.txt")
        first = conn.getresponse()
        self.assertEqual(first.read(), FILES["a.txt"])
        etag = first.getheader("Etag")
        sock = conn.sock
        steps = [("GET", "/nope", {}, 404), ("GET", "/a.txt", {"If-None-Match": etag}, 304),
                 ("GET", "/dir/", {}, 200), ("HEAD", "/dir/", {}, 200), ("OPTIONS", "/", {}, 200),
                 ("GET", "/a.txt", {}, 200)]
        for method, path, headers, status in steps:
            with self.subTest(method=method, path=path):
                conn.request(method, path, headers=headers)
                reply = conn.getresponse()
                reply.read()
                self.assertEqual(reply.status, status)
                self.assertIs(conn.sock, sock, "the connection was not kept")

    def test_http_client_follows_announced_closes(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.fixture.ports["files"], timeout=TIMEOUT)
        self.addCleanup(conn.close)
        for path, body in (("/s.cgi", b"cgi body\n"), ("/p.shtml", b"before hello\n after\n"),
                           ("/s.cgi", b"cgi body\n")):
            with self.subTest(path=path):
                conn.request("GET", path)
                self.assertEqual(conn.getresponse().read(), body)

    def test_curl_head_on_listings_reuses_the_connection(self):
        out = curl("-I", "-w", "connects=%{num_connects}\n", self.url("files", "/dir/"), self.url("files", "/dir/"))
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout.decode("latin-1")
        self.assertEqual(text.count("HTTP/1.1 200 OK"), 2, text)
        self.assertEqual([line for line in text.splitlines() if line.startswith("connects=")],
                         ["connects=1", "connects=0"], text)

    def test_curl_http_1_0(self):
        for server, path, body in (("files", "/dir/", b"Index of /dir/"), ("handler", "/h", b"uri=/h\n"),
                                   ("files", "/s.cgi", b"cgi body\n")):
            with self.subTest(path=path):
                out = curl("-0", "-i", self.url(server, path))
                self.assertEqual(out.returncode, 0, out.stderr)
                head, _, received = out.stdout.partition(b"\r\n\r\n")
                self.assertNotIn(b"transfer-encoding", head.lower())
                self.assertIn(body, received)
                self.assertNotIn(b"\r\n0\r\n", received)

    def test_websockets_library_meets_the_machine_ports_close(self):
        if not os.path.exists(SYSTEM_PYTHON):
            self.skipTest("no system python")
        proc, port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", "ws-close"))
        self.addCleanup(stop_server, proc)
        client = ("import asyncio, sys, websockets\n"
                  "async def main(url):\n"
                  "    async with websockets.connect(url) as ws:\n"
                  "        await ws.send('hello')\n"
                  "        try:\n"
                  "            await ws.recv()\n"
                  "        except websockets.ConnectionClosed as e:\n"
                  "            print(e.rcvd.code)\n"
                  "asyncio.run(asyncio.wait_for(main(sys.argv[1]), 10))\n")
        out = subprocess.run([SYSTEM_PYTHON, "-c", client, "ws://127.0.0.1:%d/api" % port], capture_output=True,
                             text=True, timeout=TIMEOUT + 5)
        if "No module named 'websockets'" in out.stderr:
            self.skipTest("python3-websockets not installed")
        self.assertEqual(out.stdout.strip(), "1003", out.stderr)


if __name__ == "__main__":
    unittest.main()
