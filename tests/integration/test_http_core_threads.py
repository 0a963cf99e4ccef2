"""Two engine servers sharing one listener, each polled on its own thread, as the machine
API runs them: every request is answered exactly once, in order, and out of descriptors
neither thread spins."""
# labels: threads

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_http_core import Server, crowd_out, read_until, replies_in  # noqa: E402

CLIENTS = 8
REQUESTS = 50


class SharedListener(unittest.TestCase):
    def test_eight_clients_two_serve_threads(self):
        server = Server("--handler", "echo", "--threads", "2")
        failures = []

        def client(n):
            try:
                with server.connect() as s:
                    for i in range(REQUESTS):
                        s.sendall(b"POST /c%d/%d HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" % (n, i))
                        data = read_until(s, lambda d: d.endswith(b"0\r\n\r\n"))
                        got = [r["uri"] for r in replies_in(data)]
                        if got != ["/c%d/%d" % (n, i)]:
                            failures.append((n, i, got))
                            return
            except OSError as e:
                failures.append((n, str(e)))

        try:
            threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(failures, [])
        finally:
            server.stop()


class OutOfDescriptors(unittest.TestCase):
    # The two threads race for the descriptor kept in reserve to shed clients with, and
    # do not lose it every time: a few servers make the race likely to show.
    ATTEMPTS = 3

    def test_both_threads_shed_waiting_clients_and_sleep(self):
        for attempt in range(self.ATTEMPTS):
            with self.subTest(attempt=attempt):
                crowd_out(self, 64, 300, "--threads", "2")

if __name__ == "__main__":
    unittest.main()
