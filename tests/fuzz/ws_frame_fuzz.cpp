// WebSocket frame delivery on arbitrary bytes arriving in arbitrary pieces: the handler
// reads every payload byte it is given (so a payload pointer or length past the buffer
// shows under the sanitizers), and the bytes consumed never exceed the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/socket_layer.h"
#include "engine/websocket.h"

static volatile unsigned g_sink;

static int touching_handler(RequestInfo* request, int event)
{
    if (event == HTTP_REQUEST) {
        unsigned sum = 0;
        for (uint32_t i = 0; i < request->content_len; i++)
            sum += request->content[i];
        g_sink = sum;
        return (request->websocket_bits & 1) ? 1 : 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of each arriving piece.
    size_t piece = size_t(data[0]) + 1;
    data++;
    size--;

    HttpServer server{};
    server.handler = touching_handler;
    NetConnection conn{};
    conn.socket = NO_SOCKET;
    HttpConnection hc{};
    hc.net = &conn;
    hc.server = &server;
    hc.request_info.is_websocket = 1;
    conn.user_data = &hc;

    for (size_t at = 0; at < size && !(conn.flags & CONN_CLOSE_NOW); at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        buffer_append(&conn.recv_buf, data + at, n);
        while (deliver_ws_frame(&hc) != 0) {
        }
        if (conn.recv_buf.length > size)
            abort();
    }
    free(conn.recv_buf.data);
    free(conn.send_buf.data);
    return 0;
}
