#include "engine/webdav.h"

#include "engine/file_paths.h"
#include "engine/http_records.h"
#include "engine/http_server.h"

#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class MakeParentDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = scratch_path("make_parent_dirs");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    fs::path root_;
};

TEST_F(MakeParentDirs, MakesWhatIsMissing)
{
    struct Case {
        const char* relative;
        int result;
        const char* made;
    } cases[] = {
        {"f.txt", 1, ""},
        {"a/b/c.txt", 1, "a/b"},
        {"a/b/d.txt", 1, "a/b"},       // all there already
        {"x/y/", 0, "x/y"},            // a directory path: made, nothing more
        {"x//z/e.txt", 1, "x/z"},      // an empty segment is the same directory
    };
    for (const Case& c : cases) {
        int error = -1;
        EXPECT_EQ(make_parent_dirs(at(c.relative).c_str(), &error), c.result) << c.relative;
        EXPECT_EQ(error, 0) << c.relative;
        EXPECT_TRUE(fs::is_directory(at(c.made))) << c.relative;
    }
    EXPECT_FALSE(fs::exists(at("f.txt")));
}

TEST_F(MakeParentDirs, RefusesWhatCannotBeMade)
{
    std::ofstream(at("file")) << "x";
    int error = 0;
    // A file in the way is passed over: the open that follows fails on it.
    EXPECT_EQ(make_parent_dirs(at("file/new.txt").c_str(), &error), 1);
    EXPECT_EQ(make_parent_dirs(at("file/sub/new.txt").c_str(), &error), -1);
    EXPECT_EQ(error, ENOTDIR);

    const std::string long_name(FILE_PATH_SIZE, 'n');
    EXPECT_EQ(make_parent_dirs((at("") + long_name + "/f").c_str(), &error), -1);
    EXPECT_EQ(error, ENAMETOOLONG);
}

TEST_F(MakeParentDirs, NeverMakesAHiddenDirectory)
{
    HttpServer server{};
    HttpConnection hc{};
    hc.server = &server;
    int error = 0;
    // A directory in a password file's place would refuse every reader of its parent.
    EXPECT_EQ(make_parent_dirs(at("a/.htpasswd/f.txt").c_str(), &error, &hc), MAKE_DIRS_HIDDEN);
    EXPECT_FALSE(fs::exists(at("a/.htpasswd")));
    EXPECT_EQ(make_parent_dirs(at("b/.HTPASSWD/").c_str(), &error, &hc), MAKE_DIRS_HIDDEN);
    EXPECT_FALSE(fs::exists(at("b/.HTPASSWD")));
    // One the operator made is there already: nothing is made.
    fs::create_directories(at("c/.htpasswd"));
    EXPECT_EQ(make_parent_dirs(at("c/.htpasswd/f.txt").c_str(), &error, &hc), 1);
}

}  // namespace
