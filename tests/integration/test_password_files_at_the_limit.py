"""A password file the server cannot open for want of descriptors protects what it
guards: an engine_server held at its descriptor limit by idle connections, while clients
without credentials keep asking for a protected file, answers them 503 or 401 (or sheds
their connections), never with the file. With one serve thread and with two, whose
connections free descriptors between the password file's open and the file's own."""
# labels: threads

import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402
from dav_support import REALM, digest_authorization, ha1_of  # noqa: E402

LIMIT = 64
CLIENTS = 4
REQUESTS_PER_CLIENT = 3000
TIMEOUT = 5
SECRET = b"THE SECRET BODY"
USER, PASSWORD = "alice", "wonder land"


def status_of(reply):
    head = reply.split(b"\r\n", 1)[0]
    return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None


def exchange(port, data):
    """One request on its own connection, read until the server closes it; b"" when the
    connection was refused or shed."""
    try:
        return engine_process.raw_request(port, data, TIMEOUT)
    except OSError:
        return b""


class PasswordFilesAtTheDescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="password_limit_")
        self.root = os.path.join(self.base, "www")
        os.makedirs(os.path.join(self.root, "prot"))
        with open(os.path.join(self.root, "prot", "secret.txt"), "wb") as f:
            f.write(SECRET)
        line = "%s:%s:%s\n" % (USER, REALM, ha1_of(USER, REALM, PASSWORD))
        for path in (os.path.join(self.root, "prot", ".htpasswd"), os.path.join(self.base, "global.htpasswd")):
            with open(path, "w") as f:
                f.write(line)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def hammer(self, threads, *options):
        """Holds a server (`threads` serve threads, extra options) at its limit and asks
        for the protected file without credentials from CLIENTS threads."""
        proc, port = engine_process.launch(
            ["listening_port=127.0.0.1:0", "document_root=" + self.root, "auth_domain=" + REALM,
             "--threads", str(threads), *options],
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT)))
        idle = []
        statuses = {}
        leaks = []
        lock = threading.Lock()

        def client():
            request = b"GET /prot/secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            for _ in range(REQUESTS_PER_CLIENT):
                reply = exchange(port, request)
                with lock:
                    status = status_of(reply)
                    statuses[status] = statuses.get(status, 0) + 1
                    if SECRET in reply:
                        leaks.append(reply[:80])

        try:
            # Idle connections take all but one of the descriptors the server may have:
            # each client's connection takes the last one, and the password file's open
            # finds none, while the other clients' closes free one now and then.
            held = engine_process.descriptor_count(proc.pid)
            while held < LIMIT - 1 and len(idle) < LIMIT:
                idle.append(socket.create_connection(("127.0.0.1", port), TIMEOUT))
                deadline = time.monotonic() + TIMEOUT
                while engine_process.descriptor_count(proc.pid) <= held and time.monotonic() < deadline:
                    time.sleep(0.01)
                held = engine_process.descriptor_count(proc.pid)
            self.assertEqual(engine_process.descriptor_count(proc.pid), LIMIT - 1)
            workers = [threading.Thread(target=client) for _ in range(CLIENTS)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(120)
            self.assertEqual(leaks, [])
            self.assertNotIn(200, statuses)
            # The protected path was asked for at the limit, not only shed.
            self.assertGreater(statuses.get(503, 0), 0, statuses)
            for s in idle:
                s.close()
            idle = []
            # Once the idle connections leave, the file is served with its password only.
            deadline = time.monotonic() + TIMEOUT
            while engine_process.descriptor_count(proc.pid) > LIMIT // 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            target = "/prot/secret.txt"
            header = digest_authorization("GET", target, USER, PASSWORD)
            reply = exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                                    % (target, header)).encode())
            self.assertEqual(status_of(reply), 200, reply[:80])
            self.assertTrue(reply.endswith(SECRET))
            reply = exchange(port, b"GET /prot/secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(status_of(reply), 401, reply[:80])
        finally:
            for s in idle:
                s.close()
            engine_process.stop_server(proc)

    def test_password_beside_the_file(self):
        for threads in (1, 2):
            with self.subTest(threads=threads):
                self.hammer(threads)

    def test_global_password_file(self):
        for threads in (1, 2):
            with self.subTest(threads=threads):
                self.hammer(threads, "global_auth_file=" + os.path.join(self.base, "global.htpasswd"))


if __name__ == "__main__":
    unittest.main()
