#include "host/single_instance_guard.h"

#include "host/app_paths.h"
#include "platform/instance_lock.h"

#include <QDebug>
#include <QFile>

QString SingleInstanceGuard::defaultLockPath()
{
    return homeDirectory().filePath(QStringLiteral(".rlv26.lock"));
}

SingleInstanceGuard::SingleInstanceGuard(const QString& path) : lockPath(path) {}

SingleInstanceGuard::~SingleInstanceGuard()
{
    instance_lock_release(lockFd);
}

bool SingleInstanceGuard::claim()
{
    if (lockFd >= 0)
        return true;
    if (lockPath.isEmpty()) {
        qWarning() << "single instance lock unavailable: no home directory";
        return true;
    }
    const int result = instance_lock_acquire(QFile::encodeName(lockPath).constData());
    if (result == instance_lock_held_elsewhere)
        return false;
    // Refusing here would keep the program from ever starting for a reason that is not
    // another instance; running unguarded is the lesser harm.
    if (result == instance_lock_unavailable)
        qWarning() << "single instance lock unavailable: " << lockPath;
    lockFd = result;
    return true;
}
