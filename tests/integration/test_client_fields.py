"""Fields a client writes into its request, against a real engine_server: its credentials
never reach a program's environment, its names and texts never write fields of their own
into the access log, and a second Host field refuses the request (the proxy's case is
with the proxy's tests)."""
import base64
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import REALM, EngineCase, digest_authorization, md5sum_line, raw_request  # noqa: E402
from engine_process import TIMEOUT  # noqa: E402

# The environment as the program got it, one variable a line.
ENV_PROGRAM = ("#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
               "out.write(b'Content-Type: text/plain\\r\\n\\r\\n')\n"
               "out.write(open('/proc/self/environ', 'rb').read().replace(b'\\0', b'\\n'))\n")
ENV_PAGE = "<html>\n<!--#exec \"env\" -->\n</html>\n"
USER, PASSWORD = "alice", "wonder land"
BASIC = "Basic " + base64.b64encode(b"alice:secret").decode()

# A log line read from the right, where the fields the engine writes itself stand: the
# date in brackets, the quoted request line, the status, the quoted Referer and
# User-Agent (or "-"). Whatever is left between "- " and the date is the user field.
LOG_LINE = re.compile(rb'^127\.0\.0\.1 - (.*) \[([^\]]*)\] "([^"]*)" ([0-9]+) 0 (-|"[^"]*") (-|"[^"]*")$')


def request(port, head):
    """Sends one request (its connection closed after the reply); returns the status and
    the body."""
    reply = raw_request(port, head)
    status_line, _, rest = reply.partition(b"\r\n")
    _, _, body = rest.partition(b"\r\n\r\n")
    return int(status_line.split(b" ")[1]), body


def prepare_tree(root):
    """A program in an open and in a protected directory, an include page that runs env,
    and a plain file."""
    for directory in ("cgi-bin", "priv"):
        os.mkdir(os.path.join(root, directory))
        path = os.path.join(root, directory, "env.cgi")
        with open(path, "w") as f:
            f.write(ENV_PROGRAM)
        os.chmod(path, 0o755)
    with open(os.path.join(root, "priv", ".htpasswd"), "w") as f:
        f.write(md5sum_line(USER, REALM, PASSWORD))
    with open(os.path.join(root, "env.shtml"), "w") as f:
        f.write(ENV_PAGE)
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("plain file")


class ClientFields(EngineCase):

    @classmethod
    def prepare_tree(cls):
        prepare_tree(cls.root)

    def environment(self, *args, path="/cgi-bin/env.cgi"):
        code, body = self.curl(*args, self.base + path)
        self.assertEqual(code, 200, body[:200])
        env = {}
        for line in body.split(b"\n"):
            name, sep, value = line.partition(b"=")
            if sep and re.fullmatch(rb"[A-Za-z_][A-Za-z0-9_]*", name):
                env[name.decode()] = value
        self.assertIn("PATH", env)
        return env

    def test_programs_never_get_the_credentials(self):
        digest = digest_authorization("GET", "/cgi-bin/env.cgi", USER, PASSWORD)
        # Variables as the program's environment names them; the remote port changes
        # from one request to the next.
        baseline = set(self.environment()) - {"REMOTE_PORT"}
        page_baseline = set(self.environment(path="/env.shtml"))
        rows = [
            ("digest to a protected program", "/priv/env.cgi", ["--digest", "-u", f"{USER}:{PASSWORD}"]),
            ("digest header to an open program", "/cgi-bin/env.cgi", ["-H", "Authorization: " + digest]),
            ("basic header, lower-case name", "/cgi-bin/env.cgi", ["-H", "authorization: " + BASIC]),
            ("proxy credentials", "/cgi-bin/env.cgi", ["-H", "Proxy-Authorization: " + BASIC]),
            ("both, with a proxy's digest", "/cgi-bin/env.cgi",
             ["-H", "Authorization: " + digest, "-H", 'Proxy-Authorization: Digest username="p", response="0"']),
            ("include page's command", "/env.shtml",
             ["-H", "Authorization: " + digest, "-H", "Proxy-Authorization: " + BASIC]),
        ]
        for name, path, args in rows:
            with self.subTest(name):
                env = self.environment(*args, path=path)
                names = set(env) - {"REMOTE_PORT"}
                self.assertEqual(names, page_baseline if path.endswith(".shtml") else baseline)
                for variable in ("HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "REMOTE_USER", "AUTH_TYPE"):
                    self.assertNotIn(variable, env)
                for value in env.values():
                    self.assertNotIn(b"response=", value)
                    self.assertNotIn(BASIC.encode(), value)

    def test_one_host_field_at_most(self):
        rows = [
            ("one Host", b"GET /a.txt HTTP/1.1\r\nHost: x\r\n", 200),
            ("one host, lower case", b"GET /a.txt HTTP/1.1\r\nhost: x:80\r\n", 200),
            ("HTTP/1.0 without Host", b"GET /a.txt HTTP/1.0\r\n", 200),
            ("two Host", b"GET /a.txt HTTP/1.1\r\nHost: x\r\nHost: second\r\n", 400),
            ("Host and host", b"GET /a.txt HTTP/1.1\r\nHost: x\r\nhost: second\r\n", 400),
            ("the same host twice", b"GET /a.txt HTTP/1.1\r\nHOST: x\r\nhost: x\r\n", 400),
            ("empty and named, HTTP/1.0", b"GET /a.txt HTTP/1.0\r\nHost:\r\nX-A: b\r\nHost: x\r\n", 400),
            ("two Host to a program", b"GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: x\r\nHost: second\r\n", 400),
            ("two Host, absolute form", b"GET http://x/a.txt HTTP/1.1\r\nHost: x\r\nHost: x\r\n", 400),
        ]
        for name, head, status in rows:
            with self.subTest(name):
                got, body = request(self.port, head + b"Connection: close\r\n\r\n")
                self.assertEqual(got, status)
                if status == 200:
                    self.assertEqual(body, b"plain file")
        # A program reached with one Host field sees it as it came.
        _, body = request(self.port, b"GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: x:80\r\nConnection: close\r\n\r\n")
        self.assertIn(b"\nHTTP_HOST=x:80\n", body)


class AccessLogFields(EngineCase):
    """A server of its own, so that its log holds the lines of these requests alone."""
    OPTIONS = {"access_log_file": "{tmp}/access.log"}

    @classmethod
    def prepare_tree(cls):
        prepare_tree(cls.root)

    def log_lines_after(self, send, count):
        """Runs send() and returns the log lines it added, once `count` are there."""
        path = os.path.join(self.tmp, "access.log")
        before = os.path.getsize(path) if os.path.exists(path) else 0
        send()
        deadline = time.monotonic() + TIMEOUT
        lines = [b""]
        while len(lines) <= count and time.monotonic() < deadline:
            time.sleep(0.02)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    f.seek(before)
                    lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"", "the last line is whole")
        return lines[:-1]

    def test_log_fields_are_escaped(self):
        forged_user = b'x\\" \\"GET /forged HTTP/1.1\\" 200 1 - -'
        rows = [
            ("plain", b"GET /a.txt?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: curl/8 (x; y)\r\n",
             b"-", b"GET /a.txt?q=1 HTTP/1.1", 200, b'"http://r/"', b'"curl/8 (x; y)"'),
            ("user forges fields", b'GET /a.txt HTTP/1.1\r\nAuthorization: Digest username="' + forged_user + b'"\r\n',
             b"x\\x22 \\x22GET /forged HTTP/1.1\\x22 200 1 - -", b"GET /a.txt HTTP/1.1", 200, b"-", b"-"),
            ("user forges the date", b'GET /a.txt HTTP/1.1\r\nAuthorization: Digest username="u] [1/Jan/2000"\r\n',
             b"u] [1/Jan/2000", b"GET /a.txt HTTP/1.1", 200, b"-", b"-"),
            ("user with backslash, tab and high bytes",
             b'GET /a.txt HTTP/1.1\r\nAuthorization: Digest username="a\\b\t\xc3\xa9\xff"\r\n',
             b"a\\x5Cb\\x09\\xC3\\xA9\\xFF", b"GET /a.txt HTTP/1.1", 200, b"-", b"-"),
            ("target and query", b'GET /a%22b%5C%C3%A9.txt?q="x"\\\xff HTTP/1.1\r\n',
             b"-", b"GET /a\\x22b\\x5C\\xC3\\xA9.txt?q=\\x22x\\x22\\x5C\\xFF HTTP/1.1", 404, b"-", b"-"),
            ("referer and user agent",
             b'GET /a.txt HTTP/1.1\r\nReferer: q"b\\s t\xc3\xa9" -\r\nUser-Agent: a" 200 0 "\tz\r\n',
             b"-", b"GET /a.txt HTTP/1.1", 200, b'"q\\x22b\\x5Cs t\\xC3\\xA9\\x22 -"', b'"a\\x22 200 0 \\x22\\x09z"'),
            ("protocol's tail", b'GET /a.txt HTTP/1.1" 200 0 "x\r\n',
             b"-", b"GET /a.txt HTTP/1.1\\x22 200 0 \\x22x", 505, b"-", b"-"),
        ]
        for name, head, user, request_line, status, referer, agent in rows:
            with self.subTest(name):
                lines = self.log_lines_after(
                    lambda: raw_request(self.port, head + b"Connection: close\r\n\r\n"), 1)
                self.assertEqual(len(lines), 1, lines)
                fields = LOG_LINE.match(lines[0])
                self.assertIsNotNone(fields, lines[0])
                self.assertEqual(fields.group(1, 3, 4, 5, 6),
                                 (user, request_line, str(status).encode(), referer, agent))

    def test_log_user_of_a_real_client(self):
        lines = self.log_lines_after(
            lambda: self.curl("--digest", "-u", f"{USER}:{PASSWORD}", "-A", 'agent "quoted"',
                              self.base + "/priv/env.cgi"), 2)
        self.assertEqual(len(lines), 2, lines)
        fields = [LOG_LINE.match(line).group(1, 3, 4, 6) for line in lines]
        self.assertEqual(fields, [(b"-", b"GET /priv/env.cgi HTTP/1.1", b"401", b'"agent \\x22quoted\\x22"'),
                                  (b"alice", b"GET /priv/env.cgi HTTP/1.1", b"200", b'"agent \\x22quoted\\x22"')])


if __name__ == "__main__":
    unittest.main()
