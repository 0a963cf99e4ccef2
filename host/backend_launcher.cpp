/*
 * Builds the two back-end launches from the settings and the installation paths, then starts each
 * one as a child process with its own argument list, environment and working directory. prepare
 * must run before launchSrv or launchXip. It stores the installation, run token and settings path
 * that launch puts into the environment, and the plans that launch starts. launch converts every
 * text to the file-system encoding and hands null-terminated arrays to the platform layer, which
 * fills a BackendHandle that terminate later uses to end the child.
 */
#include "host/backend_launcher.h"

#include "host/fatal_box.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>

#include <vector>

namespace {

QString joined(const QDir& dir, const char* name)
{
    return dir.absoluteFilePath(QString::fromLatin1(name));
}

// Null-terminated C arrays over byte strings that the caller keeps alive.
std::vector<const char*> cArray(const std::vector<QByteArray>& items)
{
    std::vector<const char*> array;
    // One slot more than there are items, for the terminating null pointer.
    array.reserve(items.size() + 1);
    for (const QByteArray& item : items)
        array.push_back(item.constData());
    array.push_back(nullptr);
    return array;
}

// The program to start. A bare name ("python3") is looked up on PATH as a shell would,
// where Windows's shell searched its path. Empty when nothing is found there: passed on
// as it is, the name would be found in the back-end's working directory instead.
QString programPath(const QString& executable)
{
    if (executable.contains(QLatin1Char('/')))
        return executable;
    return QStandardPaths::findExecutable(executable);
}

constexpr int runTokenWords = 4;  // 128 random bits

}  // namespace

const QString runTokenName = QStringLiteral("RLV26_RUN");
const QString settingsFileName = QStringLiteral("RLV26_SETTINGS");

QString newRunToken()
{
    quint32 words[runTokenWords];
    // Four 32-bit words are 16 bytes from the system generator; toHex doubles that to 32
    // hexadecimal digits.
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

QList<QPair<QString, QString>> backendEnvironment(const QDir& installation, const QString& run,
                                                  const QString& settingsFile)
{
    // HOME and SBCL_HOME always come first. The token and the settings path are appended only when
    // non-empty, so a call with just the installation yields exactly two pairs.
    QList<QPair<QString, QString>> environment{{QStringLiteral("HOME"), joined(installation, "home")},
                                               {QStringLiteral("SBCL_HOME"), joined(installation, "sbcl")}};
    if (!run.isEmpty())
        environment.append({runTokenName, run});
    if (!settingsFile.isEmpty())
        environment.append({settingsFileName, settingsFile});
    return environment;
}

BackendPlans planBackends(QSettings& settings, const QDir& installation, const QDir& lib, const QDir& xip)
{
    BackendPlans plans;
    const QString defaultPython = QDir(joined(installation, "python")).absoluteFilePath(QStringLiteral("python.exe"));
    settings.beginGroup(QStringLiteral("XIP"));
    // A python setting replaces the bundled interpreter path; without one, the installation's
    // python/python.exe is used.
    const QString python = settings.value(QStringLiteral("python"), defaultPython).toString();
    const bool xipShown = settings.value(QStringLiteral("show"), true).toBool();
    settings.endGroup();

    const QString aio = xip.absoluteFilePath(QStringLiteral("aio.py"));
    const QDir sbclDir(joined(installation, "sbcl"));
    const QString runtime = sbclDir.absoluteFilePath(QStringLiteral("sbcl.exe"));
    plans.coreFile = sbclDir.absoluteFilePath(QStringLiteral("sbcl.core"));
    plans.initFile = lib.absoluteFilePath(QStringLiteral("loader.lisp"));
    const QString applicationCore = lib.absoluteFilePath(QStringLiteral("rlv26.core"));
    // An application core, when present, switches both files at once: sbcl.core with loader.lisp
    // is used only when rlv26.core is absent.
    if (QFileInfo::exists(applicationCore)) {
        plans.coreFile = applicationCore;
        plans.initFile = lib.absoluteFilePath(QStringLiteral("init.lisp"));
    }

    settings.beginGroup(QStringLiteral("RLV26"));
    plans.srv.shown = settings.value(QStringLiteral("show"), true).toBool();
    const bool global = settings.value(QStringLiteral("global"), false).toBool();
    settings.endGroup();

    plans.srv.executable = runtime;
    plans.srv.workingDir = lib.absolutePath();
    // A global set-up names no core and loads only the init file; otherwise the chosen core is
    // passed explicitly after --noinform.
    if (global) {
        plans.srv.arguments = QStringList{QStringLiteral("--load"), plans.initFile};
        plans.srv.commandLine = QStringLiteral("--load %1").arg(plans.initFile);
    } else {
        plans.srv.arguments = QStringList{QStringLiteral("--noinform"), QStringLiteral("--core"), plans.coreFile,
                                          QStringLiteral("--load"), plans.initFile};
        plans.srv.commandLine = QStringLiteral("--noinform --core %1 --load %2").arg(plans.coreFile, plans.initFile);
    }

    plans.xip.executable = python;
    plans.xip.arguments = QStringList{aio};
    plans.xip.commandLine = aio;
    plans.xip.workingDir = xip.absolutePath();
    plans.xip.shown = xipShown;
    return plans;
}

void BackendLauncher::prepare(QSettings& settings, const QString& settingsPath, const QDir& inst, const QDir& lib,
                              const QDir& xipDir, const QString& runToken)
{
    installation = inst;
    run = runToken;
    settingsFile = settingsPath;
    plans = planBackends(settings, inst, lib, xipDir);
    qDebug() << "using core:" << plans.coreFile;
    qDebug() << "using init:" << plans.initFile;
}

void BackendLauncher::launchSrv()
{
    srv = launch(plans.srv, "srv");
}

void BackendLauncher::launchXip()
{
    xip = launch(plans.xip, "xip");
}

BackendHandle BackendLauncher::launch(const BackendPlan& plan, const char* label)
{
    qDebug() << (QByteArray(label) + ": ").constData() << plan.executable << plan.commandLine;

    // The child gets its environment directly: the host's own stays untouched, since
    // other threads of the host may be reading it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& variable : backendEnvironment(installation, run, settingsFile))
        environment.insert(variable.first, variable.second);

    const QString program = programPath(plan.executable);
    // Element 0 is the resolved program path. When the PATH lookup failed it is empty, and the
    // launch below is skipped.
    std::vector<QByteArray> argv{QFile::encodeName(program)};
    for (const QString& argument : plan.arguments)
        argv.push_back(QFile::encodeName(argument));
    std::vector<QByteArray> envp;
    for (const QString& entry : environment.toStringList())
        envp.push_back(QFile::encodeName(entry));
    // workingDir, argv and envp must stay alive until launch_backend returns, because the request
    // holds only pointers into them.
    const QByteArray workingDir = QFile::encodeName(plan.workingDir);
    const std::vector<const char*> argvArray = cArray(argv);
    const std::vector<const char*> envpArray = cArray(envp);

    const BackendLaunch request{argvArray.data(), envpArray.data(), workingDir.constData(), plan.shown};
    // Starts as id 0, so a skipped launch reports no process through srvProcessId or xipProcessId.
    BackendHandle handle{0, -1};
    // The short-circuit skips launch_backend entirely when no program was found.
    if (program.isEmpty() || launch_backend(&request, &handle) != 0)
        showFatal(QStringLiteral("failed to start ip."));
    else
        watch_backend(&handle);
    // Logged on failure as well, then showing whatever id the handle holds.
    qDebug() << (QByteArray("starting ") + label + " process: ").constData() << static_cast<unsigned>(handle.pid);
    return handle;
}

void BackendLauncher::terminate()
{
    end_watched_backend(&srv);
    end_watched_backend(&xip);
}
