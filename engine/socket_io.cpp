// What the poll loop does once a socket is ready (read, write, complete a connect), and
// the sending helpers built on queue_bytes.
#include "engine/socket_layer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/net_socket.h"

namespace {

// Room of net_vprintf's first formatting attempt: header lines fit without the heap.
const int PRINTF_STACK_SIZE = 500;
// One send call is offered at most this much, so its result fits the event's int.
const size_t MAX_SEND_SIZE = static_cast<size_t>(INT_MAX);

void raise(NetConnection* conn, int event, void* data) { conn->callback(conn, event, data); }

void complete_connect(NetConnection* conn)
{
    int error = 1;  // an unreadable outcome counts as a failed connect
    if (net_pending_error(conn->socket, &error) != 0)
        error = 1;
    conn->flags &= ~static_cast<uint32_t>(CONN_CONNECTING);
    if (error != 0)
        conn->flags |= CONN_CLOSE_NOW;
    if (conn->manager->hexdump_file != nullptr)
        trace_connection(conn, conn->manager->hexdump_file, 0, NET_CONNECT);
    raise(conn, NET_CONNECT, &error);
}

// The peer shut down its sending side. It may still wait for its reply: the queued
// bytes go out first, and while the upper layer says more will follow, the record stays
// until it ends it. A record whose end was already seen is read again only when the
// poll reports an error or hang-up on it: then nobody is listening any more.
void end_of_input(NetConnection* conn)
{
    if (conn->flags & CONN_PEER_CLOSED) {
        conn->flags |= CONN_CLOSE_NOW;
        return;
    }
    conn->flags |= CONN_PEER_CLOSED;
    if (conn->flags & CONN_OUTPUT_OPEN)
        return;
    conn->flags |= conn->send_buf.length > 0 ? CONN_CLOSE_WHEN_SENT : CONN_CLOSE_NOW;
}

// Appends a received piece and raises its NET_RECV. Result: whether the read goes on.
bool deliver_piece(NetConnection* conn, const char* piece, long n, bool ending_while_held)
{
    // Bytes that could not be stored leave a gap in the stream: never report them as
    // received, end the connection instead.
    if (buffer_append(&conn->recv_buf, piece, static_cast<size_t>(n)) == 0) {
        conn->flags |= CONN_CLOSE_NOW;
        return false;
    }
    int count = static_cast<int>(n);
    if (conn->manager->hexdump_file != nullptr)
        trace_connection(conn, conn->manager->hexdump_file, count, NET_RECV);
    raise(conn, NET_RECV, &count);
    // The bytes have nowhere to go for now: they wait in the system, which tells the
    // sender to wait too.
    return !(conn->flags & CONN_HOLD_INPUT) || ending_while_held;
}

}  // namespace

void read_socket(NetConnection* conn)
{
    if (conn->flags & CONN_CONNECTING) {
        complete_connect(conn);
        return;
    }
    char piece[RECV_PIECE_SIZE];
    // A held record is read only once its peer has ended its input: what is left is no
    // more than the system buffers, and reading it is the only way to reach the end.
    const bool ending_while_held = (conn->flags & CONN_HOLD_INPUT) != 0;
    size_t taken = 0;
    // A callback that decided to close the connection wants no more of its bytes.
    while (!(conn->flags & CONN_CLOSE_NOW)) {
        long n = net_recv(conn->socket, piece, sizeof piece);
        int error = n < 0 ? net_last_error() : 0;
        if (n == 0) {
            end_of_input(conn);
            return;
        }
        if (n < 0) {
            if (is_hard_result(n, error))
                conn->flags |= CONN_CLOSE_NOW;
            return;
        }
        if (!deliver_piece(conn, piece, n, ending_while_held))
            return;
        // A short piece took all the socket held: one more receive would only report
        // would-block, a system call per request for nothing. Bytes that arrive later
        // make the socket readable again for the next pass.
        if (n < static_cast<long>(sizeof piece))
            return;
        // The other records of this server get their turn before this one reads on.
        taken += static_cast<size_t>(n);
        if (taken >= MAX_READ_PER_PASS)
            return;
    }
}

void write_socket(NetConnection* conn)
{
    // Nothing queued (a connect that completed in this same pass): a send of 0 bytes
    // would return 0 and read as a closed peer.
    if (conn->send_buf.length == 0)
        return;
    size_t offer = conn->send_buf.length < MAX_SEND_SIZE ? conn->send_buf.length : MAX_SEND_SIZE;
    long sent = net_send(conn->socket, conn->send_buf.data, offer);
    // Saved now: the trace write and the callback below may overwrite the error number.
    int error = sent < 0 ? net_last_error() : 0;
    int n = static_cast<int>(sent);
    if (conn->manager->hexdump_file != nullptr)
        trace_connection(conn, conn->manager->hexdump_file, n, NET_SEND);
    raise(conn, NET_SEND, &n);
    if (n > 0)
        buffer_consume(&conn->send_buf, static_cast<size_t>(n));
    else if (is_hard_result(n, error))
        conn->flags |= CONN_CLOSE_NOW;
}

int format_alloc(char** buf, int size, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(*buf, size > 0 ? static_cast<size_t>(size) : 0, format, copy);
    va_end(copy);
    // A negative result is a format or encoding error: a larger buffer will not help.
    if (length < 0 || length < size)
        return length;
    if (length == INT_MAX)
        return -1;
    char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (heap == nullptr)
        return -1;
    va_copy(copy, args);
    int again = std::vsnprintf(heap, static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    if (again < 0 || again > length) {
        std::free(heap);
        return -1;
    }
    *buf = heap;
    return again;
}

int net_vprintf(NetConnection* conn, const char* format, va_list args)
{
    char stack[PRINTF_STACK_SIZE];
    char* text = stack;
    int length = format_alloc(&text, PRINTF_STACK_SIZE, format, args);
    if (length > 0)
        queue_bytes(conn, text, static_cast<size_t>(length));
    if (text != stack)
        std::free(text);
    return length;
}

int net_printf(NetConnection* conn, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = net_vprintf(conn, format, args);
    va_end(args);
    return length;
}

void forward_buffer(NetConnection* source, NetConnection* target)
{
    queue_bytes(target, source->recv_buf.data, source->recv_buf.length);
    source->recv_buf.length = 0;
}

void pace_input(NetConnection* producer, const NetConnection* consumer)
{
    // Held output leaves only once more of the producer's bytes release it (a program's
    // header block): holding the producer then would stop both for good.
    bool backed_up = consumer->send_buf.length > MAX_RELAY_QUEUED_BYTES &&
                     !(consumer->flags & CONN_HOLD_OUTPUT);
    if (backed_up)
        producer->flags |= CONN_HOLD_INPUT;
    else
        producer->flags &= ~static_cast<uint32_t>(CONN_HOLD_INPUT);
}
