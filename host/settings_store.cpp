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
#include <QTemporaryFile>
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

// Whether `a` and `b` (no group open) hold the same keys with the same values.
bool sameReading(QSettings& a, QSettings& b)
{
    QStringList keys = a.allKeys();
    QStringList found = b.allKeys();
    keys.sort();
    found.sort();
    if (keys != found)
        return false;
    for (const QString& key : keys) {
        if (b.value(key) != a.value(key))
            return false;
    }
    return true;
}

// `key` as QSettings takes a key given by name: no slash at either end, none doubled.
QString keyAsNamed(const QString& key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// What Qt's writer makes of everything `settings` holds: the file as it was before the
// write (`before`) given every change `settings` holds, written by the same writer to a
// scratch file outside the home. Empty when no scratch file can be written.
QByteArray qtForm(QSettings& settings, const QByteArray& before)
{
    QTemporaryFile scratch(QDir::tempPath() + QStringLiteral("/rlv26-settings-XXXXXX"));
    if (!scratch.open() || scratch.write(before) != before.size() || !scratch.flush())
        return QByteArray();
    {
        QSettings form(scratch.fileName(), QSettings::IniFormat);
        form.setIniCodec(settingsCodec);
        QStringList held;
        for (const QString& key : settings.allKeys())
            held.append(keyAsNamed(key));
        for (const QString& key : form.allKeys()) {
            if (!held.contains(keyAsNamed(key)))
                form.remove(key);
        }
        for (const QString& key : settings.allKeys()) {
            // A key read from a group without a name lists as "/key", and no key given by
            // name reaches its value: Qt writes it as it read it, both times.
            if (key == keyAsNamed(key) && form.value(key) != settings.value(key))
                form.setValue(key, settings.value(key));
        }
        form.sync();
        if (form.status() != QSettings::NoError)
            return QByteArray();
    }
    QFile written(scratch.fileName());
    return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
}

// Whether the INI texts `a` and `b` read as the same keys and values.
bool sameReading(const QByteArray& a, const QByteArray& b)
{
    if (a == b)
        return true;
    const SettingsInMemory copyA(a);
    const SettingsInMemory copyB(b);
    if (copyA.path().isEmpty() || copyB.path().isEmpty())
        return false;
    QSettings readA(copyA.path(), QSettings::IniFormat);
    QSettings readB(copyB.path(), QSettings::IniFormat);
    readA.setIniCodec(settingsCodec);
    readB.setIniCodec(settingsCodec);
    return sameReading(readA, readB);
}

// Whether `text`, what Qt wrote over the file at `before` (still as it was), reads as every
// key and value of `settings` (no group open). What Qt wrote cut short lacks keys, or ends a
// value early. Some values a person writes by hand do not read back the same once Qt has
// written them (a lone surrogate escape, an empty list, a group without a name); for those,
// what counts is that the text reads as Qt's own writing of the same settings does.
bool holdsAll(QSettings& settings, const QByteArray& text, const QString& before)
{
    const SettingsInMemory copy(text);
    if (copy.path().isEmpty())
        return false;
    QSettings written(copy.path(), QSettings::IniFormat);
    written.setIniCodec(settingsCodec);
    if (sameReading(settings, written))
        return true;
    QFile file(before);
    const QByteArray form = qtForm(settings, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    return !form.isEmpty() && sameReading(text, form);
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
                written = holdsAll(*object, QByteArray(), target);  // nothing to write, and no file
            else if (work.open(QIODevice::ReadOnly))
                written = holdsAll(*object, work.readAll(), target) && putInPlace(workPath, target);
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
