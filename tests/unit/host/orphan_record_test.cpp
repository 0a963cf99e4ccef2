/*
 * Checks how orphan records are read from and written to the INI settings: the entries parsed from
 * the orphans group, the environment identities built for an installation or for a run, and
 * whether a record call reports that its write reached the file. The entry rows write a file, open
 * it with QSettings inside the orphans group and compare the formatted entries. The write tests go
 * through SettingsSource and SettingsStore, then read the raw bytes back.
 */
#include "host/orphan_record.h"
#include "host/settings_source.h"
#include "host/settings_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");

struct EntriesRow {
    const char* name;
    QByteArray ini;  // the orphans group's lines
    // An entry without a run has an empty run column, and trimmed() then drops the trailing blank,
    // so "python python 13 " is compared as "python python 13".
    QStringList expected;  // "key name id run" per entry, in order
};

class RecordEntries : public ::testing::TestWithParam<EntriesRow> {};

TEST_P(RecordEntries, Row)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rlv26.ini"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[orphans]\n" + GetParam().ini);
    }
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("orphans"));
    QStringList found;
    for (const OrphanRecord::Entry& entry : OrphanRecord::entries(settings))
        found << QStringLiteral("%1 %2 %3 %4").arg(entry.key, entry.name).arg(entry.id).arg(entry.run).trimmed();
    EXPECT_EQ(GetParam().expected, found);
}

// The expected lists put keys without a suffix first, then suffixed keys such as sbcl.abc1 in key
// order; a suffixed key takes its run from the suffix, a run key gives its value as the run of
// unsuffixed entries, and an id that is not a number reads as 0. The last row lists keys that give
// no entry: the run key itself, an unknown name, an empty or upper-case suffix, and a name in
// other case.
INSTANTIATE_TEST_SUITE_P(Rows, RecordEntries, ::testing::Values(
    EntriesRow{"older_run", "sbcl=12\npython=13\n", {"python python 13", "sbcl sbcl 12"}},
    EntriesRow{"with_token", "sbcl=12\npython=13\nrun=" + token.toLatin1() + "\n",
               {"python python 13 " + token, "sbcl sbcl 12 " + token}},
    EntriesRow{"kept_of_another_run", "sbcl.abc1=7\npython.abc1=8\nsbcl=12\n",
               {"sbcl sbcl 12", "python.abc1 python 8 abc1", "sbcl.abc1 sbcl 7 abc1"}},
    EntriesRow{"not_a_number", "sbcl=ninety\n", {"sbcl sbcl 0"}},
    EntriesRow{"other_keys_are_no_entries", "run=" + token.toLatin1() + "\nsbclx=3\nsbcl.=4\nsbcl.XY=5\nSbcl=6\n", {}}),
    [](const ::testing::TestParamInfo<EntriesRow>& info) { return info.param.name; });

TEST(RecordIdentity, InstallationRunAndSettingsFile)
{
    const QDir inst(QStringLiteral("/opt/x"));
    const QString settings = QStringLiteral("/home/a/rlv26.ini");
    const std::vector<QByteArray> ofTheFile{"RLV26_SETTINGS=/home/a/rlv26.ini"};
    // Each identity is a set of environment lines: required holds HOME and SBCL_HOME under the
    // installation directory plus RLV26_RUN with the token, and ifSet holds the settings file's
    // line.
    const OrphanRecord::Identity withRun = OrphanRecord::installationIdentity(inst, token, settings);
    EXPECT_EQ((std::vector<QByteArray>{"HOME=/opt/x/home", "SBCL_HOME=/opt/x/sbcl", "RLV26_RUN=" + token.toLatin1()}),
              withRun.required);
    EXPECT_TRUE(withRun.absent.isEmpty());
    EXPECT_EQ(ofTheFile, withRun.ifSet);

    // A record of an older run names back-ends that carry no token at all.
    const OrphanRecord::Identity older = OrphanRecord::installationIdentity(inst, QString(), settings);
    // With an empty token the run line leaves required, and the variable's name goes into absent
    // instead.
    EXPECT_EQ((std::vector<QByteArray>{"HOME=/opt/x/home", "SBCL_HOME=/opt/x/sbcl"}), older.required);
    EXPECT_EQ("RLV26_RUN", older.absent);

    // runIdentity keeps only the run line and names no installation paths.
    const OrphanRecord::Identity ofRun = OrphanRecord::runIdentity(token, settings);
    EXPECT_EQ((std::vector<QByteArray>{"RLV26_RUN=" + token.toLatin1()}), ofRun.required);
    EXPECT_TRUE(ofRun.absent.isEmpty());
    EXPECT_EQ(ofTheFile, ofRun.ifSet);
}

// Whether the record reached the file is told by the file, whatever QSettings met while
// reading it: hand-edited lines it does not parse leave their mark on its status.
TEST(RecordWrite, ReachesTheFileWhateverElseItHolds)
{
    // Each shape of existing file must still give true: none at all, a comment, a byte order mark,
    // a stray line, a broken group header, and CRLF line ends with blanks around the equals sign.
    const QByteArray shapes[] = {"",
                                 "[AMM]\nport=9355\n",
                                 "# my settings\n[AMM]\nport=9355\n",
                                 "\xef\xbb\xbf[AMM]\nport=9355\n",
                                 "[AMM]\nport=9355\nstray line\n",
                                 "[AMM\nport=9355\n",
                                 "; note\r\n[AMM]\r\nport = 9355\r\n"};
    for (const QByteArray& text : shapes) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rlv26.ini"));
        if (!text.isEmpty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        const SettingsSource source(path);
        SettingsStore store(source);
        EXPECT_TRUE(OrphanRecord::record(store, token, 41, 0)) << text.toStdString();
        EXPECT_TRUE(OrphanRecord::record(store, token, 41, 42)) << text.toStdString();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // After the second call the orphans group holds python=42, the run token and sbcl=41, in
        // key order.
        EXPECT_TRUE(file.readAll().contains("[orphans]\npython=42\nrun=" + token.toLatin1() + "\nsbcl=41\n"))
            << text.toStdString();
    }
}

TEST(RecordWrite, FailsWhereWritesAreLost)
{
    // No home: the run's settings are a copy in memory.
    const SettingsSource source{QString()};
    ASSERT_FALSE(source.keepsWrites());
    SettingsStore store(source);
    // The source does not keep writes, so record reports false.
    EXPECT_FALSE(OrphanRecord::record(store, token, 41, 42));
}

}  // namespace
