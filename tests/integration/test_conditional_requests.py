"""Conditional and ranged requests against a real engine_server: If-Match, If-None-Match
and their dates on reads and on WebDAV writes, If-Range and Range on reads, and ranged
PUTs. One table of raw requests, each row on a freshly written tree, then the same
faults as real clients meet them (curl's ranged upload and resumed download)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import (DAV_PASSWORD, DAV_USER, IO_TIMEOUT, DavUserCase, digest_authorization,  # noqa: E402
                         raw_request)

USER, PASSWORD = DAV_USER, DAV_PASSWORD
DAV_METHODS = ("PUT", "DELETE", "MKCOL")

HUNDRED = bytes(range(100))
MTIME = 1481376564  # Sat, 10 Dec 2016 13:29:24 GMT
ETAG = '"%x.100"' % MTIME
LAST_MODIFIED = "Sat, 10 Dec 2016 13:29:24 GMT"
EARLIER = "Sat, 10 Dec 2016 13:29:23 GMT"
RFC850 = "Saturday, 10-Dec-16 13:29:24 GMT"
ASCTIME = "Sat Dec 10 13:29:24 2016"

ANY = object()       # a header that must be there, whatever its value
UNCHANGED = object() # the file as the tree was written
GONE = None          # the path must not exist


class Row:
    """One raw request and what must come back, and what the tree holds afterwards.
    `head` maps a header name to its value (ANY: present, None: absent)."""

    def __init__(self, name, method, target, headers=(), body=None, status=200, head=None,
                 reply_body=None, after=None):
        self.name, self.method, self.target = name, method, target
        self.headers, self.body, self.status = list(headers), body, status
        self.head = head or {}
        self.reply_body = reply_body
        self.after = after or {}


NOT_MODIFIED_HEAD = {"Etag": ETAG, "Last-Modified": LAST_MODIFIED, "Date": ANY,
                     "Content-Type": None, "Content-Length": None}

READ_ROWS = [
    # If-None-Match: lists, weak tags, "*"; a match is 304 with the 200's validators.
    Row("none_match_list", "GET", "/f.css", [("If-None-Match", '"x", ' + ETAG)], status=304,
        head=NOT_MODIFIED_HEAD, reply_body=b""),
    # The tag as a compressing proxy passes it on (weak comparison).
    Row("none_match_weak", "GET", "/f.css", [("If-None-Match", "W/" + ETAG)], status=304,
        head=NOT_MODIFIED_HEAD, reply_body=b""),
    Row("none_match_star", "GET", "/f.css", [("If-None-Match", "*")], status=304, head=NOT_MODIFIED_HEAD),
    Row("none_match_head", "HEAD", "/f.css", [("If-None-Match", ETAG)], status=304, head=NOT_MODIFIED_HEAD),
    Row("none_match_other", "GET", "/f.css", [("If-None-Match", '"x", W/"y"')], status=200,
        head={"Content-Type": "text/css", "Content-Length": "100"}, reply_body=HUNDRED),
    Row("none_match_post", "POST", "/f.css", [("If-None-Match", ETAG)], status=412),
    Row("modified_since_same", "GET", "/f.css", [("If-Modified-Since", LAST_MODIFIED)], status=304,
        head=NOT_MODIFIED_HEAD, reply_body=b""),
    Row("modified_since_rfc850", "GET", "/f.css", [("If-Modified-Since", RFC850)], status=304),
    Row("modified_since_asctime", "GET", "/f.css", [("If-Modified-Since", ASCTIME)], status=304),
    Row("modified_since_post", "POST", "/f.css", [("If-Modified-Since", LAST_MODIFIED)], status=200,
        reply_body=HUNDRED),
    Row("modified_since_under_none_match", "GET", "/f.css",
        [("If-None-Match", '"x"'), ("If-Modified-Since", LAST_MODIFIED)], status=200, reply_body=HUNDRED),
    # If-Match and If-Unmodified-Since on reads.
    Row("match_other", "GET", "/f.css", [("If-Match", '"nope"')], status=412, reply_body=b""),
    Row("match_current", "GET", "/f.css", [("If-Match", ETAG)], status=200, reply_body=HUNDRED),
    Row("match_weak", "GET", "/f.css", [("If-Match", "W/" + ETAG)], status=412),
    Row("unmodified_since_earlier", "GET", "/f.css", [("If-Unmodified-Since", EARLIER)], status=412),
    Row("unmodified_since_same", "HEAD", "/f.css", [("If-Unmodified-Since", LAST_MODIFIED)], status=200,
        head={"Content-Length": "100"}),
    Row("match_fails_before_none_match", "GET", "/f.css", [("If-Match", '"x"'), ("If-None-Match", ETAG)],
        status=412),
    # If-Range: another version means the whole file.
    Row("if_range_stale_tag", "GET", "/f.css", [("Range", "bytes=0-9"), ("If-Range", '"0.0"')], status=200,
        head={"Content-Range": None, "Content-Length": "100"}, reply_body=HUNDRED),
    Row("if_range_earlier_date", "GET", "/f.css", [("Range", "bytes=0-9"), ("If-Range", EARLIER)],
        status=200, reply_body=HUNDRED),
    Row("if_range_weak_tag", "GET", "/f.css", [("Range", "bytes=0-9"), ("If-Range", "W/" + ETAG)],
        status=200, reply_body=HUNDRED),
    Row("if_range_current_tag", "GET", "/f.css", [("Range", "bytes=0-9"), ("If-Range", ETAG)], status=206,
        head={"Content-Range": "bytes 0-9/100"}, reply_body=HUNDRED[:10]),
    Row("if_range_current_date", "GET", "/f.css", [("Range", "bytes=10-19"), ("If-Range", LAST_MODIFIED)],
        status=206, head={"Content-Range": "bytes 10-19/100"}, reply_body=HUNDRED[10:20]),
    # Range sets.
    Row("range_empty_suffix", "GET", "/f.css", [("Range", "bytes=-0")], status=416,
        head={"Content-Range": "bytes */100", "Content-Length": "0"}, reply_body=b""),
    Row("range_later_one_satisfiable", "GET", "/f.css", [("Range", "bytes=200-300,10-19")], status=206,
        head={"Content-Range": "bytes 10-19/100", "Content-Length": "10"}, reply_body=HUNDRED[10:20]),
    Row("range_none_satisfiable", "GET", "/f.css", [("Range", "bytes=100-,200-300")], status=416,
        head={"Content-Range": "bytes */100"}, reply_body=b""),
    Row("range_unit_upper_case", "GET", "/f.css", [("Range", "BYTES=0-3")], status=206,
        head={"Content-Range": "bytes 0-3/100", "Content-Length": "4"}, reply_body=HUNDRED[:4]),
]

WRITE_ROWS = [
    # Lost-update protection: a failed condition writes nothing.
    Row("put_match_other", "PUT", "/f.css", [("If-Match", '"nope"')], b"new", 412, after={"f.css": UNCHANGED}),
    Row("put_none_match_star_existing", "PUT", "/f.css", [("If-None-Match", "*")], b"new", 412,
        after={"f.css": UNCHANGED}),
    Row("put_none_match_tag", "PUT", "/f.css", [("If-None-Match", ETAG)], b"new", 412,
        after={"f.css": UNCHANGED}),
    Row("put_unmodified_since_earlier", "PUT", "/f.css", [("If-Unmodified-Since", EARLIER)], b"new", 412,
        after={"f.css": UNCHANGED}),
    Row("put_match_current", "PUT", "/f.css", [("If-Match", ETAG)], b"new", 200, after={"f.css": b"new"}),
    Row("put_unmodified_since_same", "PUT", "/f.css", [("If-Unmodified-Since", LAST_MODIFIED)], b"new", 200,
        after={"f.css": b"new"}),
    Row("put_none_match_star_new", "PUT", "/new.txt", [("If-None-Match", "*")], b"new", 201,
        after={"new.txt": b"new"}),
    Row("put_match_star_missing", "PUT", "/nd/new.txt", [("If-Match", "*")], b"new", 412,
        after={"nd": GONE}),
    Row("delete_match_other", "DELETE", "/f.css", [("If-Match", '"nope"')], status=412,
        after={"f.css": UNCHANGED}),
    Row("delete_unmodified_since_earlier", "DELETE", "/f.css", [("If-Unmodified-Since", EARLIER)], status=412,
        after={"f.css": UNCHANGED}),
    Row("delete_match_current", "DELETE", "/f.css", [("If-Match", ETAG)], status=204, after={"f.css": GONE}),
    Row("mkcol_match_star_missing", "MKCOL", "/newdir", [("If-Match", "*")], status=412,
        after={"newdir": GONE}),
    Row("mkcol_none_match_star", "MKCOL", "/newdir", [("If-None-Match", "*")], status=201),
    # A taken name is 405 whatever the conditions: they count only where MKCOL could work.
    Row("mkcol_existing", "MKCOL", "/d", [("If-Match", '"x"')], status=405),
    # Ranged PUT: the standard Content-Range, written in place, answered as any PUT.
    Row("put_range_standard", "PUT", "/f.css", [("Content-Range", "bytes 2-3/*")], b"XY", 200,
        after={"f.css": HUNDRED[:2] + b"XY" + HUNDRED[4:]}),
    Row("put_range_standard_length", "PUT", "/f.css", [("Content-Range", "bytes 98-99/100")], b"XY", 200,
        after={"f.css": HUNDRED[:98] + b"XY"}),
    Row("put_range_at_end_appends", "PUT", "/f.css", [("Content-Range", "bytes 100-101/*")], b"XY", 200,
        after={"f.css": HUNDRED + b"XY"}),
    Row("put_range_older_form", "PUT", "/f.css", [("Content-Range", "bytes=2-3")], b"XY", 200,
        after={"f.css": HUNDRED[:2] + b"XY" + HUNDRED[4:]}),
    Row("put_range_new_file", "PUT", "/new.txt", [("Content-Range", "bytes 0-1/2")], b"XY", 201,
        after={"new.txt": b"XY"}),
    # A range past the end would leave a hole of any size the client names.
    Row("put_range_far_past_end", "PUT", "/f.css", [("Content-Range", "bytes=999999999999-")], b"x", 416,
        after={"f.css": UNCHANGED}),
    Row("put_range_standard_past_end", "PUT", "/f.css", [("Content-Range", "bytes 101-101/*")], b"x", 416,
        after={"f.css": UNCHANGED}),
    Row("put_range_new_file_past_start", "PUT", "/new.txt", [("Content-Range", "bytes 5-5/*")], b"x", 416,
        after={"new.txt": GONE}),
    # A range that ends past the complete length it names contradicts itself.
    Row("put_range_past_its_length", "PUT", "/f.css", [("Content-Range", "bytes 0-4/3")], b"12345", 400,
        after={"f.css": UNCHANGED}),
    Row("put_range_open_end_past_its_length", "PUT", "/f.css", [("Content-Range", "bytes 98-/100")], b"WXYZ", 400,
        after={"f.css": UNCHANGED}),
    Row("put_range_new_file_past_its_length", "PUT", "/new.txt", [("Content-Range", "bytes 0-4/3")], b"12345",
        400, after={"new.txt": GONE}),
]


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers.setdefault(name, value)
    return status, headers, body


class ConditionalRequests(DavUserCase):

    @classmethod
    def prepare_tree(cls):
        super().prepare_tree()
        cls.write_tree()

    @classmethod
    def write_tree(cls):
        for name in os.listdir(cls.root):
            path = os.path.join(cls.root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        with open(os.path.join(cls.root, "f.css"), "wb") as f:
            f.write(HUNDRED)
        os.utime(os.path.join(cls.root, "f.css"), (MTIME, MTIME))
        os.mkdir(os.path.join(cls.root, "d"))

    def send(self, row):
        lines = [f"{row.method} {row.target} HTTP/1.1", "Host: x", "Connection: close"]
        if row.method in DAV_METHODS:
            lines.append("Authorization: " + digest_authorization(row.method, row.target, USER, PASSWORD))
        lines += [f"{name}: {value}" for name, value in row.headers]
        if row.body is not None:
            lines.append(f"Content-Length: {len(row.body)}")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (row.body or b"")
        return split_reply(raw_request(self.port, data))

    def check_after(self, after):
        for relative, expected in after.items():
            path = self.path(relative)
            if expected is GONE:
                self.assertFalse(os.path.lexists(path), relative)
                continue
            if expected is UNCHANGED:
                expected = HUNDRED
                self.assertEqual(os.stat(path).st_mtime, MTIME, relative)
            # The size first: a fault here can leave a file far too large to read back.
            self.assertEqual(os.path.getsize(path), len(expected), relative)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), expected, relative)

    def run_rows(self, rows):
        for row in rows:
            with self.subTest(row.name):
                self.write_tree()
                status, headers, body = self.send(row)
                self.assertEqual(status, row.status)
                for name, value in row.head.items():
                    if value is ANY:
                        self.assertIn(name, headers)
                    else:
                        self.assertEqual(headers.get(name), value, name)
                if row.reply_body is not None:
                    self.assertEqual(body, row.reply_body)
                self.check_after(row.after)

    def test_reads(self):
        self.run_rows(READ_ROWS)

    def test_writes(self):
        self.run_rows(WRITE_ROWS)

    def curl(self, *args):
        result = subprocess.run(["curl", "-s", "--max-time", str(IO_TIMEOUT), *args],
                                capture_output=True, timeout=IO_TIMEOUT + 5)
        return result.returncode, result.stdout

    def test_curl_ranged_upload(self):
        # curl -r A-B -T sends "Content-Range: bytes A-B/<its file's size>".
        self.write_tree()
        with tempfile.TemporaryDirectory() as local:
            upload = os.path.join(local, "up")
            with open(upload, "wb") as f:
                f.write(b"XY")
            rc, out = self.curl("--digest", "-u", f"{USER}:{PASSWORD}", "-r", "2-3", "-T", upload,
                                "-w", "%{http_code}", "-o", "/dev/null", f"{self.base}/f.css")
        self.assertEqual((rc, out), (0, b"200"))
        self.check_after({"f.css": HUNDRED[:2] + b"XY" + HUNDRED[4:]})

    def test_curl_resumed_download_of_a_changed_file(self):
        """A client holding the first bytes of an old version resumes with If-Range: the
        server's new version must not be spliced onto them."""
        self.write_tree()
        old_tag = ETAG
        newer = bytes(reversed(HUNDRED))
        with open(self.path("f.css"), "wb") as f:
            f.write(newer)
        os.utime(self.path("f.css"), (MTIME + 60, MTIME + 60))
        # The whole file came (200): curl will not resume on it and leaves its copy alone.
        self.assertEqual(self.resume_download("/f.css", HUNDRED[:10], old_tag), (33, 200, HUNDRED[:10]))
        # With the current tag the rest of the new version follows.
        new_tag = '"%x.100"' % (MTIME + 60)
        self.assertEqual(self.resume_download("/f.css", newer[:10], new_tag), (0, 206, newer))


if __name__ == "__main__":
    unittest.main()
