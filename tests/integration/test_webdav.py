"""WebDAV against a real engine_server with a dav_auth_file: curl, python's http.client
with the multistatus parsed by xml.etree, the cadaver client driven through its
standard input, and the data-safety cases (concurrent uploads, links out of a deleted
tree, uploads cut off mid-body)."""
import http.client
import os
import random
import shutil
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import (DAV_PASSWORD, DAV_USER, IO_TIMEOUT, REALM, DavUserCase, EngineCase,  # noqa: E402
                         digest_authorization, md5sum_line, raw_request, settled)
from engine_process import descriptor_count, resident_bytes  # noqa: E402

# A sanitizer runtime keeps freed blocks in a quarantine that counts as resident; a small
# one keeps the memory bounds meaningful there. Plain builds ignore it.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=16"]))

USER, PASSWORD = DAV_USER, DAV_PASSWORD
DAV = "{DAV:}"


class WebDavBase(DavUserCase):

    def request(self, method, path, body=None, headers=None, auth=True, encode=True):
        """One request on its own connection; the target is encoded as a client would
        (or sent as given, with encode False)."""
        target = urllib.parse.quote(path) if encode else path
        all_headers = dict(headers or {})
        if auth:
            all_headers["Authorization"] = digest_authorization(method, target, USER, PASSWORD)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=IO_TIMEOUT)
        try:
            connection.request(method, target, body=body, headers=all_headers)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    def propfind(self, path, depth=None):
        status, body = self.request("PROPFIND", path, headers={"Depth": depth} if depth else {})
        self.assertEqual(status, 207, body[:200])
        document = ET.fromstring(body)
        entries = {}
        for response in document.findall(f"{DAV}response"):
            href = response.find(f"{DAV}href").text
            prop = response.find(f"{DAV}propstat/{DAV}prop")
            entries[href] = {
                "collection": prop.find(f"{DAV}resourcetype/{DAV}collection") is not None,
                "length": int(prop.find(f"{DAV}getcontentlength").text),
                "modified": prop.find(f"{DAV}getlastmodified").text,
            }
        return entries


class WebDav(WebDavBase):

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        os.makedirs(os.path.join(cls.root, "dir", "sub"))
        with open(os.path.join(cls.root, "dir", "a&b <c>.txt"), "w") as f:
            f.write("12345")
        with open(os.path.join(cls.root, "dir", ".htpasswd"), "w") as f:
            f.write("x:y:z\n")
        with open(os.path.join(cls.root, "script.php"), "w") as f:
            f.write("<?php keep ?>")

    def test_propfind_depth_one_gives_absolute_encoded_hrefs(self):
        for requested in ("/dir", "/dir/"):
            with self.subTest(requested):
                entries = self.propfind(requested)
                self.assertEqual(set(entries), {"/dir/", "/dir/a%26b%20%3cc%3e.txt", "/dir/sub/"})
                self.assertTrue(entries["/dir/"]["collection"])
                self.assertTrue(entries["/dir/sub/"]["collection"])
                self.assertEqual(entries["/dir/a%26b%20%3cc%3e.txt"]["length"], 5)
                self.assertFalse(entries["/dir/a%26b%20%3cc%3e.txt"]["collection"])
                self.assertTrue(entries["/dir/"]["modified"].endswith(" GMT"))

    def test_propfind_depth_zero_and_missing(self):
        self.assertEqual(set(self.propfind("/dir", depth="0")), {"/dir/"})
        self.assertEqual(set(self.propfind("/dir/a&b <c>.txt")), {"/dir/a%26b%20%3cc%3e.txt"})
        status, _ = self.request("PROPFIND", "/nothing")
        self.assertEqual(status, 404)

    def test_mkcol(self):
        cases = [
            ("new", "/made", None, 201),
            ("exists", "/dir", None, 405),
            ("missing parent", "/no/such", None, 409),
            ("with a body", "/bodied", b"<x/>", 415),
            ("control byte", "/bad\x01name", None, 400),
        ]
        for name, path, body, expected in cases:
            with self.subTest(name):
                status, _ = self.request("MKCOL", path, body=body)
                self.assertEqual(status, expected)
        self.assertTrue(os.path.isdir(self.path("made")))
        self.assertFalse(os.path.exists(self.path("bodied")))

    def test_put_creates_parents_and_replaces(self):
        status, _ = self.request("PUT", "/x/y/z.txt", body=b"first")
        self.assertEqual(status, 201)
        status, _ = self.request("PUT", "/x/y/z.txt", body=b"2nd")
        self.assertEqual(status, 200)
        with open(self.path("x/y/z.txt"), "rb") as f:
            self.assertEqual(f.read(), b"2nd")

    def test_put_empty_body_finishes_at_once(self):
        status, _ = self.request("PUT", "/empty.txt", body=b"", headers={"Content-Length": "0"})
        self.assertEqual(status, 201)
        self.assertEqual(os.path.getsize(self.path("empty.txt")), 0)

    def test_put_range_writes_in_place(self):
        with open(self.path("ranged.bin"), "wb") as f:
            f.write(b"a" * 300)
        # The older "bytes=" form and the standard one; the file is replaced in part, so
        # the answer is the plain one for an existing file.
        status, _ = self.request("PUT", "/ranged.bin", body=b"b" * 100,
                                 headers={"Content-Range": "bytes=100-199"})
        self.assertEqual(status, 200)
        with open(self.path("ranged.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 100 + b"b" * 100 + b"a" * 100)
        status, _ = self.request("PUT", "/ranged.bin", body=b"c" * 100,
                                 headers={"Content-Range": "bytes 0-99/300"})
        self.assertEqual(status, 200)
        with open(self.path("ranged.bin"), "rb") as f:
            self.assertEqual(f.read(), b"c" * 100 + b"b" * 100 + b"a" * 100)
        # A range in a form the server does not take is refused, not written at 0.
        status, _ = self.request("PUT", "/ranged.bin", body=b"d" * 100,
                                 headers={"Content-Range": "bytes */300"})
        self.assertEqual(status, 400)
        with open(self.path("ranged.bin"), "rb") as f:
            self.assertEqual(f.read(), b"c" * 100 + b"b" * 100 + b"a" * 100)

    def test_put_range_numbers_that_do_not_fit_are_refused(self):
        with open(self.path("bounded.bin"), "wb") as f:
            f.write(b"a" * 300)
        for content_range in ("bytes=0-9223372036854775807", "bytes=9223372036854775807-",
                              "bytes=0-99999999999999999999", "bytes=20-10", "bytes=-100",
                              "bytes=0-49", "bytes=0-149"):
            with self.subTest(content_range):
                status, _ = self.request("PUT", "/bounded.bin", body=b"b" * 100,
                                         headers={"Content-Range": content_range})
                self.assertEqual(status, 400)
                with open(self.path("bounded.bin"), "rb") as f:
                    self.assertEqual(f.read(), b"a" * 300)

    def test_put_range_without_a_last_byte_writes_the_whole_body(self):
        with open(self.path("open.bin"), "wb") as f:
            f.write(b"a" * 100)
        status, _ = self.request("PUT", "/open.bin", body=b"b" * 100, headers={"Content-Range": "bytes=50-"})
        self.assertEqual(status, 200)
        with open(self.path("open.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 50 + b"b" * 100)

    def raw_put(self, path, head_extra, body=b""):
        head = (f"PUT {path} HTTP/1.1\r\nHost: x\r\n"
                f"Authorization: {digest_authorization('PUT', path, USER, PASSWORD)}\r\n{head_extra}\r\n")
        return raw_request(self.port, head.encode() + body)

    def test_put_refusals(self):
        reply = self.raw_put("/nolength.txt", "")
        self.assertTrue(reply.startswith(b"HTTP/1.1 411 "), reply[:60])
        self.assertFalse(os.path.exists(self.path("nolength.txt")))
        reply = self.raw_put("/negative.txt", "Content-Length: -5\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply[:60])
        reply = self.raw_put("/bad%0aname.txt", "Content-Length: 1\r\n", b"x")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply[:60])
        self.assertFalse(os.path.exists(self.path("bad\nname.txt")))
        self.assertEqual(self.request("PUT", "/.htpasswd", body=b"u:r:h")[0], 404)

    def test_password_file_names_with_a_trailing_slash_are_refused(self):
        cases = [
            ("MKCOL", "/.htpasswd/", None),
            ("MKCOL", "/dir/sub/.HTPASSWD//", None),
            ("PUT", "/.htpasswd/", b""),
            ("PUT", "/fresh/.htpasswd/inner.txt", b"x"),
        ]
        for method, target, body in cases:
            with self.subTest(f"{method} {target}"):
                self.assertEqual(self.request(method, target, body=body)[0], 404)
        self.assertFalse(os.path.lexists(self.path(".htpasswd")))
        self.assertFalse(os.path.lexists(self.path("dir/sub/.HTPASSWD")))
        self.assertFalse(os.path.lexists(self.path("fresh/.htpasswd")))

    def test_put_below_a_script_does_not_touch_it(self):
        status, _ = self.request("PUT", "/script.php/new.txt", body=b"overwritten")
        self.assertGreaterEqual(status, 400)
        with open(self.path("script.php"), "rb") as f:
            self.assertEqual(f.read(), b"<?php keep ?>")

    def test_put_cut_off_mid_body_reports_no_success(self):
        path = "/cut.bin"
        head = (f"PUT {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                f"Authorization: {digest_authorization('PUT', path, USER, PASSWORD)}\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT) as sock:
            sock.sendall(head.encode() + b"x" * 1000)
            sock.shutdown(socket.SHUT_WR)
            reply = b""
            deadline = time.monotonic() + IO_TIMEOUT
            while time.monotonic() < deadline:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
        self.assertFalse(reply.startswith(b"HTTP/1.1 2"), reply[:60])

    def start_put(self, path, length, sent):
        """Opens a PUT of `length` body bytes and sends the head and `sent` of them."""
        head = (f"PUT {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n"
                f"Authorization: {digest_authorization('PUT', path, USER, PASSWORD)}\r\n\r\n")
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)
        sock.sendall(head.encode() + sent)
        return sock

    def test_put_that_does_not_finish_leaves_the_old_file_and_no_temporary(self):
        os.makedirs(self.path("keep"))
        old = random.Random(11).randbytes(3 * 1024 * 1024)
        with open(self.path("keep/big.bin"), "wb") as f:
            f.write(old)
        baseline = descriptor_count(self.server.pid)
        for ending in ("close", "reset"):
            with self.subTest(ending):
                sock = self.start_put("/keep/big.bin", len(old), b"n" * (1024 * 1024))
                # The body is on its way to a file beside the target, never over it.
                self.assertTrue(settled(lambda: len(os.listdir(self.path("keep"))) == 2))
                if ending == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                sock.close()
                self.assertTrue(settled(lambda: os.listdir(self.path("keep")) == ["big.bin"]),
                                os.listdir(self.path("keep")))
                self.assertTrue(settled(lambda: descriptor_count(self.server.pid) <= baseline))
                with open(self.path("keep/big.bin"), "rb") as f:
                    self.assertEqual(f.read(), old)
        self.assertEqual(self.curl(f"{self.base}/keep/big.bin"), (200, old))

    def test_upload_in_progress_is_hidden(self):
        os.makedirs(self.path("busy"))
        sock = self.start_put("/busy/up.txt", 10, b"12345")
        try:
            self.assertTrue(settled(lambda: len(os.listdir(self.path("busy"))) == 1))
            temporary = os.listdir(self.path("busy"))[0]
            self.assertFalse(os.path.exists(self.path("busy/up.txt")))
            self.assertEqual(set(self.propfind("/busy/")), {"/busy/"})
            code, listing = self.curl(f"{self.base}/busy/")
            self.assertEqual(code, 200)
            self.assertNotIn(temporary.encode(), listing)
            self.assertEqual(self.curl(f"{self.base}/busy/{temporary}")[0], 404)
            for method in ("PUT", "DELETE", "MKCOL"):
                with self.subTest(method):
                    status, _ = self.request(method, f"/busy/{temporary}", body=b"x" if method == "PUT" else None)
                    self.assertEqual(status, 404)
            sock.sendall(b"67890")
            reply = sock.recv(4096)
            self.assertTrue(reply.startswith(b"HTTP/1.1 201 "), reply[:60])
        finally:
            sock.close()
        self.assertEqual(os.listdir(self.path("busy")), ["up.txt"])
        with open(self.path("busy/up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"1234567890")

    def test_put_onto_a_link_replaces_the_link(self):
        outside = os.path.join(self.tmp, "linked-target.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.symlink(outside, self.path("link.txt"))
        self.assertEqual(self.request("PUT", "/link.txt", body=b"inside")[0], 200)
        self.assertFalse(os.path.islink(self.path("link.txt")))
        with open(self.path("link.txt")) as f:
            self.assertEqual(f.read(), "inside")
        with open(outside) as f:
            self.assertEqual(f.read(), "outside")
        # A link to nothing holds no file: it is replaced as well, with or without
        # a condition that nothing be there.
        for headers in ({}, {"If-None-Match": "*"}):
            with self.subTest(headers=headers):
                os.symlink(os.path.join(self.tmp, "nothing-here"), self.path("dangling.txt"))
                self.assertEqual(self.request("PUT", "/dangling.txt", body=b"inside", headers=headers)[0], 201)
                self.assertFalse(os.path.islink(self.path("dangling.txt")))
                with open(self.path("dangling.txt")) as f:
                    self.assertEqual(f.read(), "inside")
                os.remove(self.path("dangling.txt"))

    def test_put_keeps_the_replaced_file_mode(self):
        with open(self.path("private.txt"), "w") as f:
            f.write("old")
        os.chmod(self.path("private.txt"), 0o600)
        self.assertEqual(self.request("PUT", "/private.txt", body=b"new")[0], 200)
        self.assertEqual(os.stat(self.path("private.txt")).st_mode & 0o777, 0o600)

    def test_put_drops_set_id_and_sticky_bits(self):
        for name, headers in (("whole.bin", {}), ("ranged.bin", {"Content-Range": "bytes=2-3"})):
            for mode in (0o4755, 0o2755, 0o6775, 0o1644):
                with self.subTest(name=name, mode=oct(mode)):
                    with open(self.path(name), "wb") as f:
                        f.write(b"old-")
                    os.chmod(self.path(name), mode)
                    self.assertIn(self.request("PUT", f"/{name}", body=b"nw", headers=headers)[0], (200, 206))
                    self.assertEqual(oct(os.stat(self.path(name)).st_mode & 0o7777), oct(mode & 0o777))
        with open(self.path("ranged.bin"), "rb") as f:
            self.assertEqual(f.read(), b"olnw")

    def test_put_onto_a_fifo_or_device_is_refused_without_blocking(self):
        os.mkfifo(self.path("pipe"))
        os.symlink("/dev/null", self.path("null-link"))
        for target in ("/pipe", "/null-link"):
            for headers in ({}, {"Content-Range": "bytes=0-1"}):
                with self.subTest(target=target, headers=headers):
                    status, _ = self.request("PUT", target, body=b"xy", headers=headers)
                    self.assertEqual(status, 403)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe")).st_mode))
        self.assertTrue(os.path.islink(self.path("null-link")))

    def test_concurrent_puts_to_one_path_never_mix(self):
        bodies = [bytes([65 + i]) * (2 * 1024 * 1024) for i in range(4)]
        results = []

        def upload(data):
            results.append(self.request("PUT", "/same.bin", body=data)[0])

        threads = [threading.Thread(target=upload, args=(data,)) for data in bodies]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(len(results), len(bodies))
        self.assertTrue(all(status in (200, 201) for status in results), results)
        with open(self.path("same.bin"), "rb") as f:
            self.assertIn(f.read(), bodies)
        self.assertFalse([name for name in os.listdir(self.root) if name.startswith(".")])

    def test_propfind_of_a_large_collection_to_clients_that_do_not_read_is_bounded(self):
        os.makedirs(self.path("many"))
        for i in range(20000):
            open(self.path(f"many/{i:05d}-" + "n" * 200), "w").close()
        # One multistatus is about 11 MB; held whole, twenty of them would be 220 MB.
        head = (b"PROPFIND /many/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nAuthorization: "
                + digest_authorization("PROPFIND", "/many/", USER, PASSWORD).encode() + b"\r\n\r\n")
        before = resident_bytes(self.server.pid) // 1024
        sockets = []
        try:
            for _ in range(20):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(IO_TIMEOUT)
                sock.connect(("127.0.0.1", self.port))
                sock.sendall(head)
                sockets.append(sock)
            time.sleep(1)
            growth = resident_bytes(self.server.pid) // 1024 - before
            self.assertLess(growth, 32 * 1024, f"the server grew by {growth} KiB")
            # A client that reads gets the whole document (about 11 MB, slow to produce
            # in a sanitizer build).
            reply = b""
            deadline = time.monotonic() + 6 * IO_TIMEOUT
            while time.monotonic() < deadline:
                chunk = sockets[0].recv(65536)
                if not chunk:
                    break
                reply += chunk
            document = ET.fromstring(reply.partition(b"\r\n\r\n")[2])
            self.assertEqual(len(document.findall(f"{DAV}response")), 20001)
        finally:
            for sock in sockets:
                sock.close()

    def test_delete(self):
        os.makedirs(self.path("tree/a/b"))
        with open(self.path("tree/a/b/f"), "w") as f:
            f.write("f")
        with open(self.path("tree/.htpasswd"), "w") as f:
            f.write("u:r:h\n")
        with open(self.path("single.txt"), "w") as f:
            f.write("s")
        self.assertEqual(self.request("DELETE", "/single.txt")[0], 204)
        self.assertFalse(os.path.exists(self.path("single.txt")))
        self.assertEqual(self.request("DELETE", "/tree")[0], 204)
        self.assertFalse(os.path.exists(self.path("tree")))
        self.assertEqual(self.request("DELETE", "/tree")[0], 404)

    def test_delete_never_follows_a_link_out_of_the_tree(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(outside, "inner"))
        with open(os.path.join(outside, "inner", "precious"), "w") as f:
            f.write("keep")
        os.makedirs(self.path("linked/deeper"))
        os.symlink(outside, self.path("linked/deeper/escape"))
        os.symlink(os.path.join(outside, "inner", "precious"), self.path("linked/file_link"))
        self.assertEqual(self.request("DELETE", "/linked")[0], 204)
        self.assertFalse(os.path.lexists(self.path("linked")))
        with open(os.path.join(outside, "inner", "precious")) as f:
            self.assertEqual(f.read(), "keep")

    def test_delete_that_cannot_remove_everything_is_locked(self):
        os.makedirs(self.path("locktree/keep"))
        os.makedirs(self.path("locktree/gone"))
        stuck = self.path("locktree/keep/stuck")
        with open(stuck, "w") as f:
            f.write("s")
        # An immutable file resists even root, who owns the test runs.
        if subprocess.run(["chattr", "+i", stuck], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")
        try:
            self.assertEqual(self.request("DELETE", "/locktree/keep/stuck")[0], 423)
            self.assertEqual(self.request("DELETE", "/locktree")[0], 423)
            self.assertTrue(os.path.exists(stuck))
            self.assertFalse(os.path.exists(self.path("locktree/gone")))
        finally:
            subprocess.run(["chattr", "-i", stuck], capture_output=True)

    def test_delete_through_a_trailing_slash_takes_only_the_link(self):
        outside = os.path.join(self.tmp, "outside2")
        os.makedirs(outside)
        with open(os.path.join(outside, "precious"), "w") as f:
            f.write("keep")
        os.symlink(outside, self.path("dirlink"))
        self.assertEqual(self.request("DELETE", "/dirlink/")[0], 204)
        self.assertFalse(os.path.lexists(self.path("dirlink")))
        with open(os.path.join(outside, "precious")) as f:
            self.assertEqual(f.read(), "keep")

    def test_delete_of_the_root_refused(self):
        for target in ("/", "//", "/.", "/%2e", "/%2E/", "/./.", "/dir/..", "/dir/%2e%2e", "/dir/%2E%2e/",
                       "/dir/sub/../..", "/dir%2f..", "/nothing/.."):
            with self.subTest(target):
                self.assertEqual(self.request("DELETE", target, encode=False)[0], 403)
                self.assertTrue(os.path.isdir(self.path("dir")))
                self.assertTrue(os.path.isfile(self.path("script.php")))

    def test_dot_segments_take_the_segment_before_them(self):
        os.makedirs(self.path("res/a/b"))
        with open(self.path("res/a/b/keep.txt"), "w") as f:
            f.write("k")
        steps = [
            ("PUT", "/res/x/../put.txt", b"p", 201),
            ("PUT", "/res/x/y/../../z.txt", b"z", 201),
            ("PUT", "/res/a/%2e%2e/enc.txt", b"e", 201),
            ("MKCOL", "/res/m/../made", None, 201),
            ("DELETE", "/res/a/b/..", None, 204),
        ]
        for method, target, body, expected in steps:
            with self.subTest(f"{method} {target}"):
                self.assertEqual(self.request(method, target, body=body, encode=False)[0], expected)
        self.assertEqual(sorted(os.listdir(self.path("res"))), ["enc.txt", "made", "put.txt", "z.txt"])
        self.assertEqual(self.propfind("/res/made/..", depth="0").keys(), {"/res/"})
        self.assertEqual(self.curl("--path-as-is", f"{self.base}/res/made/../put.txt"), (200, b"p"))

    def test_a_last_dot_segment_names_the_directory_itself(self):
        os.makedirs(self.path("dotted/inner"))
        with open(self.path("dotted/inner/f.txt"), "w") as f:
            f.write("f")
        cases = [
            ("PROPFIND", "/dotted/.", 207),
            ("MKCOL", "/dotted/inner/.", 405),
            ("PUT", "/dotted/inner/%2e", 200),
            ("GET", "/dotted/inner/.", 200),
        ]
        for method, target, expected in cases:
            with self.subTest(method):
                status, body = self.request(method, target, encode=False,
                                            body=b"" if method == "PUT" else None)
                self.assertEqual(status, expected, body[:200])
        self.assertEqual(self.propfind("/dotted/.", depth="0").keys(), {"/dotted/"})
        with open(self.path("dotted/inner/f.txt")) as f:
            self.assertEqual(f.read(), "f")
        self.assertEqual(self.request("DELETE", "/dotted/inner/%2e", encode=False)[0], 204)
        self.assertFalse(os.path.exists(self.path("dotted/inner")))
        self.assertTrue(os.path.isdir(self.path("dotted")))

    def test_options_announce_dav(self):
        reply = raw_request(self.port, b"OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertIn(b"\r\nDAV: 1\r\n", reply)

    def test_without_credentials(self):
        for method in ("PROPFIND", "PUT", "DELETE", "MKCOL"):
            with self.subTest(method):
                status, _ = self.request(method, "/dir", auth=False)
                self.assertEqual(status, 401)

    def test_twenty_concurrent_puts_land_byte_exact(self):
        rng = random.Random(1234)
        payloads = {f"/bulk/file{i}.bin": rng.randbytes(rng.randint(0, 10 * 1024 * 1024)) for i in range(20)}
        results = {}

        def upload(path, data):
            try:
                results[path] = self.request("PUT", path, body=data)[0]
            except OSError as error:
                results[path] = error

        threads = [threading.Thread(target=upload, args=item) for item in payloads.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        for path, data in payloads.items():
            self.assertIn(results.get(path), (200, 201), path)
            with open(self.path(path.lstrip("/")), "rb") as f:
                self.assertEqual(f.read(), data, path)

    def test_urllib_put_of_a_large_body_through_the_challenge(self):
        # urllib sends the whole body with its first, unauthorised request: the server
        # must read it to the end, or the client meets a reset instead of the challenge.
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(REALM, self.base, USER, PASSWORD)
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
        data = random.Random(7).randbytes(5 * 1024 * 1024)
        request = urllib.request.Request(f"{self.base}/through.bin", data=data, method="PUT")
        with opener.open(request, timeout=IO_TIMEOUT) as reply:
            self.assertEqual(reply.status, 201)
        with open(self.path("through.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_curl(self):
        auth = ["--digest", "-u", f"{USER}:{PASSWORD}"]
        source = os.path.join(self.tmp, "curl-source.txt")
        with open(source, "wb") as f:
            f.write(b"by curl\n")
        self.assertEqual(self.curl(*auth, "-X", "MKCOL", f"{self.base}/curl")[0], 201)
        self.assertEqual(self.curl(*auth, "-T", source, f"{self.base}/curl/f.txt")[0], 201)
        status, body = self.curl(*auth, "-X", "PROPFIND", "-H", "Depth: 1", f"{self.base}/curl")
        self.assertEqual(status, 207)
        hrefs = {e.text for e in ET.fromstring(body).iter(f"{DAV}href")}
        self.assertEqual(hrefs, {"/curl/", "/curl/f.txt"})
        self.assertEqual(self.curl(f"{self.base}/curl/f.txt"), (200, b"by curl\n"))
        self.assertEqual(self.curl(*auth, "-X", "DELETE", f"{self.base}/curl")[0], 204)
        self.assertFalse(os.path.exists(self.path("curl")))


def limit_file_size():
    """Writes past FILE_SIZE_LIMIT fail with EFBIG as on a full disk; ignoring SIGXFSZ
    keeps the limit from killing the server."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


FILE_SIZE_LIMIT = 1024 * 1024


class WebDavOutOfSpace(WebDavBase):
    PREPARE_PROCESS = staticmethod(limit_file_size)

    def test_put_that_cannot_be_stored_leaves_the_old_file(self):
        old = b"old content\n" * 1000
        with open(self.path("full.txt"), "wb") as f:
            f.write(old)
        # Each write fails only with the body's last bytes: the server closes after its
        # reply without reading on, and a body still in flight would reset the reply.
        # A range past the end of the file is refused before anything is written.
        cases = [({}, FILE_SIZE_LIMIT + 1, 507), ({"Content-Range": f"bytes={FILE_SIZE_LIMIT + 1}-"}, 1000, 416)]
        for headers, length, expected in cases:
            with self.subTest(headers=headers):
                status, _ = self.request("PUT", "/full.txt", body=b"n" * length, headers=headers)
                self.assertEqual(status, expected)
                self.assertEqual(os.listdir(self.root), ["full.txt"])
                with open(self.path("full.txt"), "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(self.curl(f"{self.base}/full.txt"), (200, old))
        self.assertEqual(self.request("PUT", "/new.txt", body=b"n" * (FILE_SIZE_LIMIT + 1))[0], 507)
        self.assertEqual(os.listdir(self.root), ["full.txt"])
        # A range written in place that runs past what the disk takes: the file gets its
        # old length back, with no tail of a body that was never stored whole.
        length = FILE_SIZE_LIMIT - len(old) + 1
        status, _ = self.request("PUT", "/full.txt", body=b"n" * length,
                                 headers={"Content-Range": f"bytes={len(old)}-"})
        self.assertEqual(status, 507)
        self.assertEqual(os.listdir(self.root), ["full.txt"])
        self.assertEqual(os.path.getsize(self.path("full.txt")), len(old))
        with open(self.path("full.txt"), "rb") as f:
            self.assertEqual(f.read(), old)


class WebDavWithoutPasswordFile(EngineCase):

    @classmethod
    def prepare_tree(cls):
        os.mkdir(os.path.join(cls.root, "d"))

    def test_propfind_allowed_the_rest_challenged(self):
        reply = raw_request(self.port, b"PROPFIND /d HTTP/1.1\r\nDepth: 0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 207 "), reply[:60])
        for request in (b"MKCOL /e HTTP/1.1\r\n\r\n", b"DELETE /d HTTP/1.1\r\n\r\n",
                        b"PUT /f HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"):
            with self.subTest(request):
                reply = raw_request(self.port, request)
                self.assertTrue(reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), reply[:60])
        self.assertTrue(os.path.isdir(os.path.join(self.root, "d")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "e")))


class WebDavWithoutDavPasswordFile(WebDavBase):
    """No dav_auth_file: PROPFIND shows names, sizes and times, so the password file that
    guards GET of a path guards PROPFIND of it too."""
    OPTIONS = {}

    @classmethod
    def prepare_tree(cls):
        os.makedirs(os.path.join(cls.root, "priv", "sub"))
        with open(os.path.join(cls.root, "priv", ".htpasswd"), "w") as f:
            f.write(md5sum_line(USER, REALM, PASSWORD))
        with open(os.path.join(cls.root, "priv", "plan.txt"), "w") as f:
            f.write("plan")

    def test_propfind_passes_the_check_get_passes(self):
        cases = [
            ("/priv/", False, 401),
            ("/priv/plan.txt", False, 401),
            ("/priv/", True, 207),
            # A directory's password file guards that directory only, for GET alike.
            ("/priv/sub/", False, 207),
            ("/", False, 207),
        ]
        for target, auth, expected in cases:
            with self.subTest(target=target, auth=auth):
                status, body = self.request("PROPFIND", target, headers={"Depth": "1"}, auth=auth)
                self.assertEqual(status, expected, body[:200])
                self.assertEqual(b"plan" in body, expected == 207 and target == "/priv/")
                status, _ = self.request("GET", target, auth=auth)
                self.assertEqual(status == 401, expected == 401)


class WebDavUnderGlobalPasswordFile(WebDavBase):
    OPTIONS = {"global_auth_file": "{tmp}/dav.htpasswd"}

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        with open(os.path.join(cls.root, "secret.txt"), "w") as f:
            f.write("s")

    def test_propfind_is_challenged_like_get(self):
        for method in ("GET", "PROPFIND"):
            with self.subTest(method):
                status, body = self.request(method, "/", headers={"Depth": "1"}, auth=False)
                self.assertEqual(status, 401)
                self.assertNotIn(b"secret.txt", body)
        self.assertIn("/secret.txt", self.propfind("/", depth="1"))


class WebDavHiddenPaths(WebDavBase):
    OPTIONS = dict(WebDavBase.OPTIONS, hide_files_patterns="**/d/secret.txt$|**/private$")

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        for name in ("d/secret.txt", "d/open.txt", "d/private/plan.txt", "e/secret.txt", "x.put~/inside.txt"):
            os.makedirs(os.path.dirname(os.path.join(cls.root, name)), exist_ok=True)
            with open(os.path.join(cls.root, name), "w") as f:
                f.write("hidden" if name != "d/open.txt" else "open")

    def test_hidden_paths_and_what_lies_below_them(self):
        self.assertEqual(set(self.propfind("/d/", depth="1")), {"/d/", "/d/open.txt"})
        self.assertEqual(set(self.propfind("/e/", depth="1")), {"/e/", "/e/secret.txt"})
        self.assertNotIn("/x.put~/", self.propfind("/", depth="1"))
        cases = [
            ("PROPFIND", "/d/private/"), ("PROPFIND", "/d/private/plan.txt"), ("PROPFIND", "/x.put~/"),
            ("PUT", "/d/private/new.txt"), ("PUT", "/x.put~/new.txt"), ("MKCOL", "/d/private/made"),
            ("DELETE", "/d/private/plan.txt"), ("DELETE", "/x.put~/inside.txt"),
        ]
        for method, target in cases:
            with self.subTest(f"{method} {target}"):
                status, _ = self.request(method, target, body=b"x" if method == "PUT" else None)
                self.assertEqual(status, 404)
        self.assertEqual(sorted(os.listdir(self.path("d/private"))), ["plan.txt"])
        self.assertEqual(sorted(os.listdir(self.path("x.put~"))), ["inside.txt"])


class WebDavRoot(WebDavBase):
    """dav_root set: the WebDAV methods work there, the other methods in document_root;
    and a handler that hands every request back leaves the body for PUT to write."""
    OPTIONS = dict(WebDavBase.OPTIONS, dav_root="{tmp}/dav")
    ARGUMENTS = ["--handler", "pass"]

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        os.mkdir(os.path.join(cls.tmp, "dav"))

    def test_put_lands_in_the_dav_root(self):
        data = random.Random(3).randbytes(300000)
        self.assertEqual(self.request("PUT", "/up.bin", body=data)[0], 201)
        with open(os.path.join(self.tmp, "dav", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(self.path("up.bin")))
        self.assertEqual(self.curl(f"{self.base}/up.bin")[0], 404)
        self.assertEqual(set(self.propfind("/", depth="1")), {"/", "/up.bin"})


@unittest.skipUnless(shutil.which("cadaver"), "cadaver is not installed")
class Cadaver(WebDavBase):

    def test_scripted_session(self):
        home = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        local = os.path.join(home, "upload.txt")
        with open(local, "w") as f:
            f.write("sent by cadaver\n")
        fetched = os.path.join(home, "fetched.txt")
        script = "\n".join([
            "mkcol cdir",
            "cd cdir",
            f"put {local} up.txt",
            "ls",
            f"get up.txt {fetched}",
            "cd ..",
            "quit",
        ]) + "\n"
        env = dict(os.environ, HOME=home)
        result = subprocess.run(["cadaver", f"{self.base}/"], input=script.encode(), env=env,
                                capture_output=True, timeout=60)
        output = result.stdout.decode(errors="replace")
        with open(self.path("cdir/up.txt")) as f:
            self.assertEqual(f.read(), "sent by cadaver\n", output)
        with open(fetched) as f:
            self.assertEqual(f.read(), "sent by cadaver\n", output)
        self.assertIn("up.txt", output)

        script = "cd cdir\ndelete up.txt\ncd ..\nrmcol cdir\nquit\n"
        result = subprocess.run(["cadaver", f"{self.base}/"], input=script.encode(), env=env,
                                capture_output=True, timeout=60)
        output = result.stdout.decode(errors="replace")
        self.assertFalse(os.path.exists(self.path("cdir")), output)


if __name__ == "__main__":
    unittest.main()
