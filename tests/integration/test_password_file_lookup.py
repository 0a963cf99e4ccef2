"""Which password file guards a request, over every road of the file service (a file, HEAD,
a listing, a CGI program, an include page, PROPFIND, PUT), against a real engine_server
and python's http.client: ordinary guarded and open paths first, then password-file names
that are there but cannot be used (a link whose target was moved away, a directory of that
name), which must guard as an unreadable password file does: 503, nothing served."""
import http.client
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import ENGINE_SERVER, IO_TIMEOUT, REALM, digest_authorization, md5sum_line  # noqa: E402
from engine_process import launch, stop_server  # noqa: E402

USER, PASSWORD = "alice", "pw"
CGI = "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho SECRET from cgi\n"

# Each road: the method, the name below the directory ("" for the directory itself), and
# the status it gets when nothing guards it and its credentials are right.
ROADS = {
    "file": ("GET", "secret.txt", 200),
    "head": ("HEAD", "secret.txt", 200),
    "listing": ("GET", "", 200),
    "cgi": ("GET", "run.cgi", 200),
    "ssi": ("GET", "page.shtml", 200),
    "propfind": ("PROPFIND", "", 207),
    "put": ("PUT", "new-{n}.txt", 201),
}
FILE_ROADS = ("file", "head", "listing", "cgi", "ssi")


class PasswordFileLookup(unittest.TestCase):
    """A tree with an open directory and a guarded one; each test starts the servers it
    needs over it with its own password-file options."""

    def setUp(self):
        if not os.path.exists(ENGINE_SERVER):
            self.skipTest("engine_server is not built")
        self.tmp = tempfile.mkdtemp(prefix="rlv_pwlookup_")
        self.root = os.path.join(self.tmp, "www")
        for directory in ("open", "prot"):
            os.makedirs(os.path.join(self.root, directory))
            for name, text in (("secret.txt", "SECRET in " + directory), ("page.shtml", "SECRET page"),
                               ("run.cgi", CGI)):
                with open(os.path.join(self.root, directory, name), "w") as f:
                    f.write(text)
        self.password_line = md5sum_line(USER, REALM, PASSWORD)
        self.write(os.path.join(self.root, "prot", ".htpasswd"))
        self.write(os.path.join(self.tmp, "dav.htpasswd"))
        self.servers = []
        self.uploads = 0

    def tearDown(self):
        for proc in self.servers:
            stop_server(proc)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, path):
        """A readable password file at `path`, in place of whatever the name was."""
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)
        with open(path, "w") as f:
            f.write(self.password_line)

    def make_unusable(self, path, kind):
        """Puts at `path` a password-file name that is there but cannot be used."""
        if os.path.lexists(path):
            os.remove(path)
        if kind == "dangling_link":
            # An operator's link to a shared file, which was later moved away.
            os.symlink(os.path.join(self.tmp, "shared.htpasswd"), path)
        else:
            os.mkdir(path)

    def serve(self, **options):
        settings = {"listening_port": "127.0.0.1:0", "document_root": self.root, "auth_domain": REALM,
                    "enable_directory_listing": "yes"}
        settings.update(options)
        proc, port = launch(["%s=%s" % item for item in settings.items()])
        self.servers.append(proc)
        return port

    def ask(self, port, road, directory, credentials):
        """(status, body, target) of one road's request under /directory/, through
        http.client."""
        method, name, _ = ROADS[road]
        self.uploads += 1
        target = f"/{directory}/" + name.format(n=self.uploads)
        headers = {}
        body = None
        if method == "PROPFIND":
            headers["Depth"] = "1"
        if method == "PUT":
            body = b"uploaded"
        if credentials:
            headers["Authorization"] = digest_authorization(method, target, USER, PASSWORD)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=IO_TIMEOUT)
        try:
            connection.request(method, target, body=body, headers=headers)
            reply = connection.getresponse()
            return reply.status, reply.read(), target
        finally:
            connection.close()

    def check_rows(self, port, rows):
        for road, directory, credentials, expected in rows:
            with self.subTest(road=road, directory=directory, credentials=credentials):
                status, body, target = self.ask(port, road, directory, credentials)
                self.assertEqual(status, expected, body[:200])
                if expected >= 400:
                    self.assertNotIn(b"SECRET", body)
                    self.assertFalse(os.path.lexists(self.root + target) and road == "put", target)

    def test_ordinary_guarded_and_open_paths(self):
        # What ordinary clients get with readable password files, with and without
        # dav_auth_file: the guarded directory asks for credentials on every file road, the
        # open one does not; WebDAV follows dav_auth_file when set, else PROPFIND follows
        # the path's own password file and the writes are refused.
        with_dav = self.serve(dav_auth_file=os.path.join(self.tmp, "dav.htpasswd"))
        without_dav = self.serve()
        for port, dav in ((with_dav, True), (without_dav, False)):
            rows = []
            for road, (_, _, allowed) in ROADS.items():
                for credentials in (False, True):
                    if road in FILE_ROADS:
                        rows.append((road, "open", credentials, allowed))
                        rows.append((road, "prot", credentials, allowed if credentials else 401))
                    elif dav or road == "put":
                        writes = dav and credentials
                        rows += [(road, directory, credentials, allowed if writes else 401)
                                 for directory in ("open", "prot")]
                    else:
                        rows.append((road, "open", credentials, allowed))
                        rows.append((road, "prot", credentials, allowed if credentials else 401))
            with self.subTest(dav_auth_file=dav):
                self.check_rows(port, rows)

    def test_a_name_that_is_there_but_cannot_be_used_guards(self):
        for kind in ("dangling_link", "directory"):
            with self.subTest(kind=kind):
                self.make_unusable(os.path.join(self.root, "prot", ".htpasswd"), kind)
                beside = self.serve()
                self.check_rows(beside, [(road, "prot", credentials, 503)
                                         for road in FILE_ROADS + ("propfind",) for credentials in (False, True)])
                # The open directory beside it is not guarded by it.
                self.check_rows(beside, [("file", "open", False, 200), ("listing", "open", False, 200)])

                self.write(os.path.join(self.root, "prot", ".htpasswd"))
                global_file = os.path.join(self.tmp, "global.htpasswd")
                self.make_unusable(global_file, kind)
                everywhere = self.serve(global_auth_file=global_file)
                self.check_rows(everywhere, [(road, "open", credentials, 503)
                                             for road in FILE_ROADS + ("propfind",) for credentials in (False, True)])

                dav_file = os.path.join(self.tmp, "dav.htpasswd")
                self.make_unusable(dav_file, kind)
                dav = self.serve(dav_auth_file=dav_file)
                self.check_rows(dav, [(road, "open", credentials, 503)
                                      for road in ("propfind", "put") for credentials in (False, True)])
                # It plays no part outside WebDAV.
                self.check_rows(dav, [("file", "open", False, 200), ("file", "prot", True, 200)])
                self.write(dav_file)

    def test_a_name_that_is_not_there_guards_nothing(self):
        # Only a name that is not there at all leaves its paths open: a global file that
        # is missing lets every request outside WebDAV through, as it always did, and a
        # missing dav_auth_file still refuses the WebDAV writes with a challenge.
        missing = os.path.join(self.tmp, "no-such-file")
        port = self.serve(global_auth_file=missing, dav_auth_file=missing)
        os.remove(os.path.join(self.root, "prot", ".htpasswd"))
        rows = [(road, directory, False, ROADS[road][2]) for road in FILE_ROADS for directory in ("open", "prot")]
        rows += [(road, "open", credentials, 401) for road in ("propfind", "put") for credentials in (False, True)]
        self.check_rows(port, rows)


if __name__ == "__main__":
    unittest.main()
