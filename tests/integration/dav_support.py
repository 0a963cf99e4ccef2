"""Shared pieces of the digest-authentication and WebDAV integration tests: an
engine_server on 127.0.0.1 with a temporary document tree, raw requests, and password
files written by htdigest (through a pseudo-terminal, since it reads the password from
the terminal) or computed the md5sum way."""
import hashlib
import os
import pty
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from engine_process import SANITIZER_REPORTS

BUILD_DIR = os.environ.get("RLV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
ENGINE_SERVER = os.path.join(BUILD_DIR, "bin", "engine_server")
REALM = "test.realm"
# No blank in the password: cadaver reads it from a .netrc line.
DAV_USER, DAV_PASSWORD = "davuser", "dav-pass"
START_TIMEOUT = 10
IO_TIMEOUT = 10


def ha1_of(user, realm, password):
    return hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()


def md5sum_line(user, realm, password):
    """The line an operator writes by hand: echo -n user:realm:pw | md5sum."""
    digest = subprocess.run(["md5sum"], input=f"{user}:{realm}:{password}".encode(),
                            capture_output=True, check=True).stdout.split()[0].decode()
    return f"{user}:{realm}:{digest}\n"


def htdigest(path, realm, user, password, create):
    """Adds a user with the real htdigest tool, answering its two password prompts."""
    pid, fd = pty.fork()
    if pid == 0:
        args = ["htdigest"] + (["-c"] if create else []) + [path, realm, user]
        os.execvp("htdigest", args)
    output = b""
    answered = 0
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline and answered < 2:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        while output.count(b"assword:") > answered:
            os.write(fd, password.encode() + b"\n")
            answered += 1
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if status != 0:
        raise RuntimeError(f"htdigest failed: {output!r}")


def raw_request(port, data, timeout=IO_TIMEOUT):
    """Sends the bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def settled(condition):
    """Waits (bounded) for the server to reach a state; returns whether it did."""
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class EngineCase(unittest.TestCase):
    """One engine_server per test class over a fresh document root (self.root)."""

    OPTIONS = {}
    ARGUMENTS = []
    # Words before the server's command ({tmp} and {root} filled in): a wrapper that
    # starts it in namespaces of its own.
    WRAPPER = []
    # Run in the server's process before it starts (limits, signal dispositions).
    PREPARE_PROCESS = None

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ENGINE_SERVER):
            raise unittest.SkipTest("engine_server is not built")
        cls.tmp = tempfile.mkdtemp(prefix="rlv_dav_")
        cls.root = os.path.join(cls.tmp, "www")
        os.mkdir(cls.root)
        cls.prepare_tree()
        options = {"listening_port": "127.0.0.1:0", "document_root": cls.root, "auth_domain": REALM}
        options.update({k: v.format(tmp=cls.tmp, root=cls.root) for k, v in cls.OPTIONS.items()})
        wrapper = [word.format(tmp=cls.tmp, root=cls.root) for word in cls.WRAPPER]
        cls.server = subprocess.Popen(wrapper + [ENGINE_SERVER] + cls.ARGUMENTS +
                                      [f"{k}={v}" for k, v in options.items()],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=cls.PREPARE_PROCESS)
        ready, _, _ = select.select([cls.server.stdout], [], [], START_TIMEOUT)
        line = cls.server.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            cls.server.kill()
            cls.server.wait()
            raise RuntimeError(f"engine_server did not report its port: {line!r}")
        cls.port = int(line)
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        try:
            cls.server.wait(timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            cls.server.kill()
            cls.server.wait()
        errors = cls.server.stderr.read().decode(errors="replace")
        cls.server.stdout.close()
        cls.server.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        # A sanitizer's report is the only sign of a fault it found in the server.
        found = [marker for marker in SANITIZER_REPORTS if marker in errors]
        if found:
            raise AssertionError(f"engine_server reported {', '.join(found)}:\n{errors}")

    @classmethod
    def prepare_tree(cls):
        pass

    def path(self, relative):
        return os.path.join(self.root, relative)

    def curl(self, *args):
        result = subprocess.run(["curl", "-s", "-g", "--max-time", str(IO_TIMEOUT), "-o", "-",
                                 "-w", "\n%{http_code}", *args],
                                capture_output=True, timeout=IO_TIMEOUT + 5)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code or 0), body

    def resume_download(self, target, have, if_range):
        """A download resumed the way curl -C - does it, from a partial copy holding `have`,
        with the If-Range a browser sends. Result: (curl's exit status, the status, the copy
        afterwards)."""
        with tempfile.TemporaryDirectory() as local:
            partial = os.path.join(local, "partial")
            with open(partial, "wb") as f:
                f.write(have)
            result = subprocess.run(["curl", "-s", "--max-time", str(IO_TIMEOUT), "-w", "%{http_code}", "-C", "-",
                                     "-H", f"If-Range: {if_range}", "-o", partial, self.base + target],
                                    capture_output=True, timeout=IO_TIMEOUT + 5)
            with open(partial, "rb") as f:
                return result.returncode, int(result.stdout or 0), f.read()


class DavUserCase(EngineCase):
    """An EngineCase whose WebDAV methods are open to DAV_USER with DAV_PASSWORD."""

    OPTIONS = {"dav_auth_file": "{tmp}/dav.htpasswd"}

    @classmethod
    def prepare_tree(cls):
        with open(os.path.join(cls.tmp, "dav.htpasswd"), "w") as f:
            f.write(md5sum_line(DAV_USER, REALM, DAV_PASSWORD))


def digest_authorization(method, uri, user, password, realm=REALM, nonce="1"):
    """An Authorization value in the qop=auth form; this server does not remember
    nonces, so any nonce the client names is as good as an issued one."""
    ha1 = ha1_of(user, realm, password)
    ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
    nc, cnonce = "00000001", "0a4f113b"
    response = hashlib.md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}".encode()).hexdigest()
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')
