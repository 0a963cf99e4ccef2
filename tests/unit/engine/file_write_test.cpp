/*
 * Exercises the writing side of the file layer in a scratch directory that is made fresh for each
 * test. It covers directories, removal of files, links and whole trees, writing in place,
 * temporary files beside a target that then replace it, renames that never overwrite, and the
 * check of whether removing one path takes another. The functions return 0 on success and an errno
 * value on failure, not -1. Paths that are not valid UTF-8 count as missing. Inputs are built and
 * results checked with std::filesystem and plain streams, not with the functions under test.
 */
#include "platform/file_write.h"

#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class FileWrite : public ::testing::Test {
protected:
    // Anything left at the scratch path is removed before the directory is made again, so every
    // test starts empty.
    void SetUp() override
    {
        root_ = scratch_path("file_write");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Joins a relative name to root_ and returns a string for the C-string API.
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    static void write_text(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_text(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file into a string; a file that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path root_;
};

TEST_F(FileWrite, MakeDirectoryReportsWhy)
{
    EXPECT_EQ(make_directory(at("a").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(at("a")));
    // A second call returns the errno value EEXIST itself, the style every check below relies on.
    EXPECT_EQ(make_directory(at("a").c_str()), EEXIST);
    EXPECT_EQ(make_directory(at("missing/b").c_str()), ENOENT);
    write_text(at("file"), "x");
    // A path that runs through a regular file gives ENOTDIR.
    EXPECT_EQ(make_directory(at("file/b").c_str()), ENOTDIR);
}

TEST_F(FileWrite, RemoveFileAndDirectory)
{
    fs::create_directories(at("d"));
    write_text(at("d/f"), "x");
    // remove_file refuses a directory. Only a nonzero result is checked, since unlink reports
    // EISDIR on Linux and EPERM elsewhere.
    EXPECT_NE(remove_file(at("d").c_str()), 0);
    // A directory that still holds f is refused with ENOTEMPTY.
    EXPECT_EQ(remove_directory(at("d").c_str()), ENOTEMPTY);
    EXPECT_EQ(remove_file(at("d/f").c_str()), 0);
    EXPECT_EQ(remove_file(at("d/f").c_str()), ENOENT);
    EXPECT_EQ(remove_directory(at("d").c_str()), 0);
}

TEST_F(FileWrite, RemoveFileTakesTheLinkNotTheTarget)
{
    write_text(at("target"), "keep");
    fs::create_symlink(at("target"), at("link"));
    EXPECT_EQ(remove_file(at("link").c_str()), 0);
    // symlink_status looks at the link itself. A plain exists would follow the link to target,
    // which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_EQ(read_text(at("target")), "keep");
}

TEST_F(FileWrite, OpenWriteSeek)
{
    write_text(at("f"), "0123456789");
    int fd = -1;
    ASSERT_EQ(open_existing_for_writing(at("f").c_str(), &fd), 0);
    // The file is positioned at byte 4, so "ab" overwrites "45" and gives "0123ab6789".
    ASSERT_EQ(seek_file(fd, 4), 0);
    ASSERT_EQ(write_all(fd, "ab", 2), 0);
    EXPECT_EQ(seek_file(fd, -1), EINVAL);
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(read_text(at("f")), "0123ab6789");  // not truncated

    char temporary[256];
    // Creates a new empty file in f's directory and writes its path into temporary; f itself is
    // not opened.
    ASSERT_EQ(open_temporary_beside(at("f").c_str(), ".t~", temporary, sizeof temporary, &fd), 0);
    // Writing one byte at offset 3 of the empty file leaves three zero bytes before it, the four
    // bytes expected after the replace.
    ASSERT_EQ(seek_file(fd, 3), 0);
    ASSERT_EQ(write_all(fd, "z", 1), 0);
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(read_text(at("f")), "0123ab6789");  // untouched until replaced
    // The temporary is renamed over f, so its own name no longer exists afterwards.
    EXPECT_EQ(replace_file(temporary, at("f").c_str()), 0);
    EXPECT_EQ(read_text(at("f")), std::string("\0\0\0z", 4));
    EXPECT_FALSE(fs::exists(temporary));

    EXPECT_EQ(open_existing_for_writing(at("no/such/f").c_str(), &fd), ENOENT);
    // Both open functions report ENOENT when a parent directory is missing.
    EXPECT_EQ(open_temporary_beside(at("no/such/f").c_str(), ".t~", temporary, sizeof temporary, &fd), ENOENT);
}

TEST_F(FileWrite, TemporaryFilesAreNewUnguessableAndBesideTheTarget)
{
    fs::create_directories(at("d"));
    std::set<std::string> names;
    // Fifty calls with the same target and suffix must each create a distinct name in the target's
    // directory.
    for (int i = 0; i < 50; ++i) {
        char temporary[256];
        int fd = -1;
        ASSERT_EQ(open_temporary_beside(at("d/target").c_str(), ".t~", temporary, sizeof temporary, &fd), 0);
        EXPECT_EQ(close_file(fd), 0);
        const fs::path made(temporary);
        EXPECT_EQ(made.parent_path(), fs::path(at("d")));
        const std::string name = made.filename().string();
        // The name is a dot, 16 further characters and the 3-character suffix, 1 + 16 + 3 = 20 in
        // all.
        EXPECT_EQ(name.size(), 1 + 16 + 3) << name;
        EXPECT_EQ(name.front(), '.');
        EXPECT_EQ(name.substr(name.size() - 3), ".t~");
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);
    // Making temporaries never creates the target itself.
    EXPECT_FALSE(fs::exists(at("d/target")));
    char small[8];
    int fd = -1;
    // The path does not fit an 8-byte buffer, so the call fails with ENAMETOOLONG.
    EXPECT_EQ(open_temporary_beside(at("d/target").c_str(), ".t~", small, sizeof small, &fd), ENAMETOOLONG);
}

TEST_F(FileWrite, OnlyRegularFilesAreWrittenInPlace)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directories(at("dir"));
    // The link named null resolves to a character device, so the type check applies to what the
    // link resolves to.
    fs::create_symlink("/dev/null", at("null"));
    int fd = -1;
    // A FIFO without a reader would block an ordinary open for writing.
    EXPECT_EQ(open_existing_for_writing(at("fifo").c_str(), &fd), WRITE_NOT_REGULAR);
    EXPECT_EQ(open_existing_for_writing(at("null").c_str(), &fd), WRITE_NOT_REGULAR);
    // A directory gets EISDIR, not WRITE_NOT_REGULAR.
    EXPECT_EQ(open_existing_for_writing(at("dir").c_str(), &fd), EISDIR);
}

TEST_F(FileWrite, ReplaceTakesTheLinkNotItsTarget)
{
    write_text(at("target"), "keep");
    write_text(at("new"), "new");
    fs::create_symlink(at("target"), at("link"));
    // The rename lands on the link's own name, so link becomes a regular file holding "new" and
    // target keeps "keep".
    EXPECT_EQ(replace_file(at("new").c_str(), at("link").c_str()), 0);
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(read_text(at("link")), "new");
    EXPECT_EQ(read_text(at("target")), "keep");
}

TEST_F(FileWrite, RenameWithoutReplacingLeavesWhatAppeared)
{
    write_text(at("new"), "new");
    write_text(at("taken"), "taken");
    fs::create_symlink(at("nowhere"), at("dangling"));
    // An existing file and a dangling link both count as taken and give EEXIST. Both stay as they
    // were, and new is still there for the last rename.
    EXPECT_EQ(rename_without_replacing(at("new").c_str(), at("taken").c_str()), EEXIST);
    EXPECT_EQ(rename_without_replacing(at("new").c_str(), at("dangling").c_str()), EEXIST);
    EXPECT_EQ(read_text(at("taken")), "taken");
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_EQ(rename_without_replacing(at("new").c_str(), at("free").c_str()), 0);
    EXPECT_EQ(read_text(at("free")), "new");
    EXPECT_FALSE(fs::exists(at("new")));
}

TEST_F(FileWrite, MoveAsideTakesTheEntryToANewNameBesideIt)
{
    fs::create_directories(at("d/tree/sub"));
    write_text(at("d/tree/sub/f"), "f");
    fs::create_directory(at("d/real"));
    fs::create_directory_symlink(at("d/real"), at("d/link"));
    char aside[4096];
    // A trailing slash still moves the directory itself; of a link, the link.
    ASSERT_EQ(move_aside(at("d/tree/").c_str(), ".m~", aside, sizeof aside), 0);
    EXPECT_EQ(fs::path(aside).parent_path(), fs::path(at("d")));
    EXPECT_EQ(fs::path(aside).filename().string().front(), '.');
    EXPECT_EQ(fs::path(aside).extension(), ".m~");
    EXPECT_FALSE(fs::exists(at("d/tree")));
    // The moved tree keeps its content under the new name.
    EXPECT_EQ(read_text(std::string(aside) + "/sub/f"), "f");
    ASSERT_EQ(move_aside(at("d/link/").c_str(), ".m~", aside, sizeof aside), 0);
    // The link moved as a link, and the directory it points at stays in place.
    EXPECT_TRUE(fs::is_symlink(aside));
    EXPECT_TRUE(fs::is_directory(at("d/real")));
    EXPECT_EQ(move_aside(at("d/none").c_str(), ".m~", aside, sizeof aside), ENOENT);
    char small[8];
    // With a buffer too small for the new path the move fails with ENAMETOOLONG and the entry
    // stays in place.
    EXPECT_EQ(move_aside(at("d/real").c_str(), ".m~", small, sizeof small), ENAMETOOLONG);
    EXPECT_TRUE(fs::is_directory(at("d/real")));
}

TEST_F(FileWrite, ShrinkCutsOnlyWhatGrew)
{
    write_text(at("f"), "0123456789");
    int fd = -1;
    ASSERT_EQ(open_existing_for_writing(at("f").c_str(), &fd), 0);
    // The file is cut from 10 bytes to 4.
    EXPECT_EQ(shrink_file(fd, 4), 0);
    EXPECT_EQ(shrink_file(fd, 8), 0);   // shorter already: no hole added
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(read_text(at("f")), "0123");
}

TEST_F(FileWrite, RemoveTreeNeverFollowsLinks)
{
    // outside lies beside tree under root_. Following any link would reach files whose survival is
    // checked at the end.
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "deep");
    write_text((outside / "deep/precious").string(), "p");
    write_text((outside / "file").string(), "f");

    fs::create_directories(at("tree/a/b"));
    write_text(at("tree/a/b/x"), "x");
    write_text(at("tree/.htpasswd"), "u:r:h");
    // A directory link, a file link and a dangling link all lie inside tree; each must be
    // unlinked, not followed.
    fs::create_directory_symlink(outside, at("tree/a/to_outside_dir"));
    fs::create_symlink(outside / "file", at("tree/to_outside_file"));
    fs::create_symlink(at("nowhere"), at("tree/a/b/dangling"));

    EXPECT_EQ(remove_tree_nofollow(at("tree").c_str()), 0);
    // symlink_status proves nothing at all is left at tree, not even a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
    EXPECT_EQ(read_text((outside / "deep/precious").string()), "p");
    EXPECT_EQ(read_text((outside / "file").string()), "f");
}

TEST_F(FileWrite, RemoveTreeOnALinkRemovesOnlyTheLink)
{
    // With trailing slashes the path resolves to the link's target; the walk must still
    // take the link itself.
    for (const char* suffix : {"", "/", "//"}) {
        // The link and file are made again on each pass because the previous pass removed the
        // link. create_directories accepts an existing real.
        fs::create_directories(at("real"));
        write_text(at("real/f"), "f");
        fs::create_directory_symlink(at("real"), at("link"));
        EXPECT_EQ(remove_tree_nofollow((at("link") + suffix).c_str()), 0) << suffix;
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("link")))) << suffix;
        // real and its file survive every spelling.
        EXPECT_EQ(read_text(at("real/f")), "f") << suffix;
    }
}

// removal_takes(entry, other) returns 1 when removing entry would also remove other, and 0 when it
// would not or when either path is missing.
TEST_F(FileWrite, RemovalTakesWhatItsEntryHolds)
{
    fs::create_directories(at("www/static/css"));
    fs::create_directories(at("www/static2"));
    fs::create_directories(at("elsewhere"));
    fs::create_directory_symlink(at("www/static"), at("www/alias"));
    fs::create_directory_symlink(at("elsewhere"), at("www/static/linked"));
    fs::create_directory_symlink(at("www"), at("to_www"));
    // A row holds a case name, the path to be removed, the path asked about and the expected
    // answer.
    struct Row {
        const char* name;
        std::string entry;
        std::string other;
        int expected;
    };
    // "other spellings" resolves to_www/static/css/.. through the link and the dot-dot to
    // www/static, so it matches. "a name that only begins the same" shows whole components are
    // compared, static against static2. A link named as the entry is taken as itself, not its
    // target.
    const Row rows[] = {
        {"the entry itself", at("www/static"), at("www/static"), 1},
        {"trailing slashes", at("www/static/"), at("www/static//"), 1},
        {"other spellings", at("www/./static"), at("to_www/static/css/.."), 1},
        {"relative to an absolute", fs::relative(at("www/static")).string(), at("www/static"), 1},
        {"a tree holds what lies in it", at("www"), at("www/static/css"), 1},
        {"a link below the entry goes with it", at("www/static"), at("www/static/linked"), 1},
        {"a link that is removed leaves its target", at("www/alias"), at("www/static"), 0},
        {"a link through a trailing slash is still the link", at("www/alias/"), at("www/static"), 0},
        {"removing the link the other is spelled as", at("www/alias"), at("www/alias"), 1},
        {"a name that only begins the same", at("www/static"), at("www/static2"), 0},
        {"what lies inside does not take its tree", at("www/static/css"), at("www/static"), 0},
        {"a sibling", at("www/static2"), at("www/static"), 0},
        {"the link's target outside", at("www/static"), at("elsewhere"), 0},
        {"a missing entry", at("www/none"), at("www/none"), 0},
        {"a missing other", at("www"), at("missing/x"), 0},
        {"the file system's root holds everything", "/", at("www"), 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(removal_takes(row.entry.c_str(), row.other.c_str()), row.expected) << row.name;
}

TEST_F(FileWrite, PathsThatAreNotUtf8AreMissing)
{
    // The last byte makes the name invalid UTF-8.
    const std::string bad = at("bad\xff");
    int fd = -1;
    EXPECT_EQ(make_directory(bad.c_str()), ENOENT);
    char temporary[256];
    EXPECT_EQ(open_existing_for_writing(bad.c_str(), &fd), ENOENT);
    EXPECT_EQ(open_temporary_beside(bad.c_str(), ".t~", temporary, sizeof temporary, &fd), ENOENT);
    EXPECT_EQ(replace_file(bad.c_str(), at("x").c_str()), ENOENT);
    EXPECT_EQ(remove_file(bad.c_str()), ENOENT);
    EXPECT_EQ(remove_directory(bad.c_str()), ENOENT);
    EXPECT_EQ(remove_tree_nofollow(bad.c_str()), ENOENT);
    // None of the calls created anything, so the scratch directory is still empty.
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileWrite, RemoveTreeOfAFileAndOfNothing)
{
    write_text(at("f"), "x");
    EXPECT_EQ(remove_tree_nofollow(at("f").c_str()), 0);
    // Nothing is left, so the second call returns ENOENT instead of 0.
    EXPECT_EQ(remove_tree_nofollow(at("f").c_str()), ENOENT);
}

TEST_F(FileWrite, RemoveTreeOfAThousandLevels)
{
    // Deep enough that a walk holding a path buffer per level on the stack would need
    // megabytes of it.
    const int levels = 1000;
    // Each pass makes one directory and adds "/d", 1000 directories in all.
    std::string path = at("deep");
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(make_directory(path.c_str()), 0) << i;
        path += "/d";
    }
    // After the loop path ends in one "/d" that was never made, so two characters are cut to put
    // leaf in the deepest directory.
    write_text(path.substr(0, path.size() - 2) + "/leaf", "x");
    EXPECT_EQ(remove_tree_nofollow(at("deep").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("deep")));
}

TEST(FileErrorText, NamesTheError)
{
    char buf[64];
    // A known errno gives nonempty text.
    EXPECT_STRNE(file_error_text(ENOENT, buf, sizeof buf), "");
    char tiny[4];
    // A 4-byte buffer holds 3 characters and the terminating NUL, so the text is cut to fit.
    EXPECT_EQ(strlen(file_error_text(ENOENT, tiny, sizeof tiny)), 3u);
}

}  // namespace
