#include "host/settings_repair.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QList>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>

#include <exception>

namespace {

const QString unreadableSuffix = QStringLiteral(".unreadable");

// Lines that carry no value (group headers, comments, blanks) are kept as they are.
bool holdsValue(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    return !text.isEmpty() && !text.startsWith('[') && !text.startsWith(';') && !text.startsWith('#');
}

// Tried in a file of its own beside the settings file, whatever the temporary directory is.
bool lineReadable(const QByteArray& line, const QString& settingsPath)
{
    QTemporaryFile probe(settingsPath + QStringLiteral(".probe-XXXXXX"));
    if (!probe.open())
        return true;  // untestable: keep the user's line
    probe.write("[probe]\n" + line + "\n");
    probe.close();
    return settingsFileReadable(probe.fileName());
}

bool writeWhole(const QString& path, const QByteArray& text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

}  // namespace

bool settingsFileReadable(const QString& path)
{
    try {
        QSettings settings(path, QSettings::IniFormat);
        // The groups are parsed when first used; listing every key parses them all.
        settings.allKeys();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void repairSettingsFile(const QString& path)
{
    if (!QFile::exists(path) || settingsFileReadable(path))
        return;
    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        return;
    const QByteArray text = original.readAll();
    original.close();

    const QString keptCopy = path + unreadableSuffix;
    QFile::remove(keptCopy);
    if (!QFile::copy(path, keptCopy))
        return;  // nothing is dropped without the copy; QSettings will fail on the file

    QByteArray repaired;
    for (const QByteArray& line : text.split('\n')) {
        if (holdsValue(line) && !lineReadable(line, path)) {
            qWarning() << "settings value unreadable, dropped: " << QString::fromUtf8(line);
            continue;
        }
        repaired += line + '\n';
    }
    repaired.chop(1);  // split gave one piece more than there were line ends
    if (!writeWhole(path, repaired) || !settingsFileReadable(path)) {
        qWarning() << "settings file unreadable, set aside: " << keptCopy;
        QFile::remove(path);
    }
}
