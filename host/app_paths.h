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

// The user's home directory, where the program keeps its files (the settings file, the
// single-instance lock, Qt's caches): HOME, or the password database's entry when HOME is
// unset or empty, taken canonical. None (an empty path, with the reason in `problem`) when
// that is no absolute path, names no existing directory (it is never created) or names the
// file system's root, where the program keeps nothing: the run then keeps nothing on disk.
struct HomeDirectory {
    QString path;
    QString problem;

    // The file `name` in it; empty when there is none to use.
    QString filePath(const QString& name) const;
};
HomeDirectory decideHomeDirectory(const QByteArray& homeVariable, const QString& passwordHome);

// The decision for this process, made on the first call; main thread, before other threads
// start (the first call is in prepareQtEnvironment).
const HomeDirectory& homeDirectory();
