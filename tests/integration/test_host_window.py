# labels: host
"""The demo window under Xvfb, in German, with a screenshot kept as a build artefact
(build/rlv26-window.png)."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import host_fixture as hf  # noqa: E402

SHOT_AFTER = 6.0
QUIT_AFTER_MS = 9000
SCREENSHOT = os.path.join(hf.BUILD, "rlv26-window.png")

# The demo window itself, loaded next to a timer that ends the run.
WRAPPER_QML = """import QtQuick 2.15
QtObject {
    property var demo: Qt.createComponent("demo/BrowserWindow.qml").createObject(null)
    property Timer quit: Timer { interval: %d; running: true; onTriggered: Qt.quit() }
}
""" % QUIT_AFTER_MS


class HostWindow(unittest.TestCase):
    def test_demo_window_screenshot(self):
        home = hf.Home()
        x = hf.Xvfb("1280x800x24")
        try:
            inst = hf.make_tree(os.path.join(home.dir, "inst"), qml=WRAPPER_QML)
            demo = os.path.join(hf.BUILD, "inst")
            # Same file name, so the translation context stays "BrowserWindow".
            os.makedirs(os.path.join(inst, "qml", "demo"))
            shutil.copy(os.path.join(demo, "qml", "BrowserWindow.qml"), os.path.join(inst, "qml", "demo"))
            shutil.copy(os.path.join(demo, "translations", "tk93.de.qm"), os.path.join(inst, "translations"))
            home.write_ini("[i18n]\nlocale=de_DE\n")
            proc = hf.start(home, inst, display=x.display)
            time.sleep(SHOT_AFTER)
            if os.path.exists(SCREENSHOT):
                os.remove(SCREENSHOT)
            subprocess.run(["import", "-display", x.display, "-window", "root", SCREENSHOT], timeout=30, check=True)
            rc, lines = hf.finish(proc)
        finally:
            x.close()
            home.cleanup()
        self.assertEqual(0, rc, "\n".join(lines))
        self.assertIn('i18n/locale:  "de_DE"', lines)
        self.assertFalse([line for line in lines if line.startswith("failed to load qm")], "\n".join(lines))
        deviation = subprocess.run(["convert", SCREENSHOT, "-format", "%[fx:standard_deviation]", "info:"],
                                   capture_output=True, text=True, timeout=30).stdout
        self.assertGreater(float(deviation), 0.01, "the screenshot is blank")


if __name__ == "__main__":
    unittest.main(verbosity=2)
