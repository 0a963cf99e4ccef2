#include "host/orphan_record.h"

#include "host/backend_launcher.h"
#include "host/settings_file.h"
#include "host/settings_repair.h"
#include "platform/backend_process.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <exception>
#include <utility>

namespace {

const QString groupName = QStringLiteral("orphans");
const QString pythonKey = QStringLiteral("python");
const QString sbclKey = QStringLiteral("sbcl");
const QString runKey = QStringLiteral("run");

// An identity with the platform's view of it, which points into the texts it keeps.
struct PlatformIdentity {
    const OrphanRecord::Identity texts;
    std::vector<const char*> required;
    std::vector<const char*> ifSet;
    RecordedIdentity view;

    explicit PlatformIdentity(OrphanRecord::Identity identity) : texts(std::move(identity))
    {
        required = cArray(texts.required);
        ifSet = cArray(texts.ifSet);
        view = {required.data(), texts.absent.isEmpty() ? nullptr : texts.absent.constData(), ifSet.data()};
    }

    static std::vector<const char*> cArray(const std::vector<QByteArray>& items)
    {
        std::vector<const char*> array;
        for (const QByteArray& text : items)
            array.push_back(text.constData());
        array.push_back(nullptr);
        return array;
    }
    PlatformIdentity(const PlatformIdentity&) = delete;
    PlatformIdentity& operator=(const PlatformIdentity&) = delete;
};

QByteArray environmentText(const QString& name, const QString& value)
{
    return QFile::encodeName(name + QLatin1Char('=') + value);
}

// Whether the file at `path` holds this run's record as given, read back as it is now.
// Only the file can tell: QSettings' status keeps the first error it met, a hand-edited line
// it could not parse while rereading the file included, whatever the write did.
bool recordInFile(const QString& path, const QString& run, unsigned srvId, unsigned xipId)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const SettingsInMemory copy(file.readAll());
    if (copy.path().isEmpty())
        return false;
    QSettings written(copy.path(), QSettings::IniFormat);
    written.setIniCodec(settingsCodec);
    written.beginGroup(groupName);
    return written.value(sbclKey).toString() == QString::number(srvId) &&
           written.value(pythonKey).toString() == QString::number(xipId) && written.value(runKey).toString() == run;
}

// Started for the settings file, unless started before back-ends were told theirs.
std::vector<QByteArray> settingsFileCondition(const QString& settingsFile)
{
    if (settingsFile.isEmpty())
        return {};
    return {environmentText(settingsFileName, settingsFile)};
}

void removeRunKeys(QSettings& settings)
{
    settings.remove(pythonKey);
    settings.remove(sbclKey);
    settings.remove(runKey);
}

}  // namespace

QList<OrphanRecord::Entry> OrphanRecord::entries(QSettings& settings)
{
    static const QRegularExpression keptKey(QStringLiteral("^(sbcl|python)\\.([0-9a-f]+)$"));
    const QStringList keys = settings.childKeys();
    const QString run = settings.value(runKey).toString();
    QList<Entry> found;
    for (const QString& name : {pythonKey, sbclKey}) {
        if (keys.contains(name, Qt::CaseSensitive))
            found.append({name, name, settings.value(name).toLongLong(), run});
    }
    for (const QString& key : keys) {
        const QRegularExpressionMatch match = keptKey.match(key);
        if (match.hasMatch())
            found.append({key, match.captured(1), settings.value(key).toLongLong(), match.captured(2)});
    }
    return found;
}

OrphanRecord::Identity OrphanRecord::installationIdentity(const QDir& installation, const QString& run,
                                                          const QString& settingsFile)
{
    Identity identity{{}, QByteArray(), settingsFileCondition(settingsFile)};
    for (const auto& variable : backendEnvironment(installation, run))
        identity.required.push_back(environmentText(variable.first, variable.second));
    if (run.isEmpty())
        identity.absent = QFile::encodeName(runTokenName);
    return identity;
}

OrphanRecord::Identity OrphanRecord::runIdentity(const QString& run, const QString& settingsFile)
{
    return {{environmentText(runTokenName, run)}, QByteArray(), settingsFileCondition(settingsFile)};
}

void OrphanRecord::killLeftOvers(QSettings& settings, const QDir& installation)
{
    settings.beginGroup(groupName);
    for (const Entry& entry : entries(settings)) {
        // A recorded id is ended only while its process (or, that one gone, the rest of
        // its group) still shows the recorded run's back-end environment: the id may
        // belong to an unrelated program by now, or to another run's back-end.
        const PlatformIdentity ours(installationIdentity(installation, entry.run, settings.fileName()));
        const int ended = terminate_recorded_backend(entry.id, &ours.view);
        qDebug() << "sbcl kill:" << entry.id << " with: " << ended;
        const PlatformIdentity ofItsRun(runIdentity(entry.run, settings.fileName()));
        const bool another = !ended && !entry.run.isEmpty() && recorded_backend_runs(entry.id, &ofItsRun.view);
        settings.remove(entry.key);
        if (another)
            settings.setValue(entry.name + QLatin1Char('.') + entry.run, entry.id);
    }
    settings.remove(runKey);
    settings.endGroup();
    settings.sync();
}

bool OrphanRecord::record(QSettings& settings, const QString& run, unsigned srvId, unsigned xipId)
{
    // The write rereads the file, which another program may have changed since start-up
    // into something QSettings throws on.
    try {
        settings.beginGroup(groupName);
        settings.setValue(sbclKey, srvId);
        settings.setValue(pythonKey, xipId);
        settings.setValue(runKey, run);
        settings.endGroup();
        settings.sync();
        return recordInFile(settings.fileName(), run, srvId, xipId);
    } catch (const std::exception&) {
        return false;
    }
}

void OrphanRecord::remove(QSettings& settings)
{
    try {
        settings.beginGroup(groupName);
        removeRunKeys(settings);
        settings.endGroup();
        settings.sync();
    } catch (const std::exception&) {
        qWarning() << "settings file unreadable, back-end record left behind";
    }
}
