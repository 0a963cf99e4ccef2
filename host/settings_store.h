// The run's settings object and the one way the settings file is written.
//
// QSettings writes a file through a temporary file that it renames over the file even when
// writing it fell short (a full disk), which leaves the user's file empty. So the object
// never names the settings file itself: it reads and writes path + ".new", a second name of
// the file made only while a write runs (a hard link, or a copy where the file system has
// none), under the file's own lock. What Qt writes there replaces the file only once it
// reads back as everything the object holds and is flushed to the disk; otherwise the file
// stays exactly as it was, and nothing is left beside it. Main thread, or whichever thread
// takes the shut-down steps (termination_watch.h); one at a time.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QSettings;
class SettingsInMemory;
class SettingsSource;

class SettingsStore {
public:
    // The settings `source` decided on (settings_source.h): its file, or its copy in memory,
    // whose writes are lost.
    explicit SettingsStore(const SettingsSource& source);
    // Writes what is still pending. A settings object whose last write failed still holds
    // those changes, and would write them itself past this store: it is then never
    // destroyed (the process ends right after).
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The settings, with no group open between uses.
    QSettings& settings() { return *object; }

    // Whether writes may reach the settings file (not a copy in memory). They may still fail.
    bool keepsWrites() const { return !inMemory; }

    // The settings file as named (a link to it is not followed): what the log and the
    // back-ends' environment name. Empty without a home to keep it in.
    QString path() const { return filePath; }

    // Writes every change made since the last write, merged into what the file holds now.
    // True when the file holds them; false when nothing reached it (a copy in memory, a
    // lock held, a full disk, a home that cannot be written, a file that changed into one
    // Qt cannot read): then the file is as it was. The run's first failure is logged, with
    // "settings file not written, kept as it was:".
    bool write();

private:
    void open(const QString& name);
    bool writeFile();
    void holdAgain();

    QString filePath;
    QString target;    // the file a link at filePath leads to (filePath itself when none)
    QString workPath;  // target + ".new", the name the settings object reads and writes
    bool inMemory;
    bool failureLogged = false;
    std::unique_ptr<SettingsInMemory> readCopy;  // what the object reads when it cannot write
    std::unique_ptr<QSettings> object;
};

// Replaces the settings file at `path` (a link to it followed) with `text`, written beside it
// in full and flushed before it takes the file's place, with the file's permissions. False
// when it could not be: then the file is as it was and nothing is left beside it.
bool replaceSettingsText(const QString& path, const QByteArray& text);
