// One pass over the sockets of one server: poll events, one wait, dispatch of what is
// ready, then the sweep that closes finished records. Only this file frees records.
#include "engine/socket_layer.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/net_socket.h"

namespace {

// How long listeners rest out of descriptors with nothing to shed clients with: short
// enough that clients are shed soon after a descriptor is free again, long enough that
// a thread at the limit wakes a few times a second instead of without pause.
const int64_t ACCEPTS_REST_MS = 100;

// The watch list of a pass: poll entries and, at the same index, the record watched
// (null for the wake-up socket). Kept per thread and reused, so that a pass does not
// allocate once the list has reached its working size.
struct WatchList {
    PollEntry* entries = nullptr;
    NetConnection** records = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    // A thread that stops polling gives its list back.
    ~WatchList()
    {
        std::free(entries);
        std::free(records);
    }
};

thread_local WatchList watch;

// Every record of the list is watched, however many there are: a fixed-size set would
// stop the oldest records, the listeners first, from being served at all.
bool watch_add(int fd, short want, NetConnection* record)
{
    if (watch.count == watch.capacity) {
        size_t grown = watch.capacity == 0 ? 64 : watch.capacity * 2;
        PollEntry* entries = static_cast<PollEntry*>(std::realloc(watch.entries, grown * sizeof(PollEntry)));
        if (entries == nullptr)
            return false;
        watch.entries = entries;
        NetConnection** records = static_cast<NetConnection**>(
            std::realloc(watch.records, grown * sizeof(NetConnection*)));
        if (records == nullptr)
            return false;
        watch.records = records;
        watch.capacity = grown;
    }
    watch.entries[watch.count].fd = fd;
    watch.entries[watch.count].want = want;
    watch.entries[watch.count].ready = 0;
    watch.records[watch.count] = record;
    ++watch.count;
    return true;
}

// Listeners live as long as their server, and a listener shared into a second server's
// list has a socket the first server still uses: the loop never closes one.
bool is_finished(const NetConnection* conn)
{
    if (conn->flags & CONN_LISTENING)
        return false;
    if (conn->flags & CONN_CLOSE_NOW)
        return true;
    return (conn->flags & CONN_CLOSE_WHEN_SENT) && conn->send_buf.length == 0;
}

// A reply queued by this pass's read, on a socket that was not watched for writing:
// the socket almost always has room, and sending now spares the reply a whole pass
// (a wait and a wake-up) before it leaves. Where there is no room, the send reports
// would-block and the next pass watches the socket as usual.
bool has_fresh_output(const NetConnection* conn)
{
    const uint32_t not_now = CONN_LISTENING | CONN_CONNECTING | CONN_HOLD_OUTPUT | CONN_CLOSE_NOW |
                             CONN_DATAGRAM;
    return conn->send_buf.length > 0 && !(conn->flags & not_now);
}

// One client per pass while few wait: two threads sharing a listener then take turns
// and both stay busy, where one taking every waiting client leaves the other idle (the
// close rate fell by a third). A queue of ACCEPT_BURST_QUEUE or more is a burst: this
// pass takes it all, up to MAX_ACCEPTS_PER_PASS, since each pass polls every record and
// one client per pass would make a burst wait on itself for seconds.
// Result: false when the process is out of descriptors and no waiting client could be
// shed (see net_accept): the listener will stay ready and should rest for a while.
bool accept_waiting(NetConnection* listener)
{
    if (accept_one(listener) == nullptr)
        return !net_error_is_descriptor_limit(net_last_error());
    const int waiting = net_waiting_clients(listener->socket);
    if (waiting < ACCEPT_BURST_QUEUE)
        return true;
    const int more = waiting < MAX_ACCEPTS_PER_PASS - 1 ? waiting : MAX_ACCEPTS_PER_PASS - 1;
    for (int taken = 0; taken < more; ++taken)
        if (accept_one(listener) == nullptr)
            return !net_error_is_descriptor_limit(net_last_error());
    return true;
}

// Out of descriptors, with the reserve that sheds waiting clients taken by some other
// part of the program, a listener stays ready and would end every wait at once: this
// thread's stream listeners are then left out of its waits until this time (monotonic
// milliseconds), and tried again; a descriptor freed meanwhile becomes the reserve.
thread_local int64_t accepts_rest_until = 0;

// The wait of a pass, cut short so that resting listeners are watched again on time.
int wait_while_resting(int milliseconds, int64_t now_ms)
{
    const int64_t left = accepts_rest_until - now_ms;
    if (left <= 0)
        return milliseconds;
    return milliseconds >= 0 && milliseconds < left ? milliseconds : static_cast<int>(left);
}

// The peer reads the end of the stream only after every byte queued before it: the
// sending side is shut down once send_buf is empty, and never while connecting.
void end_output_when_sent(NetConnection* conn)
{
    const uint32_t pending = CONN_END_OUTPUT | CONN_OUTPUT_ENDED | CONN_CONNECTING;
    if ((conn->flags & pending) != CONN_END_OUTPUT || conn->send_buf.length > 0)
        return;
    conn->flags |= CONN_OUTPUT_ENDED;
    net_shutdown_output(conn->socket);
}

// The close as the upper layer sees it: the trace line and NET_CLOSE, once per record.
void announce_close(NetConnection* conn)
{
    SocketManager* manager = conn->manager;
    if (manager->hexdump_file != nullptr)
        trace_connection(conn, manager->hexdump_file, 0, NET_CLOSE);
    conn->callback(conn, NET_CLOSE, nullptr);
}

// Closes a finished record, or hands it to lingering once its upper layer has heard of
// the close. Result: true while the record stays in the list.
bool close_record(NetConnection* conn, int64_t now)
{
    announce_close(conn);
    if (begin_lingering_close(conn, now))
        return true;
    unlink_connection(conn);
    destroy_connection(conn);
    return false;
}

// A control message: a callback pointer, then text. Only this process can send one,
// since the wake-up pair is a local socket pair with no address.
struct ControlMessage {
    NetCallback callback;
    char text[CONTROL_TEXT_SIZE + 1];  // one more for the terminator added on receipt
};

void handle_control_message(SocketManager* manager)
{
    ControlMessage message;
    long n = net_recv(manager->control[1], &message, sizeof message.callback + CONTROL_TEXT_SIZE);
    if (n <= 0)
        return;
    // The echo tells a waiting sender that its message was taken. The end is
    // non-blocking: a sender that does not read its echoes costs them, not this pass.
    net_send(manager->control[1], message.text, 1);
    if (n < static_cast<long>(sizeof message.callback) || message.callback == nullptr)
        return;
    message.text[static_cast<size_t>(n) - sizeof message.callback] = '\0';
    for (NetConnection* conn = manager->connections; conn != nullptr; conn = conn->next)
        message.callback(conn, NET_POLL, message.text);
}

}  // namespace

int64_t poll_loop(SocketManager* manager, int milliseconds)
{
    int64_t now = monotonic_seconds();
    const int64_t now_ms = monotonic_milliseconds();
    const bool accepts_rest = now_ms < accepts_rest_until;
    watch.count = 0;
    if (manager->control[1] != NO_SOCKET)
        watch_add(manager->control[1], POLL_READ, nullptr);

    NetConnection* next;
    for (NetConnection* conn = manager->connections; conn != nullptr; conn = next) {
        next = conn->next;
        if (!(conn->flags & (CONN_LISTENING | CONN_CONNECTING)))
            conn->callback(conn, NET_POLL, &now);
        if ((conn->flags & CONN_CLOSE_NOW) && !(conn->flags & CONN_LISTENING) && !close_record(conn, now))
            continue;
        end_output_when_sent(conn);
        // The end of a peer's input stays readable: watched, it would end every wait at once.
        // Held input stays in the system, pending; only the peer's end may wake the wait.
        short want = POLL_READ;
        if (conn->flags & CONN_PEER_CLOSED)
            want = 0;
        else if (conn->flags & CONN_HOLD_INPUT)
            want = POLL_PEER_END;
        bool has_output = (conn->send_buf.length > 0 || (conn->flags & CONN_AWAIT_ROOM)) &&
                          !(conn->flags & (CONN_CONNECTING | CONN_HOLD_OUTPUT));
        if ((conn->flags & CONN_CONNECTING) || has_output)
            want |= POLL_WRITE;
        if (accepts_rest && (conn->flags & (CONN_LISTENING | CONN_DATAGRAM)) == CONN_LISTENING)
            continue;
        // Out of memory for the watch list: the record waits for a later pass.
        watch_add(conn->socket, want, conn);
    }

    int ready = net_poll(watch.entries, watch.count, wait_while_resting(milliseconds, now_ms));
    if (ready > 0) {
        now = monotonic_seconds();
        // Records are walked in list order through the watch list; nothing frees a record
        // before the sweep, and records made during this walk were not watched.
        for (size_t i = 0; i < watch.count; ++i) {
            NetConnection* conn = watch.records[i];
            short got = watch.entries[i].ready;
            if (got == 0)
                continue;
            if (conn == nullptr) {
                handle_control_message(manager);
                continue;
            }
            // Input held since the watch list was built waits for the next pass.
            bool held_since = (watch.entries[i].want & POLL_READ) && (conn->flags & CONN_HOLD_INPUT);
            if ((got & (POLL_READ | POLL_PEER_END)) && !held_since) {
                if (!(conn->flags & CONN_LISTENING)) {
                    conn->last_io_time = now;
                    read_socket(conn);
                } else if (conn->flags & CONN_DATAGRAM) {
                    receive_datagram(conn);
                } else if (!accept_waiting(conn)) {
                    accepts_rest_until = monotonic_milliseconds() + ACCEPTS_REST_MS;
                }
            }
            if (got & POLL_WRITE) {
                if (conn->flags & CONN_CONNECTING) {
                    read_socket(conn);
                } else if (!(conn->flags & CONN_HOLD_OUTPUT)) {
                    conn->last_io_time = now;
                    write_socket(conn);
                }
            } else if (!(watch.entries[i].want & POLL_WRITE) && has_fresh_output(conn)) {
                conn->last_io_time = now;
                write_socket(conn);
            }
        }
    }

    for (NetConnection* conn = manager->connections; conn != nullptr; conn = next) {
        next = conn->next;
        if (is_finished(conn))
            close_record(conn, now);
        else
            end_output_when_sent(conn);
    }
    return now;
}

int64_t poll_sockets(HttpServer* server, int milliseconds)
{
    // The manager is the server's first member: the two share one address.
    return poll_loop(reinterpret_cast<SocketManager*>(server), milliseconds);
}

NetConnection* accept_one(NetConnection* listener)
{
    SocketAddress peer;
    std::memset(&peer, 0, sizeof peer);
    int s = net_accept(listener->socket, &peer);
    if (s < 0)
        return nullptr;
    NetConnection* conn = register_ready_socket(listener->manager, s, listener->callback,
                                                listener->user_data);
    if (conn == nullptr) {
        net_close(s);
        return nullptr;
    }
    conn->listener = listener;
    if (conn->manager->hexdump_file != nullptr)
        trace_connection(conn, conn->manager->hexdump_file, 0, NET_ACCEPT);
    conn->callback(conn, NET_ACCEPT, &peer);
    return conn;
}

void receive_datagram(NetConnection* listener)
{
    char datagram[MAX_DATAGRAM_SIZE];
    NetConnection temporary;
    std::memset(&temporary, 0, sizeof temporary);
    long n = net_recvfrom(listener->socket, datagram, sizeof datagram, &temporary.address);
    // The result is the datagram's real size: a longer one was cut by the system and is
    // dropped rather than delivered short.
    if (n <= 0 || n > MAX_DATAGRAM_SIZE)
        return;
    temporary.socket = listener->socket;
    temporary.recv_buf.data = datagram;
    temporary.recv_buf.length = static_cast<size_t>(n);
    temporary.recv_buf.capacity = static_cast<size_t>(n);
    temporary.user_data = listener->user_data;
    temporary.manager = listener->manager;
    temporary.callback = listener->callback;
    temporary.listener = listener;
    temporary.flags = CONN_DATAGRAM;
    int count = static_cast<int>(n);
    if (temporary.manager->hexdump_file != nullptr)
        trace_connection(&temporary, temporary.manager->hexdump_file, count, NET_RECV);
    temporary.callback(&temporary, NET_RECV, &count);
}
