#include "host/qt_environment.h"

#include "host/app_paths.h"
#include "platform/backend_process.h"

#include <QByteArray>
#include <QtGlobal>

void prepareQtEnvironment()
{
    if (running_as_superuser() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // The QML disk cache lives below the home directory (or "/" without one): with no home
    // to use, QML is compiled afresh each run instead.
    if (homeDirectory().path.isEmpty() && !qEnvironmentVariableIsSet("QML_DISABLE_DISK_CACHE"))
        qputenv("QML_DISABLE_DISK_CACHE", "1");
}
