// URI to path mapping on a temporary tree: roots, rewrites, CGI scripts with extra path,
// and the URIs that must never be mapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/file_paths.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "platform/file_write.h"

namespace {

// Builds a fresh tree under a mkdtemp directory: www, the document root, holding a.txt ("a") and
// cgi-bin/run.cgi, and other/a.txt ("other"). Options are heap strings in server.options owned by
// the fixture: set replaces them and TearDown frees them all before removing the tree.
class PathMapping : public ::testing::Test {
protected:
    std::string root;
    HttpServer server{};
    HttpConnection hc{};
    char method[8] = "GET";
    char host_name[8] = "Host";
    char host_value[64] = "";
    // Holds the request URI; map points request_info.uri into it, so it must outlive each mapping.
    std::string uri;
    char path[FILE_PATH_SIZE];
    FileStat stat{};

    void SetUp() override
    {
        char tmpl[] = "/tmp/path_mapping_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        make_directory((root + "/www").c_str());
        make_directory((root + "/www/cgi-bin").c_str());
        make_directory((root + "/other").c_str());
        std::ofstream(root + "/www/cgi-bin/run.cgi") << "#!/bin/sh\n";
        std::ofstream(root + "/www/a.txt") << "a";
        std::ofstream(root + "/other/a.txt") << "other";
        set(OPTION_DOCUMENT_ROOT, root + "/www");
        set(OPTION_CGI_PATTERN, "**.cgi$");
        hc.server = &server;
        // The request sees method through this pointer, so a later snprintf into method changes
        // the method of the next map call.
        hc.request_info.request_method = method;
    }

    void TearDown() override
    {
        for (char*& option : server.options)
            free(option);
        // path_info is set by the mapping when a CGI script has extra path, as in
        // CgiScriptWithExtraPath.
        free(hc.path_info);
        remove_tree_nofollow(root.c_str());
    }

    void set(int option, const std::string& value)
    {
        free(server.options[option]);
        server.options[option] = strdup(value.c_str());
    }

    // Maps target with no headers, or with one Host header when host is given, and returns
    // map_uri_to_path's answer: 1 for an existing file in these tests, 0 for a missing or refused
    // one.
    int map(const std::string& target, const char* host = nullptr)
    {
        uri = target;
        hc.request_info.uri = &uri[0];
        hc.request_info.num_headers = 0;
        if (host != nullptr) {
            snprintf(host_value, sizeof host_value, "%s", host);
            hc.request_info.headers[0] = HeaderField{host_name, host_value};
            hc.request_info.num_headers = 1;
        }
        return map_uri_to_path(&hc, path, sizeof path, &stat);
    }

    // pick_index_file on the directory `relative` below the test's directory.
    int pick_index(const char* relative)
    {
        snprintf(path, sizeof path, "%s%s", root.c_str(), relative);
        return pick_index_file(&hc, path, sizeof path, &stat);
    }
};

TEST_F(PathMapping, DocumentRootAndUri)
{
    EXPECT_EQ(map("/a.txt"), 1);
    EXPECT_EQ(std::string(path), root + "/www/a.txt");
    EXPECT_EQ(stat.size, 1);
    EXPECT_EQ(map("/missing"), 0);
    EXPECT_EQ(hc.path_info, nullptr);
}

TEST_F(PathMapping, UrisNotBeginningWithSlashAreNeverMapped)
{
    for (const char* target : {"../other/a.txt", "x:1", "", "*"}) {
        EXPECT_EQ(map(target), 0) << target;
        // A refused URI leaves path empty rather than holding a partial join.
        EXPECT_STREQ(path, "") << target;
    }
}

TEST_F(PathMapping, PathsThatDoNotFitAreRefusedNotCut)
{
    const std::string prefix = root + "/www";
    // With P the length of root + "/www", this URI joins to P + 1 + (FILE_PATH_SIZE - P - 1) =
    // FILE_PATH_SIZE bytes, one too many for the terminator, so path stays empty. One byte shorter
    // fits exactly at FILE_PATH_SIZE - 1 bytes and is kept in path, though no such file exists.
    EXPECT_EQ(map("/" + std::string(FILE_PATH_SIZE - prefix.size() - 1, 'x')), 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(map("/" + std::string(FILE_PATH_SIZE - prefix.size() - 2, 'x')), 0);
    EXPECT_EQ(std::string(path).size(), FILE_PATH_SIZE - 1);
}

TEST_F(PathMapping, CgiScriptWithExtraPath)
{
    EXPECT_EQ(map("/cgi-bin/run.cgi/a/b"), 1);
    EXPECT_EQ(std::string(path), root + "/www/cgi-bin/run.cgi");
    ASSERT_NE(hc.path_info, nullptr);
    EXPECT_STREQ(hc.path_info, "/a/b");
    // a.txt matches no CGI pattern, so "/b" is not split off as extra path and the lookup fails.
    EXPECT_EQ(map("/a.txt/b"), 0);   // not a script
}

TEST_F(PathMapping, HostRootAndPrefixRewrite)
{
    set(OPTION_URL_REWRITES, "@Example.ORG=" + root + "/other,/pub=" + root + "/other,404=/e");
    // The host entry ignores case and the port, but "example.org.evil" is not the same host and
    // falls back to the document root.
    EXPECT_EQ(map("/a.txt", "example.org:8080"), 1);
    EXPECT_EQ(std::string(path), root + "/other/a.txt");
    EXPECT_EQ(map("/a.txt", "example.org.evil"), 1);
    EXPECT_EQ(std::string(path), root + "/www/a.txt");
    EXPECT_EQ(map("/pub/a.txt"), 1);
    EXPECT_EQ(std::string(path), root + "/other/a.txt");
}

// A prefix ends anywhere, so what follows it can start with "..": joined after a
// target that ends in a separator, that would climb out of the target.
TEST_F(PathMapping, PrefixRewriteNeverClimbsOutOfItsTarget)
{
    set(OPTION_URL_REWRITES, "/pub=" + root + "/other/,/bs=" + root + "/other\\");
    // Each would join as a path with ".." after the target's separator, such as
    // root/other/../www/a.txt; all must be refused with no "/.." left in path.
    const char* escapes[] = {"/pub../www/a.txt", "/pub..", "/pub..\\www\\a.txt", "/bs../www/a.txt"};
    for (const char* target : escapes) {
        EXPECT_EQ(map(target), 0) << target << " mapped to " << path;
        EXPECT_EQ(std::string(path).find("/.."), std::string::npos) << target;
    }
    // Text right after the prefix joins to a target ending in '/', so "/puba.txt" reaches
    // other/a.txt.
    EXPECT_EQ(map("/puba.txt"), 1);
    EXPECT_EQ(std::string(path), root + "/other/a.txt");
    EXPECT_EQ(map("/pub/a.txt"), 1);
}

TEST_F(PathMapping, DavRootForDavMethodsOnly)
{
    set(OPTION_DAV_ROOT, root + "/other");
    EXPECT_EQ(map("/a.txt"), 1);
    EXPECT_EQ(std::string(path), root + "/www/a.txt");
    snprintf(method, sizeof method, "%s", "PUT");
    // The same URI goes to the DAV root once the method is PUT.
    EXPECT_EQ(map("/a.txt"), 1);
    EXPECT_EQ(std::string(path), root + "/other/a.txt");
}

TEST_F(PathMapping, HiddenPaths)
{
    struct Row {
        const char* path;
        int hidden;
    };
    // A trailing separator names the same entry: "MKCOL /.htpasswd/" would otherwise make
    // a directory in the password file's place.
    const Row always[] = {
        {"/w/d/.htpasswd", 1}, {"/w/d/.HTPASSWD", 1}, {"/w/d/a.txt", 0}, {"/w/d/.htpasswd/", 1},
        {"/w/d/.htpasswd//", 1}, {"/w/d/.htpasswd\\", 1}, {"/", 0}, {"", 0},
        // Below a hidden directory everything is hidden too.
        {"/w/d/.htpasswd/x", 1}, {"/w/x.put~/f.txt", 1}, {"/w/x.put~/", 1}, {"/w/x.put~s/f.txt", 0},
        {"/w/.0a1b.del~/f.txt", 1}, {"/w/.0a1b.del~", 1}, {"/w/x.del~s", 0},
        {"/w/d/.htpasswd\\x", 1},
    };
    // With no pattern set, .htpasswd in any case and names such as x.put~ and .0a1b.del~ are
    // hidden, at the path's end, with trailing separators ('\' included) or as a directory above
    // it; "x.put~s" and "x.del~s" are not.
    for (const Row& row : always)
        EXPECT_EQ(is_hidden_path(&hc, row.path), row.hidden) << row.path;
    set(OPTION_HIDE_FILES_PATTERNS, "**.key$|**/secret/**");
    const Row configured[] = {
        {"/w/x.key", 1}, {"/w/x.key/", 1}, {"/w/secret/a", 1}, {"/w/secret/", 1}, {"/w/x.keys", 0},
    };
    for (const Row& row : configured)
        EXPECT_EQ(is_hidden_path(&hc, row.path), row.hidden) << row.path;
    set(OPTION_HIDE_FILES_PATTERNS, "**/d/secret.txt$|**/private$|**/tmp$");
    const Row whole_paths[] = {
        {"/w/d/secret.txt", 1}, {"/w/e/secret.txt", 0}, {"/w/private", 1}, {"/w/private/", 1},
        {"/w/private/plan.txt", 1}, {"/w/private/in/deep.txt", 1}, {"/w/privates/plan.txt", 0},
        {"/w//private//plan.txt", 1}, {"/w/tmp/x", 1},
    };
    for (const Row& row : whole_paths)
        EXPECT_EQ(is_hidden_path(&hc, row.path), row.hidden) << row.path;
    // The segments of the root itself are the operator's: the root lies under /tmp.
    map("/a.txt");
    EXPECT_EQ(is_hidden_path(&hc, (root + "/www/a.txt").c_str()), 0);
    EXPECT_EQ(is_hidden_path(&hc, (root + "/www/private/a.txt").c_str()), 1);
    set(OPTION_DOCUMENT_ROOT, root + "/www/");
    // A root set with a trailing '/' still exempts only itself, so the doubled separator after it
    // does not unhide private.
    EXPECT_EQ(is_hidden_path(&hc, (root + "/www//private/a.txt").c_str()), 1);
    set(OPTION_URL_REWRITES, "/pub=" + root + "/other/");
    map("/pub/a.txt");
    EXPECT_EQ(is_hidden_path(&hc, (root + "/other/a.txt").c_str()), 0);
}

// Only the root a request was mapped into is exempt from the hide rule, the whole of it
// and nothing but it: a root's own name may match a pattern, and a directory that a
// pattern hides stays hidden when another root lies inside it.
TEST_F(PathMapping, OnlyTheRequestsOwnRootIsExempt)
{
    make_directory((root + "/www/tmp").c_str());
    make_directory((root + "/www/tmp/private").c_str());
    make_directory((root + "/www/private").c_str());
    for (const char* name : {"/www/tmp/x.txt", "/www/tmp/private/y.txt", "/www/private/p.txt"})
        std::ofstream(root + name) << "x";
    struct Row {
        const char* name;
        const char* document_root;  // below the test's directory
        const char* dav_root;
        const char* rewrites;       // "/pub=" + this below the test's directory
        const char* method;
        const char* uri;
        int hidden;
    } rows[] = {
        {"root_named_like_the_pattern", "/www/tmp", nullptr, nullptr, "GET", "/x.txt", 0},
        {"the_root_itself", "/www/tmp", nullptr, nullptr, "GET", "/", 0},
        {"the_root_itself_without_slash", "/www/tmp", nullptr, nullptr, "GET", "", 0},
        {"the_root_with_its_separator", "/www/tmp/", nullptr, nullptr, "GET", "/x.txt", 0},
        {"hidden_below_that_root", "/www/tmp", nullptr, nullptr, "GET", "/private/y.txt", 1},
        {"same_name_below_the_root", "/www", nullptr, nullptr, "GET", "/tmp/x.txt", 1},
        {"dav_root_named_like_the_pattern", "/www", "/www/tmp", nullptr, "PUT", "/x.txt", 0},
        {"dav_root_seen_through_document_root", "/www", "/www/tmp", nullptr, "GET", "/tmp/x.txt", 1},
        {"dav_root_inside_a_hidden_directory", "/www", "/www/private", nullptr, "GET", "/private/p.txt", 1},
        {"dav_root_inside_it_for_dav", "/www", "/www/private", nullptr, "PROPFIND", "/p.txt", 0},
        {"rewrite_target_named_like_the_pattern", "/www", nullptr, "/www/private", "GET", "/pub/p.txt", 0},
        {"rewrite_target_reached_otherwise", "/www", nullptr, "/www/private", "GET", "/private/p.txt", 1},
    };
    set(OPTION_HIDE_FILES_PATTERNS, "**/tmp$|**/private$");
    // Each row sets all three roots and the method afresh, maps its URI, then asks about the path
    // that mapping produced.
    for (const Row& row : rows) {
        set(OPTION_DOCUMENT_ROOT, root + row.document_root);
        free(server.options[OPTION_DAV_ROOT]);
        // This is assigned directly because set cannot store null, and null leaves the row with no
        // DAV root.
        server.options[OPTION_DAV_ROOT] = row.dav_root != nullptr ? strdup((root + row.dav_root).c_str()) : nullptr;
        set(OPTION_URL_REWRITES, row.rewrites != nullptr ? "/pub=" + root + row.rewrites : "");
        snprintf(method, sizeof method, "%s", row.method);
        map(row.uri[0] != '\0' ? row.uri : "/");
        std::string mapped = path;
        // An empty URI maps as "/"; dropping the trailing '/' tests the root's own path without
        // its separator.
        if (row.uri[0] == '\0')
            mapped.pop_back();
        EXPECT_EQ(is_hidden_path(&hc, mapped.c_str()), row.hidden) << row.name << ": " << mapped;
    }
}

// A hidden index file is absent: its directory's URL picks the next one, or none.
TEST_F(PathMapping, HiddenIndexFilesAreNotPicked)
{
    std::ofstream(root + "/www/index.html") << "html";
    std::ofstream(root + "/www/index.htm") << "htm";
    set(OPTION_INDEX_FILES, "index.html,index.htm");
    // map sets the request's root first, so the hide rule can tell the root's segments from those
    // below it.
    map("/");
    set(OPTION_HIDE_FILES_PATTERNS, "**/index.html$");
    EXPECT_EQ(pick_index("/www/"), 1);
    EXPECT_EQ(std::string(path), root + "/www/index.htm");
    set(OPTION_HIDE_FILES_PATTERNS, "**/index.htm*");
    EXPECT_EQ(pick_index("/www/"), 0);
    EXPECT_EQ(std::string(path), root + "/www");
}

TEST_F(PathMapping, HiddenEntries)
{
    struct Row {
        const char* directory;
        const char* name;
        int hidden;
    };
    set(OPTION_HIDE_FILES_PATTERNS, "**/d/secret.txt$|**/private$|*.bak$");
    const Row rows[] = {
        {"/w/d", "secret.txt", 1}, {"/w/d/", "secret.txt", 1}, {"/w/e", "secret.txt", 0},
        {"/w/d", "private", 1}, {"/w/d/private", "plan.txt", 1}, {"/w/d", "x.bak", 1},
        {"/w/d", ".htpasswd", 1}, {"/w/d", "up.put~", 1}, {"/w/d", ".0a1b.del~", 1}, {"/w/d", "plain.txt", 0}, {"/", "private", 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_hidden_entry(&hc, row.directory, row.name), row.hidden) << row.directory << " " << row.name;
    const std::string deep(FILE_PATH_SIZE - 4, 'd');
    // The directory alone is FILE_PATH_SIZE - 4 bytes; with '/' and "name" the join needs
    // FILE_PATH_SIZE + 1 bytes before its terminator, cannot be checked, and counts as hidden.
    EXPECT_EQ(is_hidden_entry(&hc, deep.c_str(), "name"), 1);
}

TEST_F(PathMapping, IndexFilesInOrderAndTooLongItemsSkipped)
{
    std::ofstream(root + "/www/index.htm") << "htm";
    set(OPTION_INDEX_FILES, std::string(FILE_PATH_SIZE, 'i') + ",index.html,index.htm");
    EXPECT_EQ(pick_index("/www/"), 1);
    EXPECT_EQ(std::string(path), root + "/www/index.htm");
    set(OPTION_INDEX_FILES, "index.html");
    EXPECT_EQ(pick_index("/www//"), 0);
    EXPECT_EQ(std::string(path), root + "/www");
}

}  // namespace
