"""WebSocket against a real engine server: the handshake on the wire, real clients
(python3-websockets and node's ws) against the echo handler, and the idle ping."""
import os
import socket
import subprocess
import sys
import time
import unittest

from engine_process import start_server, stop_server

TIMEOUT = 10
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


if __name__ == "__main__":
    unittest.main()
