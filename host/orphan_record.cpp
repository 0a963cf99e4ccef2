/*
 * Keeps the ids and run token of the running back-ends in the settings group orphans, and at
 * start-up ends the ones a crashed run left behind. Each entry is checked against a process's
 * environment through an Identity, which PlatformIdentity turns into null-terminated C arrays for
 * the platform calls. killLeftOvers ends the entries that show this installation's environment and
 * keeps, under a token-suffixed key, those still running for another installation's run. It
 * deletes every other entry. record and remove write only the current run's three plain keys, and
 * each change ends with store.write().
 */
#include "host/orphan_record.h"

#include "host/backend_launcher.h"
#include "host/settings_store.h"
#include "platform/backend_process.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <utility>

namespace {

const QString groupName = QStringLiteral("orphans");
const QString pythonKey = QStringLiteral("python");
const QString sbclKey = QStringLiteral("sbcl");
const QString runKey = QStringLiteral("run");

// An identity with the platform's view of it, which points into the texts it keeps.
struct PlatformIdentity {
    // Kept const, with copying deleted, because required, ifSet and view point into these texts; a
    // copy would point into the original's storage.
    const OrphanRecord::Identity texts;
    std::vector<const char*> required;
    std::vector<const char*> ifSet;
    RecordedIdentity view;

    explicit PlatformIdentity(OrphanRecord::Identity identity) : texts(std::move(identity))
    {
        required = cArray(texts.required);
        ifSet = cArray(texts.ifSet);
        // An empty absent text becomes a null pointer, meaning that no variable has to be missing.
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
    // A variable RLV26_RUN with value ab12 gives RLV26_RUN=ab12, in the file-system encoding that
    // the launcher also uses for the child's environment.
    return QFile::encodeName(name + QLatin1Char('=') + value);
}

// Started for the settings file, unless started before back-ends were told theirs.
std::vector<QByteArray> settingsFileCondition(const QString& settingsFile)
{
    // With no settings path there is no ifSet condition, so a process matches whatever settings
    // path it carries.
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
    // Matches kept keys such as sbcl.3fa0 and captures the name and the token; the plain keys have
    // no dot and are read by the loop above.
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
    // The environment is built without the settings path, which goes into ifSet instead, so
    // back-ends started before they carried that path still match.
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

void OrphanRecord::killLeftOvers(SettingsStore& store, const QDir& installation)
{
    QSettings& settings = store.settings();
    settings.beginGroup(groupName);
    for (const Entry& entry : entries(settings)) {
        // A recorded id is ended only while its process (or, that one gone, the rest of
        // its group) still shows the recorded run's back-end environment: the id may
        // belong to an unrelated program by now, or to another run's back-end.
        const PlatformIdentity ours(installationIdentity(installation, entry.run, store.path()));
        const int ended = terminate_recorded_backend(entry.id, &ours.view);
        qDebug() << "sbcl kill:" << entry.id << " with: " << ended;
        const PlatformIdentity ofItsRun(runIdentity(entry.run, store.path()));
        // Checked only when this installation's identity ended nothing and the entry has a token:
        // a process still showing that run's token, from any installation, is kept.
        const bool another = !ended && !entry.run.isEmpty() && recorded_backend_runs(entry.id, &ofItsRun.view);
        // The key that was read is removed first, so a kept entry is rewritten as name.token:
        // plain sbcl with run r becomes sbcl.r, and a kept sbcl.r is written back under the same
        // key.
        settings.remove(entry.key);
        if (another)
            settings.setValue(entry.name + QLatin1Char('.') + entry.run, entry.id);
    }
    // run is removed only after the loop, because entries() read it for both plain keys.
    settings.remove(runKey);
    settings.endGroup();
    store.write();
}

bool OrphanRecord::record(SettingsStore& store, const QString& run, unsigned srvId, unsigned xipId)
{
    QSettings& settings = store.settings();
    settings.beginGroup(groupName);
    settings.setValue(sbclKey, srvId);
    settings.setValue(pythonKey, xipId);
    settings.setValue(runKey, run);
    settings.endGroup();
    // The result is whether the write reached the file, which tells the caller whether the
    // back-ends are recorded.
    return store.write();
}

void OrphanRecord::remove(SettingsStore& store)
{
    QSettings& settings = store.settings();
    settings.beginGroup(groupName);
    // Only the plain keys are removed; kept name.token entries stay for their own installation.
    removeRunKeys(settings);
    settings.endGroup();
    store.write();
}
