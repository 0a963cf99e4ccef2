// What Qt needs in the environment before the application object and the web engine start.
#pragma once

// Run as root, the web engine refuses to start its sandbox, so it is switched off; on the
// offscreen platform QtQuick needs the software scene graph; Qt's own files follow the home
// directory the program uses (app_paths.h), and without one the QML disk cache is off.
// Values the user set win.
// Call first thing in main, while the process has one thread.
void prepareQtEnvironment();
