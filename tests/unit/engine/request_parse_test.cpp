/*
 * Tests the engine's HTTP request-head handling: scan_request_head finds where a head ends or
 * refuses it, parse_request_head splits a writable copy of the head into a RequestInfo, and
 * check_request_head, parse_content_length, clean_uri, is_acceptable_uri and is_known_method judge
 * the parsed pieces. A table of heads drives one parameterized test through take, which scans and
 * then parses the way intake does. The remaining tests cover the head size limit, resumed
 * scanning, reply status lines, path cleaning, target forms, Content-Length and the white space
 * around header values. Outcomes share one convention: a positive value is a head length, zero
 * means more bytes are needed, and a negative value is a refusing status.
 */
#include "engine/request_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/http_records.h"

namespace {

// One case of the head table; name becomes the test name, and the expected fields are compared
// only when the outcome is positive, so refused rows leave them null and zero.
struct HeadRow {
    const char* name;
    std::string bytes;
    int outcome;              // head length (-1: the whole input), 0 incomplete, or -status
    const char* method;
    const char* uri;
    const char* version;
    const char* query;        // null: no query string
    // Expected count of header lines after the request line; the limit is thirty, as
    // thirty_headers and thirty_one_headers show.
    int num_headers;
    int check;                // check_request_head, for accepted heads
};

// Scans and parses like intake does, and answers the outcome intake acts on.
struct Parsed {
    // Same convention as HeadRow::outcome, with -1 already replaced by the real length.
    int outcome = 0;
    RequestInfo ri{};
    // The bytes parse_request_head works on: exactly the head, without any body bytes that
    // followed it.
    std::vector<char> copy;
};

// Scans first and parses only when the scan found a complete head; a parse failure replaces the
// head length with its negative status, so one number tells the caller what intake would do.
Parsed take(const std::string& bytes)
{
    Parsed p;
    // Zero starts the scan at the first byte; a nonzero value would resume a previous scan.
    size_t scanned = 0;
    p.outcome = scan_request_head(bytes.data(), bytes.size(), &scanned);
    if (p.outcome <= 0)
        return p;
    // Only the first outcome bytes are copied: for body_follows the head is 18 + 19 + 2 = 39 bytes
    // of the 42, so "abc" is never parsed as header text.
    p.copy.assign(bytes.begin(), bytes.begin() + p.outcome);
    int parsed = parse_request_head(p.copy.data(), p.outcome, &p.ri);
    if (parsed < 0)
        p.outcome = parsed;
    return p;
}

// Maps null to a marker so EXPECT_EQ compares text and reports a missing query or field readably
// instead of comparing pointers.
std::string str(const char* s) { return s != nullptr ? s : "<null>"; }

class HeadTable : public ::testing::TestWithParam<HeadRow> {};

TEST_P(HeadTable, ParsesWholeAndAfterAnyPieceSplit)
{
    const HeadRow& row = GetParam();
    // A row's -1 stands for the whole input length, so rows built by many_headers need no
    // hand-counted length.
    int expected = row.outcome == -1 ? static_cast<int>(row.bytes.size()) : row.outcome;
    Parsed p = take(row.bytes);
    ASSERT_EQ(p.outcome, expected);
    // Fields exist only for accepted heads; refused rows stop after the outcome check.
    if (p.outcome > 0) {
        EXPECT_EQ(str(p.ri.request_method), str(row.method));
        EXPECT_EQ(str(p.ri.uri), str(row.uri));
        EXPECT_EQ(str(p.ri.http_version), str(row.version));
        EXPECT_EQ(str(p.ri.query_string), str(row.query));
        EXPECT_EQ(p.ri.num_headers, row.num_headers);
        // The parsed head is judged separately: 0 accepts it, and a status such as 400, 501 or 505
        // refuses a head that parsed cleanly.
        EXPECT_EQ(check_request_head(&p.ri), row.check);
    }
    // Arriving in two pieces: the resumed scan reaches the same verdict, and a prefix
    // of the head alone is never taken for a complete one.
    size_t scanned = 0;
    // The verdict on all the bytes at once, which every split below must reproduce.
    int whole = scan_request_head(row.bytes.data(), row.bytes.size(), &scanned);
    // Cuts run from 0 through the full size inclusive, so both the empty prefix and the complete
    // input are tried.
    for (size_t cut = 0; cut <= row.bytes.size(); ++cut) {
        scanned = 0;
        // A prefix can already give a verdict: a refusal visible in the first bytes, or the head
        // length once the cut reaches the head's end, as for body_follows cut anywhere from 39 to
        // 42.
        int first = scan_request_head(row.bytes.data(), cut, &scanned);
        if (first != 0) {
            EXPECT_EQ(first, whole) << "cut at " << cut;
            continue;
        }
        // Resumes from the offset the prefix scan left in scanned, now with all the bytes; if that
        // offset skipped bytes whose meaning depended on what came later, this verdict would
        // differ.
        EXPECT_EQ(scan_request_head(row.bytes.data(), row.bytes.size(), &scanned), whole) << "cut at " << cut;
    }
}

// Builds a head with n header lines "X-0: v", "X-1: v" and so on after a 16-byte request line, to
// probe the limit on header count.
std::string many_headers(int n)
{
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i)
        s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

// The insert at offset 16 in bad_name_before_thirty puts the malformed line right after the
// request line, giving 31 header lines; expecting -400 rather than -431 shows the bad name is
// reported first. A head that begins with a status line is still parsed (see ReplyStatusLine), so
// status_line_as_request is refused only by check_request_head, with 505.
const HeadRow kHeads[] = {
    {"lf_only", "GET / HTTP/1.1\n\n", 16, "GET", "/", "1.1", nullptr, 0, 0},
    {"crlf", "GET / HTTP/1.1\r\n\r\n", 18, "GET", "/", "1.1", nullptr, 0, 0},
    {"body_follows", "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 39, "POST", "/p", "1.0", nullptr, 1, 0},
    {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"incomplete_cr", "GET / HTTP/1.1\r\n\r", 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"header_forms", "GET / HTTP/1.1\r\nHost:example\r\nX-T: 12:30\r\nA.b!#$%&'*+^_`|~9:\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 3, 0},
    // Header names are tokens ending at their colon: a peer that reads a name another
    // way frames the body differently (request smuggling behind a proxy).
    {"space_before_colon_refused", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"name_without_colon_refused", "POST / HTTP/1.1\r\nContent-Length 5\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"separator_in_name_refused", "GET / HTTP/1.1\r\nX/Y: 1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"quote_in_name_refused", "GET / HTTP/1.1\r\nX\"Y: 1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"high_byte_in_name_refused", "GET / HTTP/1.1\r\nX\xc3\xa9: 1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"bad_name_before_thirty_refused", many_headers(30).insert(16, "Bad Name: x\r\n"), -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"query_not_decoded", "GET /a%20b+c?x=%20y HTTP/1.1\r\n\r\n", -1, "GET", "/a b+c", "1.1", "x=%20y", 0, 0},
    {"encoded_question_mark", "GET /a%3Fb HTTP/1.1\r\n\r\n", -1, "GET", "/a?b", "1.1", nullptr, 0, 0},
    {"cleaned", "GET //x/./y/../z HTTP/1.1\r\n\r\n", -1, "GET", "/x/z", "1.1", nullptr, 0, 0},
    {"encoded_last_dot_cleaned", "DELETE /sub/%2e HTTP/1.1\r\n\r\n", -1, "DELETE", "/sub/", "1.1", nullptr, 0, 0},
    {"encoded_dotdot_cleaned", "GET /a/%2e%2e/%2E%2e/b HTTP/1.1\r\n\r\n", -1, "GET", "/b", "1.1", nullptr, 0, 0},
    {"encoded_dotdot_resolved_after_decoding", "DELETE /dir/%2e%2e HTTP/1.1\r\n\r\n", -1, "DELETE", "/", "1.1",
     nullptr, 0, 0},
    {"encoded_separator_resolved", "PUT /a%2f..%2fb.txt HTTP/1.1\r\n\r\n", -1, "PUT", "/b.txt", "1.1", nullptr, 0, 0},
    {"utf8_target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", -1, "GET", "/\xc3\xa9", "1.1", nullptr, 0, 0},
    {"leading_blank_line", "\r\nGET / HTTP/1.1\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 0, 0},
    // A tab is white space in and around values; a name or the target cannot hold one.
    {"tab_around_value", "GET / HTTP/1.1\r\nHost:\tx\t\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 1, 0},
    {"tab_in_value", "GET / HTTP/1.1\r\nUser-Agent: a\tb\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 1, 0},
    {"tab_in_name_refused", "GET / HTTP/1.1\r\nX\tY: 1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"tab_before_colon_refused", "POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", -400, nullptr, nullptr, nullptr,
     nullptr, 0, 0},
    {"tab_folded_line_refused", "GET / HTTP/1.1\r\nX: 1\r\n\tmore\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0,
     0},
    {"tab_in_target_refused", "GET /a\tb HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"tab_in_query_refused", "GET /a?b\tc HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"tab_as_separator_refused", "GET\t/ HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"vertical_tab_refused", "GET / HTTP/1.1\r\nX: a\vb\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"nul_refused", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"del_refused", "GET /\x7f HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"bare_cr_refused", "GET / HTTP/1.1\rX: y\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"lf_cr_x_refused", "GET / HTTP/1.1\n\rX\n\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"lower_method", "get / HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"unknown_method", "PATCH / HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"lower_protocol", "GET / http/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"no_protocol", "GET /\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    // Without its own protocol token the line must not borrow the next line's text.
    {"no_protocol_header_follows", "GET /\r\nX: HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"method_only_header_follows", "GET\r\nHost: / HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"decoded_crlf_refused", "GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"decoded_nul_refused", "GET /a%00.html HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"decoded_del_refused", "GET /a%7f HTTP/1.1\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"folded_line_refused", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"empty_name_refused", "GET / HTTP/1.1\r\n: b\r\n\r\n", -400, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"thirty_headers", many_headers(30), -1, "GET", "/", "1.1", nullptr, 30, 0},
    {"thirty_one_headers", many_headers(31), -431, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"version_2", "GET / HTTP/2.0\r\n\r\n", -1, "GET", "/", "2.0", nullptr, 0, 505},
    {"version_with_space", "GET / HTTP/1.1 x\r\n\r\n", -1, "GET", "/", "1.1 x", nullptr, 0, 505},
    {"status_line_as_request", "HTTP/1.1 200 OK\r\n\r\n", -1, "HTTP/1.1", "200", "OK", nullptr, 0, 505},
    {"relative_target", "GET index.html HTTP/1.1\r\n\r\n", -1, "GET", "index.html", "1.1", nullptr, 0, 400},
    {"asterisk_options", "OPTIONS * HTTP/1.1\r\n\r\n", -1, "OPTIONS", "*", "1.1", nullptr, 0, 0},
    {"asterisk_get", "GET * HTTP/1.1\r\n\r\n", -1, "GET", "*", "1.1", nullptr, 0, 400},
    {"host_port_connect", "CONNECT h:443 HTTP/1.1\r\n\r\n", -1, "CONNECT", "h:443", "1.1", nullptr, 0, 0},
    {"host_port_get", "GET h:443 HTTP/1.1\r\n\r\n", -1, "GET", "h:443", "1.1", nullptr, 0, 400},
    {"absolute_uri", "GET http://h/x HTTP/1.1\r\n\r\n", -1, "GET", "http://h/x", "1.1", nullptr, 0, 0},
    {"transfer_encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", -1, "POST", "/", "1.1", nullptr, 1, 501},
    // One Host field or none; a second one, in any letter case, even empty or naming the
    // same host, refuses the request for every kind of target.
    {"http10_without_host", "GET / HTTP/1.0\r\n\r\n", -1, "GET", "/", "1.0", nullptr, 0, 0},
    {"one_host_lower_case", "GET / HTTP/1.1\r\nhost: x\r\nX-Host: y\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 2, 0},
    {"two_hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: second\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 2, 400},
    {"two_hosts_letter_case", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", -1, "GET", "/", "1.1", nullptr, 2, 400},
    {"two_hosts_one_empty", "GET / HTTP/1.0\r\nHOST:\r\nUser-Agent: a\r\nHost: x\r\n\r\n", -1, "GET", "/", "1.0",
     nullptr, 3, 400},
    {"two_hosts_absolute_form", "GET http://h/x HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", -1, "GET", "http://h/x",
     "1.1", nullptr, 2, 400},
    {"two_hosts_connect", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nhOST: h:443\r\n\r\n", -1, "CONNECT", "h:443",
     "1.1", nullptr, 2, 400},
};

// Each case is named after row.name, so names must be unique and made only of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Heads, HeadTable, ::testing::ValuesIn(kHeads),
                         [](const ::testing::TestParamInfo<HeadRow>& info) { return std::string(info.param.name); });

// parse_request_head also reads reply status lines: it accepts the whole head, and status_code
// holds the status, or 0 when no status is read.
TEST(ReplyStatusLine, StatusIsThreeDigitsOrNone)
{
    const struct {
        const char* line;
        int status;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0},
        // Read whole, these digits would wrap onto a status that looks real.
        {"HTTP/1.1 4294967496 OK\r\n\r\n", 0},
        {"HTTP/1.1 99999999999999999999999 OK\r\n\r\n", 0},
        {"HTTP/1.1 OK\r\n\r\n", 0},
    };
    // For the wrapping row, 4294967496 is 4294967296 + 200, so 32-bit accumulation would yield
    // 200; only exactly three digits give a status.
    for (const auto& row : rows) {
        std::string head = row.line;
        RequestInfo request{};
        // Preset to -1 so that a 0 afterwards shows the parser wrote it rather than leaving the
        // field untouched.
        request.status_code = -1;
        EXPECT_EQ(parse_request_head(head.data(), static_cast<int>(head.size()), &request),
                  static_cast<int>(head.size()))
            << row.line;
        EXPECT_EQ(request.status_code, row.status) << row.line;
    }
}

// MAX_HEAD_SIZE counts only the head's own bytes, for both terminated and unterminated input.
TEST(HeadSize, LimitAppliesToCompleteAndIncompleteHeads)
{
    // Pads the X value so the head totals exactly total bytes: 19 bytes of request line and "X: ",
    // the padding, then 4 terminator bytes; total must be at least 23.
    auto head_of = [](size_t total) {
        std::string s = "GET / HTTP/1.1\r\nX: ";
        s += std::string(total - s.size() - 4, 'a');
        return s + "\r\n\r\n";
    };
    size_t scanned = 0;
    std::string exact = head_of(MAX_HEAD_SIZE);
    EXPECT_EQ(scan_request_head(exact.data(), exact.size(), &scanned), static_cast<int>(MAX_HEAD_SIZE));
    std::string over = head_of(MAX_HEAD_SIZE + 1);
    EXPECT_EQ(scan_request_head(over.data(), over.size(), &(scanned = 0)), -413);

    // Unterminated input of exactly the limit is still waiting for more (0); one byte more is
    // refused with 413 without waiting for the end.
    std::string open(MAX_HEAD_SIZE, 'a');
    EXPECT_EQ(scan_request_head(open.data(), open.size(), &(scanned = 0)), 0);
    open += 'a';
    // scanned still holds the previous call's offset, so this call resumes rather than restarts,
    // and it still enforces the limit.
    EXPECT_EQ(scan_request_head(open.data(), open.size(), &scanned), -413);
    // Pipelined requests behind a small head do not count against it.
    std::string pipelined = "GET / HTTP/1.1\r\n\r\n" + std::string(3 * MAX_HEAD_SIZE, 'b');
    // 18 is the length of "GET / HTTP/1.1\r\n\r\n"; the 3 * MAX_HEAD_SIZE bytes after it are left
    // to later requests.
    EXPECT_EQ(scan_request_head(pipelined.data(), pipelined.size(), &(scanned = 0)), 18);
}

TEST(HeadScan, ResumesWithoutRescanning)
{
    std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
    size_t scanned = 0;
    EXPECT_EQ(scan_request_head(s.data(), s.size(), &scanned), 0);
    // The last LF may still start the blank line: the scan stops there, not after it.
    EXPECT_EQ(scanned, s.size() - 1);
    // Adding the blank line completes the head, and the scan resumes from offset 24 to find its
    // end at 27.
    s += "\r\n";
    EXPECT_EQ(scan_request_head(s.data(), s.size(), &scanned), static_cast<int>(s.size()));
}

// request_head_length has no size limit and answers -1 rather than a status when it refuses input.
TEST(HeadScan, UnlimitedFormForProgramHeaders)
{
    std::string big = "Status: 200\r\nX: " + std::string(2 * MAX_HEAD_SIZE, 'a') + "\r\n\r\nbody";
    // The head ends after the blank line, so the 4 bytes of "body" are excluded: size minus 4.
    EXPECT_EQ(request_head_length(big.data(), big.size()), static_cast<int>(big.size() - 4));
    // A CR not followed by LF is refused with -1.
    EXPECT_EQ(request_head_length("a\rb\n\n", 5), -1);
    // A single line ending gives no blank line yet, so the answer is 0, incomplete.
    EXPECT_EQ(request_head_length("abc\n", 4), 0);
}

struct CleanRow {
    const char* in;
    const char* out;
};

// clean_uri rewrites a NUL-terminated path in place: it drops "." segments, applies ".." to the
// segment before it, collapses repeated separators, and treats a backslash as a separator.
TEST(CleanUri, Table)
{
    const CleanRow rows[] = {
        {"//a/./b/../c", "/a/c"}, {"/a/..", "/"}, {"/", "/"},
        {"/../../etc/passwd", "/etc/passwd"}, {"/a\\..\\b", "/b"}, {"/...", "/..."},
        {"/a//b///c", "/a/b/c"}, {"/./.././x", "/x"}, {"/..", "/"}, {"/.../..", "/"},
        {"/a/..b", "/a/..b"}, {"", ""},
        // A last "." segment names the directory itself: without it "/." would not be
        // seen as the root, and "/a/." would name an entry that cannot be removed.
        {"/.", "/"}, {"/a/.", "/a/"}, {"/a\\.", "/a\\"}, {"/./.", "/"}, {"/a/.b", "/a/.b"},
        {"/a/b.", "/a/b."}, {".", "."},
        // ".." takes the segment before it with it: each request acts on the path it names.
        {"/dir/..", "/"}, {"/dir/sub/..", "/dir/"}, {"/a/../b.txt", "/b.txt"},
        {"/x/y/../../z.txt", "/z.txt"}, {"/a/b/c/./../../g", "/a/g"}, {"/a/b/../../..", "/"},
        {"/a//..", "/"}, {"/a/b\\..", "/a/"}, {"/..a/..", "/"},
        // Never above the first separator, whatever comes before it.
        {"../x:1", "../x:1"}, {"./a/../..", "./"}, {"a/../..", "a/"},
    };
    for (const CleanRow& row : rows) {
        std::string s = row.in;
        std::vector<char> buf(s.begin(), s.end());
        // clean_uri gets only a pointer, so the terminator marks the path's end.
        buf.push_back('\0');
        clean_uri(buf.data());
        EXPECT_STREQ(buf.data(), row.out) << "in: " << row.in;
    }
}

// The references of RFC 3986 (5.4) that are paths, merged with the base path "/b/c/d;p"
// as the RFC merges them, then resolved; the abnormal ones climb no higher than the root.
TEST(CleanUri, ReferenceResolutionExamples)
{
    const CleanRow rows[] = {
        {"/b/c/g", "/b/c/g"}, {"/b/c/./g", "/b/c/g"}, {"/b/c/g/", "/b/c/g/"}, {"/g", "/g"},
        {"/b/c/;x", "/b/c/;x"}, {"/b/c/g;x", "/b/c/g;x"}, {"/b/c/.", "/b/c/"}, {"/b/c/./", "/b/c/"},
        {"/b/c/..", "/b/"}, {"/b/c/../", "/b/"}, {"/b/c/../g", "/b/g"}, {"/b/c/../..", "/"},
        {"/b/c/../../", "/"}, {"/b/c/../../g", "/g"},
        {"/b/c/../../../g", "/g"}, {"/b/c/../../../../g", "/g"}, {"/./g", "/g"}, {"/../g", "/g"},
        {"/b/c/g.", "/b/c/g."}, {"/b/c/.g", "/b/c/.g"}, {"/b/c/g..", "/b/c/g.."}, {"/b/c/..g", "/b/c/..g"},
        {"/b/c/./../g", "/b/g"}, {"/b/c/./g/.", "/b/c/g/"}, {"/b/c/g/./h", "/b/c/g/h"},
        {"/b/c/g/../h", "/b/c/h"}, {"/b/c/g;x=1/./y", "/b/c/g;x=1/y"}, {"/b/c/g;x=1/../y", "/b/c/y"},
    };
    for (const CleanRow& row : rows) {
        // strlen + 1 copies the terminator along with the text.
        std::vector<char> buf(row.in, row.in + strlen(row.in) + 1);
        clean_uri(buf.data());
        EXPECT_STREQ(buf.data(), row.out) << "in: " << row.in;
    }
}

// 1 marks a target form the parser accepts: a path starting with "/", exactly "*", an http or
// https URI in either letter case, or a host followed by a colon and port digits; which methods
// may use "*" or host:port is decided later, by check_request_head.
TEST(AcceptableUri, Table)
{
    const std::pair<const char*, int> rows[] = {
        {"/", 1}, {"/x", 1}, {"*", 1}, {"**", 0}, {"http://h/", 1}, {"HTTPS://h/", 1},
        {"httpd.conf", 1}, {"h:443", 1}, {"h:", 0}, {":443", 0}, {"index.html", 0}, {"", 0},
        {"h:x", 0}, {"a b:1", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_acceptable_uri(row.first), row.second) << row.first;
}

// No Content-Length means a length of 0; values must be plain decimal digits within int64_t, may
// carry trailing white space, and repeated values must agree.
TEST(ContentLength, StrictDigitsAgreeingValues)
{
    struct Row {
        std::vector<const char*> values;
        int ok;
        int64_t length;
    };
    const Row rows[] = {
        {{}, 1, 0}, {{"10"}, 1, 10}, {{"0"}, 1, 0}, {{"10 "}, 1, 10},
        {{"10", "10"}, 1, 10}, {{"10", "11"}, 0, 0}, {{"abc"}, 0, 0}, {{"-1"}, 0, 0},
        {{"+5"}, 0, 0}, {{"1,1"}, 0, 0}, {{""}, 0, 0}, {{"9223372036854775807"}, 1, INT64_MAX},
        {{"9223372036854775808"}, 0, 0}, {{"99999999999999999999999"}, 0, 0},
    };
    // Each row's values go straight into a zeroed RequestInfo as separate "content-length"
    // headers, without parsing any head text.
    for (const Row& row : rows) {
        RequestInfo ri{};
        for (const char* v : row.values) {
            // The header fields are char*, hence the const_cast on the literals.
            ri.headers[ri.num_headers].name = const_cast<char*>("content-length");
            ri.headers[ri.num_headers].value = const_cast<char*>(v);
            ++ri.num_headers;
        }
        // Preset to -1 so a row that reports success must also have written the length.
        int64_t length = -1;
        int ok = parse_content_length(&ri, &length);
        // The message names only the first value, or "none" for the row without headers.
        EXPECT_EQ(ok, row.ok) << (row.values.empty() ? "none" : row.values[0]);
        if (ok) {
            EXPECT_EQ(length, row.length);
        }
    }
}

// What framing a head gives once parsed, as intake reads it: the body length, or the
// refusal. Names and values are split at the first colon only.
TEST(HeaderFraming, ContentLengthOnlyFromAWellFormedLine)
{
    // Joins both stages as intake reads them: a head that fails to parse, or one whose
    // Content-Length is refused, ends in a status, and otherwise the body length comes out.
    struct Row {
        const char* name;
        const char* head;
        int status;  // 0: accepted
        int64_t length;
    };
    const Row rows[] = {
        {"plain", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, 5},
        {"no_space", "POST / HTTP/1.1\r\nContent-Length:5\r\n\r\n", 0, 5},
        {"many_spaces", "POST / HTTP/1.1\r\nContent-Length:    5\r\n\r\n", 0, 5},
        {"space_before_colon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400, 0},
        {"no_colon", "POST / HTTP/1.1\r\nContent-Length 5\r\n\r\n", 400, 0},
        {"double_colon", "POST / HTTP/1.1\r\nContent-Length::5\r\n\r\n", 400, 0},
        {"colon_space_colon", "POST / HTTP/1.1\r\nContent-Length: :5\r\n\r\n", 400, 0},
        {"leading_space_name", "POST / HTTP/1.1\r\nX: 1\r\n Content-Length: 5\r\n\r\n", 400, 0},
        {"tabs_around", "POST / HTTP/1.1\r\nContent-Length:\t5 \t\r\n\r\n", 0, 5},
        {"tab_between_digits", "POST / HTTP/1.1\r\nContent-Length: 5\t5\r\n\r\n", 400, 0},
        {"leading_tab_name", "POST / HTTP/1.1\r\nX: 1\r\n\tContent-Length: 5\r\n\r\n", 400, 0},
    };
    for (const Row& row : rows) {
        std::vector<char> copy(row.head, row.head + std::strlen(row.head));
        RequestInfo ri{};
        int parsed = parse_request_head(copy.data(), static_cast<int>(copy.size()), &ri);
        int64_t length = -1;
        // A parse failure brings its own status as a negative number, negated here; a
        // Content-Length refusal becomes 400.
        int status = parsed < 0 ? -parsed : (parse_content_length(&ri, &length) ? 0 : 400);
        EXPECT_EQ(status, row.status) << row.name;
        if (status == 0) {
            EXPECT_EQ(length, row.length) << row.name;
        }
    }
}

// The name ends at the first colon; every later colon belongs to the value, here ":12:30" for the
// name "X-T".
TEST(HeaderFraming, ValueKeepsColonsAfterTheFirst)
{
    // The double colon refused for Content-Length is accepted here, because ":12:30" is a valid
    // value for X-T.
    std::string head = "GET / HTTP/1.1\r\nX-T::12:30\r\n\r\n";
    std::vector<char> copy(head.begin(), head.end());
    RequestInfo ri{};
    ASSERT_EQ(parse_request_head(copy.data(), static_cast<int>(copy.size()), &ri), static_cast<int>(head.size()));
    ASSERT_EQ(ri.num_headers, 1);
    EXPECT_STREQ(ri.headers[0].name, "X-T");
    EXPECT_STREQ(ri.headers[0].value, ":12:30");
}

// Spaces and tabs around a value are not part of it; those inside it are.
TEST(HeaderFraming, ValueWithoutTheWhiteSpaceAroundIt)
{
    // Rows show that spaces and tabs on either side are dropped while a tab or space between other
    // characters is kept, and that a value made only of white space, or none, becomes empty.
    const struct {
        const char* line;
        const char* value;
    } rows[] = {
        {"X: v", "v"}, {"X:v ", "v"}, {"X:\tv\t", "v"}, {"X: \t a\tb c \t ", "a\tb c"}, {"X: \t", ""}, {"X:", ""},
    };
    for (const auto& row : rows) {
        // Each line is wrapped in a minimal request so that exactly one header is parsed.
        std::string head = std::string("GET / HTTP/1.1\r\n") + row.line + "\r\n\r\n";
        std::vector<char> copy(head.begin(), head.end());
        RequestInfo ri{};
        ASSERT_EQ(parse_request_head(copy.data(), static_cast<int>(copy.size()), &ri), static_cast<int>(head.size()))
            << row.line;
        ASSERT_EQ(ri.num_headers, 1) << row.line;
        EXPECT_STREQ(ri.headers[0].value, row.value) << row.line;
    }
}

// Methods match only in exact upper case and only from the fixed list; PATCH and TRACE are not in
// it, and the empty string is rejected.
TEST(KnownMethods, ExactCase)
{
    for (const char* m : {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND", "MKCOL"})
        EXPECT_EQ(is_known_method(m), 1) << m;
    for (const char* m : {"get", "PATCH", "", "GETX", "TRACE"})
        EXPECT_EQ(is_known_method(m), 0) << m;
}

}  // namespace
