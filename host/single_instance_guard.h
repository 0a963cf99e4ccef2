// Only one instance of the program runs at a time for a user.
#pragma once

#include <QString>

class SingleInstanceGuard {
public:
    // The lock file ".rlv26.lock" in the home directory, beside the settings file whose
    // record of the running back-ends two instances would otherwise fight over. A fixed
    // place: the environment's temporary directory plays no part. Empty when there is no
    // home directory to use (app_paths.h): then nothing guards.
    static QString defaultLockPath();

    explicit SingleInstanceGuard(const QString& lockPath = defaultLockPath());
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Claims the instance until the guard is destroyed or the process ends, however it
    // ends. False only when another live instance holds it; when the lock file cannot be
    // used at all (no home directory, say) a warning is logged and the claim succeeds.
    bool claim();

    // Whether the claim holds the lock. Unguarded, the run must leave the record of running
    // back-ends alone: another instance may be using it.
    bool held() const { return lockFd >= 0; }

private:
    QString lockPath;
    int lockFd = -1;
};
