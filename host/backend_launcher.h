// The two back-end processes: srv (the Lisp runtime on the application's core) and xip
// (the Python interpreter running aio.py). Main thread only.
#pragma once

#include "platform/backend_process.h"

#include <QDir>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QSettings;

// One back-end's launch: what is started, where, and how it is logged.
struct BackendPlan {
    QString executable;
    QStringList arguments;  // passed as a list, so paths with blanks survive
    QString commandLine;    // the arguments as one text, for the log only
    QString workingDir;
    bool shown = true;
};

struct BackendPlans {
    QString coreFile;
    QString initFile;
    BackendPlan srv;
    BackendPlan xip;
};

// The variable that carries the run's token into its back-ends' environment: it tells a
// later run's left-over apart from the back-ends of any other run, of this installation too.
extern const QString runTokenName;

// The variable that carries the settings file's path (the file whose record names them)
// into the back-ends' environment: a record copied into another home names back-ends that
// are not that home's to end.
extern const QString settingsFileName;

// A token that names one run of the host among all others: 32 random hexadecimal digits.
QString newRunToken();

// HOME and SBCL_HOME as both back-ends get them ("home" and "sbcl" of the installation),
// then the run's token and the settings file's path, each when one is given.
QList<QPair<QString, QString>> backendEnvironment(const QDir& installation, const QString& run = QString(),
                                                  const QString& settingsFile = QString());

// Works out both launches from the directories and the XIP and RLV26 settings groups.
BackendPlans planBackends(QSettings& settings, const QDir& installation, const QDir& lib, const QDir& xip);

class BackendLauncher {
public:
    // Plans both launches and logs the core and init files; `run` and `settingsFile`, the
    // settings file that records them, go into both back-ends' environment.
    void prepare(QSettings& settings, const QString& settingsFile, const QDir& installation, const QDir& lib,
                 const QDir& xip, const QString& run);

    // Start srv, then xip. A launch that fails (a bare program name not found on PATH
    // among the causes) shows the box "failed to start ip." and leaves that back-end
    // without a process (id 0). A started back-end is ended if the host aborts
    // (watch_backend) until terminate ends it.
    void launchSrv();
    void launchXip();

    unsigned srvProcessId() const { return static_cast<unsigned>(srv.pid); }
    unsigned xipProcessId() const { return static_cast<unsigned>(xip.pid); }

    // Ends srv, then xip, each with everything it started, without waiting for them; a
    // back-end that an earlier end of the run has ended already is not signalled again.
    void terminate();

private:
    BackendHandle launch(const BackendPlan& plan, const char* label);

    QDir installation;
    QString run;
    QString settingsFile;
    BackendPlans plans;
    BackendHandle srv = {0, -1};
    BackendHandle xip = {0, -1};
};
