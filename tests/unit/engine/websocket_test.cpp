/*
 * Drives the engine's WebSocket side through one client connection built in memory with no socket.
 * Incoming frames are appended to recv_buf and handed through deliver_ws_frame, deliver_ws_frames
 * and resume_ws_frames to a recording handler. ws_send_frame, ws_ping_if_idle and
 * upgrade_if_requested are then judged by what lands in send_buf and by the connection flags. The
 * handler stores each event in g_seen and returns g_frame_result for frames and g_handshake_result
 * for the handshake, so each test steers the engine by setting these globals; SetUp resets them
 * before every test. The cases cover split, wrapping and oversize frames, close handling, output
 * backpressure through CONN_HOLD_INPUT, release of large buffers, idle pings and which requests
 * get upgraded.
 */
#include "engine/websocket.h"

#include "engine/http_dispatch.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/socket_layer.h"
#include "engine/ws_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One handler call. bits and payload are filled only for HTTP_REQUEST, which carries a data frame.
struct Seen {
    int event;
    int bits;
    std::string payload;
    int is_websocket;
};

// These are globals because the handler's signature carries only the request; SetUp clears and
// resets them before each test.
std::vector<Seen> g_seen;
// This is returned for each delivered frame. With 0, the engine still delivers frames already
// read, but marks the connection CONN_CLOSE_WHEN_SENT.
int g_frame_result = 1;
// A nonzero value means the handler answered the handshake itself, so no 101 is queued.
int g_handshake_result = 0;

int recording_handler(RequestInfo* request, int event)
{
    Seen s{event, 0, "", request->is_websocket};
    if (event == HTTP_REQUEST) {
        s.bits = request->websocket_bits;
        // Touch every payload byte, so a payload pointer past the buffer shows under ASan.
        s.payload.assign(reinterpret_cast<const char*>(request->content), request->content_len);
        g_seen.push_back(s);
        return g_frame_result;
    }
    g_seen.push_back(s);
    // Events other than frames and the handshake get 0.
    return event == HTTP_WS_HANDSHAKE ? g_handshake_result : 0;
}

// One client connection with its records, no socket.
class WsConnection : public ::testing::Test {
protected:
    HttpServer server{};
    NetConnection conn{};
    // hc links the server and conn through hc.net and hc.server, and conn.user_data points back at
    // hc, so the engine can walk either way.
    HttpConnection hc{};

    void SetUp() override
    {
        g_seen.clear();
        g_frame_result = 1;
        g_handshake_result = 0;
        server.handler = recording_handler;
        server.idle_close_seconds = IDLE_CLOSE_SECONDS;
        // With NO_SOCKET, output is never written to a real socket; it stays in send_buf for
        // sent() to read.
        conn.socket = NO_SOCKET;
        conn.manager = &server.manager;
        conn.user_data = &hc;
        hc.net = &conn;
        hc.server = &server;
        // Frame tests start from an already upgraded connection; the handshake tests set this back
        // to 0.
        hc.request_info.is_websocket = 1;
    }
    void TearDown() override
    {
        // The engine's buffers are released here with free, because the connection is never
        // destroyed through the engine.
        free(conn.recv_buf.data);
        free(conn.send_buf.data);
    }

    // Appends bytes as one arrival and delivers every whole frame, as intake does.
    int arrive(const Bytes& bytes)
    {
        buffer_append(&conn.recv_buf, bytes.data(), bytes.size());
        int delivered = 0;
        // Each nonzero return is one delivered frame; the loop stops at 0, when no whole frame
        // remains or the connection is closing.
        while (deliver_ws_frame(&hc) != 0)
            delivered++;
        return delivered;
    }
    std::string sent() const { return std::string(conn.send_buf.data, conn.send_buf.length); }
};

// Builds a client frame with the mask bit 0x80 in the length byte. Lengths under 126 fit in that
// byte; up to 65535 the byte is 0xFE (0x80|126), followed by 2 big-endian bytes, so 300 gives FE
// 01 2C; longer payloads get 0xFF and 8 bytes. The 4-byte mask comes next, then the payload XORed
// with mask[i % 4].
Bytes masked_frame(int bits, const std::string& payload)
{
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    Bytes f = {static_cast<unsigned char>(bits)};
    if (payload.size() < 126) {
        f.push_back(static_cast<unsigned char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        f.insert(f.end(), {0xFE, static_cast<unsigned char>(payload.size() >> 8),
                           static_cast<unsigned char>(payload.size())});
    } else {
        // The top four length bytes stay zero, since the payloads here are far below 2^32.
        f.insert(f.end(), {0xFF, 0, 0, 0, 0});
        for (int shift = 24; shift >= 0; shift -= 8)
            f.push_back(static_cast<unsigned char>(payload.size() >> shift));
    }
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < payload.size(); i++)
        f.push_back(static_cast<unsigned char>(payload[i] ^ mask[i % 4]));
    return f;
}

TEST_F(WsConnection, Rfc6455MaskedHelloReachesTheHandlerUnmasked)
{
    // The masked frame from RFC 6455, whole in one arrival. It is delivered once and removed from
    // recv_buf, and a handler result of 1 closes nothing.
    EXPECT_EQ(arrive({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, HTTP_REQUEST);
    EXPECT_EQ(g_seen[0].bits, 0x81);
    EXPECT_EQ(g_seen[0].payload, "Hello");
    EXPECT_EQ(g_seen[0].is_websocket, 1);
    EXPECT_EQ(conn.recv_buf.length, 0u);
    EXPECT_EQ(conn.flags & (CONN_CLOSE_WHEN_SENT | CONN_CLOSE_NOW), 0u);
}

TEST_F(WsConnection, FrameSplitAtEveryOffsetIsDeliveredOnceWhole)
{
    std::string payload(300, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>(i);
    Bytes frame = masked_frame(0x82, payload);
    // Every cut from 1 to size-1 is tried: in the 8-byte header (2 + 2 length + 4 mask) or in the
    // payload. The first part alone must never yield a frame.
    for (size_t cut = 1; cut < frame.size(); cut++) {
        g_seen.clear();
        EXPECT_EQ(arrive(Bytes(frame.begin(), frame.begin() + cut)), 0) << "cut " << cut;
        EXPECT_EQ(arrive(Bytes(frame.begin() + cut, frame.end())), 1) << "cut " << cut;
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].payload, payload) << "cut " << cut;
    }
}

TEST_F(WsConnection, TwoFramesInOneReadArriveInOrderAndAfterAZeroResult)
{
    Bytes two = masked_frame(0x81, "one");
    // 65536 bytes force the 8-byte length form in the second frame.
    Bytes second = masked_frame(0x82, std::string(65536, 'x'));
    two.insert(two.end(), second.begin(), second.end());
    g_frame_result = 0;
    EXPECT_EQ(arrive(two), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].payload, "one");
    EXPECT_EQ(g_seen[1].bits, 0x82);
    EXPECT_EQ(g_seen[1].payload.size(), 65536u);
    EXPECT_TRUE(conn.flags & CONN_CLOSE_WHEN_SENT);
}

TEST_F(WsConnection, EmptyPongAndPeerCloseAreDeliveredNotAnswered)
{
    // An empty masked pong is six header bytes. The peer's close frame is delivered, but the
    // engine queues no answer and sets no close flag.
    EXPECT_EQ(arrive({0x8A, 0x80, 1, 2, 3, 4}), 1);
    EXPECT_EQ(arrive(masked_frame(0x88, "\x03\xe8")), 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].payload, "");
    EXPECT_EQ(g_seen[1].bits, 0x88);
    EXPECT_EQ(conn.send_buf.length, 0u);
    EXPECT_EQ(conn.flags & (CONN_CLOSE_WHEN_SENT | CONN_CLOSE_NOW), 0u);
}

TEST_F(WsConnection, WithoutHandlerAFrameClosesOnceSent)
{
    // With no handler, the frame is still consumed and the connection closes once its output is
    // sent.
    server.handler = nullptr;
    EXPECT_EQ(arrive(masked_frame(0x81, "x")), 1);
    EXPECT_TRUE(conn.flags & CONN_CLOSE_WHEN_SENT);
}

TEST_F(WsConnection, LengthThatWouldWrapClosesWithoutDelivery)
{
    // 2^32 + 5: in 32-bit arithmetic a 5-byte frame whose payload lies past the buffer.
    EXPECT_EQ(arrive({0x82, 0x7f, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}), 0);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_TRUE(conn.flags & CONN_CLOSE_NOW);
    EXPECT_EQ(conn.recv_buf.length, 0u);
}

TEST_F(WsConnection, FrameOverTheLimitClosesBeforeItsPayloadIsBuffered)
{
    uint64_t too_big = WS_MAX_FRAME_SIZE;  // plus its header: one past the limit
    Bytes header = {0x82, 0x7f};
    for (int shift = 56; shift >= 0; shift -= 8)
        header.push_back(static_cast<unsigned char>(too_big >> shift));
    // Only the 10-byte header arrives, so the refusal comes from the length field alone.
    EXPECT_EQ(arrive(header), 0);
    EXPECT_TRUE(conn.flags & CONN_CLOSE_NOW);
}

struct SendRow {
    uint32_t length;
    size_t header_length;
};

TEST_F(WsConnection, SendFrameHeadersAndTheStackHeapEdge)
{
    // 125 is the largest length in 7 bits, 126 and 65535 bound the 2-byte form, and 65536 starts
    // the 8-byte form. 4182 and 4183 both use the 4-byte header, and the test's name ties them to
    // a stack/heap edge.
    const SendRow rows[] = {{0, 2},    {125, 2},   {126, 4},    {65535, 4},
                            {65536, 10}, {4182, 4}, {4183, 4}};
    for (const SendRow& row : rows) {
        conn.send_buf.length = 0;
        std::string payload(row.length, 'p');
        // Marking the last payload byte makes a copy that drops or shifts the tail show up in the
        // comparison.
        if (row.length > 0)
            payload[row.length - 1] = 'z';
        // The result counts header plus payload, the bytes appended to send_buf.
        size_t result = ws_send_frame(&hc.request_info, 2, payload.data(), row.length);
        EXPECT_EQ(result, row.header_length + row.length) << row.length;
        unsigned char expected[WS_MAX_SEND_HEADER_SIZE];
        ASSERT_EQ(encode_ws_header(2, row.length, expected), row.header_length);
        EXPECT_EQ(sent(), std::string(reinterpret_cast<char*>(expected), row.header_length) + payload)
            << row.length;
    }
    // Data frames, opcode 2, never set close-when-sent.
    EXPECT_EQ(conn.flags & CONN_CLOSE_WHEN_SENT, 0u);
}

TEST_F(WsConnection, CloseFrameClosesOnceSentAndOversizeIsRefused)
{
    // Opcode 8 is a close: 2 header bytes plus 2 payload bytes make 4, and the connection is
    // marked CONN_CLOSE_WHEN_SENT.
    EXPECT_EQ(ws_send_frame(&hc.request_info, 8, "\x03\xe8", 2), 4u);
    EXPECT_EQ(sent(), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_TRUE(conn.flags & CONN_CLOSE_WHEN_SENT);
    // Refused before the payload is read.
    EXPECT_EQ(ws_send_frame(&hc.request_info, 2, nullptr, 4294967286u), 0u);
    EXPECT_EQ(conn.send_buf.length, 4u);
    // Nothing follows a close frame: not another close, a ping or data.
    for (int opcode : {8, 9, 2})
        EXPECT_EQ(ws_send_frame(&hc.request_info, opcode, "x", 1), 0u) << opcode;
    EXPECT_EQ(conn.send_buf.length, 4u);
}

TEST_F(WsConnection, IdlePingAfterMoreThanFiveSeconds)
{
    // The last input was at 1000. At 1005 the silence is 5, not more than 5; at 990 the clock is
    // behind the last input. Neither pings.
    hc.last_input_time = 1000;
    ws_ping_if_idle(&hc, 1005);
    ws_ping_if_idle(&hc, 990);
    EXPECT_EQ(conn.send_buf.length, 0u);
    // At 1006 a single empty ping is queued: 0x89 is FIN plus opcode 9, and 0x00 is a zero length.
    ws_ping_if_idle(&hc, 1006);
    EXPECT_EQ(sent(), std::string("\x89\x00", 2));
}

TEST_F(WsConnection, PingsFollowOneAnotherAnIntervalApartWhileThePeerIsSilent)
{
    hc.last_input_time = 1000;
    // A hundred passes one second apart, with no input from the peer.
    for (int64_t now = 1006; now < 1106; now++)
        ws_ping_if_idle(&hc, now);
    // 1006, 1012, ... 1102: one a pass would have been a hundred.
    std::string pings;
    // Pings at 1006 + 6k up to 1105 give k = 0 through 16, which is 17 pings six seconds apart.
    for (int i = 0; i < 17; i++)
        pings += std::string("\x89\x00", 2);
    EXPECT_EQ(sent(), pings);
}

// Whether a pass at `now` pings: the peer's silence decides, not the connection's last
// read or write (the engine's own output counts for nothing), and a short idle limit
// brings the ping forward so that a peer that answers it stays.
struct PingCase {
    const char* name;
    // Copied into server.idle_close_seconds.
    int64_t idle_limit;
    int64_t last_input;
    int64_t last_io;       // the connection's last read or write
    bool queued;           // a handler's frame waits in send_buf
    int64_t last_ping;     // 0: none yet
    int64_t now;
    bool pings;
};

const PingCase PING_CASES[] = {
    {"engine_wrote_just_now", IDLE_CLOSE_SECONDS, 1000, 1006, false, 0, 1006, true},
    {"handler_frame_queued", IDLE_CLOSE_SECONDS, 1000, 1006, true, 0, 1006, true},
    {"peer_spoke_lately", IDLE_CLOSE_SECONDS, 1003, 1003, false, 0, 1006, false},
    {"pinged_lately", IDLE_CLOSE_SECONDS, 1000, 1007, false, 1006, 1011, false},
    {"pinged_an_interval_ago", IDLE_CLOSE_SECONDS, 1000, 1011, false, 1006, 1012, true},
    {"short_limit_pings_sooner", 3, 1000, 1002, true, 0, 1002, true},
    {"short_limit_not_yet", 3, 1000, 1001, false, 0, 1001, false},
    {"shortest_limit", 1, 1000, 1002, false, 0, 1002, true},
};

// Reuses the WsConnection fixture and adds one PingCase per instance.
class WsPing : public WsConnection, public ::testing::WithParamInterface<PingCase> {};

TEST_P(WsPing, Table)
{
    const PingCase& c = GetParam();
    server.idle_close_seconds = c.idle_limit;
    hc.last_input_time = c.last_input;
    conn.last_io_time = c.last_io;
    hc.ws_ping_time = c.last_ping;
    const std::string frame("\x82\x01x", 3);
    if (c.queued)
        buffer_append(&conn.send_buf, frame.data(), frame.size());
    ws_ping_if_idle(&hc, c.now);
    // A queued handler frame stays first, and any ping is appended after it.
    EXPECT_EQ(sent(), (c.queued ? frame : std::string()) + (c.pings ? std::string("\x89\x00", 2) : std::string()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WsPing, ::testing::ValuesIn(PING_CASES),
                         [](const ::testing::TestParamInfo<PingCase>& info) { return info.param.name; });

// Answers each frame with its payload, as the echo handler does.
int echoing_handler(RequestInfo* request, int event)
{
    // Sends the payload back as a binary frame (opcode 2) before recording the event.
    if (event == HTTP_REQUEST)
        ws_send_frame(request, 2, request->content, request->content_len);
    return recording_handler(request, event);
}

// Answers each frame with a close frame, as the machine API does.
int closing_handler(RequestInfo* request, int event)
{
    if (event == HTTP_REQUEST)
        ws_send_frame(request, WS_OPCODE_CLOSE, "\x03\xeb", 2);
    return recording_handler(request, event);
}

TEST_F(WsConnection, FramesWaitWhileAnswersAreUnreadAndFollowOnceRead)
{
    server.handler = echoing_handler;
    // Eight 64 KiB frames, each echoed. Delivery stops once send_buf passes
    // MAX_RELAY_QUEUED_BYTES, and input is held.
    const std::string payload(64 * 1024, 'e');
    Bytes frames;
    const int count = 8;
    for (int i = 0; i < count; i++) {
        Bytes f = masked_frame(0x82, payload);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    buffer_append(&conn.recv_buf, frames.data(), frames.size());
    deliver_ws_frames(&hc);
    size_t delivered = g_seen.size();
    EXPECT_LT(delivered, static_cast<size_t>(count));
    // Send_buf may exceed the limit by at most one echoed frame, its payload plus the largest
    // header.
    EXPECT_LE(conn.send_buf.length, MAX_RELAY_QUEUED_BYTES + payload.size() + WS_MAX_SEND_HEADER_SIZE);
    EXPECT_TRUE(conn.flags & CONN_HOLD_INPUT);
    // Still unread: nothing more.
    resume_ws_frames(&hc);
    EXPECT_EQ(g_seen.size(), delivered);
    // The peer reads everything; the rest follows in order.
    for (int pass = 0; pass < count && g_seen.size() < static_cast<size_t>(count); pass++) {
        conn.send_buf.length = 0;
        resume_ws_frames(&hc);
    }
    EXPECT_EQ(g_seen.size(), static_cast<size_t>(count));
    EXPECT_EQ(conn.recv_buf.length, 0u);
    conn.send_buf.length = 0;
    // With recv_buf empty and send_buf drained, a final resume clears CONN_HOLD_INPUT.
    resume_ws_frames(&hc);
    EXPECT_EQ(conn.flags & CONN_HOLD_INPUT, 0u);
}

TEST_F(WsConnection, AfterItsCloseAnswerLaterFramesAreDroppedAndInputHeld)
{
    server.handler = closing_handler;
    Bytes two = masked_frame(0x81, "a");
    Bytes second = masked_frame(0x81, "b");
    two.insert(two.end(), second.begin(), second.end());
    buffer_append(&conn.recv_buf, two.data(), two.size());
    // Two frames arrive in one buffer; the handler answers the first with a close.
    deliver_ws_frames(&hc);
    // Not even a frame of the same arrival follows the close.
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(sent(), std::string("\x88\x02\x03\xeb", 4));
    // The second frame's bytes are discarded rather than kept in recv_buf.
    EXPECT_EQ(conn.recv_buf.length, 0u);
    EXPECT_TRUE(conn.flags & CONN_CLOSE_WHEN_SENT);
    EXPECT_TRUE(conn.flags & CONN_HOLD_INPUT);
    size_t queued = conn.send_buf.length;
    // A hundred later frames, each followed by a resume: none reaches the handler, nothing more is
    // queued and input stays held.
    for (int i = 0; i < 100; i++) {
        Bytes later = masked_frame(0x81, "c");
        buffer_append(&conn.recv_buf, later.data(), later.size());
        deliver_ws_frames(&hc);
        resume_ws_frames(&hc);
    }
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(conn.send_buf.length, queued);
    EXPECT_EQ(conn.recv_buf.length, 0u);
    EXPECT_TRUE(conn.flags & CONN_HOLD_INPUT);
}

TEST_F(WsConnection, BuffersOfALargeFrameAreGivenBackOnceEmptied)
{
    server.handler = echoing_handler;
    // A 1 MiB frame. Once it is delivered, recv_buf's block is freed, leaving a capacity of 0.
    Bytes big = masked_frame(0x82, std::string(1024 * 1024, 'b'));
    buffer_append(&conn.recv_buf, big.data(), big.size());
    deliver_ws_frames(&hc);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(conn.recv_buf.capacity, 0u);
    // The answer is still unsent: its block stays until the peer has taken it.
    EXPECT_GT(conn.send_buf.capacity, WS_KEPT_BUFFER_SIZE);
    conn.send_buf.length = 0;
    resume_ws_frames(&hc);
    // Once the answer is drained, resume frees send_buf entirely.
    EXPECT_EQ(conn.send_buf.capacity, 0u);
    EXPECT_EQ(conn.send_buf.data, nullptr);
}

// Points the request's headers at the given texts.
void set_headers(RequestInfo* request, std::vector<std::pair<const char*, const char*>> headers)
{
    // Headers point at the caller's strings with nothing copied; here these are string literals
    // that outlive the request.
    request->num_headers = 0;
    for (auto& h : headers) {
        request->headers[request->num_headers].name = const_cast<char*>(h.first);
        request->headers[request->num_headers].value = const_cast<char*>(h.second);
        request->num_headers++;
    }
}

// The key accepted in every handshake row; "short key" and "key not base64" are its refused
// variants.
const char KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";

// A handshake as a client sends it: GET over HTTP/1.1 with both upgrade headers.
void set_handshake(RequestInfo* request, std::vector<std::pair<const char*, const char*>> extra = {})
{
    request->request_method = const_cast<char*>("GET");
    request->http_version = const_cast<char*>("1.1");
    std::vector<std::pair<const char*, const char*>> headers = {
        {"Host", "x"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"sec-websocket-key", KEY},
        {"Sec-WebSocket-Version", "13"}};
    for (auto& h : extra)
        headers.push_back(h);
    set_headers(request, headers);
}

TEST_F(WsConnection, UpgradeQueuesThe101AndRaisesBothEvents)
{
    hc.request_info.is_websocket = 0;
    set_handshake(&hc.request_info);
    upgrade_if_requested(&hc.request_info);
    EXPECT_EQ(hc.request_info.is_websocket, 1);
    // The upgrade leaves status_code at 0.
    EXPECT_EQ(hc.request_info.status_code, 0);
    EXPECT_EQ(sent(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // HTTP_WS_HANDSHAKE is raised with is_websocket already set, then HTTP_WS_CONNECT follows.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].event, HTTP_WS_HANDSHAKE);
    EXPECT_EQ(g_seen[0].is_websocket, 1);
    EXPECT_EQ(g_seen[1].event, HTTP_WS_CONNECT);
}

TEST_F(WsConnection, HandlerThatAnswersTheHandshakeGetsNo101)
{
    hc.request_info.is_websocket = 0;
    g_handshake_result = 1;
    set_handshake(&hc.request_info);
    upgrade_if_requested(&hc.request_info);
    // The upgrade still happens, and HTTP_WS_CONNECT is still raised; only the 101 is left to the
    // handler.
    EXPECT_EQ(hc.request_info.is_websocket, 1);
    EXPECT_EQ(conn.send_buf.length, 0u);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, HTTP_WS_CONNECT);
}

// Which requests are upgraded (RFC 6455 4.2.1): only a GET over HTTP/1.1 that asks for
// websocket in Upgrade and lists upgrade in Connection. One that does not ask is a plain
// request whatever Sec-WebSocket headers it carries; one that asks wrongly is refused.
TEST_F(WsConnection, OnlyAGetOverHttp11AskingToUpgradeIsUpgraded)
{
    enum Outcome { UPGRADED, PLAIN, REFUSED_VERSION, REFUSED_KEY };
    const struct {
        const char* name;
        const char* method;
        const char* version;
        std::vector<std::pair<const char*, const char*>> headers;
        Outcome outcome;
    } rows[] = {
        {"handshake", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY},
                                     {"Sec-WebSocket-Version", "13"}}, UPGRADED},
        {"tokens in lists, any case", "GET", "1.1", {{"Upgrade", "foo/2, WebSocket"}, {"Connection", "keep-alive, UPGRADE"},
                                                     {"Sec-WebSocket-Key", KEY}, {"Sec-WebSocket-Version", "13"}}, UPGRADED},
        {"connection in two lines", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"},
                                                   {"Connection", "upgrade"}, {"Sec-WebSocket-Key", KEY},
                                                   {"Sec-WebSocket-Version", "13"}}, UPGRADED},
        {"no upgrade headers", "GET", "1.1", {{"Sec-WebSocket-Key", KEY}, {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"no connection header", "GET", "1.1", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", KEY},
                                                {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"connection without upgrade", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "upgraded"},
                                                      {"Sec-WebSocket-Key", KEY}, {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"another protocol", "GET", "1.1", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY},
                                            {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"post", "POST", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY},
                                 {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"http/1.0", "GET", "1.0", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY},
                                    {"Sec-WebSocket-Version", "13"}}, PLAIN},
        {"version 8", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY},
                                     {"Sec-WebSocket-Version", "8"}}, REFUSED_VERSION},
        {"no version", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", KEY}},
         REFUSED_VERSION},
        {"no key", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}},
         REFUSED_KEY},
        {"short key", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "abc="},
                                     {"Sec-WebSocket-Version", "13"}}, REFUSED_KEY},
        {"key not base64", "GET", "1.1", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!="},
                                          {"Sec-WebSocket-Version", "13"}}, REFUSED_KEY},
    };
    // Output, flags, events and request state are reset for each row, so the rows are independent.
    for (const auto& row : rows) {
        g_seen.clear();
        conn.send_buf.length = 0;
        conn.flags = 0;
        hc.request_info.is_websocket = 0;
        hc.request_info.status_code = 0;
        hc.request_info.request_method = const_cast<char*>(row.method);
        hc.request_info.http_version = const_cast<char*>(row.version);
        set_headers(&hc.request_info, row.headers);
        upgrade_if_requested(&hc.request_info);
        const std::string out = sent();
        switch (row.outcome) {
        case UPGRADED:
            EXPECT_EQ(hc.request_info.is_websocket, 1) << row.name;
            // rfind at position 0 returns 0 only when the output starts with this status line.
            EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << row.name;
            break;
        case PLAIN:
            EXPECT_EQ(hc.request_info.is_websocket, 0) << row.name;
            EXPECT_EQ(out, "") << row.name;
            EXPECT_TRUE(g_seen.empty()) << row.name;
            break;
        case REFUSED_VERSION:
            EXPECT_EQ(hc.request_info.is_websocket, 0) << row.name;
            EXPECT_EQ(out.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u) << row.name << ": " << out;
            EXPECT_NE(out.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << row.name;
            break;
        case REFUSED_KEY:
            EXPECT_EQ(hc.request_info.is_websocket, 0) << row.name;
            EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << row.name << ": " << out;
            break;
        }
        // Both kinds of refusal also raise HTTP_ERROR as their first event.
        if (row.outcome == REFUSED_VERSION || row.outcome == REFUSED_KEY) {
            ASSERT_FALSE(g_seen.empty()) << row.name;
            EXPECT_EQ(g_seen[0].event, HTTP_ERROR) << row.name;
        }
    }
}

} // namespace
