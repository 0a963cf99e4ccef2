# labels: host
"""The machine API of the whole program, inside a network namespace of its own."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402
from engine_process import open_sockets, resident_bytes  # noqa: E402

PORT = 18211
ABOUT = "/api/v1/json/machine/about"

# Runs in the namespace: requests the about document over and over until the server goes
# away or the time is up; prints the number of complete, correct replies.
CLIENT_LOOP = r"""
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + seconds
good = 0
while time.monotonic() < deadline:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /api/v1/json/machine/about HTTP/1.0\r\n\r\n")
            reply = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                reply += piece
            # HTTP/1.0: the body unchunked, up to the close the head announces.
            if (reply.startswith(b"HTTP/1.1 200 OK") and b"\r\nConnection: close\r\n" in reply
                    and reply.endswith(b"}\n")):
                good += 1
    except OSError:
        time.sleep(0.01)
print(good)
"""


class MachineApi(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.ns = hf.Namespace()

    def tearDown(self):
        self.ns.close()
        self.home.cleanup()

    def start(self, quit_ms):
        inst = hf.make_tree(os.path.join(self.home.dir, "inst"), quit_ms=quit_ms)
        return inst, subprocess.Popen(self.ns.command([hf.PROGRAM, "--inst", inst]), env=self.home.env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      start_new_session=True)

    def in_ns(self, argv, timeout=30):
        return subprocess.run(self.ns.command(argv), capture_output=True, text=True, timeout=timeout)

    def wait_for_port(self, port):
        probe = "import socket,sys; socket.create_connection(('127.0.0.1', %d), timeout=1).close()" % port
        return hf.wait_until(lambda: self.in_ns([sys.executable, "-c", probe]).returncode == 0, 20, 0.1)

    def assert_listening(self, proc, port):
        """Fails with the program's own log when its API never listened on the port."""
        if self.wait_for_port(port):
            return
        rc, lines = self.finish(proc)
        self.fail("the API never listened on %d (exit status %s); the program's log:\n%s"
                  % (port, rc, "\n".join(lines)))

    def finish(self, proc):
        with hf.killed_if_left_running(proc):
            return hf.finish(proc)

    def test_clients_on_the_settings_port(self):
        self.home.write_ini("[AMM]\nport=%d\n" % PORT)
        inst, proc = self.start(quit_ms=5000)
        self.assert_listening(proc, PORT)
        curl = self.in_ns(["curl", "-sS", "-i", "--max-time", "5", "http://127.0.0.1:%d%s" % (PORT, ABOUT)])
        raw = self.in_ns([sys.executable, "-c", RAW_CLIENT, str(PORT)])
        rc, lines = self.finish(proc)
        self.assertEqual(0, rc, "\n".join(lines))

        # Text mode has turned CR LF into LF; the raw client checks the exact bytes.
        self.assertIn("\n\n", curl.stdout, curl.stdout + curl.stderr)
        head, body = curl.stdout.split("\n\n", 1)
        self.assertEqual("HTTP/1.1 200 OK\nContent-Type: text/plain\nTransfer-Encoding: chunked", head)
        about = json.loads(body)
        real = os.path.realpath(inst)
        self.assertEqual({"Built Date": "Dec 19 2016", "Built Revision": "2.0.6", "Built Time": "13:29:24",
                          "Inst path": real, "bin path": real + "/bin", "data path": real + "/data",
                          "lib path": real + "/rlv26", "name": socket.gethostname(),
                          "resource path": real + "/qml", "temp path": self.home.tmp, "xip path": real + "/xip"},
                         about)
        self.assertEqual("ok", raw.stdout.strip(), raw.stdout + raw.stderr)
        self.assertEqual(1, len([line for line in lines if line.startswith("main thread id: ")]))
        self.assertEqual(2, len([line for line in lines if line.startswith("serve thread id: ")]))
        self.assertIn("machine_port:  %d" % PORT, lines)

    def test_large_post_body_is_consumed_and_answered(self):
        # The handler drops body bytes as they arrive, so no size of body is too large for it.
        self.home.write_ini("[AMM]\nport=%d\n" % PORT)
        _, proc = self.start(quit_ms=15000)
        self.assert_listening(proc, PORT)
        big = self.in_ns([sys.executable, "-c", LARGE_POST_CLIENT, str(PORT), str(LARGE_BODY)], timeout=60)
        os.kill(proc.pid, signal.SIGTERM)
        rc, lines = self.finish(proc)
        self.assertEqual("ok", big.stdout.strip(), big.stdout + big.stderr)
        self.assertEqual(0, rc, "\n".join(lines))

    def test_peers_that_never_finish_a_websocket_frame_hold_no_memory(self):
        # Each peer sends most of a frame of almost 16 MiB and never the rest. The API
        # answers any frame with a close frame, which the header is enough for: the
        # payload is dropped as it comes, and nothing of it stays with the program.
        self.home.write_ini("[AMM]\nport=%d\n" % PORT)
        _, proc = self.start(quit_ms=60000)
        self.assert_listening(proc, PORT)
        before = settled_resident_bytes(proc.pid)
        peers = subprocess.Popen(self.ns.command([sys.executable, "-c", UNFINISHED_FRAMES_CLIENT, str(PORT),
                                                  str(WS_PEERS)]),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            held = peers.stdout.readline().strip()
            grown = resident_bytes(proc.pid) - before
            out, _ = peers.communicate("done\n", timeout=60)
        finally:
            if peers.poll() is None:
                peers.kill()
                peers.wait()
        os.kill(proc.pid, signal.SIGTERM)
        rc, lines = self.finish(proc)
        self.assertEqual("held", held)
        # Held whole, the frames would be WS_PEERS times 16 MiB.
        self.assertLess(grown, WS_PEERS * WS_BYTES_PER_PEER, "grew by %d bytes" % grown)
        self.assertEqual("closed %d" % WS_PEERS, out.strip())
        self.assertEqual(0, rc, "\n".join(lines))

    def test_peer_still_sending_a_frame_reads_the_close_without_a_reset(self):
        # The close frame goes out as soon as the frame's header is in, while the peer is
        # still sending the payload: a reset would destroy the close on its way.
        self.home.write_ini("[AMM]\nport=%d\n" % PORT)
        _, proc = self.start(quit_ms=60000)
        self.assert_listening(proc, PORT)
        before = open_sockets(proc.pid)
        seen = self.in_ns([sys.executable, "-c", WHOLE_FRAME_CLIENT, str(PORT)], timeout=60)
        # The peers' sockets are given back once they have ended their side.
        settled = hf.wait_until(lambda: open_sockets(proc.pid) <= before, 15, 0.1)
        os.kill(proc.pid, signal.SIGTERM)
        rc, lines = self.finish(proc)
        self.assertEqual(["close then end"] * 6, seen.stdout.split("\n")[:-1], seen.stdout + seen.stderr)
        self.assertTrue(settled, "sockets still open for the peers")
        self.assertEqual(0, rc, "\n".join(lines))

    def test_taken_port_leaves_the_program_running_without_the_api(self):
        self.home.write_ini("[AMM]\nport=%d\n" % PORT)
        holder = subprocess.Popen(self.ns.command([sys.executable, "-c", HOLDER, str(PORT)]), stdout=subprocess.PIPE,
                                  text=True)
        try:
            self.assertEqual("ready", holder.stdout.readline().strip())
            _, proc = self.start(quit_ms=2500)
            rc, lines = self.finish(proc)
        finally:
            holder.kill()
            holder.wait()
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertEqual(2, len([line for line in lines if line.startswith("serve thread id: ")]))
        self.assertEqual(["Cannot bind to port %d" % PORT], [line for line in lines if "bind" in line.lower()])

    def test_quitting_while_clients_loop_exits_cleanly(self):
        for attempt in range(3):
            _, proc = self.start(quit_ms=2500)
            self.assert_listening(proc, 9355)
            clients = [subprocess.Popen(self.ns.command([sys.executable, "-c", CLIENT_LOOP, "9355", "6"]),
                                        stdout=subprocess.PIPE, text=True) for _ in range(4)]
            rc, lines = self.finish(proc)
            counts = [int(c.communicate(timeout=30)[0]) for c in clients]
            self.assertEqual(0, rc, "attempt %d:\n%s" % (attempt, "\n".join(lines)))
            self.assertTrue(all(n > 0 for n in counts), counts)
            self.assertFalse([line for line in lines if "Sanitizer" in line or "runtime error" in line],
                             "\n".join(lines))


# Keep-alive, pipelined and HTTP/1.0 requests on raw sockets; prints "ok" or what differed.
RAW_CLIENT = r"""
import socket, sys
port = int(sys.argv[1])
def exchange(data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return reply
            reply += piece
one = exchange(b"GET /api/v1/json/machine/about HTTP/1.0\r\n\r\n")
two = exchange(b"GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\n\r\n"
               b"POST /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
miss = exchange(b"GET /nothing HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
# The WebSocket upgrade gets the engine's 101 reply; a frame then gets a close frame with
# status 1003 ("unsupported data") and the connection ends.
ws = exchange(b"GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n\x81\x82\x01\x02\x03\x04\x69\x6b")
expected_ws = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x88\x02\x03\xeb")
expected_miss = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                 b"Connection: close\r\n\r\n"
                 b"A\r\nnot found.\r\n0\r\n\r\n")
head, _, body = one.partition(b"\r\n\r\n")
kept = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"%X\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
closed = kept.replace(b"chunked\r\n", b"chunked\r\nConnection: close\r\n", 1)
if head != b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close" or not body.endswith(b"}\n"):
    print("http/1.0:", one[:200])
elif two != kept + closed:
    print("keep-alive:", two[:200])
elif miss != expected_miss:
    print("miss:", miss)
elif ws != expected_ws:
    print("websocket:", ws)
else:
    print("ok")
"""

LARGE_BODY = 20 * 1000 * 1000

# Sends the about request with a large body and compares the reply with that of a GET;
# prints "ok" or what differed.
LARGE_POST_CLIENT = r"""
import socket, sys
port, size = int(sys.argv[1]), int(sys.argv[2])
def exchange(head, body_size):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head)
        block = b"x" * 65536
        sent = 0
        try:
            while sent < body_size:
                sent += s.send(block[:body_size - sent])
        except OSError as e:
            return "sending failed after %d bytes (%s): " % (sent, e), s.recv(200)
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return None, reply
            reply += piece
_, get = exchange(b"GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", 0)
failed, post = exchange(b"POST /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nConnection: close\r\n"
                        b"Content-Length: %d\r\n\r\n" % size, size)
if failed:
    print(failed, post[:200])
elif not get.startswith(b"HTTP/1.1 200 OK\r\n") or post != get:
    print("replies differ:", get[:200], post[:200])
else:
    print("ok")
"""

def settled_resident_bytes(pid, limit=20.0):
    """The resident size once the program's start-up has stopped adding to it: the window
    comes up after the API listens."""
    last = resident_bytes(pid)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = resident_bytes(pid)
        if abs(now - last) < 1024 * 1024:
            return now
        last = now
    return last


WS_PEERS = 16
# What one WebSocket peer may cost the program at most, far below the frame it announces.
WS_BYTES_PER_PEER = 1024 * 1024

# Opens as many WebSocket peers as told, each sending the header of a frame of almost
# 16 MiB and all of it but 1000 bytes, until the program stops taking it; prints "held"
# once all have sent what they could, waits for a line on its input, then prints how
# many peers got the close frame (status 1003) right after the 101 reply.
UNFINISHED_FRAMES_CLIENT = r"""
import socket, sys, threading
port, peers = int(sys.argv[1]), int(sys.argv[2])
UPGRADE = (b"GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")
LENGTH = 16 * 1024 * 1024 - 1024
CLOSE = b"\x88\x02\x03\xeb"
got = [b""] * peers

def read_all(s, n):
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                return
            got[n] += piece
    except OSError:
        pass

def peer(n, socks, readers):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    socks.append(s)
    s.sendall(UPGRADE)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        piece = s.recv(1)
        if not piece:
            return
        head += piece
    if not head.startswith(b"HTTP/1.1 101 "):
        return
    reader = threading.Thread(target=read_all, args=(s, n))
    reader.start()
    readers.append(reader)
    s.settimeout(2)
    block = b"\x55" * 65536
    try:
        s.sendall(b"\x82\xff" + LENGTH.to_bytes(8, "big") + b"\x01\x02\x03\x04")
        sent = 0
        while sent < LENGTH - 1000:
            sent += s.send(block[:LENGTH - 1000 - sent])
    except OSError:
        pass

socks, readers = [], []
senders = [threading.Thread(target=peer, args=(n, socks, readers)) for n in range(peers)]
for t in senders:
    t.start()
for t in senders:
    t.join(60)
print("held", flush=True)
sys.stdin.readline()
for s in socks:
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
for r in readers:
    r.join(10)
print("closed %d" % sum(g.startswith(CLOSE) for g in got))
"""

# Sends frames of 1 and 4 MiB whole, three times each, on fresh WebSocket connections,
# and reads what comes back to the end; prints one line per peer: "close then end", or
# what it got instead.
WHOLE_FRAME_CLIENT = r"""
import socket, sys
port = int(sys.argv[1])
UPGRADE = (b"GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")
for length in (1 << 20, 4 << 20) * 3:
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(UPGRADE)
            while b"\r\n\r\n" not in got:
                piece = s.recv(4096)
                if not piece:
                    break
                got += piece
            got = got.partition(b"\r\n\r\n")[2]
            s.sendall(b"\x82\xff" + length.to_bytes(8, "big") + b"\x01\x02\x03\x04" + b"\x55" * length)
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        print("close then end" if got == b"\x88\x02\x03\xeb" else "got %r" % got[:40])
    except OSError as e:
        print("%r after %r" % (e, got[:40]))
"""

HOLDER = r"""
import socket, sys, time
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(1)
print("ready", flush=True)
time.sleep(60)
"""


if __name__ == "__main__":
    unittest.main(verbosity=2)
