// WebSocket upgrade, frame delivery, frame writing and the idle ping.
#include "engine/websocket.h"

#include <cstdlib>
#include <cstring>

#include "engine/error_reply.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"
#include "engine/ws_frame.h"
#include "engine/ws_handshake.h"

// The protocol version the engine speaks, and the header that names it in a refusal.
static const char WS_VERSION[] = "13";
static const char WS_VERSION_LINE[] = "Sec-WebSocket-Version: 13\r\n";
// A key is 16 bytes in base64: 22 characters and the padding "==".
static const size_t WS_KEY_LENGTH = 24;

// RFC 6455 4.2.1: the opening handshake is a GET over HTTP/1.1 that asks to switch to
// the websocket protocol. A request that merely carries Sec-WebSocket headers (a POST,
// an HTTP/1.0 client, no Upgrade) asked for nothing and gets a plain reply.
static bool asks_for_websocket(const RequestInfo* request)
{
    return request->request_method != nullptr && std::strcmp(request->request_method, "GET") == 0 &&
           request->http_version != nullptr && std::strcmp(request->http_version, "1.1") == 0 &&
           header_lists_token(request, "Upgrade", "websocket") && header_lists_token(request, "Connection", "upgrade");
}

static bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

static bool is_key_text(const char* key)
{
    if (key == nullptr || std::strlen(key) != WS_KEY_LENGTH)
        return false;
    for (size_t i = 0; i + 2 < WS_KEY_LENGTH; ++i)
        if (!is_base64_char(key[i]))
            return false;
    return key[WS_KEY_LENGTH - 2] == '=' && key[WS_KEY_LENGTH - 1] == '=';
}

void upgrade_if_requested(RequestInfo* request)
{
    if (!asks_for_websocket(request))
        return;
    HttpConnection* hc = connection_of(request);
    const char* version = find_header(request, "Sec-WebSocket-Version");
    if (version == nullptr || std::strcmp(version, WS_VERSION) != 0) {
        send_error_reply_with(hc, 426, WS_VERSION_LINE, nullptr);
        return;
    }
    const char* key = find_header(request, "Sec-WebSocket-Key");
    if (!is_key_text(key)) {
        send_error_reply(hc, 400, nullptr);
        return;
    }
    request->is_websocket = 1;
    if (raise_event(hc, HTTP_WS_HANDSHAKE) == 0)
        send_ws_accept(request, key);
    raise_event(hc, HTTP_WS_CONNECT);
}

void send_ws_accept(RequestInfo* request, const char* key)
{
    char reply[WS_REPLY_SIZE];
    int length = format_ws_accept_reply(key, reply, sizeof reply);
    queue_bytes(connection_of(request)->net, reply, static_cast<size_t>(length));
}

int deliver_ws_frame(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    IoBuffer* buf = &conn->recv_buf;
    WsFrameHeader header;
    WsFrameState state =
        decode_ws_frame(reinterpret_cast<unsigned char*>(buf->data), buf->length, &header);
    if (state == WS_FRAME_TOO_LARGE) {
        // Waiting for such a frame would let the peer grow the buffer at will.
        conn->flags |= CONN_CLOSE_NOW;
        buffer_consume(buf, buf->length);
        return 0;
    }
    if (state != WS_FRAME_COMPLETE)
        return 0;

    size_t payload_length = static_cast<size_t>(header.payload_length);
    unsigned char* payload = reinterpret_cast<unsigned char*>(buf->data) + header.header_length;
    if (header.masked)
        ws_unmask(payload, payload_length, header.mask);
    RequestInfo* request = &hc->request_info;
    request->content = payload;
    request->content_len = static_cast<uint32_t>(payload_length);
    request->websocket_bits = header.bits;
    if (raise_event(hc, HTTP_REQUEST) == 0)
        conn->flags |= CONN_CLOSE_WHEN_SENT;
    buffer_consume(buf, header.header_length + payload_length);
    return 1;
}

// The input waits in the system while the peer has not read what is queued for it, and
// for good once the connection is to close.
static void pace_ws_input(NetConnection* conn)
{
    if (conn->flags & CONN_CLOSE_WHEN_SENT)
        conn->flags |= CONN_HOLD_INPUT;
    else
        pace_input(conn, conn);
}

static void release_ws_buffers(NetConnection* conn)
{
    buffer_shrink(&conn->recv_buf, WS_KEPT_BUFFER_SIZE);
    buffer_shrink(&conn->send_buf, WS_KEPT_BUFFER_SIZE);
}

static void deliver_buffered_frames(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    // Each frame may be answered: a peer that sends without reading would otherwise have
    // the answers pile up without end. Once the connection is to close (a close frame
    // queued, or the handler's 0), the frames behind are not the handler's to see, even
    // those that came in the same read.
    const uint32_t closing = CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT;
    while (hc->request_info.is_websocket && !(conn->flags & closing) &&
           conn->send_buf.length <= MAX_RELAY_QUEUED_BYTES && deliver_ws_frame(hc) != 0) {
    }
    if (conn->flags & closing)
        conn->recv_buf.length = 0;
}

void deliver_ws_frames(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    deliver_buffered_frames(hc);
    pace_ws_input(conn);
    release_ws_buffers(conn);
}

void resume_ws_frames(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    pace_ws_input(conn);
    if (!(conn->flags & (CONN_HOLD_INPUT | CONN_CLOSE_WHEN_SENT)))
        deliver_buffered_frames(hc);
    release_ws_buffers(conn);
}

size_t ws_send_frame(RequestInfo* request, int opcode, const void* payload, uint32_t length)
{
    HttpConnection* hc = connection_of(request);
    // A close frame is the last frame of a connection (RFC 6455, 5.5.1).
    if (length > WS_MAX_SEND_PAYLOAD || hc->ws_close_queued)
        return 0;
    size_t frame_size = WS_MAX_SEND_HEADER_SIZE + length;
    unsigned char stack_frame[WS_FRAME_STACK_SIZE];
    unsigned char* frame = stack_frame;
    if (frame_size > sizeof stack_frame) {
        frame = static_cast<unsigned char*>(malloc(frame_size));
        if (frame == nullptr)
            return 0;
    }
    size_t header_length = encode_ws_header(opcode, length, frame);
    if (length > 0)
        memcpy(frame + header_length, payload, length);
    size_t queued = reply_write(request, frame, header_length + length);
    if (frame != stack_frame)
        free(frame);
    if ((opcode & 0x0F) == WS_OPCODE_CLOSE) {
        hc->ws_close_queued = 1;
        hc->net->flags |= CONN_CLOSE_WHEN_SENT;
    }
    return queued;
}

// Shorter than the idle limit, so that a peer that answers is never taken for idle.
static int64_t ws_ping_interval(const HttpConnection* hc)
{
    int64_t half_limit = hc->server->idle_close_seconds / 2;
    if (half_limit < 1)
        half_limit = 1;
    return half_limit < WS_IDLE_PING_SECONDS ? half_limit : WS_IDLE_PING_SECONDS;
}

void ws_ping_if_idle(HttpConnection* hc, int64_t now)
{
    // Only the peer's bytes show that it is there: what the engine writes, a handler's
    // frames or its own pings, reaches the system's buffers whether anyone reads or not.
    // One ping per interval while the peer stays silent, whatever else is queued.
    const int64_t interval = ws_ping_interval(hc);
    if (now - hc->last_input_time > interval && now - hc->ws_ping_time > interval) {
        hc->ws_ping_time = now;
        ws_send_frame(&hc->request_info, WS_OPCODE_PING, nullptr, 0);
    }
}
