#include "host/settings_repair.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

// The sanitizer runtime ends the process at an allocation that cannot succeed, where the C
// library returns null and Qt throws std::bad_alloc: the failure the repair has to survive.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// A value Qt cannot decode: a list that claims 2^31-1 entries, so reading it throws.
const QByteArray unreadable = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";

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

    QByteArray read(const QString& name) const
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
};

TEST_P(SettingsRepair, DropsOnlyWhatCannotBeRead)
{
    const RepairCase& c = GetParam();
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.before);
    }
    repairSettingsFile(path());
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
        RepairCase{"EveryValue", "[a]\nx=" + unreadable + "\n[b]\n y = " + unreadable + "\n", "[a]\n[b]\n", true}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(SettingsRepairNoFile, NothingIsCreated)
{
    QTemporaryDir dir;
    repairSettingsFile(dir.filePath(QStringLiteral("rlv26.ini")));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
