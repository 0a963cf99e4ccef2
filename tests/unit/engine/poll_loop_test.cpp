// The poll loop against real sockets on 127.0.0.1: accept, read, write, datagrams,
// outgoing connects, the control message and the close rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/socket_layer.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

namespace {

const int PASS_MS = 20;
const int MAX_PASSES = 2000;

struct Event {
    NetConnection* conn;
    int event;
    long value;            // the int the event points to, or the buffer length for NET_RECV
    size_t recv_length;    // recv_buf's length at the event
};

class LoopTest : public ::testing::Test {
protected:
    static LoopTest* current;
    std::vector<Event> events;
    std::function<void(NetConnection*, int, void*)> hook;
    SocketManager m;
    NetConnection* listener = nullptr;
    std::vector<int> clients;

    static void record(NetConnection* conn, int event, void* data)
    {
        long value = 0;
        if (event == NET_CONNECT || event == NET_RECV || event == NET_SEND)
            value = *static_cast<int*>(data);
        current->events.push_back({conn, event, value, conn->recv_buf.length});
        if (current->hook)
            current->hook(conn, event, data);
    }

    void SetUp() override
    {
        current = this;
        init_socket_manager(&m, nullptr);
        ASSERT_NE(m.control[1], NO_SOCKET);
        listener = bind_listener(&m, "127.0.0.1:0", record, nullptr);
        ASSERT_NE(listener, nullptr);
    }

    void TearDown() override
    {
        for (int c : clients)
            net_close(c);
        hook = nullptr;
        for (NetConnection* c = m.connections; c != nullptr; c = c->next)
            c->flags |= CONN_CLOSE_NOW;
        poll_loop(&m, 0);
        while (m.connections != nullptr) {
            NetConnection* c = m.connections;
            unlink_connection(c);
            destroy_connection(c);
        }
        net_close(m.control[0]);
        net_close(m.control[1]);
    }

    // A blocking client connected to the listener; closed by the fixture.
    int connect_client()
    {
        int c = net_socket(NET_STREAM, 0);
        EXPECT_GE(c, 0);
        EXPECT_EQ(net_connect(c, &listener->address), 0);
        clients.push_back(c);
        return c;
    }

    // Runs passes until done() holds; false when it never did.
    bool pump(const std::function<bool()>& done, int max_passes = MAX_PASSES, int pass_ms = PASS_MS)
    {
        for (int i = 0; i < max_passes; ++i) {
            if (done())
                return true;
            poll_loop(&m, pass_ms);
        }
        return done();
    }

    int count(int event, NetConnection* conn = nullptr)
    {
        int n = 0;
        for (const Event& e : events)
            if (e.event == event && (conn == nullptr || e.conn == conn))
                ++n;
        return n;
    }

    NetConnection* accepted(size_t i = 0)
    {
        size_t seen = 0;
        for (const Event& e : events)
            if (e.event == NET_ACCEPT && seen++ == i)
                return e.conn;
        return nullptr;
    }

    // Reads from a non-blocking client what has arrived; returns false at end of stream.
    static bool drain(int c, std::string* into, size_t at_most)
    {
        char buf[65536];
        size_t want = at_most < sizeof buf ? at_most : sizeof buf;
        long n = net_recv(c, buf, want);
        if (n == 0)
            return false;
        if (n > 0)
            into->append(buf, static_cast<size_t>(n));
        return true;
    }

    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s[i] = static_cast<char>(x);
        }
        return s;
    }
};

LoopTest* LoopTest::current = nullptr;

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(LoopTest, IdlePassWaitsItsTimeOutAndZeroDoesNot)
{
    auto start = std::chrono::steady_clock::now();
    poll_loop(&m, 150);
    EXPECT_GE(elapsed_ms(start), 140.0);
    start = std::chrono::steady_clock::now();
    poll_loop(&m, 0);
    EXPECT_LT(elapsed_ms(start), 100.0);
    EXPECT_TRUE(events.empty()) << "a listener gets no poll event";
}

TEST_F(LoopTest, AcceptThenReadOnTheNextPass)
{
    int c = connect_client();
    ASSERT_EQ(net_send(c, "hello", 5), 5);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    EXPECT_EQ(count(NET_RECV), 0) << "no read dispatch in the pass that accepted";
    NetConnection* conn = accepted();
    EXPECT_EQ(conn->listener, listener);
    EXPECT_EQ(conn->address.ip, 0u);
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 1; }));
    EXPECT_EQ(std::string(conn->recv_buf.data, conn->recv_buf.length), "hello");
    EXPECT_GE(count(NET_POLL, conn), 1);
}

// The idle, head and body-rate deadlines are reckoned from the times a pass hands out:
// the pass's own time, given to every record and returned, and the time of a record's
// last read or write. All come from the steady clock, so that a wall clock stepped
// forward does not close every connection at once, nor one stepped back stretch them.
TEST_F(LoopTest, PassTimesAreOnTheSteadyClock)
{
    const int64_t before = monotonic_seconds();
    std::vector<int64_t> polled;
    hook = [&](NetConnection*, int event, void* data) {
        if (event == NET_POLL)
            polled.push_back(*static_cast<int64_t*>(data));
    };
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    const int64_t made = conn->last_io_time;
    ASSERT_EQ(net_send(c, "x", 1), 1);
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 1; }));
    const int64_t returned = poll_loop(&m, 0);
    const int64_t after = monotonic_seconds();
    ASSERT_FALSE(polled.empty());
    for (int64_t t : {made, conn->last_io_time, returned, polled.front(), polled.back()}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
}

TEST_F(LoopTest, PiecesOf2048ThenCloseWhenThePeerShutsDown)
{
    int c = connect_client();
    std::string data = pattern(5000);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    ASSERT_EQ(net_send(c, data.data(), data.size()), 5000);
    net_close(c);
    clients.clear();
    NetConnection* conn = accepted();
    std::string received;
    hook = [&](NetConnection* n, int event, void*) {
        if (event == NET_CLOSE && n == conn)
            received.assign(n->recv_buf.data, n->recv_buf.length);
    };
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
    std::vector<long> pieces;
    std::vector<size_t> lengths;
    for (const Event& e : events)
        if (e.event == NET_RECV) {
            pieces.push_back(e.value);
            lengths.push_back(e.recv_length);
        }
    EXPECT_EQ(pieces, (std::vector<long>{2048, 2048, 904}));
    EXPECT_EQ(lengths, (std::vector<size_t>{2048, 4096, 5000}));
    EXPECT_EQ(received, data);
}

// A peer that ends its input while the upper layer still has a reply to send: the
// record stays for that reply, and its ended input no longer ends every wait at once.
TEST_F(LoopTest, EndOfInputWithOutputOpenKeepsTheRecordAndPassesStillWait)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    conn->flags |= CONN_OUTPUT_OPEN;
    ASSERT_EQ(net_send(c, "req", 3), 3);
    net_shutdown(c);
    ASSERT_TRUE(pump([&] { return (conn->flags & CONN_PEER_CLOSED) != 0; }));
    EXPECT_EQ(conn->flags & (CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT), 0u);
    auto start = std::chrono::steady_clock::now();
    poll_loop(&m, 150);
    EXPECT_GE(elapsed_ms(start), 140.0);
    EXPECT_EQ(count(NET_CLOSE), 0);
    EXPECT_EQ(count(NET_RECV), 1);
}

TEST_F(LoopTest, CallbackThatClosesStopsTheReading)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    hook = [](NetConnection* n, int event, void*) {
        if (event == NET_RECV)
            n->flags |= CONN_CLOSE_NOW;
    };
    std::string data = pattern(5000);
    ASSERT_EQ(net_send(c, data.data(), data.size()), 5000);
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
    EXPECT_EQ(count(NET_RECV), 1);
}

TEST_F(LoopTest, EightMegabytesReachASlowReaderByteExact)
{
    int c = connect_client();
    net_set_nonblocking(c, 1);
    std::string data = pattern(8 << 20);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    queue_bytes(accepted(), data.data(), data.size());
    std::string received;
    // 64 KB per pass: far slower than the server could send.
    ASSERT_TRUE(pump([&] {
        drain(c, &received, 65536);
        return received.size() >= data.size();
    }, 20000, 1));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(accepted()->send_buf.length, 0u);
    EXPECT_EQ(count(NET_CLOSE), 0);
}

TEST_F(LoopTest, CloseWhenSentDeliversEverythingThenEndOfStream)
{
    int c = connect_client();
    net_set_nonblocking(c, 1);
    std::string data = pattern(4 << 20);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    queue_bytes(accepted(), data.data(), data.size());
    accepted()->flags |= CONN_CLOSE_WHEN_SENT;
    std::string received;
    bool open = true;
    ASSERT_TRUE(pump([&] {
        open = open && drain(c, &received, SIZE_MAX);
        return !open;
    }, 20000, 1));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(count(NET_CLOSE), 1);
}

TEST_F(LoopTest, HeldOutputIsNotSentButTheRecordIsStillPolledAndRead)
{
    int c = connect_client();
    net_set_nonblocking(c, 1);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    conn->flags |= CONN_HOLD_OUTPUT;
    queue_bytes(conn, "held", 4);
    ASSERT_EQ(net_send(c, "ping", 4), 4);
    int polls = count(NET_POLL, conn);
    ASSERT_TRUE(pump([&] { return count(NET_RECV, conn) == 1; }));
    for (int i = 0; i < 5; ++i)
        poll_loop(&m, PASS_MS);
    std::string received;
    drain(c, &received, SIZE_MAX);
    EXPECT_EQ(received, "");
    EXPECT_EQ(count(NET_SEND, conn), 0);
    EXPECT_GT(count(NET_POLL, conn), polls);
    conn->flags &= ~static_cast<uint32_t>(CONN_HOLD_OUTPUT);
    ASSERT_TRUE(pump([&] {
        drain(c, &received, SIZE_MAX);
        return received == "held";
    }));
}

// Held input: the socket is not read, an idle pass still waits its whole time-out (the
// pending bytes do not wake it), and once released every byte arrives, in order.
TEST_F(LoopTest, HeldInputIsNotReadAndPassesStillWait)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    conn->flags |= CONN_HOLD_INPUT;
    std::string data = pattern(10000);
    ASSERT_EQ(net_send(c, data.data(), data.size()), 10000);
    auto start = std::chrono::steady_clock::now();
    poll_loop(&m, 150);
    EXPECT_GE(elapsed_ms(start), 140.0);
    EXPECT_EQ(count(NET_RECV), 0);
    EXPECT_GE(count(NET_POLL, conn), 1) << "a held record is still polled";
    conn->flags &= ~static_cast<uint32_t>(CONN_HOLD_INPUT);
    ASSERT_TRUE(pump([&] { return conn->recv_buf.length == data.size(); }));
    EXPECT_TRUE(std::string(conn->recv_buf.data, conn->recv_buf.length) == data);
}

// A callback that holds the input ends the read after its piece; the rest stays in the
// system until the hold is released, and nothing is lost or reordered.
TEST_F(LoopTest, HoldSetWhileReadingStopsAfterThatPiece)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    hook = [&](NetConnection* n, int event, void*) {
        if (event == NET_RECV && n == conn)
            n->flags |= CONN_HOLD_INPUT;
    };
    std::string data = pattern(5 * RECV_PIECE_SIZE);
    ASSERT_EQ(net_send(c, data.data(), data.size()), static_cast<long>(data.size()));
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 1; }));
    for (int i = 0; i < 3; ++i)
        poll_loop(&m, PASS_MS);
    EXPECT_EQ(count(NET_RECV), 1);
    EXPECT_EQ(conn->recv_buf.length, static_cast<size_t>(RECV_PIECE_SIZE));
    hook = nullptr;
    conn->flags &= ~static_cast<uint32_t>(CONN_HOLD_INPUT);
    ASSERT_TRUE(pump([&] { return conn->recv_buf.length == data.size(); }));
    EXPECT_TRUE(std::string(conn->recv_buf.data, conn->recv_buf.length) == data);
}

// A peer that ends while its input is held is still noticed: what it sent before is read
// whole (no more than the system buffered), then the record closes under the usual rule,
// and the ended input wakes no later wait.
TEST_F(LoopTest, PeerEndIsSeenWhileInputIsHeld)
{
    for (bool output_open : {false, true}) {
        SCOPED_TRACE(output_open ? "output open" : "plain");
        events.clear();
        int c = connect_client();
        ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
        NetConnection* conn = accepted();
        conn->flags |= CONN_HOLD_INPUT;
        if (output_open)
            conn->flags |= CONN_OUTPUT_OPEN;
        std::string data = pattern(3 * RECV_PIECE_SIZE + 5);
        ASSERT_EQ(net_send(c, data.data(), data.size()), static_cast<long>(data.size()));
        net_shutdown(c);
        std::string received;
        hook = [&](NetConnection* n, int event, void*) {
            if (event == NET_RECV && n == conn)
                received.assign(n->recv_buf.data, n->recv_buf.length);
        };
        if (!output_open) {
            ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }, 50));
        } else {
            ASSERT_TRUE(pump([&] { return (conn->flags & CONN_PEER_CLOSED) != 0; }, 50));
            auto start = std::chrono::steady_clock::now();
            poll_loop(&m, 150);
            EXPECT_GE(elapsed_ms(start), 140.0);
            conn->flags |= CONN_CLOSE_NOW;
            poll_loop(&m, 0);
        }
        EXPECT_TRUE(received == data);
        hook = nullptr;
    }
}

// A reply queued while reading goes out in the same pass, unless the record may not send
// now; then it is held, or dropped with the record, exactly as a later pass would.
struct SamePassRow {
    const char* name;
    uint32_t flag_set_while_reading;
    bool sent_in_that_pass;
    bool closed_in_that_pass;
};

class SamePassWrite : public LoopTest, public ::testing::WithParamInterface<SamePassRow> {};

TEST_P(SamePassWrite, ReplyQueuedWhileReading)
{
    const SamePassRow& row = GetParam();
    int c = connect_client();
    net_set_nonblocking(c, 1);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    hook = [&](NetConnection* n, int event, void*) {
        if (event == NET_RECV && n == conn) {
            queue_bytes(n, "pong", 4);
            n->flags |= row.flag_set_while_reading;
        }
    };
    ASSERT_EQ(net_send(c, "ping", 4), 4);
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 1; }));
    EXPECT_EQ(count(NET_SEND) == 1, row.sent_in_that_pass);
    EXPECT_EQ(count(NET_CLOSE) == 1, row.closed_in_that_pass);
    std::string received;
    drain(c, &received, SIZE_MAX);
    EXPECT_EQ(received, row.sent_in_that_pass ? "pong" : "");
}

INSTANTIATE_TEST_SUITE_P(
    LoopTest, SamePassWrite,
    ::testing::Values(SamePassRow{"Plain", 0, true, false},
                      SamePassRow{"CloseWhenSent", CONN_CLOSE_WHEN_SENT, true, true},
                      SamePassRow{"HoldOutput", CONN_HOLD_OUTPUT, false, false},
                      SamePassRow{"CloseNow", CONN_CLOSE_NOW, false, true}),
    [](const ::testing::TestParamInfo<SamePassRow>& info) { return std::string(info.param.name); });

TEST_F(LoopTest, ShortPieceEndsTheReadAndLaterBytesComeOnALaterPass)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    ASSERT_EQ(net_send(c, "abc", 3), 3);
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 1; }));
    ASSERT_EQ(net_send(c, "defg", 4), 4);
    ASSERT_TRUE(pump([&] { return count(NET_RECV) == 2; }));
    EXPECT_EQ(std::string(conn->recv_buf.data, conn->recv_buf.length), "abcdefg");
    net_close(c);
    clients.clear();
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; })) << "end of stream after a short piece";
    EXPECT_EQ(count(NET_RECV), 2);
}

// A sender faster than its bytes are handled cannot keep the serving thread in one
// record's read: a dispatch takes a bounded share, and the rest waits in the socket for
// the next pass, which finds it readable again.
TEST_F(LoopTest, ReadDispatchTakesAtMostItsBoundAndTheNextPassTheRest)
{
    int pair[2];
    ASSERT_EQ(make_socket_pair(pair, SOCKET_STREAM), 1);
    clients.push_back(pair[0]);
    ASSERT_EQ(net_set_nonblocking(pair[0], 1), 0);
    std::string data = pattern(3 * MAX_READ_PER_PASS);
    size_t queued = 0;
    while (queued < data.size()) {
        long n = net_send(pair[0], data.data() + queued, data.size() - queued);
        if (n <= 0)
            break;
        queued += static_cast<size_t>(n);
    }
    ASSERT_GT(queued, 2 * MAX_READ_PER_PASS) << "the pair holds more than two dispatches' worth";
    NetConnection* conn = register_socket(&m, pair[1], record, nullptr);
    ASSERT_NE(conn, nullptr);
    read_socket(conn);
    EXPECT_EQ(conn->recv_buf.length, MAX_READ_PER_PASS);
    EXPECT_EQ(count(NET_RECV, conn), static_cast<int>(MAX_READ_PER_PASS / RECV_PIECE_SIZE));
    poll_loop(&m, PASS_MS);
    EXPECT_EQ(conn->recv_buf.length, 2 * MAX_READ_PER_PASS);
    ASSERT_TRUE(pump([&] { return conn->recv_buf.length == queued; }));
    EXPECT_TRUE(std::string(conn->recv_buf.data, conn->recv_buf.length) == data.substr(0, queued));
    EXPECT_FALSE(conn->flags & CONN_CLOSE_NOW);
}

// A record to close with input it never read: the peer gets the reply and the end of the
// stream, not a reset, and may go on sending; the upper layer hears of the close once,
// when the lingering begins, and nothing after.
TEST_F(LoopTest, LingeringCloseDeliversTheReplyAndDropsWhatFollows)
{
    int c = connect_client();
    net_set_nonblocking(c, 1);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    // Input the upper layer does not read: it waits in the system when the close comes.
    conn->flags |= CONN_HOLD_INPUT;
    std::string unread = pattern(100000);
    ASSERT_GT(net_send(c, unread.data(), unread.size()), 0);
    queue_bytes(conn, "reply", 5);
    conn->flags |= CONN_CLOSE_WHEN_SENT;
    linger_on_close(conn, 1 << 20);
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
    std::string received;
    bool reset = false;
    ASSERT_TRUE(pump([&] {
        char buf[256];
        long n = net_recv(c, buf, sizeof buf);
        if (n > 0)
            received.append(buf, static_cast<size_t>(n));
        // A reset is reported once, as an error; the stream then reads as ended.
        reset = reset || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return n == 0;
    }));
    EXPECT_EQ(received, "reply");
    EXPECT_FALSE(reset);
    EXPECT_EQ(m.connections, conn);
    // What the peer sends now is taken and dropped, without an event.
    std::string more = pattern(200000);
    size_t sent = 0;
    ASSERT_TRUE(pump([&] {
        long n = net_send(c, more.data() + sent, more.size() - sent);
        if (n > 0)
            sent += static_cast<size_t>(n);
        return sent == more.size();
    }, MAX_PASSES, 1));
    net_shutdown(c);
    ASSERT_TRUE(pump([&] { return m.connections == listener; }));
    EXPECT_EQ(count(NET_RECV), 0);
    EXPECT_EQ(count(NET_CLOSE), 1);
}

// Lingering ends once its peer has sent the bound, or has fallen silent, or its time is up,
// whatever the peer does next.
TEST_F(LoopTest, LingeringEndsAtEachOfItsBounds)
{
    const int64_t bound = 64 * 1024;
    struct Row {
        const char* name;
        std::function<void(NetConnection*, int)> after_start;
    };
    const Row rows[] = {
        {"bytes",
         [&](NetConnection*, int c) {
             std::string data = pattern(4 * bound);
             size_t sent = 0;
             pump([&] {
                 long n = net_send(c, data.data() + sent, data.size() - sent);
                 if (n > 0)
                     sent += static_cast<size_t>(n);
                 return m.connections == listener || sent == data.size();
             }, MAX_PASSES, 1);
         }},
        {"silence", [](NetConnection* conn, int) { conn->last_io_time -= LINGER_SILENCE_SECONDS + 1; }},
        {"time", [](NetConnection* conn, int) { conn->linger_until -= LINGER_SECONDS + 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        int c = connect_client();
        net_set_nonblocking(c, 1);
        ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
        NetConnection* conn = accepted();
        conn->flags |= CONN_CLOSE_NOW;
        linger_on_close(conn, bound);
        ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
        ASSERT_EQ(m.connections, conn);
        row.after_start(conn, c);
        EXPECT_TRUE(pump([&] { return m.connections == listener; }, 50));
    }
}

// Nothing to linger for: a peer that has ended its input sends nothing more, and bytes still
// queued under a close at once are lost whatever happens. Both close in the pass.
TEST_F(LoopTest, NoLingeringForAnEndedPeerOrAHardClose)
{
    for (const char* name : {"peer ended", "bytes queued"}) {
        SCOPED_TRACE(name);
        events.clear();
        int c = connect_client();
        ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
        NetConnection* conn = accepted();
        if (std::string(name) == "peer ended") {
            conn->flags |= CONN_OUTPUT_OPEN;
            net_shutdown(c);
            ASSERT_TRUE(pump([&] { return (conn->flags & CONN_PEER_CLOSED) != 0; }));
        } else {
            queue_bytes(conn, "lost", 4);
            conn->flags |= CONN_HOLD_OUTPUT;
        }
        conn->flags |= CONN_CLOSE_NOW;
        linger_on_close(conn, 1 << 20);
        poll_loop(&m, 0);
        EXPECT_EQ(count(NET_CLOSE), 1);
        EXPECT_EQ(m.connections, listener);
    }
}

TEST_F(LoopTest, PeerResetClosesTheRecordAndNotTheProcess)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    std::string data = pattern(4 << 20);
    queue_bytes(conn, data.data(), data.size());
    poll_loop(&m, PASS_MS);
    // Unread bytes in the client's buffer make its close a reset.
    net_close(c);
    clients.clear();
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
    bool failed_send = false;
    for (const Event& e : events)
        if (e.event == NET_SEND && e.value < 0)
            failed_send = true;
    bool reset_on_read = count(NET_RECV) == 0;
    EXPECT_TRUE(failed_send || reset_on_read);
}

// A client that sent its request and closed, while the upper layer is still making the
// reply (waiting for room with nothing queued): the reset its end answers the first reply
// bytes with closes the record, although the record is neither read nor has anything to
// write that could fail.
TEST_F(LoopTest, ResetWhileTheReplyIsMadeClosesARecordWithNothingQueued)
{
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    conn->flags |= CONN_OUTPUT_OPEN;
    ASSERT_EQ(net_send(c, "req", 3), 3);
    net_close(c);
    clients.clear();
    ASSERT_TRUE(pump([&] { return (conn->flags & CONN_PEER_CLOSED) != 0; }));
    queue_bytes(conn, "head", 4);
    conn->flags |= CONN_AWAIT_ROOM;
    ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }, 100));
}

TEST_F(LoopTest, ClientRefusedInItsAcceptIsClosedInTheSamePass)
{
    hook = [](NetConnection* n, int event, void*) {
        if (event == NET_ACCEPT)
            n->flags |= CONN_CLOSE_NOW;
    };
    int c = connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    EXPECT_EQ(count(NET_CLOSE), 1);
    EXPECT_EQ(m.connections, listener);
    char byte;
    EXPECT_EQ(net_recv(c, &byte, 1), 0);
}

TEST_F(LoopTest, ListenerFlaggedToCloseStaysOpen)
{
    listener->flags |= CONN_CLOSE_NOW;
    poll_loop(&m, 0);
    EXPECT_EQ(m.connections, listener);
    EXPECT_EQ(count(NET_CLOSE), 0);
    listener->flags &= ~static_cast<uint32_t>(CONN_CLOSE_NOW);
    connect_client();
    EXPECT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
}

TEST_F(LoopTest, ThreeHundredIdleClientsDoNotStopANewOne)
{
    const int idle = 300;
    for (int i = 0; i < idle; ++i)
        connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == idle; }));
    int c = connect_client();
    ASSERT_EQ(net_send(c, "x", 1), 1);
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == idle + 1; }, 50));
    NetConnection* newest = accepted(idle);
    EXPECT_TRUE(pump([&] { return count(NET_RECV, newest) == 1; }, 50));
}

// Out of descriptors with nothing to shed the waiting clients with (run alone, this
// process meets the limit before its first accept could set a descriptor aside), the
// listener stays ready; it rests, so that passes still wait out their time instead of
// returning at once. Once descriptors are free again, clients are taken as before.
TEST_F(LoopTest, OutOfDescriptorsPassesStillWait)
{
    connect_client();
    connect_client();
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Descriptors are handed out lowest first: every one below this is in use.
    const int last = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(last, 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(last) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int passes = 8;
    const int pass_ms = 50;
    auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass)
        poll_loop(&m, pass_ms);
    const double waited = elapsed_ms(start);
    close(last);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_GE(waited, 3.0 * pass_ms) << "passes returned at once to a listener that stayed ready";
    EXPECT_EQ(count(NET_ACCEPT), 0);
    connect_client();
    EXPECT_TRUE(pump([&] { return count(NET_ACCEPT) >= 1; }));
}

TEST_F(LoopTest, ABurstIsTakenInOnePassUpToTheBoundAndAFewOnePerPass)
{
    // Every connect below has completed in the system's backlog before the first pass.
    const int few = 3;
    const int waiting = MAX_ACCEPTS_PER_PASS + few;
    for (int i = 0; i < waiting; ++i)
        connect_client();
    poll_loop(&m, PASS_MS);
    EXPECT_EQ(count(NET_ACCEPT), MAX_ACCEPTS_PER_PASS);
    for (int pass = 1; pass <= few; ++pass) {
        poll_loop(&m, PASS_MS);
        EXPECT_EQ(count(NET_ACCEPT), MAX_ACCEPTS_PER_PASS + pass);
    }
    EXPECT_EQ(count(NET_CLOSE), 0);
}

TEST_F(LoopTest, OutgoingConnectSucceedsAndStaysOpen)
{
    NetConnection* out = connect_outgoing(&m, ("127.0.0.1:" + std::to_string(port_from_network(listener->address.port))).c_str(),
                                          record, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->flags, static_cast<uint32_t>(CONN_CONNECTING));
    ASSERT_TRUE(pump([&] { return count(NET_CONNECT, out) == 1; }));
    EXPECT_EQ(count(NET_POLL, out), 0) << "a connecting record gets no poll event";
    for (const Event& e : events) {
        if (e.event == NET_CONNECT) {
            EXPECT_EQ(e.value, 0);
        }
    }
    for (int i = 0; i < 3; ++i)
        poll_loop(&m, PASS_MS);
    EXPECT_EQ(count(NET_CLOSE, out), 0);
    EXPECT_GE(count(NET_POLL, out), 1);
    net_printf(out, "%s %d", "hello", 42);
    ASSERT_TRUE(pump([&] {
        NetConnection* in = accepted();
        return in != nullptr && in->recv_buf.length == 8;
    }));
    EXPECT_EQ(std::string(accepted()->recv_buf.data, 8), "hello 42");
}

TEST_F(LoopTest, OutgoingConnectToAClosedPortFails)
{
    // A port that was just free: bind, read it, close.
    NetConnection* probe = bind_listener(&m, "127.0.0.1:0", record, nullptr);
    ASSERT_NE(probe, nullptr);
    std::string target = "127.0.0.1:" + std::to_string(port_from_network(probe->address.port));
    unlink_connection(probe);
    destroy_connection(probe);
    NetConnection* out = connect_outgoing(&m, target.c_str(), record, nullptr);
    if (out != nullptr) {
        ASSERT_TRUE(pump([&] { return count(NET_CLOSE) == 1; }));
        ASSERT_EQ(count(NET_CONNECT), 1);
        for (const Event& e : events) {
            if (e.event == NET_CONNECT) {
                EXPECT_NE(e.value, 0);
            }
        }
    }
    EXPECT_EQ(connect_outgoing(&m, "90,localhost:80", record, nullptr), nullptr)
        << "an unresolved target is no connection to this machine";
}

TEST_F(LoopTest, DatagramsUpTo2000BytesAreDeliveredAndAnswered)
{
    NetConnection* udp = bind_listener(&m, "udp://127.0.0.1:0", record, nullptr);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->flags, static_cast<uint32_t>(CONN_LISTENING | CONN_DATAGRAM));
    std::vector<size_t> sizes;
    bool temporary_ok = true;
    hook = [&](NetConnection* n, int event, void*) {
        if (event != NET_RECV)
            return;
        sizes.push_back(n->recv_buf.length);
        temporary_ok = temporary_ok && n->listener == udp && n->flags == CONN_DATAGRAM;
        net_printf(n, "got %zu", n->recv_buf.length);
    };
    int c = net_socket(NET_DATAGRAM, 1);
    clients.push_back(c);
    std::string big = pattern(2001);
    ASSERT_EQ(net_sendto(c, big.data(), 2000, &udp->address), 2000);
    ASSERT_EQ(net_sendto(c, big.data(), 2001, &udp->address), 2001);
    ASSERT_EQ(net_sendto(c, "tail", 4, &udp->address), 4);
    ASSERT_TRUE(pump([&] { return sizes.size() == 2; }));
    EXPECT_EQ(sizes, (std::vector<size_t>{2000, 4}));
    EXPECT_TRUE(temporary_ok);
    std::vector<std::string> replies;
    ASSERT_TRUE(pump([&] {
        char buf[100];
        SocketAddress from;
        long n = net_recvfrom(c, buf, sizeof buf, &from);
        if (n > 0)
            replies.emplace_back(buf, static_cast<size_t>(n));
        return replies.size() == 2;
    }));
    EXPECT_EQ(replies, (std::vector<std::string>{"got 2000", "got 4"}));
    unlink_connection(udp);
    destroy_connection(udp);
}

TEST_F(LoopTest, ControlMessageReachesEveryRecordOnThePollingThread)
{
    connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    std::vector<std::string> texts;
    hook = [&](NetConnection*, int event, void* data) {
        if (event == NET_POLL && data != nullptr && std::strncmp(static_cast<char*>(data), "msg", 3) == 0)
            texts.emplace_back(static_cast<char*>(data));
    };
    // Too short to hold a callback: ignored, but still echoed.
    ASSERT_EQ(net_send(m.control[0], "abc", 3), 3);
    struct {
        NetCallback callback;
        char text[5];
    } message = {record, {'m', 's', 'g', '!', '?'}};
    // The text is sent without its terminator; the loop adds one after what arrived.
    ASSERT_EQ(net_send(m.control[0], &message, sizeof message.callback + 4), static_cast<long>(sizeof message.callback + 4));
    ASSERT_TRUE(pump([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts, (std::vector<std::string>{"msg!", "msg!"}));
    char echo[2];
    EXPECT_EQ(net_recv(m.control[0], echo, 1), 1);
    EXPECT_EQ(net_recv(m.control[0], echo, 1), 1);
}

TEST_F(LoopTest, FormattedSendsOfAnyLength)
{
    connect_client();
    ASSERT_TRUE(pump([&] { return count(NET_ACCEPT) == 1; }));
    NetConnection* conn = accepted();
    conn->flags |= CONN_HOLD_OUTPUT;
    std::string a(499, 'a');
    std::string b(700, 'b');
    EXPECT_EQ(net_printf(conn, "%s", a.c_str()), 499);
    EXPECT_EQ(net_printf(conn, "%s", b.c_str()), 700);
    EXPECT_EQ(net_printf(conn, "%s", ""), 0);
    EXPECT_EQ(std::string(conn->send_buf.data, conn->send_buf.length), a + b);
}

int format(char** buf, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = format_alloc(buf, size, format, args);
    va_end(args);
    return n;
}

TEST(FormatAlloc, UsesTheCallersBufferWhenItFitsAndTheHeapOtherwise)
{
    char stack[8];
    char* text = stack;
    EXPECT_EQ(format(&text, sizeof stack, "%d", 1234567), 7);
    EXPECT_EQ(text, stack);
    EXPECT_STREQ(text, "1234567");
    EXPECT_EQ(format(&text, sizeof stack, "%d", 12345678), 8);
    ASSERT_NE(text, stack);
    EXPECT_STREQ(text, "12345678");
    std::free(text);
}

TEST(FormatAlloc, AFormatErrorIsAnErrorNotALoop)
{
    char stack[8];
    char* text = stack;
    // A wide character with no narrow form in the C locale.
    const wchar_t wide[] = {0x263a, 0};
    EXPECT_LT(format(&text, sizeof stack, "%ls", wide), 0);
    EXPECT_EQ(text, stack);
}

TEST(IsHardError, ClassifiesResults)
{
    EXPECT_EQ(is_hard_result(0, 0), 1);
    EXPECT_EQ(is_hard_result(5, 0), 0);
    EXPECT_EQ(is_hard_result(-1, EAGAIN), 0);
    EXPECT_EQ(is_hard_result(-1, EWOULDBLOCK), 0);
    EXPECT_EQ(is_hard_result(-1, EINTR), 0);
    EXPECT_EQ(is_hard_result(-1, EINPROGRESS), 0);
    EXPECT_EQ(is_hard_result(-1, net_error_reset()), 1);
    EXPECT_EQ(is_hard_error(0), 1);
    EXPECT_EQ(is_hard_error(1), 0);
}

TEST(SocketPair, StreamAndDatagramPairsCarryBytes)
{
    for (int type : {SOCKET_STREAM, SOCKET_DATAGRAM}) {
        int pair[2];
        ASSERT_EQ(make_socket_pair(pair, type), 1);
        ASSERT_EQ(net_send(pair[0], "ab", 2), 2);
        char buf[4];
        EXPECT_EQ(net_recv(pair[1], buf, sizeof buf), 2);
        ASSERT_EQ(net_send(pair[1], "c", 1), 1);
        EXPECT_EQ(net_recv(pair[0], buf, sizeof buf), 1);
        net_close(pair[0]);
        net_close(pair[1]);
    }
}

TEST(BindListener, RefusesSslWithoutCertificateAndABusyPort)
{
    SocketManager m;
    init_socket_manager(&m, nullptr);
    EXPECT_EQ(bind_listener(&m, "ssl://127.0.0.1:0", nullptr, nullptr), nullptr);
    NetConnection* first = bind_listener(&m, "ssl://127.0.0.1:0:cert.pem", nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->flags, static_cast<uint32_t>(CONN_LISTENING));
    std::string again = "127.0.0.1:" + std::to_string(port_from_network(first->address.port));
    EXPECT_NE(port_from_network(first->address.port), 0u);
    EXPECT_EQ(bind_listener(&m, again.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(m.connections, first);
    unlink_connection(first);
    destroy_connection(first);
    net_close(m.control[0]);
    net_close(m.control[1]);
}

}  // namespace
