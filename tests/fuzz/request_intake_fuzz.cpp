// The intake state machine without sockets: the input is cut into pieces, and its bytes
// also script the handler's answers. Sanitizers catch what goes wrong; the checks below
// hold the engine to its promises: no event after HTTP_CLOSE, and the body offered never
// exceeds what is buffered.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "engine/http_dispatch.h"
#include "platform/socket_address.h"

namespace {

const uint8_t* g_script;
size_t g_script_len;
size_t g_script_pos;
bool g_closed;

int next_answer()
{
    if (g_script_len == 0)
        return 1;
    uint8_t b = g_script[g_script_pos++ % g_script_len];
    return static_cast<int>(b % 5) - 1;  // -1 .. 3
}

int handler(RequestInfo* ri, int event)
{
    if (g_closed)
        abort();
    if (event == HTTP_CLOSE) {
        g_closed = true;
        return 0;
    }
    NetConnection* conn = connection_of(ri)->net;
    if (event == HTTP_RECV || event == HTTP_REQUEST)
        if (ri->content_len > conn->recv_buf.length)
            abort();
    int answer = next_answer();
    if (event == HTTP_REQUEST && answer == 1) {
        reply_status(ri, 200);
        reply_send_chunk(ri, "ok", 2);
    }
    if (event == HTTP_RECV && answer > 0)
        return answer;
    return answer;
}

HttpServer* server()
{
    static HttpServer* s = new_http_server(nullptr, handler);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: piece size; the last quarter of the input scripts the handler.
    size_t piece = 1 + data[0] % 64;
    size_t script_at = 1 + (size - 1) * 3 / 4;
    g_script = data + script_at;
    g_script_len = size - script_at;
    g_script_pos = 0;
    g_closed = false;

    NetConnection* conn = static_cast<NetConnection*>(calloc(1, sizeof(NetConnection)));
    conn->manager = &server()->manager;
    conn->listener = conn;
    conn->socket = NO_SOCKET;
    conn->callback = http_event_dispatch;
    conn->last_io_time = 1000;
    SocketAddress peer{};
    http_event_dispatch(conn, NET_ACCEPT, &peer);
    int64_t now = 1000;
    for (size_t at = 1; at < script_at && !(conn->flags & CONN_CLOSE_NOW); at += piece) {
        size_t n = at + piece <= script_at ? piece : script_at - at;
        buffer_append(&conn->recv_buf, data + at, n);
        int count = static_cast<int>(n);
        http_event_dispatch(conn, NET_RECV, &count);
        http_event_dispatch(conn, NET_POLL, &now);
        // A reply the client reads: keep the send buffer from growing without bound.
        conn->send_buf.length = 0;
    }
    http_event_dispatch(conn, NET_CLOSE, nullptr);
    http_event_dispatch(conn, NET_POLL, &now);
    free(conn->recv_buf.data);
    free(conn->send_buf.data);
    free(conn);
    return 0;
}
