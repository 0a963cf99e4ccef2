# Server-side includes served by a real engine server: every include form, nesting and
# its depth limit, commands, the failure messages in the body, and the reply's framing
# (no length, the connection closes after the body, HEAD gets the body too).
import os
import shutil
import tempfile
import unittest

from engine_process import raw_request, start_server, stop_server

HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"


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
        for name, text in files.items():
            path = os.path.join(r, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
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

    def test_head_gets_the_body(self):
        self.assertEqual(self.get("/a/index.shtml", method=b"HEAD"), "A[PARTFOOTER]")

    def test_connection_closes_after_the_reply(self):
        # Two requests on one connection: only the first is answered, then it closes.
        out = raw_request(self.port, b"GET /abs.shtml HTTP/1.1\r\nHost: x\r\n\r\n"
                                     b"GET /abs.shtml HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(out, HEAD + b"FOOTER")


if __name__ == "__main__":
    unittest.main()
