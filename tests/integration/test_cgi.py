# CGI programs run by a real engine server and asked with curl: the environment a
# program sees, status patches, large bodies both ways, refusals, shell characters in a
# script's name, and that children leave neither zombies nor inherited descriptors.
# labels: threads
import concurrent.futures
import hashlib
import http.client
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from engine_process import (TIMEOUT, children_of, cpu_seconds, descriptor_count, processes_with_variable,
                            raw_request, read_to_end, resident_bytes, start_server, stop_server)

SCRIPTS = {
    "env.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n",
    # The block as the program got it: a shell would keep one of two variables of one name.
    "rawenv.cgi": "#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
                  "out.write(b'Content-Type: text/plain\\r\\n\\r\\n')\n"
                  "out.write(open('/proc/self/environ', 'rb').read().replace(b'\\0', b'\\n'))\n",
    "blank.cgi": "#! /bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nblank ok'\n",
    "status.cgi": "#!/bin/sh\nprintf 'Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\nx'\n",
    "location.cgi": "#!/bin/sh\nprintf 'Location: /elsewhere\\r\\nStatus: 301\\r\\n\\r\\n'\n",
    # Believes it keeps the connection and codes its body, and does neither.
    "hop.cgi": "#!/bin/sh\nprintf 'Connection: keep-alive\\r\\nTransfer-Encoding: chunked\\r\\n"
               "Content-Type: text/plain\\r\\nX-Kept: 1\\r\\n\\r\\nplain body, no chunks'\n",
    "tab.cgi": "#!/bin/sh\nprintf 'X-Good:\\tvalue\\r\\n\\r\\nbody'\n",
    "vtab.cgi": "#!/bin/sh\nprintf 'X-Bad:\\vvalue\\r\\n\\r\\nbody'\n",
    "shortstatus.cgi": "#!/bin/sh\nprintf 'Status: 4\\r\\n\\r\\nbody'\n",
    "bigstatus.cgi": "#!/bin/sh\nprintf 'Status: 99999\\r\\n\\r\\nbody'\n",
    "zerostatus.cgi": "#!/bin/sh\nprintf 'Status: 000\\r\\n\\r\\nbody'\n",
    # The status its query names, with the length and body a 200 would have.
    "anystatus.cgi": "#!/bin/sh\nprintf 'Status: %s\\r\\nContent-Type: text/plain\\r\\nContent-Length: 4\\r\\n\\r\\nbody' "
                     "\"$QUERY_STRING\"\n",
    # Read their input to its end before they answer.
    "count.cgi": "#!/bin/sh\nn=$(wc -c)\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' $n\n",
    "cat.cgi": "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec cat\n",
    "nohead.cgi": "#!/bin/sh\nprintf 'just some output'\n",
    "silent.cgi": "#!/bin/sh\nexit 0\n",
    "nointerp.cgi": "#!/nonexistent/interpreter\n",
    "hash.pl": "#!/usr/bin/perl -w\nuse strict;\nuse Digest::SHA;\nbinmode STDIN;\n"
               "my $left = $ENV{CONTENT_LENGTH};\nmy $sha = Digest::SHA->new(256);\nmy $buf;\n"
               "while ($left > 0) {\n  my $n = read(STDIN, $buf, $left > 65536 ? 65536 : $left);\n"
               "  last unless $n;\n  $sha->add($buf);\n  $left -= $n;\n}\n"
               "print \"Content-Type: text/plain\\r\\n\\r\\n\", $sha->hexdigest, \" \", "
               "$ENV{CONTENT_LENGTH} - $left, \"\\n\";\n",
    "big.cgi": "#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
               "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
               "chunk = bytes(range(256)) * 4096\nfor _ in range(10):\n    out.write(chunk)\n",
    # 6 MB in 6,000 small writes, none of which ends a header block.
    "noblank.cgi": "#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
                   "for i in range(6000):\n    out.write(b'%05d' % i + b'x' * 993 + b'\\r\\n')\n"
                   "    out.flush()\n",
    "fds.cgi": "#!/usr/bin/python3\nimport os\nprint('Content-Type: text/plain\\r\\n\\r', end='\\n')\n"
               "for fd in sorted(os.listdir('/proc/self/fd'), key=int):\n"
               "    try:\n        print(fd, os.readlink('/proc/self/fd/' + fd))\n"
               "    except OSError:\n        pass\n",
}
SHELLY_NAME = 'we"ird;$(touch PWNED);`touch PWNED2`.cgi'


def curl(port, path, *args, data=None):
    cmd = ["curl", "-s", "-i", "--max-time", str(TIMEOUT), "-H", "Expect:"]
    cmd += list(args)
    if data is not None:
        cmd += ["--data-binary", "@-"]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, timeout=TIMEOUT + 5).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class CgiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cgi_root_")
        cgi = os.path.join(cls.root, "cgi-bin")
        os.mkdir(cgi)
        for name, text in list(SCRIPTS.items()) + [(SHELLY_NAME, SCRIPTS["blank.cgi"])]:
            path = os.path.join(cgi, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        os.mkdir(os.path.join(cls.root, "dir"))
        shutil.copy(os.path.join(cgi, "env.cgi"), os.path.join(cls.root, "dir", "index.cgi"))
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0",
                                           "document_root": cls.root})

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.root)

    def env_of(self, path, *args):
        head, body = curl(self.port, path, *args)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        env = {}
        for line in body.decode().splitlines():
            name, sep, value = line.partition("=")
            if sep:
                env[name] = value
        return env

    def test_environment(self):
        env = self.env_of("/cgi-bin/env.cgi/a/b?x=1&y=2", "-H", "X-Custom-Thing: v",
                          "-H", "Proxy: http://evil.test:3128", "-H", "Accept-Language: de")
        self.assertEqual(env["REQUEST_METHOD"], "GET")
        self.assertEqual(env["SCRIPT_NAME"], "/cgi-bin/env.cgi")
        self.assertEqual(env["PATH_INFO"], "/a/b")
        self.assertEqual(env["QUERY_STRING"], "x=1&y=2")
        self.assertEqual(env["REQUEST_URI"], "/cgi-bin/env.cgi/a/b?x=1&y=2")
        self.assertEqual(env["SCRIPT_FILENAME"], os.path.join(self.root, "cgi-bin/env.cgi"))
        self.assertEqual(env["DOCUMENT_ROOT"], self.root)
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["HTTP_X_CUSTOM_THING"], "v")
        self.assertEqual(env["HTTP_ACCEPT_LANGUAGE"], "de")
        self.assertEqual(env["HTTPS"], "off")
        self.assertNotIn("HTTP_PROXY", env)
        # A name holding '=' (which would set HTTP_PROXY as HTTP_PROXY=evil.test) is no
        # header name at all: the request is refused before any program runs.
        head, _ = curl(self.port, "/cgi-bin/env.cgi", "-H", "Proxy=evil.test: 3128")
        self.assertTrue(head.startswith("HTTP/1.1 400 "), head)
        self.assertNotIn("HOME", env, "only the listed host variables pass")
        # The program runs in its script's directory.
        self.assertEqual(env.get("PWD", os.path.join(self.root, "cgi-bin")),
                         os.path.join(self.root, "cgi-bin"))

    def test_index_file_gets_its_own_script_name(self):
        env = self.env_of("/dir/")
        self.assertEqual(env["SCRIPT_NAME"], "/dir/index.cgi")
        self.assertNotIn("PATH_INFO", env)
        self.assertNotIn("QUERY_STRING", env)

    def test_status_and_location_patch_the_status_line(self):
        head, body = curl(self.port, "/cgi-bin/status.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 404 OK\r\nConnection: close\r\nStatus: 404 Not Found\r\n"), head)
        self.assertEqual(body, b"x")
        head, _ = curl(self.port, "/cgi-bin/location.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 302 OK\r\n"), head)
        self.assertIn("Location: /elsewhere", head)

    def test_status_values(self):
        # An interim status is no final reply, and a 304 ends with its head, which then
        # leaves the connection to the next request as any 304 does.
        rows = (("100", 500, None), ("101", 500, None), ("103", 500, None), ("199", 500, None),
                ("099", 500, None), ("600", 500, None), ("200", 200, b"body"), ("404", 404, b"body"),
                ("599", 599, b"body"), ("304", 304, b""))
        for value, status, body in rows:
            with self.subTest(status=value):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
                try:
                    conn.request("GET", "/cgi-bin/anystatus.cgi?" + value)
                    reply = conn.getresponse()
                    got = reply.read()
                    self.assertEqual(reply.status, status)
                    if body is None:
                        self.assertIn(b"CGI program sent malformed headers", got)
                        continue
                    self.assertEqual(got, body)
                    if status != 304:
                        self.assertEqual(reply.getheader("Content-Length"), "4")
                        continue
                    self.assertIsNone(reply.getheader("Content-Length"))
                    self.assertIsNone(reply.getheader("Connection"))
                    sock = conn.sock
                    conn.request("GET", "/cgi-bin/anystatus.cgi?304")
                    again = conn.getresponse()
                    self.assertEqual((again.status, again.read()), (304, b""))
                    self.assertIs(conn.sock, sock, "the connection was not kept after the 304")
                finally:
                    conn.close()

    def test_programs_own_hop_by_hop_fields_are_not_relayed(self):
        for method, args in (("GET", ()), ("HEAD", ("-I",))):
            with self.subTest(method):
                head, body = curl(self.port, "/cgi-bin/hop.cgi", *args)
                lines = head.split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                self.assertEqual([l for l in lines if l.lower().startswith("connection:")], ["Connection: close"])
                self.assertNotIn("transfer-encoding", head.lower())
                self.assertIn("X-Kept: 1", lines)
                self.assertEqual(body, b"plain body, no chunks" if method == "GET" else b"")

    def test_tab_in_a_header_value_is_white_space(self):
        head, body = curl(self.port, "/cgi-bin/tab.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertEqual(body, b"body")

    def test_blank_after_hash_bang(self):
        head, body = curl(self.port, "/cgi-bin/blank.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(body, b"blank ok")

    def test_malformed_headers_give_500(self):
        # A status no client can frame a reply by is no status either.
        for script in ("vtab.cgi", "shortstatus.cgi", "bigstatus.cgi", "zerostatus.cgi"):
            head, body = curl(self.port, "/cgi-bin/" + script)
            self.assertTrue(head.startswith("HTTP/1.1 500 "), script + ": " + head)
            self.assertIn(b"CGI program sent malformed headers: [HTTP/1.1 200 OK", body)

    def test_header_names_differing_in_dash_and_underscore_do_not_share_a_variable(self):
        # A client's X_Forwarded_For ahead of the X-Forwarded-For a proxy adds must not
        # become the program's HTTP_X_FORWARDED_FOR; a name sent twice is one variable.
        head, body = curl(self.port, "/cgi-bin/rawenv.cgi", "-H", "X_Forwarded_For: 6.6.6.6",
                          "-H", "X-Forwarded-For: 10.0.0.1", "-H", "X-Twice: a", "-H", "X-Twice: b")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        lines = body.decode().splitlines()
        self.assertEqual([l for l in lines if l.startswith("HTTP_X_FORWARDED_FOR=")],
                         ["HTTP_X_FORWARDED_FOR=10.0.0.1"])
        self.assertEqual([l for l in lines if l.startswith("HTTP_X_TWICE=")], ["HTTP_X_TWICE=a, b"])

    def test_environment_that_does_not_fit_runs_no_program(self):
        rows = (("long query", "/cgi-bin/env.cgi?q=" + "x" * 6000, (), "414"),
                ("long path info", "/cgi-bin/env.cgi/" + "p" * 6000, (), "414"),
                ("large headers", "/cgi-bin/env.cgi", ("-H", "X-A: " + "a" * 5000, "-H", "X-B: " + "b" * 5000),
                 "500"))
        for name, target, args, status in rows:
            with self.subTest(name):
                head, body = curl(self.port, target, *args)
                self.assertTrue(head.startswith("HTTP/1.1 %s " % status), head)
                self.assertNotIn(b"GATEWAY_INTERFACE=", body)

    def test_input_ends_after_the_body(self):
        # Programs that read their input to its end answer once the body is through, and
        # at once without one. The short time limit keeps a program that waits for ever
        # from holding the test.
        data = os.urandom(300000)
        rows = (("no body", "count.cgi", None, b"0"), ("empty body", "count.cgi", b"", b"0"),
                ("body", "count.cgi", data, str(len(data)).encode()), ("echo", "cat.cgi", data, data))
        for name, script, sent, want in rows:
            with self.subTest(name):
                head, body = curl(self.port, "/cgi-bin/" + script, "--max-time", "10", data=sent)
                self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
                self.assertEqual(body, want)

    def test_output_without_header_block_is_sent_raw(self):
        out = raw_request(self.port, b"GET /cgi-bin/nohead.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(out, b"HTTP/1.1 200 OK\r\nConnection: close\r\njust some output")
        out = raw_request(self.port, b"GET /cgi-bin/silent.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(out, b"HTTP/1.1 200 OK\r\nConnection: close\r\n")

    def test_long_output_without_a_blank_line_is_refused_at_the_limit(self):
        # No header block can end past the limit, so the program's 6 MB are not held
        # until it ends: the reply is refused as soon as the limit is passed.
        out = raw_request(self.port, b"GET /cgi-bin/noblank.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 500 "), out[:200])
        self.assertIn(b"CGI program sent malformed headers: [HTTP/1.1 200 OK\r\n00000xxx", out)

    def test_missing_interpreter_gives_500(self):
        head, body = curl(self.port, "/cgi-bin/nointerp.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 500 "), head)
        self.assertIn(("start_process(%s) failed" %
                       os.path.join(self.root, "cgi-bin/nointerp.cgi")).encode(), body)

    def test_script_with_shell_characters_runs_as_itself(self):
        head, body = curl(self.port, "/cgi-bin/" + urllib.parse.quote(SHELLY_NAME))
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(body, b"blank ok")
        for leftover in ("PWNED", "PWNED2"):
            for where in (self.root, os.path.join(self.root, "cgi-bin"), os.getcwd()):
                self.assertFalse(os.path.exists(os.path.join(where, leftover)))

    def test_large_request_body_reaches_the_program(self):
        data = os.urandom(3 * 1024 * 1024)
        want = "%s %d\n" % (hashlib.sha256(data).hexdigest(), len(data))
        head, body = curl(self.port, "/cgi-bin/hash.pl", data=data)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(body.decode(), want)
        # With 100-continue the interim reply comes first, then the patched status line.
        head, body = curl(self.port, "/cgi-bin/hash.pl", "-H", "Expect: 100-continue", data=data)
        self.assertTrue(head.startswith("HTTP/1.1 100 Continue"), head)
        rest_head, _, rest_body = body.partition(b"\r\n\r\n")
        self.assertTrue(rest_head.startswith(b"HTTP/1.1 200 OK\r\n"), rest_head)
        self.assertEqual(rest_body.decode(), want)

    def test_interim_continue_comes_before_the_program_has_its_body(self):
        # A client that waits for the 100 Continue before it sends its body, however long
        # (curl gives up after a second and sends it anyway), while the program waits for
        # the body before it writes its head: the interim reply may not wait behind it.
        data = os.urandom(100000)
        cases = [("count.cgi", str(len(data)).encode()), ("hash.pl", ("%s %d\n" % (
            hashlib.sha256(data).hexdigest(), len(data))).encode())]
        for script, want in cases:
            with self.subTest(script), socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(b"POST /cgi-bin/%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                          b"Expect: 100-continue\r\n\r\n" % (script.encode(), len(data)))
                interim = b""
                while not interim.endswith(b"\r\n\r\n"):
                    piece = s.recv(1)
                    self.assertTrue(piece, interim)
                    interim += piece
                self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
                s.sendall(data)
                reply = read_to_end(s, TIMEOUT)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
                self.assertEqual(reply.partition(b"\r\n\r\n")[2], want)

    def test_large_reply(self):
        head, body = curl(self.port, "/cgi-bin/big.cgi")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(len(body), 10 * 1024 * 1024)
        self.assertEqual(body, (bytes(range(256)) * 4096) * 10)

    def test_concurrent_requests_leave_no_zombie_and_no_descriptor(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
            results = list(pool.map(lambda _: curl(self.port, "/cgi-bin/fds.cgi"), range(20)))
        for head, body in results:
            self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
            lines = body.decode().splitlines()
            fds = {int(l.split()[0]): l.split(" ", 1)[1] for l in lines}
            self.assertTrue(fds[0].startswith("pipe:") and fds[1].startswith("pipe:"), fds)
            extra = {fd: target for fd, target in fds.items() if fd > 2}
            # Only the directory the program itself opened to list them.
            self.assertTrue(all(t.startswith("/proc/") for t in extra.values()), fds)
        deadline = time.time() + 10
        while True:
            kids = children_of(self.proc.pid)
            if not kids or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(kids, [], "every program is reaped")


class CgiProgramLifetimeTest(unittest.TestCase):
    """Whatever ends a request ends its program: neither a program's output nor a client
    that leaves may keep memory, programs, relay threads or descriptors in the server."""

    LONG = 4 * TIMEOUT
    SCRIPTS = {
        "hello.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello'\n",
        "yes.cgi": "#!/bin/sh\nexec yes\n",
        # Reads its input to the end, then keeps running.
        "reader.cgi": "#!/bin/sh\ncat >/dev/null\nexec sleep %d\n" % LONG,
        "sleeper.cgi": "#!/bin/sh\nexec sleep %d\n" % LONG,
        # Its head, then output without end.
        "endless.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec yes\n",
        # Its head, then nothing more for a long time.
        "head.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec sleep %d\n" % LONG,
        # Exit at once, leaving a process behind: one that holds the program's output,
        # one that does not.
        "leaves_holder.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nleft'\n"
                             "sleep %d &\n" % LONG,
        "leaves_quiet.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nleft'\n"
                            "sleep %d >/dev/null 2>&1 &\n" % LONG,
    }
    # How long the server may take to end and reap programs whose request has ended.
    SETTLE_SECONDS = 15
    # Far above what a refused header block costs, far below what unbounded output reaches.
    GROWTH_LIMIT = 64 * 1024 * 1024
    LEAVERS = 20
    # The engine's limit of programs running at once.
    MOST_PROGRAMS = 128

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cgi_lifetime_")
        for name, text in self.SCRIPTS.items():
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        os.mkfifo(os.path.join(self.root, "fifo.cgi"))
        os.symlink("/dev/zero", os.path.join(self.root, "zero.cgi"))
        with open(os.path.join(self.root, "plain.txt"), "w") as f:
            f.write("still serving")
        self.proc, self.port = start_server({"listening_port": "127.0.0.1:0",
                                             "document_root": self.root})
        # Figures once the server has served a file and a program: it finishes its start-up
        # after it reports its port, and a thread sanitizer starts a thread of its own with
        # the first relay thread.
        self.get_plain_file()
        out = raw_request(self.port, b"GET /hello.cgi HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5)
        self.assertTrue(out.endswith(b"\r\n\r\nhello"), out)
        self.at_rest = self.steady_figures()

    def tearDown(self):
        stop_server(self.proc)
        shutil.rmtree(self.root)

    def get_plain_file(self):
        out = raw_request(self.port, b"GET /plain.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          timeout=5)
        self.assertTrue(out.endswith(b"still serving"), out)

    def figures(self):
        pid = self.proc.pid
        return {"programs": len(children_of(pid)),
                "threads": len(os.listdir("/proc/%d/task" % pid)),
                "descriptors": descriptor_count(pid)}

    def steady_figures(self):
        """The figures once no program runs and they stay the same for a moment."""
        last = None
        for _ in range(self.SETTLE_SECONDS * 4):
            now = self.figures()
            if now == last and now["programs"] == 0:
                break
            last = now
            time.sleep(0.25)
        return now

    def assert_back_at_rest(self):
        deadline = time.time() + self.SETTLE_SECONDS
        while True:
            now = self.figures()
            if now == self.at_rest or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(now, self.at_rest)

    def wait_for_programs(self, count):
        deadline = time.time() + self.SETTLE_SECONDS
        while len(children_of(self.proc.pid)) < count and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(children_of(self.proc.pid)), count, "the programs started")

    def test_reply_to_head_ends_its_endless_program(self):
        # The head is the whole reply: once it is out, the program goes as for a client
        # that left, and the connection closes as the head says, instead of the server
        # reading and dropping what the program writes until the idle limit.
        with socket.create_connection(("127.0.0.1", self.port), timeout=self.SETTLE_SECONDS) as c:
            c.sendall(b"HEAD /endless.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
            out = b""
            while b"\r\n\r\n" not in out:
                piece = c.recv(65536)
                self.assertTrue(piece, "the head came whole")
                out += piece
            before = cpu_seconds(self.proc.pid)
            time.sleep(3)
            used = cpu_seconds(self.proc.pid) - before
            c.settimeout(5)
            try:
                out += read_to_end(c)
            except socket.timeout:
                out += b"<still open>"
        self.assertLess(used, 1.0, "CPU seconds in 3 s after the head")
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\nConnection: close\r\n"), out[:200])
        self.assertTrue(out.endswith(b"\r\n\r\n"), out[-200:])
        # No program left, nor its threads and descriptors.
        self.assert_back_at_rest()

    def test_output_without_a_header_block_is_refused_with_memory_bounded(self):
        before = most = resident_bytes(self.proc.pid)
        out = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as c:
            c.sendall(b"GET /yes.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
            c.settimeout(0.1)
            deadline = time.time() + TIMEOUT
            while time.time() < deadline and most - before < self.GROWTH_LIMIT:
                most = max(most, resident_bytes(self.proc.pid))
                try:
                    piece = c.recv(65536)
                except socket.timeout:
                    continue
                if not piece:
                    break
                out += piece
        self.assertLess(most - before, self.GROWTH_LIMIT, "resident %d MB" % (most >> 20))
        self.assertTrue(out.startswith(b"HTTP/1.1 500 "), out[:200])
        self.assertIn(b"CGI program sent malformed headers: [HTTP/1.1 200 OK\r\ny\ny\n", out)
        self.assert_back_at_rest()

    def test_clients_that_leave_in_the_middle_of_the_body_end_their_programs(self):
        clients = []
        for i in range(self.LEAVERS):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            clients.append(c)
            script = b"reader.cgi" if i % 2 else b"sleeper.cgi"
            c.sendall(b"POST /%s HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789" % script)
        self.wait_for_programs(self.LEAVERS)
        for c in clients:
            c.close()
        self.assert_back_at_rest()

    def test_clients_that_leave_after_their_request_end_their_programs(self):
        # Whole requests, then the client goes: at once, after reading the reply's head, or
        # by ending its input only. Each program must end, freeing its place.
        rows = (("closed", "sleeper.cgi", False, socket.socket.close),
                ("closed after the head", "head.cgi", True, socket.socket.close),
                ("input ended", "sleeper.cgi", False, lambda c: c.shutdown(socket.SHUT_WR)))
        for name, script, read_head, leave in rows:
            with self.subTest(name):
                clients = []
                try:
                    for _ in range(self.LEAVERS):
                        c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                        clients.append(c)
                        c.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % script.encode())
                    self.wait_for_programs(self.LEAVERS)
                    for c in clients:
                        if read_head:
                            got = b""
                            while b"\r\n\r\n" not in got:
                                piece = c.recv(4096)
                                self.assertTrue(piece, "the head came whole")
                                got += piece
                        leave(c)
                    self.assert_back_at_rest()
                finally:
                    for c in clients:
                        c.close()

    def test_processes_a_program_leaves_behind_end_with_its_request(self):
        for script in ("leaves_holder.cgi", "leaves_quiet.cgi"):
            with self.subTest(script):
                # The request's header reaches every process of the program as a variable.
                value = "%d-%s-%f" % (os.getpid(), script, time.time())
                marker = ("HTTP_X_MARKER=" + value).encode()
                try:
                    try:
                        out = raw_request(self.port, b"GET /%s HTTP/1.1\r\nHost: x\r\nX-Marker: %s\r\n\r\n"
                                          % (script.encode(), value.encode()), timeout=self.SETTLE_SECONDS)
                    except socket.timeout:
                        out = None
                    self.assertIsNotNone(out, "the reply ends with the program")
                    self.assertTrue(out.endswith(b"\r\n\r\nleft"), out)
                    deadline = time.time() + self.SETTLE_SECONDS
                    while processes_with_variable(marker) and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(processes_with_variable(marker), [], "left running")
                    self.assert_back_at_rest()
                finally:
                    for pid in processes_with_variable(marker):
                        try:
                            os.kill(pid, 9)
                        except OSError:
                            pass

    def start_sleepers(self, count):
        clients = []
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            clients.append(c)
            c.sendall(b"GET /sleeper.cgi HTTP/1.1\r\nHost: x\r\n\r\n")
        self.wait_for_programs(count)
        return clients

    @staticmethod
    def reset(c):
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()

    def test_program_still_running_when_its_client_resets_is_ended(self):
        self.reset(self.start_sleepers(1)[0])
        self.assert_back_at_rest()

    def test_programs_running_at_once_are_bounded(self):
        clients = self.start_sleepers(self.MOST_PROGRAMS)
        out = raw_request(self.port, b"GET /sleeper.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          timeout=5)
        self.assertTrue(out.startswith(b"HTTP/1.1 503 "), out[:200])
        self.assertEqual(len(children_of(self.proc.pid)), self.MOST_PROGRAMS)
        for c in clients:
            self.reset(c)
        self.assert_back_at_rest()

    def test_fifo_or_device_as_a_script_is_refused_without_blocking(self):
        for name in ("fifo.cgi", "zero.cgi"):
            try:
                out = raw_request(self.port, b"GET /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                  % name.encode(), timeout=5)
            except socket.timeout:
                self.fail("%s: no answer, the server is stuck" % name)
            self.assertTrue(out.startswith(b"HTTP/1.1 403 "), name + ": " + repr(out[:200]))
            self.get_plain_file()
        self.assert_back_at_rest()


class CgiWithoutThreadsTest(unittest.TestCase):
    """A program whose relay threads cannot be started is ended at once, not awaited."""

    # Room above the fresh server's address space: enough for the program's start, too
    # little for a relay thread's stack.
    ROOM = 4 * 1024 * 1024
    # Sanitizer runtimes reserve terabytes of shadow memory up front; a limit near that
    # would break their own mappings.
    PLAIN_BUILD_AT_MOST = 64 * 1024 * 1024 * 1024

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cgi_nothreads_")
        path = os.path.join(self.root, "sleeper.cgi")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec sleep %d\n" % (2 * TIMEOUT))
        os.chmod(path, 0o755)
        self.proc, self.port = start_server({"listening_port": "127.0.0.1:0",
                                             "document_root": self.root})

    def tearDown(self):
        stop_server(self.proc)
        shutil.rmtree(self.root)

    def test_program_is_ended_when_its_relay_threads_cannot_start(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        if size > self.PLAIN_BUILD_AT_MOST:
            self.skipTest("sanitizer build")
        resource.prlimit(self.proc.pid, resource.RLIMIT_AS, (size + self.ROOM, size + self.ROOM))
        out = raw_request(self.port, b"GET /sleeper.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 500 "), out)
        self.assertIn(b"start_process(", out)
        self.assertEqual(children_of(self.proc.pid), [])


if __name__ == "__main__":
    unittest.main()
