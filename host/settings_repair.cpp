#include "host/settings_repair.h"

#include "host/settings_file.h"
#include "platform/memory_file.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSettings>

#include <exception>

namespace {

const QString unreadableSuffix = QStringLiteral(".unreadable");
constexpr int keptCopyNames = 1000;  // bounds the search for a free name

// Lines that carry no value (group headers, comments, blanks) are kept as they are.
bool holdsValue(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    return !text.isEmpty() && !text.startsWith('[') && !text.startsWith(';') && !text.startsWith('#');
}

bool lineReadable(const QByteArray& line)
{
    return settingsTextReadable("[probe]\n" + line + "\n");
}

// QSettings keeps files it has read by path, and rereads one only when its size or time
// has changed; a copy's path names its descriptor, which the next copy reuses. So each copy
// ends in a comment that makes it longer than every copy before it.
QByteArray withSizeOfItsOwn(const QByteArray& text)
{
    static int largest = 0;
    QByteArray padded = text + "\n;";
    if (padded.size() <= largest)
        padded.append(largest + 1 - padded.size(), ' ');
    largest = padded.size();
    return padded;
}

}  // namespace

SettingsInMemory::SettingsInMemory(const QByteArray& text)
{
    const QByteArray padded = withSizeOfItsOwn(text);
    fd = memory_file_create(padded.constData(), static_cast<size_t>(padded.size()));
    if (fd >= 0)
        filePath = QFile::decodeName(QByteArray::fromStdString(memory_file_path(fd)));
}

SettingsInMemory::~SettingsInMemory()
{
    memory_file_close(fd);
}

bool settingsFileReadable(const QString& path)
{
    try {
        QSettings settings(path, QSettings::IniFormat);
        settings.setIniCodec(settingsCodec);
        // The groups are parsed when first used; listing every key parses them all.
        settings.allKeys();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool settingsTextReadable(const QByteArray& text)
{
    const SettingsInMemory copy(text);
    // Untestable counts as unreadable: whoever asks falls back on what needs no reading.
    return !copy.path().isEmpty() && settingsFileReadable(copy.path());
}

QByteArray readableSettingsText(const QByteArray& text)
{
    QByteArray readable;
    for (const QByteArray& line : text.split('\n')) {
        if (holdsValue(line) && !lineReadable(line)) {
            qWarning() << "settings value unreadable, dropped: " << QString::fromUtf8(line);
            continue;
        }
        readable += line + '\n';
    }
    readable.chop(1);  // split gave one piece more than there were line ends
    return readable;
}

QString keepUnreadableCopy(const QString& path, const QByteArray& text)
{
    for (int n = 1; n <= keptCopyNames; ++n) {
        const QString name = path + unreadableSuffix + (n == 1 ? QString() : QStringLiteral("-%1").arg(n));
        QFile copy(name);
        // NewOnly: a name taken meanwhile is passed over, never replaced.
        if (copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (copy.write(text) == text.size() && copy.flush())
                return name;
            copy.remove();
            return QString();
        }
        if (!QFile::exists(name) && !QFileInfo(name).isSymLink())
            return QString();  // not taken, yet not creatable: no later name will be either
    }
    return QString();
}
