// Which file the run's settings object opens: the settings file itself when it can be used
// as it is (or be made so), else a copy in memory of what could be read from it, which the
// run reads and whose writes are lost. Main thread only.
#pragma once

#include <QString>

#include <memory>

class SettingsInMemory;

class SettingsSource {
public:
    // Looks at the settings file at `path` (empty: no home directory to keep one in) and
    // logs a warning for anything it does not use as usual:
    // - no file (a dangling link too): the file itself, created by the first write;
    // - not a regular file (a directory, FIFO, device, socket, or a link to one): never
    //   opened, since reading a FIFO or device blocks or consumes it, and never replaced;
    //   the run starts on defaults;
    // - a file holding values Qt cannot read: those values are dropped; the file is
    //   rewritten without them once the original is kept beside it (settings_repair.h),
    //   and used as read, without them, when it cannot be;
    // - a file holding bytes that are not UTF-8, which its first write would replace: the
    //   original is kept beside it first, and the file used as read when it cannot be;
    // - a lock file beside it that would hold up every write (not a regular file, or held
    //   for seconds): the file is used as read, its writes lost.
    explicit SettingsSource(const QString& path);
    ~SettingsSource();  // out of line, where SettingsInMemory is complete
    SettingsSource(const SettingsSource&) = delete;
    SettingsSource& operator=(const SettingsSource&) = delete;

    // The path to give QSettings: the settings file's, or its copy's in memory.
    QString fileName() const { return name; }

    // The settings file's path as given (empty: no home directory).
    QString filePath() const { return givenPath; }

    // Whether writes reach the settings file (not a copy in memory). They may still fail.
    bool keepsWrites() const { return !copy; }

private:
    void useCopy(const QByteArray& text);

    QString name;
    QString givenPath;
    std::unique_ptr<SettingsInMemory> copy;
};
