"""A DELETE of a large tree on a real engine_server with two serving threads: the tree
leaves its URL at once and goes whole, and while its files are being removed an upload
on the other thread is not held up, nor the reads that thread serves after it. The
listings of the parent never show where the tree went meanwhile. A removal that fails
part way leaves what remains at its URL."""
# labels: threads
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import IO_TIMEOUT, DavUserCase, raw_request, settled  # noqa: E402
from engine_process import read_to_end  # noqa: E402
from test_file_service import split_reply  # noqa: E402
from test_put_races import dav_head, put_head, request  # noqa: E402

DIRECTORIES = 100
FILES_PER_DIRECTORY = 150


def make_tree(top, directories=DIRECTORIES):
    for d in range(directories):
        directory = os.path.join(top, "d%03d" % d)
        os.makedirs(directory)
        for f in range(FILES_PER_DIRECTORY):
            with open(os.path.join(directory, "f%03d.txt" % f), "wb") as out:
                out.write(b"x")


class LargeTreeRemoval(DavUserCase):
    ARGUMENTS = ["--threads", "2"]
    OPTIONS = dict(DavUserCase.OPTIONS, enable_directory_listing="yes")

    def removal_begun(self, top):
        """The tree is off its URL, or its removal has emptied a directory of it."""
        try:
            return len(os.listdir(top)) < DIRECTORIES
        except FileNotFoundError:
            return True

    def test_reads_on_the_other_thread_are_not_held_while_a_tree_goes(self):
        top = self.path("big")
        make_tree(top)
        with open(self.path("page.txt"), "wb") as f:
            f.write(b"page\n")
        delete = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT * 4)
        reads = []
        upload_status = []
        try:
            started = time.monotonic()
            delete.sendall(dav_head("DELETE", "/big/"))
            self.assertTrue(settled(lambda: self.removal_begun(top)))
            # The serving thread removing the tree polls nothing now: what follows is
            # served by the other one, an upload first, then reads behind it.
            body = b"uploaded while a tree goes\n"

            def upload():
                upload_status.append(request(self.port, "PUT", "/other.txt", body=body)[0])
            uploader = threading.Thread(target=upload)
            uploader.start()
            delete_reply = []

            def await_delete():
                data = read_to_end(delete)
                delete_reply.append((split_reply(data)[0], time.monotonic() - started))
            waiter = threading.Thread(target=await_delete)
            waiter.start()
            targets = ["/page.txt", "/", "/big/", "/big/d000/f000.txt"]
            deadline = time.monotonic() + IO_TIMEOUT * 4
            while (not reads or waiter.is_alive()) and time.monotonic() < deadline:
                target = targets[len(reads) % len(targets)]
                before = time.monotonic()
                status, _, reply_body = request(self.port, "GET", target)
                reads.append((target, status, reply_body, time.monotonic() - before))
            waiter.join(IO_TIMEOUT * 4)
            uploader.join(IO_TIMEOUT * 4)
        finally:
            delete.close()
        self.assertEqual(len(delete_reply), 1)
        status, removal = delete_reply[0]
        self.assertEqual(status, 204)
        self.assertEqual(upload_status, [201])
        slowest = max(seconds for _, _, _, seconds in reads)
        # Generous: a read held for the removal would take about its whole length.
        self.assertLess(slowest, removal / 3, f"{len(reads)} reads, removal {removal:.3f} s")
        for target, status, reply_body, _ in reads:
            if target == "/page.txt":
                self.assertEqual((status, reply_body), (200, b"page\n"))
            elif target == "/":
                self.assertEqual(status, 200)
                self.assertNotIn(b".del~", reply_body)
            else:
                # Off its URL from the moment the DELETE was weighed.
                self.assertEqual(status, 404, target)

    def test_a_deleted_tree_is_gone_whole_and_its_name_free_at_once(self):
        for method in ("PUT", "MKCOL"):
            with self.subTest(method=method):
                make_tree(self.path("again"), 4)
                status = split_reply(raw_request(self.port, dav_head("DELETE", "/again")))[0]
                self.assertEqual(status, 204)
                if method == "PUT":
                    made = request(self.port, "PUT", "/again", body=b"a file now\n")[0]
                else:
                    made = split_reply(raw_request(self.port, dav_head("MKCOL", "/again")))[0]
                self.assertEqual(made, 201)
                self.assertTrue(settled(lambda: not [n for n in os.listdir(self.root) if n.endswith(".del~")]),
                                os.listdir(self.root))
                listing = raw_request(self.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertNotIn(b".del~", listing)
                if method == "PUT":
                    os.remove(self.path("again"))
                else:
                    os.rmdir(self.path("again"))


    def test_a_removal_that_fails_part_way_puts_the_rest_back(self):
        make_tree(self.path("stuck"), 2)
        kept = self.path("stuck/d001/f000.txt")
        # An immutable file is one even root cannot remove.
        if subprocess.run(["chattr", "+i", kept], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")
        try:
            status = split_reply(raw_request(self.port, dav_head("DELETE", "/stuck/")))[0]
            self.assertEqual(status, 423)
            self.assertEqual(os.listdir(self.path("stuck")), ["d001"])
            self.assertEqual(os.listdir(self.path("stuck/d001")), ["f000.txt"])
            self.assertEqual(request(self.port, "GET", "/stuck/d001/f000.txt")[0], 200)
            self.assertEqual([n for n in os.listdir(self.root) if n.endswith(".del~")], [])
        finally:
            subprocess.run(["chattr", "-i", kept], capture_output=True)

if __name__ == "__main__":
    unittest.main()
