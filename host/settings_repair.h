// A settings file that Qt cannot read. QSettings throws (std::bad_alloc) from any read or
// write of a file holding a value it cannot decode, such as an @Variant list that claims
// 2^31 entries: the program would abort, with its back-ends started and not yet recorded.
#pragma once

#include <QString>

// Makes the INI file at `path` readable before it is used: when Qt cannot read it, each
// line that Qt cannot read alone is dropped (its value then takes its default), the
// original file is kept beside it as `path` + ".unreadable", and one warning per dropped
// line is logged. Should the file still not read, it is set aside whole. A readable file,
// or no file, is left untouched. Main thread only.
void repairSettingsFile(const QString& path);

// Whether Qt reads every group, key and value of the INI file at `path` without failing.
bool settingsFileReadable(const QString& path);
