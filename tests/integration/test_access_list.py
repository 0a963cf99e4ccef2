"""The access list of a real engine_server (echo handler) decides for clients on two
loopback addresses, over a connection and in a datagram. Runs in a network namespace of
its own."""
import concurrent.futures
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_process import (datagram_exchange, free_udp_port, launch, read_to_end,  # noqa: E402
                            run_in_own_network_namespace, stop_server)

TIMEOUT = 10
SOURCES = ("127.0.0.1", "127.0.0.2")
REQUEST = b"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"
# Clients from each address before the server's warnings are read: a warning is given
# once, at start, never per client.
ROUNDS = 3


def over_tcp(port, source):
    """What comes back to a connection from source: the reply, or b"" when it is closed
    unanswered."""
    with socket.socket() as s:
        s.settimeout(TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(REQUEST)
            return read_to_end(s)
        except ConnectionError:
            return b""


class AccessListFromTwoAddresses(unittest.TestCase):
    # (list, admitted sources, items a start-up warning names). An item written with bits
    # below its prefix is taken as its network: a deny item must deny that network, not
    # nobody, and an allow item admit it, not nobody.
    CASES = [
        ("+0.0.0.0/0,-127.0.0.0/8", (), ()),
        ("+0.0.0.0/0,-127.0.0.1/8", (), ("-127.0.0.1/8",)),
        ("+0.0.0.0/0,-127.0.0.3/31", ("127.0.0.1",), ("-127.0.0.3/31",)),
        ("+0.0.0.0/0,-127.0.0.2", ("127.0.0.1",), ()),
        ("-0.0.0.0/0,+127.0.0.0/8", SOURCES, ()),
        ("-0.0.0.0/0,+127.0.0.2/8", SOURCES, ("+127.0.0.2/8",)),
        ("-0.0.0.0/0,+127.0.0.1/32", ("127.0.0.1",), ()),
        ("+1.2.3.4/0,-127.0.0.1/8,+127.0.0.1", ("127.0.0.1",), ("+1.2.3.4/0", "-127.0.0.1/8")),
    ]

    @staticmethod
    def observe(access_list):
        """For each source, whether a connection and a datagram were answered 200; and the
        warnings the server wrote."""
        # The lists run side by side, so a port free a moment ago may be taken by another
        # server or a client's datagram socket before this server binds it: try another.
        for attempt in range(5):
            udp_port = free_udp_port()
            try:
                proc, port = launch(["--handler", "echo", "access_control_list=" + access_list,
                                     "listening_port=127.0.0.1:0,udp://127.0.0.1:%d" % udp_port])
                break
            except RuntimeError as refused:
                if "Cannot bind" not in str(refused) or attempt == 4:
                    raise
        seen = {}
        try:
            for source in SOURCES:
                answers = [over_tcp(port, source) for _ in range(ROUNDS)]
                answers.append(b"".join(datagram_exchange(udp_port, REQUEST, source)[:1]))
                seen[source] = [answer[:17] == b"HTTP/1.1 200 OK\r\n" for answer in answers]
        finally:
            errors = stop_server(proc)
        return seen, [line for line in errors.splitlines() if line.startswith("warning:")]

    def test_each_list_over_tcp_and_udp(self):
        # A refused datagram is known only by the silence after it: the lists are tried
        # side by side, each on a server of its own.
        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            observed = list(pool.map(lambda case: self.observe(case[0]), self.CASES))
        for (access_list, admitted, loose), (seen, warnings) in zip(self.CASES, observed):
            with self.subTest(access_list=access_list):
                self.assertEqual(seen, {source: [source in admitted] * (ROUNDS + 1) for source in SOURCES})
                self.assertEqual(len(warnings), len(loose), warnings)
                for line, item in zip(warnings, loose):
                    self.assertIn('"%s"' % item, line)

    def test_warning_says_what_the_item_is_taken_as(self):
        proc, _ = launch(["access_control_list=+0.0.0.0/0,-192.168.77.200/20", "listening_port=127.0.0.1:0"])
        errors = stop_server(proc)
        self.assertEqual(errors.strip(),
                         'warning: access_control_list item "-192.168.77.200/20" has address bits '
                         'below its prefix; taken as -192.168.64.0/20')


if __name__ == "__main__":
    run_in_own_network_namespace()
    unittest.main()
