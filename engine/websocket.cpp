// WebSocket upgrade, frame delivery, frame writing and the idle ping.
#include "engine/websocket.h"

#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/reply.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"
#include "engine/ws_frame.h"
#include "engine/ws_handshake.h"

void upgrade_if_requested(RequestInfo* request)
{
    // Only these two headers decide, whatever the method, Upgrade or Connection say.
    const char* version = find_header(request, "Sec-WebSocket-Version");
    const char* key = find_header(request, "Sec-WebSocket-Key");
    if (version == nullptr || key == nullptr)
        return;
    request->is_websocket = 1;
    HttpConnection* hc = connection_of(request);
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

size_t ws_send_frame(RequestInfo* request, int opcode, const void* payload, uint32_t length)
{
    if (length > WS_MAX_SEND_PAYLOAD)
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
    if (opcode == WS_OPCODE_CLOSE)
        connection_of(request)->net->flags |= CONN_CLOSE_WHEN_SENT;
    return queued;
}

void ws_ping_if_idle(HttpConnection* hc, int64_t now)
{
    if (now - hc->net->last_io_time > WS_IDLE_PING_SECONDS)
        ws_send_frame(&hc->request_info, WS_OPCODE_PING, nullptr, 0);
}
