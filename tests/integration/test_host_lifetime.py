# labels: host
"""How the whole program ends: its output closed under it, its display gone. However it ends,
while it still runs its own code, its back-ends end with it and their record goes."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

LONG_MS = 60000
CLEAN_INI = "[AMM]\nport=9355\n"


class HostLifetime(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = hf.make_tree(os.path.join(self.home.dir, "inst"), quit_ms=LONG_MS)

    def tearDown(self):
        self.home.cleanup()

    def wait_recorded(self, proc, keys=("sbcl", "python")):
        ids = hf.wait_until(lambda: set(keys) <= set(k for k, v in hf.recorded(self.home).items() if v)
                            and hf.recorded(self.home))
        if not ids:
            os.killpg(proc.pid, signal.SIGKILL)
            self.fail("never recorded its back-ends")
        return ids

    def assert_ended_and_unrecorded(self, what):
        self.assertTrue(hf.wait_until(lambda: not hf.backend_processes(self.inst), 10),
                        "%s: back-ends left running: %s" % (what, hf.backend_processes(self.inst)))
        self.assertEqual(CLEAN_INI, self.home.read_ini(), what)

    def test_closed_output_never_ends_the_program(self):
        # `rlv26 2>&1 | tee log`, then Ctrl+C: the reader is gone before the program logs
        # the signal. Shown back-ends share the pipe and must not keep the program alive.
        with hf.backends_ended_afterwards(self.inst):
            reader, writer = os.pipe()
            proc = subprocess.Popen(hf.namespace_command([hf.PROGRAM, "--inst", self.inst]), env=self.home.env(),
                                    stdout=writer, stderr=writer, start_new_session=True)
            os.close(writer)
            with hf.killed_if_left_running(proc):
                self.wait_recorded(proc)
                os.close(reader)
                os.kill(proc.pid, signal.SIGINT)
                try:
                    rc = proc.wait(timeout=hf.RUN_LIMIT)
                except subprocess.TimeoutExpired:
                    self.fail("did not end on SIGINT with its output closed")
            self.assertEqual(0, rc, "ended by signal %d" % -rc if rc < 0 else rc)
            self.assert_ended_and_unrecorded("output closed")

    def test_lost_display_runs_the_shut_down(self):
        # The X server ends under a running program (logout, a dropped ssh -X or VNC
        # session): Qt ends the process with exit(). Also while a start-up box waits.
        # The shut-down runs once: each back-end's group is sent its SIGKILL once (traced).
        cases = [("window shown", None, ("sbcl", "python")),
                 ("box of a failed launch waiting", "python/python.exe", ("sbcl",))]
        trace = os.path.join(self.home.dir, "signals.trace")
        for name, missing, keys in cases:
            with self.subTest(name), hf.backends_ended_afterwards(self.inst):
                hf.make_tree(self.inst, quit_ms=LONG_MS)
                self.home.write_ini(CLEAN_INI)
                if missing:
                    os.remove(os.path.join(self.inst, missing))
                x = hf.Xvfb()
                try:
                    proc = hf.start(self.home, self.inst, display=x.display,
                                    wrapper=["strace", "-f", "-qq", "-e", "trace=kill", "-e", "signal=none",
                                             "-o", trace])
                    ids = self.wait_recorded(proc, keys)
                finally:
                    x.close()
                with hf.killed_if_left_running(proc):
                    # Left running, the back-ends would hold its output open: wait for the
                    # program itself, then for them.
                    rc = proc.wait(timeout=hf.RUN_LIMIT)
                self.assert_ended_and_unrecorded(name)
                rc, lines = hf.finish(proc)
                self.assertTrue(any("X11 connection broke" in line for line in lines), "\n".join(lines))
                self.assertGreaterEqual(rc, 0, "ended by a signal:\n" + "\n".join(lines))
                with open(trace) as f:
                    calls = f.read()
                for key in keys:
                    self.assertEqual(1, calls.count("kill(-%d, SIGKILL)" % ids[key]), key + ":\n" + calls)


if __name__ == "__main__":
    unittest.main(verbosity=2)
