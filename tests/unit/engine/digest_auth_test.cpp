/*
 * Tests the Digest login checks and the challenges that ask for them. It covers the two functions
 * that compare a header's uri with the request target as it was sent, the login checks for paths,
 * relays and DAV methods against password files, and the 401 and 407 challenges. The DigestAuth
 * fixture fills an HttpConnection by hand, using a scratch directory that holds priv/.htpasswd for
 * alice. authorization() builds a header whose response is made from the same MD5 pieces the
 * server recomputes. A password file whose name is there but cannot be used is expected to give
 * LOGIN_UNAVAILABLE, and a 503 through the socketless server. A name that is not there counts as
 * no password file at all.
 */
#include "engine/digest_auth.h"

#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/md5.h"
#include "engine/socket_layer.h"

#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"
#include "unit/engine/socketless_client.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The realm is set as OPTION_AUTH_DOMAIN, hashed into HA1 by authorization() and ha1(), and
// written into the .htpasswd line. All three must agree for any login here to match.
const char REALM[] = "test.realm";

// The header uses qop=auth, nc=00000001 and cnonce "abc". Its response is
// MD5(HA1:nonce:nc:cnonce:qop:HA2), with HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri).
// The uri goes into both HA2 and the uri= field, so a test can sign for a target other than the
// request's. The default nonce "42" is accepted by the checks these tests expect to pass.
std::string authorization(const std::string& method, const std::string& uri, const std::string& user,
                          const std::string& password, const std::string& nonce = "42")
{
    char ha1[MD5_HEX_SIZE], ha2[MD5_HEX_SIZE], response[MD5_HEX_SIZE];
    // md5_hex_of hashes the concatenation of its arguments up to the terminating nullptr and
    // writes the hex digest into the first buffer.
    md5_hex_of(ha1, user.c_str(), ":", REALM, ":", password.c_str(), nullptr);
    md5_hex_of(ha2, method.c_str(), ":", uri.c_str(), nullptr);
    // This literal carries nc, cnonce and qop between the nonce and HA2. It must stay in step with
    // the nc=, cnonce= and qop= fields written below, or no header built here matches.
    md5_hex_of(response, ha1, ":", nonce.c_str(), ":00000001:abc:auth:", ha2, nullptr);
    return "Digest username=\"" + user + "\", realm=\"" + REALM + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", qop=auth, nc=00000001, cnonce=\"abc\", response=\"" + response + "\"";
}

// A connection as routing hands it over: method, decoded uri, query, the target as sent
// and headers set.
class DigestAuth : public ::testing::Test {
protected:
    // Each test starts from an empty scratch directory. remove_all clears what an earlier run
    // left. priv/.htpasswd holds alice's line in the user:realm:HA1 form, and priv/f.txt is the
    // file it guards.
    void SetUp() override
    {
        // The options hold char pointers, so the constant realm is cast. Its value appears in the
        // challenge and in every expected HA1.
        server_.options[OPTION_AUTH_DOMAIN] = const_cast<char*>(REALM);
        hc_.net = &net_;
        hc_.server = &server_;
        dir_ = scratch_path("digest_auth");
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "priv");
        // The file stores HA1, not the password, so a check can verify a response without ever
        // seeing "pw".
        std::ofstream(dir_ / "priv" / ".htpasswd") << "alice:" << REALM << ":" << ha1("alice", "pw") << "\n";
        std::ofstream(dir_ / "priv" / "f.txt") << "f";
    }
    void TearDown() override
    {
        // Challenge tests make the connection queue bytes in send_buf. Freeing a null pointer,
        // when nothing was queued, does nothing.
        free(net_.send_buf.data);
        fs::remove_all(dir_);
    }

    // md5_hex_of returns out, and the std::string copies it before out leaves scope.
    static std::string ha1(const char* user, const char* password)
    {
        char out[MD5_HEX_SIZE];
        return md5_hex_of(out, user, ":", REALM, ":", password, nullptr);
    }

    // Fills request_info as routing would. Method and uri point into the fixture's own strings,
    // which are replaced on each call. query is stored as the caller's pointer, not copied, so it
    // must outlive the check. One header, named by header, is counted only when auth is non-empty.
    void request(const char* method, const char* uri, const char* query, const std::string& auth,
                 const char* header = "authorization")
    {
        method_ = method;
        uri_ = uri;
        // Example: request("GET", "/priv/f.txt", "evil=1", ...) sets target_as_sent to
        // "/priv/f.txt?evil=1", which the header's uri must equal.
        target_ = std::string(uri) + (query != nullptr ? std::string("?") + query : "");
        hc_.target_as_sent = target_.c_str();
        auth_ = auth;
        RequestInfo* ri = &hc_.request_info;
        ri->request_method = &method_[0];
        ri->uri = &uri_[0];
        ri->query_string = query != nullptr ? const_cast<char*>(query) : nullptr;
        // With no credentials the header slot is still written but not counted, so the checks see
        // no header at all.
        ri->num_headers = auth.empty() ? 0 : 1;
        ri->headers[0].name = const_cast<char*>(header);
        ri->headers[0].value = &auth_[0];
    }

    // The bytes queued on the connection so far. There is no socket, so nothing leaves the buffer.
    std::string sent() const { return std::string(net_.send_buf.data, net_.send_buf.length); }
    std::string file(const char* relative) const { return (dir_ / relative).string(); }

    // Value-initialized, so every option and pointer starts null and a test sets only what it
    // checks.
    NetConnection net_{};
    HttpServer server_{};
    HttpConnection hc_{};
    fs::path dir_;
    std::string method_, uri_, target_, auth_;
};

// One row: the uri= field from the header, the request target as received (nullptr when there is
// none), and the expected result, 1 for a match and 0 for none.
struct UriCase {
    const char* name;
    const char* header_uri;
    const char* target_as_sent;
    int result;
};

// The request comparison is byte for byte with the target as sent. It does no percent-decoding, no
// case folding of escapes and no dot-segment removal. The query must match exactly, down to an
// empty "?". An empty uri or a null target never matches.
const UriCase URI_CASES[] = {
    {"same", "/a/b.txt", "/a/b.txt", 1},
    {"encoded_as_sent", "/a/my%20file.txt", "/a/my%20file.txt", 1},
    {"decoded_form_of_the_target", "/a/my file.txt", "/a/my%20file.txt", 0},
    {"other_escape_case", "/a/my%2a", "/a/my%2A", 0},
    {"dot_segments_as_sent", "/a/./x/../b.txt", "/a/./x/../b.txt", 1},
    {"cleaned_form_of_the_target", "/a/b.txt", "/a/./x/../b.txt", 0},
    {"query_matches", "/a?x=1", "/a?x=1", 1},
    {"query_differs", "/a?x=2", "/a?x=1", 0},
    {"query_where_request_has_none", "/a?x=1", "/a", 0},
    {"no_query_in_header", "/a", "/a?x=1", 0},
    {"empty_query_in_request", "/a", "/a?", 0},
    {"other_path", "/a/other.txt", "/a/b.txt", 0},
    {"prefix", "/a/b", "/a/b.txt", 0},
    {"empty", "", "/", 0},
    {"no_target", "/", nullptr, 0},
};

// A relay's header may name its absolute target by the path and query alone (curl).
const UriCase RELAY_URI_CASES[] = {
    {"connect_same", "127.0.0.1:22", "127.0.0.1:22", 1},
    {"connect_other_port", "127.0.0.1:23", "127.0.0.1:22", 0},
    {"absolute_same", "http://h:81/a?b=1", "http://h:81/a?b=1", 1},
    {"absolute_by_path_and_query", "/a?b=1", "http://h:81/a?b=1", 1},
    {"absolute_by_path_without_its_query", "/a", "http://h:81/a?b=1", 0},
    {"absolute_other_path", "/b", "http://h:81/a", 0},
    {"absolute_path_decoded", "/a b", "http://h/a%20b", 0},
    {"absolute_path_encoded_as_sent", "/a%20b", "http://h/a%20b", 1},
    {"absolute_without_path", "/", "http://h:81", 0},
    {"absolute_other_host", "http://g:81/a", "http://h:81/a", 0},
    {"connect_target_with_a_slash", "/x", "h:81/x", 0},
    {"empty", "", "http://h/", 0},
    {"no_target", "/", nullptr, 0},
    {"no_uri", nullptr, "http://h/", 0},
};

// Two fixtures, so that each table is instantiated on its own and named by its rows.
class UriNamesRequest : public ::testing::TestWithParam<UriCase> {};
class UriNamesRelay : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriNamesRelay, Table)
{
    const UriCase& c = GetParam();
    // For a relay, a CONNECT authority must match whole. An absolute target matches either whole
    // or by its path with the full query as sent. A target without a path leaves nothing for "/"
    // to match, and a null on either side gives 0.
    EXPECT_EQ(digest_uri_names_relay(c.header_uri, c.target_as_sent), c.result);
}

// Row names become test names, so each must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UriNamesRelay, ::testing::ValuesIn(RELAY_URI_CASES),
                         [](const ::testing::TestParamInfo<UriCase>& info) { return info.param.name; });

TEST_P(UriNamesRequest, Table)
{
    const UriCase& c = GetParam();
    EXPECT_EQ(digest_uri_names_request(c.header_uri, c.target_as_sent), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, UriNamesRequest, ::testing::ValuesIn(URI_CASES),
                         [](const ::testing::TestParamInfo<UriCase>& info) { return info.param.name; });

// The .htpasswd in the path's directory governs. A file is looked up beside itself and a directory
// inside itself, and both must give the same result. A header signed for another path or method,
// the Basic scheme, a missing cnonce and no header are all refused.
TEST_F(DigestAuth, PathLoginByThePasswordFileBesideThePath)
{
    struct Case {
        const char* name;
        std::string auth;
        int result;
    } cases[] = {
        {"right", authorization("GET", "/priv/f.txt", "alice", "pw"), 1},
        {"wrong_password", authorization("GET", "/priv/f.txt", "alice", "bad"), 0},
        {"header_for_other_path", authorization("GET", "/priv/g.txt", "alice", "pw"), 0},
        {"other_method", authorization("POST", "/priv/f.txt", "alice", "pw"), 0},
        {"basic_scheme", "Basic YWxpY2U6cHc=", 0},
        {"missing_cnonce", "Digest username=\"alice\", uri=\"/priv/f.txt\", qop=auth, nc=1, nonce=1, response=x", 0},
        {"none", "", 0},
    };
    for (const Case& c : cases) {
        request("GET", "/priv/f.txt", nullptr, c.auth);
        // Third argument 0: the path is a file, so the password file is looked up in its
        // directory. On the next line, 1 marks a directory, looked up inside it. Both reach
        // priv/.htpasswd.
        EXPECT_EQ(path_login_ok(&hc_, file("priv/f.txt").c_str(), 0), c.result) << c.name;
        EXPECT_EQ(path_login_ok(&hc_, file("priv").c_str(), 1), c.result) << c.name;
    }
    // A header captured for the path alone opens nothing with a query added.
    request("GET", "/priv/f.txt", "evil=1", authorization("GET", "/priv/f.txt", "alice", "pw"));
    // Refused because the header's uri lacks "?evil=1", while the target as sent has it.
    EXPECT_EQ(path_login_ok(&hc_, file("priv/f.txt").c_str(), 0), 0);
    request("GET", "/priv/f.txt", "evil=1", authorization("GET", "/priv/f.txt?evil=1", "alice", "pw"));
    EXPECT_EQ(path_login_ok(&hc_, file("priv/f.txt").c_str(), 0), 1);
    request("GET", "/f.txt", nullptr, "");
    // The scratch root holds no .htpasswd, so the path needs no login.
    EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), 1);  // no .htpasswd beside it
}

// A configured global file replaces the per-directory lookup. When its name is missing, even
// priv/f.txt opens without credentials, and priv/.htpasswd is not consulted in its place.
TEST_F(DigestAuth, GlobalFileGovernsEveryPath)
{
    std::string missing = file("none");
    server_.options[OPTION_GLOBAL_AUTH_FILE] = &missing[0];
    request("GET", "/priv/f.txt", nullptr, "");
    EXPECT_EQ(path_login_ok(&hc_, file("priv/f.txt").c_str(), 0), 1);

    std::string global = file("priv/.htpasswd");
    // With an existing global file, a path outside priv that had no protection of its own now
    // needs alice's login.
    server_.options[OPTION_GLOBAL_AUTH_FILE] = &global[0];
    request("GET", "/f.txt", nullptr, "");
    EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), 0);
    request("GET", "/f.txt", nullptr, authorization("GET", "/f.txt", "alice", "pw"));
    EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), 1);
}

// A relay is the proxy's to allow: its credentials come in Proxy-Authorization, checked
// against global_auth_file, and a file that is not there allows no relay.
TEST_F(DigestAuth, ProxyLoginUnderTheGlobalFile)
{
    // A CONNECT authority and an absolute-form target. The latter's path and query, "/x?y=1", can
    // also sign a relay.
    const std::string target = "127.0.0.1:8080";
    const std::string absolute = "http://127.0.0.1:8080/x?y=1";
    std::string global = file("priv/.htpasswd");
    std::string missing = file("none");
    std::string directory = file("priv");
    struct Case {
        const char* name;
        std::string* global_file;
        const char* method;
        std::string uri;
        std::string auth;
        const char* header;
        int result;
    } cases[] = {
        {"no_global_file", nullptr, "CONNECT", target, "", "proxy-authorization", 1},
        {"connect_without_credentials", &global, "CONNECT", target, "", "proxy-authorization", 0},
        {"connect_right", &global, "CONNECT", target, authorization("CONNECT", target, "alice", "pw"),
         "proxy-authorization", 1},
        {"connect_wrong_password", &global, "CONNECT", target, authorization("CONNECT", target, "alice", "x"),
         "proxy-authorization", 0},
        {"connect_header_for_another_target", &global, "CONNECT", target,
         authorization("CONNECT", "127.0.0.1:22", "alice", "pw"), "proxy-authorization", 0},
        {"origin_credentials_are_not_the_proxys", &global, "CONNECT", target,
         authorization("CONNECT", target, "alice", "pw"), "authorization", 0},
        {"absolute_right", &global, "GET", absolute, authorization("GET", absolute, "alice", "pw"),
         "Proxy-Authorization", 1},
        {"absolute_as_connect", &global, "GET", absolute, authorization("CONNECT", absolute, "alice", "pw"),
         "Proxy-Authorization", 0},
        {"absolute_by_its_path", &global, "GET", absolute, authorization("GET", "/x?y=1", "alice", "pw"),
         "Proxy-Authorization", 1},
        {"missing_file_allows_no_relay", &missing, "CONNECT", target,
         authorization("CONNECT", target, "alice", "pw"), "proxy-authorization", 0},
        {"directory_decides_nothing", &directory, "CONNECT", target,
         authorization("CONNECT", target, "alice", "pw"), "proxy-authorization", LOGIN_UNAVAILABLE},
    };
    // The header names differ in case across rows and both are accepted. Proxy credentials sent
    // under "authorization" are ignored. With no global file configured every relay passes, while
    // a configured file that is missing refuses.
    for (const Case& c : cases) {
        // &(*c.global_file)[0] gives the char pointer the options hold. nullptr leaves no global
        // file configured.
        server_.options[OPTION_GLOBAL_AUTH_FILE] = c.global_file != nullptr ? &(*c.global_file)[0] : nullptr;
        request(c.method, c.uri.c_str(), nullptr, c.auth, c.header);
        EXPECT_EQ(proxy_login_ok(&hc_), c.result) << c.name;
    }
    // The options would otherwise keep pointing into this test's local strings after it returns.
    server_.options[OPTION_GLOBAL_AUTH_FILE] = nullptr;
}

// With no dav_auth_file, PROPFIND on an open path is allowed and PUT, DELETE and MKCOL are
// refused. A configured dav file that is missing refuses even the right credentials.
TEST_F(DigestAuth, DavLogin)
{
    const std::string open_path = file("f.txt");
    for (const char* method : {"PROPFIND", "PUT", "DELETE", "MKCOL"}) {
        request(method, "/x", nullptr, "");
        EXPECT_EQ(dav_login_ok(&hc_, open_path.c_str(), 0), strcmp(method, "PROPFIND") == 0 ? 1 : 0) << method;
    }
    std::string missing = file("none");
    server_.options[OPTION_DAV_AUTH_FILE] = &missing[0];
    request("PROPFIND", "/x", nullptr, authorization("PROPFIND", "/x", "alice", "pw"));
    EXPECT_EQ(dav_login_ok(&hc_, open_path.c_str(), 0), 0);

    std::string dav = file("priv/.htpasswd");
    server_.options[OPTION_DAV_AUTH_FILE] = &dav[0];
    // Rechecks the PROPFIND request from above, with right credentials, now against an existing
    // file.
    EXPECT_EQ(dav_login_ok(&hc_, open_path.c_str(), 0), 1);
    request("PUT", "/x", nullptr, authorization("PUT", "/x", "alice", "nope"));
    EXPECT_EQ(dav_login_ok(&hc_, open_path.c_str(), 0), 0);
}

// Without dav_auth_file, PROPFIND shows what a listing shows: the password file that
// guards GET of the path guards it too.
TEST_F(DigestAuth, PropfindPassesThePathsOwnCheck)
{
    // The header is signed for "/priv/", the request's uri, while the checked path is the
    // directory or a file inside it.
    const std::string priv = file("priv");
    const std::string inside = file("priv/f.txt");
    struct Case {
        const char* name;
        const char* path;
        int is_directory;
        std::string auth;
        int result;
    } cases[] = {
        {"directory_without_credentials", priv.c_str(), 1, "", 0},
        {"file_without_credentials", inside.c_str(), 0, "", 0},
        {"directory_with_credentials", priv.c_str(), 1, authorization("PROPFIND", "/priv/", "alice", "pw"), 1},
        {"wrong_password", priv.c_str(), 1, authorization("PROPFIND", "/priv/", "alice", "bad"), 0},
    };
    for (const Case& c : cases) {
        request("PROPFIND", "/priv/", nullptr, c.auth);
        EXPECT_EQ(dav_login_ok(&hc_, c.path, c.is_directory), c.result) << c.name;
    }
    // A global file governs even the document root, which has no .htpasswd of its own.
    std::string global = file("priv/.htpasswd");
    server_.options[OPTION_GLOBAL_AUTH_FILE] = &global[0];
    const std::string root = dir_.string();
    request("PROPFIND", "/", nullptr, "");
    EXPECT_EQ(dav_login_ok(&hc_, root.c_str(), 1), 0);
    request("PROPFIND", "/", nullptr, authorization("PROPFIND", "/", "alice", "pw"));
    EXPECT_EQ(dav_login_ok(&hc_, root.c_str(), 1), 1);
}

// Holds every descriptor this process may still open, so that the next open fails with
// EMFILE, until it goes out of scope. The test process has no other thread.
class DescriptorsUsedUp {
public:
    // Saves the limits, lowers the soft limit to LIMIT, then opens /dev/null until open fails,
    // keeping each descriptor. If the limit cannot be lowered nothing is held, and reached()
    // reports false, so the test's ASSERT stops it.
    DescriptorsUsedUp()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = LIMIT;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        lowered_ = true;
        // O_CLOEXEC keeps these descriptors out of any program the process runs while they are
        // held.
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
            held_.push_back(fd);
    }
    // Closes every held descriptor, then restores the saved limit only if it was lowered.
    ~DescriptorsUsedUp()
    {
        for (int fd : held_)
            close(fd);
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time.
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // Whether the limit is reached: a further open fails for want of a descriptor.
    bool reached() const
    {
        // Probes with one more open. If it succeeds, the limit is not reached and the probe is
        // closed again.
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return false;
        }
        // Only EMFILE counts, the per-process limit. Any other failure reports false.
        return errno == EMFILE;
    }

private:
    // Above what a test program holds on its own, far below any hard limit.
    static const rlim_t LIMIT = 256;
    // The limits in force before lowering, restored by the destructor.
    struct rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

// Only a password file whose name is not there counts as absent. One that is there and
// cannot be opened or read decides nothing: allowed in its place, a link whose target was
// moved away, or a peer holding the server at its descriptor limit, would publish what it
// guards.
TEST_F(DigestAuth, PasswordFileThatCannotBeOpenedDecidesNothing)
{
    // Each entry below has its name there but cannot serve as a password file: a directory, a link
    // to a moved target, a FIFO and a link to itself.
    fs::create_directories(dir_ / "dir_named" / ".htpasswd");
    fs::create_directories(dir_ / "dangling");
    fs::create_symlink(dir_ / "moved_away", dir_ / "dangling" / ".htpasswd");
    std::ofstream(dir_ / "dangling" / "f.txt") << "f";
    // A FIFO exists under its name but is not a regular file, so it is expected to decide nothing,
    // like the directory.
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    fs::create_directories(dir_ / "looped");
    // A relative link to its own name. Resolving it loops, so it is there yet never opens.
    fs::create_symlink(".htpasswd", dir_ / "looped" / ".htpasswd");
    std::ofstream(dir_ / "looped" / "f.txt") << "f";
    std::ofstream(dir_ / "f.txt") << "f";
    struct Case {
        const char* name;
        std::string file;  // global_auth_file or dav_auth_file
        int path_result;   // path_login_ok without credentials
        int dav_result;    // dav_login_ok of a PUT with right credentials
    } cases[] = {
        {"missing", file("none"), 1, 0},
        {"below_a_file", file("f.txt/.htpasswd"), 1, 0},
        {"directory", file("dir_named/.htpasswd"), LOGIN_UNAVAILABLE, LOGIN_UNAVAILABLE},
        {"dangling_link", file("dangling/.htpasswd"), LOGIN_UNAVAILABLE, LOGIN_UNAVAILABLE},
        {"fifo", file("fifo"), LOGIN_UNAVAILABLE, LOGIN_UNAVAILABLE},
        {"loop_of_links", file("looped/.htpasswd"), LOGIN_UNAVAILABLE, LOGIN_UNAVAILABLE},
        // Opens as a regular file; its first read fails (nothing is mapped at address 0).
        // Without credentials nothing is read: refused all the same.
        {"read_fails", "/proc/self/mem", 0, LOGIN_UNAVAILABLE},
        {"readable", file("priv/.htpasswd"), 0, 1},
    };
    // Not const: &c.file[0] must give the non-const char pointer the options hold. Each option is
    // cleared after its check, so the other check sees only its own file. The "f.txt/.htpasswd"
    // row goes through a regular file and counts as missing, like "none".
    for (Case& c : cases) {
        server_.options[OPTION_GLOBAL_AUTH_FILE] = &c.file[0];
        request("GET", "/f.txt", nullptr, "");
        EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), c.path_result) << c.name;
        server_.options[OPTION_GLOBAL_AUTH_FILE] = nullptr;
        server_.options[OPTION_DAV_AUTH_FILE] = &c.file[0];
        request("PUT", "/x", nullptr, authorization("PUT", "/x", "alice", "pw"));
        EXPECT_EQ(dav_login_ok(&hc_, file("x").c_str(), 0), c.dav_result) << c.name;
        server_.options[OPTION_DAV_AUTH_FILE] = nullptr;
    }
    // The file beside the path, and the same through PROPFIND without dav_auth_file.
    for (const char* directory : {"looped", "dangling", "dir_named"}) {
        // The uri is only used for the header comparison. The password lookup follows the
        // filesystem path passed to path_login_ok.
        request("GET", "/d/f.txt", nullptr, "");
        EXPECT_EQ(path_login_ok(&hc_, file((std::string(directory) + "/f.txt").c_str()).c_str(), 0),
                  LOGIN_UNAVAILABLE) << directory;
        request("PROPFIND", "/d/", nullptr, "");
        EXPECT_EQ(dav_login_ok(&hc_, file(directory).c_str(), 1), LOGIN_UNAVAILABLE) << directory;
    }
}

// With no descriptor left, every existing password file decides nothing, whether beside the path,
// global or for DAV. Once the descriptors are released, the same file grants alice's login again.
TEST_F(DigestAuth, OutOfDescriptorsThePasswordFileDecidesNothing)
{
    std::string global = file("priv/.htpasswd");
    const std::string inside = file("priv/f.txt");
    {
        DescriptorsUsedUp used_up;
        // Stops the test if the limit could not be lowered or opens still succeed, since the
        // expectations below would then test nothing.
        ASSERT_TRUE(used_up.reached());
        request("GET", "/priv/f.txt", nullptr, "");
        EXPECT_EQ(path_login_ok(&hc_, inside.c_str(), 0), LOGIN_UNAVAILABLE);
        EXPECT_EQ(path_login_ok(&hc_, file("priv").c_str(), 1), LOGIN_UNAVAILABLE);
        request("PROPFIND", "/priv/", nullptr, "");
        EXPECT_EQ(dav_login_ok(&hc_, file("priv").c_str(), 1), LOGIN_UNAVAILABLE);
        server_.options[OPTION_GLOBAL_AUTH_FILE] = &global[0];
        request("GET", "/f.txt", nullptr, "");
        EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), LOGIN_UNAVAILABLE);
        server_.options[OPTION_GLOBAL_AUTH_FILE] = nullptr;
        server_.options[OPTION_DAV_AUTH_FILE] = &global[0];
        request("PUT", "/x", nullptr, authorization("PUT", "/x", "alice", "pw"));
        EXPECT_EQ(dav_login_ok(&hc_, file("x").c_str(), 0), LOGIN_UNAVAILABLE);
        // A file that is not there needs no descriptor to be known absent.
        server_.options[OPTION_DAV_AUTH_FILE] = nullptr;
        // The global option was cleared at the top of this block, so only the scratch root's own
        // lookup remains, and it finds no file.
        request("GET", "/f.txt", nullptr, "");
        EXPECT_EQ(path_login_ok(&hc_, file("f.txt").c_str(), 0), 1);
    }
    request("GET", "/priv/f.txt", nullptr, authorization("GET", "/priv/f.txt", "alice", "pw"));
    EXPECT_EQ(path_login_ok(&hc_, inside.c_str(), 0), 1);
}

// Every road of the file service that checks a password file answers 503 when the file
// is there but cannot be used: nothing is sent, listed, run or written.
struct UnusableKind {
    // make creates, at the given path, something that has the password file's name but cannot be
    // read as one.
    const char* name;
    void (*make)(const fs::path& at);
};

// Each kind runs the whole 503 test once, with the .htpasswd of prot made by it.
const UnusableKind UNUSABLE_KINDS[] = {
    // A link to itself: there, and never opened.
    {"link_to_itself", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
    // A link to a shared file that was moved away.
    {"dangling_link", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "moved_away", at); }},
    {"directory", [](const fs::path& at) { fs::create_directories(at); }},
};

// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const UnusableKind& kind, std::ostream* out)
{
    *out << kind.name;
}

// SetUp serves a root whose prot directory holds a plain file, a CGI script and an SSI page, each
// containing SECRET, beside an unusable .htpasswd. serve_root returns an empty string on success.
class UnreadablePasswordFile : public ::testing::TestWithParam<UnusableKind>, protected DocumentRootClient {
protected:
    void SetUp() override
    {
        root = scratch_path("unreadable_password");
        fs::remove_all(root);
        fs::create_directories(root / "prot");
        std::ofstream(root / "prot" / "secret.txt") << "SECRET";
        // The script prints SECRET, so a reply from running it would contain the word the test
        // looks for.
        std::ofstream(root / "prot" / "run.cgi") << "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho SECRET\n";
        std::ofstream(root / "prot" / "page.shtml") << "SECRET";
        GetParam().make(root / "prot" / ".htpasswd");
        // The same unusable file, used by the DAV cases through dav_auth_file.
        dav_file_ = (root / "prot" / ".htpasswd").string();
        ASSERT_EQ(serve_root(), "");
    }
    void TearDown() override
    {
        // Clears the option so the server no longer names this fixture's string.
        apply_option(server, "dav_auth_file", nullptr);
        leave_root();
    }
    std::string dav_file_;
};

TEST_P(UnreadablePasswordFile, EveryRoadAnswers503)
{
    struct Case {
        const char* name;
        const char* request;
        bool dav_auth_file;
    } cases[] = {
        {"file", "GET /prot/secret.txt HTTP/1.1\r\n\r\n", false},
        {"head", "HEAD /prot/secret.txt HTTP/1.1\r\n\r\n", false},
        {"listing", "GET /prot/ HTTP/1.1\r\n\r\n", false},
        {"cgi", "GET /prot/run.cgi HTTP/1.1\r\n\r\n", false},
        {"ssi", "GET /prot/page.shtml HTTP/1.1\r\n\r\n", false},
        {"missing_file", "GET /prot/none.txt HTTP/1.1\r\n\r\n", false},
        {"propfind", "PROPFIND /prot/ HTTP/1.1\r\nDepth: 1\r\n\r\n", false},
        {"propfind_with_dav_file", "PROPFIND /prot/ HTTP/1.1\r\nDepth: 1\r\n\r\n", true},
        {"put", "PUT /prot/new.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", true},
        {"mkcol", "MKCOL /prot/col HTTP/1.1\r\n\r\n", true},
        {"delete", "DELETE /prot/secret.txt HTTP/1.1\r\n\r\n", true},
    };
    // Each case sets or clears dav_auth_file, starts a fresh connection and feeds one request. The
    // reply must start with 503 and never contain SECRET. The missing_file case expects 503 rather
    // than a not-found reply for a name that is not there.
    for (const Case& c : cases) {
        apply_option(server, "dav_auth_file", c.dav_auth_file ? dav_file_.c_str() : nullptr);
        release();
        ASSERT_TRUE(accept(server)) << c.name;
        feed(c.request);
        const std::string reply = sent();
        // Thirteen bytes: "HTTP/1.1 503 " up to and including the space after the status code.
        EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 503 "), 0) << c.name << ": " << reply.substr(0, 200);
        EXPECT_EQ(reply.find("SECRET"), std::string::npos) << c.name;
    }
    // After all cases, DELETE has left secret.txt, PUT has created no new.txt and MKCOL has made
    // no col.
    EXPECT_TRUE(fs::exists(root / "prot" / "secret.txt"));
    EXPECT_FALSE(fs::exists(root / "prot" / "new.txt"));
    EXPECT_FALSE(fs::exists(root / "prot" / "col"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadablePasswordFile, ::testing::ValuesIn(UNUSABLE_KINDS),
                         [](const ::testing::TestParamInfo<UnusableKind>& info) { return info.param.name; });

// The 401 reply carries a nonce of decimal digits between quotes and then ends the head. The reply
// has no Content-Length.
TEST_F(DigestAuth, ChallengeBytes)
{
    request("GET", "/priv/f.txt", nullptr, "");
    send_auth_challenge(&hc_.request_info);
    const std::string reply = sent();
    const std::string head = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"test.realm\", nonce=\"";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    // The first quote after the head ends the nonce. find_first_not_of returning that same offset
    // proves every byte before it is a digit, and the next check proves there is at least one.
    const size_t digits_end = reply.find('"', head.size());
    ASSERT_NE(digits_end, std::string::npos);
    EXPECT_GT(digits_end, head.size());
    EXPECT_EQ(reply.find_first_not_of("0123456789", head.size()), digits_end);
    // The challenge has no length: its end is the connection's, which it says.
    EXPECT_EQ(reply.substr(digits_end), "\"\r\nConnection: close\r\n\r\n");
}

// The same shape for a relay: 407 with Proxy-Authenticate in place of WWW-Authenticate.
TEST_F(DigestAuth, ProxyChallengeBytes)
{
    request("CONNECT", "127.0.0.1:8080", nullptr, "");
    // DIGEST_PROXY selects the 407 form. The 401 form comes from send_auth_challenge.
    send_digest_challenge(&hc_.request_info, DIGEST_PROXY);
    const std::string reply = sent();
    const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Digest qop=\"auth\", realm=\"test.realm\", nonce=\"";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    const size_t digits_end = reply.find('"', head.size());
    ASSERT_NE(digits_end, std::string::npos);
    EXPECT_EQ(reply.find_first_not_of("0123456789", head.size()), digits_end);
    EXPECT_EQ(reply.substr(digits_end), "\"\r\nConnection: close\r\n\r\n");
}

}  // namespace
