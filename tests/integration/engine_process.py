"""Starting a real engine_server and talking to it over loopback, for integration tests."""
import os
import socket
import subprocess
import sys
import threading

BUILD = os.environ.get("RLV_BUILD_DIR", "build")
SERVER = os.path.join(BUILD, "bin", "engine_server")
TIMEOUT = 30


def launch(arguments, env=None, preexec_fn=None):
    """Starts engine_server with its arguments as given (name=value options, --handler
    MODE ...); returns (process, port), the port read from its first output line."""
    proc = subprocess.Popen([SERVER, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, preexec_fn=preexec_fn)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        raise RuntimeError("engine_server did not report a port: %r %s" % (line, proc.stderr.read()))
    return proc, int(line)


def start_server(options, args=()):
    """Starts engine_server with name=value options (and driver arguments such as
    --handler MODE) on 127.0.0.1; returns (process, port)."""
    return launch([*args] + ["%s=%s" % kv for kv in options.items()])


# What a sanitizer runtime writes when it finds a fault. A server killed at the end of a
# test never exits with the sanitizer's status, so its report is the only sign.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


def stop_server(proc):
    """Stops the server and returns what it wrote on standard error; raises
    AssertionError when a sanitizer reported a fault in it."""
    proc.kill()
    proc.wait()
    errors = proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    found = [marker for marker in SANITIZER_REPORTS if marker in errors]
    if found:
        raise AssertionError("engine_server reported %s:\n%s" % (", ".join(found), errors))
    return errors


# Set in the environment of a test program that runs in a network namespace of its own.
OWN_NETWORK_MARK = "RLV_OWN_NETWORK_NAMESPACE"


def run_in_own_network_namespace():
    """Runs this test program again inside a network namespace of its own, with loopback
    up, unless it already runs there: its servers, upstreams and clients, on any loopback
    address, can then neither reach nor be reached from anything outside it."""
    if os.environ.get(OWN_NETWORK_MARK) == "1":
        return
    from host_fixture import namespace_command
    os.environ[OWN_NETWORK_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    command = namespace_command([sys.executable, *sys.argv])
    os.execvp(command[0], command)


def free_udp_port():
    """A UDP port of 127.0.0.1 that was free a moment ago."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def datagram_exchange(port, request, source="127.0.0.1"):
    """Sends the request as one datagram from the source address to 127.0.0.1:port;
    returns the datagrams that come back within a short while."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(2)
        s.sendto(request, ("127.0.0.1", port))
        got = []
        try:
            while True:
                got.append(s.recv(65536))
                s.settimeout(0.3)
        except socket.timeout:
            return got


def resident_bytes(pid):
    """The process's resident size in bytes, as /proc reports it."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


def descriptor_count(pid):
    """How many descriptors the process holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def open_sockets(pid):
    """How many sockets the process holds open (its other descriptors come and go on their
    own)."""
    fd_dir = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.readlink(os.path.join(fd_dir, fd)).startswith("socket:")
        except OSError:
            pass  # closed since the listing
    return count


def cpu_seconds(pid):
    """User plus system time the process (all its threads) has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitizer_runtime(pid):
    """Whether the process runs under a sanitizer's runtime (its allocator copies a block
    on every growth, so work that is cheap in a plain build can take minutes there)."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return any(name in maps for name in ("libasan", "libtsan"))


def process_files(name, mode="r"):
    """(id, contents) of /proc/ID/name for every process whose file can be read."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/%s" % (entry, name), mode) as f:
                yield int(entry), f.read()
        except OSError:
            continue


def children_of(pid):
    """(id, state letter) of every process whose parent is pid."""
    found = []
    for child, stat in process_files("stat"):
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == pid:
            found.append((child, fields[0]))
    return found


def processes_with_variable(entry):
    """Ids of the processes whose environment holds the NAME=value entry (bytes)."""
    return [pid for pid, environ in process_files("environ", "rb") if entry in environ.split(b"\0")]


def slow_client(port, timeout=TIMEOUT):
    """A client on 127.0.0.1 whose small receive buffer leaves the server waiting for room."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(sock, timeout=None):
    """Reads until the peer ends the stream; a timeout, when given, bounds each wait."""
    if timeout is not None:
        sock.settimeout(timeout)
    out = b""
    while True:
        got = sock.recv(65536)
        if not got:
            return out
        out += got


def raw_request(port, request, timeout=TIMEOUT):
    """Sends the request bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return read_to_end(s)


class Upstream:
    """Takes one connection on 127.0.0.1, reads it up to the end of the request head (or
    of the stream), then calls serve(conn, head, rest), rest being what came behind the
    head; keeps what serve returns, or the OSError it raised, as result."""

    def __init__(self, serve, timeout=TIMEOUT):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(timeout)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.timeout = timeout
        self.result = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(self.timeout)
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            head, _, rest = data.partition(b"\r\n\r\n")
            try:
                self.result = self.serve(conn, head, rest)
            except OSError as e:
                self.result = e

    def close(self):
        self.sock.close()
