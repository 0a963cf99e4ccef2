# labels: host
"""The whole host program and its back-ends: process groups, the record of running back-ends
and who may act on it, the single-instance lock, how back-ends are found and started."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

LONG_MS = 60000
# Back-ends that could not be recorded: not started, or ended once the record failed.
NOT_STARTED = "back-ends not started, not recordable:  "
NOT_RECORDED = "back-ends not recorded, ended:  "


def remove_path(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.remove(path)
    elif os.path.isdir(path):
        os.rmdir(path)


class HostBackends(unittest.TestCase):
    def setUp(self):
        self.home = hf.Home()
        self.inst = os.path.join(self.home.dir, "inst")

    def tearDown(self):
        self.home.cleanup()

    def start_long(self, home=None, inst=None, until=lambda: True, **kwargs):
        """Starts an instance that runs until ended; returns it once its back-ends are recorded
        (and `until` holds)."""
        home = home or self.home
        proc = hf.start(home, inst or self.inst, **kwargs)
        try:
            started = hf.wait_until(lambda: len(hf.recorded(home)) == 2 and all(hf.recorded(home).values()) and until())
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            raise
        if not started:
            os.killpg(proc.pid, signal.SIGKILL)
            self.fail("never recorded its back-ends:\n" + proc.communicate()[0])
        return proc

    def kill_host(self, proc):
        # The namespace's shell has exec'ed the program: its id is the session leader's.
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=20)
        proc.stdout.close()  # the left-over back-ends still hold its other end

    def assert_all_end(self, inst, what):
        self.assertTrue(hf.wait_until(lambda: not hf.backend_processes(inst), 10),
                        "%s: left running: %s" % (what, hf.backend_processes(inst)))

    def test_hand_edited_settings_files_keep_both_backends_recorded(self):
        # Shapes a person's editor leaves in the file: each is read, and the record still
        # names both back-ends while they run. A plain UTF-8 file is rewritten in Qt's form
        # with nothing set aside, and the user's own values survive it.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        own = "[mine]\nowner=J\u00f6rg \u65e5\u672c\n"
        cases = [("hash comment", b"# my settings\n[AMM]\nport=18125\n", 18125, ()),
                 ("semicolon comment", b"; my settings\n[AMM]\nport=18125\n", 18125, ()),
                 ("UTF-8 byte order mark", b"\xef\xbb\xbf[AMM]\nport=18125\n", 18125, ()),
                 ("line without equals sign", b"[AMM]\nport=18125\nstray line\n", 18125, ()),
                 ("header without bracket", b"[XIP\nshow=true\n[AMM]\nport=18125\n", 18125, ()),
                 ("CRLF line ends", b"[AMM]\r\nport=18125\r\n", 18125, ()),
                 ("blanks around equals sign", b"[AMM]\nport = 18125\n", 18125, ()),
                 ("a group of the user's own, UTF-8 values", ("[AMM]\nport=18125\n\n" + own).encode(), 18125,
                  own.splitlines()),
                 ("saved by a Windows editor", ("\ufeff; mine\r\n[AMM]\r\nport = 18125\r\n\r\n" +
                                                own.replace("=", " = ").replace("\n", "\r\n")).encode(), 18125,
                  own.splitlines()),
                 ("empty file", b"", 9355, ()),
                 ("no file (first start)", None, 9355, ())]
        for name, text, port, survivors in cases:
            with self.subTest(name), hf.backends_ended_afterwards(self.inst):
                for stale in os.listdir(self.home.home):
                    if stale.startswith("rlv26.ini"):
                        os.remove(os.path.join(self.home.home, stale))
                if text is not None:
                    with open(self.home.ini, "wb") as f:
                        f.write(text)
                proc = self.start_long()
                with hf.killed_if_left_running(proc):
                    ids = hf.recorded(self.home)
                    # Give a failed record the time to end them.
                    time.sleep(1)
                    for key, pid in ids.items():
                        self.assertIn(pid, hf.backend_processes(self.inst), key)
                    self.assertEqual(ids, hf.recorded(self.home))
                    os.kill(proc.pid, signal.SIGTERM)
                    rc, lines = hf.finish(proc)
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertIn("machine_port:  %d" % port, lines)
                self.assertEqual([ids["sbcl"], ids["python"]],
                                 [int(hf.log_value(lines, label)) for label in ("starting srv process: ",
                                                                               "starting xip process: ")])
                self.assertFalse([line for line in lines if line.startswith((NOT_STARTED, NOT_RECORDED))],
                                 "\n".join(lines))
                self.assert_all_end(self.inst, name)
                self.assertEqual({}, hf.recorded(self.home))
                after = self.home.read_ini().splitlines()
                for line in ["port=%d" % port] + list(survivors):
                    self.assertIn(line, after)
                self.assertEqual(["rlv26.ini"], [f for f in os.listdir(self.home.home) if f.startswith("rlv26.ini")])

    def test_what_a_backend_started_ends_with_it_at_quit_and_after_a_kill(self):
        hf.make_tree(self.inst, quit_ms=LONG_MS, backend=hf.FORKING_BACKEND_SH)
        with hf.backends_ended_afterwards(self.inst):
            proc = self.start_long()
            with hf.killed_if_left_running(proc):
                # Each back-end and the helper it started.
                self.assertTrue(hf.wait_until(lambda: len(hf.backend_processes(self.inst)) == 4))
                os.kill(proc.pid, signal.SIGTERM)
                rc, lines = hf.finish(proc)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assert_all_end(self.inst, "after quit")

            proc = self.start_long()
            self.assertTrue(hf.wait_until(lambda: len(hf.backend_processes(self.inst)) == 4))
            self.kill_host(proc)
            self.assertEqual(4, len(hf.backend_processes(self.inst)))
            hf.make_tree(self.inst, quit_ms=1500)
            rc, lines = hf.run(self.home, self.inst)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertEqual(2, len([line for line in lines if line.endswith(" with:  1")]), "\n".join(lines))
            self.assert_all_end(self.inst, "after a kill and a restart")

    def test_unusable_lock_path_never_acts_on_the_record(self):
        # A directory, or a link to one, still guards: the second start gets the box (under
        # the offscreen platform nobody closes it) and touches nothing.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        lock = os.path.join(self.home.home, ".rlv26.lock")
        os.makedirs(os.path.join(self.home.dir, "lockdir"))
        for name, make in (("directory", lambda: os.makedirs(lock)),
                           ("link to a directory", lambda: os.symlink(os.path.join(self.home.dir, "lockdir"), lock))):
            with self.subTest(name), hf.backends_ended_afterwards(self.inst):
                remove_path(lock)
                make()
                first = self.start_long()
                try:
                    before = self.home.read_ini()
                    second = hf.start(self.home, self.inst)
                    with hf.killed_if_left_running(second):
                        time.sleep(4)  # long enough for a start to reach its back-ends
                        self.assertIsNone(second.poll(), second.stdout.read() if second.poll() is not None else "")
                        os.killpg(second.pid, signal.SIGKILL)
                        _, lines = hf.finish(second)
                    # Only what the platform itself says about the box.
                    self.assertEqual([], [line for line in lines if not line.startswith(
                        ("QStandardPaths", "This plugin does not support"))])
                    self.assertEqual(before, self.home.read_ini())
                    self.assertEqual(4 - 2, len([p for p in hf.recorded(self.home).values()
                                                 if not hf.process_ended(p)]))
                finally:
                    os.killpg(first.pid, signal.SIGTERM)
                    hf.finish(first)
                self.assert_all_end(self.inst, name)

        # A lock that cannot be opened at all leaves the start unguarded: the record, and the
        # live back-end it names, are left as they are; its own back-ends are not kept.
        remove_path(lock)
        os.symlink(os.path.join(self.home.dir, "missing", "lock"), lock)
        hf.make_tree(self.inst, quit_ms=1500)
        stranger = subprocess.Popen(["sleep", "60"], env={"HOME": os.path.realpath(self.inst) + "/home",
                                                          "SBCL_HOME": os.path.realpath(self.inst) + "/sbcl"})
        try:
            self.home.write_ini("[orphans]\npython=%d\nsbcl=%d\n" % (stranger.pid, stranger.pid))
            before = self.home.read_ini()
            rc, lines = hf.run(self.home, self.inst)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertIn(NOT_STARTED + '"no single instance lock"', lines)
            self.assertIsNone(hf.log_value(lines, "starting srv process: "))
            self.assertFalse([line for line in lines if line.startswith("sbcl kill:")], "\n".join(lines))
            self.assertIsNone(stranger.poll())
            self.assertEqual(hf.orphans_lines(before), hf.orphans_lines(self.home.read_ini()))
            self.assertEqual([stranger.pid], hf.backend_processes(self.inst))
        finally:
            stranger.kill()
            stranger.wait()

    def test_stale_record_never_ends_another_runs_backends(self):
        # Another HOME's instance of the same installation: its back-ends carry this
        # installation's environment, as the left-overs of this HOME's last run would.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        other = hf.Home()
        try:
            with hf.backends_ended_afterwards(self.inst):
                running = self.start_long(home=other)
                with hf.killed_if_left_running(running):
                    ids = hf.recorded(other)
                    ids_only = "[orphans]\npython=%d\nsbcl=%d\n" % (ids["python"], ids["sbcl"])
                    # A copy of that home's file names that very run.
                    for name, text in (("older record", ids_only),
                                       ("record of another run", ids_only + "run=%s\n" % ("5" * 32)),
                                       ("settings file copied from that home", other.read_ini())):
                        with self.subTest(name):
                            self.home.write_ini(text)
                            # Ended by a signal once it has recorded its own back-ends: a window
                            # that quits by itself would need the tree's QML rewritten under the
                            # running instance.
                            proc = self.start_long(
                                until=lambda: not set(hf.recorded(self.home).values()) & set(ids.values()))
                            with hf.killed_if_left_running(proc):
                                os.kill(proc.pid, signal.SIGTERM)
                                rc, lines = hf.finish(proc)
                            self.assertEqual(0, rc, "\n".join(lines))
                            self.assertEqual(["sbcl kill: %d  with:  0" % ids["python"],
                                              "sbcl kill: %d  with:  0" % ids["sbcl"]],
                                             [line for line in lines if line.startswith("sbcl kill:")])
                            for pid in ids.values():
                                self.assertFalse(hf.process_ended(pid))
                            self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())
                    os.kill(running.pid, signal.SIGTERM)
                    rc, lines = hf.finish(running)
                self.assertEqual(0, rc, "\n".join(lines))
        finally:
            other.cleanup()

    def test_another_installations_leftovers_stay_recorded_for_it(self):
        first = hf.make_tree(os.path.join(self.home.dir, "first"), quit_ms=LONG_MS)
        second = hf.make_tree(os.path.join(self.home.dir, "second"), quit_ms=1500)
        with hf.backends_ended_afterwards(first, second):
            proc = self.start_long(inst=first)
            ids = hf.recorded(self.home)
            self.kill_host(proc)
            rc, lines = hf.run(self.home, second)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertEqual(["sbcl kill: %d  with:  0" % ids["python"], "sbcl kill: %d  with:  0" % ids["sbcl"]],
                             [line for line in lines if line.startswith("sbcl kill:")])
            kept = hf.orphans_lines(self.home.read_ini())
            self.assertEqual(2, len(kept), self.home.read_ini())
            self.assertEqual(sorted(ids.values()), sorted(int(line.split("=")[1]) for line in kept))
            self.assertEqual(2, len(hf.backend_processes(first)))

            # The first installation's next start ends them.
            hf.make_tree(first, quit_ms=1500)
            rc, lines = hf.run(self.home, first)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertEqual(2, len([line for line in lines if line.endswith(" with:  1")]), "\n".join(lines))
            self.assert_all_end(first, "the first installation's next start")
            self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_other_spellings_of_installation_and_home_name_the_same_backends(self):
        # Left-overs are known by the installation's and the settings file's paths in their
        # environment: a restart that spells either otherwise (a link, a trailing slash)
        # still ends them.
        real = hf.make_tree(os.path.join(self.home.dir, "real"), quit_ms=LONG_MS)
        link = os.path.join(self.home.dir, "link")
        os.symlink(real, link)
        home_link = os.path.join(self.home.dir, "home-link")
        os.symlink(self.home.home, home_link)
        cases = [("installation through a link, then its real path", link, real, None, None),
                 ("installation's real path, then through a link", real, link, None, None),
                 ("home through a link, then with a trailing slash", real, real + "/", home_link,
                  self.home.home + "/")]
        for name, first, second, first_home, second_home in cases:
            with self.subTest(name), hf.backends_ended_afterwards(real):
                hf.make_tree(real, quit_ms=LONG_MS)
                proc = self.start_long(inst=first, env={"HOME": first_home or self.home.home})
                ids = hf.recorded(self.home)
                self.kill_host(proc)
                hf.make_tree(real, quit_ms=1500)
                rc, lines = hf.run(self.home, second, env={"HOME": second_home or self.home.home})
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertIn('Inst dir:  "%s"' % os.path.realpath(real), lines)
                self.assertIn('settings:  "%s"' % os.path.realpath(self.home.ini), lines)
                self.assertEqual(["sbcl kill: %d  with:  1" % ids["python"], "sbcl kill: %d  with:  1" % ids["sbcl"]],
                                 [line for line in lines if line.startswith("sbcl kill:")])
                self.assert_all_end(real, "after the start through the other spelling")
                for pid in ids.values():
                    self.assertTrue(hf.wait_until(lambda: hf.process_ended(pid), 10))
                self.assertEqual("[AMM]\nport=9355\n", self.home.read_ini())

    def test_backend_is_recorded_before_a_start_up_box_waits(self):
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        os.remove(os.path.join(self.inst, "python", "python.exe"))
        with hf.backends_ended_afterwards(self.inst):
            proc = hf.start(self.home, self.inst)
            with hf.killed_if_left_running(proc):
                # Under the offscreen platform the box for xip waits for ever.
                srv = hf.wait_until(lambda: hf.recorded(self.home).get("sbcl"))
                self.assertTrue(srv, "srv never recorded")
                self.kill_host(proc)
            self.assertFalse(hf.process_ended(srv))
            hf.make_tree(self.inst, quit_ms=1500)
            rc, lines = hf.run(self.home, self.inst)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertIn("sbcl kill: %d  with:  1" % srv, lines)
            self.assert_all_end(self.inst, "after the restart")

    def test_settings_file_that_cannot_be_written_ends_the_backends(self):
        hf.make_tree(self.inst)
        ini, home = self.home.ini, self.home.home
        # What is found only at the first write ends srv; what is known before, a settings
        # file that is not one or a home where not even a lock can be made, keeps both from
        # starting.
        cases = [("read-only file", "mount --bind %s %s && mount -o remount,bind,ro %s" % (ini, ini, ini), True,
                  NOT_RECORDED),
                 ("read-only home", "mount --bind %s %s && mount -o remount,bind,ro %s" % (home, home, home), True,
                  NOT_STARTED),
                 ("dangling link", "ln -s %s/missing/rlv26.ini %s" % (self.home.dir, ini), False, NOT_RECORDED),
                 ("file is a directory", "mkdir %s" % ini, False, NOT_STARTED)]
        for name, setup, with_file, warning in cases:
            with self.subTest(name), hf.backends_ended_afterwards(self.inst):
                if with_file:
                    self.home.write_ini("[AMM]\nport=9355\n")
                rc, lines = hf.run(self.home, self.inst, setup=setup, mounts=True)
                self.assertEqual(0, rc, "\n".join(lines))
                self.assertEqual(1, len([line for line in lines if line.startswith((NOT_STARTED, NOT_RECORDED))]),
                                 "\n".join(lines))
                self.assertEqual(1, len([line for line in lines if line.startswith(warning)]), "\n".join(lines))
                if warning == NOT_RECORDED:
                    self.assertGreater(int(hf.log_value(lines, "starting srv process: ")), 1)
                    self.assertIsNone(hf.log_value(lines, "starting xip process: "))
                self.assert_all_end(self.inst, name)
                subprocess.run(["rm", "-rf", ini], check=True)

    def test_bare_program_name_not_on_the_path_fails_to_launch(self):
        # Found in the back-end's own directory it would run; not found on PATH it must not.
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        fake = os.path.join(self.inst, "xip", "py3fake")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 300\n")
        os.chmod(fake, 0o755)
        self.home.write_ini("[XIP]\npython=py3fake\n")
        with hf.backends_ended_afterwards(self.inst):
            proc = hf.start(self.home, self.inst, env={"PATH": "/usr/bin:/bin"})
            with hf.killed_if_left_running(proc):
                # The box of the failed launch waits (offscreen); a signal ends its loop.
                self.assertTrue(hf.wait_until(lambda: hf.recorded(self.home).get("sbcl")), "never started srv")
                time.sleep(1)
                os.kill(proc.pid, signal.SIGTERM)
                rc, lines = hf.finish(proc)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertIn("starting xip process:  0", lines)
            self.assertFalse(os.path.exists(fake + ".ran"))

    def test_backend_path_in_utf8_and_the_starting_descriptor_limit(self):
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        python = os.path.join(os.path.realpath(self.inst), "python", "pythön3")
        os.rename(os.path.join(self.inst, "python", "python.exe"), python)
        with open(self.home.ini, "w", encoding="utf-8") as f:
            f.write("[XIP]\npython=%s\n" % python)
        with hf.backends_ended_afterwards(self.inst):
            proc = self.start_long(setup="ulimit -Sn 256")
            with hf.killed_if_left_running(proc):
                self.assertTrue(hf.wait_until(lambda: hf.backend_report(self.inst, "python/pythön3")),
                                "the interpreter named in UTF-8 never ran")

                def open_files(pid):
                    with open("/proc/%d/limits" % pid) as f:
                        return next(line for line in f if line.startswith("Max open files")).split()[3:5]
                # The host raises its own limit once both are recorded, a moment after they run.
                hf.wait_until(lambda: len(hf.recorded(self.home)) == 2 and len(set(open_files(proc.pid))) == 1)
                ids = hf.recorded(self.home)
                limits = {name: open_files(pid) for name, pid in list(ids.items()) + [("host", proc.pid)]}
                os.kill(proc.pid, signal.SIGTERM)
                rc, lines = hf.finish(proc)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertEqual("256", limits["sbcl"][0])
            self.assertEqual("256", limits["python"][0])
            self.assertEqual(limits["host"][1], limits["host"][0])
            with open(self.home.ini, encoding="utf-8") as f:
                self.assertIn("python=%s" % python, f.read())

    def test_terminal_hangup_ignored_at_start_stays_ignored(self):
        hf.make_tree(self.inst, quit_ms=LONG_MS)
        with hf.backends_ended_afterwards(self.inst):
            proc = self.start_long(setup="trap '' HUP")
            with hf.killed_if_left_running(proc):
                os.kill(proc.pid, signal.SIGHUP)
                time.sleep(1.5)
                self.assertIsNone(proc.poll(), "ended by the ignored hangup")
                os.kill(proc.pid, signal.SIGTERM)
                rc, lines = hf.finish(proc)
            self.assertEqual(0, rc, "\n".join(lines))
            self.assertNotIn("ending on signal:  1", lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
