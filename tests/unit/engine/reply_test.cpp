/*
 * Tests the calls that build an HTTP reply into a connection's send buffer: status line, header
 * lines, chunked body framing, raw writes and the final chunk. The ReplyTest fixture links an
 * HttpConnection with a NetConnection that has no socket, so every call's bytes can be read back
 * from send_buf. as_request sets method, version and an optional Connection header, then
 * recomputes keep_alive as intake would. The flags CONN_CHUNKED_REPLY and CONN_HEADERS_ENDED on
 * the connection record how far the reply has got, and tests check them along with the bytes.
 * Loops empty the buffer between cases.
 */
#include "engine/reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/http_server.h"
#include "engine/request_end.h"

namespace {

// A client connection without a socket: every reply call lands in its send buffer. The
// request is a GET over HTTP/1.1 that the handler serves, unless a test says otherwise.
class ReplyTest : public ::testing::Test {
protected:
    // net and hc are linked both ways, through hc.net and net.user_data.
    void SetUp() override
    {
        net.socket = NO_SOCKET;
        hc.net = &net;
        net.user_data = &hc;
        hc.endpoint_kind = ENDPOINT_USER;
        as_request("GET", "1.1", nullptr);
    }
    // Each call overwrites headers[0]; a null connection leaves the request with no headers at
    // all.
    void as_request(const char* method, const char* version, const char* connection)
    {
        hc.request_info.request_method = const_cast<char*>(method);
        hc.request_info.http_version = const_cast<char*>(version);
        hc.request_info.num_headers = 0;
        if (connection != nullptr) {
            hc.request_info.headers[0] = {const_cast<char*>("Connection"), const_cast<char*>(connection)};
            hc.request_info.num_headers = 1;
        }
        // As intake decides once the head is accepted.
        hc.keep_alive = wants_keep_alive(&hc.request_info);
    }
    // Frees whatever buffer the reply calls grew; free of a null pointer does nothing.
    void TearDown() override { free(net.send_buf.data); }

    std::string sent() const
    {
        // Builds from the stored length rather than a terminator, so embedded zero bytes such as
        // those in "a\0b" stay in the result.
        return std::string(reinterpret_cast<const char*>(net.send_buf.data), net.send_buf.length);
    }
    RequestInfo* request() { return &hc.request_info; }

    // Value-initialized, so flags, buffer fields and counters start at zero.
    NetConnection net{};
    HttpConnection hc{};
};

// The 10-byte chunk gets the size line "A". The returned count equals every byte now in the
// buffer, and the first chunk sets both flags.
TEST_F(ReplyTest, MachineApiReplyBytes)
{
    reply_status(request(), 404);
    reply_header(request(), "Content-Type", "text/plain");
    size_t queued = reply_send_chunk(request(), "not found.", 10);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain\r\n"
              "Transfer-Encoding: chunked\r\n"
              "\r\n"
              "A\r\nnot found.\r\n",
              sent());
    EXPECT_EQ(sent().size(), queued);
    EXPECT_EQ(404, request()->status_code);
    EXPECT_EQ(CONN_CHUNKED_REPLY | CONN_HEADERS_ENDED, net.flags & (CONN_CHUNKED_REPLY | CONN_HEADERS_ENDED));
}

// A header with no status yet brings an implied "200 OK" line; once a status is set, later
// reply_status calls add nothing and leave status_code as it was.
TEST_F(ReplyTest, HeaderFirstImpliesOkAndLaterStatusIsIgnored)
{
    reply_header(request(), "X-A", "1");
    reply_status(request(), 404);
    reply_status(request(), 500);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-A: 1\r\n", sent());
    EXPECT_EQ(200, request()->status_code);
}

// The first status switches on chunked framing but does not end the head; no blank line follows.
TEST_F(ReplyTest, StatusTwiceQueuesOnce)
{
    reply_status(request(), 418);
    reply_status(request(), 201);
    EXPECT_EQ("HTTP/1.1 418 I'm a teapot\r\n", sent());
    EXPECT_EQ(418, request()->status_code);
    EXPECT_TRUE(net.flags & CONN_CHUNKED_REPLY);
    EXPECT_FALSE(net.flags & CONN_HEADERS_ENDED);
}

TEST_F(ReplyTest, ChunkOnFreshRequestAndSecondChunk)
{
    reply_send_chunk(request(), "hello", 5);
    reply_send_chunk(request(), "!", 1);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n", sent());
}

// 255 gives "FF" and 4096 gives "1000". emit_chunk writes only the chunk, with no head, and the
// last check reads the 4096 case still in the buffer.
TEST_F(ReplyTest, ChunkSizeLinesAreUppercaseHex)
{
    for (size_t size : {size_t(10), size_t(255), size_t(4096)}) {
        free(net.send_buf.data);
        net.send_buf = IoBuffer{};
        std::string data(size, 'x');
        emit_chunk(&hc, data.data(), data.size());
        char expected_line[16];
        snprintf(expected_line, sizeof expected_line, "%zX\r\n", size);
        EXPECT_EQ(std::string(expected_line) + data + "\r\n", sent());
    }
    EXPECT_EQ(0, sent().compare(0, 6, "1000\r\n"));
}

// A zero-length chunk would read as the terminating "0" chunk, so nothing is queued for it, though
// the head is still ended.
TEST_F(ReplyTest, EmptyChunkQueuesNothingButEndsTheHeaders)
{
    reply_send_chunk(request(), "", 0);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", sent());
    reply_printf_chunk(request(), "%s", "");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", sent());
}

// The 20002-byte body must arrive whole as one chunk, with the size line "4E22".
TEST_F(ReplyTest, PrintfChunkOfAnyLength)
{
    std::string big(20000, 'b');
    reply_printf_chunk(request(), "%d:%s", 7, big.c_str());
    std::string body = "7:" + big;
    char size_line[16];
    snprintf(size_line, sizeof size_line, "%zX\r\n", body.size());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + body + "\r\n",
              sent());
}

// The returns are running totals of queued bytes: 3, then 3 + 11 for "count=1234;", and unchanged
// after an empty printf. With no status, status_code stays 0, there is no head, the chunked flag
// stays clear and the last chunk still follows.
TEST_F(ReplyTest, RawWritesAndLastChunk)
{
    EXPECT_EQ(3u, reply_write(request(), "a\0b", 3));
    EXPECT_EQ(3u + 11u, reply_printf(request(), "%s=%d;", "count", 1234));
    EXPECT_EQ(3u + 11u, reply_printf(request(), "%s", ""));
    write_last_chunk(&hc);
    EXPECT_EQ(std::string("a\0b", 3) + "count=1234;0\r\n\r\n", sent());
    EXPECT_EQ(0, request()->status_code);
    EXPECT_EQ(0u, net.flags & CONN_CHUNKED_REPLY);
}

// The 3000-byte value goes out whole, and the second end_headers_chunked adds nothing.
TEST_F(ReplyTest, EndHeadersOnceAndLongHeaderValue)
{
    std::string value(3000, 'v');
    reply_header(request(), "X-Long", value.c_str());
    end_headers_chunked(request());
    end_headers_chunked(request());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\nTransfer-Encoding: chunked\r\n\r\n", sent());
}

// Status and header lines are built without printf; each row must give printf's bytes,
// at the line buffer's edge (512 bytes with CR LF is the last line that fits) and past it.
TEST_F(ReplyTest, StatusLinesMatchPrintf)
{
    // Negative values and both int extremes are included; INT_MIN is written as -2147483647 - 1
    // because 2147483648 does not fit in an int.
    for (int status : {200, 404, 999, 0 - 7, 2147483647, -2147483647 - 1}) {
        free(net.send_buf.data);
        net.send_buf = IoBuffer{};
        // A status already set makes reply_status ignore the next one, so each case starts at 0.
        request()->status_code = 0;
        reply_status(request(), status);
        char expected[100];
        snprintf(expected, sizeof expected, "HTTP/1.1 %d %s\r\n", status, status_text(status));
        EXPECT_EQ(expected, sent()) << status;
        EXPECT_EQ(status, request()->status_code);
    }
}

TEST_F(ReplyTest, HeaderLinesMatchPrintf)
{
    struct Row {
        const char* name;
        size_t name_length;
        size_t value_length;
    };
    // LastThatFits makes a line of 200 + 2 + 308 + 2 = 512 bytes with ": " and CR LF; FirstTooLong
    // makes 513.
    const Row rows[] = {
        {"Short", 1, 1},        {"EmptyValue", 3, 0},      {"LastThatFits", 200, 512 - 200 - 4},
        {"FirstTooLong", 200, 513 - 200 - 4}, {"LongName", 600, 5}, {"Long", 100, 20000},
    };
    for (const Row& row : rows) {
        free(net.send_buf.data);
        net.send_buf = IoBuffer{};
        // A set status keeps reply_header from adding the implied status line.
        request()->status_code = 200;  // the status line is not part of these rows
        std::string name(row.name_length, 'n');
        std::string value(row.value_length, 'v');
        reply_header(request(), name.c_str(), value.c_str());
        EXPECT_EQ(name + ": " + value + "\r\n", sent()) << row.name;
    }
}

TEST_F(ReplyTest, ChunkSizeLinesAtEveryDigitCount)
{
    // Size lines of 1, 1, 2, 4, 5 and 5 hex digits; each output must be the size line, the data
    // and a closing CR LF.
    for (size_t size : {size_t(1), size_t(0xF), size_t(0x10), size_t(0xFFFF), size_t(0x10000), size_t(0xABCDE)}) {
        free(net.send_buf.data);
        net.send_buf = IoBuffer{};
        std::string data(size, 'x');
        emit_chunk(&hc, data.data(), data.size());
        char expected_line[32];
        snprintf(expected_line, sizeof expected_line, "%zX\r\n", size);
        EXPECT_EQ(0, sent().compare(0, std::strlen(expected_line), expected_line)) << size;
        EXPECT_EQ(std::strlen(expected_line) + size + 2, sent().size()) << size;
    }
}

// The same handler reply (a status, a header, two chunks, the end the engine adds) framed
// for each kind of request: HEAD gets the head alone, HTTP/1.0 an unchunked body that
// ends with the connection, and a connection that closes is said to.
TEST_F(ReplyTest, FramingFollowsTheRequest)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const struct {
        const char* name;
        const char* method;
        const char* version;
        const char* connection;
        std::string expected;
        bool closes;
    } rows[] = {
        {"get", "GET", "1.1", nullptr,
         head + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n", false},
        {"close asked", "GET", "1.1", "close",
         head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n", true},
        {"close among others", "POST", "1.1", "TE, Close",
         head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n", true},
        {"head", "HEAD", "1.1", nullptr, head + "Transfer-Encoding: chunked\r\n\r\n", false},
        {"http/1.0", "GET", "1.0", nullptr, head + "Connection: close\r\n\r\nhi!", true},
        {"http/1.0 keep-alive", "GET", "1.0", "keep-alive", head + "Connection: close\r\n\r\nhi!", true},
        {"http/1.0 head", "HEAD", "1.0", nullptr, head + "Connection: close\r\n\r\n", true},
    };
    for (const auto& row : rows) {
        // Only the length is reset, so the allocation is reused; clearing flags and status_code
        // makes each row start a fresh reply.
        net.send_buf.length = 0;
        net.flags = 0;
        hc.request_info.status_code = 0;
        as_request(row.method, row.version, row.connection);
        reply_status(request(), 200);
        reply_header(request(), "Content-Type", "text/plain");
        reply_send_chunk(request(), "hi", 2);
        reply_printf_chunk(request(), "%s", "!");
        end_headers_chunked(request());
        write_last_chunk(&hc);
        EXPECT_EQ(sent(), row.expected) << row.name;
        // keep_alive must be 0 for rows that ask to close and for every HTTP/1.0 row, including
        // the one that asks for keep-alive.
        EXPECT_EQ(hc.keep_alive == 0, row.closes) << row.name;
        // Raw writes after the head of a reply to HEAD go nowhere either.
        const size_t before = net.send_buf.length;
        reply_write(request(), "x", 1);
        reply_printf(request(), "%s", "y");
        // Raw writes add "x" and "y", two bytes, except after the head of a reply to HEAD.
        EXPECT_EQ(net.send_buf.length - before, std::strcmp(row.method, "HEAD") == 0 ? 0u : 2u) << row.name;
    }
}

// connection_of goes from the embedded request_info back to the HttpConnection that contains it.
TEST(ConnectionOf, FindsTheEmbeddingConnection)
{
    HttpConnection hc{};
    EXPECT_EQ(&hc, connection_of(&hc.request_info));
}

}  // namespace
