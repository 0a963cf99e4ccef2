"""The hide rule as operators meet it, against a real engine_server: ordinary roots and
hide patterns, a root whose own name matches a pattern, a WebDAV store inside the document
root hidden from plain GET, a directory hidden below one root while another root lies
inside it, and index files a pattern hides. No reply ever carries a hidden file's bytes."""

import contextlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dav_support import DAV_PASSWORD, DAV_USER, REALM, digest_authorization, ha1_of  # noqa: E402
from test_file_service import LinkParser, Server, dechunk, split_reply  # noqa: E402

HIDDEN = b"HIDDEN"

# Each configuration: (name, options, files, requests). Option values and file names are
# below a fresh directory under /tmp ("{base}"). A request is (method, target, status,
# expected): expected is the exact body, a listing's names, or None (not checked).
CONFIGURATIONS = [
    ("plain hidden files and directories under /tmp",
     {"document_root": "{base}/www", "hide_files_patterns": "**/tmp$|**.key$|**/private$",
      "global_auth_file": "{base}/no-password-file"},
     {"www/a.txt": b"a", "www/k.key": HIDDEN, "www/private/p.txt": HIDDEN, "www/privates/p.txt": b"p",
      "www/d/.htpasswd": HIDDEN, "www/d/tmp/t.txt": HIDDEN, "www/d/open.txt": b"open"},
     [("GET", "/a.txt", 200, b"a"), ("GET", "/k.key", 404, None), ("GET", "/private/p.txt", 404, None),
      ("GET", "/private/", 404, None), ("GET", "/privates/p.txt", 200, b"p"), ("GET", "/d/.htpasswd", 404, None),
      ("GET", "/d/tmp/t.txt", 404, None), ("GET", "/d/", 200, ["open.txt"]),
      ("GET", "/", 200, ["d/", "privates/", "a.txt"])]),
    ("a root named like a hidden directory",
     {"document_root": "{base}/rt/tmp", "hide_files_patterns": "**/tmp$"},
     {"rt/tmp/x.txt": b"x", "rt/tmp/d/y.txt": b"y", "rt/tmp/d/tmp/z.txt": HIDDEN},
     [("GET", "/x.txt", 200, b"x"), ("GET", "/d/y.txt", 200, b"y"), ("GET", "/", 200, ["d/", "x.txt"]),
      ("GET", "/d/tmp/z.txt", 404, None), ("GET", "/d/", 200, ["y.txt"])]),
    ("a site root named in its own pattern",
     {"document_root": "{base}/site", "hide_files_patterns": "**/site$", "enable_directory_listing": "no"},
     {"site/x.txt": b"x", "site/d/y.txt": b"y", "site/d/site/z.txt": HIDDEN},
     [("GET", "/x.txt", 200, b"x"), ("GET", "/d/y.txt", 200, b"y"), ("GET", "/", 403, None),
      ("GET", "/d/site/z.txt", 404, None)]),
    ("the WebDAV store hidden from plain GET",
     {"document_root": "{base}/www", "dav_root": "{base}/www/.dav", "hide_files_patterns": "**/.dav$",
      "dav_auth_file": "{base}/dav.htpasswd"},
     {"www/page.txt": b"page", "www/.dav/f.txt": HIDDEN, "www/.dav/old.txt": HIDDEN},
     [("GET", "/page.txt", 200, b"page"), ("PROPFIND", "/", 207, None), ("PROPFIND", "/f.txt", 207, None),
      ("PUT", "/new.txt", 201, None), ("MKCOL", "/col", 201, None), ("DELETE", "/old.txt", 204, None),
      ("GET", "/.dav/", 404, None), ("GET", "/.dav/f.txt", 404, None), ("GET", "/.dav/new.txt", 404, None)]),
    ("a WebDAV store inside a hidden directory",
     {"document_root": "{base}/www", "dav_root": "{base}/www/secret/dav", "hide_files_patterns": "**/secret$",
      "dav_auth_file": "{base}/dav.htpasswd"},
     {"www/open.txt": b"open", "www/secret/dav/d.txt": HIDDEN, "www/secret/other/o.txt": HIDDEN},
     [("GET", "/open.txt", 200, b"open"), ("GET", "/secret/dav/d.txt", 404, None),
      ("GET", "/secret/other/o.txt", 404, None), ("GET", "/secret/", 404, None),
      ("PROPFIND", "/d.txt", 207, None), ("PUT", "/e.txt", 201, None)]),
    ("a rewrite target inside a hidden directory",
     {"document_root": "{base}/www", "url_rewrites": "/pub={base}/www/private",
      "hide_files_patterns": "**/private$"},
     {"www/private/a.txt": b"published", "www/private/b.txt": b"published too"},
     [("GET", "/pub/a.txt", 200, b"published"), ("GET", "/private/a.txt", 404, None),
      ("GET", "/private/", 404, None)]),
    ("hidden index files",
     {"document_root": "{base}/www", "hide_files_patterns": "**/index.html$"},
     {"www/i/index.html": HIDDEN, "www/i/index.htm": b"htm", "www/j/index.html": HIDDEN, "www/j/a.txt": b"a",
      "www/k/index.html": HIDDEN},
     [("GET", "/i/", 200, b"htm"), ("GET", "/i/index.html", 404, None), ("GET", "/j/", 200, ["a.txt"]),
      ("GET", "/j/index.html", 404, None), ("GET", "/k/", 200, [])]),
]


def request_bytes(method, target):
    head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % (method, target)
    body = b""
    if method == "PROPFIND":
        head += "Depth: 1\r\n"
    if method in ("PUT", "MKCOL", "DELETE", "PROPFIND"):
        head += "Authorization: %s\r\n" % digest_authorization(method, target, DAV_USER, DAV_PASSWORD)
    if method == "PUT":
        body = b"written"
        head += "Content-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode("latin-1") + body


def listed(body):
    parser = LinkParser()
    parser.feed(dechunk(body).decode("utf-8"))
    return parser.links[3:]


@contextlib.contextmanager
def server_over_tree(files, options, links=()):
    """An engine_server over a fresh directory under /tmp ("{base}" in option values)
    holding `files` (relative name: bytes), the `links` (relative name, relative target)
    and dav.htpasswd for DAV_USER; yields the server and the directory, both gone after."""
    base = tempfile.mkdtemp(prefix="file_roots_", dir="/tmp")
    server = None
    try:
        for relative, data in files.items():
            path = os.path.join(base, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for link, target in links:
            os.symlink(os.path.join(base, target), os.path.join(base, link))
        with open(os.path.join(base, "dav.htpasswd"), "w") as f:
            f.write("%s:%s:%s\n" % (DAV_USER, REALM, ha1_of(DAV_USER, REALM, DAV_PASSWORD)))
        arguments = ["auth_domain=" + REALM]
        arguments += ["%s=%s" % (k, v.format(base=base)) for k, v in options.items()]
        server = Server(*arguments)
        yield server, base
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


class HiddenRoots(unittest.TestCase):
    def test_roots_and_hide_patterns(self):
        for name, options, files, requests in CONFIGURATIONS:
            with server_over_tree(files, options) as (server, _):
                for method, target, status, expected in requests:
                    with self.subTest(configuration=name, request="%s %s" % (method, target)):
                        got_status, _, body = split_reply(server.exchange(request_bytes(method, target)))
                        self.assertEqual(got_status, status, body[:200])
                        self.assertNotIn(HIDDEN, body)
                        if isinstance(expected, bytes):
                            self.assertEqual(body, expected)
                        elif isinstance(expected, list):
                            self.assertEqual(listed(body), expected)


if __name__ == "__main__":
    unittest.main()
