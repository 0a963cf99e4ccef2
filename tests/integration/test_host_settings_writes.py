# labels: host
"""How the whole program writes its settings file: an ordinary run rewrites it in Qt's form
and keeps the user's values; a write that does not complete (a nearly full disk, at start-up
or at quit) leaves the file exactly as it was and nothing beside it."""
import os
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

LONG_MS = 60000
NOT_WRITTEN = "settings file not written, kept as it was:  "
# The user's port and show switches, as a person leaves them.
USER_INI = "[AMM]\nport=18200\n\n[RLV26]\nshow=false\n\n[XIP]\nshow=false\n"
USER_LINES = ["[AMM]", "port=18200", "[RLV26]", "show=false", "[XIP]"]
HOME_SIZE_KIB = 64
PAGE_KIB = 4


def strays(directory):
    """Names beside the settings file that a write left: temporary files, copies, locks."""
    return sorted(name for name in os.listdir(directory) if name.startswith("rlv26.ini") and name != "rlv26.ini")


class SettingsWrites(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = hf.make_tree(os.path.join(self.home.dir, "inst"))

    def tearDown(self):
        self.home.cleanup()

    def test_ordinary_quit_writes_the_file_as_before(self):
        # What an ordinary run leaves: Qt's form of the file with the user's values, the port
        # added where it was missing, the orphans group gone, the file's mode and a link to it
        # kept, nothing else beside it.
        elsewhere = os.path.join(self.home.dir, "kept", "rlv26.ini")
        os.makedirs(os.path.dirname(elsewhere))
        cases = [("no file", None, None, "[AMM]\nport=9355\n"),
                 ("the user's file", USER_INI, None, USER_INI),
                 ("no port yet", "[XIP]\nshow=false\n", None, "[AMM]\nport=9355\n\n[XIP]\nshow=false\n"),
                 ("comments and blanks", "; mine\n[AMM]\nport = 18200\n", None, "[AMM]\nport=18200\n"),
                 ("a record left by a kill", USER_INI + "\n[orphans]\nsbcl=0\npython=0\n", None, USER_INI),
                 ("private mode", USER_INI, 0o600, USER_INI),
                 ("reached through a link", USER_INI, "link", USER_INI)]
        for name, text, how, expected in cases:
            with self.subTest(name):
                for path in (self.home.ini, elsewhere):
                    if os.path.lexists(path):
                        os.remove(path)
                target = self.home.ini
                if how == "link":
                    os.symlink(elsewhere, self.home.ini)
                    target = elsewhere
                if text is not None:
                    with open(target, "w") as f:
                        f.write(text)
                if isinstance(how, int):
                    os.chmod(target, how)
                with hf.backends_ended_afterwards(self.inst):
                    rc, lines = hf.run(self.home, self.inst)
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertFalse([line for line in lines if line.startswith(NOT_WRITTEN)], "\n".join(lines))
                self.assertIsNotNone(hf.log_value(lines, "starting xip process: "), "\n".join(lines))
                with open(target) as f:
                    self.assertEqual(expected, f.read())
                if isinstance(how, int):
                    self.assertEqual(how, stat.S_IMODE(os.stat(target).st_mode))
                if how == "link":
                    self.assertEqual(elsewhere, os.readlink(self.home.ini))
                    self.assertEqual([], strays(os.path.dirname(elsewhere)))
                self.assertEqual([], strays(self.home.home))

    def test_hand_written_values_qt_rewrites_differently_keep_the_backends(self):
        # Lines a person may write that Qt does not read back the same once it has written
        # them itself: the run still writes the file, both back-ends run and are recorded,
        # and the user's other lines stay.
        cases = [("a lone surrogate escape", "[mine]\ns=\\xd800\n", "[mine]\ns=\n"),
                 ("an empty list", "[mine]\nl=@Variant(\\0\\0\\0\\v\\0\\0\\0\\0)\n", "[mine]\nl=@Invalid()\n"),
                 ("a group without a name", "[]\nx=1\n", "[General]\nx=1\n")]
        for name, lines, kept in cases:
            with self.subTest(name):
                self.home.write_ini(USER_INI + "\n" + lines)
                with hf.backends_ended_afterwards(self.inst):
                    rc, out = hf.run(self.home, self.inst)
                self.assertEqual(0, rc, "\n".join(out))
                self.assertFalse([line for line in out if line.startswith(NOT_WRITTEN)], "\n".join(out))
                self.assertIsNotNone(hf.log_value(out, "starting xip process: "), "\n".join(out))
                after = self.home.read_ini()
                self.assertIn(kept, after)
                self.assertEqual([], [line for line in USER_LINES if line not in after.splitlines()], after)
                self.assertNotIn("[orphans]", after)
                self.assertEqual([], strays(self.home.home))

    def small_home(self):
        """A namespace whose HOME is a file system of HOME_SIZE_KIB, holding the user's file."""
        ns = hf.Namespace(mounts=True, setup="mount -t tmpfs -o size=%dk none %s" % (HOME_SIZE_KIB, self.home.home))
        self.addCleanup(ns.close)
        with open(ns.path(self.home.ini), "w") as f:
            f.write(USER_INI)
        return ns

    def fill(self, ns, leave_kib):
        """Fills the namespace's HOME until `leave_kib` KiB are free."""
        fs = os.statvfs(ns.path(self.home.home))
        size = fs.f_bavail * fs.f_frsize - leave_kib * 1024
        if size > 0:
            with open(ns.path(os.path.join(self.home.home, ".filler")), "ab") as f:
                f.write(b"\0" * size)
        fs = os.statvfs(ns.path(self.home.home))
        self.assertEqual(leave_kib * 1024, fs.f_bavail * fs.f_frsize)

    def test_nearly_full_home_keeps_the_users_lines(self):
        # HOME on a small file system, filled until a few KiB are free before the start or
        # once the back-ends are recorded: whichever write does not fit, the user's lines stay,
        # nothing is left beside the file, a write that failed is said once, and the back-ends
        # end with the program.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        # Qt's caches elsewhere, so what is free is what the settings writes meet.
        outside = {name: os.path.join(self.home.tmp, name) for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME",
                                                                          "XDG_CONFIG_HOME")}
        for when in ("start-up", "quit"):
            for free in (0, PAGE_KIB, 2 * PAGE_KIB, 4 * PAGE_KIB):
                with self.subTest(when=when, free_kib=free), hf.backends_ended_afterwards(self.inst):
                    ns = self.small_home()
                    if when == "start-up":
                        self.fill(ns, free)
                    proc = hf.start(self.home, self.inst, namespace=ns, env=outside)
                    with hf.killed_if_left_running(proc):
                        lines = hf.read_until(proc, "machine_port: ")
                        self.assertTrue(lines, "start-up never finished")
                        if when == "quit":
                            recorded = hf.wait_until(lambda: "python=" in open(ns.path(self.home.ini)).read(), 10)
                            self.assertTrue(recorded, "\n".join(lines))
                            self.fill(ns, free)
                        with open(ns.path(self.home.ini)) as f:
                            running = f.read().splitlines()
                        self.assertEqual([], [line for line in USER_LINES if line not in running], "while it runs")
                        os.kill(proc.pid, signal.SIGTERM)
                        rc, rest = hf.finish(proc)
                    lines += rest
                    self.assertEqual(0, rc, "\n".join(lines))
                    with open(ns.path(self.home.ini)) as f:
                        after = f.read()
                    # Whole as the user left it; or, where the last write failed, as the
                    # write before left it, with the record the next start clears.
                    self.assertTrue(after == USER_INI or after.startswith(USER_INI + "\n[orphans]\n"),
                                    after + "\n".join(lines))
                    self.assertEqual([], strays(ns.path(self.home.home)))
                    failures = len([line for line in lines if line.startswith(NOT_WRITTEN)])
                    self.assertLessEqual(failures, 1, "\n".join(lines))
                    if after != USER_INI:
                        self.assertEqual(1, failures, "\n".join(lines))
                    self.assertTrue(hf.wait_until(lambda: not hf.backend_processes(self.inst), 10),
                                    "back-ends left running")
                    ns.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
