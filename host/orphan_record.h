// The record of the running back-ends in the settings file (group "orphans"), so that a
// start after a crash or kill of the host ends the back-ends it left behind.
//
// The group holds `sbcl` and `python`, the ids of this run's srv and xip, and `run`, the
// token in their environment that tells them apart from any later process of the same id.
// Their environment also names the settings file that holds the record, so a record copied
// into another home names no back-end of that home's. A record without `run` was written
// before back-ends carried a token; back-ends that carry a token but no settings file's
// path were started before they were given one. Back-ends of another
// installation that a start finds still running are kept for that installation's next
// start as `sbcl.TOKEN` and `python.TOKEN`, under their own run's token.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>

#include <vector>

class QSettings;
class SettingsStore;

namespace OrphanRecord {

// One recorded back-end.
struct Entry {
    QString key;   // the key it was read from
    QString name;  // "sbcl" or "python"
    qlonglong id;  // 0 when the value is not an integer
    QString run;   // its run's token; empty in a record of an older run
};

// The recorded back-ends of the settings' current group ("orphans"): `python`, then `sbcl`,
// then the kept entries in the order of their keys.
QList<Entry> entries(QSettings& settings);

// The environment texts that show a process to be a recorded back-end: `required` every
// NAME=value it carries, `absent` a variable it must not carry (empty: none), `ifSet` the
// NAME=value texts it carries unless it carries no such NAME at all.
struct Identity {
    std::vector<QByteArray> required;
    QByteArray absent;
    std::vector<QByteArray> ifSet;
};

// A back-end of this installation from the entry's run, started for the settings file
// `settingsFile`; for a record of an older run, one of this installation that carries no
// run token at all (a back-end of a later run names its own run in the record).
Identity installationIdentity(const QDir& installation, const QString& run, const QString& settingsFile);

// A back-end of the run with the token `run`, of whichever installation, started for the
// settings file `settingsFile`.
Identity runIdentity(const QString& run, const QString& settingsFile);

// Ends the recorded back-ends that are this installation's and this settings file's, each
// with everything it started, and logs one "sbcl kill:" line for each entry. Entries whose
// back-end still runs for another installation stay recorded, the others are removed;
// writes the file.
void killLeftOvers(SettingsStore& store, const QDir& installation);

// Records the two process ids (0 for a back-end that did not start) with the run's token
// and writes the file. False when the write did not reach the file (settings_store.h):
// then the back-ends are not recorded, and must not be left running.
bool record(SettingsStore& store, const QString& run, unsigned srvId, unsigned xipId);

// Removes this run's record and writes the file; kept entries of other runs stay. A write
// that fails leaves the record to the next start, which finds its back-ends gone.
void remove(SettingsStore& store);

}  // namespace OrphanRecord
