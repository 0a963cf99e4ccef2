"""Conditional uploads that race each other on a real engine_server with two serving
threads: a condition that held when an upload's head came must still hold when its
file takes the target's place, and a tag must never pass for a version it cannot tell
from the one before (two writes of one size within one second). Each race is made
deterministic by holding back the last byte of the uploads that must lose until the
winner has been answered. Then a ranged upload that fails on a full file system."""
# labels: threads
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import (DAV_PASSWORD, DAV_USER, IO_TIMEOUT, DavUserCase,  # noqa: E402
                         digest_authorization, raw_request)
from test_file_service import split_reply  # noqa: E402

USER, PASSWORD = DAV_USER, DAV_PASSWORD
UPLOADS = 8
BODY_SIZE = 3 * 1024 * 1024
PAST = 1481376564  # Sat, 10 Dec 2016 13:29:24 GMT


def put_head(target, length, headers=()):
    lines = [f"PUT {target} HTTP/1.1", "Host: x", "Connection: close",
             "Authorization: " + digest_authorization("PUT", target, USER, PASSWORD),
             f"Content-Length: {length}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def read_reply_status(sock):
    """The status of one reply on a connection the server closes after it."""
    data = b""
    deadline = time.monotonic() + IO_TIMEOUT
    while b"\r\n\r\n" not in data and time.monotonic() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return split_reply(data)[0]


def request(port, method, target, headers=(), body=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: x", "Connection: close"]
    if method == "PUT":
        lines.append("Authorization: " + digest_authorization(method, target, USER, PASSWORD))
        lines.append(f"Content-Length: {len(body)}")
    lines += [f"{name}: {value}" for name, value in headers]
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")
    status, reply_headers, reply_body = split_reply(raw_request(port, data))
    return status, dict(reply_headers), reply_body


class ConditionalUploadRaces(DavUserCase):
    ARGUMENTS = ["--threads", "2"]

    def race(self, target, headers):
        """UPLOADS uploads of distinct bodies to one target, all with `headers`, whose
        heads all arrive first; the first then finishes and is answered before the last
        byte of any other is sent. Returns the statuses in order and the bodies."""
        bodies = [bytes([65 + i]) * BODY_SIZE for i in range(UPLOADS)]
        sockets = []
        try:
            for body in bodies:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)
                sockets.append(sock)
                sock.sendall(put_head(target, len(body), headers) + body[:-1])
            statuses = []
            for sock, body in zip(sockets, bodies):
                sock.sendall(body[-1:])
                statuses.append(read_reply_status(sock))
            return statuses, bodies
        finally:
            for sock in sockets:
                sock.close()

    def assert_no_temporary_files(self):
        self.assertFalse([name for name in os.listdir(self.root) if name.startswith(".")])

    def test_only_one_of_racing_creations_lands(self):
        statuses, bodies = self.race("/new.bin", [("If-None-Match", "*")])
        self.assertEqual(statuses, [201] + [412] * (UPLOADS - 1))
        with open(self.path("new.bin"), "rb") as f:
            self.assertTrue(f.read() == bodies[0], "the file is not the first upload's body")
        self.assert_no_temporary_files()

    def test_only_one_of_racing_replacements_of_one_version_lands(self):
        with open(self.path("cur.bin"), "wb") as f:
            f.write(b"current version\n")
        os.utime(self.path("cur.bin"), (PAST, PAST))
        status, headers, _ = request(self.port, "HEAD", "/cur.bin")
        tag = headers.get("Etag")
        self.assertEqual((status, tag), (200, '"%x.16"' % PAST))
        statuses, bodies = self.race("/cur.bin", [("If-Match", tag)])
        self.assertEqual(statuses, [200] + [412] * (UPLOADS - 1))
        with open(self.path("cur.bin"), "rb") as f:
            self.assertTrue(f.read() == bodies[0], "the file is not the first upload's body")
        self.assert_no_temporary_files()

    def test_a_tag_read_between_two_writes_of_one_second_is_stale(self):
        """Two versions of one size written within one second: the tag read between them
        must pass neither for the second version nor keep a client's copy of the first."""
        path = self.path("balance.txt")
        for _ in range(3):
            # Early in a second, so that the steps below share it.
            time.sleep(1.05 - time.time() % 1)
            self.assertIn(request(self.port, "PUT", "/balance.txt", body=b"balance=100")[0], (200, 201))
            first_second = int(os.stat(path).st_mtime)
            status, headers, _ = request(self.port, "GET", "/balance.txt")
            tag = headers.get("Etag")
            self.assertEqual(request(self.port, "PUT", "/balance.txt", body=b"balance=150")[0], 200)
            # The tag as read, and as a compressing proxy passes it on.
            stale_tags = [tag, "W/" + tag]
            replies = [request(self.port, "PUT", "/balance.txt", [("If-Match", t)], b"balance=070")[0]
                       for t in stale_tags]
            reads = [request(self.port, "GET", "/balance.txt", [("If-None-Match", t)])[::2] for t in stale_tags]
            # A download of the first version resumed: the rest of the second must not
            # be spliced onto it.
            resumed = [request(self.port, "GET", "/balance.txt", [("Range", "bytes=8-"), ("If-Range", t)])[::2]
                       for t in stale_tags]
            if int(os.stat(path).st_mtime) == first_second:
                break
        self.assertEqual(replies, [412, 412])
        self.assertEqual(reads, [(200, b"balance=150")] * 2)
        self.assertEqual(resumed, [(200, b"balance=150")] * 2)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"balance=150")
        # Once the file's time is more than a second behind the clock the version has its
        # settled tag, and a write that names it goes through. The server's clock may lag
        # this one by a tick.
        time.sleep(max(0.0, first_second + 2.1 - time.time()))
        status, headers, _ = request(self.port, "HEAD", "/balance.txt")
        settled = headers.get("Etag")
        self.assertFalse(settled.startswith("W/"), settled)
        self.assertEqual(request(self.port, "GET", "/balance.txt", [("If-None-Match", settled)])[0], 304)
        self.assertEqual(request(self.port, "PUT", "/balance.txt", [("If-Match", settled)], b"balance=170")[0], 200)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"balance=170")


SMALL_FILE_SYSTEM = 256 * 1024


class RangedUploadOnAFullFileSystem(DavUserCase):
    """The server in a mount namespace of its own, where /small below its root is a
    tmpfs of SMALL_FILE_SYSTEM bytes; the test reaches that tmpfs through the server's
    /proc/PID/root."""
    WRAPPER = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
               f'mount -t tmpfs -o size={SMALL_FILE_SYSTEM} none "$0" && exec "$@"', "{root}/small"]

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        os.mkdir(os.path.join(cls.root, "small"))

    def small(self, name):
        return f"/proc/{self.server.pid}/root{self.root}/small/{name}"

    def test_a_range_that_does_not_fit_leaves_the_old_length(self):
        old = bytes(range(250)) * 4
        with open(self.small("f.bin"), "wb") as f:
            f.write(old)
        # The body's last bytes are held back until the reply is read: the write has
        # failed long before, and the server must not be seen closing mid-body instead.
        body = b"n" * (2 * SMALL_FILE_SYSTEM)
        with socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT) as sock:
            sock.sendall(put_head("/small/f.bin", len(body), [("Content-Range", f"bytes {len(old)}-/*")]) +
                         body[:SMALL_FILE_SYSTEM + 4096])
            status = read_reply_status(sock)
        self.assertEqual(status, 507)
        self.assertEqual(os.path.getsize(self.small("f.bin")), len(old))
        with open(self.small("f.bin"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(os.path.dirname(self.small("f.bin"))), ["f.bin"])


if __name__ == "__main__":
    unittest.main()
