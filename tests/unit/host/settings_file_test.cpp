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

TEST_F(SettingsFile, NonIntegerPortReadsZeroAndTextIsKept)
{
    writeFile("[AMM]\nport=ninety\n");
    {
        QSettings settings(path(), QSettings::IniFormat);
        EXPECT_EQ(0, readMachinePort(settings));
    }
    EXPECT_EQ("[AMM]\nport=ninety\n", readFile().toStdString());
}

TEST_F(SettingsFile, PresenceIsCaseSensitiveAndOtherGroupsUntouched)
{
    const QByteArray other = "[XIP]\nshow=false\n\n[i18n]\nlocale=fr\n";
    writeFile("[AMM]\nPort=1234\n\n" + other);
    {
        QSettings settings(path(), QSettings::IniFormat);
        EXPECT_EQ(9355, readMachinePort(settings));
    }
    const QByteArray text = readFile();
    EXPECT_TRUE(text.contains("Port=1234\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("port=9355\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(other)) << text.toStdString();
}

}  // namespace
