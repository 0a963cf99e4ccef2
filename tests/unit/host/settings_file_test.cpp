/*
 * Checks how the machine port is read from the AMM group of the INI settings file, and how a
 * setting value is turned into a port number. readMachinePort runs on a QSettings of a temporary
 * file. The raw file is read back only after that QSettings leaves its scope and its changes are
 * written. portFromSetting is checked against a table of values.
 */
#include "host/settings_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

class SettingsFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("rlv26.ini"); }

    void writeFile(const QByteArray& text)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QByteArray readFile()
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SettingsFile, NoFileGivesDefaultPortAndWritesIt)
{
    {
        QSettings settings(path(), QSettings::IniFormat);
        // With no file at all, the default 9355 is returned and also stored, so the file then
        // holds it.
        EXPECT_EQ(9355, readMachinePort(settings));
    }
    EXPECT_EQ("[AMM]\nport=9355\n", readFile().toStdString());
}

TEST_F(SettingsFile, UserPortIsKept)
{
    writeFile("[AMM]\nport=18080\n");
    {
        QSettings settings(path(), QSettings::IniFormat);
        EXPECT_EQ(18080, readMachinePort(settings));
    }
    EXPECT_EQ("[AMM]\nport=18080\n", readFile().toStdString());
}

TEST_F(SettingsFile, ValueThatIsNoPortGivesTheDefaultAndTextIsKept)
{
    writeFile("[AMM]\nport=ninety\n");
    {
        QSettings settings(path(), QSettings::IniFormat);
        // An unusable value gives the default but is not overwritten, so the user's text survives;
        // in the missing-key case the default is written instead.
        EXPECT_EQ(9355, readMachinePort(settings));
    }
    EXPECT_EQ("[AMM]\nport=ninety\n", readFile().toStdString());
}

struct PortRow {
    const char* name;
    QVariant value;
    int port;  // 0: names no port
};

class PortValues : public ::testing::TestWithParam<PortRow> {};

TEST_P(PortValues, Row)
{
    EXPECT_EQ(GetParam().port, portFromSetting(GetParam().value));
}

// Accepted values are decimal digits from 1 to 65535, with blanks around them and leading zeros
// allowed, or an integer variant. Everything else gives 0: zero itself, a sign, hex, values past
// 65535 or past the range of int, inner blanks, trailing letters, a string list and an invalid
// QVariant.
INSTANTIATE_TEST_SUITE_P(Rows, PortValues, ::testing::Values(
    PortRow{"lowest", QStringLiteral("1"), 1},
    PortRow{"usual", QStringLiteral("9355"), 9355},
    PortRow{"highest", QStringLiteral("65535"), 65535},
    PortRow{"blanks_around", QStringLiteral(" 18080 "), 18080},
    PortRow{"leading_zero", QStringLiteral("08080"), 8080},
    PortRow{"integer_variant", QVariant(18081), 18081},
    PortRow{"zero", QStringLiteral("0"), 0},
    PortRow{"one_past_highest", QStringLiteral("65536"), 0},
    PortRow{"far_past", QStringLiteral("70000"), 0},
    PortRow{"beyond_int", QStringLiteral("4294976651"), 0},
    PortRow{"negative", QStringLiteral("-1"), 0},
    PortRow{"plus_sign", QStringLiteral("+80"), 0},
    PortRow{"hexadecimal", QStringLiteral("0x2000"), 0},
    PortRow{"empty", QStringLiteral(""), 0},
    PortRow{"letters", QStringLiteral("abc"), 0},
    PortRow{"trailing_text", QStringLiteral("80a"), 0},
    PortRow{"inner_blank", QStringLiteral("80 80"), 0},
    PortRow{"list", QStringList{"80", "81"}, 0},
    PortRow{"invalid", QVariant(), 0}),
    [](const ::testing::TestParamInfo<PortRow>& info) { return info.param.name; });

TEST_F(SettingsFile, PresenceIsCaseSensitiveAndOtherGroupsUntouched)
{
    const QByteArray other = "[XIP]\nshow=false\n\n[i18n]\nlocale=fr\n";
    writeFile("[AMM]\nPort=1234\n\n" + other);
    {
        QSettings settings(path(), QSettings::IniFormat);
        // The key lookup is case-sensitive, so Port=1234 does not count. The default is added as a
        // new lowercase port line beside it, and the other groups are left byte for byte.
        EXPECT_EQ(9355, readMachinePort(settings));
    }
    const QByteArray text = readFile();
    EXPECT_TRUE(text.contains("Port=1234\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("port=9355\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(other)) << text.toStdString();
}

}  // namespace
