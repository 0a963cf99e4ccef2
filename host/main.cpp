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
#include "host/settings_source.h"
#include "host/settings_store.h"
#include "host/single_instance_guard.h"
#include "host/termination_watch.h"
#include "host/translation.h"
#include "platform/descriptor_limit.h"
#include "platform/termination_signals.h"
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
#include <QtWebEngine/QQuickWebEngineProfile>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int secondInstanceExitCode = -1;

// Launches srv, then xip, each recorded right after its own launch, before anything (a box
// about a failed launch) can keep the host waiting. A back-end that cannot be recorded
// would outlive a crash of the host with nothing left to end it: so none is started when
// `unrecordable` already names a reason, and once a record fails both are ended and xip is
// not started at all.
void launchRecorded(BackendLauncher& backends, SettingsStore& store, const QString& run, const QString& unrecordable)
{
    if (!unrecordable.isEmpty()) {
        qWarning() << "back-ends not started, not recordable: " << unrecordable;
        return;
    }
    backends.launchSrv();
    bool recorded = OrphanRecord::record(store, run, backends.srvProcessId(), 0);
    if (recorded) {
        backends.launchXip();
        recorded = OrphanRecord::record(store, run, backends.srvProcessId(), backends.xipProcessId());
    }
    if (!recorded) {
        qWarning() << "back-ends not recorded, ended: " << "settings file not written";
        backends.terminate();
    }
}

}  // namespace

// Start-up, event loop and shut-down; returns the event loop's result.
static int runHost(int argc, char* argv[])
{
    // The output may be a pipe whose reader ends first (`rlv26 | tee log`, then Ctrl+C).
    ignore_closed_pipes();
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

    if (!homeDirectory().problem.isEmpty())
        qWarning() << "home directory not used: " << homeDirectory().problem;
    const SettingsSource source(settingsFilePath());
    SettingsStore store(source);
    QSettings& settings = store.settings();
    // The file, not the copy in memory that the run may read instead.
    qDebug() << "settings: " << store.path();
    machine_port = readMachinePort(settings);
    // Unguarded, another instance may be running on the record: it is neither acted on
    // nor taken over.
    if (guard.held())
        OrphanRecord::killLeftOvers(store, instDir);

    const QString run = newRunToken();
    BackendLauncher backends;
    const bool ownsRecord = guard.held();
    ShutDownSteps shutDown([&backends, &store, ownsRecord] {
        backends.terminate();
        if (ownsRecord)
            OrphanRecord::remove(store);
    });
    backends.prepare(settings, store.path(), instDir, libDir, xipDir, run);
    launchRecorded(backends, store, run,
                   !guard.held()           ? QStringLiteral("no single instance lock")
                   : !store.keepsWrites()  ? QStringLiteral("settings file not used")
                                           : QString());
    qDebug() << "machine_port: " << machine_port;

    // Every client of the machine port costs a descriptor; the usual soft limit of 1024
    // would let a thousand slow clients shut the port. Raised only now, so the back-ends
    // keep the limit the program was started with.
    raise_descriptor_limit();

    std::unique_ptr<QTranslator> translator(installTranslation(settings, instDir));

    startMachineApi();

    greeting = new Greeting;
    if (!greeting->start())
        qFatal("failed to start listening server.");

    // The web engine's default profile keeps its cache and storage below the home
    // directory: with none to use, it keeps them in memory.
    if (homeDirectory().path.isEmpty())
        QQuickWebEngineProfile::defaultProfile()->setOffTheRecord(true);
    QQmlApplicationEngine engine;
    QxMeat meat;
    QxAbout about;
    loadWindow(engine, meat, about, resDir);

    const int result = termination.requested() ? 0 : app.exec();

    shutDown.take();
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
