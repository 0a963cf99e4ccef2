# labels: host
"""The whole host program: start-up log, settings file, single instance, back-ends."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

STARTUP_LABELS = [
    "host name: ", "Inst dir: ", "data dir: ", "bin dir: ", "temp dir: ", "lib dir: ", "xip dir: ",
    "res dir: ", "settings: ", "using core:", "using init:", "srv: ", "starting srv process: ", "xip: ",
    "starting xip process: ", "machine_port: ", "i18n/locale: ", "using translation folder: ",
]


class HostProgram(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = hf.make_tree(os.path.join(self.home.dir, "inst"))

    def tearDown(self):
        self.home.cleanup()

    def labels_in_order(self, lines):
        positions = []
        for label in STARTUP_LABELS:
            found = [i for i, line in enumerate(lines) if line.startswith(label)]
            self.assertTrue(found, "no line %r in:\n%s" % (label, "\n".join(lines)))
            positions.append(found[0])
        self.assertEqual(sorted(positions), positions, "\n".join(lines))

    def test_normal_run_logs_in_order_and_leaves_only_the_port(self):
        rc, lines = hf.run(self.home, self.inst)
        self.assertEqual(0, rc, "\n".join(lines))
        self.labels_in_order(lines)
        self.assertRegex(lines[0], r'^"\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4}"$')
        inst = os.path.realpath(self.inst)
        self.assertIn('Inst dir:  "%s"' % inst, lines)
        self.assertIn('lib dir:  "%s/rlv26"' % inst, lines)
        self.assertIn('res dir:  "%s/qml"' % inst, lines)
        self.assertIn('temp dir:  "%s"' % self.home.tmp, lines)
        self.assertIn('settings:  "%s"' % self.home.ini, lines)
        self.assertIn("machine_port:  9355", lines)
        self.assertIn('failed to load qm for locale:  "C"', lines)
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

        # Both back-ends got their directory, environment and arguments, and are gone.
        srv = hf.backend_report(self.inst, "sbcl/sbcl.exe")
        xip = hf.backend_report(self.inst, "python/python.exe")
        self.assertEqual([inst + "/rlv26", "HOME=%s/home" % inst, "SBCL_HOME=%s/sbcl" % inst, "arg=--noinform",
                          "arg=--core", "arg=%s/sbcl/sbcl.core" % inst, "arg=--load",
                          "arg=%s/rlv26/loader.lisp" % inst], srv)
        self.assertEqual([inst + "/xip", "HOME=%s/home" % inst, "SBCL_HOME=%s/sbcl" % inst,
                          "arg=%s/xip/aio.py" % inst], xip)
        for label in ("starting srv process: ", "starting xip process: "):
            pid = int(hf.log_value(lines, label))
            self.assertGreater(pid, 1)
            self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10), label)
        # Shown back-ends write to the host's output.
        self.assertTrue(any(line.startswith("backend-output") for line in lines))

    def test_user_settings_are_kept_and_hidden_backends_stay_quiet(self):
        text = "[AMM]\nport=18123\n\n[RLV26]\nshow=false\n\n[XIP]\nshow=false\n"
        self.home.write_ini(text)
        rc, lines = hf.run(self.home, self.inst)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("machine_port:  18123", lines)
        self.assertFalse([line for line in lines if line.startswith("backend-output")], "\n".join(lines))
        self.assertEqual(text, self.home.read_ini())

    def test_german_user_gets_the_translation_and_an_unchanged_log(self):
        shutil.copy(os.path.join(hf.BUILD, "inst", "translations", "tk93.de.qm"),
                    os.path.join(self.inst, "translations"))
        rc, lines = hf.finish(hf.start(self.home, self.inst, lang="de_DE.UTF-8"))
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertRegex(lines[0], r'^"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) '
                                   r'\d{1,2} \d\d:\d\d:\d\d \d{4}"$')
        self.assertIn('i18n/locale:  "de_DE"', lines)
        self.assertFalse([line for line in lines if line.startswith("failed to load qm")], "\n".join(lines))

    def test_missing_backend_gives_box_and_id_zero(self):
        # Under Xvfb, so the two boxes can be found and closed.
        os.remove(os.path.join(self.inst, "sbcl", "sbcl.exe"))
        os.remove(os.path.join(self.inst, "python", "python.exe"))
        x = hf.Xvfb()
        try:
            proc = hf.start(self.home, self.inst, display=x.display)
            for n in range(2):
                self.assertTrue(close_box(x.display), "no box 'Fatal' %d" % n)
            rc, lines = hf.finish(proc)
        finally:
            x.close()
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("starting srv process:  0", lines)
        self.assertIn("starting xip process:  0", lines)
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_second_instance_gets_the_box_and_status_255_whatever_its_tmpdir(self):
        # The same user and HOME with the temporary directory of the first instance, another
        # one, and one where nothing can be created.
        long_inst = hf.make_tree(os.path.join(self.home.dir, "long"), quit_ms=60000)
        first = hf.start(self.home, long_inst)
        try:
            self.assertTrue(hf.wait_until(lambda: fully_recorded(self.home)), "first never started")
            before = self.home.read_ini()
            backends = recorded_ids(before)
            other_tmp = os.path.join(self.home.dir, "other-tmp")
            os.makedirs(other_tmp)
            for tmp in (self.home.tmp, other_tmp, "/proc"):
                with self.subTest(tmpdir=tmp):
                    # A display of its own for each box, as for a single one.
                    x = hf.Xvfb()
                    try:
                        second = hf.start(self.home, self.inst, display=x.display, env={"TMPDIR": tmp})
                        boxed = close_box(x.display)
                        if not boxed:
                            os.killpg(second.pid, signal.SIGKILL)
                        rc, lines = hf.finish(second)
                    finally:
                        x.close()
                    self.assertTrue(boxed, "no box 'Fatal'; the second instance's log:\n" + "\n".join(lines))
                    self.assertEqual(255, rc, "\n".join(lines))
                    self.assertEqual([], [line for line in lines if not line.startswith("QStandardPaths")])
                    self.assertEqual(before, self.home.read_ini())
                    self.assertIsNone(first.poll())
                    for name, pid in backends.items():
                        self.assertFalse(hf.process_ended(pid), name)
        finally:
            # The back-ends run in groups of their own and hold the output pipe.
            with hf.backends_ended_afterwards(long_inst):
                os.killpg(first.pid, signal.SIGKILL)
                first.wait()
            first.communicate()

    def test_unwritable_tmpdir_is_no_second_instance(self):
        rc, lines = hf.run(self.home, self.inst, env={"TMPDIR": "/proc"})
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn('temp dir:  "/proc"', lines)
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_terminating_signals_shut_down_as_closing_the_window_does(self):
        hf.make_tree(self.inst, quit_ms=60000)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = hf.start(self.home, self.inst)
                with hf.killed_if_left_running(proc):
                    ids = hf.wait_until(lambda: recorded_ids(self.home.read_ini() or ""))
                    self.assertTrue(ids, "never recorded its back-ends")
                    # The namespace's shell has exec'ed the program: its id is the session leader's.
                    os.kill(proc.pid, sig)
                    rc, lines = hf.finish(proc)
                self.assertEqual(0, rc, "\n".join(lines))
                for name, pid in ids.items():
                    self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10), name)
                self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_signal_while_a_start_up_box_waits_ends_the_program_cleanly(self):
        # Under the offscreen platform nobody can close the box; the signal ends its loop,
        # start-up finishes and the program shuts down without running its event loop.
        hf.make_tree(self.inst, quit_ms=60000)
        os.remove(os.path.join(self.inst, "python", "python.exe"))
        proc = hf.start(self.home, self.inst)
        with hf.killed_if_left_running(proc):
            self.assertTrue(hf.wait_until(lambda: hf.backend_report(self.inst, "sbcl/sbcl.exe")), "srv never started")
            time.sleep(0.5)  # the box for the xip back-end follows at once
            os.kill(proc.pid, signal.SIGTERM)
            rc, lines = hf.finish(proc)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn("starting xip process:  0", lines)
        pid = int(hf.log_value(lines, "starting srv process: "))
        self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10))
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_descriptor_limit_is_raised_to_the_hard_limit(self):
        hf.make_tree(self.inst, quit_ms=60000)
        proc = hf.start(self.home, self.inst, setup="ulimit -Sn 256")

        def limits():
            with open("/proc/%d/limits" % proc.pid) as f:
                return next(line for line in f if line.startswith("Max open files")).split()[3:5]

        with hf.killed_if_left_running(proc):
            self.assertTrue(hf.wait_until(lambda: recorded_ids(self.home.read_ini() or "")), "never started")
            # Raised once the back-ends have started with the limit as it was.
            hf.wait_until(lambda: limits()[0] != "256")
            soft, hard = limits()
            os.kill(proc.pid, signal.SIGTERM)
            rc, lines = hf.finish(proc)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertGreater(int(hard), 256)
        self.assertEqual(hard, soft)

    def test_exit_status_of_the_event_loop_is_the_programs(self):
        hf.make_tree(self.inst, qml=EXIT_QML % 3)
        rc, lines = hf.run(self.home, self.inst)
        self.assertEqual(3, rc, "\n".join(lines))
        for label in ("starting srv process: ", "starting xip process: "):
            pid = int(hf.log_value(lines, label))
            self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10), label)
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_unknown_option_gives_the_box_and_start_up_goes_on(self):
        other = hf.make_tree(os.path.join(self.home.dir, "other"))
        x = hf.Xvfb()
        try:
            proc = hf.start(self.home, self.inst, extra_args=["--no-such-option", "--inst", other], display=x.display)
            self.assertTrue(close_box(x.display), "no box 'Fatal'")
            rc, lines = hf.finish(proc)
        finally:
            x.close()
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn('Inst dir:  "%s"' % os.path.realpath(other), lines)
        self.assertIsNotNone(hf.backend_report(other, "python/python.exe"))

    def test_unreadable_settings_value_starts_on_defaults(self):
        # Qt cannot decode this value (a list of 2^31-1 entries): reading it throws. In a
        # group of its own it is met only when the back-ends are being recorded; as the port
        # it is met at once.
        unreadable = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)"
        kept = "[RLV26]\nshow=false\n\n[XIP]\nshow=false\n"
        cases = [("another group", "[AMM]\nport=18124\n\n" + kept + "\n[junk]\nx=%s\n" % unreadable, 18124,
                  "[AMM]\nport=18124\n\n" + kept),
                 ("the port", "[AMM]\nport=%s\n\n" % unreadable + kept, 9355, "[AMM]\nport=9355\n\n" + kept)]
        # The sanitizer runtime would end the program at the impossible allocation, where the
        # C library returns null and Qt throws: the failure the program has to survive.
        sanitizer = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                             "allocator_may_return_null=1"]))}
        # The second repair keeps its copy beside the first one's.
        for (name, text, port, after), copy in zip(cases, (".unreadable", ".unreadable-2")):
            with self.subTest(name):
                self.home.write_ini(text)
                rc, lines = hf.run(self.home, self.inst, env=sanitizer)
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertIn("machine_port:  %d" % port, lines)
                self.assertEqual(1, len([line for line in lines if line.startswith("settings value unreadable")]),
                                 "\n".join(lines))
                self.assertFalse([line for line in lines if line.startswith("backend-output")], "\n".join(lines))
                for label in ("starting srv process: ", "starting xip process: "):
                    pid = int(hf.log_value(lines, label))
                    self.assertGreater(pid, 1)
                    self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10), label)
                self.assertEqual(after, self.home.read_ini())
                with open(self.home.ini + copy) as f:
                    self.assertEqual(text, f.read())

    def test_interpreter_named_without_a_directory_is_found_on_the_path(self):
        with open(os.path.join(self.inst, "xip", "aio.py"), "w") as f:
            f.write(AIO_PY)
        self.home.write_ini("[XIP]\npython=python3\n")
        rc, lines = hf.run(self.home, self.inst, env={"PATH": "/nonexistent:" + os.environ["PATH"]})
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn('xip:  "python3" "%s/xip/aio.py"' % os.path.realpath(self.inst), lines)
        pid = int(hf.log_value(lines, "starting xip process: "))
        self.assertGreater(pid, 1)
        self.assertEqual([os.path.realpath(self.inst) + "/xip", "HOME=%s/home" % os.path.realpath(self.inst)],
                         hf.backend_report(self.inst, "xip/aio.py"))
        self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10))

    def test_killed_instance_blocks_nothing_and_its_backends_are_ended(self):
        hf.make_tree(self.inst, quit_ms=60000)
        first = hf.start(self.home, self.inst)
        try:
            self.assertTrue(hf.wait_until(lambda: fully_recorded(self.home)), "first never started")
            ini = self.home.read_ini()
            hf.make_tree(self.inst, quit_ms=1500)
            # The namespace's shell has exec'ed the program: its id is the session leader's.
            os.kill(first.pid, signal.SIGKILL)
            first.wait(timeout=20)
            first.stdout.close()  # the left-over back-ends still hold its other end
        except BaseException:
            with hf.backends_ended_afterwards(self.inst):
                os.killpg(first.pid, signal.SIGKILL)
            raise
        old = recorded_ids(ini)
        self.assertEqual({"sbcl", "python"}, set(old))
        for pid in old.values():
            self.assertFalse(hf.process_ended(pid))

        rc, lines = hf.run(self.home, self.inst)
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertEqual(["sbcl kill: %d  with:  1" % old["python"], "sbcl kill: %d  with:  1" % old["sbcl"]],
                         [line for line in lines if line.startswith("sbcl kill:")])
        for pid in old.values():
            self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10))
        fresh = int(hf.log_value(lines, "starting srv process: "))
        self.assertNotIn(fresh, old.values())
        self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_recorded_ids_that_are_not_our_backends_are_left_alone(self):
        stranger = subprocess.Popen(["sleep", "60"])
        try:
            self.home.write_ini("[orphans]\npython=%d\nsbcl=-1\n" % stranger.pid)
            rc, lines = hf.run(self.home, self.inst)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertEqual(["sbcl kill: %d  with:  0" % stranger.pid, "sbcl kill: -1  with:  0"],
                             [line for line in lines if line.startswith("sbcl kill:")])
            self.assertIsNone(stranger.poll())
            self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())
        finally:
            stranger.kill()
            stranger.wait()


def fully_recorded(home):
    """Whether both back-ends are recorded: each is recorded as soon as it has started."""
    ids = recorded_ids(home.read_ini() or "")
    return len(ids) == 2 and all(ids.values())


def recorded_ids(ini):
    """The back-end ids of the settings file's orphans record, by key."""
    return {key: int(value) for key, value in
            (line.split("=") for line in ini.splitlines() if line.startswith(("sbcl=", "python=")))}


# A window that ends the event loop with a status of its own.
EXIT_QML = """import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    visible: true; width: 320; height: 120
    Timer { interval: 1000; running: true; onTriggered: Qt.exit(%d) }
}
"""

# The xip script for a real interpreter: reports where it runs, then waits like a back-end.
AIO_PY = """import os, sys, time
with open(__file__ + ".out.tmp", "w") as f:
    f.write(os.getcwd() + "\\nHOME=" + os.environ["HOME"] + "\\n")
os.rename(__file__ + ".out.tmp", __file__ + ".out")
time.sleep(300)
"""


def close_box(display, limit=30):
    """Finds the message box titled "Fatal" and presses its OK button with the keyboard."""
    env = dict(os.environ, DISPLAY=display)

    def find():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Fatal$"], env=env, capture_output=True,
                             text=True, timeout=10).stdout.split()
        return out[0] if out else None

    window = hf.wait_until(find, limit, 0.2)
    if not window:
        return False
    time.sleep(0.3)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=10, capture_output=True)
    # A real key stroke (XTEST) to the focused box; a synthetic one sent to the window would
    # also reach the next box as it opens.
    subprocess.run(["xdotool", "key", "Return"], env=env, timeout=10, capture_output=True)
    return hf.wait_until(lambda: find() != window, 10, 0.2) is not None


if __name__ == "__main__":
    unittest.main(verbosity=2)
