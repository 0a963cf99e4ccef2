// The installation directory, the directories derived from it and the command line.
#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

struct AppPaths {
    QDir instDir;
    QDir binDir;
    QDir libDir;
    QDir dataDir;
    QDir xipDir;
    QDir resDir;
    QDir tempDir;
};

// Works out the directories from the executable's directory and the arguments (the first
// one is the program). The option's directory is taken canonical, links resolved, when it
// exists (the executable's directory is so already). Returns false when the command line could not be parsed; the
// directories are filled either way, with whatever the parser accepted.
bool resolveAppPaths(const QString& applicationDirPath, const QStringList& arguments, AppPaths* paths);

// Stores the directories in the process-wide globals and logs the seven directory lines.
// Logging asks every directory for its absolute path here, on the main thread, so the
// serve threads later only read the settled value.
void settleAppPaths(const AppPaths& paths);
