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
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import (DAV_PASSWORD, DAV_USER, IO_TIMEOUT, DavUserCase,  # noqa: E402
                         digest_authorization, raw_request, settled)
from engine_process import descriptor_count  # noqa: E402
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


def dated_file(path, data):
    """Writes the file and dates it in the past, so its tag is strong and stays so."""
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (PAST, PAST))


def dav_head(method, target, headers=()):
    lines = [f"{method} {target} HTTP/1.1", "Host: x", "Connection: close",
             "Authorization: " + digest_authorization(method, target, USER, PASSWORD)]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class WritersOfOneVersion(DavUserCase):
    """Two writers that name the same version of a file with If-Match: of a PUT and a
    DELETE, of two PUTs, whole or ranged, exactly one may find it."""
    ARGUMENTS = ["--threads", "2"]
    ROUNDS = 150
    OLD = b"old version\n"

    def current_tag(self, target):
        status, headers, _ = request(self.port, "HEAD", target)
        self.assertEqual(status, 200)
        return headers.get("Etag")

    def test_a_conditional_put_and_delete_sent_together(self):
        path = self.path("raced.txt")
        outcomes = {}
        for round_number in range(self.ROUNDS):
            dated_file(path, self.OLD)
            tag = self.current_tag("/raced.txt")
            body = b"new %d\n" % round_number
            put = put_head("/raced.txt", len(body), [("If-Match", tag)]) + body
            delete = dav_head("DELETE", "/raced.txt", [("If-Match", tag)])
            # Both connections open first and the PUT's head arrives ahead, so the two
            # meet when the PUT's last byte and the DELETE go out together.
            sockets = [socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT) for _ in range(2)]
            statuses = [None, None]
            try:
                sockets[0].sendall(put[:-1])
                start = threading.Barrier(2, timeout=IO_TIMEOUT)

                def send(index, data):
                    start.wait()
                    sockets[index].sendall(data)
                    statuses[index] = read_reply_status(sockets[index])

                threads = [threading.Thread(target=send, args=(0, put[-1:])),
                           threading.Thread(target=send, args=(1, delete))]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(IO_TIMEOUT * 2)
            finally:
                for sock in sockets:
                    sock.close()
            outcome = tuple(statuses)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if outcome == (200, 412):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), body, f"round {round_number}")
            elif outcome == (412, 204):
                self.assertFalse(os.path.lexists(path), f"round {round_number}")
        self.assertEqual(set(outcomes) - {(200, 412), (412, 204)}, set(), outcomes)
        self.assertFalse([name for name in os.listdir(self.root) if name.startswith(".")])

    def test_a_range_being_written_has_taken_the_version_it_named(self):
        """A ranged PUT writes in place as its body comes: once its head is taken, the
        version it named is gone for every other writer, although no byte is written yet."""
        later = [
            ("DELETE", dav_head("DELETE", "/held.txt", [("If-Match", "{tag}")])),
            ("PUT", put_head("/held.txt", 3, [("If-Match", "{tag}")]) + b"put"),
            ("ranged PUT", put_head("/held.txt", 3, [("If-Match", "{tag}"), ("Content-Range", "bytes 0-2/12")]) +
             b"rng"),
        ]
        for name, data in later:
            with self.subTest(name):
                dated_file(self.path("held.txt"), self.OLD)
                tag = self.current_tag("/held.txt")
                baseline = descriptor_count(self.server.pid)
                with socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT) as first:
                    first.sendall(put_head("/held.txt", 4, [("If-Match", tag), ("Content-Range", "bytes 4-7/12")]))
                    # The file is open for the range once the server holds one more descriptor
                    # than the connection itself.
                    self.assertTrue(settled(lambda: descriptor_count(self.server.pid) >= baseline + 2))
                    second = data.replace(b"{tag}", tag.encode())
                    status = split_reply(raw_request(self.port, second))[0]
                    first.sendall(b"RNGE")
                    self.assertEqual((status, read_reply_status(first)), (412, 200))
                with open(self.path("held.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"old RNGEion\n")


class AbandonedRanges(DavUserCase):
    """A ranged PUT that does not complete gives the file back the length it had, but never
    cuts away what another client's write, completed meanwhile, left there."""

    def test_an_abandoned_range_cuts_back_only_its_own_tail(self):
        old = bytes(range(100)) * 10
        # (name, A's range and the bytes A sends of it, B's range and body or None,
        # the file once A has gone)
        rows = [
            ("alone, past the end: cut back", ("bytes 1000-1999/2000", b"a" * 500), None, old),
            ("alone, inside: its bytes stay", ("bytes 0-99/1000", b"a" * 50), None, b"a" * 50 + old[50:]),
            ("another appends past it", ("bytes 0-99/1000", b"a" * 50), ("bytes 1000-1999/2000", b"b" * 1000),
             b"a" * 50 + old[50:] + b"b" * 1000),
            ("another writes within its tail", ("bytes 1000-1999/2000", b"a" * 500),
             ("bytes 1200-1299/2000", b"b" * 100), old + b"a" * 200 + b"b" * 100),
            ("another writes before its tail", ("bytes 1000-1999/2000", b"a" * 500),
             ("bytes 0-99/2000", b"b" * 100), b"b" * 100 + old[100:]),
        ]
        for name, (a_range, a_sent), b_write, expected in rows:
            with self.subTest(name):
                path = self.path("shared.bin")
                dated_file(path, old)
                # The server's first connection makes it set a descriptor aside for good.
                request(self.port, "HEAD", "/shared.bin")
                baseline = descriptor_count(self.server.pid)
                a = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)
                try:
                    first, last = map(int, a_range.split()[1].split("/")[0].split("-"))
                    a.sendall(put_head("/shared.bin", last - first + 1, [("Content-Range", a_range)]) + a_sent)
                    self.assertTrue(settled(lambda: self.written(path, a_sent)), name)
                    if b_write is not None:
                        b_range, b_body = b_write
                        reply = raw_request(self.port, put_head("/shared.bin", len(b_body),
                                                                [("Content-Range", b_range)]) + b_body)
                        self.assertEqual(split_reply(reply)[0], 200)
                finally:
                    a.close()
                self.assertTrue(settled(lambda: descriptor_count(self.server.pid) <= baseline))
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == expected, name)

    @staticmethod
    def written(path, data):
        with open(path, "rb") as f:
            return data in f.read()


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
