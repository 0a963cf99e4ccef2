// Child processes: what a spawned program sees (environment, directory, streams,
// signals, process group, descriptors), failures reported, and every child reaped.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// result is spawn_process's return, 0 on success; status stays -1 unless the child started and was
// waited on; output is all that came through the stdout pipe.
struct Child {
    int result = -1;
    int status = -1;
    std::string output;
};

// Runs /bin/sh -c script with the given environment and directory, feeding `input`.
Child run_shell(const char* script, const char* const* envp = nullptr,
                const char* dir = nullptr, const std::string& input = "") {
    Child child;
    int in[2];
    int out[2];
    // The child reads in[0] and writes out[1]; the parent keeps in[1] and out[0].
    EXPECT_EQ(make_pipe(in), 0);
    EXPECT_EQ(make_pipe(out), 0);
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    SpawnRequest request = {argv, envp, dir, in[0], out[1], -1, true};
    int pid = -1;
    child.result = spawn_process(&request, &pid);
    // The parent drops its copies of the child's ends at once; while out[1] stayed open here, the
    // read loop below would never reach end of file.
    pipe_close(in[0]);
    pipe_close(out[1]);
    if (child.result == 0 && !input.empty()) {
        EXPECT_EQ(pipe_write_all(in[1], input.data(), input.size()), 0);
    }
    // Closed even when nothing was written, so a script running cat sees end of input and ends
    // rather than waits.
    pipe_close(in[1]);
    char buf[4096];
    long got;
    // Reads until every writer of out has closed and only then waits, so a child that fills the
    // pipe never blocks against the wait.
    while ((got = pipe_read(out[0], buf, sizeof buf)) > 0)
        child.output.append(buf, static_cast<size_t>(got));
    pipe_close(out[0]);
    if (child.result == 0) {
        child.status = wait_process(pid);
        // A child that was waited on has no /proc entry left; a child left unreaped would still
        // show one.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)))
            << "child left as a zombie";
    }
    return child;
}

TEST(SpawnProcess, ChildGetsEnvironmentDirectoryAndStreams) {
    const char* envp[] = {"GREETING=hello there", "EMPTY=", nullptr};
    // ${HOME-unset} prints "unset" only if HOME is not set at all, showing that the child got envp
    // alone; "exit 3" becomes status 3.
    Child child = run_shell("echo \"$GREETING|$EMPTY|${HOME-unset}\"; pwd; cat; exit 3",
                            envp, "/tmp", "from stdin\n");
    ASSERT_EQ(child.result, 0);
    EXPECT_EQ(child.output, "hello there||unset\n/tmp\nfrom stdin\n");
    EXPECT_EQ(child.status, 3);
}

TEST(SpawnProcess, ChildGetsNoDescriptorOfOurs)
{
    int extra[2];
    ASSERT_EQ(make_pipe(extra), 0);
    // The link text names the pipe itself, so it can be looked for in the child's listing whatever
    // descriptor number the child uses.
    std::string ours = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(extra[0]));
    // What the shell holds, by identity: its own pipelines would reuse the same numbers.
    Child child = run_shell("for f in /proc/$$/fd/*; do readlink $f; done");
    pipe_close(extra[0]);
    pipe_close(extra[1]);
    ASSERT_EQ(child.result, 0);
    // At least one pipe, the child's own stdout, must appear, so the listing worked; the extra
    // pipe must not, because it was never named in the request.
    EXPECT_NE(child.output.find("pipe:"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find(ours), std::string::npos) << child.output;
}

TEST(SpawnProcess, ChildHasDefaultSigpipeAndOwnProcessGroup) {
    // SIGPIPE is ignored in this process while the child starts; the child must still see it not
    // ignored, have no signals blocked and lead a group whose id is its own pid.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 0x1000. Field 5 of stat is the group.
    Child child = run_shell(
        "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status);"
        "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status);"
        "echo $(( 0x$ign & 0x1000 )) $(( 0x$blk ));"
        "pg=$(cut -d' ' -f5 /proc/$$/stat); [ \"$pg\" = \"$$\" ] && echo own-group");
    std::signal(SIGPIPE, previous);
    ASSERT_EQ(child.result, 0);
    EXPECT_EQ(child.output, "0 0\nown-group\n");
}

TEST(SpawnProcess, FailuresAreReportedAndLeaveNoChild) {
    int pid = -1;
    const char* missing[] = {"/nonexistent/program", nullptr};
    SpawnRequest request = {missing, nullptr, nullptr, -1, -1, -1, true};
    EXPECT_EQ(spawn_process(&request, &pid), ENOENT);

    // The file gets owner read and write only, with no execute bit, so starting it fails with
    // EACCES.
    std::filesystem::path plain = scratch_path("spawn_plain_file");
    { std::FILE* f = std::fopen(plain.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
    const char* not_executable[] = {plain.c_str(), nullptr};
    request.argv = not_executable;
    EXPECT_EQ(spawn_process(&request, &pid), EACCES);
    std::filesystem::remove(plain);

    const char* shell[] = {"/bin/sh", "-c", "true", nullptr};
    request.argv = shell;
    request.working_dir = "/nonexistent/dir";
    EXPECT_NE(spawn_process(&request, &pid), 0);

    // After three failed starts, the test expects wait_process(-1) to find no child left to wait
    // for.
    EXPECT_EQ(wait_process(-1), -1) << "a failed start must leave no child behind";
}

TEST(SpawnProcess, SignalledChildReportsTheSignal) {
    Child child = run_shell("kill -TERM $$");
    ASSERT_EQ(child.result, 0);
    // A child ended by a signal reports 128 plus the signal number, here 128 + 15 = 143.
    EXPECT_EQ(child.status, 128 + SIGTERM);
}

// Processes of the group that are not zombies, from /proc: field 3 of stat is the state,
// field 5 the group.
int running_in_group(int group) {
    int running = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // Entries of /proc that are not processes, or processes gone since the listing, give no
        // line and are skipped.
        if (!std::getline(stat, text))
            continue;
        // The name in stat sits in parentheses and may hold spaces or ')', so parsing starts after
        // the last ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z')
            ++running;
    }
    return running;
}

// grace_ms goes to end_process_group, and status is what it must return.
struct EndRow {
    const char* name;
    const char* script;
    int grace_ms;
    int status;
};

// Lets gtest print a row by its name in failure messages instead of as raw bytes.
void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

// Long enough that a child meant to outlive its grace never ends on its own here.
const EndRow END_ROWS[] = {
    {"EndsWithinItsGrace", "exit 4", 10000, 4},
    {"KeepsRunning", "sleep 600", 0, 128 + SIGKILL},
    {"KeepsRunningWithABackgroundChild", "sleep 600 & sleep 600", 50, 128 + SIGKILL},
    {"EndsLeavingABackgroundChild", "sleep 600 & exit 3", 10000, 3},
    {"IgnoresTermination", "trap '' TERM INT HUP; sleep 600", 50, 128 + SIGKILL},
};

class EndProcessGroup : public ::testing::TestWithParam<EndRow> {};

TEST_P(EndProcessGroup, EndsTheWholeGroupAndReapsTheChild) {
    const EndRow& row = GetParam();
    const char* argv[] = {"/bin/sh", "-c", row.script, nullptr};
    SpawnRequest request = {argv, nullptr, nullptr, -1, -1, -1, true};
    int pid = -1;
    ASSERT_EQ(spawn_process(&request, &pid), 0);
    // With grace 0, a child that keeps running ends by SIGKILL with 128 + 9 = 137; a child that
    // traps TERM ends the same way once its 50 ms pass.
    EXPECT_EQ(end_process_group(pid, row.grace_ms), row.status);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "reaped";
    // Nothing of the group runs any more. A killed grandchild is its new parent's to reap,
    // may still be on its way out, or show as a zombie for a moment.
    int running = running_in_group(pid);
    // Up to 500 polls 10 ms apart, about 5 seconds, for killed grandchildren to leave.
    for (int i = 0; i < 500 && running > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        running = running_in_group(pid);
    }
    EXPECT_EQ(running, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, EndProcessGroup, ::testing::ValuesIn(END_ROWS),
                         [](const ::testing::TestParamInfo<EndRow>& info) { return info.param.name; });

TEST(ShellReader, ReadsOutputUntilTheCommandEndsAndWaitsOnClose) {
    ShellReader reader;
    ASSERT_EQ(open_shell_reader("echo one; sleep 0.1; echo two >&1; exit 5", &reader), 0);
    int pid = reader.pid;
    std::string output;
    // A 3-byte buffer forces many fread calls, and reading spans the sleep, so output must be read
    // to end of file, not just to a pause.
    char buf[3];
    long got;
    while ((got = static_cast<long>(std::fread(buf, 1, sizeof buf, reader.stream))) > 0)
        output.append(buf, static_cast<size_t>(got));
    EXPECT_EQ(output, "one\ntwo\n");
    // Closing returns the command's exit status 5, and the pid must be reaped by then.
    EXPECT_EQ(close_shell_reader(&reader), 5);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ShellReader, CommandTextGoesToTheShellWhole) {
    ShellReader reader;
    // Quotes, the semicolon inside quotes and $((2+3)) must reach the shell unsplit.
    ASSERT_EQ(open_shell_reader("printf '%s|' \"a b\" 'c;d'; echo $((2+3))", &reader), 0);
    char buf[64];
    std::string output;
    long got;
    while ((got = static_cast<long>(std::fread(buf, 1, sizeof buf, reader.stream))) > 0)
        output.append(buf, static_cast<size_t>(got));
    EXPECT_EQ(close_shell_reader(&reader), 0);
    EXPECT_EQ(output, "a b|c;d|5\n");
}

TEST(AbsolutePath, JoinsRelativePathsToTheCurrentDirectory) {
    std::string cwd = std::filesystem::current_path().string();
    char out[8192];
    ASSERT_EQ(absolute_path("/usr/bin/perl", out, sizeof out), 0);
    EXPECT_STREQ(out, "/usr/bin/perl");
    ASSERT_EQ(absolute_path("cgi/run.sh", out, sizeof out), 0);
    // With "/" as the current directory the join gives "/cgi/run.sh", not "//cgi/run.sh".
    EXPECT_EQ(std::string(out), (cwd == "/" ? "" : cwd) + "/cgi/run.sh");

    char small[8];
    // "/usr/bin/perl" needs 14 bytes with its terminator, so 8 bytes fail; "/usr/bi" needs exactly
    // 8 and fits.
    EXPECT_EQ(absolute_path("/usr/bin/perl", small, sizeof small), -1);
    EXPECT_EQ(absolute_path("/usr/bi", small, sizeof small), 0);
    EXPECT_STREQ(small, "/usr/bi");
}

} // namespace

namespace {

TEST(PipeSignal, WritingIntoAClosedPipeFailsInsteadOfEndingTheProgram)
{
    // With SIGPIPE at its default, an unblocked write into a pipe with no reader would end the
    // whole test program; the writer thread blocks it for itself, so the write returns -1 instead.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    int result = 0;
    std::thread writer([&result] {
        block_pipe_signal_in_thread();
        int fds[2];
        ASSERT_EQ(make_pipe(fds), 0);
        pipe_close(fds[0]);
        result = pipe_write_all(fds[1], "x", 1);
        pipe_close(fds[1]);
    });
    writer.join();
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(result, -1);
}

} // namespace
