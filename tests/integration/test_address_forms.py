"""Addresses written as dotted numbers: only four decimal numbers of 0 to 255 are an
address. Any other text of digits and dots is refused, as a listener ("Cannot bind to
port") and as a proxy target (closed without a reply, nothing connected), instead of
being bound or connected somewhere it does not say (127.0.0.256 once bound 127.0.1.0,
1.2.3.999 connected 1.2.3.231). Everything runs inside a network namespace of its own,
so that an address read wrongly can reach nothing but that namespace."""
import json
import os
import select
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_process  # noqa: E402
from host_fixture import namespace_command  # noqa: E402

TIMEOUT = 5
# Where a proxy target 1.2.3.999 would land if its numbers were combined without a range
# test: 999 is 0x3e7, and its low byte 231 ends up as the last number.
WRONG_TARGET = "1.2.3.231"
MISREAD_LISTENERS = ["127.0.0.256:0", "383.0.0.1:0", "127.0.0.010:0", "127.1:0",
                     "127.0.0.1.1:0", "0x7f.0.0.1:0", "2130706433:0", "udp://127.0.0.300:0"]
MISREAD_TARGETS = ["GET http://1.2.3.999:%d/x HTTP/1.1\r\nHost: x\r\n\r\n",
                   "CONNECT 1.2.3.999:%d HTTP/1.1\r\n\r\n",
                   "GET http://1.2.3.0231:%d/x HTTP/1.1\r\nHost: x\r\n\r\n"]
PLAIN_TARGET = "GET http://1.2.3.231:%d/x HTTP/1.1\r\nHost: x\r\n\r\n"


def try_listener(value):
    """'bound', or the refusal the server printed before it ended."""
    try:
        proc, _ = engine_process.launch(["listening_port=" + value])
    except RuntimeError as e:
        return "refused: %s" % e
    engine_process.stop_server(proc)
    return "bound"


def try_target(proxy_port, upstream, request):
    """(what the proxy answered, whether the upstream was connected)."""
    with socket.create_connection(("127.0.0.1", proxy_port), TIMEOUT) as c:
        c.sendall((request % upstream.getsockname()[1]).encode())
        # Whichever comes first: the proxy's answer or end, or a connection upstream,
        # which is then closed so that the proxy ends the client's too.
        ready, _, _ = select.select([c, upstream], [], [], TIMEOUT)
        connected = False
        if upstream in ready:
            upstream.accept()[0].close()
            connected = True
        try:
            reply = engine_process.read_to_end(c, TIMEOUT)
        except OSError:
            reply = b""
    if not connected:
        try:
            upstream.accept()[0].close()
            connected = True
        except OSError:
            pass
    return reply.decode("latin-1"), connected


def probe():
    """Run inside the namespace: tries every listener and target, prints the outcomes."""
    outcome = {"listeners": {v: try_listener(v) for v in MISREAD_LISTENERS + ["127.0.0.1:0"]}}
    proc, port = engine_process.start_server({"listening_port": "127.0.0.1:0", "enable_proxy": "yes"})
    try:
        with socket.socket() as upstream:
            upstream.bind((WRONG_TARGET, 0))
            upstream.listen(4)
            upstream.settimeout(0.5)
            outcome["targets"] = {r: try_target(port, upstream, r) for r in MISREAD_TARGETS + [PLAIN_TARGET]}
    finally:
        engine_process.stop_server(proc)
    print(json.dumps(outcome))


class MisreadAddresses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        here = os.path.dirname(os.path.abspath(__file__))
        command = namespace_command([sys.executable, "-c", "import test_address_forms as t; t.probe()"],
                                    setup="ip addr add %s/32 dev lo" % WRONG_TARGET)
        env = dict(os.environ, PYTHONPATH=here, RLV_BUILD_DIR=os.path.abspath(engine_process.BUILD))
        run = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
        if run.returncode != 0:
            raise RuntimeError("the probe failed: %s" % run.stderr)
        cls.outcome = json.loads(run.stdout)

    def test_listeners_are_refused(self):
        for value in MISREAD_LISTENERS:
            with self.subTest(value):
                self.assertIn("listening_port: Cannot bind to port", self.outcome["listeners"][value])
        self.assertEqual(self.outcome["listeners"]["127.0.0.1:0"], "bound")

    def test_proxy_targets_connect_nothing(self):
        for request in MISREAD_TARGETS:
            with self.subTest(request):
                self.assertEqual(self.outcome["targets"][request], ["", False])
        # The address they would have been taken for is there to be reached.
        self.assertTrue(self.outcome["targets"][PLAIN_TARGET][1])


if __name__ == "__main__":
    unittest.main()
