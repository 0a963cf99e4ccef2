"""Runs inside the test's network namespace: optionally holds a TCP port, then records every
UDP datagram to port 45454 with its destination address for a while.
Usage: greeting_receiver.py SECONDS [HOLD_TCP_PORT]. Prints "ready", then one line per
datagram: "<monotonic seconds> <destination> <payload>"."""
import select
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value; older Pythons lack the name

seconds = float(sys.argv[1])
held = None
if len(sys.argv) > 2:
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.bind(("0.0.0.0", int(sys.argv[2])))
    held.listen(1)
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
rx.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
rx.bind(("0.0.0.0", 45454))
print("ready", flush=True)
deadline = time.monotonic() + seconds
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        break
    if not select.select([rx], [], [], left)[0]:
        continue
    data, ancillary, _, _ = rx.recvmsg(2048, 256)
    destination = "?"
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])
    print("%.3f %s %s" % (time.monotonic(), destination, data.decode("utf-8", "replace")), flush=True)
