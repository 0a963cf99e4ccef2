# Server-side includes served by a real engine server: every include form, nesting and
# its depth limit, commands, the failure messages in the body, and the reply's framing
# (no length, the connection closes after the body, HEAD gets the body too).
import os
import shutil
import socket
import tempfile
import time
import unittest

from engine_process import children_of, raw_request, resident_bytes, start_server, stop_server

HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
# A FIFO or a device once froze the serving thread: every wait on one is this short.
FREEZE_TIMEOUT = 5
TIMEOUT = 30
STALL_SECONDS = 1.5
LARGE = 100 * 1024 * 1024
# What the server's resident size may grow by while a client reads nothing of a LARGE
# include: far below the include, far above what is queued at a time.
GROWTH_LIMIT = 32 * 1024 * 1024
# A sanitizer runtime keeps freed blocks in a quarantine that counts as resident; a small
# one keeps the bound meaningful there. Plain builds ignore it.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=16"]))


def read_all(sock):
    """Reads to the end of the stream; returns the bytes' count and the first and last KiB."""
    first, last, length = b"", b"", 0
    buf = bytearray(1 << 20)
    while True:
        n = sock.recv_into(buf)
        if n == 0:
            return length, first, last
        piece = bytes(buf[:n])
        if len(first) < 1024:
            first = (first + piece)[:1024]
        last = (last + piece)[-1024:]
        length += n


def write_files(root, files):
    """Writes each text of `files` to its name under root, making the directories on the way."""
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class SsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ssi_root_")
        r = cls.root
        files = {
            "plain.shtml": "no tags <b>here</b> <!-- note --> <",
            "empty.shtml": "",
            "inc/footer.html": "FOOTER",
            "a/index.shtml": 'A[<!--#include file="part.shtml" -->]',
            "a/part.shtml": 'PART<!--#include virtual="/inc/footer.html" -->',
            "a/bare.shtml": '<!--#include "part.shtml"-->',
            "abs.shtml": '<!--#include abspath="%s/inc/footer.html" -->' % r,
            "self.shtml": 'S<!--#include file="self.shtml" -->',
            "exec.shtml": 'X<!--#exec "echo hello; echo world" -->Y',
            "badexec.shtml": '<!--#exec cmd="echo hi" -->',
            "missing.shtml": '<!--#include file="nope.html" -->after',
            "badinclude.shtml": "<!--#include nothing -->after",
            "echo.shtml": '<!--#echo var="DATE_LOCAL" -->after',
            "cgi.shtml": '<!--#include file="run.cgi" -->',
            "run.cgi": "#!/bin/sh\necho should not run\n",
        }
        write_files(r, files)
        os.chmod(os.path.join(r, "run.cgi"), 0o755)
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "document_root": r})

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.root)

    def get(self, path, method=b"GET"):
        out = raw_request(self.port, method + b" " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(out.startswith(HEAD), out[:200])
        return out[len(HEAD):].decode()

    def test_bodies(self):
        r = self.root
        rows = [
            ("/plain.shtml", "no tags <b>here</b> <!-- note --> <"),
            ("/empty.shtml", ""),
            ("/a/index.shtml", "A[PARTFOOTER]"),
            ("/a/bare.shtml", "PARTFOOTER"),
            ("/abs.shtml", "FOOTER"),
            ("/exec.shtml", "Xhello\nworld\nY"),
            ("/badexec.shtml", 'Bad SSI #exec: [ cmd="echo hi" -->]'),
            ("/missing.shtml", 'Cannot open SSI #include: [ file="nope.html" -->]: '
                               'fopen(%s/nope.html): No such file or directory' "after" % r),
            ("/badinclude.shtml", "Bad SSI #include: [ nothing -->]after"),
            ("/echo.shtml", '%s/echo.shtml: unknown SSI command: "<!--#echo var="DATE_LOCAL" -->"'
                            "after" % r),
            ("/cgi.shtml", "#!/bin/sh\necho should not run\n"),
        ]
        for path, body in rows:
            with self.subTest(path=path):
                self.assertEqual(self.get(path), body)

    def test_self_include_stops_at_the_depth_limit(self):
        path = os.path.join(self.root, "self.shtml")
        self.assertEqual(self.get("/self.shtml"),
                         "S" * 11 + "SSI #include level is too deep (%s)" % path)

    def test_head_gets_the_head_alone(self):
        self.assertEqual(self.get("/a/index.shtml", method=b"HEAD"), "")

    def test_connection_closes_after_the_reply(self):
        # Two requests on one connection: only the first is answered, then it closes.
        out = raw_request(self.port, b"GET /abs.shtml HTTP/1.1\r\nHost: x\r\n\r\n"
                                     b"GET /abs.shtml HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(out, HEAD + b"FOOTER")


class SsiResources(unittest.TestCase):
    """What a document, an include or a command costs the server: a FIFO or a device is
    refused without blocking, and a large include or command output is streamed with
    bounded memory while the client does not read."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ssi_resources_")
        r = cls.root
        files = {
            "small.html": "small",
            "big.shtml": '<!--#include file="big.bin" -->END',
            "nested.shtml": 'N<!--#include file="big.shtml" -->',
            "virtual.shtml": '<!--#include virtual="/big.bin" -->END',
            "exec.shtml": '<!--#exec "head -c %d /dev/zero" -->END' % LARGE,
            "endless.shtml": '<!--#exec "yes" -->',
            "special.shtml": '<!--#include file="fifo.html" -->|<!--#include virtual="/fifo.html" -->|'
                             '<!--#include abspath="/dev/zero" -->|<!--#include file="sub" -->END',
        }
        write_files(r, files)
        with open(os.path.join(r, "big.bin"), "wb") as f:
            f.truncate(LARGE)
        os.mkfifo(os.path.join(r, "fifo.shtml"))
        os.mkfifo(os.path.join(r, "fifo.html"))
        os.symlink("/dev/zero", os.path.join(r, "zero.shtml"))
        os.mkdir(os.path.join(r, "sub"))
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "document_root": r})
        # Every reply is measured against the size at the start: an allocator keeps what
        # one reply grew to, and the next would then seem to cost nothing.
        cls.baseline = resident_bytes(cls.proc.pid)

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.root)

    def assert_still_serving(self):
        out = raw_request(self.port, b"GET /small.html HTTP/1.1\r\nConnection: close\r\n\r\n",
                          timeout=FREEZE_TIMEOUT)
        self.assertTrue(out.endswith(b"\r\n\r\nsmall"), out[-200:])

    def test_fifo_or_device_document_is_refused(self):
        for path in ("/fifo.shtml", "/zero.shtml"):
            with self.subTest(path=path):
                out = raw_request(self.port, b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % path.encode(),
                                  timeout=FREEZE_TIMEOUT)
                self.assertTrue(out.startswith(b"HTTP/1.1 403 "), out[:200])
                self.assert_still_serving()

    def test_fifo_device_or_directory_include_is_refused(self):
        r = self.root
        out = raw_request(self.port, b"GET /special.shtml HTTP/1.1\r\n\r\n", timeout=FREEZE_TIMEOUT)
        refused = "Cannot open SSI #include: [ %s=\"%s\" -->]: fopen(%s): Permission denied"
        self.assertEqual(out.decode(), HEAD.decode() + "|".join([
            refused % ("file", "fifo.html", r + "/fifo.html"),
            refused % ("virtual", "/fifo.html", r + "//fifo.html"),
            refused % ("abspath", "/dev/zero", "/dev/zero"),
            refused % ("file", "sub", r + "/sub")]) + "END")
        self.assert_still_serving()

    def test_endless_command_output_ends_with_its_client(self):
        # The command writes without end: the client takes a part and leaves, and the
        # command must go with it, the server serving on at its former size.
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as c:
            c.sendall(b"GET /endless.shtml HTTP/1.1\r\n\r\n")
            got = 0
            while got < 4 * 1024 * 1024:
                piece = c.recv(65536)
                self.assertTrue(piece, "the reply ended early")
                got += len(piece)
            self.assertLess(resident_bytes(self.proc.pid) - self.baseline, GROWTH_LIMIT)
        deadline = time.time() + TIMEOUT
        while children_of(self.proc.pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(children_of(self.proc.pid), [])
        self.assert_still_serving()

    def test_large_include_streams_with_bounded_memory(self):
        rows = [
            ("/big.shtml", b""),      # file= include
            ("/nested.shtml", b"N"),  # the same inside a nested document
            ("/virtual.shtml", b""),  # virtual= include
            ("/exec.shtml", b""),     # a command's output
        ]
        for path, prefix in rows:
            with self.subTest(path=path):
                with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as c:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    c.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path.encode())
                    most = 0
                    deadline = time.time() + STALL_SECONDS
                    while time.time() < deadline:
                        most = max(most, resident_bytes(self.proc.pid))
                        time.sleep(0.05)
                    self.assertLess(most - self.baseline, GROWTH_LIMIT,
                                    "resident %d MB while the client reads nothing" % (most >> 20))
                    length, first, last = read_all(c)
                self.assertEqual(length, len(HEAD) + len(prefix) + LARGE + len(b"END"))
                self.assertTrue(first.startswith(HEAD + prefix + b"\0"), first[:100])
                self.assertTrue(last.endswith(b"\0END"), last[-100:])


if __name__ == "__main__":
    unittest.main()
