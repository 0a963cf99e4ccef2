// Accept value: base64(SHA-1(key + GUID)), RFC 6455 section 1.3.
#include "engine/ws_handshake.h"

#include <cstring>

#include "engine/base64.h"
#include "engine/sha1.h"
#include "engine/text_helpers.h"

static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The key and GUID joined; a key of more than 463 characters is cut with the join and
// hashed as cut, so an over-long key still gets a (useless) reply and no overflow.
static const size_t WS_KEY_JOIN_SIZE = 500;

void ws_accept_value(const char* key, char out[WS_ACCEPT_SIZE])
{
    char joined[WS_KEY_JOIN_SIZE];
    int length = format_bounded(joined, sizeof joined, "%s%s", key, WS_GUID);
    Sha1Context context;
    memcpy(context.state, SHA1_INITIAL_STATE, sizeof context.state);
    context.bit_count = 0;
    sha1_update(&context, joined, static_cast<size_t>(length));
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_finish(digest, &context);
    to_base64(digest, static_cast<int>(sizeof digest), out);
}

int format_ws_accept_reply(const char* key, char* buf, size_t size)
{
    char accept[WS_ACCEPT_SIZE];
    ws_accept_value(key, accept);
    return format_bounded(buf, size, "%s%s%s",
                          "HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: ",
                          accept, "\r\n\r\n");
}
