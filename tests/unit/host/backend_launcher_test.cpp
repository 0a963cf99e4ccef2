/*
 * Checks planBackends, which reads an INI settings file and the installation's directories to
 * decide how the two back-ends start. For each back-end it decides the core and init files, the
 * executable, the arguments and their joined command line, the working directory, and whether its
 * window is shown. Also checks backendEnvironment, the variables the back-ends are given.
 */
#include "host/backend_launcher.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// One settings case: whether an application core exists, the INI text, and the expected global
// mode and shown flags.
struct PlanRow {
    const char* name;
    bool applicationCore;
    const char* settings;  // INI text
    bool global;
    bool srvShown;
    bool xipShown;
};

class BackendPlanTable : public ::testing::TestWithParam<PlanRow> {};

TEST_P(BackendPlanTable, Row)
{
    const PlanRow& row = GetParam();
    QTemporaryDir temp;
    const QDir inst(temp.filePath("in st"));  // a blank inside every path
    ASSERT_TRUE(inst.mkpath("rlv26"));
    const QDir lib(inst.absoluteFilePath("rlv26"));
    const QDir xip(inst.absoluteFilePath("xip"));
    if (row.applicationCore) {
        // An empty file is enough, since only its presence changes the core and init file.
        QFile core(lib.absoluteFilePath("rlv26.core"));
        ASSERT_TRUE(core.open(QIODevice::WriteOnly));
    }
    {
        QFile ini(temp.filePath("rlv26.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(row.settings);
    }
    QSettings settings(temp.filePath("rlv26.ini"), QSettings::IniFormat);
    const BackendPlans plans = planBackends(settings, inst, lib, xip);

    const QString root = inst.absolutePath();
    // When rlv26.core is in the library directory, it is used together with init.lisp; otherwise
    // the bundled sbcl.core and loader.lisp are used.
    const QString core = row.applicationCore ? root + "/rlv26/rlv26.core" : root + "/sbcl/sbcl.core";
    const QString init = row.applicationCore ? root + "/rlv26/init.lisp" : root + "/rlv26/loader.lisp";
    EXPECT_EQ(core, plans.coreFile);
    EXPECT_EQ(init, plans.initFile);

    EXPECT_EQ(root + "/sbcl/sbcl.exe", plans.srv.executable);
    EXPECT_EQ(root + "/rlv26", plans.srv.workingDir);
    EXPECT_EQ(row.srvShown, plans.srv.shown);
    // Global mode passes only --load and no core, even when an application core exists. The
    // command line is the arguments joined by single spaces, exactly as they are.
    if (row.global) {
        EXPECT_EQ(QStringList({"--load", init}), plans.srv.arguments);
        EXPECT_EQ("--load " + init, plans.srv.commandLine);
    } else {
        EXPECT_EQ(QStringList({"--noinform", "--core", core, "--load", init}), plans.srv.arguments);
        EXPECT_EQ("--noinform --core " + core + " --load " + init, plans.srv.commandLine);
    }

    // A python= entry under [XIP] replaces the bundled interpreter.
    const QString python = QString(row.settings).contains("python=") ? "/usr/bin/python3"
                                                                     : root + "/python/python.exe";
    EXPECT_EQ(python, plans.xip.executable);
    EXPECT_EQ(QStringList({root + "/xip/aio.py"}), plans.xip.arguments);
    EXPECT_EQ(root + "/xip/aio.py", plans.xip.commandLine);
    EXPECT_EQ(root + "/xip", plans.xip.workingDir);
    EXPECT_EQ(row.xipShown, plans.xip.shown);
}

// show=false under [RLV26] or [XIP] hides only that back-end.
INSTANTIATE_TEST_SUITE_P(Rows, BackendPlanTable, ::testing::Values(
    PlanRow{"defaults", false, "", false, true, true},
    PlanRow{"application_core", true, "", false, true, true},
    PlanRow{"global", false, "[RLV26]\nglobal=true\n", true, true, true},
    PlanRow{"global_with_application_core", true, "[RLV26]\nglobal=true\n", true, true, true},
    PlanRow{"srv_hidden", false, "[RLV26]\nshow=false\n", false, false, true},
    PlanRow{"xip_hidden_own_python", false, "[XIP]\nshow=false\npython=/usr/bin/python3\n", false, true, false}),
    [](const ::testing::TestParamInfo<PlanRow>& info) { return info.param.name; });

TEST(BackendEnvironment, HomeAndSbclHomeOfTheInstallation)
{
    // The order is fixed: HOME under the installation's home directory, then SBCL_HOME under its
    // sbcl directory. A run adds its token and its settings path as the third and fourth entries.
    const auto environment = backendEnvironment(QDir("/opt/x"));
    ASSERT_EQ(2, environment.size());
    EXPECT_EQ("HOME", environment[0].first);
    EXPECT_EQ("/opt/x/home", environment[0].second);
    EXPECT_EQ("SBCL_HOME", environment[1].first);
    EXPECT_EQ("/opt/x/sbcl", environment[1].second);

    // A run's back-ends also carry its token and the settings file that records them.
    const auto ofRun = backendEnvironment(QDir("/opt/x"), "ab12", "/home/a/rlv26.ini");
    ASSERT_EQ(4, ofRun.size());
    EXPECT_EQ(qMakePair(QString("RLV26_RUN"), QString("ab12")), ofRun[2]);
    EXPECT_EQ(qMakePair(QString("RLV26_SETTINGS"), QString("/home/a/rlv26.ini")), ofRun[3]);
}

}  // namespace
