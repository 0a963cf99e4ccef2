// Connection records: making, linking, unlinking and destroying them, and the one rule
// for putting bytes on a connection.
#include "engine/socket_layer.h"

#include <cstdlib>

#include "platform/clock.h"
#include "platform/net_socket.h"

NetConnection* register_socket(SocketManager* manager, int s, NetCallback callback,
                               void* user_data)
{
    // Most callers created the socket non-blocking and close-on-exec already; this makes
    // sure of it for every socket handed in.
    NetConnection* conn = register_ready_socket(manager, s, callback, user_data);
    if (conn == nullptr)
        return nullptr;
    net_set_nonblocking(s, 1);
    net_set_close_on_exec(s);
    return conn;
}

NetConnection* register_ready_socket(SocketManager* manager, int s, NetCallback callback,
                                     void* user_data)
{
    NetConnection* conn = static_cast<NetConnection*>(std::calloc(1, sizeof(NetConnection)));
    if (conn == nullptr)
        return nullptr;
    conn->socket = s;
    conn->user_data = user_data;
    conn->callback = callback;
    conn->manager = manager;
    conn->last_io_time = monotonic_seconds();
    conn->next = manager->connections;
    if (manager->connections != nullptr)
        manager->connections->prev = conn;
    manager->connections = conn;
    return conn;
}

void unlink_connection(NetConnection* conn)
{
    if (conn->prev == nullptr)
        conn->manager->connections = conn->next;
    else
        conn->prev->next = conn->next;
    if (conn->next != nullptr)
        conn->next->prev = conn->prev;
    conn->next = nullptr;
    conn->prev = nullptr;
}

void destroy_connection(NetConnection* conn)
{
    net_close(conn->socket);
    std::free(conn->recv_buf.data);
    std::free(conn->send_buf.data);
    std::free(conn);
}

void queue_bytes(NetConnection* conn, const void* bytes, size_t n)
{
    if (n == 0)
        return;
    if (conn->flags & CONN_DATAGRAM) {
        net_sendto(conn->socket, bytes, n, &conn->address);
        return;
    }
    // Dropping these bytes would send the rest of the reply with a hole in it: the peer
    // would misread everything after. Ending the connection is the only honest answer.
    if (buffer_append(&conn->send_buf, bytes, n) != n)
        conn->flags |= CONN_CLOSE_NOW;
}

int is_hard_result(long result, int error)
{
    if (result == 0)
        return 1;
    if (result > 0)
        return 0;
    return net_error_is_soft(error) ? 0 : 1;
}

int is_hard_error(int result)
{
    return is_hard_result(result, result < 0 ? net_last_error() : 0);
}
