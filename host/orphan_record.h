// The record of the running back-ends in the settings file (group "orphans"), so that a
// start after a crash or kill of the host ends the back-ends it left behind.
#pragma once

#include <QDir>

class QSettings;

namespace OrphanRecord {

// Ends the processes a previous run recorded, when they are still back-ends of this
// installation, logs one "sbcl kill:" line for each key present, removes both keys and
// writes the file.
void killLeftOvers(QSettings& settings, const QDir& installation);

// Records the two process ids (0 for a back-end that did not start) and writes the file.
// False when the file could not be read back for the write (QSettings threw): then the
// back-ends are not recorded, and must not be left running.
bool record(QSettings& settings, unsigned srvId, unsigned xipId);

// Removes both ids and writes the file.
void remove(QSettings& settings);

}  // namespace OrphanRecord
