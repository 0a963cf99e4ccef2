/*
 * Checks the WebSocket handshake helpers against fixed inputs: the accept value for a normal, an
 * empty and an overlong key, and the whole 101 reply built from that value.
 */
#include "engine/ws_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WsHandshake, AcceptValueOfRfc6455Example)
{
    char accept[WS_ACCEPT_SIZE];
    ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, ExactReplyFor101)
{
    char reply[WS_REPLY_SIZE];
    int n = format_ws_accept_reply("dGhlIHNhbXBsZSBub25jZQ==", reply, sizeof reply);
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // 129 is the length of the expected text: 34 bytes for the status line, 20 and 21 for the two
    // fixed fields, and 54 for the accept field with the closing blank line.
    EXPECT_EQ(n, 129);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), expected);
}

TEST(WsHandshake, EmptyKeyHashesTheGuidAlone)
{
    char accept[WS_ACCEPT_SIZE];
    ws_accept_value("", accept);
    // base64(SHA-1("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
    EXPECT_STREQ(accept, "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

TEST(WsHandshake, OverlongKeyIsHashedAsCut)
{
    // The join keeps its first 499 characters: here all of them from the key.
    char accept[WS_ACCEPT_SIZE];
    ws_accept_value(std::string(2000, 'k').c_str(), accept);
    EXPECT_STREQ(accept, "cVErJsNek2+fApVhCvhA/vKTr1w=");
}

} // namespace
