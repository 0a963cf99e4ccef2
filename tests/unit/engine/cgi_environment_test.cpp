// The CGI environment block: the variables in their order, the request header rule and
// the block's limits (62 strings, 8190 bytes) with what happens at them.
#include "engine/cgi_environment.h"
#include "engine/http_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request record whose texts point into storage the fixture owns.
struct Request {
    std::string method = "GET";
    std::string uri = "/cgi-bin/run.cgi";
    std::string query;
    // Tells no query, which gives a null query_string, from an empty one.
    bool has_query = false;
    Headers headers;
    RequestInfo info{};

    // The record points into this object's strings, so it stays valid only while the Request lives
    // and its strings are unchanged. The addresses and ports set here feed REMOTE_ADDR,
    // REMOTE_PORT and SERVER_NAME when that variable is unset.
    RequestInfo* build()
    {
        // Reset first, so nothing from an earlier build stays in the record.
        info = RequestInfo{};
        info.request_method = method.data();
        info.uri = uri.data();
        info.query_string = has_query ? query.data() : nullptr;
        strcpy(info.remote_ip, "127.0.0.2");
        strcpy(info.local_ip, "127.0.0.1");
        info.remote_port = 40000;
        info.local_port = 8080;
        info.num_headers = static_cast<int>(headers.size());
        for (size_t i = 0; i < headers.size() && i < MAX_REQUEST_HEADERS; ++i)
            info.headers[i] = {headers[i].first.data(), headers[i].second.data()};
        return &info;
    }
};

std::vector<std::string> variables(const CgiEnvBlock& block)
{
    std::vector<std::string> out;
    for (int i = 0; block.slots[i] != nullptr; ++i)
        out.emplace_back(block.slots[i]);
    return out;
}

bool has(const std::vector<std::string>& vars, const std::string& entry)
{
    for (const auto& v : vars)
        if (v == entry)
            return true;
    return false;
}

// Matches the name followed by '=', so "HTTP_PROXY" does not match "HTTP_PROXY_THING=kept".
bool has_name(const std::vector<std::string>& vars, const std::string& name)
{
    for (const auto& v : vars)
        if (v.compare(0, name.size() + 1, name + "=") == 0)
            return true;
    return false;
}

// Checks the block's own shape: slots in order inside text, each string followed by the
// next, the closing NUL, and the limits.
void expect_well_formed(const CgiEnvBlock& block)
{
    // count includes the closing null slot, so it lies between 1 and CGI_ENV_MAX_STRINGS + 1.
    ASSERT_GE(block.count, 1);
    ASSERT_LE(block.count, CGI_ENV_MAX_STRINGS + 1);
    EXPECT_EQ(block.slots[block.count - 1], nullptr);
    ASSERT_LE(block.used, CGI_ENV_TEXT_LIMIT);
    const char* expected = block.text;
    for (int i = 0; i + 1 < block.count; ++i) {
        EXPECT_EQ(block.slots[i], expected);
        expected += strlen(expected) + 1;
    }
    // One more NUL after the last string ends the block, and used counts that byte as well.
    EXPECT_EQ(*expected, '\0');
    EXPECT_EQ(expected + 1, block.text + block.used);
}

class CgiEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes the variables the block copies from the server's own environment and fixes PATH,
        // so each test sees only what it sets itself.
        for (const char* name : {"SERVER_NAME", "TMP", "TEMP", "TMPDIR", "PERLLIB", "HTTPENGINE_CGI"})
            unsetenv(name);
        setenv("PATH", "/usr/bin:/bin", 1);
    }

    std::vector<std::string> build(Request& r, const char* path_info = nullptr,
                                   const char* script = "/www/cgi-bin/run.cgi")
    {
        // Document root /www and HTTPS off; the refusal code is kept for the test, and the block's
        // shape is checked on every build.
        refusal = fill_cgi_environment(&block, r.build(), path_info, "/www", false, script);
        expect_well_formed(block);
        return variables(block);
    }

    CgiEnvBlock block;
    int refusal = -1;  // fill_cgi_environment's result for the last build
};

TEST_F(CgiEnvironment, RowsComeInTheirOrder)
{
    setenv("TMPDIR", "/tmp/x", 1);
    setenv("HTTPENGINE_CGI", "1", 1);
    Request r;
    r.method = "POST";
    r.uri = "/cgi-bin/run.cgi/a/b";
    r.query = "x=1&y=%20";
    r.has_query = true;
    r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "0012"},
                 {"Accept-Language", "de"}, {"X-Odd-name-Z", "v=w: y"}};
    // The whole block in order. First come the server and request rows, with REQUEST_URI as URI,
    // '?' and query, and PATH_INFO from the argument. PATH_TRANSLATED repeats the script file.
    // CONTENT_TYPE and CONTENT_LENGTH are copied unchanged, so "0012" stays. Then come PATH and
    // the copied TMPDIR and HTTPENGINE_CGI. Last comes each header as HTTP_ plus its name
    // upper-cased with '-' made '_'. A value keeps its '=' and ':'.
    std::vector<std::string> expected = {
        "SERVER_NAME=127.0.0.1", "SERVER_ROOT=/www", "DOCUMENT_ROOT=/www",
        "SERVER_SOFTWARE=HttpEngine/1.0", "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1", "REDIRECT_STATUS=200", "REQUEST_METHOD=POST",
        "REMOTE_ADDR=127.0.0.2", "REMOTE_PORT=40000",
        "REQUEST_URI=/cgi-bin/run.cgi/a/b?x=1&y=%20", "SCRIPT_NAME=/cgi-bin/run.cgi",
        "PATH_INFO=/a/b", "SCRIPT_FILENAME=/www/cgi-bin/run.cgi",
        "PATH_TRANSLATED=/www/cgi-bin/run.cgi", "HTTPS=off", "CONTENT_TYPE=text/plain",
        "QUERY_STRING=x=1&y=%20", "CONTENT_LENGTH=0012", "PATH=/usr/bin:/bin",
        "TMPDIR=/tmp/x", "HTTPENGINE_CGI=1", "HTTP_CONTENT_TYPE=text/plain",
        "HTTP_CONTENT_LENGTH=0012", "HTTP_ACCEPT_LANGUAGE=de", "HTTP_X_ODD_NAME_Z=v=w: y",
    };
    EXPECT_EQ(build(r, "/a/b"), expected);
}

TEST_F(CgiEnvironment, ScriptNameAndOptionalRows)
{
    setenv("SERVER_NAME", "example.test", 1);
    Request index;
    index.uri = "/dir/";
    // SCRIPT_NAME is expected to be /dir/index.cgi, the script's path below the root, not the URI
    // /dir/; SERVER_NAME is taken from the environment when it is set.
    auto vars = build(index, nullptr, "/www/dir/index.cgi");
    EXPECT_TRUE(has(vars, "SCRIPT_NAME=/dir/index.cgi"));
    EXPECT_TRUE(has(vars, "SERVER_NAME=example.test"));
    EXPECT_TRUE(has(vars, "REQUEST_URI=/dir/"));
    for (const char* absent : {"PATH_INFO", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "TMP"})
        EXPECT_FALSE(has_name(vars, absent)) << absent;

    Request plain;
    Request empty_query;
    empty_query.has_query = true;
    // An empty query still appends '?' to REQUEST_URI and gives an empty QUERY_STRING, where no
    // query gives neither.
    vars = build(empty_query);
    EXPECT_TRUE(has(vars, "REQUEST_URI=/cgi-bin/run.cgi?"));
    EXPECT_TRUE(has(vars, "QUERY_STRING="));

    // Refilled directly, without build's shape check, to see HTTPS=on when the https flag is set.
    fill_cgi_environment(&block, plain.build(), nullptr, "/www", true, "/www/x.cgi");
    EXPECT_TRUE(has(variables(block), "HTTPS=on"));
}

TEST_F(CgiEnvironment, ProxyHeaderIsNeverPassed)
{
    Request r;
    // Proxy is dropped whatever its case, since HTTP_PROXY is read by many HTTP client libraries
    // as the proxy to use; longer names that begin alike pass.
    r.headers = {{"Proxy", "http://evil.test:3128"}, {"proxy", "x"}, {"Proxy-Thing", "kept"}};
    auto vars = build(r);
    EXPECT_FALSE(has_name(vars, "HTTP_PROXY"));
    EXPECT_TRUE(has(vars, "HTTP_PROXY_THING=kept"));
}

// A program gets the same environment whether or not the client sent credentials: a
// digest header opens its target for good, and programs log and show their environment.
TEST_F(CgiEnvironment, CredentialsAreNeverPassed)
{
    const std::string digest = "Digest username=\"alice\", realm=\"r\", nonce=\"1\", uri=\"/cgi-bin/run.cgi\", "
                               "response=\"0123456789abcdef0123456789abcdef\"";
    struct Row {
        const char* name;
        Headers credentials;
    };
    const Row rows[] = {
        {"Digest", {{"Authorization", digest}}},
        {"Basic", {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}}},
        {"LowerCaseName", {{"authorization", digest}}},
        {"UpperCaseName", {{"AUTHORIZATION", digest}}},
        {"ProxyCredentials", {{"Proxy-Authorization", "Basic YWxpY2U6c2VjcmV0"}}},
        {"Both", {{"Proxy-Authorization", "Digest username=\"p\""}, {"Authorization", digest}}},
        {"SentTwice", {{"Authorization", digest}, {"authorization", "Basic eDp5"}}},
    };
    Request plain;
    plain.headers = {{"Accept", "*/*"}, {"X-Kept", "k"}};
    // The block built without credentials is the reference. Every row must give exactly the same
    // list with refusal 0, so credential headers leave neither a variable nor a change in order.
    const std::vector<std::string> without = build(plain);
    ASSERT_TRUE(has(without, "HTTP_X_KEPT=k"));
    for (const Row& row : rows) {
        Request r;
        r.headers = {{"Accept", "*/*"}};
        r.headers.insert(r.headers.end(), row.credentials.begin(), row.credentials.end());
        r.headers.push_back({"X-Kept", "k"});
        EXPECT_EQ(build(r), without) << row.name;
        EXPECT_EQ(refusal, 0) << row.name;
    }
    // Other names that merely begin alike are ordinary headers.
    Request alike;
    alike.headers = {{"Authorization-Hint", "h"}, {"X-Authorization", "x"}};
    const std::vector<std::string> vars = build(alike);
    EXPECT_TRUE(has(vars, "HTTP_AUTHORIZATION_HINT=h"));
    EXPECT_TRUE(has(vars, "HTTP_X_AUTHORIZATION=x"));
}

TEST_F(CgiEnvironment, HeaderNameWithEqualsSignIsNeverPassed)
{
    // The first '=' of NAME=value ends the variable's name: a header named "Proxy=x"
    // would otherwise set HTTP_PROXY to "x=..." past the rule above, and any such name
    // would move the split between a variable's name and its value.
    Request r;
    // '=' alone as a name is dropped too, and X-Kept still comes after it, so dropping a header
    // does not end the header rows.
    r.headers = {{"Proxy=evil.test", "3128"}, {"X-A=B", "c"}, {"=", "d"}, {"X-Kept", "e"}};
    auto vars = build(r);
    EXPECT_FALSE(has_name(vars, "HTTP_PROXY"));
    EXPECT_FALSE(has_name(vars, "HTTP_X_A"));
    EXPECT_FALSE(has_name(vars, "HTTP_"));
    EXPECT_TRUE(has(vars, "HTTP_X_KEPT=e"));
}

// Headers whose names differ only in '-' and '_', or not at all, must not give two
// variables of one name: a program reads one of them, maybe the one a client forged in
// front of what a proxy added.
TEST_F(CgiEnvironment, NoVariableComesTwice)
{
    struct Row {
        const char* name;
        Headers headers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A name with '_' is never passed, even alone, so only the dashed form can give
    // HTTP_X_FORWARDED_FOR. Repeated names, matched without regard to case, are joined into one
    // value in the order sent: with ", " in general, and with "; " for Cookie.
    const Row rows[] = {
        {"UnderscoreNameIsNotPassed",
         {{"X_Forwarded_For", "6.6.6.6"}, {"X-Forwarded-For", "10.0.0.1"}},
         {"HTTP_X_FORWARDED_FOR=10.0.0.1"}, {"HTTP_X_FORWARDED_FOR=6.6.6.6"}},
        {"UnderscoreNameAlone", {{"My_Header", "v"}, {"X-Kept", "k"}}, {"HTTP_X_KEPT=k"}, {"HTTP_MY_HEADER=v"}},
        {"SameNameJoined", {{"X-List", "a"}, {"Accept", "t"}, {"x-list", "b"}},
         {"HTTP_X_LIST=a, b", "HTTP_ACCEPT=t"}, {"HTTP_X_LIST=a", "HTTP_X_LIST=b"}},
        {"CookiesJoinedBySemicolon", {{"Cookie", "a=1"}, {"Cookie", "b=2"}}, {"HTTP_COOKIE=a=1; b=2"}, {}},
    };
    for (const Row& row : rows) {
        Request r;
        r.headers = row.headers;
        auto vars = build(r);
        EXPECT_EQ(refusal, 0) << row.name;
        for (const auto& entry : row.present)
            EXPECT_TRUE(has(vars, entry)) << row.name << ": " << entry;
        for (const auto& entry : row.absent)
            EXPECT_FALSE(has(vars, entry)) << row.name << ": " << entry;
        std::vector<std::string> names;
        // Names are cut at the first '=', sorted, and searched for equal neighbours, which finds
        // any name present twice.
        for (const auto& v : vars)
            names.push_back(v.substr(0, v.find('=')));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << row.name;
    }
}

TEST_F(CgiEnvironment, ThirtyHeadersAllPass)
{
    Request r;
    for (int i = 0; i < MAX_REQUEST_HEADERS; ++i)
        r.headers.push_back({"H-" + std::to_string(i), "v"});
    for (const char* name : {"TMP", "TEMP", "TMPDIR", "PERLLIB", "HTTPENGINE_CGI"})
        setenv(name, "/t", 1);
    r.query = "q";
    r.has_query = true;
    auto vars = build(r, "/p");
    EXPECT_EQ(refusal, 0);
    // 16 rows from SERVER_NAME to HTTPS plus QUERY_STRING make 17, with no CONTENT_TYPE or
    // CONTENT_LENGTH. PATH and the five copied variables make 6, and the loop's 30 headers follow.
    // That gives 53 strings, under the 62 limit.
    EXPECT_EQ(vars.size(), 17u + 6u + MAX_REQUEST_HEADERS);
    EXPECT_EQ(vars.back(), "HTTP_H_29=v");
}

TEST(EnvAdd, AtMost62StringsAreTaken)
{
    CgiEnvBlock block;
    // The block is filled by env_add alone, so its counters are set by hand; count here has no
    // closing null slot.
    block.count = 0;
    block.used = 0;
    block.dropped = 0;
    // 67 calls give 62 strings, with the last kept being V61, and each call past the limit adds
    // one to dropped.
    for (int i = 0; i < CGI_ENV_MAX_STRINGS + 5; ++i)
        env_add(&block, "V%d=x", i);
    EXPECT_EQ(block.count, CGI_ENV_MAX_STRINGS);
    EXPECT_EQ(block.dropped, 5);
    EXPECT_STREQ(block.slots[CGI_ENV_MAX_STRINGS - 1], "V61=x");
}

// No program may run with part of its environment: a string that does not fit refuses
// the request, with 414 when it was made of the request target.
TEST_F(CgiEnvironment, StringThatDoesNotFitRefusesTheRequest)
{
    struct Row {
        const char* name;
        std::string uri;
        std::string query;
        Headers headers;
        int refusal;
    };
    const std::string big(6000, 'q');
    // 414 when the request target makes a string too long. 6002 query characters appear in both
    // REQUEST_URI and QUERY_STRING, over 12000 bytes against 8190, and a 9000-character URI is too
    // long alone. 500 when headers do, as one 9000-byte header or three of 3000 bytes together.
    const Row rows[] = {
        {"Fits", "/cgi-bin/run.cgi", "q=1", {{"X-A", "b"}}, 0},
        {"LongQuery", "/cgi-bin/run.cgi", "q=" + big, {}, 414},
        {"LongUri", "/cgi-bin/run.cgi/" + std::string(9000, 'p'), "", {}, 414},
        {"HugeHeader", "/cgi-bin/run.cgi", "", {{"Huge", std::string(9000, 'a')}, {"After", "yes"}}, 500},
        {"HeadersTogetherTooLarge", "/cgi-bin/run.cgi", "",
         {{"A", std::string(3000, 'a')}, {"B", std::string(3000, 'b')}, {"C", std::string(3000, 'c')}}, 500},
    };
    for (const Row& row : rows) {
        Request r;
        r.uri = row.uri;
        r.query = row.query;
        r.has_query = !row.query.empty();
        r.headers = row.headers;
        build(r);
        EXPECT_EQ(refusal, row.refusal) << row.name;
    }

    // Fill the block so that exactly one byte short of the limit remains for the last one.
    Request exact;
    exact.headers = {{"Fill", "x"}, {"Last", "y"}};
    build(exact);
    // base is the bytes before the two header strings: used minus both strings with their NULs,
    // and minus the closing NUL.
    int base = block.used - static_cast<int>(strlen("HTTP_FILL=x") + strlen("HTTP_LAST=y") + 2) - 1;
    for (int extra : {0, 1}) {
        // Room for the two header strings: LIMIT - base - 1 (closing NUL) bytes.
        int room = CGI_ENV_TEXT_LIMIT - base;
        // With extra 0, HTTP_FILL takes 11 + fill_len bytes and leaves 13 free. HTTP_LAST=y needs
        // 12, and 12 < 13, so it fits with one byte for the closing NUL, and used ends at the
        // limit. One more Fill byte leaves 12, so Last is refused and the request gets 500.
        int fill_len = room - static_cast<int>(strlen("HTTP_LAST=y") + 1) -
                       static_cast<int>(strlen("HTTP_FILL=") + 1) - 1 + extra;
        exact.headers[0].second = std::string(static_cast<size_t>(fill_len), 'x');
        auto vars2 = build(exact);
        EXPECT_TRUE(has_name(vars2, "HTTP_FILL")) << extra;
        EXPECT_EQ(has(vars2, "HTTP_LAST=y"), extra == 0) << extra;
        EXPECT_EQ(refusal, extra == 0 ? 0 : 500) << extra;
    }
}

TEST(EnvAdd, TakesOnlyWhatFitsWithRoomToCloseTheBlock)
{
    CgiEnvBlock block;
    block.count = 0;
    block.dropped = 0;
    block.used = CGI_ENV_TEXT_LIMIT - 6;  // 6 bytes free
    // A string is taken only when its length with NUL is less than the free bytes, keeping one for
    // the closing NUL. A refused string returns the place it would have gone and leaves count
    // unchanged, so the next string that fits lands there.
    char* first = env_add(&block, "%s", "ABCDE");  // 5 + 1 is not less than 6
    EXPECT_EQ(first, block.text + CGI_ENV_TEXT_LIMIT - 6);
    EXPECT_EQ(block.count, 0);
    char* second = env_add(&block, "%s", "ABCD");  // 4 + 1 < 6
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second, "ABCD");
    EXPECT_EQ(block.count, 1);
    EXPECT_EQ(block.used, CGI_ENV_TEXT_LIMIT - 1);
    // An empty string needs 1 byte, and with 1 free, 1 < 1 fails, so it is refused as well.
    EXPECT_EQ(env_add(&block, "%s", ""), block.text + CGI_ENV_TEXT_LIMIT - 1);
    EXPECT_EQ(block.count, 1);
}

} // namespace
