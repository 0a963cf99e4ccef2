/*
 * Feeds reply bytes into an outgoing client connection that has no socket and checks what the
 * handler receives for each reply. Each arrive() appends to the receive buffer and calls
 * handle_client_bytes, so a test can split a reply at any byte. reply_handler copies the status,
 * body and Content-Type into g_replies and returns g_result; the tests then check the connection's
 * close flag. SetUp resets both globals and links server, conn and hc to one another. TearDown
 * frees the buffers and the request copy that the engine allocated.
 */
#include "engine/client_reply.h"

#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Reply {
    int status;
    std::string body;
    std::string content_type;
};

std::vector<Reply> g_replies;
int g_result = 1;

// Only HTTP_REPLY is recorded. The body is copied into a std::string during the call, and a
// missing Content-Type is stored as an empty string.
int reply_handler(RequestInfo* request, int event)
{
    if (event != HTTP_REPLY)
        return 0;
    const char* type = find_header(request, "Content-Type");
    g_replies.push_back({request->status_code,
                         std::string(reinterpret_cast<const char*>(request->content),
                                     request->content_len),
                         type ? type : ""});
    return g_result;
}

// An outgoing client connection with its records, no socket.
class ClientReply : public ::testing::Test {
protected:
    HttpServer server{};
    NetConnection conn{};
    HttpConnection hc{};

    void SetUp() override
    {
        g_replies.clear();
        // Every test starts with a handler that answers 1; the tests that expect a close set it to
        // 0 themselves.
        g_result = 1;
        server.handler = reply_handler;
        conn.socket = NO_SOCKET;
        conn.manager = &server.manager;
        conn.user_data = &hc;
        hc.net = &conn;
        hc.server = &server;
        hc.endpoint_kind = ENDPOINT_CLIENT;
    }
    void TearDown() override
    {
        free(hc.request_copy);
        free(conn.recv_buf.data);
        free(conn.send_buf.data);
    }
    void arrive(const std::string& bytes)
    {
        buffer_append(&conn.recv_buf, bytes.data(), bytes.size());
        handle_client_bytes(&hc);
    }
    std::string left() const { return std::string(conn.recv_buf.data, conn.recv_buf.length); }
};

const std::string FIVE = "HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nContent-Length: 5\r\n\r\n";

TEST_F(ClientReply, BodyByContentLengthWaitsForAllItsBytes)
{
    arrive(FIVE);
    arrive("hel");
    EXPECT_TRUE(g_replies.empty());
    // The first two bytes complete the 5-byte body, "hel" plus "lo"; the remaining bytes begin
    // another reply, so they are not delivered yet.
    arrive("loHTTP/1.1 2");
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].status, 200);
    EXPECT_EQ(g_replies[0].body, "hello");
    EXPECT_EQ(g_replies[0].content_type, "text/x");
    EXPECT_EQ(left(), "HTTP/1.1 2") << "bytes past the body stay for the next reply";
    // After delivery, the status and the request copy are both cleared, ready for the next reply
    // on the same connection.
    EXPECT_EQ(hc.request_info.status_code, 0);
    EXPECT_EQ(hc.request_copy, nullptr);
    EXPECT_EQ(conn.flags & CONN_CLOSE_NOW, 0u);
}

TEST_F(ClientReply, EverySplitPointDeliversOnce)
{
    std::string whole = FIVE + "hello";
    // The cuts run from 1 to size-1, covering every split inside the status line, the head's final
    // "\r\n\r\n" and the body.
    for (size_t cut = 1; cut < whole.size(); cut++) {
        g_replies.clear();
        arrive(whole.substr(0, cut));
        arrive(whole.substr(cut));
        ASSERT_EQ(g_replies.size(), 1u) << "cut " << cut;
        EXPECT_EQ(g_replies[0].body, "hello") << "cut " << cut;
        EXPECT_EQ(left(), "");
    }
}

TEST_F(ClientReply, WithoutContentLengthEverythingBufferedIsTheBody)
{
    // With no Content-Length, every byte buffered after the head is delivered as the body, and
    // nothing is left over.
    arrive("HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nno such thing");
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].status, 404);
    EXPECT_EQ(g_replies[0].body, "no such thing");
    EXPECT_EQ(left(), "");
}

TEST_F(ClientReply, TwoRepliesInOneReadAreBothDelivered)
{
    // The 204 reply with Content-Length 0 sits between two 5-byte replies and yields an empty body
    // without taking any of the next reply's bytes.
    arrive(FIVE + "hello" + "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n" + FIVE + "world");
    ASSERT_EQ(g_replies.size(), 3u);
    EXPECT_EQ(g_replies[0].body, "hello");
    EXPECT_EQ(g_replies[1].status, 204);
    EXPECT_EQ(g_replies[1].body, "");
    EXPECT_EQ(g_replies[2].body, "world");
}

TEST_F(ClientReply, MalformedHeadIsDeliveredAtOnceWithoutStatus)
{
    // Byte 0x01 in a header value makes the head malformed. The reply is delivered at once with
    // status 0, and the whole buffer is consumed.
    arrive("HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\nbody");
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].status, 0);
    EXPECT_EQ(left(), "");
}

TEST_F(ClientReply, HeadLimitWithoutItsEnd)
{
    // "HTTP/1.1 200 OK\r\nX: " is 20 bytes long, so the head reaches exactly 16384 bytes without a
    // blank line; one more byte pushes it past the limit, and all 16385 bytes are delivered as the
    // body with status 0.
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(16384 - 20, 'a');
    ASSERT_EQ(head.size(), 16384u);
    arrive(head);
    EXPECT_TRUE(g_replies.empty()) << "16384 bytes may still end as a head";
    arrive("a");
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].status, 0);
    EXPECT_EQ(g_replies[0].body.size(), 16385u);
    EXPECT_EQ(left(), "");
}

TEST_F(ClientReply, HandlerZeroClosesAtOnce)
{
    // A handler answer of 0 sets CONN_CLOSE_NOW after the reply is delivered.
    g_result = 0;
    arrive(FIVE + "hello");
    EXPECT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(conn.flags & CONN_CLOSE_NOW);
}

TEST_F(ClientReply, WithoutHandlerTheConnectionCloses)
{
    server.handler = nullptr;
    arrive(FIVE + "hello");
    EXPECT_TRUE(conn.flags & CONN_CLOSE_NOW);
}

} // namespace
