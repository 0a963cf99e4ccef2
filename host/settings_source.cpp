#include "host/settings_source.h"

#include "host/settings_repair.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool writeWhole(const QString& path, const QByteArray& text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

}  // namespace

SettingsSource::SettingsSource(const QString& path) : name(path)
{
    if (path.isEmpty()) {
        qWarning() << "no home directory, settings not kept";
        useCopy(QByteArray());
        return;
    }
    const QFileInfo info(path);  // follows a link to what it names
    if (!info.exists())
        return;
    if (!info.isFile()) {
        qWarning() << "settings file is not a regular file, not used: " << path;
        useCopy(QByteArray());
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "settings file cannot be read, not used: " << path;
        useCopy(QByteArray());
        return;
    }
    const QByteArray text = file.readAll();
    file.close();
    if (settingsTextReadable(text))
        return;

    QByteArray readable = readableSettingsText(text);
    if (!settingsTextReadable(readable)) {
        qWarning() << "settings file unreadable, defaults used: " << path;
        useCopy(QByteArray());
        return;
    }
    // Nothing is dropped from the file without its original kept beside it.
    const QString kept = keepUnreadableCopy(path, text);
    if (!kept.isEmpty() && writeWhole(path, readable)) {
        qWarning() << "settings file rewritten without them, the original kept as: " << kept;
        return;
    }
    if (!kept.isEmpty())
        QFile::remove(kept);  // the original stays where it was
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
