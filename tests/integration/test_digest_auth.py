"""Digest authentication against a real engine_server: password files made by htdigest
and by hand, curl --digest, python's urllib digest handler, and raw requests for the
challenge bytes and for a captured header replayed on another path."""
import os
import re
import shutil
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import (ENGINE_SERVER, REALM, EngineCase, digest_authorization, htdigest,  # noqa: E402
                         md5sum_line, raw_request)


class DigestAuth(EngineCase):

    @classmethod
    def prepare_tree(cls):
        os.makedirs(os.path.join(cls.root, "pub"))
        os.makedirs(os.path.join(cls.root, "priv", "sub"))
        with open(os.path.join(cls.root, "pub", "open.txt"), "w") as f:
            f.write("open for all")
        for name in ("secret.txt", "other.txt", "my file.txt"):
            with open(os.path.join(cls.root, "priv", name), "w") as f:
                f.write("secret " + name)
        password_file = os.path.join(cls.root, "priv", ".htpasswd")
        htdigest(password_file, REALM, "alice", "wonder land", create=True)
        htdigest(password_file, "other.realm", "bob", "builder", create=False)

    def test_htdigest_and_md5sum_lines_agree(self):
        with open(self.path("priv/.htpasswd")) as f:
            lines = f.readlines()
        self.assertIn(md5sum_line("alice", REALM, "wonder land"), lines)

    def test_no_password_file_no_challenge(self):
        code, body = self.curl(f"{self.base}/pub/open.txt")
        self.assertEqual((code, body), (200, b"open for all"))

    def test_curl_digest(self):
        cases = [
            ("right password", "alice:wonder land", 200),
            ("wrong password", "alice:wonderland", 401),
            ("user of another realm", "bob:builder", 401),
            ("unknown user", "carol:wonder land", 401),
        ]
        for name, credentials, expected in cases:
            with self.subTest(name):
                code, body = self.curl("--digest", "-u", credentials, f"{self.base}/priv/secret.txt")
                self.assertEqual(code, expected)
                if expected == 200:
                    self.assertEqual(body, b"secret secret.txt")

    def test_encoded_request_target(self):
        # curl's header uri is the target as it sends it, still encoded and with its query.
        code, body = self.curl("--digest", "-u", "alice:wonder land", f"{self.base}/priv/my%20file.txt?x=1")
        self.assertEqual((code, body), (200, b"secret my file.txt"))

    def test_directory_governed_by_its_own_file(self):
        code, _ = self.curl(f"{self.base}/priv/")
        self.assertEqual(code, 401)
        code, _ = self.curl("--digest", "-u", "alice:wonder land", f"{self.base}/priv/")
        self.assertEqual(code, 200)

    def test_the_tail_of_an_over_long_line_is_no_entry(self):
        os.makedirs(self.path("long"), exist_ok=True)
        with open(self.path("long/page.txt"), "w") as f:
            f.write("long page")
        with open(self.path("long/.htpasswd"), "w") as f:
            f.write(md5sum_line("alice", REALM, "wonder land"))
            # 255 bytes fill the reader's line buffer; the rest of the line looks like an entry.
            f.write("x" * 255 + md5sum_line("admin", REALM, "letmein"))
            f.write(md5sum_line("carol", REALM, "after"))
        cases = [("admin:letmein", 401), ("alice:wonder land", 200), ("carol:after", 200)]
        for credentials, expected in cases:
            with self.subTest(credentials):
                code, _ = self.curl("--digest", "-u", credentials, f"{self.base}/long/page.txt")
                self.assertEqual(code, expected)

    def test_password_file_never_served(self):
        code, _ = self.curl("--digest", "-u", "alice:wonder land", f"{self.base}/priv/.htpasswd")
        self.assertEqual(code, 404)

    def test_challenge_bytes(self):
        reply = raw_request(self.port, b"GET /priv/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertRegex(reply, re.compile(
            rb'\AHTTP/1\.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop="auth", realm="'
            + REALM.encode() + rb'", nonce="\d+"\r\nConnection: close\r\n\r\n\Z'))

    def test_python_digest_handler(self):
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(REALM, self.base, "alice", "wonder land")
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
        with opener.open(f"{self.base}/priv/other.txt", timeout=10) as reply:
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.read(), b"secret other.txt")

    def authorization_for(self, path):
        """A valid Authorization header for GET `path`, as python's handler computes it."""
        challenge = raw_request(self.port, f"GET {path} HTTP/1.1\r\n\r\n".encode()).decode()
        value = re.search(r"WWW-Authenticate: (.*)\r\n", challenge).group(1)
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(REALM, self.base, "alice", "wonder land")
        handler = urllib.request.HTTPDigestAuthHandler(manager)
        request = urllib.request.Request(f"{self.base}{path}")
        fields = urllib.request.parse_http_list(value[len("Digest "):])
        chal = urllib.request.parse_keqv_list(fields)
        return handler.get_authorization(request, chal)

    def test_header_works_only_for_its_own_path(self):
        header = "Digest " + self.authorization_for("/priv/secret.txt")
        same = raw_request(self.port, f"GET /priv/secret.txt HTTP/1.1\r\nConnection: close\r\nAuthorization: {header}\r\n\r\n".encode())
        self.assertTrue(same.startswith(b"HTTP/1.1 200 "), same[:80])
        # Nonces are not remembered, so the same header passes again on its own path...
        again = raw_request(self.port, f"GET /priv/secret.txt HTTP/1.1\r\nConnection: close\r\nAuthorization: {header}\r\n\r\n".encode())
        self.assertTrue(again.startswith(b"HTTP/1.1 200 "), again[:80])
        # ...but never opens another path under the same password file.
        other = raw_request(self.port, f"GET /priv/other.txt HTTP/1.1\r\nConnection: close\r\nAuthorization: {header}\r\n\r\n".encode())
        self.assertTrue(other.startswith(b"HTTP/1.1 401 "), other[:80])

    def test_header_works_only_for_its_own_query(self):
        # The header's uri is the target as sent: with a query added, or another one, or
        # none where the header had one, a captured header opens nothing.
        for header_path, request_path, status in [
                ("/priv/secret.txt", "/priv/secret.txt?evil=1", b"401"),
                ("/priv/secret.txt?x=1", "/priv/secret.txt?x=2", b"401"),
                ("/priv/secret.txt?x=1", "/priv/secret.txt", b"401"),
                ("/priv/secret.txt?x=1", "/priv/secret.txt?x=1", b"200")]:
            with self.subTest(header=header_path, request=request_path):
                header = digest_authorization("GET", header_path, "alice", "wonder land")
                reply = raw_request(self.port, f"GET {request_path} HTTP/1.1\r\nConnection: close\r\n"
                                               f"Authorization: {header}\r\n\r\n".encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:80])

    def test_altered_nonce_refused(self):
        header = "Digest " + self.authorization_for("/priv/secret.txt")
        altered = re.sub(r'nonce="(\d+)"', lambda m: f'nonce="{int(m.group(1)) + 1}"', header, count=1)
        reply = raw_request(self.port, f"GET /priv/secret.txt HTTP/1.1\r\nConnection: close\r\nAuthorization: {altered}\r\n\r\n".encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:80])


class GlobalAuthFileMissing(EngineCase):
    OPTIONS = {"global_auth_file": "{tmp}/no-such-file"}

    @classmethod
    def prepare_tree(cls):
        with open(os.path.join(cls.root, "a.txt"), "w") as f:
            f.write("a")

    def test_every_request_allowed(self):
        code, body = self.curl(f"{self.base}/a.txt")
        self.assertEqual((code, body), (200, b"a"))


class PasswordFilesThatAreNotFiles(EngineCase):
    """A password file that is there but cannot be read as a file guards as an unreadable
    one: 503, for a request outside WebDAV and a WebDAV method alike. A FIFO among them
    once froze the whole server in its open, so every wait here is bounded and the server
    must still answer afterwards."""
    OPTIONS = {"dav_auth_file": "{tmp}/dav-fifo"}

    @classmethod
    def prepare_tree(cls):
        for directory in ("dir_named", "fifo_named", "open"):
            os.makedirs(os.path.join(cls.root, directory))
            with open(os.path.join(cls.root, directory, "f.txt"), "w") as f:
                f.write(directory)
        os.makedirs(os.path.join(cls.root, "dir_named", ".htpasswd"))
        os.mkfifo(os.path.join(cls.root, "fifo_named", ".htpasswd"))
        os.mkfifo(os.path.join(cls.tmp, "dav-fifo"))

    def test_directory_or_fifo_password_file_guards_without_blocking(self):
        for directory in ("dir_named", "fifo_named"):
            with self.subTest(directory):
                reply = raw_request(self.port, f"GET /{directory}/f.txt HTTP/1.1\r\nConnection: close\r\n\r\n".encode(), timeout=5)
                self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:80])
                self.assertFalse(reply.endswith(directory.encode()), reply[-40:])
        code, body = self.curl(f"{self.base}/open/f.txt")
        self.assertEqual((code, body), (200, b"open"))

    def test_fifo_dav_auth_file_guards_without_blocking(self):
        header = digest_authorization("PROPFIND", "/", "alice", "wonder land")
        reply = raw_request(self.port, f"PROPFIND / HTTP/1.1\r\nDepth: 0\r\nAuthorization: {header}\r\n\r\n"
                            .encode(), timeout=5)
        self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:80])
        code, body = self.curl(f"{self.base}/open/f.txt")
        self.assertEqual((code, body), (200, b"open"))


class GlobalAuthFileIsAFifo(EngineCase):
    OPTIONS = {"global_auth_file": "{tmp}/fifo"}

    @classmethod
    def prepare_tree(cls):
        os.mkfifo(os.path.join(cls.tmp, "fifo"))
        with open(os.path.join(cls.root, "a.txt"), "w") as f:
            f.write("a")

    def test_guards_without_blocking(self):
        for _ in range(2):
            reply = raw_request(self.port, b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=5)
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:80])


@unittest.skipUnless(os.geteuid() == 0, "starts the server as another user")
class DirectoriesTheServerCannotEnter(EngineCase):
    """The server runs as nobody over a tree holding a directory it may not enter, as a
    root-owned lost+found or a private folder: what lies there cannot be served, and it
    never will on a retry, so its requests are refused (403, as nginx answers), not
    answered as missing nor as an unreadable password file (503). So is a directory it may
    enter but not list, and a file it may not read. A password file the server may not
    read beside files it can read still gets 503."""
    # A copy of the server in the test's own directory: the build tree may lie where
    # nobody may not go.
    WRAPPER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
               "sh", "-c", 'shift; exec "$0" "$@"', "{tmp}/engine_server"]
    CASES = [
        ("/open/f.txt", 200), ("/open/none.txt", 404), ("/open/private.txt", 403),
        ("/locked", 403), ("/locked/", 403), ("/locked/f.txt", 403), ("/locked/none.txt", 403),
        ("/locked/sub/", 403), ("/locked/sub", 403),
        ("/unlisted", 301), ("/unlisted/", 403), ("/unlisted/f.txt", 200), ("/unlisted/sub/", 200),
        ("/guarded/f.txt", 503), ("/guarded/sub/", 200),
    ]

    @classmethod
    def prepare_tree(cls):
        os.chmod(cls.tmp, 0o755)
        shutil.copy(ENGINE_SERVER, os.path.join(cls.tmp, "engine_server"))
        for directory, mode in (("open", 0o755), ("locked", 0o700), ("unlisted", 0o711), ("guarded", 0o755)):
            os.makedirs(os.path.join(cls.root, directory, "sub"))
            with open(os.path.join(cls.root, directory, "f.txt"), "w") as f:
                f.write(directory)
            os.chmod(os.path.join(cls.root, directory), mode)
        with open(os.path.join(cls.root, "open", "private.txt"), "w") as f:
            f.write("private")
        os.chmod(os.path.join(cls.root, "open", "private.txt"), 0o600)
        password_file = os.path.join(cls.root, "guarded", ".htpasswd")
        with open(password_file, "w") as f:
            f.write(md5sum_line("alice", REALM, "pw"))
        os.chmod(password_file, 0o600)

    def test_what_cannot_be_reached_is_refused(self):
        for target, expected in self.CASES:
            for method in ("GET", "HEAD"):
                with self.subTest(target, method=method):
                    code, body = self.curl(*(["-I"] if method == "HEAD" else []), f"{self.base}{target}")
                    self.assertEqual(code, expected, body[:200])
                    if expected >= 400:
                        for text in (b"locked", b"guarded", b"private", b"unlisted"):
                            self.assertNotIn(text, body)

    def test_propfind_of_what_the_server_may_not_read(self):
        # Its members are what a listing shows: refused alike, never an empty collection.
        for target, depth, expected in (("/locked/", "1", 403), ("/locked/", "0", 403), ("/locked/f.txt", "0", 403),
                                        ("/unlisted/", "1", 403), ("/unlisted/", "0", 207),
                                        ("/open/", "1", 207)):
            with self.subTest(target, depth=depth):
                code, body = self.curl("-X", "PROPFIND", "-H", f"Depth: {depth}", f"{self.base}{target}")
                self.assertEqual(code, expected, body[:200])
                if expected == 207:
                    self.assertEqual(body.count(b"<d:response>"), 4 if target == "/open/" else 1, body)


class DirectoriesTheServerCannotEnterUnderAGlobalFile(DirectoriesTheServerCannotEnter):
    """The same tree with global_auth_file naming a file that is not there: no password
    file guards anything, and what the server cannot reach is refused all the same."""
    OPTIONS = {"global_auth_file": "{tmp}/no-such-file"}
    CASES = [(target, 200 if target == "/guarded/f.txt" else expected)
             for target, expected in DirectoriesTheServerCannotEnter.CASES]


class PasswordFileNamedPastTheLongestPath(EngineCase):
    """A directory whose path the system still takes, and whose password file's path it
    refuses as too long: the file may guard it, so its requests get 503, not the files.
    (A target that is itself too long to look up is only missing: see the file service.)"""
    LONGEST_PATH = os.pathconf("/", "PC_PATH_MAX") - 1

    @classmethod
    def prepare_tree(cls):
        # Components of at most 200 bytes up to a directory 6 bytes short of the longest
        # path: the directory and a short file in it can be looked up, its .htpasswd not.
        length = cls.LONGEST_PATH - 6 - len(cls.root)
        parts = []
        while length > 0:
            part = min(200, length - 1)
            parts.append("d" * part)
            length -= part + 1
        cls.relative = "/".join(parts)
        directory = os.path.join(cls.root, cls.relative)
        os.makedirs(directory)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name, text in ((".htpasswd", md5sum_line("alice", REALM, "pw")), ("f", "guarded")):
                with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                    f.write(text)
        finally:
            os.close(fd)

    def test_guarded_directory_is_unavailable(self):
        for target in (f"/{self.relative}/", f"/{self.relative}/f"):
            with self.subTest(length=len(self.root) + len(target)):
                code, body = self.curl(f"{self.base}{target}")
                self.assertEqual(code, 503)
                self.assertNotIn(b"guarded", body)


if __name__ == "__main__":
    unittest.main()
