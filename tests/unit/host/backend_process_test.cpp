/*
 * Exercises the back-end process functions with real child processes that run small shell scripts.
 * launch_backend starts a child with a given argument list, environment and working directory, and
 * terminate_backend ends it together with what it started. The watch functions end a back-end
 * once, whichever shut-down path comes first. A recorded id is ended only when its /proc environ
 * block matches a RecordedIdentity, and environment_shows is checked directly on such blocks.
 * Process state read from /proc tells when a child is gone.
 */
#include "platform/backend_process.h"

#include "host/termination_watch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int waitLimitMs = 5000;
constexpr int waitStepMs = 20;

// A child that reports what it was given, then waits to be ended.
const char reporterScript[] =
    "#!/bin/sh\n"
    "out=\"$REPORT\"\n"
    "{ pwd; echo \"HOME=$HOME\"; echo \"SBCL_HOME=$SBCL_HOME\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "echo visible-output\n"
    "exec sleep 60\n";

// Polls the condition every 20 ms and returns false once more than 5 s pass without it holding; a
// condition that holds at once returns without sleeping.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > waitLimitMs)
            return false;
        QThread::msleep(waitStepMs);
    }
    return true;
}

// Gone, or a zombie nobody reaps while the test runs.
bool ended(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the closing parenthesis of the command name and one space. The last
    // ) is used because the name may contain one itself, so for "123 (sh) Z ..." the letter sits
    // at close + 2.
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

class BackendProcess : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString script;
    QString report;
    // Every successfully launched handle, so TearDown can end each one even after a failed check.
    std::vector<BackendHandle> started;

    void SetUp() override
    {
        QDir(temp.path()).mkpath("work dir");
        // Blanks in the script's and the work directory's names show that paths reach the child as
        // whole arguments.
        script = temp.filePath("the back end.sh");
        report = temp.filePath("report.txt");
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reporterScript);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        for (const BackendHandle& handle : started)
            terminate_backend(&handle);
    }

    // Starts program with two arguments and a complete environment; the byte arrays keep the
    // strings that argv and envp point into alive for the call. PATH is set because the script
    // finds mv and sleep through it, and REPORT tells the script where to write.
    int launch(const QString& program, bool shown, BackendHandle* handle, const char* home = "/inst/home")
    {
        const QByteArray programBytes = QFile::encodeName(program);
        const QByteArray workDir = QFile::encodeName(temp.filePath("work dir"));
        const QByteArray reportEnv = "REPORT=" + QFile::encodeName(report);
        const QByteArray homeEnv = QByteArray("HOME=") + home;
        const char* argv[] = {programBytes.constData(), "--load", "/a path/with blanks.lisp", nullptr};
        const char* envp[] = {reportEnv.constData(), homeEnv.constData(), "SBCL_HOME=/inst/sbcl",
                              "PATH=/usr/bin:/bin", nullptr};
        const BackendLaunch request{argv, envp, workDir.constData(), shown};
        const int result = launch_backend(&request, handle);
        if (result == 0)
            started.push_back(*handle);
        return result;
    }

    QStringList reportLines()
    {
        QFile file(report);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Skipping empty parts drops the empty piece after the final newline.
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

TEST_F(BackendProcess, ChildGetsDirectoryEnvironmentAndArgumentList)
{
    BackendHandle handle;
    ASSERT_EQ(0, launch(script, false, &handle));
    EXPECT_GT(handle.pid, 1);
    // The script renames the report into place only once it is written, so its existence means it
    // is complete.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(report); }));
    // The first line is the child's working directory, and the argument with blanks arrives as a
    // single argument.
    EXPECT_EQ(QStringList({temp.filePath("work dir"), "HOME=/inst/home", "SBCL_HOME=/inst/sbcl", "arg=--load",
                           "arg=/a path/with blanks.lisp"}),
              reportLines());
}

TEST_F(BackendProcess, TerminatedChildEnds)
{
    BackendHandle handle;
    ASSERT_EQ(0, launch(script, false, &handle));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(report); }));
    EXPECT_EQ(1, terminate_backend(&handle));
    EXPECT_TRUE(waitFor([&] { return ended(handle.pid); }));
}

// The host's own shut-down, the exit hook and the abort handler may each reach a back-end:
// the first to come ends it, the others signal nothing more.
TEST_F(BackendProcess, WatchedBackendIsEndedOnceWhicheverEndComesFirst)
{
    // Both orders are tried: the hook for all watched back-ends first, or the single-handle end
    // first. Either way the later call returns 0 and the child still ends.
    for (const bool hookFirst : {true, false}) {
        BackendHandle handle;
        ASSERT_EQ(0, launch(script, false, &handle));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(report); }));
        // Removed so that the next round's wait sees the report of its own child.
        QFile::remove(report);
        watch_backend(&handle);
        if (hookFirst)
            end_watched_backends();
        else
            EXPECT_EQ(1, end_watched_backend(&handle));
        EXPECT_EQ(0, end_watched_backend(&handle)) << hookFirst;
        EXPECT_TRUE(waitFor([&] { return ended(handle.pid); })) << hookFirst;
    }
    BackendHandle never{0, -1};
    EXPECT_EQ(0, end_watched_backend(&never));
}

TEST_F(BackendProcess, MissingOrNonExecutableProgramFailsAtOnce)
{
    BackendHandle handle;
    // A failed launch leaves the pid at 0, and terminating that handle signals nothing.
    EXPECT_NE(0, launch(temp.filePath("no such program"), true, &handle));
    EXPECT_EQ(0, handle.pid);
    EXPECT_EQ(0, terminate_backend(&handle));
    // Without the owner's execute bit, the same script fails in the same way.
    QFile(script).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_NE(0, launch(script, true, &handle));
    EXPECT_EQ(0, handle.pid);
}

TEST(BackendProcessIds, UnsafeIdsAreNeverSignalled)
{
    const char* required[] = {nullptr};
    const RecordedIdentity anything{required, nullptr, nullptr};
    // Under kill, 0 and negative ids reach a process group, and -1 reaches every process. 1 is
    // init, the current process is the test itself, and 1 << 40 lies beyond any process id. None
    // of them is signalled, even for an identity that requires nothing.
    for (long long id : {0LL, -1LL, 1LL, -12345LL, static_cast<long long>(current_process_id()), 1LL << 40}) {
        EXPECT_FALSE(recorded_backend_runs(id, &anything)) << id;
        EXPECT_EQ(0, terminate_recorded_backend(id, &anything)) << id;
    }
}

TEST_F(BackendProcess, RecordedIdIsEndedOnlyWithTheBackendEnvironment)
{
    BackendHandle stranger;
    // Same script, but with a different HOME, so this child's environment cannot match the
    // identity below.
    ASSERT_EQ(0, launch(script, false, &stranger, "/elsewhere"));
    BackendHandle ours;
    // A second report path, so the wait below is for the second child's own report.
    report = temp.filePath("report2.txt");
    ASSERT_EQ(0, launch(script, false, &ours));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(report); }));

    const char* required[] = {"HOME=/inst/home", "SBCL_HOME=/inst/sbcl", nullptr};
    const RecordedIdentity identity{required, nullptr, nullptr};
    // The stranger is refused and left running; ours matches both required entries and is ended.
    EXPECT_EQ(0, terminate_recorded_backend(stranger.pid, &identity));
    EXPECT_EQ(1, terminate_recorded_backend(ours.pid, &identity));
    EXPECT_TRUE(waitFor([&] { return ended(ours.pid); }));
    EXPECT_FALSE(ended(stranger.pid));
}

// A back-end that starts a helper of its own, reports the helper's id, and then either
// waits or ends at once, leaving the helper behind.
class BackendGroup : public BackendProcess {
protected:
    // Process id of the background sleep, read from the report's first line.
    int helper = 0;

    void startForking(bool leaderEnds, BackendHandle* handle)
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The helper's id, $!, goes through the same write-then-rename step. The leader then
        // either exits at once or replaces itself with a long sleep.
        file.write(QByteArray("#!/bin/sh\nsleep 60 &\necho $! > \"$REPORT.tmp\"\nmv \"$REPORT.tmp\" \"$REPORT\"\n") +
                   (leaderEnds ? "exit 0\n" : "exec sleep 60\n"));
        file.close();
        ASSERT_EQ(0, launch(script, false, handle));
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(report); }));
        helper = reportLines().value(0).toInt();
        ASSERT_GT(helper, 1);
    }
    // A helper left running by a failed check goes with its group in TearDown: the unreaped
    // leader keeps the group's number.
};

TEST_F(BackendGroup, EndingABackendEndsWhatItStarted)
{
    BackendHandle handle;
    startForking(false, &handle);
    // The helper is a separate process, so it ends only if termination reaches the child's whole
    // group.
    EXPECT_EQ(1, terminate_backend(&handle));
    EXPECT_TRUE(waitFor([&] { return ended(handle.pid) && ended(helper); }));
}

TEST_F(BackendGroup, RecordedGroupIsEndedEvenOnceItsLeaderIsGone)
{
    // Left behind by a killed host, the back-end itself may have ended while its helper
    // still runs: the helper is found in the group and ended with it.
    for (const bool leaderEnds : {false, true}) {
        BackendHandle handle;
        QFile::remove(report);
        startForking(leaderEnds, &handle);
        if (leaderEnds) {
            // Waits until the leader has exited, so the calls below must find the group through
            // its helper.
            ASSERT_TRUE(waitFor([&] { return ended(handle.pid); }));
        }
        // Only HOME is required, and the helper inherited it from the leader.
        const char* required[] = {"HOME=/inst/home", nullptr};
        const RecordedIdentity identity{required, nullptr, nullptr};
        EXPECT_TRUE(recorded_backend_runs(handle.pid, &identity)) << leaderEnds;
        EXPECT_EQ(1, terminate_recorded_backend(handle.pid, &identity)) << leaderEnds;
        EXPECT_TRUE(waitFor([&] { return ended(handle.pid) && ended(helper); })) << leaderEnds;
    }
}

// A host that ends by exit() (a library's choice) or abort() (a fatal message) while its
// back-end runs: the back-end and what it started end with it. The host is a child of the
// test; its back-end's id comes back through a pipe, the helper's through the report.
TEST_F(BackendGroup, BackendsEndWithAHostThatExitsOrAborts)
{
    struct Ending {
        const char* name;
        int signal;  // 0: exits with status 3 after the shut-down steps
    };
    // Each round forks a fresh host, so one round's watch list and shut-down steps cannot affect
    // the next.
    for (const Ending& ending : {Ending{"exit", 0}, Ending{"abort", SIGABRT}}) {
        QFile::remove(report);
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\nsleep 60 &\necho $! > \"$REPORT.tmp\"\nmv \"$REPORT.tmp\" \"$REPORT\"\nexec sleep 60\n");
        file.close();
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));  // the back-end must not hold the write end
        const pid_t host = fork();
        ASSERT_GE(host, 0);
        // Inside the forked host, each failure leaves through _exit with its own status, so
        // neither exit-time hooks nor the test framework run in this copy.
        if (host == 0) {
            close(fds[0]);
            BackendHandle handle;
            if (launch(script, false, &handle) != 0)
                _exit(100);
            watch_backend(&handle);
            if (!waitFor([&] { return QFileInfo::exists(report); }))
                _exit(101);
            // The step writes S if the host's shut-down steps run. The back-end's pid is sent
            // after the step is registered and before the host ends.
            const ShutDownSteps steps([&] { (void)!write(fds[1], "S", 1); });
            (void)!write(fds[1], &handle.pid, sizeof handle.pid);
            if (ending.signal)
                abort();
            std::exit(3);
        }
        // With the parent's write end closed, a read returns 0 once the host has ended.
        close(fds[1]);
        int backend = 0;
        EXPECT_EQ(static_cast<ssize_t>(sizeof backend), read(fds[0], &backend, sizeof backend)) << ending.name;
        char step = 0;
        // An exiting host runs its shut-down steps and sends S; an aborting host sends nothing, so
        // this read returns 0 at end of file.
        const ssize_t stepped = read(fds[0], &step, 1);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(host, waitpid(host, &status, 0));
        if (ending.signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << status;
            EXPECT_EQ(0, stepped);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
            EXPECT_EQ(1, stepped);
            EXPECT_EQ('S', step);
        }
        helper = reportLines().value(0).toInt();
        ASSERT_GT(backend, 1) << ending.name;
        ASSERT_GT(helper, 1) << ending.name;
        // However the host ended, its back-end and the helper must end too.
        EXPECT_TRUE(waitFor([&] { return ended(backend) && ended(helper); })) << ending.name;
        // Cleanup only: signals the whole group so that no sleep outlives the test.
        if (!ended(backend))
            kill(-backend, SIGKILL);
    }
}

// A /proc environ block and the identity to test it against: whole entries that are required, a
// variable that must not be set, and entries that must match only when their variable is set.
struct EnvironmentRow {
    const char* name;
    std::string block;  // NUL-separated, as /proc/PID/environ
    std::vector<const char*> required;
    const char* absent;
    bool shows;
    std::vector<const char*> ifSet = {};
};

class EnvironmentShows : public ::testing::TestWithParam<EnvironmentRow> {};

TEST_P(EnvironmentShows, Row)
{
    const EnvironmentRow& row = GetParam();
    std::vector<const char*> required = row.required;
    required.push_back(nullptr);
    std::vector<const char*> ifSet = row.ifSet;
    ifSet.push_back(nullptr);
    const RecordedIdentity identity{required.data(), row.absent, ifSet.data()};
    // The size is passed, so the block may contain NULs and need not end with one.
    EXPECT_EQ(row.shows, environment_shows(row.block.data(), row.block.size(), &identity));
}

// Explicit lengths keep the embedded NULs: 10 + 13 + 18 + 15 = 56 bytes for this block.
// olderBlock's 30 bytes stop before a final NUL, so its last entry is unterminated.
const std::string backendBlock("PATH=/bin\0HOME=/i/home\0SBCL_HOME=/i/sbcl\0RLV26_RUN=ab12\0", 56);
const std::string olderBlock("HOME=/i/home\0SBCL_HOME=/i/sbcl", 30);
const std::string settingsBlock("HOME=/i/home\0RLV26_SETTINGS=/a/rlv26.ini\0RLV26_RUN=ab12\0", 56);

// Entries match only whole: a prefix or a longer value fails. The absent variable is matched by
// full name, so RLV26_RU does not rule out RLV26_RUN. An empty block never shows, while any other
// block with nothing required does. An ifSet entry applies only when its variable is present, so a
// block without RLV26_SETTINGS passes.
INSTANTIATE_TEST_SUITE_P(Rows, EnvironmentShows, ::testing::Values(
    EnvironmentRow{"all_required", backendBlock, {"HOME=/i/home", "SBCL_HOME=/i/sbcl", "RLV26_RUN=ab12"}, nullptr, true},
    EnvironmentRow{"other_run", backendBlock, {"HOME=/i/home", "RLV26_RUN=cd34"}, nullptr, false},
    EnvironmentRow{"prefix_of_a_value", backendBlock, {"HOME=/i/hom"}, nullptr, false},
    EnvironmentRow{"longer_than_the_value", backendBlock, {"RLV26_RUN=ab123"}, nullptr, false},
    EnvironmentRow{"carries_the_absent_one", backendBlock, {"HOME=/i/home"}, "RLV26_RUN", false},
    EnvironmentRow{"absent_one_only_a_prefix", backendBlock, {"HOME=/i/home"}, "RLV26_RU", true},
    EnvironmentRow{"older_run_without_token", olderBlock, {"HOME=/i/home", "SBCL_HOME=/i/sbcl"}, "RLV26_RUN", true},
    EnvironmentRow{"last_entry_unterminated", olderBlock, {"SBCL_HOME=/i/sbcl"}, nullptr, true},
    EnvironmentRow{"empty_block", std::string(), {}, nullptr, false},
    EnvironmentRow{"nothing_required", olderBlock, {}, nullptr, true},
    EnvironmentRow{"settings_file_its_own", settingsBlock, {"RLV26_RUN=ab12"}, nullptr, true,
                   {"RLV26_SETTINGS=/a/rlv26.ini"}},
    EnvironmentRow{"settings_file_of_another_home", settingsBlock, {"RLV26_RUN=ab12"}, nullptr, false,
                   {"RLV26_SETTINGS=/b/rlv26.ini"}},
    EnvironmentRow{"settings_file_a_prefix", settingsBlock, {"RLV26_RUN=ab12"}, nullptr, false,
                   {"RLV26_SETTINGS=/a/rlv26.in"}},
    EnvironmentRow{"started_before_settings_files_were_told", backendBlock, {"RLV26_RUN=ab12"}, nullptr, true,
                   {"RLV26_SETTINGS=/a/rlv26.ini"}}),
    [](const ::testing::TestParamInfo<EnvironmentRow>& info) { return info.param.name; });

}  // namespace
