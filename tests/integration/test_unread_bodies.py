"""Request bodies the engine does not read, and bodies a handler hands on. Real clients
(python's http.client and urllib, curl) on loopback against engine servers over one
document tree: connections with bodies stay open or close as before; a reply made before
the body has been read (a missing path, a directory without its slash, a hidden file, the
WebDAV challenge) reaches a client that is still sending; the wait for such a body is
bounded; and a request the pass handler hands back reaches its CGI program, file or
upload with its whole body."""
# labels: threads
import hashlib
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from dav_support import DAV_PASSWORD, DAV_USER, REALM, digest_authorization, ha1_of
from engine_process import TIMEOUT, children_of, open_sockets, sanitizer_runtime, start_server, stop_server

SCRIPTS = {
    # Reads exactly CONTENT_LENGTH bytes, as a form handler does, and answers with them.
    "form.cgi": "#!/usr/bin/python3\nimport os, sys\n"
                "n = int(os.environ.get('CONTENT_LENGTH') or 0)\nbody = sys.stdin.buffer.read(n)\n"
                "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\n\\r\\n' + b'got=%d ' % len(body) + body)\n",
    # Hashes CONTENT_LENGTH bytes: a body of any size checked without echoing it.
    "hash.cgi": "#!/usr/bin/python3\nimport hashlib, os, sys\n"
                "left = int(os.environ.get('CONTENT_LENGTH') or 0)\nsha = hashlib.sha256()\n"
                "while left > 0:\n    piece = sys.stdin.buffer.read(min(left, 65536))\n"
                "    if not piece:\n        break\n    sha.update(piece)\n    left -= len(piece)\n"
                "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\n\\r\\n' + sha.hexdigest().encode())\n",
    # Answers without reading its input, as a program that only reports its environment does.
    "noread.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n",
    # Reads the first 100 bytes of its input and answers without the rest.
    "read100.cgi": "#!/usr/bin/python3\nimport sys\nsys.stdin.buffer.read(100)\n"
                   "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\n\\r\\nanswered\\n')\n",
}


class Tree:
    """A document tree (small.txt, sub/, a hidden file, cgi-bin/ with its programs, a
    password file for the WebDAV methods outside it) and servers on it by name: "files"
    (no handler), "pass" (the pass handler) and "echo" (the echo handler)."""

    def __init__(self, add_cleanup, servers=("files", "pass", "echo")):
        self.tmp = tempfile.mkdtemp(prefix="unread_bodies_")
        add_cleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "www")
        os.makedirs(os.path.join(self.root, "sub"))
        os.makedirs(os.path.join(self.root, "cgi-bin"))
        with open(os.path.join(self.root, "small.txt"), "wb") as f:
            f.write(b"small\n")
        with open(os.path.join(self.root, "secret.txt"), "wb") as f:
            f.write(b"hidden\n")
        for name, text in SCRIPTS.items():
            path = os.path.join(self.root, "cgi-bin", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        passwords = os.path.join(self.tmp, "dav.passwd")
        with open(passwords, "w") as f:
            f.write("%s:%s:%s\n" % (DAV_USER, REALM, ha1_of(DAV_USER, REALM, DAV_PASSWORD)))
        options = {"listening_port": "127.0.0.1:0", "document_root": self.root, "auth_domain": REALM,
                   "dav_auth_file": passwords, "hide_files_patterns": "**/secret.txt$"}
        modes = {"files": (), "pass": ("--handler", "pass"), "echo": ("--handler", "echo")}
        self.procs = {}
        self.ports = {}
        for name in servers:
            self.procs[name], self.ports[name] = start_server(options, modes[name])
            add_cleanup(stop_server, self.procs[name])

    def url(self, server, path):
        return "http://127.0.0.1:%d%s" % (self.ports[server], path)


# Ordinary requests with bodies on one reused connection: server, method, path, body,
# status, and whether the connection stays for the next request.
KEEP_ALIVE_ROWS = [
    ("files", "POST", "/cgi-bin/form.cgi", b"name=value", 200, False),
    ("files", "PUT", "/up.txt", b"uploaded\n", 201, False),
    ("files", "GET", "/up.txt", None, 200, True),
    ("files", "POST", "/small.txt", b"x=1", 200, False),
    ("files", "GET", "/small.txt", None, 200, True),
    ("echo", "POST", "/h", b"x=1", 200, True),
    ("echo", "PUT", "/h", b"y" * 5000, 200, True),
    ("pass", "PUT", "/passed.txt", b"passed\n", 201, False),
    ("pass", "GET", "/passed.txt", None, 200, True),
    ("pass", "POST", "/small.txt", b"x=1", 200, False),
]

# Ordinary requests without bodies, and the refusals and answers around them, on one
# reused connection per server: server, method, path, extra headers, status, and whether
# the connection stays.
KEEP_ALIVE_PLAIN_ROWS = [
    ("files", "GET", "/small.txt", {}, 200, True),
    ("files", "HEAD", "/small.txt", {}, 200, True),
    ("files", "GET", "/small.txt", {"Range": "bytes=0-1"}, 206, True),
    ("files", "GET", "/nosuch", {}, 404, True),
    ("files", "GET", "/secret.txt", {}, 404, True),
    ("files", "GET", "/sub/", {}, 200, True),
    ("files", "OPTIONS", "/", {}, 200, True),
    ("files", "GET", "/sub", {}, 301, False),
    ("files", "GET", "/cgi-bin/form.cgi", {}, 200, False),
    ("files", "PROPFIND", "/", {"Depth": "0"}, 207, False),
    ("files", "MKCOL", "/made", {}, 201, False),
    ("files", "DELETE", "/made", {}, 204, False),
    ("files", "PROPFIND", "/", {}, 401, False),
    ("files", "GET", "/small.txt", {"Connection": "close"}, 200, False),
    ("echo", "GET", "/h", {}, 200, True),
    ("echo", "HEAD", "/h", {}, 200, True),
    ("echo", "DELETE", "/h", {}, 200, True),
    ("echo", "GET", "/h", {"Connection": "close"}, 200, False),
    ("pass", "GET", "/small.txt", {}, 200, True),
    ("pass", "HEAD", "/nosuch", {}, 404, True),
    ("pass", "OPTIONS", "/", {}, 200, True),
    ("pass", "GET", "/cgi-bin/form.cgi", {}, 200, False),
    ("pass", "DELETE", "/small.txt", {}, 401, False),
]


def check_rows_on_reused_connections(test, tree, rows):
    """Sends each row's request (server, method, path, body, headers, status, kept) on the
    server's connection of the moment, as http.client reuses one, and checks its status
    and whether the connection stays; a closed one is replaced for the next row."""
    conns = {}
    for server, method, path, body, headers, status, kept in rows:
        with test.subTest(server=server, method=method, path=path, headers=headers):
            if server not in conns:
                conns[server] = http.client.HTTPConnection("127.0.0.1", tree.ports[server], timeout=TIMEOUT)
                test.addCleanup(conns[server].close)
            conn = conns[server]
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            reply.read()
            test.assertEqual(reply.status, status)
            test.assertEqual(not reply.will_close, kept)
            if not kept:
                conn.close()
                del conns[server]


def dav_authorization(server, method, path):
    """The digest header the WebDAV methods need on the servers that check it."""
    if server == "echo":
        return {}
    return {"Authorization": digest_authorization(method, path, DAV_USER, DAV_PASSWORD)}


class KeepAliveWithBodies(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(self.addCleanup)

    def test_connections_stay_or_close_as_before(self):
        check_rows_on_reused_connections(self, self.tree, [
            (server, method, path, body, dav_authorization(server, method, path) if method == "PUT" else {},
             status, kept)
            for server, method, path, body, status, kept in KEEP_ALIVE_ROWS])


class KeepAliveWithoutBodies(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(self.addCleanup)

    def test_connections_stay_or_close_as_before(self):
        dav = ("PROPFIND", "MKCOL", "DELETE")
        check_rows_on_reused_connections(self, self.tree, [
            (server, method, path, None,
             dict(headers, **(dav_authorization(server, method, path) if method in dav and status != 401 else {})),
             status, kept)
            for server, method, path, headers, status, kept in KEEP_ALIVE_PLAIN_ROWS])


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def urllib_status(url, data, method="POST"):
    """The status urllib reports for the request (a redirect is not followed), or the
    error that kept it from one."""
    request = urllib.request.Request(url, data=data, method=method)
    try:
        with urllib.request.build_opener(NoRedirect).open(request, timeout=TIMEOUT) as reply:
            reply.read()
            return reply.status
    except urllib.error.HTTPError as e:
        e.read()
        return e.code
    except OSError as e:
        return repr(e)


def curl_status(url, body_file, method="POST"):
    """The status curl reports (its default Expect handling included), with its exit code."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(TIMEOUT),
                          "-X", method, "--data-binary", "@" + body_file, url],
                         capture_output=True, timeout=TIMEOUT + 5)
    return "%s exit %d" % (out.stdout.decode(), out.returncode)


# Replies made before the body is read: name, method, path, status.
EARLY_REPLIES = [
    ("missing path", "POST", "/nosuch", 404),
    ("directory without its slash", "POST", "/sub", 301),
    ("plain file", "POST", "/small.txt", 200),
    ("hidden file", "POST", "/secret.txt", 404),
    ("challenge", "PUT", "/upload.bin", 401),
]
TRIES = 4


class RepliesBeforeTheBody(unittest.TestCase):
    """A client still sending its body when the reply and the close come must get the
    reply: a close with its input unread would reset the connection and lose it."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(cls.addClassCleanup, servers=("files", "echo"))
        cls.bodies = {}
        for size in (1 << 20, 4 << 20):
            path = os.path.join(cls.tree.tmp, "body%d" % size)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            cls.bodies[size] = path

    def test_urllib_and_curl_see_the_reply(self):
        for name, method, path, status in EARLY_REPLIES:
            for client in ("urllib", "curl"):
                with self.subTest(name, client=client):
                    seen = []
                    for attempt in range(TRIES):
                        body_file = self.bodies[(1 << 20) if attempt % 2 == 0 else (4 << 20)]
                        url = self.tree.url("files", path)
                        if client == "urllib":
                            with open(body_file, "rb") as f:
                                seen.append(urllib_status(url, f.read(), method))
                        else:
                            seen.append(curl_status(url, body_file, method))
                    want = status if client == "urllib" else "%d exit 0" % status
                    self.assertEqual(seen, [want] * TRIES)

    def test_challenge_reaches_an_upload_larger_than_the_engine_drains(self):
        # The challenge reads and drops a body up to a bound while the request is still
        # open; a larger one meets the close while it is still being sent.
        data = b"\0" * (80 << 20)
        seen = [urllib_status(self.tree.url("files", "/big.bin"), data, "PUT") for _ in range(3)]
        self.assertEqual(seen, [401] * 3)
        self.assertFalse(os.path.exists(os.path.join(self.tree.root, "big.bin")))

    def test_handler_body_limit_reaches_the_client(self):
        # The handler leaves the body buffered: past its limit the request is refused
        # while the rest of the body is still on its way.
        if sanitizer_runtime(self.tree.procs["echo"].pid):
            # The buffer grows to the exact size each 2 KiB piece needs; a sanitizer's
            # allocator copies all of it at every growth, 16 MiB thousands of times.
            self.skipTest("sanitizer build")
        data = b"x" * (20 << 20)
        seen = [urllib_status(self.tree.url("echo", "/h"), data) for _ in range(3)]
        self.assertEqual(seen, [413] * 3)


class UnreadBodyWaitIsBounded(unittest.TestCase):
    """The wait for a body nobody reads ends: a peer that sends without end is cut off
    after the rest of the body it announced and a little more, and one that falls
    silent after a while of silence. Shown by the server's sockets."""

    def setUp(self):
        self.tree = Tree(self.addCleanup, servers=("files",))
        self.pid = self.tree.procs["files"].pid
        self.baseline = self.sockets()

    def sockets(self):
        return open_sockets(self.pid)

    def post_and_read_reply(self):
        s = socket.create_connection(("127.0.0.1", self.tree.ports["files"]), timeout=TIMEOUT)
        self.addCleanup(s.close)
        s.sendall(b"POST /nosuch HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + b"a" * 65536)
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.endswith(b"404 Not Found\n"):
            piece = s.recv(65536)
            self.assertNotEqual(piece, b"", "the connection ended before the reply: %r" % reply)
            reply += piece
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 "), reply)
        return s

    def wait_for_descriptors(self, step):
        """Calls step() until the server is back to its sockets from before the
        connection, for at most a minute; returns whether it got there."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.sockets() <= self.baseline:
                return True
            step()
        return False

    def test_peer_that_sends_without_end_is_cut_off(self):
        s = self.post_and_read_reply()
        s.setblocking(False)
        piece = b"b" * 65536
        sent = [0]

        def send_more():
            try:
                sent[0] += s.send(piece)
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                time.sleep(0.01)

        self.assertTrue(self.wait_for_descriptors(send_more))
        # The cut comes after about the rest of the announced body, far from the bytes a
        # minute of loopback sending would be.
        self.assertLess(sent[0], 64 << 20)

    def test_peer_that_falls_silent_is_closed(self):
        s = self.post_and_read_reply()
        # The reply is followed by the end of the stream at once: the client need not
        # wait for the server to give up on its body.
        s.settimeout(TIMEOUT)
        self.assertEqual(s.recv(65536), b"")
        self.assertTrue(self.wait_for_descriptors(lambda: time.sleep(0.1)))


class ProgramsThatLeaveTheBodyUnread(unittest.TestCase):
    """A CGI program may answer without reading its input (or all of it): the program
    ends, and the client, still sending, must get the reply and not a reset."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(cls.addClassCleanup, servers=("files",))
        cls.bodies = {}
        for size in (1 << 20, 4 << 20, 5 << 20):
            path = os.path.join(cls.tree.tmp, "body%d" % size)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            cls.bodies[size] = path
        cls.baseline = open_sockets(cls.tree.procs["files"].pid)

    def reply_of(self, client, url, size):
        """What the client makes of a POST of size bytes: the reply's body, or the error."""
        if client == "urllib":
            with open(self.bodies[size], "rb") as f:
                data = f.read()
            try:
                with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=TIMEOUT) as reply:
                    return reply.read()
            except OSError as e:
                return repr(e)
        out = subprocess.run(["curl", "-s", "--max-time", str(TIMEOUT), "--data-binary", "@" + self.bodies[size], url],
                             capture_output=True, timeout=TIMEOUT + 5)
        return out.stdout if out.returncode == 0 else "curl exit %d: %r" % (out.returncode, out.stdout)

    def test_reply_reaches_the_client_still_sending(self):
        for script in ("noread.cgi", "read100.cgi"):
            for client, sizes in (("curl", (1 << 20, 5 << 20)), ("urllib", (1 << 20, 4 << 20))):
                with self.subTest(script, client=client):
                    url = self.tree.url("files", "/cgi-bin/" + script)
                    seen = [self.reply_of(client, url, size) for size in sizes for _ in range(2)]
                    self.assertEqual(seen, [b"answered\n"] * len(seen))
        # Neither the programs nor their clients' sockets stay with the server.
        pid = self.tree.procs["files"].pid
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (children_of(pid) or open_sockets(pid) > self.baseline):
            time.sleep(0.1)
        self.assertEqual(children_of(pid), [])
        self.assertLessEqual(open_sockets(pid), self.baseline)


    def test_every_reply_whole_with_several_clients_at_once(self):
        # The program ends while its body is still being relayed to it: the relay's next
        # send fails, and the program's output must still reach the client behind it, a
        # head and its body, not the provisional status line alone.
        port = self.tree.ports["files"]
        for size in (64 << 10, 1 << 20):
            with self.subTest(size=size):
                seen = posts_at_once(port, b"/cgi-bin/noread.cgi", size, CLIENTS_AT_ONCE, POSTS_EACH)
                whole = [reply for reply in seen if reply.startswith(b"HTTP/1.1 200 ") and
                         reply.endswith(b"\r\n\r\nanswered\n")]
                self.assertEqual(len(whole), len(seen), [reply for reply in seen if reply not in whole][:3])


# Clients that post to one program at once, and the posts each makes in turn.
CLIENTS_AT_ONCE = 8
POSTS_EACH = 6


def posts_at_once(port, path, size, clients, posts):
    """Has `clients` raw clients post `size` bytes to the path `posts` times each, one
    connection per post, all at once; returns every reply as it came (an error is
    appended to what came before it)."""
    body = b"q" * size
    head = b"POST %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (path, size)
    replies = []

    def client():
        for _ in range(posts):
            got = b""
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                try:
                    s.sendall(head + body)
                except OSError:
                    pass
                try:
                    while True:
                        piece = s.recv(65536)
                        if not piece:
                            break
                        got += piece
                except OSError as e:
                    got += b" <%s>" % type(e).__name__.encode()
            replies.append(got)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * posts)
    return replies


def exchange_with_late_body(port, head, body, delay=0.3):
    """Sends the head, then the body after a pause; returns all that comes back until
    the server ends the stream (or its reply is complete and the wait runs out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head)
        time.sleep(delay)
        s.sendall(body)
        out = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                out += piece
        except socket.timeout:
            pass
        return out


class BodiesHandedOn(unittest.TestCase):
    """A request the handler hands back reaches what serves it with its whole body, as it
    does without a handler: a CGI program, a file, an upload."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(cls.addClassCleanup, servers=("files", "pass"))

    def test_cgi_program_gets_the_body(self):
        data = os.urandom(3 << 20)
        for server in ("files", "pass"):
            with self.subTest(server=server, client="curl --data"):
                out = subprocess.run(["curl", "-s", "--max-time", "10", "--data", "name=value",
                                      self.tree.url(server, "/cgi-bin/form.cgi")],
                                     capture_output=True, timeout=20)
                self.assertEqual((out.returncode, out.stdout), (0, b"got=10 name=value"))
            with self.subTest(server=server, client="body after the head"):
                out = exchange_with_late_body(self.tree.ports[server],
                                              b"POST /cgi-bin/form.cgi HTTP/1.1\r\nHost: t\r\n"
                                              b"Content-Length: 10\r\n\r\n", b"name=value")
                self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out)
                self.assertTrue(out.endswith(b"\r\n\r\ngot=10 name=value"), out)
            with self.subTest(server=server, client="urllib, 3 MB"):
                request = urllib.request.Request(self.tree.url(server, "/cgi-bin/hash.cgi"), data=data)
                with urllib.request.urlopen(request, timeout=10) as reply:
                    self.assertEqual(reply.read().decode(), hashlib.sha256(data).hexdigest())

    def test_file_requests_behave_as_without_the_handler(self):
        # Each server writes its own file: the replies and what lands must be the same.
        auth = {"Authorization": digest_authorization("PUT", "/same.txt", DAV_USER, DAV_PASSWORD)}
        outcomes = {}
        for server in ("files", "pass"):
            seen = []
            conn = http.client.HTTPConnection("127.0.0.1", self.tree.ports[server], timeout=10)
            for method, path, body, headers in (("PUT", "/same.txt", b"first\n", auth), ("GET", "/same.txt", None, {}),
                                                ("POST", "/small.txt", b"x=1&y=2", {}),
                                                ("GET", "/small.txt", None, {})):
                conn.request(method, path, body=body, headers=headers)
                reply = conn.getresponse()
                seen.append((method, path, reply.status, reply.read()))
            conn.close()
            head = (b"PUT /same.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\nAuthorization: %s\r\n\r\n"
                    % auth["Authorization"].encode())
            late = exchange_with_late_body(self.tree.ports[server], head, b"second\n")
            seen.append(("late PUT", late.split(b"\r\n", 1)[0]))
            with open(os.path.join(self.tree.root, "same.txt"), "rb") as f:
                seen.append(("stored", f.read()))
            outcomes[server] = seen
        self.assertEqual(outcomes["files"][0][2], 201)
        self.assertEqual(outcomes["files"][-1], ("stored", b"second\n"))
        self.assertEqual(outcomes["pass"], [row if row[0] != "PUT" else row[:2] + (200,) + row[3:]
                                            for row in outcomes["files"]])


if __name__ == "__main__":
    unittest.main()
