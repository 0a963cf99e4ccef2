#include "host/settings_repair.h"

#include "host/app_paths.h"
#include "host/settings_file.h"
#include "host/settings_source.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

// The sanitizer runtime ends the process at an allocation that cannot succeed, where the C
// library returns null and Qt throws std::bad_alloc: the failure the repair has to survive.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// A value Qt cannot decode: a list that claims 2^31-1 entries, so reading it throws.
const QByteArray unreadable = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";

QByteArray read(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

struct RepairCase {
    const char* name;
    QByteArray before;
    QByteArray after;  // the file after the repair
    bool keptCopy;     // whether the original was kept beside it
};

class SettingsRepair : public ::testing::TestWithParam<RepairCase> {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("rlv26.ini")); }
};

TEST_P(SettingsRepair, DropsOnlyWhatCannotBeRead)
{
    const RepairCase& c = GetParam();
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.before);
    }
    {
        const SettingsSource source(path());
        EXPECT_EQ(path(), source.fileName());
        EXPECT_TRUE(source.keepsWrites());
    }
    EXPECT_EQ(c.after.toStdString(), read(path()).toStdString());
    EXPECT_EQ((c.keptCopy ? c.before : QByteArray("(none)")).toStdString(),
              read(path() + QStringLiteral(".unreadable")).toStdString());
    EXPECT_TRUE(settingsFileReadable(path()));
    // Nothing of the probing is left behind.
    EXPECT_EQ(c.keptCopy ? 2 : 1, QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size());

    // QSettings can now read and write it.
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("orphans/sbcl"), 7);
    settings.sync();
    EXPECT_EQ(QSettings::NoError, settings.status());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsRepair,
    ::testing::Values(
        RepairCase{"Readable", "[AMM]\nport=18000\n\n[XIP]\nshow=false\n", "[AMM]\nport=18000\n\n[XIP]\nshow=false\n",
                   false},
        RepairCase{"ReadableOddLines", "; note\n[AMM]\nport=x,y\n\n[RLV26]\nglobal=@Invalid()\n",
                   "; note\n[AMM]\nport=x,y\n\n[RLV26]\nglobal=@Invalid()\n", false},
        RepairCase{"GroupOfItsOwn", "[AMM]\nport=18000\n\n[junk]\nx=" + unreadable + "\ny=1\n",
                   "[AMM]\nport=18000\n\n[junk]\ny=1\n", true},
        RepairCase{"ThePortItself", "[AMM]\nport=" + unreadable + "\n[XIP]\nshow=false", "[AMM]\n[XIP]\nshow=false",
                   true},
        RepairCase{"EveryValue", "[a]\nx=" + unreadable + "\n[b]\n y = " + unreadable + "\n", "[a]\n[b]\n", true},
        // Lines of one length, so that a probe could be taken for the one before it.
        RepairCase{"AlikeLines", "[a]\nx=1\ny=" + unreadable + "\nz=2\n", "[a]\nx=1\nz=2\n", true}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

// A file of many groups and values (over a megabyte) with one value Qt cannot read, far into
// it: the repair drops that line alone and keeps every other line as it was. Work that grew
// with the file's size times its lines would take minutes here.
TEST(SettingsRepairLarge, ManyLinesOneUnreadableValue)
{
    constexpr int lines = 32000;
    QByteArray text;
    QByteArray expected;
    for (int n = 0; n < lines; ++n) {
        const QByteArray line = n % 100 == 0 ? "[group" + QByteArray::number(n / 100) + "]"
                                             : "key" + QByteArray::number(n) + "=some longer value of its own";
        text += line + '\n';
        expected += line + '\n';
        if (n == lines - 7)
            text += "bad=" + unreadable + '\n';
    }
    ASSERT_GT(text.size(), 1000000);
    ASSERT_FALSE(settingsTextReadable(text));
    const QByteArray readable = readableSettingsText(text);
    EXPECT_TRUE(readable == expected);
    EXPECT_TRUE(settingsTextReadable(readable));
}

// Copies made one after another get the same path and, here, the same size: each is read
// afresh all the same, however quickly they follow each other.
TEST(SettingsInMemoryCopy, EachCopyIsReadAsItIs)
{
    for (int n = 100; n < 400; ++n) {
        const SettingsInMemory copy("[a]\nx=" + QByteArray::number(n) + "\n");
        ASSERT_FALSE(copy.path().isEmpty());
        QSettings settings(copy.path(), QSettings::IniFormat);
        ASSERT_EQ(n, settings.value(QStringLiteral("a/x")).toInt());
    }
}

class SettingsSourceFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("rlv26.ini")); }

    void write(const QString& name, const QByteArray& text)
    {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
};

TEST_F(SettingsSourceFile, NoFileIsCreatedByLookingAtIt)
{
    const SettingsSource source(path());
    EXPECT_EQ(path(), source.fileName());
    EXPECT_TRUE(source.keepsWrites());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(SettingsSourceFile, EarlierKeptCopiesAreKept)
{
    write(path() + QStringLiteral(".unreadable"), "first");
    write(path() + QStringLiteral(".unreadable-2"), "second");
    const QByteArray text = "[a]\nx=" + unreadable + "\n";
    write(path(), text);
    const SettingsSource source(path());
    EXPECT_EQ("first", read(path() + QStringLiteral(".unreadable")).toStdString());
    EXPECT_EQ("second", read(path() + QStringLiteral(".unreadable-2")).toStdString());
    EXPECT_EQ(text.toStdString(), read(path() + QStringLiteral(".unreadable-3")).toStdString());
    EXPECT_EQ("[a]\n", read(path()).toStdString());
}

TEST_F(SettingsSourceFile, WhatIsNoRegularFileIsNeitherReadNorReplaced)
{
    // A FIFO would block the read for ever; a device (a link to one too) must not be
    // replaced by a regular file at the first write.
    ASSERT_EQ(0, mkfifo(QFile::encodeName(path()).constData(), 0600));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dir.ini")));
    ASSERT_TRUE(QFile::link(path(), dir.filePath(QStringLiteral("link.ini"))));
    for (const char* name : {"rlv26.ini", "dir.ini", "link.ini"}) {
        const QString file = dir.filePath(QString::fromLatin1(name));
        const SettingsSource source(file);
        EXPECT_NE(file, source.fileName()) << name;
        EXPECT_FALSE(source.keepsWrites()) << name;
        QSettings settings(source.fileName(), QSettings::IniFormat);
        EXPECT_TRUE(settings.allKeys().isEmpty()) << name;
    }
    EXPECT_FALSE(QFileInfo(path()).isFile());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("link.ini"))).isSymLink());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("dir.ini"))).isDir());
}

TEST_F(SettingsSourceFile, UnreadableValuesAreDroppedInMemoryWhenTheFileCannotBeRewritten)
{
    // No room for the kept copy (the directory is read-only for everyone but root, and
    // every name taken for root): the file stays as it is, read without the bad value.
    write(path(), "[AMM]\nport=" + unreadable + "\n[XIP]\nshow=false\n");
    write(path() + QStringLiteral(".unreadable"), "taken");
    for (int n = 2; n <= 1000; ++n)
        write(path() + QStringLiteral(".unreadable-%1").arg(n), "taken");
    const SettingsSource source(path());
    EXPECT_FALSE(source.keepsWrites());
    QSettings settings(source.fileName(), QSettings::IniFormat);
    EXPECT_EQ(QStringList{QStringLiteral("XIP/show")}, settings.allKeys());
    EXPECT_FALSE(settings.value(QStringLiteral("XIP/show")).toBool());
    EXPECT_EQ(("[AMM]\nport=" + unreadable + "\n[XIP]\nshow=false\n").toStdString(), read(path()).toStdString());
}

TEST_F(SettingsSourceFile, LockFileThatWouldHoldUpEveryWriteLeavesTheFileUnwritten)
{
    // QSettings would wait on each of these for ever (a live holder: for as long as it
    // holds it); the file is read, and nothing is written to it or beside it.
    const QByteArray text = "[AMM]\nport=18000\n";
    const QString lock = path() + QStringLiteral(".lock");
    struct Case {
        const char* name;
        QString made;
        std::function<bool(const QString&)> make;
    };
    QLockFile holder(lock);
    const Case cases[] = {
        {"directory", lock, [](const QString& name) { return QDir().mkdir(name); }},
        {"dangling link", lock, [this](const QString& name) { return QFile::link(dir.filePath("missing"), name); }},
        {"link to a file", lock,
         [this](const QString& name) {
             write(dir.filePath("other"), "x");
             return QFile::link(dir.filePath("other"), name);
         }},
        {"fifo", lock, [](const QString& name) { return mkfifo(QFile::encodeName(name).constData(), 0600) == 0; }},
        {"fifo to clear a stale lock", lock + QStringLiteral(".rmlock"),
         [](const QString& name) { return mkfifo(QFile::encodeName(name).constData(), 0600) == 0; }},
        {"held", lock, [&holder](const QString&) { return holder.tryLock(0); }},
    };
    write(path(), text);
    for (const Case& c : cases) {
        ASSERT_TRUE(c.make(c.made)) << c.name;
        {
            const SettingsSource source(path());
            EXPECT_FALSE(source.keepsWrites()) << c.name;
            QSettings settings(source.fileName(), QSettings::IniFormat);
            EXPECT_EQ(18000, settings.value(QStringLiteral("AMM/port")).toInt()) << c.name;
        }
        EXPECT_EQ(text.toStdString(), read(path()).toStdString()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".unreadable"))) << c.name;
        holder.unlock();
        QFile::remove(c.made);
        QDir().rmdir(c.made);
    }
    // Without any of them, the file is the run's own; the probe leaves nothing behind.
    const SettingsSource source(path());
    EXPECT_TRUE(source.keepsWrites());
    EXPECT_EQ(QStringList{QStringLiteral("rlv26.ini")},
              QDir(dir.path()).entryList({QStringLiteral("rlv26.ini*")}, QDir::AllEntries | QDir::System));
}

TEST_F(SettingsSourceFile, BytesThatAreNotUtf8AreKeptBeforeTheyAreRewritten)
{
    // A Latin-1 value comes back as U+FFFD from QSettings' first write; UTF-8, a byte order
    // mark included, is written back as it was.
    const QByteArray latin1 = "[AMM]\nport=18000\n[user]\nowner=J\xf6rg\n";
    const QByteArray utf8 = "\xef\xbb\xbf[AMM]\nport=18000\n[user]\nowner=J\xc3\xb6rg\n";
    for (const QByteArray& text : {utf8, latin1}) {
        QFile::remove(path() + QStringLiteral(".unreadable"));
        write(path(), text);
        const SettingsSource source(path());
        EXPECT_TRUE(source.keepsWrites());
        EXPECT_EQ(text.toStdString(), read(path()).toStdString());
        EXPECT_EQ((text == latin1 ? text : QByteArray("(none)")).toStdString(),
                  read(path() + QStringLiteral(".unreadable")).toStdString());
    }
}

TEST(SettingsFilePath, InTheHomeDirectoryNeverTheRoot)
{
    // Which home is used, or none, is decided once (app_paths_test has the table).
    const QString home = homeDirectory().path;
    EXPECT_EQ(home.isEmpty() ? QString() : home + "/rlv26.ini", settingsFilePath());
    EXPECT_NE("/rlv26.ini", settingsFilePath());
}

}  // namespace
