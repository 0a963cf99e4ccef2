#include "host/qt_environment.h"

#include "host/app_paths.h"
#include "platform/backend_process.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

void prepareQtEnvironment()
{
    if (running_as_superuser() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // Qt's own files (the QML disk cache, the web engine's profile) go below HOME, and below
    // "/" when it is unset or empty: they follow the home directory the program uses. With
    // none to use, QML is compiled afresh each run instead of cached.
    const HomeDirectory& home = homeDirectory();
    if (!home.path.isEmpty() && qgetenv("HOME").isEmpty())
        qputenv("HOME", QFile::encodeName(home.path));
    if (home.path.isEmpty() && !qEnvironmentVariableIsSet("QML_DISABLE_DISK_CACHE"))
        qputenv("QML_DISABLE_DISK_CACHE", "1");
}
