/*
 * Works out the installation directory and its subdirectories from the executable's location and
 * the optional -i/--inst option, then copies them into the process-wide globals. Separately, it
 * decides once per process which home directory the program may use. resolveAppPaths only fills an
 * AppPaths, and settleAppPaths then publishes it, so every directory is worked out before any
 * global is written. The home decision is split in two: decideHomeDirectory takes HOME and the
 * password entry as arguments and decides from them alone, and homeDirectory caches its answer for
 * the rest of the process.
 */
#include "host/app_paths.h"

#include "host/app_globals.h"
#include "platform/user_home.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

QDir subDir(const QDir& base, const char* name)
{
    // absoluteFilePath keeps the result absolute even for a relative base: base /opt/r and name
    // bin give /opt/r/bin, whether or not that exists.
    return QDir(base.absoluteFilePath(QString::fromLatin1(name)));
}

// The installation as one spelling names it: through a link, or a path with a link in it,
// it is the same installation with the same back-ends, recognised by the paths in their
// environment. A directory that does not exist is kept as given, made absolute.
QDir installationDir(const QString& path)
{
    const QDir dir(path);
    const QString canonical = dir.canonicalPath();
    return QDir(canonical.isEmpty() ? dir.absolutePath() : canonical);
}

}  // namespace

bool resolveAppPaths(const QString& applicationDirPath, const QStringList& arguments, AppPaths* paths)
{
    paths->instDir = QDir(applicationDirPath);
    // The installation is one level above the executable's directory, so /opt/r/bin gives /opt/r.
    paths->instDir.cdUp();
    paths->tempDir = QDir::temp();

    QCommandLineParser parser;
    const QCommandLineOption instOption(QStringList() << QStringLiteral("i") << QStringLiteral("inst"),
                                        QCoreApplication::translate("main", "installation directory"),
                                        QCoreApplication::translate("main", "directory"));
    parser.addOption(instOption);
    // parse does not exit on an unknown option or bad syntax; its result is returned, and the
    // directories below are derived anyway.
    const bool parsed = parser.parse(arguments);
    if (parser.isSet(instOption)) {
        const QStringList values = parser.values(instOption);
        // With the option given twice, the last value wins: -i a -i b uses b.
        paths->instDir = installationDir(values.isEmpty() ? QString() : values.last());
    }

    paths->binDir = subDir(paths->instDir, "bin");
    paths->libDir = subDir(paths->instDir, "rlv26");
    paths->dataDir = subDir(paths->instDir, "data");
    paths->xipDir = subDir(paths->instDir, "xip");
    paths->resDir = subDir(paths->instDir, "qml");
    return parsed;
}

void settleAppPaths(const AppPaths& paths)
{
    instDir = paths.instDir;
    binDir = paths.binDir;
    libDir = paths.libDir;
    dataDir = paths.dataDir;
    xipDir = paths.xipDir;
    resDir = paths.resDir;
    tempDir = paths.tempDir;

    qDebug() << "Inst dir: " << instDir.absolutePath();
    qDebug() << "data dir: " << dataDir.absolutePath();
    qDebug() << "bin dir: " << binDir.absolutePath();
    qDebug() << "temp dir: " << tempDir.absolutePath();
    qDebug() << "lib dir: " << libDir.absolutePath();
    qDebug() << "xip dir: " << xipDir.absolutePath();
    qDebug() << "res dir: " << resDir.absolutePath();
}

HomeDirectory decideHomeDirectory(const QByteArray& homeVariable, const QString& passwordHome)
{
    // A HOME that is set but empty counts as unset and defers to the password database's entry.
    const QString home = homeVariable.isEmpty() ? passwordHome : QFile::decodeName(homeVariable);
    if (home.isEmpty())
        return {QString(), QStringLiteral("none set")};
    if (QDir::isRelativePath(home))
        return {QString(), home + QStringLiteral(" is no absolute path")};
    const QFileInfo info(home);
    if (!info.isDir())
        return {QString(), home + QStringLiteral(" is no directory")};
    const QString canonical = info.canonicalFilePath();
    // The root test runs on the canonical path, so a link that resolves to / is refused too.
    if (canonical.isEmpty() || QDir(canonical).isRoot())
        return {QString(), home + QStringLiteral(" is the file system's root")};
    return {canonical, QString()};
}

QString HomeDirectory::filePath(const QString& name) const
{
    return path.isEmpty() ? QString() : QDir(path).filePath(name);
}

const HomeDirectory& homeDirectory()
{
    // Never destroyed: read until the process ends.
    static const HomeDirectory* const decided = [] {
        const QByteArray variable = qgetenv("HOME");
        return new HomeDirectory(decideHomeDirectory(
            variable, variable.isEmpty() ? QFile::decodeName(QByteArray::fromStdString(user_home_directory())) : QString()));
    }();
    return *decided;
}
