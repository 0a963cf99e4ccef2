// rlv26: the start-up steps in their order, the event loop, the shut-down steps.
#include "host/app_globals.h"
#include "host/app_paths.h"
#include "host/backend_launcher.h"
#include "host/fatal_box.h"
#include "host/orphan_record.h"
#include "host/qml_window.h"
#include "host/qt_environment.h"
#include "host/qx_about.h"
#include "host/qx_meat.h"
#include "host/settings_file.h"
#include "host/settings_repair.h"
#include "host/single_instance_guard.h"
#include "host/termination_watch.h"
#include "host/translation.h"
#include "platform/descriptor_limit.h"
#include "service/greeting.h"
#include "service/machine_api.h"

#include <QApplication>
#include <QDebug>
#include <QHostInfo>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QSettings>
#include <QTranslator>
#include <QtWebEngine>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int secondInstanceExitCode = -1;

}  // namespace

// Start-up, event loop and shut-down; returns the event loop's result.
static int runHost(int argc, char* argv[])
{
    // Every client of the machine port costs a descriptor; the usual soft limit of 1024
    // would let a thousand slow clients shut the port.
    raise_descriptor_limit();
    prepareQtEnvironment();
    // Qt 5.15 wants the web engine's shared GL context set up before the application object.
    QtWebEngine::initialize();

    QApplication app(argc, argv);

    SingleInstanceGuard guard;
    if (!guard.claim()) {
        showFatal(QStringLiteral("only one instance allowed."));
        std::fflush(nullptr);
        std::_Exit(secondInstanceExitCode);
    }
    // From here on the back-ends may start: a signal must not end the host without them.
    TerminationWatch termination;

    startTime = QDateTime::currentDateTime();
    // Qt's text date format, with English names whatever the user's locale is.
    qDebug() << QLocale::c().toString(startTime, QStringLiteral("ddd MMM d HH:mm:ss yyyy"));
    hostName = QHostInfo::localHostName();
    qDebug() << "host name: " << hostName;

    AppPaths paths;
    if (!resolveAppPaths(QCoreApplication::applicationDirPath(), QCoreApplication::arguments(), &paths))
        showFatal(QStringLiteral("arguments parser failed."));
    settleAppPaths(paths);

    repairSettingsFile(settingsFilePath());
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    qDebug() << "settings: " << settings.fileName();
    machine_port = readMachinePort(settings);
    OrphanRecord::killLeftOvers(settings, instDir);

    BackendLauncher backends;
    backends.prepare(settings, instDir, libDir, xipDir);
    backends.launchSrv();
    backends.launchXip();
    if (!OrphanRecord::record(settings, backends.srvProcessId(), backends.xipProcessId())) {
        // Unrecorded, they would outlive a crash of the host with nothing left to end them.
        qWarning() << "settings file unreadable, back-ends not recorded: ended";
        backends.terminate();
    }
    qDebug() << "machine_port: " << machine_port;

    std::unique_ptr<QTranslator> translator(installTranslation(settings, instDir));

    startMachineApi();

    greeting = new Greeting;
    if (!greeting->start())
        qFatal("failed to start listening server.");

    QQmlApplicationEngine engine;
    QxMeat meat;
    QxAbout about;
    loadWindow(engine, meat, about, resDir);

    const int result = termination.requested() ? 0 : app.exec();

    backends.terminate();
    OrphanRecord::remove(settings);
    return result;
}

int main(int argc, char* argv[])
{
    const int result = runHost(argc, argv);
    // The serve threads are never stopped and may be inside Qt or the engine right now.
    // Ending the process here, without the exit-time destructors of the libraries' static
    // objects, keeps everything they use alive until the process is gone; the host's own
    // globals are never destroyed anyway (app_globals.h). Nothing is left in stdio buffers.
    std::fflush(nullptr);
    std::_Exit(result);
}
