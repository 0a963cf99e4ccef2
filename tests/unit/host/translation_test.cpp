/*
 * Tests how installTranslation picks a .qm file from the install directory's translations folder
 * based on the i18n/locale setting. Each test writes minimal .qm files into a temporary directory,
 * sets the locale and checks whether the returned translator loaded a file. Qt warnings go to a
 * shared list through a message handler installed in SetUp and restored in TearDown, so each test
 * sees only its own. main creates a QCoreApplication before the tests run, since translators are
 * installed on it.
 */
#include "host/translation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>

#include <memory>

namespace {

// The smallest file QTranslator accepts: the .qm magic number and no sections.
const unsigned char qmMagic[] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                 0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};

QStringList warnings;

void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Only warnings are kept, so debug or info output never changes the counts the tests check.
    if (type == QtWarningMsg)
        warnings << message;
}

class Translation : public ::testing::Test {
protected:
    QTemporaryDir inst;

    void SetUp() override
    {
        warnings.clear();
        previous = qInstallMessageHandler(collect);
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    void addQm(const QString& name)
    {
        QDir(inst.path()).mkpath("translations");
        QFile file(inst.filePath("translations/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(qmMagic), sizeof qmMagic);
    }

    bool loadWithLocale(const char* locale)
    {
        QSettings settings(inst.filePath("rlv26.ini"), QSettings::IniFormat);
        settings.setValue("i18n/locale", locale);
        // The translator is removed from the application before the unique_ptr deletes it, so the
        // application never keeps a pointer to a freed object.
        std::unique_ptr<QTranslator> translator(installTranslation(settings, QDir(inst.path())));
        QCoreApplication::removeTranslator(translator.get());
        // installTranslation must leave the settings outside any group it entered.
        EXPECT_TRUE(settings.group().isEmpty());
        // An empty file path means no .qm file was loaded for the locale.
        return !translator->filePath().isEmpty();
    }

private:
    QtMessageHandler previous = nullptr;
};

TEST_F(Translation, RegionalLocaleFallsBackToLanguageFile)
{
    addQm("tk93.de.qm");
    EXPECT_TRUE(loadWithLocale("de_DE"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(Translation, MissingLocaleWarnsWithItsName)
{
    addQm("tk93.de.qm");
    EXPECT_FALSE(loadWithLocale("fr"));
    ASSERT_EQ(1, warnings.size());
    EXPECT_EQ("failed to load qm for locale:  \"fr\"", warnings.first().toStdString());
}

TEST_F(Translation, NoFolderAtAllWarns)
{
    EXPECT_FALSE(loadWithLocale("de_DE"));
    EXPECT_EQ(1, warnings.size());
}

TEST_F(Translation, BareNameIsTheLastFallback)
{
    addQm("tk93.qm");
    EXPECT_TRUE(loadWithLocale("fr"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
