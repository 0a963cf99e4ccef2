/*
 * Checks how resolveAppPaths turns the executable's directory and the command line into an
 * installation directory and the directories placed under it. Also checks how decideHomeDirectory
 * picks a home from HOME and the password entry. Both are driven by tables: each row gives the
 * arguments or the two home sources and the expected outcome. Temporary directories and links
 * supply real paths wherever resolution has to follow the file system.
 */
#include "host/app_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// One command line, the installation directory it should yield, and whether parsing should
// succeed; the paths are still filled when parsing fails.
struct PathsRow {
    const char* name;
    QStringList arguments;  // after the program name
    QString expectedInst;   // absolute
    bool parses;
};

// QDir::cdUp only moves to a directory that exists.
const QString exeDir = QStringLiteral("/usr/bin");

std::vector<PathsRow> rows()
{
    const QString cwd = QDir::currentPath();
    // With no option the installation is the parent of exeDir, /usr. A relative value is taken
    // against the working directory and cleaned, so rel/../z becomes <cwd>/z. A later option
    // overrides an earlier one and positional words are ignored. An unknown option fails the
    // parse, but the --inst after it still counts. A trailing --inst with no value fails and
    // yields the working directory.
    return {
        {"no_option", {}, "/usr", true},
        {"short_option", {"-i", "/x/y"}, "/x/y", true},
        {"long_option", {"--inst", "/x/y"}, "/x/y", true},
        {"long_option_equals", {"--inst=/x/y"}, "/x/y", true},
        {"relative_value", {"--inst", "rel/../z"}, QDir::cleanPath(cwd + "/z"), true},
        {"last_value_counts", {"-i", "/first", "--inst", "/second"}, "/second", true},
        {"positional_ignored", {"extra", "--inst", "/x"}, "/x", true},
        {"unknown_option_with_inst", {"--bogus", "--inst", "/x/y"}, "/x/y", false},
        {"trailing_inst_without_value", {"--inst"}, cwd, false},
    };
}

class AppPathsTable : public ::testing::TestWithParam<PathsRow> {};

TEST_P(AppPathsTable, DerivesEveryDirectory)
{
    const PathsRow& row = GetParam();
    AppPaths paths;
    // The argument list starts with the program name, as argv does.
    const bool parsed = resolveAppPaths(exeDir, QStringList{"rlv26"} + row.arguments, &paths);
    EXPECT_EQ(row.parses, parsed);
    const QString inst = row.expectedInst;
    EXPECT_EQ(inst.toStdString(), paths.instDir.absolutePath().toStdString());
    // Each other directory is the installation with a fixed name appended, however the option was
    // spelled; the temporary directory never depends on the arguments.
    EXPECT_EQ((inst + "/bin").toStdString(), paths.binDir.absolutePath().toStdString());
    EXPECT_EQ((inst + "/rlv26").toStdString(), paths.libDir.absolutePath().toStdString());
    EXPECT_EQ((inst + "/data").toStdString(), paths.dataDir.absolutePath().toStdString());
    EXPECT_EQ((inst + "/xip").toStdString(), paths.xipDir.absolutePath().toStdString());
    EXPECT_EQ((inst + "/qml").toStdString(), paths.resDir.absolutePath().toStdString());
    EXPECT_EQ(QDir::temp().absolutePath().toStdString(), paths.tempDir.absolutePath().toStdString());
}

INSTANTIATE_TEST_SUITE_P(Rows, AppPathsTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<PathsRow>& info) { return info.param.name; });

TEST(AppPaths, ExecutableAtRootStaysInItsOwnDirectory)
{
    AppPaths paths;
    // The root has no parent, so the installation stays at / and bin sits directly under it.
    ASSERT_TRUE(resolveAppPaths("/", {"rlv26"}, &paths));
    EXPECT_EQ("/", paths.instDir.absolutePath().toStdString());
    EXPECT_EQ("/bin", paths.binDir.absolutePath().toStdString());
}

TEST(AppPaths, InstallationReachedThroughALinkIsTheSameInstallation)
{
    // Its back-ends are known by the installation's paths in their environment: every
    // spelling of one installation must give the same ones.
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Made canonical so that a link in the temporary directory's own path cannot make real differ
    // from what resolution returns.
    const QString real = QDir(temp.path()).canonicalPath() + "/real";
    ASSERT_TRUE(QDir().mkpath(real + "/bin"));
    ASSERT_TRUE(QFile::link(real, temp.filePath("link")));
    ASSERT_TRUE(QFile::link(temp.path(), temp.filePath("up")));
    // The same directory reached through a link, a link with a trailing slash, a link to the
    // parent followed by the link, and a .. step out of bin.
    for (const QString& spelling : {real, temp.filePath("link"), temp.filePath("link/"), temp.filePath("up/link"),
                                    temp.filePath("up/real/bin/..")}) {
        AppPaths paths;
        ASSERT_TRUE(resolveAppPaths(exeDir, {"rlv26", "--inst", spelling}, &paths));
        EXPECT_EQ(real.toStdString(), paths.instDir.absolutePath().toStdString()) << spelling.toStdString();
        EXPECT_EQ((real + "/rlv26").toStdString(), paths.libDir.absolutePath().toStdString());
    }
    // The executable's own directory through a link: the installation above it.
    AppPaths paths;
    ASSERT_TRUE(resolveAppPaths(real + "/bin", {"rlv26"}, &paths));
    EXPECT_EQ(real.toStdString(), paths.instDir.absolutePath().toStdString());
}

struct HomeRow {
    const char* name;
    QByteArray variable;   // HOME; a leading '@' stands for the test's directory
    QString passwordHome;  // likewise
    QString expected;      // likewise; empty: no home to use
};

class HomeDirectoryTable : public ::testing::TestWithParam<HomeRow> {};

TEST_P(HomeDirectoryTable, Row)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = QDir(temp.path()).canonicalPath();
    ASSERT_TRUE(QDir().mkpath(dir + "/home"));
    ASSERT_TRUE(QFile::link(dir + "/home", dir + "/link"));
    QFile file(dir + "/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Replaces a leading @ with the test's directory, so the rows can name paths inside it.
    const auto place = [&](QString text) { return text.startsWith('@') ? dir + text.mid(1) : text; };
    const HomeRow& row = GetParam();
    const HomeDirectory home =
        decideHomeDirectory(place(QString::fromUtf8(row.variable)).toUtf8(), place(row.passwordHome));
    EXPECT_EQ(place(row.expected).toStdString(), home.path.toStdString());
    EXPECT_EQ(row.expected.isEmpty(), !home.problem.isEmpty()) << home.problem.toStdString();
    // A missing home is not created.
    EXPECT_FALSE(QFileInfo::exists(dir + "/gone"));
}

// Only an unset HOME falls back to the password entry. A HOME that is the root, however it is
// spelled, or that is missing gives no home even with a good entry. A file or a relative path
// gives none either.
INSTANTIATE_TEST_SUITE_P(Rows, HomeDirectoryTable, ::testing::Values(
    HomeRow{"home", "@/home", "/elsewhere", "@/home"},
    HomeRow{"trailing_slash", "@/home/", "", "@/home"},
    HomeRow{"through_a_link", "@/link", "", "@/home"},
    HomeRow{"unset_takes_the_password_entry", "", "@/home", "@/home"},
    HomeRow{"root", "/", "@/home", ""},
    HomeRow{"root_spelled_otherwise", "//tmp/..", "", ""},
    HomeRow{"password_entry_the_root", "", "/", ""},
    HomeRow{"none_anywhere", "", "", ""},
    HomeRow{"missing", "@/gone/home", "@/home", ""},
    HomeRow{"a_file", "@/file", "", ""},
    HomeRow{"relative", "home", "", ""}),
    [](const ::testing::TestParamInfo<HomeRow>& info) { return info.param.name; });

}  // namespace
