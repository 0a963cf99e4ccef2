# labels: host
"""The whole host program on odd settings files and values: files that are no regular file,
files and homes that cannot be written, no home at all, machine port values."""
import contextlib
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

NOT_STARTED = "back-ends not started, not recordable:  "
LONG_MS = 60000
# Qt cannot decode this value (a list of 2^31-1 entries): reading it throws.
UNREADABLE = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)"
# The sanitizer runtime would end the program at the impossible allocation, where the C
# library returns null and Qt throws: the failure the program has to survive.
SANITIZER = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))}


def recorded_ids(home):
    """The ids of the back-ends in the orphans record."""
    return [pid for pid in hf.recorded(home).values() if pid]


WEB_QML = """import QtQuick 2.15
import QtQuick.Window 2.15
import QtWebEngine 1.10
Window {
    visible: true; width: 320; height: 200
    WebEngineView { anchors.fill: parent; url: "data:text/html,<p>home</p>" }
    Timer { interval: 3000; running: true; onTriggered: Qt.quit() }
}
"""


def read_only(path):
    return "mount --bind %s %s && mount -o remount,bind,ro %s" % (path, path, path)


class HostSettings(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = hf.make_tree(os.path.join(self.home.dir, "inst"))

    def tearDown(self):
        self.home.cleanup()

    def run_program(self, **kwargs):
        with hf.backends_ended_afterwards(self.inst):
            rc, lines = hf.run(self.home, self.inst, **kwargs)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertTrue(hf.wait_until(lambda: not hf.backend_processes(self.inst), 10), "back-ends left running")
        return lines

    def test_what_is_no_regular_file_is_neither_read_nor_replaced(self):
        # A FIFO would block the start for ever, deaf to signals; a device reached through a
        # link must not be replaced by a regular file.
        node = os.path.join(self.home.dir, "node")
        cases = [("fifo", lambda: os.mkfifo(self.home.ini), stat.S_ISFIFO, self.home.ini)]
        with contextlib.suppress(PermissionError):
            os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            cases.append(("link to a device", lambda: os.symlink(node, self.home.ini), stat.S_ISCHR, node))
        for name, make, kind, path in cases:
            with self.subTest(name):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.home.ini)
                make()
                lines = self.run_program(limit=30)
                self.assertIn('settings file is not a regular file, not used:  "%s"' % self.home.ini, lines)
                self.assertIn("machine_port:  9355", lines)
                self.assertIn(NOT_STARTED + '"settings file not used"', lines)
                self.assertTrue(kind(os.stat(path).st_mode), name)

    def test_unreadable_value_in_a_file_that_cannot_be_rewritten(self):
        text = "[AMM]\nport=%s\n\n[RLV26]\nshow=false\n\n[XIP]\nshow=false\n" % UNREADABLE
        for name, target in (("read-only file", self.home.ini), ("read-only home", self.home.home)):
            with self.subTest(name):
                self.home.write_ini(text)
                lines = self.run_program(setup=read_only(target), mounts=True, env=SANITIZER)
                self.assertIn("machine_port:  9355", lines)
                self.assertEqual(1, len([line for line in lines if line.startswith("settings value unreadable")]),
                                 "\n".join(lines))
                self.assertIn('settings file cannot be rewritten, used without them for this run:  "%s"'
                              % self.home.ini, lines)
                self.assertFalse([line for line in lines if "set aside" in line or "kept as" in line])
                # The other values were read: both back-ends hidden.
                self.assertFalse([line for line in lines if line.startswith("backend-output")], "\n".join(lines))
                self.assertEqual(text, self.home.read_ini())
                # No copy kept and no probe left beside it.
                self.assertEqual([], [f for f in os.listdir(self.home.home) if f.startswith("rlv26.ini.")])

    def test_lock_file_beside_the_settings_file(self):
        # Qt locks the settings file through rlv26.ini.lock for every write. What is no
        # regular file there, or a lock that stays held, must not hold up the start nor leave
        # a back-end running that no record names; a stale lock is Qt's to clear.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        lock = self.home.ini + ".lock"

        def garbage(age):
            with open(lock, "w") as f:
                f.write("no lock of Qt's\n")
            then = time.time() - age
            os.utime(lock, (then, then))

        cases = [("directory", lambda: os.mkdir(lock), False),
                 ("dangling link", lambda: os.symlink(os.path.join(self.home.dir, "missing"), lock), False),
                 ("fifo", lambda: os.mkfifo(lock), False),
                 ("garbage just written", lambda: garbage(0), False),
                 ("garbage an hour old", lambda: garbage(3600), True)]
        for name, make, started in cases:
            with self.subTest(name), hf.backends_ended_afterwards(self.inst):
                subprocess.run(["rm", "-rf", lock], check=True)
                self.home.write_ini("[AMM]\nport=9355\n")
                make()
                proc = hf.start(self.home, self.inst)
                with hf.killed_if_left_running(proc):
                    lines = hf.read_until(proc, "machine_port: ")
                    self.assertTrue(lines, "start-up never finished")
                    if started:
                        self.assertTrue(hf.wait_until(lambda: len(recorded_ids(self.home)) == 2), "never recorded")
                    # Whatever runs is recorded (once a back-end's own short-lived helpers,
                    # such as the stand-in's mv, have ended).
                    def recorded_and_running():
                        return sorted(recorded_ids(self.home)), sorted(hf.backend_processes(self.inst))
                    hf.wait_until(lambda: len(set(map(tuple, recorded_and_running()))) == 1)
                    self.assertEqual(*recorded_and_running())
                    os.kill(proc.pid, signal.SIGTERM)
                    rc, rest = hf.finish(proc, limit=20)
                lines += rest
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertEqual(started, hf.log_value(lines, "starting srv process: ") is not None, "\n".join(lines))
                # The file read, whether or not the run may write it; never its copy in memory.
                self.assertIn('settings:  "%s"' % self.home.ini, lines)
                if not started:
                    self.assertIn(NOT_STARTED + '"settings file not used"', lines)
                self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())
                self.assertTrue(hf.wait_until(lambda: not hf.backend_processes(self.inst), 10), "back-ends left running")

    def test_bytes_that_are_not_utf8_are_kept_before_a_rewrite(self):
        # A Latin-1 value in a group the program never reads: the first write turns it into
        # U+FFFD, so the original is kept beside the file first. UTF-8 stays as it is.
        latin1 = b"[AMM]\nport=9355\n\n[user]\nowner=J\xf6rg\n"
        utf8 = b"[AMM]\nport=9355\n\n[user]\nowner=J\xc3\xb6rg\n"
        for text, copied in ((utf8, False), (latin1, True)):
            with self.subTest(copied=copied):
                with open(self.home.ini, "wb") as f:
                    f.write(text)
                lines = self.run_program()
                self.assertIsNotNone(hf.log_value(lines, "starting xip process: "), "\n".join(lines))
                self.assertFalse([line for line in lines if line.startswith(NOT_STARTED)], "\n".join(lines))
                kept = self.home.ini + ".unreadable"
                if copied:
                    self.assertIn('settings file is not all UTF-8, the original kept as:  "%s"' % kept, lines)
                    with open(kept, "rb") as f:
                        self.assertEqual(text, f.read())
                    # What the next start finds is UTF-8: no second copy.
                    self.run_program()
                    self.assertEqual(["rlv26.ini", "rlv26.ini.unreadable"], sorted(
                        f for f in os.listdir(self.home.home) if f.startswith("rlv26.ini")))
                else:
                    self.assertFalse(os.path.exists(kept))
                    with open(self.home.ini, "rb") as f:
                        self.assertEqual(text, f.read())

    def test_no_home_directory_writes_nothing_into_the_root(self):
        # The password entry's home stands in, in a mount namespace where it is a scratch
        # file system; the root must get nothing.
        home = os.path.expanduser("~root") if os.getuid() == 0 else None
        if not home or not os.path.isdir(home):
            self.skipTest("needs root's home directory to mount over")
        # Qt's caches included: without HOME, Qt takes "/" for it.
        stray = [path for path in ("/rlv26.ini", "/.rlv26.lock", "/.cache", "/.local") if not os.path.lexists(path)]
        self.addCleanup(lambda: [subprocess.run(["rm", "-rf", path], check=False) for path in stray])
        for name, env in (("empty", {"HOME": ""}), ("unset", None)):
            with self.subTest(name):
                environment = self.home.env()
                environment.update(env or {})
                if env is None:
                    del environment["HOME"]
                command = hf.namespace_command([hf.PROGRAM, "--inst", self.inst],
                                               "mount -t tmpfs none %s" % home, mounts=True)
                with hf.backends_ended_afterwards(self.inst):
                    proc = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
                    rc, lines = hf.finish(proc)
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertIn('settings:  "%s/rlv26.ini"' % home, lines)
                for left in stray:
                    self.assertFalse(os.path.lexists(left), left)

    def test_odd_home_directories_keep_nothing_on_disk(self):
        # HOME naming the root, a password entry whose home is the root (HOME unset), HOME
        # naming a directory that does not exist: the program runs on defaults with a
        # warning, and nothing appears in the root, in the current directory or in place of
        # the missing home: no settings file, no lock file, no cache of Qt's (QML, web engine).
        if os.getuid() != 0:
            self.skipTest("needs root to mount a password file whose entry has the root as home")
        rootless = os.path.join(self.home.dir, "passwd")
        with open("/etc/passwd") as f, open(rootless, "w") as out:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[2] == "0":
                    fields[5] = "/"
                out.write(":".join(fields) + "\n")
        # A window with a web view, whose profile keeps a cache and storage of its own.
        hf.make_tree(self.inst, qml=WEB_QML)
        missing = os.path.join(self.home.dir, "gone", "home")
        watched = ("/rlv26.ini", "/.rlv26.lock", "/.cache", "/.local", "/.config", "/.pki")
        stray = [path for path in watched if not os.path.lexists(path)]

        def remove_stray():
            for path in stray:
                subprocess.run(["rm", "-rf", path], check=False)
        self.addCleanup(remove_stray)
        cases = [("HOME is the root", {"HOME": "/"}, ""),
                 ("HOME unset, password entry's home the root", None, "mount --bind %s /etc/passwd" % rootless),
                 ("HOME missing", {"HOME": missing}, "")]
        for name, home, setup in cases:
            with self.subTest(name):
                remove_stray()
                cwd = os.path.join(self.home.dir, "cwd")
                os.makedirs(cwd, exist_ok=True)
                environment = self.home.env()
                environment.update(home or {})
                if home is None:
                    del environment["HOME"]
                command = hf.namespace_command([os.path.abspath(hf.PROGRAM), "--inst", self.inst],
                                               " && ".join(filter(None, [setup, "cd %s" % cwd])), mounts=True)
                with hf.backends_ended_afterwards(self.inst):
                    proc = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
                    rc, lines = hf.finish(proc)
                self.assertEqual([], [path for path in stray if os.path.lexists(path)])
                self.assertFalse(os.path.lexists(os.path.dirname(missing)))
                self.assertEqual([], os.listdir(cwd))
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertTrue([line for line in lines if line.startswith("home directory not used: ")],
                                "\n".join(lines))
                self.assertIn('settings:  ""', lines)  # no file at all, nor a copy's name
                self.assertIn("machine_port:  9355", lines)

    def test_machine_port_values_that_name_no_port(self):
        for value in ("0", "", "abc", "0x2000", "-1", "65536", "70000"):
            with self.subTest(value=value):
                self.home.write_ini("[AMM]\nport=%s\n" % value)
                lines = self.run_program()
                self.assertIn("machine_port:  9355", lines)
                self.assertEqual(1, len([line for line in lines if line.startswith("settings AMM/port is no port")]),
                                 "\n".join(lines))
                self.assertFalse([line for line in lines if "bind" in line.lower()], "\n".join(lines))
                self.assertEqual("[AMM]\nport=%s\n" % value, self.home.read_ini())


if __name__ == "__main__":
    unittest.main(verbosity=2)
