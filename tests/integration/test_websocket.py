"""WebSocket against a real engine server: the handshake on the wire, real clients
(python3-websockets and node's ws) against the echo handler, the idle ping, and the
server's own figures while peers send without reading or send large frames."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from engine_process import (descriptor_count, read_to_end, resident_bytes, run_in_own_network_namespace,
                            start_server, stop_server)
from test_proxy import CaptureServer

TIMEOUT = 10
# The engine pings a WebSocket peer silent for longer than this.
PING_SECONDS = 5
SOURCE = os.environ.get("RLV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# A sanitizer runtime keeps freed blocks in a quarantine (256 MB by default) that counts as
# resident; a small one keeps the bounds below meaningful there. Plain builds ignore it.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=16"]))
SYSTEM_PYTHON = "/usr/bin/python3"
NODE_PATH = "/usr/share/nodejs"


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def recv_head(sock):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 4096:
        piece = sock.recv(1)
        if not piece:
            break
        data += piece
    return data


def masked(opcode, payload, fin=True):
    mask = b"\x11\x22\x33\x44"
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0xFE]) + n.to_bytes(2, "big")
    else:
        head += bytes([0xFF]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    head = recv_exactly(sock, 2)
    if len(head) < 2:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(recv_exactly(sock, 2), "big")
    elif n == 127:
        n = int.from_bytes(recv_exactly(sock, 8), "big")
    return head[0], recv_exactly(sock, n)


def read_data_frame(sock):
    """The next frame that is not an idle ping (a slow server, the sanitizer build, may
    have sent some while a large frame went back and forth) or the echo of a pong."""
    frame = read_frame(sock)
    while frame is not None and frame[0] in (0x89, 0x8A):
        frame = read_frame(sock)
    return frame


UPGRADE = (b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
ACCEPT_REPLY = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")

PY_CLIENT = r"""
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send("hello")
        assert await ws.recv() == "hello"
        data = bytes(i % 251 for i in range(70000))
        await ws.send(data)
        assert await ws.recv() == data
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 5)
        await ws.close(1000, "bye")
        assert ws.close_code == 1000, ws.close_code
    print("ok")
asyncio.run(asyncio.wait_for(main(sys.argv[1]), 10))
"""

NODE_CLIENT = r"""
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[process.argv.length - 1]);
const big = Buffer.alloc(70000);
for (let i = 0; i < big.length; i++) big[i] = i % 251;
const fail = (m) => { console.log('fail ' + m); process.exit(1); };
setTimeout(() => fail('timeout'), 10000);
let step = 0;
ws.on('open', () => ws.send('hello'));
ws.on('message', (data, isBinary) => {
  if (step === 0) {
    if (isBinary || data.toString() !== 'hello') fail('text');
    step = 1; ws.send(big);
  } else if (step === 1) {
    if (!isBinary || !Buffer.from(data).equals(big)) fail('binary');
    step = 2; ws.ping(Buffer.from('pp'));
  }
});
ws.on('pong', (data) => {
  if (step !== 2 || data.toString() !== 'pp') fail('pong');
  step = 3; ws.close(1000, 'bye');
});
ws.on('close', (code) => {
  if (step !== 3 || code !== 1000) fail('close ' + code);
  console.log('ok'); process.exit(0);
});
ws.on('error', (e) => fail(e.message));
"""


def zero_masked(opcode, payload):
    """A masked frame whose key is zero: the payload goes as it is, and large frames cost
    the test nothing to build."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0xFE]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0xFF]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def upgraded(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(TIMEOUT)
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE)
    if recv_head(s) != ACCEPT_REPLY:
        raise AssertionError("no 101 reply")
    return s


class WebSocketEcho(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", "ws-echo"))
        cls.url = "ws://127.0.0.1:%d/echo" % cls.port

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        return s

    def test_handshake_reply_is_exact(self):
        s = self.connect()
        s.sendall(UPGRADE)
        self.assertEqual(recv_head(s), ACCEPT_REPLY)

    def test_frames_in_pieces_and_together_are_echoed_in_order(self):
        s = self.connect()
        s.sendall(UPGRADE)
        recv_head(s)
        frame = masked(1, b"split")
        for i in range(len(frame)):
            s.sendall(frame[i:i + 1])
            time.sleep(0.002)
        s.sendall(masked(2, b"\x00\x01") + masked(1, b"x" * 300))
        self.assertEqual(read_frame(s), (0x81, b"split"))
        self.assertEqual(read_frame(s), (0x82, b"\x00\x01"))
        self.assertEqual(read_frame(s), (0x81, b"x" * 300))

    def test_oversized_length_closes_the_connection(self):
        s = self.connect()
        s.sendall(UPGRADE)
        recv_head(s)
        s.sendall(b"\x82\xff" + (2 ** 32 + 5).to_bytes(8, "big") + b"\1\2\3\4hello")
        self.assertEqual(s.recv(100), b"")

    def test_idle_connection_gets_a_ping(self):
        s = self.connect()
        s.sendall(UPGRADE)
        recv_head(s)
        s.settimeout(9)
        start = time.monotonic()
        self.assertEqual(recv_exactly(s, 2), b"\x89\x00")
        self.assertGreater(time.monotonic() - start, 4.5)

    def test_python_websockets_client(self):
        python = sys.executable
        try:
            import websockets  # noqa: F401
        except ImportError:
            python = SYSTEM_PYTHON
        out = subprocess.run([python, "-c", PY_CLIENT, self.url], capture_output=True,
                             text=True, timeout=20)
        self.assertEqual(out.stdout.strip(), "ok", out.stderr)

    def test_node_ws_client(self):
        env = dict(os.environ, NODE_PATH=NODE_PATH)
        out = subprocess.run(["node", "-e", NODE_CLIENT, self.url], capture_output=True,
                             text=True, timeout=20, env=env)
        self.assertEqual(out.stdout.strip(), "ok", out.stderr)


class WebSocketBounds(unittest.TestCase):
    """What a peer sends cannot make the server hold memory without bound: answers a peer
    does not read stop its input, a large frame's buffers are given back once it has been
    answered, and a connection that is to close takes no more frames."""

    # What the server's resident size may grow by: far below what the peers send, far
    # above the engine's queue limits.
    GROWTH_LIMIT = 32 * 1024 * 1024
    STALL_SECONDS = 1.0
    MAX_SENT = 96 * 1024 * 1024
    FRAME = 64 * 1024
    # Large enough that ten kept blocks would show, small enough for the sanitizer build.
    LARGE_FRAME = 4 * 1024 * 1024
    LARGE_CONNECTIONS = 10

    def start(self, mode):
        proc, port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", mode))
        self.addCleanup(stop_server, proc)
        return proc, port

    def send_until_stalled(self, s, data):
        """Sends data repeatedly without reading until no byte has gone for STALL_SECONDS
        or MAX_SENT is reached. Returns (bytes sent, the unsent rest of the last copy)."""
        s.setblocking(False)
        sent = 0
        rest = data
        last_progress = time.monotonic()
        while sent < self.MAX_SENT and time.monotonic() - last_progress < self.STALL_SECONDS:
            try:
                n = s.send(rest)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            sent += n
            rest = rest[n:] or data
            last_progress = time.monotonic()
        s.settimeout(TIMEOUT)
        return sent, (rest if rest is not data else b"")

    def test_peer_that_never_reads_stops_being_read_and_then_gets_every_echo(self):
        proc, port = self.start("ws-echo")
        idle = resident_bytes(proc.pid)
        s = upgraded(port, receive_buffer=4096)
        self.addCleanup(s.close)
        payload = bytes(range(256)) * (self.FRAME // 256)
        frame = zero_masked(2, payload)
        sent, rest = self.send_until_stalled(s, frame)
        self.assertLess(sent, self.MAX_SENT, "the server read everything a non-reader sent")
        self.assertLess(resident_bytes(proc.pid) - idle, self.GROWTH_LIMIT)
        # Once the peer reads, every frame it sent comes back, whole and in order.
        frames = (sent + len(rest)) // len(frame)
        got = []
        reader = threading.Thread(target=lambda: got.extend(read_data_frame(s) for _ in range(frames + 1)))
        reader.start()
        s.sendall(rest + zero_masked(1, b"end"))
        reader.join(4 * TIMEOUT)
        self.assertFalse(reader.is_alive())
        self.assertEqual(len(got), frames + 1)
        self.assertTrue(all(f == (0x82, payload) for f in got[:-1]))
        self.assertEqual(got[-1], (0x81, b"end"))

    def test_buffers_of_large_frames_are_given_back_once_answered(self):
        proc, port = self.start("ws-echo")
        idle = resident_bytes(proc.pid)
        kept = []
        for i in range(self.LARGE_CONNECTIONS):
            s = upgraded(port)
            self.addCleanup(s.close)
            payload = bytes([i]) * self.LARGE_FRAME
            s.sendall(zero_masked(2, payload))
            self.assertEqual(read_data_frame(s), (0x82, payload))
            kept.append(s)
        # Blocks are given back on the poll pass after the answer has left.
        growth = resident_bytes(proc.pid) - idle
        for _ in range(50):
            if growth < self.GROWTH_LIMIT:
                break
            time.sleep(0.1)
            growth = resident_bytes(proc.pid) - idle
        self.assertLess(growth, self.GROWTH_LIMIT)
        # The connections still work.
        for s in kept:
            s.sendall(zero_masked(1, b"again"))
            self.assertEqual(read_data_frame(s), (0x81, b"again"))

    def test_close_answer_ends_the_taking_of_frames(self):
        # As on the machine port: every frame is answered with a close frame, while the
        # peer keeps sending and reads nothing.
        proc, port = self.start("ws-close")
        idle = resident_bytes(proc.pid)
        s = upgraded(port, receive_buffer=4096)
        self.addCleanup(s.close)
        try:
            sent, _ = self.send_until_stalled(s, zero_masked(1, b"") * 4096)
        except ConnectionError:
            sent = 0
        self.assertLess(sent, self.MAX_SENT)
        self.assertLess(resident_bytes(proc.pid) - idle, self.GROWTH_LIMIT)
        answered = 0
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answered += len(piece)
        except ConnectionError:
            pass
        # The close frames of the frames that had arrived with the first, no more.
        self.assertLessEqual(answered, 64 * 1024)


def frames_to_end(sock, limit=TIMEOUT):
    """Every frame until the server ends the stream (a reset after the last one counts
    as its end: bytes the server never read make its close a reset), or until `limit`
    seconds have passed. Returns (frames, whether the stream ended)."""
    frames = []
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            frame = read_frame(sock)
            if frame is None:
                return frames, True
            frames.append(frame)
    except ConnectionResetError:
        return frames, True
    except socket.timeout:
        pass
    return frames, False


class WebSocketClose(unittest.TestCase):
    """Once a close frame is queued, the handler is handed no later frame, even one that
    came in the same write, and exactly one close frame goes out."""

    CLOSE_1000 = b"\x03\xe8"

    def test_frames_behind_a_close_are_dropped(self):
        data = masked(1, b"a")
        cases = [
            # The echo handler answers the peer's close with its own.
            ("ws-echo", data + masked(8, self.CLOSE_1000) + data * 3,
             [(0x81, b"a"), (0x88, self.CLOSE_1000)]),
            # The machine port's way: a close frame (1003) for the first frame, as for any.
            ("ws-close", data * 10, [(0x88, b"\x03\xeb")]),
            ("ws-close", zero_masked(1, b"") * 1000, [(0x88, b"\x03\xeb")]),
        ]
        for mode, sent, expected in cases:
            with self.subTest(mode=mode, sent=len(sent)):
                proc, port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", mode))
                self.addCleanup(stop_server, proc)
                s = upgraded(port)
                self.addCleanup(s.close)
                s.sendall(sent)
                self.assertEqual(frames_to_end(s), (expected, True))


def idle_seconds():
    with open(os.path.join(SOURCE, "engine", "http_dispatch.h")) as f:
        return int(re.search(r"IDLE_CLOSE_SECONDS = (\d+);", f.read()).group(1))


def ping_interval(idle):
    """The peer's silence after which the engine pings it: PING_SECONDS, or half a short
    idle limit, so that a peer that answers is never closed as idle."""
    return max(1, min(PING_SECONDS, idle // 2))


class WebSocketIdle(unittest.TestCase):
    """Only what the peer sends keeps a WebSocket open: the engine's own pings do not, nor
    do the frames a handler pushes. A peer that sends nothing, not even a pong, is closed
    at the idle limit as any idle connection is, and one that answers the pings stays,
    also when it only ever reads."""

    # Longer than the ping interval, so that a ping comes before the limit.
    SHORT_IDLE_SECONDS = 7
    # The pushing handler writes every 100 ms: a limit of a few seconds shows it.
    PUSH_IDLE_SECONDS = 3

    def silent_and_answering_peers(self, idle, mode="ws-echo", extra_args=()):
        proc, port = start_server({"listening_port": "127.0.0.1:0"}, ("--handler", mode, *extra_args))
        self.addCleanup(stop_server, proc)
        started = time.monotonic()
        silent = upgraded(port)
        self.addCleanup(silent.close)
        answering = upgraded(port)
        self.addCleanup(answering.close)
        both_open = descriptor_count(proc.pid)
        seen = {"pings": 0, "pushes": 0, "end": None}

        def answer_pings():
            # Until well past the idle limit: each ping answered, every other frame read
            # (the echo handler sends each pong back as it is; the pushing one its pushes).
            deadline = started + idle + 2
            try:
                while time.monotonic() < deadline:
                    answering.settimeout(max(deadline - time.monotonic(), 0.01))
                    frame = read_frame(answering)
                    if frame is None:
                        seen["end"] = "closed after %.1f s" % (time.monotonic() - started)
                        return
                    if frame[0] == 0x89:
                        answering.sendall(masked(10, frame[1]))
                        seen["pings"] += 1
                    elif frame[0] == 0x81:
                        seen["pushes"] += 1
            except socket.timeout:
                pass
            except OSError as e:
                seen["end"] = "%s after %.1f s" % (e, time.monotonic() - started)

        answerer = threading.Thread(target=answer_pings)
        answerer.start()
        frames, ended = frames_to_end(silent, idle + TIMEOUT)
        self.assertTrue(ended, "still open after %d frames" % len(frames))
        self.assertIn((0x89, b""), frames, "no ping came before the close")
        pushed = (0x81,) if mode == "ws-push" else ()
        self.assertTrue(all(f == (0x89, b"") or f[0] in pushed for f in frames), frames[:8])
        # The connection the peer left silent is gone from the server too.
        for _ in range(50):
            if descriptor_count(proc.pid) < both_open:
                break
            time.sleep(0.1)
        self.assertEqual(descriptor_count(proc.pid), both_open - 1)
        answerer.join(idle + 2 * TIMEOUT)
        self.assertFalse(answerer.is_alive())
        self.assertIsNone(seen["end"])
        self.assertGreaterEqual(seen["pings"], idle // (ping_interval(idle) + 1))
        answering.settimeout(TIMEOUT)
        if mode == "ws-push":
            self.assertGreater(seen["pushes"], 0)
            self.assertEqual(read_data_frame(answering)[0], 0x81)
        else:
            answering.sendall(masked(1, b"still here"))
            self.assertEqual(read_data_frame(answering), (0x81, b"still here"))

    def test_peer_that_sends_nothing_is_closed_at_the_limit(self):
        self.silent_and_answering_peers(self.SHORT_IDLE_SECONDS,
                                        extra_args=("--idle-seconds", str(self.SHORT_IDLE_SECONDS)))

    def test_peer_that_only_reads_a_pushing_handler_stays_while_it_answers_pings(self):
        self.silent_and_answering_peers(self.PUSH_IDLE_SECONDS, "ws-push",
                                        ("--idle-seconds", str(self.PUSH_IDLE_SECONDS)))

    @unittest.skipUnless(os.environ.get("RLV_SLOW_TESTS"), "waits out the real idle limit; "
                         "set RLV_SLOW_TESTS=1 to run it")
    def test_peer_that_sends_nothing_is_closed_at_the_real_limit(self):
        self.silent_and_answering_peers(idle_seconds())


class UpgradeNobodyTakes(unittest.TestCase):
    """Without a handler to take it, a request carrying the handshake headers is plain
    HTTP: its reply is the one the engine's services give, with no 101 in front."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ws_plain_")
        with open(os.path.join(cls.root, "f.txt"), "w") as f:
            f.write("file body")
        os.mkdir(os.path.join(cls.root, "priv"))
        with open(os.path.join(cls.root, "priv", "g.txt"), "w") as f:
            f.write("secret")
        with open(os.path.join(cls.root, "priv", ".htpasswd"), "w") as f:
            f.write("alice:realm:0123456789abcdef0123456789abcdef\n")
        cls.proc, cls.port = start_server({"listening_port": "127.0.0.1:0", "document_root": cls.root,
                                           "enable_proxy": "yes"})

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.root)

    def exchange(self, target):
        request = UPGRADE.replace(b"GET /chat ", b"GET " + target + b" ").replace(
            b"Connection: Upgrade", b"Connection: close")
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(request)
            return read_to_end(s)

    def test_services_answer_as_plain_http(self):
        upstream = CaptureServer()
        self.addCleanup(upstream.close)
        cases = [
            (b"/f.txt", b"HTTP/1.1 200 OK\r\n", b"file body"),
            (b"/priv/g.txt", b"HTTP/1.1 401 Unauthorized\r\n", b""),
            (b"http://127.0.0.1:%d/x" % upstream.port, b"HTTP/1.1 200 OK\r\n", b"upstream"),
        ]
        for target, start, end in cases:
            with self.subTest(target=target):
                reply = self.exchange(target)
                self.assertEqual(reply[:len(start)], start, reply)
                self.assertNotIn(b"101 Switching", reply)
                self.assertTrue(reply.endswith(end), reply)


if __name__ == "__main__":
    # Its proxy relays to upstreams of its own: none of it may reach past this machine.
    run_in_own_network_namespace()
    unittest.main()
