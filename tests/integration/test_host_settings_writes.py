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


if __name__ == "__main__":
    unittest.main(verbosity=2)
