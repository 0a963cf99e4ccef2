#include "host/settings_source.h"

#include "host/settings_file.h"
#include "host/settings_repair.h"
#include "host/settings_store.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTextCodec>

namespace {

// Whether QSettings can write the file at `path` without waiting on its lock file for ever.
// Every write takes path + ".lock", and QSettings waits as long as another holder keeps it
// (or, for a lock that is not Qt's, until it is 30 s old); it opens and reads the lock file
// of a holder, and path + ".lock.rmlock" while it clears a stale one, so that a FIFO there
// blocks it, and a directory or a link there is never cleared. Warns when not.
bool lockUsable(const QString& path)
{
    const QString lock = path + QStringLiteral(".lock");
    for (const QString& name : {lock, lock + QStringLiteral(".rmlock")}) {
        const QFileInfo info(name);
        if (info.isSymLink() || (info.exists() && !info.isFile())) {
            qWarning() << "settings lock file is not a regular file, settings not written: " << name;
            return false;
        }
    }
    // Taken and given back at once: a stale lock is cleared as QSettings would. A lock that
    // cannot be made at all (a home that cannot be written) is the write's own failure.
    QLockFile probe(lock);
    if (!probe.tryLock(settingsLockWaitMs) && probe.error() == QLockFile::LockFailedError) {
        qWarning() << "settings lock file held, settings not written: " << lock;
        return false;
    }
    return true;
}

// Whether a rewrite keeps every byte of the text's values: QSettings decodes the file as
// UTF-8, so any other byte comes back as U+FFFD.
bool allUtf8(const QByteArray& text)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName(settingsCodec)->toUnicode(text.constData(), text.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

}  // namespace

SettingsSource::SettingsSource(const QString& path) : name(path), givenPath(path)
{
    if (path.isEmpty()) {
        qWarning() << "no home directory, settings not kept";
        useCopy(QByteArray());
        return;
    }
    const QFileInfo info(path);  // follows a link to what it names
    if (info.exists() && !info.isFile()) {
        qWarning() << "settings file is not a regular file, not used: " << path;
        useCopy(QByteArray());
        return;
    }
    QByteArray text;
    if (info.exists()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "settings file cannot be read, not used: " << path;
            useCopy(QByteArray());
            return;
        }
        text = file.readAll();
    }
    const bool whole = !info.exists() || settingsTextReadable(text);
    const QByteArray readable = whole ? text : readableSettingsText(text);
    if (!whole && !settingsTextReadable(readable)) {
        qWarning() << "settings file unreadable, defaults used: " << path;
        useCopy(QByteArray());
        return;
    }
    if (!lockUsable(path)) {
        useCopy(readable);
        return;
    }
    // A file that cannot be written is never rewritten: its bytes stay as they are.
    const bool bytesChanged = !allUtf8(text) && info.isWritable();
    if (whole && !bytesChanged)
        return;

    // Nothing is dropped from the file, and no byte of it changed, without its original kept
    // beside it.
    const QString kept = keepUnreadableCopy(path, text);
    if (!kept.isEmpty() && (whole || replaceSettingsText(path, readable))) {
        if (whole)
            qWarning() << "settings file is not all UTF-8, the original kept as: " << kept;
        else
            qWarning() << "settings file rewritten without them, the original kept as: " << kept;
        return;
    }
    if (!kept.isEmpty())
        QFile::remove(kept);  // the original stays where it was
    if (whole)
        qWarning() << "settings file is not all UTF-8 and cannot be kept, used as read for this run: " << path;
    else
        qWarning() << "settings file cannot be rewritten, used without them for this run: " << path;
    useCopy(readable);
}

SettingsSource::~SettingsSource() = default;

void SettingsSource::useCopy(const QByteArray& text)
{
    copy = std::make_unique<SettingsInMemory>(text);
    // Without even a copy in memory, QSettings on no path at all leaves every value at its
    // default.
    name = copy->path();
}
