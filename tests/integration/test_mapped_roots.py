"""DELETE against every kind of root a request can be mapped into, on a real
engine_server with WebDAV credentials: the document root, the WebDAV root, a host's root
and a url_rewrites target (inside the document root, outside it, and one lying inside
another root) are never removed, however the request reaches them; what lies inside each
stays deletable, and writes follow the same mapping."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dav_support import DAV_PASSWORD, DAV_USER, digest_authorization  # noqa: E402
from test_file_service import split_reply  # noqa: E402
from test_hidden_roots import server_over_tree  # noqa: E402

# Each configuration: (name, options, files, requests). Option values and file names are
# below a fresh directory ("{base}"); every file listed is a root's content or a marker.
# A request is (method, target, host, status); after all of them, every file listed in
# `kept` must still be there and every one in `gone` must not.
CONFIGURATIONS = [
    ("a WebDAV root, a rewrite target in the document root and a host's root",
     {"document_root": "{base}/www", "dav_root": "{base}/dav",
      "url_rewrites": "/static={base}/www/static,@h.example={base}/hostroot,/deep={base}/dav/a/b"},
     ["www/index.html", "www/static/s.txt", "www/static/keep.txt", "dav/f.txt", "dav/keep.txt",
      "dav/a/b/inner.txt", "dav/a/other.txt", "hostroot/h.txt", "hostroot/keep.txt"],
     [("DELETE", "/", "x", 403), ("DELETE", "//", "x", 403), ("DELETE", "/.", "x", 403),
      ("DELETE", "/static", "x", 403), ("DELETE", "/static/", "x", 403), ("DELETE", "/static//", "x", 403),
      ("DELETE", "/", "h.example", 403), ("DELETE", "/", "H.EXAMPLE:80", 403),
      ("DELETE", "/deep", "x", 403), ("DELETE", "/deep/", "x", 403),
      # The rewrite target dav/a/b lies in dav/a: removing dav/a would take it.
      ("DELETE", "/a", "x", 403), ("DELETE", "/a/", "x", 403),
      ("DELETE", "/f.txt", "x", 204), ("DELETE", "/static/s.txt", "x", 204),
      ("DELETE", "/h.txt", "h.example", 204), ("DELETE", "/deep/inner.txt", "x", 204),
      ("DELETE", "/a/other.txt", "x", 204),
      ("PUT", "/static/put.txt", "x", 201), ("PUT", "/put.txt", "h.example", 201),
      ("MKCOL", "/static/made", "x", 201)],
     ["www/index.html", "www/static/keep.txt", "www/static/put.txt", "www/static/made", "dav/keep.txt",
      "dav/a/b", "hostroot/keep.txt", "hostroot/put.txt"],
     ["www/static/s.txt", "dav/f.txt", "hostroot/h.txt", "dav/a/b/inner.txt", "dav/a/other.txt"]),
    ("the document root and a rewrite target outside it",
     {"document_root": "{base}/www", "url_rewrites": "/rw={base}/outside,/alias={base}/www/linked"},
     ["www/plain.txt", "www/keep.txt", "www/real/keep.txt", "outside/o.txt", "outside/keep.txt"],
     [("DELETE", "/", "x", 403), ("DELETE", "/rw", "x", 403), ("DELETE", "/rw/", "x", 403),
      # A root given as a link: removing the link leaves the root naming nothing.
      ("DELETE", "/linked", "x", 403), ("DELETE", "/alias", "x", 403),
      ("DELETE", "/plain.txt", "x", 204), ("DELETE", "/rw/o.txt", "x", 204),
      ("PUT", "/rw/put.txt", "x", 201)],
     ["www/keep.txt", "www/real/keep.txt", "www/linked", "outside/keep.txt", "outside/put.txt"],
     ["www/plain.txt", "outside/o.txt"]),
]

# Links made after the files: (link, target), both below {base}.
LINKS = {"the document root and a rewrite target outside it": [("www/linked", "www/real")]}


def request_bytes(method, target, host):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, target, host)
    head += "Authorization: %s\r\n" % digest_authorization(method, target, DAV_USER, DAV_PASSWORD)
    body = b"written" if method == "PUT" else b""
    if method == "PUT":
        head += "Content-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode("latin-1") + body


class MappedRoots(unittest.TestCase):
    def test_delete_leaves_every_root_and_takes_what_lies_inside(self):
        for name, options, files, requests, kept, gone in CONFIGURATIONS:
            options = dict(options, dav_auth_file="{base}/dav.htpasswd")
            tree = {relative: relative.encode() for relative in files}
            with server_over_tree(tree, options, LINKS.get(name, [])) as (server, base):
                for method, target, host, status in requests:
                    with self.subTest(configuration=name, request="%s %s (Host: %s)" % (method, target, host)):
                        got, _, body = split_reply(server.exchange(request_bytes(method, target, host)))
                        self.assertEqual(got, status, body[:200])
                for relative in kept:
                    with self.subTest(configuration=name, kept=relative):
                        self.assertTrue(os.path.lexists(os.path.join(base, relative)))
                for relative in gone:
                    with self.subTest(configuration=name, gone=relative):
                        self.assertFalse(os.path.lexists(os.path.join(base, relative)))


if __name__ == "__main__":
    unittest.main()
