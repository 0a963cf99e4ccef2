#include "host/settings_store.h"

#include "host/settings_file.h"
#include "host/settings_repair.h"
#include "host/settings_source.h"
#include "platform/file_sync.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <utility>
#include <vector>

namespace {

const QString workSuffix = QStringLiteral(".new");
const QString replacementSuffix = QStringLiteral(".replacement");
constexpr int linkHops = 40;  // the system's own bound on links followed in one path

// QSettings posts itself an update request with each change and writes the file when the
// event loop takes it, past the store: dropped, so that every write is the store's.
class DeferredWritesDropped : public QObject {
public:
    explicit DeferredWritesDropped(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

QByteArray bytes(const QString& path)
{
    return QFile::encodeName(path);
}

// The file a link at `path` leads to, through every link on the way, existing or not: the
// file QSettings itself would write, keeping the link.
QString linkTarget(const QString& path)
{
    QString target = path;
    for (int hop = 0; hop < linkHops && QFileInfo(target).isSymLink(); ++hop)
        target = QFileInfo(target).symLinkTarget();
    return target;
}

// Removes what `path` names (a file or a link, never a directory). True when nothing is
// left there.
bool cleared(const QString& path)
{
    QFile::remove(path);
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

// Makes `work` name what the file `target` holds now: a second name of it, or where the file
// system has none, a copy with its permissions, size and time, so that QSettings takes it
// for the file it read last unless the file has changed since. For a target that does not
// exist, nothing.
bool nameAgain(const QString& target, const QString& work)
{
    const QFileInfo info(target);
    if (!info.exists() || make_hard_link(bytes(target).constData(), bytes(work).constData()) == 0)
        return true;
    QFile from(target);
    QFile to(work);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const QByteArray text = from.readAll();
    return to.write(text) == text.size() && to.flush() && to.setPermissions(info.permissions()) &&
           to.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
}

// Whether `text` reads as every key and value of `settings` (no group open). What Qt wrote
// cut short lacks keys, or ends a value early.
bool holdsAll(QSettings& settings, const QByteArray& text)
{
    const SettingsInMemory copy(text);
    if (copy.path().isEmpty())
        return false;
    QSettings written(copy.path(), QSettings::IniFormat);
    written.setIniCodec(settingsCodec);
    QStringList keys = settings.allKeys();
    QStringList found = written.allKeys();
    keys.sort();
    found.sort();
    if (keys != found)
        return false;
    for (const QString& key : keys) {
        if (written.value(key) != settings.value(key))
            return false;
    }
    return true;
}

// Every key of `settings` (no group open) with its value.
QMap<QString, QVariant> snapshot(QSettings& settings)
{
    QMap<QString, QVariant> values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// Puts the complete file `from` in the place of `to`: flushed first, so that the rename
// never names content still on its way to the disk; then the directory, so that the rename
// itself lasts.
bool putInPlace(const QString& from, const QString& to)
{
    if (flush_to_disk(bytes(from).constData()) != 0 || rename_over(bytes(from).constData(), bytes(to).constData()) != 0)
        return false;
    // The file is in place either way; a directory that cannot be flushed changes nothing.
    flush_to_disk(bytes(QFileInfo(to).absolutePath()).constData());
    return true;
}

}  // namespace

SettingsStore::SettingsStore(const SettingsSource& source)
    : filePath(source.filePath()), inMemory(!source.keepsWrites())
{
    if (inMemory) {
        open(source.fileName());
        return;
    }
    target = linkTarget(filePath);
    workPath = target + workSuffix;
    // The second name exists for the read alone, under the lock as for every write.
    QLockFile lock(filePath + QStringLiteral(".lock"));
    if (lock.tryLock(settingsLockWaitMs) && cleared(workPath) && nameAgain(target, workPath)) {
        open(workPath);
        QFile::remove(workPath);
        return;
    }
    // Where not even a second name can be made, nothing can be written: the file is used as
    // it reads now.
    inMemory = true;
    failureLogged = true;
    qWarning() << "settings file not written, kept as it was: " << filePath;
    QFile file(target);
    readCopy = std::make_unique<SettingsInMemory>(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    open(readCopy->path());
}

void SettingsStore::open(const QString& name)
{
    object = std::make_unique<QSettings>(name, QSettings::IniFormat);
    object->setIniCodec(settingsCodec);
    try {
        object->allKeys();  // read now, while the name is there
    } catch (const std::exception&) {
        // Read as far as it goes: the source has repaired what it could.
    }
    // A child of the object: it goes only with it.
    object->installEventFilter(new DeferredWritesDropped(object.get()));
}

SettingsStore::~SettingsStore()
{
    if (inMemory || write())
        return;
    // Kept where the process can still reach it, never destroyed.
    static auto* const unwritten = new std::vector<std::unique_ptr<QSettings>>;
    unwritten->push_back(std::move(object));
}

bool SettingsStore::write()
{
    if (inMemory)
        return false;
    const bool written = writeFile();
    if (!written && !failureLogged) {
        failureLogged = true;
        qWarning() << "settings file not written, kept as it was: " << filePath;
    }
    return written;
}

bool SettingsStore::writeFile()
{
    QLockFile lock(filePath + QStringLiteral(".lock"));
    if (!lock.tryLock(settingsLockWaitMs))
        return false;
    bool written = false;
    // Under the lock, no other writer has the second name or its lock: what is there is
    // left from a run that ended in the middle of a write. QSettings would make a missing
    // directory on the way to the second name; a link into one leads nowhere to write.
    if (QFileInfo(target).absoluteDir().exists() && cleared(workPath) && cleared(workPath + QStringLiteral(".lock")) && nameAgain(target, workPath)) {
        try {
            object->sync();
            QFile work(workPath);
            if (!work.exists())
                written = holdsAll(*object, QByteArray());  // nothing to write, and no file
            else if (work.open(QIODevice::ReadOnly))
                written = holdsAll(*object, work.readAll()) && putInPlace(workPath, target);
            if (!written && work.exists() && !same_file(bytes(workPath).constData(), bytes(target).constData()))
                holdAgain();
        } catch (const std::exception&) {
            // QSettings throws on rereading a file changed into one it cannot read.
        }
    }
    // A failed write's, or a second name of the file that nothing was written through.
    QFile::remove(workPath);
    return written;
}

void SettingsStore::holdAgain()
{
    // QSettings took what it wrote for the file and holds none of its changes as pending any
    // more: it reads the file again, and is given back as pending what the file lacks, for
    // the next write.
    const QMap<QString, QVariant> intended = snapshot(*object);
    if (cleared(workPath) && nameAgain(target, workPath))
        object->sync();  // nothing pending: a read
    QFile::remove(workPath);
    const QMap<QString, QVariant> held = snapshot(*object);
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (!intended.contains(it.key()))
            object->remove(it.key());
    }
    for (auto it = intended.cbegin(); it != intended.cend(); ++it) {
        if (!held.contains(it.key()) || held.value(it.key()) != it.value())
            object->setValue(it.key(), it.value());
    }
}

bool replaceSettingsText(const QString& path, const QByteArray& text)
{
    const QString target = linkTarget(path);
    const QString replacement = target + replacementSuffix;
    if (!cleared(replacement))
        return false;
    QFile file(replacement);
    bool replaced = false;
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        replaced = file.write(text) == text.size() && file.flush() &&
                   file.setPermissions(QFileInfo(target).permissions());
        file.close();
        replaced = replaced && putInPlace(replacement, target);
    }
    if (!replaced)
        QFile::remove(replacement);
    return replaced;
}
