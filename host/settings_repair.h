// A settings file that Qt cannot read. QSettings throws (std::bad_alloc) from any read or
// write of a file holding a value it cannot decode, such as an @Variant list that claims
// 2^31 entries: the program would abort, with its back-ends started and not yet recorded.
// Everything here is tried on copies in memory, so it works in a home that cannot be
// written as well. Main thread only.
#pragma once

#include <QByteArray>
#include <QString>

// INI text in a file that lives only in memory, for QSettings, which reads only through a
// path. Writes through that path fail. QSettings keeps what it has read from a path, with
// the changes it could not write there, for later objects on the same path, and a later
// copy may get the same path: so only a copy that lives as long as the process may be
// written to.
class SettingsInMemory {
public:
    explicit SettingsInMemory(const QByteArray& text);
    ~SettingsInMemory();
    SettingsInMemory(const SettingsInMemory&) = delete;
    SettingsInMemory& operator=(const SettingsInMemory&) = delete;

    // Empty when the file could not be made.
    QString path() const { return filePath; }

private:
    int fd = -1;
    QString filePath;
};

// Whether Qt reads every group, key and value of the INI file at `path` without failing.
bool settingsFileReadable(const QString& path);

// The same for INI text.
bool settingsTextReadable(const QByteArray& text);

// The INI text with the value lines that Qt cannot read dropped (their values then take
// their defaults), one warning logged per dropped line. Lines that carry no value (group
// headers, comments, blanks) are kept as they are. Time grows with the text's size.
QByteArray readableSettingsText(const QByteArray& text);

// Keeps `text` beside the settings file at `path` under the first name of path +
// ".unreadable", ".unreadable-2", ... that is still free, so no earlier copy is replaced.
// Result: the copy's path, or empty when none could be written.
QString keepUnreadableCopy(const QString& path, const QByteArray& text);
