// The reading side of the file layer, on a temporary tree.
#include <cerrno>
#include "platform/file_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/file_write.h"

namespace {

// One row of the table: a name that becomes the test's suffix, the bytes to check, and the
// expected result of is_valid_utf8, 1 when accepted and 0 when refused.
struct Utf8Case {
    const char* name;
    const char* text;
    int valid;
};

// The first rows are accepted sequences one to four bytes long and the highest accepted one. The
// rest are refused: overlong forms, a surrogate, a value above the highest, a stray continuation
// byte, a sequence cut short, a single-byte legacy name and a lead byte of 0xf5.
const Utf8Case UTF8_CASES[] = {
    {"ascii", "/www/a.txt", 1},
    {"two_bytes", "/\xc3\xa9", 1},
    {"three_bytes", "/\xe2\x82\xac", 1},
    {"four_bytes", "/\xf0\x9f\x98\x80", 1},
    {"highest", "\xf4\x8f\xbf\xbf", 1},
    {"overlong_slash", "/a\xc0\xaf", 0},
    {"overlong_dot_three_bytes", "\xe0\x80\xae", 0},
    {"overlong_four_bytes", "\xf0\x80\x80\xaf", 0},
    {"surrogate", "\xed\xa0\x80", 0},
    {"above_max", "\xf4\x90\x80\x80", 0},
    {"lone_continuation", "\x80", 0},
    {"truncated", "\xe2\x82", 0},
    {"latin1", "caf\xe9", 0},
    {"f5_lead", "\xf5\x80\x80\x80", 0},
};

class IsValidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(IsValidUtf8, Table)
{
    EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
}

// The lambda makes each row's name the test's name, so the names must stay unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IsValidUtf8, ::testing::ValuesIn(UTF8_CASES),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// Each test gets a fresh directory under /tmp. It holds a five-byte regular file a.txt, an empty
// directory dir and a file whose name is not valid UTF-8.
class FileRead : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/file_read_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl must be a writable array, and root
        // is taken from it only after success.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/a.txt") << "hello";
        ASSERT_EQ(make_directory((root + "/dir").c_str()), 0);
        // Made with a plain stream, which passes the bytes through, so the name exists on disk
        // although the functions under test refuse it.
        std::ofstream(root + "/caf\xe9") << "latin1 name";
    }

    // remove_tree_nofollow comes from the writing layer and also clears what single tests add,
    // such as the fifo and the log.
    void TearDown() override { remove_tree_nofollow(root.c_str()); }
};

TEST_F(FileRead, StatReportsTypeSizeAndTime)
{
    FileStat st{};
    ASSERT_EQ(stat_utf8((root + "/a.txt").c_str(), &st), 0);
    // The mode is tested as a bit mask, so other bits set beside the type flag do not matter.
    EXPECT_EQ(st.mode & FILE_MODE_REGULAR, FILE_MODE_REGULAR);
    EXPECT_EQ(st.size, 5);
    EXPECT_GT(st.mtime, 0);
    ASSERT_EQ(stat_utf8((root + "/dir").c_str(), &st), 0);
    EXPECT_EQ(st.mode & FILE_MODE_DIRECTORY, FILE_MODE_DIRECTORY);
    EXPECT_EQ(st.size, 0);
    EXPECT_EQ(stat_utf8((root + "/missing").c_str(), &st), -1);
}

TEST_F(FileRead, TrailingSlashResolvesOnlyToADirectory)
{
    FileStat st{};
    // A regular file's name followed by a slash fails for stat. For open it gives OPEN_NOT_FOUND,
    // not OPEN_NOT_REGULAR.
    EXPECT_EQ(stat_utf8((root + "/a.txt/").c_str(), &st), -1);
    EXPECT_EQ(open_fd_utf8((root + "/a.txt/").c_str(), &st), OPEN_NOT_FOUND);
    EXPECT_EQ(stat_utf8((root + "/dir/").c_str(), &st), 0);
    EXPECT_EQ(stat_utf8((root + "/dir//").c_str(), &st), 0);
}

TEST_F(FileRead, InvalidUtf8BehavesAsMissing)
{
    FileStat st{};
    // The entry exists on disk, but every entry point reports its invalid name as absent.
    EXPECT_EQ(stat_utf8((root + "/caf\xe9").c_str(), &st), -1);
    EXPECT_EQ(open_fd_utf8((root + "/caf\xe9").c_str(), &st), OPEN_NOT_FOUND);
    // errno is cleared first, so the check below proves open_stream_utf8 set ENOENT itself.
    errno = 0;
    EXPECT_EQ(open_stream_utf8((root + "/caf\xe9").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);  // messages built from errno must read "missing", not a stale error
}

TEST_F(FileRead, OpenReadsRegularFilesOnly)
{
    FileStat st{};
    // A successful open returns a descriptor of 0 or more and fills st from it. Failures come back
    // as the OPEN_ codes.
    const int fd = open_fd_utf8((root + "/a.txt").c_str(), &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.size, 5);
    char buf[16];
    // The first read returns all 5 bytes since the buffer holds 16, and the second returns 0 at
    // the end of the file.
    EXPECT_EQ(read_file(fd, buf, sizeof buf), 5);
    EXPECT_EQ(read_file(fd, buf, sizeof buf), 0);
    close_file(fd);

    EXPECT_EQ(open_fd_utf8((root + "/dir").c_str(), &st), OPEN_NOT_REGULAR);
    EXPECT_EQ(open_fd_utf8("/dev/null", &st), OPEN_NOT_REGULAR);
}

// Runs `attempt` with every descriptor the process may hold in use (at most 64).
template <typename Attempt>
void with_descriptors_used_up(Attempt attempt)
{
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered and the hard limit stays, so an unprivileged process may
    // raise it back afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Descriptors 0 to 2 and others are already open, so open fails once the next number would
    // reach 64, before 64 are held. The size check only bounds the loop. O_CLOEXEC keeps the
    // descriptors out of any child process.
    for (int fd; held.size() < 64 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    // attempt runs while no descriptor below the lowered limit is free.
    attempt();
    for (int fd : held)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

// A file that exists but cannot be opened for want of descriptors is not "missing": the
// server answers 503, a passing state, instead of 404.
TEST_F(FileRead, OutOfDescriptorsIsToldApart)
{
    FileStat st{};
    int result = 0;
    with_descriptors_used_up([&] { result = open_fd_utf8((root + "/a.txt").c_str(), &st); });
    EXPECT_EQ(result, OPEN_NO_DESCRIPTOR);
    // Once the descriptors are free again, a missing name still gives OPEN_NOT_FOUND, so the two
    // causes yield different codes.
    EXPECT_EQ(open_fd_utf8((root + "/missing").c_str(), &st), OPEN_NOT_FOUND);
}

// The same for a directory walk: a listing refused for want of descriptors is worth a
// retry (503), one of a directory that cannot be read is not (403). The reason is kept as
// the opening failed, whatever the clean-up after it did to errno.
TEST_F(FileRead, DirectoryWalkTellsOutOfDescriptorsApart)
{
    int failure = 0;
    PlatformDir* walk = nullptr;
    with_descriptors_used_up([&] { walk = open_platform_dir(root.c_str(), &failure); });
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(failure, OPEN_NO_DESCRIPTOR);
    // A regular file and a missing name both give OPEN_NOT_FOUND as the reason, not
    // OPEN_NO_DESCRIPTOR.
    for (const std::string& path : {root + "/a.txt", root + "/missing"}) {
        failure = 0;
        EXPECT_EQ(open_platform_dir(path.c_str(), &failure), nullptr) << path;
        EXPECT_EQ(failure, OPEN_NOT_FOUND) << path;
    }
    failure = 0;
    walk = open_platform_dir(root.c_str(), &failure);
    EXPECT_NE(walk, nullptr);
    EXPECT_EQ(failure, 0);
    close_platform_dir(walk);
}

TEST_F(FileRead, StreamsOpenWithTheirMode)
{
    // The "a+" mode creates log, which does not exist yet.
    FILE* f = open_stream_utf8((root + "/log").c_str(), "a+");
    ASSERT_NE(f, nullptr);
    fputs("line\n", f);
    fclose(f);
    f = open_stream_utf8((root + "/log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line\n");
    fclose(f);
    // A mode string of repeated letters is refused with nullptr.
    EXPECT_EQ(open_stream_utf8((root + "/log").c_str(), "rrrrrrrrrrrr"), nullptr);
}

// A FIFO without a writer would block a plain fopen for good; the regular-file stream
// refuses it, a directory and a device at once.
TEST_F(FileRead, RegularStreamsRefuseEverythingElse)
{
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    FILE* f = open_regular_stream_utf8((root + "/a.txt").c_str());
    ASSERT_NE(f, nullptr);
    char line[16] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    // No newline was written, so fgets returns the five bytes alone.
    EXPECT_STREQ(line, "hello");
    fclose(f);
    for (const std::string& path : {root + "/fifo", root + "/dir", std::string("/dev/zero"), root + "/missing"})
        EXPECT_EQ(open_regular_stream_utf8(path.c_str()), nullptr) << path;
}

TEST_F(FileRead, DirectoryWalkSkipsNamesThatAreNotUtf8)
{
    PlatformDir* walk = open_platform_dir(root.c_str());
    ASSERT_NE(walk, nullptr);
    std::set<std::string> names;
    // read_platform_dir gives one name per call and nullptr at the end. Each name is copied into
    // the set before the next call.
    for (const char* name = read_platform_dir(walk); name != nullptr; name = read_platform_dir(walk))
        names.insert(name);
    close_platform_dir(walk);
    // "." and ".." are reported, while the non-UTF-8 name made in SetUp is left out.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "dir"}));
    // The one-argument form also refuses a regular file and a missing name.
    EXPECT_EQ(open_platform_dir((root + "/a.txt").c_str()), nullptr);
    EXPECT_EQ(open_platform_dir((root + "/missing").c_str()), nullptr);
}

}  // namespace
