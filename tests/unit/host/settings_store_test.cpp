#include "host/settings_store.h"

#include "host/settings_source.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace {

QByteArray read(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

void put(const QString& name, const QByteArray& text)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(text.size(), file.write(text));
}

// Names the writes left in the directory beside the file: temporary files, second names,
// locks.
QStringList strays(const QString& directory)
{
    QStringList names = QDir(directory).entryList({QStringLiteral("rlv26.ini.*")}, QDir::AllEntries | QDir::Hidden |
                                                  QDir::System | QDir::NoDotAndDotDot);
    return names;
}

// Files written by this process may grow to `bytes` and no further while it lives: a write
// past it fails as it would on a full disk (EFBIG in place of ENOSPC).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, SIG_IGN);  // the failed write is reported, not a signal
        const struct rlimit limit = {bytes, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit before {};
};

// The user's values, long enough that Qt's lock file fits under every limit below and the
// settings text does not.
QByteArray userText()
{
    QByteArray text = "[AMM]\nport=18200\n\n[RLV26]\nshow=false\n\n[XIP]\nshow=false\n\n[mine]\n";
    for (int n = 0; n < 40; ++n)
        text += "note" + QByteArray::number(n) + "=a value the user wrote by hand\n";
    return text;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("rlv26.ini")); }
};

// Ordinary writes: the first creates the file, later ones merge into what it holds now
// (another program's change included), a link to the file stays a link.
TEST_F(SettingsStoreTest, OrdinaryWritesReachTheFile)
{
    const SettingsSource source(path());
    {
        SettingsStore store(source);
        EXPECT_EQ(path(), store.path());
        EXPECT_FALSE(QFileInfo::exists(path()));
        EXPECT_TRUE(store.write());  // nothing to write
        EXPECT_FALSE(QFileInfo::exists(path()));
        store.settings().setValue(QStringLiteral("AMM/port"), 9355);
        EXPECT_TRUE(store.write());
        EXPECT_EQ("[AMM]\nport=9355\n", read(path()));
        put(path(), "[AMM]\nport=9355\n\n[mine]\nowner=me\n");
        store.settings().setValue(QStringLiteral("orphans/sbcl"), 41u);
        EXPECT_TRUE(store.write());
        EXPECT_EQ("[AMM]\nport=9355\n\n[mine]\nowner=me\n\n[orphans]\nsbcl=41\n", read(path()));
        store.settings().remove(QStringLiteral("orphans"));
    }
    EXPECT_EQ("[AMM]\nport=9355\n\n[mine]\nowner=me\n", read(path()));  // the change left pending, written at the end
    EXPECT_EQ(QStringList(), strays(dir.path()));

    const QString elsewhere = dir.filePath(QStringLiteral("kept.ini"));
    ASSERT_TRUE(QFile::rename(path(), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, path()));
    {
        const SettingsSource linked(path());
        SettingsStore store(linked);
        store.settings().setValue(QStringLiteral("orphans/sbcl"), 42u);
        EXPECT_TRUE(store.write());
    }
    EXPECT_EQ(elsewhere, QFileInfo(path()).symLinkTarget());
    EXPECT_EQ("[AMM]\nport=9355\n\n[mine]\nowner=me\n\n[orphans]\nsbcl=42\n", read(elsewhere));
    EXPECT_EQ(QStringList(), strays(dir.path()));
}

// Qt's own writer renames what it wrote over the file even when the write fell short. Cut at
// any point, the write fails and the file keeps every byte; lifted, the next write goes through.
TEST_F(SettingsStoreTest, WriteCutShortLeavesTheFileAsItWas)
{
    const QByteArray text = userText();
    for (const int cut : {text.size() / 8, text.size() / 2, text.size() - 3}) {
        put(path(), text);
        const SettingsSource source(path());
        {
            SettingsStore store(source);
            store.settings().setValue(QStringLiteral("orphans/sbcl"), 41u);
            {
                const FileSizeLimit limit(static_cast<rlim_t>(cut));
                EXPECT_FALSE(store.write()) << cut;
                EXPECT_EQ(text, read(path())) << cut;
                EXPECT_EQ(QStringList(), strays(dir.path())) << cut;
            }
            EXPECT_TRUE(store.write()) << cut;
            EXPECT_TRUE(read(path()).endsWith("[orphans]\nsbcl=41\n")) << cut << read(path()).toStdString();
        }
        // A store whose last write failed writes nothing on its own at its end.
        put(path(), text);
        const SettingsSource again(path());
        {
            const FileSizeLimit limit(static_cast<rlim_t>(cut));
            SettingsStore store(again);
            store.settings().setValue(QStringLiteral("orphans/sbcl"), 41u);
            EXPECT_FALSE(store.write()) << cut;
        }
        EXPECT_EQ(text, read(path())) << cut;
        EXPECT_EQ(QStringList(), strays(dir.path())) << cut;
    }
}

// Values and groups a person may write by hand that Qt does not read back the same once it
// has written them itself: a write that completes still counts as written, the user's other
// lines stay, and nothing is left beside the file.
TEST_F(SettingsStoreTest, ValuesQtRewritesDifferentlyStillWrite)
{
    const struct {
        const char* name;
        QByteArray lines;
        QByteArray written;  // what the write leaves of them
    } rows[] = {
        {"a lone surrogate escape", "[mine]\ns=\\xd800\n", "[mine]\ns=\n"},
        {"an empty list", "[mine]\nl=@Variant(\\0\\0\\0\\v\\0\\0\\0\\0)\n", "[mine]\nl=@Invalid()\n"},
        {"a group without a name", "[]\nx=1\n", "[General]\nx=1\n"},
    };
    for (const auto& row : rows) {
        put(path(), "[AMM]\nport=18200\n\n" + row.lines);
        const SettingsSource source(path());
        {
            SettingsStore store(source);
            store.settings().setValue(QStringLiteral("orphans/python"), 40u);
            EXPECT_TRUE(store.write()) << row.name;
            // Later writes start from what the first one left.
            store.settings().setValue(QStringLiteral("orphans/sbcl"), 41u);
            EXPECT_TRUE(store.write()) << row.name;
        }
        const QByteArray after = read(path());
        EXPECT_TRUE(after.contains("[AMM]\nport=18200\n")) << row.name << after.toStdString();
        EXPECT_TRUE(after.contains(row.written)) << row.name << after.toStdString();
        EXPECT_TRUE(after.contains("[orphans]\npython=40\nsbcl=41\n")) << row.name << after.toStdString();
        EXPECT_EQ(QStringList(), strays(dir.path())) << row.name;
    }
}

// The repair's rewrite follows the same rule.
TEST_F(SettingsStoreTest, ReplacedTextIsWholeOrNotAtAll)
{
    const QByteArray text = userText();
    put(path(), "[AMM]\nport=9355\n");
    QFile(path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    {
        const FileSizeLimit limit(static_cast<rlim_t>(text.size() / 2));
        EXPECT_FALSE(replaceSettingsText(path(), text));
    }
    EXPECT_EQ("[AMM]\nport=9355\n", read(path()));
    EXPECT_EQ(QStringList(), strays(dir.path()));
    EXPECT_TRUE(replaceSettingsText(path(), text));
    EXPECT_EQ(text, read(path()));
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFileInfo(path()).permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    EXPECT_EQ(QStringList(), strays(dir.path()));
}

}  // namespace
