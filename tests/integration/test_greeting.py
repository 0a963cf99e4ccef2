# labels: host
"""The LAN announcement of the whole program, inside a namespace with a veth interface that
carries TEST-NET addresses, so no datagram can leave this machine."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

RECEIVER = os.path.join(os.path.dirname(__file__), "greeting_receiver.py")
PAYLOAD = re.compile(r"^am \{rlv26\} from (\S+) on (-?\d+) by (\d+(?:\.\d+)?)$")
LISTEN_SECONDS = 6.0
ADDED_AFTER = 2.0


class Greeting(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = hf.make_tree(os.path.join(self.home.dir, "inst"), quit_ms=int((LISTEN_SECONDS + 2) * 1000))
        self.ns = hf.Namespace()
        # A veth pair whose both ends stay in the namespace (the kernel may lack the dummy type).
        self.ns.ip("link", "add", "d0", "type", "veth", "peer", "name", "d1")
        self.ns.ip("link", "set", "d1", "up")
        self.ns.ip("addr", "add", "192.0.2.10/24", "brd", "+", "dev", "d0")
        self.ns.ip("addr", "add", "198.51.100.7/25", "brd", "+", "dev", "d0")
        self.ns.ip("-6", "addr", "add", "2001:db8::7/64", "dev", "d0", "nodad")
        self.ns.ip("link", "set", "d0", "up")

    def tearDown(self):
        self.ns.close()
        self.home.cleanup()

    def listen(self, seconds, *held_port):
        receiver = subprocess.Popen(self.ns.command([sys.executable, RECEIVER, str(seconds)] + list(held_port)),
                                    stdout=subprocess.PIPE, text=True)
        self.assertEqual("ready", receiver.stdout.readline().strip())
        return receiver

    def start_program(self):
        return subprocess.Popen(self.ns.command([hf.PROGRAM, "--inst", self.inst]), env=self.home.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def test_port_the_api_cannot_bind_is_not_announced(self):
        # The port is held by the receiver, so the machine API cannot listen there: nothing
        # is announced, since the machine offers nothing on the LAN.
        self.home.write_ini("[AMM]\nport=18123\n")
        receiver = self.listen(LISTEN_SECONDS / 2, "18123")
        program = self.start_program()
        with hf.killed_if_left_running(program):
            out, _ = receiver.communicate(timeout=LISTEN_SECONDS + 10)
            rc, lines = hf.finish(program)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("Cannot bind to port 18123", lines)
        self.assertEqual("", out)

    def test_each_address_once_a_second_with_the_settings_port(self):
        self.home.write_ini("[AMM]\nport=18123\n")
        receiver = self.listen(LISTEN_SECONDS)
        program = self.start_program()
        with hf.killed_if_left_running(program):
            time.sleep(ADDED_AFTER)
            added_at = time.monotonic()
            self.ns.ip("addr", "add", "203.0.113.5/24", "brd", "+", "dev", "d0")
            out, _ = receiver.communicate(timeout=LISTEN_SECONDS + 10)
            rc, lines = hf.finish(program)
        self.assertEqual(0, rc, "\n".join(lines))

        by_destination = {}
        for line in out.splitlines():
            stamp, destination, payload = line.split(" ", 2)
            match = PAYLOAD.match(payload)
            self.assertTrue(match, payload)
            by_destination.setdefault(destination, []).append((float(stamp), match.groups()))
        self.assertEqual({"192.0.2.255", "198.51.100.127", "203.0.113.255"}, set(by_destination), out)
        expected_source = {"192.0.2.255": "192.0.2.10", "198.51.100.127": "198.51.100.7",
                           "203.0.113.255": "203.0.113.5"}
        for destination, datagrams in by_destination.items():
            for _, (address, port, _) in datagrams:
                self.assertEqual(expected_source[destination], address)
                self.assertEqual("18123", port)
            uptimes = [float(groups[2]) for _, groups in datagrams]
            gaps = [b - a for a, b in zip(uptimes, uptimes[1:])]
            # One datagram per address per tick: successive uptimes a second apart.
            self.assertTrue(all(0.8 < gap < 1.3 for gap in gaps), (destination, uptimes))
        for destination in ("192.0.2.255", "198.51.100.127"):
            self.assertGreaterEqual(len(by_destination[destination]), 3, out)
        first_added = by_destination["203.0.113.255"][0][0]
        self.assertLess(first_added - added_at, 2.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
