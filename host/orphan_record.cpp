#include "host/orphan_record.h"

#include "host/backend_launcher.h"
#include "host/settings_file.h"
#include "platform/backend_process.h"

#include <QDebug>
#include <QFile>
#include <QSettings>

#include <exception>
#include <vector>

namespace {

const QString pythonKey = QStringLiteral("python");
const QString sbclKey = QStringLiteral("sbcl");

void killRecorded(QSettings& settings, const QString& key, const char* const* required)
{
    if (!hasKey(settings, key))
        return;
    const qlonglong id = settings.value(key).toLongLong();
    qDebug() << "sbcl kill:" << id << " with: " << terminate_recorded_process(id, required);
}

void removeKeys(QSettings& settings)
{
    settings.remove(pythonKey);
    settings.remove(sbclKey);
}

}  // namespace

void OrphanRecord::killLeftOvers(QSettings& settings, const QDir& installation)
{
    // A recorded id is ended only while its process still carries this installation's
    // back-end environment: the id may belong to an unrelated program by now.
    std::vector<QByteArray> entries;
    for (const auto& variable : backendEnvironment(installation))
        entries.push_back(QFile::encodeName(variable.first + QLatin1Char('=') + variable.second));
    const char* required[] = {entries[0].constData(), entries[1].constData(), nullptr};

    settings.beginGroup(QStringLiteral("orphans"));
    killRecorded(settings, pythonKey, required);
    killRecorded(settings, sbclKey, required);
    removeKeys(settings);
    settings.endGroup();
    settings.sync();
}

bool OrphanRecord::record(QSettings& settings, unsigned srvId, unsigned xipId)
{
    // The write rereads the file, which another program may have changed since start-up
    // into something QSettings throws on.
    try {
        settings.beginGroup(QStringLiteral("orphans"));
        settings.setValue(sbclKey, srvId);
        settings.setValue(pythonKey, xipId);
        settings.endGroup();
        settings.sync();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void OrphanRecord::remove(QSettings& settings)
{
    try {
        settings.beginGroup(QStringLiteral("orphans"));
        removeKeys(settings);
        settings.endGroup();
        settings.sync();
    } catch (const std::exception&) {
        qWarning() << "settings file unreadable, back-end record left behind";
    }
}
