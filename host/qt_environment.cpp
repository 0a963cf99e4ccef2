#include "host/qt_environment.h"

#include "platform/backend_process.h"

#include <QByteArray>
#include <QtGlobal>

void prepareQtEnvironment()
{
    if (running_as_superuser() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}
