/*
 * Checks two proxy helpers. parse_proxy_target splits a CONNECT authority or an absolute http URL
 * into host, port and path, and format_proxied_request_head rebuilds the request head sent on to
 * the origin. The target table gives, for each input text, whether it should be found and which
 * pieces it should yield. The head tests build request records with Request, whose pointers lead
 * into its own string storage, and compare the formatted bytes. A head is first measured with a
 * null buffer and size 0, then written into a buffer one byte longer, as with snprintf.
 */
#include "engine/proxy_target.h"

#include "engine/http_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One parse case; a null host marks the 499-character host, where only the length is checked,
// since the expected text is built at run time.
struct TargetRow {
    const char* name;
    std::string text;
    bool found;
    const char* host;
    int port;
    const char* path;
};

// Limits traced here: ports run from 1 to 65535, and 70000 is rejected rather than wrapped to 4464
// (70000 - 65536). A host of 499 characters fits but 500 does not. A scheme of 9 letters is taken
// with port 80 but one of 10 is not. Authority form gives an empty path.
const TargetRow TARGET_ROWS[] = {
    {"connect", "example.org:443", true, "example.org", 443, ""},
    {"connect_ip", "127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
    {"http_port_path_query_cut", "http://h:81/a", true, "h", 81, "/a"},
    {"http_no_port", "http://h/path", true, "h", 80, "/path"},
    {"http_no_slash", "http://h", true, "h", 80, ""},
    {"http_port_no_slash", "http://h:81", true, "h", 81, ""},
    {"https_plain_port_80", "https://h/x", true, "h", 80, "/x"},
    {"colon_in_path_is_not_a_port", "http://h/x:90", true, "h", 80, "/x:90"},
    {"path_and_query_as_sent", "http://h:81/a%2Fb?q=%3F", true, "h", 81, "/a%2Fb?q=%3F"},
    {"upper_case_scheme", "HTTP://h/", false, "", 0, ""},
    {"nothing_after_scheme", "http://", false, "", 0, ""},
    {"empty_host_with_path", "http:///x", false, "", 0, ""},
    {"port_0", "h:0", false, "", 0, ""},
    {"port_65535", "h:65535", true, "h", 65535, ""},
    {"port_65536", "h:65536", false, "", 0, ""},
    {"port_70000_no_wrap", "h:70000", false, "", 0, ""},
    {"port_70000_absolute", "http://h:70000/x", false, "", 0, ""},
    {"port_signed", "h:-1", false, "", 0, ""},
    {"port_garbage", "http://h:81x/", false, "", 0, ""},
    {"host_499", std::string(499, 'a') + ":1", true, nullptr, 1, ""},
    {"host_500", std::string(500, 'a') + ":1", false, "", 0, ""},
    {"host_500_absolute", "http://" + std::string(500, 'a') + "/", false, "", 0, ""},
    {"crlf_in_host", "http://h\r\nX: y/", false, "", 0, ""},
    {"space_in_host", "http://h x/", false, "", 0, ""},
    {"long_scheme", "abcdefghij://h/", false, "", 0, ""},
    {"scheme_9", "abcdefghi://h/", true, "h", 80, "/"},
    {"no_target", "/index.html", false, "", 0, ""},
};

// ASSERT_EQ stops at the first row whose found result differs; rows expected not to be found skip
// the field checks, so what t holds after a failed parse is never examined.
TEST(ProxyTarget, Table)
{
    for (const TargetRow& row : TARGET_ROWS) {
        ProxyTarget t;
        int found = parse_proxy_target(row.text.c_str(), &t);
        ASSERT_EQ(found, row.found ? 1 : 0) << row.name;
        if (!row.found)
            continue;
        if (row.host != nullptr)
            EXPECT_STREQ(t.host, row.host) << row.name;
        else
            EXPECT_EQ(strlen(t.host), 499u) << row.name;
        EXPECT_EQ(t.port, row.port) << row.name;
        EXPECT_STREQ(t.path, row.path) << row.name;
    }
}

// A request record as intake leaves it; the texts point into `storage`.
struct Request {
    // Holds the copies that info's text pointers point into; copying a Request copies those
    // pointers, which keep pointing into the source's storage.
    std::vector<std::string> storage;
    RequestInfo info{};

    Request(const char* method, const char* version, const char* query,
            std::vector<std::pair<std::string, std::string>> headers)
    {
        // One string for each header name and value plus method, version and query, so push_back
        // never reallocates and pointers handed out earlier stay valid.
        storage.reserve(2 * headers.size() + 3);
        info.request_method = keep(method);
        info.http_version = keep(version);
        // A null query stays a null query_string rather than an empty string.
        info.query_string = query ? keep(query) : nullptr;
        for (auto& h : headers) {
            info.headers[info.num_headers].name = keep(h.first.c_str());
            info.headers[info.num_headers].value = keep(h.second.c_str());
            info.num_headers++;
        }
    }
    // Stores a copy of text and returns a writable pointer to that copy's characters, as the
    // record's char* fields need.
    char* keep(const char* text)
    {
        storage.push_back(text);
        return &storage.back()[0];
    }
};

std::string head_of(const Request& r, const char* path)
{
    // The null buffer with size 0 only measures: n is the full head length without a terminator.
    size_t n = format_proxied_request_head(&r.info, path, nullptr, 0);
    std::string out(n + 1, '\0');
    // The second call must fill n characters plus the terminator into n + 1 bytes and report the
    // same n; the resize then drops the terminator.
    EXPECT_EQ(format_proxied_request_head(&r.info, path, &out[0], out.size()), n);
    out.resize(n);
    return out;
}

struct RewriteRow {
    const char* name;
    Request request;
    const char* path;
    const char* head;
};

TEST(ProxyRequestHead, Table)
{
    // Each Connection header, whatever its case, becomes "Connection: close" in its own place;
    // with none, one is added last. The path already carries the query, which is not added again,
    // and an empty path leaves two spaces in the request line. Proxy-Authorization goes in any
    // case, while longer or merely similar names go on.
    const RewriteRow rows[] = {
        {"query_and_headers_in_order",
         Request("GET", "1.1", "b=1", {{"Host", "h:81"}, {"Accept", "*/*"}}), "/a?b=1",
         "GET /a?b=1 HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"keep_alive_replaced_in_place",
         Request("POST", "1.0", nullptr, {{"connection", "keep-alive"}, {"X", "1"}}), "/p",
         "POST /p HTTP/1.0\r\nConnection: close\r\nX: 1\r\n\r\n"},
        {"two_connection_headers",
         Request("GET", "1.1", nullptr, {{"Connection", "a"}, {"CONNECTION", "b"}}), "/",
         "GET / HTTP/1.1\r\nConnection: close\r\nConnection: close\r\n\r\n"},
        {"empty_path", Request("GET", "1.1", nullptr, {}), "",
         "GET  HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"escapes_go_as_sent", Request("GET", "1.1", "q=%3F", {}), "/a%2Fb%3Fc%23d%25e/./f?q=%3F",
         "GET /a%2Fb%3Fc%23d%25e/./f?q=%3F HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"utf8_kept", Request("GET", "1.1", nullptr, {}), "/\xc3\xa9",
         "GET /\xc3\xa9 HTTP/1.1\r\nConnection: close\r\n\r\n"},
        // The proxy's own credentials stay with it; the origin's go on.
        {"proxy_credentials_dropped",
         Request("GET", "1.1", nullptr,
                 {{"Host", "h"}, {"Proxy-Authorization", "Digest a=1"}, {"proxy-authorization", "Basic eDp5"},
                  {"Authorization", "Digest b=2"}}),
         "/", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Digest b=2\r\nConnection: close\r\n\r\n"},
        {"similar_names_go_on",
         Request("GET", "1.1", nullptr, {{"Proxy-Authorization-X", "1"}, {"Proxy-Authenticate", "2"}}), "/",
         "GET / HTTP/1.1\r\nProxy-Authorization-X: 1\r\nProxy-Authenticate: 2\r\nConnection: close\r\n\r\n"},
    };
    for (const RewriteRow& row : rows)
        EXPECT_EQ(head_of(row.request, row.path), row.head) << row.name;
}

// For every size from 0 to one past the full length, the return stays the full length; at most
// size - 1 characters are written plus a terminator, and a '#' sentinel at out[size] catches any
// write past size. For example, size 5 keeps 4 characters and puts the terminator at out[4].
TEST(ProxyRequestHead, CutsToTheBufferAndReportsTheFullLength)
{
    Request r("GET", "1.1", nullptr, {{"Host", "h"}});
    std::string whole = head_of(r, "/abc");
    for (size_t size = 0; size <= whole.size() + 1; size++) {
        std::string out(size + 1, '#');
        EXPECT_EQ(format_proxied_request_head(&r.info, "/abc", size ? &out[0] : nullptr, size),
                  whole.size());
        if (size == 0)
            continue;
        size_t kept = std::min(size - 1, whole.size());
        EXPECT_EQ(out.substr(0, kept), whole.substr(0, kept));
        EXPECT_EQ(out[kept], '\0');
        EXPECT_EQ(out[size], '#') << "wrote past size " << size;
    }
}

} // namespace
