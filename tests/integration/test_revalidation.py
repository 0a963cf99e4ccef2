"""Revalidation of a file by its tag and its date, for files of four ages: one written
in the current second, one whose second has just ended (read a moment after its write,
the way a client fetches what was just uploaded or rebuilt), one dated a year back, and
one dated two days ahead of the clock (an archive unpacked from a machine whose clock ran
ahead, a wrong real-time clock).
Every condition on GET and on PUT, with the tag as the server sent it and as a
compressing proxy passes it on (W/ before it). Then the same as real clients meet it:
curl -z, a resumed download, and python's http.client on one kept connection."""
import email.utils
import http.client
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from dav_support import IO_TIMEOUT, DavUserCase  # noqa: E402
from test_put_races import request  # noqa: E402

HUNDRED = bytes(range(100))
DAY = 86400
# Seconds from the clock to each file's time; None: written now, its time the file
# system's own.
AGES = {"written_now": None, "a_second_back": -1, "last_year": -365 * DAY, "two_days_ahead": 2 * DAY}

TAG, WEAKENED, DATE, LATER_THAN_THE_CLOCK = "tag", "weakened", "date", "later than the clock"


class Row:
    """A request with one condition, and the status for each age of the file, in the
    order of AGES."""

    def __init__(self, name, method, field, value, statuses, extra=()):
        self.name, self.method, self.field, self.value = name, method, field, value
        self.statuses = dict(zip(AGES, statuses))
        self.extra = list(extra)


RANGE = [("Range", "bytes=10-19")]

ROWS = [
    # A copy the client holds: 304 once the file's version is told apart from any later one.
    Row("none_match", "GET", "If-None-Match", TAG, (200, 304, 304, 304)),
    Row("none_match_weakened", "GET", "If-None-Match", WEAKENED, (200, 304, 304, 304)),
    Row("modified_since", "GET", "If-Modified-Since", DATE, (200, 304, 304, 304)),
    # A date no clock but the client's own gave: a file changed before then must not be
    # "not modified".
    Row("modified_since_later_than_the_clock", "GET", "If-Modified-Since", LATER_THAN_THE_CLOCK, (200, 200, 200, 200)),
    Row("none_match_head", "HEAD", "If-None-Match", WEAKENED, (200, 304, 304, 304)),
    # A resumed download: a part of the same version, else the whole file. A weak tag
    # never names the bytes exactly.
    Row("if_range", "GET", "If-Range", TAG, (200, 206, 206, 206), RANGE),
    Row("if_range_weakened", "GET", "If-Range", WEAKENED, (200, 200, 200, 200), RANGE),
    Row("if_range_date", "GET", "If-Range", DATE, (200, 206, 206, 206), RANGE),
    # The client's version must be the current one: a strong comparison.
    Row("match", "GET", "If-Match", TAG, (412, 200, 200, 200)),
    Row("match_weakened", "GET", "If-Match", WEAKENED, (412, 412, 412, 412)),
    Row("unmodified_since", "GET", "If-Unmodified-Since", DATE, (412, 200, 200, 200)),
    # Writes guarded by the version the client read.
    Row("put_match", "PUT", "If-Match", TAG, (412, 200, 200, 200)),
    Row("put_match_weakened", "PUT", "If-Match", WEAKENED, (412, 412, 412, 412)),
    Row("put_none_match", "PUT", "If-None-Match", TAG, (412, 412, 412, 412)),
    Row("put_none_match_weakened", "PUT", "If-None-Match", WEAKENED, (412, 412, 412, 412)),
    Row("put_unmodified_since", "PUT", "If-Unmodified-Since", DATE, (412, 200, 200, 200)),
]


def bare(tag):
    return tag[2:] if tag.startswith("W/") else tag


class Revalidation(DavUserCase):

    def write(self, name, age):
        """Writes the file and returns its time. A file written now is written early in a
        second, so that the requests about it fall within that second."""
        path = self.path(name)
        if age is None and time.time() % 1 > 0.5:
            time.sleep(1.02 - time.time() % 1)
        with open(path, "wb") as f:
            f.write(HUNDRED)
        if age is not None:
            mtime = int(time.time()) + age
            os.utime(path, (mtime, mtime))
        return os.stat(path).st_mtime

    def validators(self, name):
        status, headers, _ = request(self.port, "HEAD", "/" + name)
        self.assertEqual(status, 200)
        return headers["Etag"], headers["Last-Modified"]

    def weigh(self, row, name, age):
        """Writes the file, reads its validators and sends the row's request. Result:
        (status, body, the file's content afterwards, whether its time is unchanged)."""
        mtime = self.write(name, age)
        tag, date = self.validators(name)
        value = {TAG: tag, WEAKENED: "W/" + bare(tag), DATE: date,
                 LATER_THAN_THE_CLOCK: email.utils.formatdate(time.time() + 3 * DAY, usegmt=True)}[row.value]
        body = b"new" if row.method == "PUT" else None
        status, _, reply_body = request(self.port, row.method, "/" + name, [(row.field, value)] + row.extra, body)
        with open(self.path(name), "rb") as f:
            content = f.read()
        return status, reply_body, content, os.stat(self.path(name)).st_mtime == mtime, mtime

    def test_conditions_for_each_age_of_file(self):
        for row in ROWS:
            for age_name, age in AGES.items():
                with self.subTest(row.name, file=age_name):
                    name = f"{row.name}.{age_name}.txt"
                    for _ in range(3):
                        status, body, content, kept, mtime = self.weigh(row, name, age)
                        # A file written now must still be in its second when answered.
                        if age is not None or int(time.time()) == int(mtime):
                            break
                    expected = row.statuses[age_name]
                    self.assertEqual(status, expected)
                    if row.method == "PUT":
                        self.assertEqual((content, kept), (b"new", False) if expected == 200 else (HUNDRED, True))
                    elif row.method == "GET":
                        self.assertEqual(body, {200: HUNDRED, 206: HUNDRED[10:20]}.get(expected, b""))

    def test_tags_of_files_not_written_now_keep_their_form(self):
        # Clients and caches hold these tags: the low 32 bits of the time in hex and the size.
        for age_name, age in AGES.items():
            with self.subTest(age_name):
                name = f"form.{age_name}.txt"
                mtime = int(self.write(name, age))
                tag, _ = self.validators(name)
                settled = '"%x.100"' % (mtime & 0xffffffff)
                if age is None:
                    self.assertNotIn(bare(tag), (settled, "W/" + settled))
                else:
                    self.assertEqual(tag, settled)

    def curl(self, *args):
        result = subprocess.run(["curl", "-s", "--max-time", str(IO_TIMEOUT), "-w", "%{http_code}", *args],
                                capture_output=True, timeout=IO_TIMEOUT + 5)
        return result.returncode, result.stdout

    def test_curl_revalidates_a_file_dated_ahead(self):
        self.write("ahead.txt", 2 * DAY)
        with tempfile.TemporaryDirectory() as local:
            copy, head = os.path.join(local, "ahead.txt"), os.path.join(local, "head")
            # -R dates the copy as the server's Last-Modified; -z then asks with that date.
            self.assertEqual(self.curl("-R", "-o", copy, f"{self.base}/ahead.txt"), (0, b"200"))
            # curl reports a 200 that fails its own -z test as 304 and keeps its copy: the
            # head it received tells what the server answered.
            self.assertEqual(self.curl("-z", copy, "-D", head, "-o", copy, f"{self.base}/ahead.txt"), (0, b"304"))
            with open(head, "rb") as f:
                self.assertTrue(f.read().startswith(b"HTTP/1.1 304 "))
            with open(copy, "rb") as f:
                self.assertEqual(f.read(), HUNDRED)

    def test_resumed_download_of_a_file_dated_ahead(self):
        """A browser resumes with If-Range and the tag it was given: the rest comes, not
        the whole file again."""
        self.write("ahead.txt", 2 * DAY)
        tag, _ = self.validators("ahead.txt")
        self.assertEqual(self.resume_download("/ahead.txt", HUNDRED[:30], tag), (0, 206, HUNDRED))

    def test_one_kept_connection_revalidates(self):
        """http.client on one connection, as a cache behind a compressing proxy asks: the
        tag as sent, weakened, and the date all give 304, and the connection goes on."""
        self.write("ahead.txt", 2 * DAY)
        self.write("old.txt", -365 * DAY)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=IO_TIMEOUT)
        try:
            for name in ("ahead.txt", "old.txt"):
                conn.request("GET", "/" + name)
                reply = conn.getresponse()
                self.assertEqual((reply.status, reply.read()), (200, HUNDRED))
                tag, date = reply.getheader("Etag"), reply.getheader("Last-Modified")
                for field, value in (("If-None-Match", tag), ("If-None-Match", "W/" + bare(tag)),
                                     ("If-Modified-Since", date)):
                    with self.subTest(name, field=field, value=value):
                        conn.request("GET", "/" + name, headers={field: value})
                        reply = conn.getresponse()
                        self.assertEqual((reply.status, reply.read(), reply.getheader("Etag")), (304, b"", tag))
            conn.request("GET", "/old.txt")
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.read()), (200, HUNDRED))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
