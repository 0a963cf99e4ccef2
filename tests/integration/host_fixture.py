"""Runs the real rlv26 program on a fixture installation tree, inside a network namespace of
its own (loopback up), with its own HOME and TMPDIR, on the offscreen platform or Xvfb."""
import contextlib
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("RLV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PROGRAM = os.path.join(BUILD, "inst", "bin", "rlv26")
RUN_LIMIT = 60  # seconds any one run of the program may take

# A window that shows the two objects and quits by itself.
QUIT_QML = """import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    visible: true; width: 320; height: 120; title: "fixture"
    Text { text: "meat=" + meat.meat + " version=" + about.version }
    Timer { interval: %d; running: true; onTriggered: Qt.quit() }
}
"""

# A back-end stand-in: writes what it got next to itself, prints a line, then waits.
BACKEND_SH = """#!/bin/sh
{ pwd; echo "HOME=$HOME"; echo "SBCL_HOME=$SBCL_HOME"; for a in "$@"; do echo "arg=$a"; done; } > "$0.out.tmp"
mv "$0.out.tmp" "$0.out"
echo "backend-output $0"
exec sleep 300
"""


# A back-end stand-in that starts a helper of its own before it waits, as a wrapper script
# running the real program would.
FORKING_BACKEND_SH = BACKEND_SH.replace("exec sleep 300", "sleep 300 &\nexec sleep 300")


def make_tree(root, quit_ms=1500, qml=None, backend=BACKEND_SH):
    """A fixture installation tree at root; returns its path."""
    for d in ("bin", "rlv26", "data", "xip", "qml", "python", "sbcl", "home", "translations"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "qml", "BrowserWindow.qml"), "w") as f:
        f.write(qml if qml is not None else QUIT_QML % quit_ms)
    for exe in ("sbcl/sbcl.exe", "python/python.exe"):
        path = os.path.join(root, exe)
        with open(path, "w") as f:
            f.write(backend)
        os.chmod(path, 0o755)
    return root


def backend_processes(inst):
    """Ids of the live processes started with the installation's back-end environment
    (HOME=<inst>/home): the back-ends and everything they started."""
    marker = b"HOME=" + os.fsencode(os.path.realpath(inst)) + b"/home"
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or process_ended(int(name)):
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


@contextlib.contextmanager
def backends_ended_afterwards(*insts):
    """Kills whatever back-end processes of the installations are left when the block ends
    (a check failed while they ran, or the program left them behind)."""
    try:
        yield
    finally:
        for inst in insts:
            for pid in backend_processes(inst):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


def backend_report(root, exe):
    path = os.path.join(root, exe + ".out")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().splitlines()


class Home:
    """A HOME, TMPDIR and XDG_RUNTIME_DIR of one test."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="rlv26-test-")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        self.runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.tmp, self.runtime):
            os.makedirs(d, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.ini = os.path.join(self.home, "rlv26.ini")

    def env(self, display=None, lang="C"):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "LC_", "LANG", "DISPLAY"))}
        # Without a controlling terminal Qt would log to the journal instead of standard error.
        env.update(HOME=self.home, TMPDIR=self.tmp, XDG_RUNTIME_DIR=self.runtime, LANG=lang, QT_FORCE_STDERR_LOGGING="1")
        if display:
            env["DISPLAY"] = display
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        return env

    def read_ini(self):
        if not os.path.exists(self.ini):
            return None
        with open(self.ini) as f:
            return f.read()

    def write_ini(self, text):
        with open(self.ini, "w") as f:
            f.write(text)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def namespace_command(argv, setup="", mounts=False):
    """argv run inside a fresh network namespace with loopback up (and `setup` shell lines);
    with `mounts`, in a mount namespace of its own too, where setup may mount."""
    script = "ip link set lo up && %s exec \"$@\"" % (setup + " &&" if setup else "")
    return ["unshare", "-n"] + (["-m", "--propagation", "private"] if mounts else []) + \
        ["--", "sh", "-c", script, "ns"] + argv


def start(home, inst, extra_args=(), display=None, setup="", lang="C", env=None, mounts=False, namespace=None,
          wrapper=()):
    """Starts the program; returns the Popen with stdout+stderr merged into a pipe. `env` holds
    variables that replace the test's own (TMPDIR, PATH, ...). In `namespace` (a Namespace)
    when given, else in one of its own; under `wrapper` (a command line it ends with) if any."""
    argv = list(wrapper) + [PROGRAM, "--inst", inst] + list(extra_args)
    command = namespace.command(argv) if namespace else namespace_command(argv, setup, mounts)
    return subprocess.Popen(command, env=dict(home.env(display, lang), **(env or {})),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)


def finish(proc, limit=RUN_LIMIT):
    """Waits for the program; returns (exit status, output lines)."""
    try:
        out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            # Its back-ends run in process groups of their own and may still hold the pipe.
            proc.wait()
            proc.stdout.close()
            out = "(the rest of the output is held by processes it started)"
        raise AssertionError("program did not end within %d s:\n%s" % (limit, out))
    return proc.returncode, out.splitlines()


def read_until(proc, label, limit=20.0):
    """The program's output lines up to and with the first that starts with `label`, read
    while it runs; None when no such line came within `limit` seconds. finish() returns the
    lines after them."""
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + limit
    lines, line = [], b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        # A byte at a time: nothing after the line is taken from finish().
        byte = os.read(fd, 1) if ready else b""
        if not byte:
            break
        if byte != b"\n":
            line += byte
            continue
        lines.append(line.decode(errors="replace"))
        if lines[-1].startswith(label):
            return lines
        line = b""
    return None


@contextlib.contextmanager
def killed_if_left_running(proc):
    """Kills the program's process group when the block ends with the program still running
    (a check failed before the block stopped it)."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)


def run(home, inst, extra_args=(), display=None, setup="", limit=RUN_LIMIT, env=None, mounts=False):
    return finish(start(home, inst, extra_args, display, setup, env=env, mounts=mounts), limit)


def wait_until(condition, limit=20.0, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def process_ended(pid):
    """Gone, or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def orphans_lines(ini):
    """The lines of the settings text's orphans group, sorted."""
    lines, inside = [], False
    for line in (ini or "").splitlines():
        if line.startswith("["):
            inside = line == "[orphans]"
        elif inside and line:
            lines.append(line)
    return sorted(lines)


def recorded(home):
    """This run's back-end ids in the orphans record of the home's settings file, by key."""
    return {key: int(value) for key, value in (line.split("=", 1) for line in orphans_lines(home.read_ini()))
            if key in ("sbcl", "python")}


def log_value(lines, label):
    """The value logged after `label` (the rest of the line), or None."""
    for line in lines:
        if line.startswith(label):
            return line[len(label):].strip()
    return None


class Xvfb:
    """A private X server for tests that need a real display (boxes, screenshots)."""

    def __init__(self, size="1024x768x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Namespace:
    """A network namespace, loopback up, held open by a sleeping process; commands enter it
    with nsenter. With `mounts`, a mount namespace of its own too, where `setup` (shell
    lines) may mount; its files stay reachable through path() until close()."""

    def __init__(self, limit=30, mounts=False, setup=""):
        # The holder says when it is inside its namespace with loopback up. Until then nsenter
        # would enter the test's own namespace: a program started there, or loopback brought up
        # there while the program runs in the new one, never answers on 127.0.0.1.
        self.mounts = mounts
        script = "ip link set lo up && %s echo ready && exec sleep 300" % (setup + " &&" if setup else "")
        self.holder = subprocess.Popen(["unshare", "-n"] + (["-m", "--propagation", "private"] if mounts else []) +
                                       ["--", "sh", "-c", script], stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.holder.stdout], [], [], limit)
        if not ready or self.holder.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("no network namespace within %d s" % limit)

    def command(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n"] + (["-m"] if self.mounts else []) + ["--"] + argv

    def path(self, path):
        """The absolute `path` as the namespace's processes see it."""
        return "/proc/%d/root%s" % (self.holder.pid, path)

    def ip(self, *args):
        subprocess.run(self.command(["ip"] + list(args)), check=True, timeout=10)

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
