#include "host/settings_repair.h"

#include "host/settings_file.h"
#include "platform/file_sync.h"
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

// Whether Qt reads the lines [first, last) together, as values of one group.
bool linesReadable(const QList<QByteArray>& lines, int first, int last)
{
    QByteArray probe = "[probe]\n";
    for (int n = first; n < last; ++n)
        probe += lines[n] + '\n';
    return settingsTextReadable(probe);
}

// Appends the lines [first, last) to `readable`, each with its line end, less the value
// lines that Qt cannot read: lines that read together are kept together, and a run that
// does not is halved until each line that fails stands alone. So a large file with a few
// bad values costs a few passes over it, not one probe per line.
void keepReadableLines(const QList<QByteArray>& lines, int first, int last, QByteArray& readable)
{
    const bool single = last - first == 1;
    if ((single && !holdsValue(lines[first])) || linesReadable(lines, first, last)) {
        for (int n = first; n < last; ++n)
            readable += lines[n] + '\n';
        return;
    }
    if (single) {
        qWarning() << "settings value unreadable, dropped: " << QString::fromUtf8(lines[first]);
        return;
    }
    const int middle = first + (last - first) / 2;
    keepReadableLines(lines, first, middle, readable);
    keepReadableLines(lines, middle, last, readable);
}

}  // namespace

SettingsInMemory::SettingsInMemory(const QByteArray& text)
{
    // QSettings keeps files it has read by path and rereads one only when its size or time
    // has changed; a copy's path names its descriptor, which a later copy may reuse. Each
    // copy has a time of its own (memory_file.h).
    fd = memory_file_create(text.constData(), static_cast<size_t>(text.size()));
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
    const QList<QByteArray> lines = text.split('\n');
    QByteArray readable;
    keepReadableLines(lines, 0, lines.size(), readable);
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
            // On the disk before the file it keeps is replaced.
            if (copy.write(text) == text.size() && copy.flush() &&
                flush_to_disk(QFile::encodeName(name).constData()) == 0)
                return name;
            copy.remove();
            return QString();
        }
        if (!QFile::exists(name) && !QFileInfo(name).isSymLink())
            return QString();  // not taken, yet not creatable: no later name will be either
    }
    return QString();
}
