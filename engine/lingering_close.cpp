// The lingering close: a record whose peer may still send when it closes reads and drops
// that input for a while, so that the system does not answer it with a reset that would
// destroy the end of the reply on its way to the peer.
#include "engine/socket_layer.h"

#include "platform/net_socket.h"

namespace {

// The read-and-drop step that replaces a lingering record's callback: the upper layer
// has had its close, so nothing reaches it any more.
void drop_lingering_input(NetConnection* conn, int event, void* data)
{
    if (event == NET_RECV) {
        conn->linger_bytes -= static_cast<int64_t>(conn->recv_buf.length);
        conn->recv_buf.length = 0;
        if (conn->linger_bytes <= 0)
            conn->flags |= CONN_CLOSE_NOW;
    } else if (event == NET_POLL && data != nullptr) {
        const int64_t now = *static_cast<int64_t*>(data);
        if (now > conn->linger_until || now - conn->last_io_time > LINGER_SILENCE_SECONDS)
            conn->flags |= CONN_CLOSE_NOW;
    }
}

}  // namespace

void linger_on_close(NetConnection* conn, int64_t bytes)
{
    conn->linger_bytes = bytes > 0 ? bytes : 0;
}

int begin_lingering_close(NetConnection* conn, int64_t now)
{
    // Bytes still queued under a close at once are lost whatever happens, and a peer that
    // ended its input sends nothing more.
    const uint32_t not_now = CONN_PEER_CLOSED | CONN_DATAGRAM | CONN_LISTENING | CONN_CONNECTING;
    if (conn->linger_bytes <= 0 || (conn->flags & not_now) || conn->send_buf.length > 0 ||
        conn->callback == drop_lingering_input)
        return 0;
    conn->callback = drop_lingering_input;
    conn->user_data = nullptr;
    conn->flags = CONN_OUTPUT_ENDED;
    net_shutdown_output(conn->socket);
    conn->recv_buf.length = 0;
    buffer_shrink(&conn->recv_buf, 0);
    buffer_shrink(&conn->send_buf, 0);
    conn->last_io_time = now;
    conn->linger_until = now + LINGER_SECONDS;
    return 1;
}
