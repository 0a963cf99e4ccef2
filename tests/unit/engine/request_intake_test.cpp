// Request intake, routing and request end driven without sockets: a client record fed
// scripted pieces through the dispatcher, a scripted handler that records every event.
#include "engine/request_intake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/http_dispatch.h"
#include "engine/request_end.h"
#include "engine/websocket.h"
#include "engine/ws_frame.h"
#include "unit/engine/socketless_client.h"

namespace {

struct Seen {
    int event;
    uint32_t content_len;
    std::string uri;
    std::string queued;  // send_buf at the time of the event
};

struct Script {
    bool keep_queued = false;  // copy send_buf at each event (costly for long runs)
    std::vector<Seen> seen;
    std::function<int(RequestInfo*, int)> answer;
};

Script* g_script = nullptr;

std::string queued_of(RequestInfo* ri)
{
    NetConnection* conn = connection_of(ri)->net;
    return std::string(conn->send_buf.data != nullptr ? conn->send_buf.data : "", conn->send_buf.length);
}

// Allows every request and answers each with its URI.
int scripted_answer_default(RequestInfo* ri, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST:
        reply_status(ri, 200);
        reply_send_chunk(ri, ri->uri, std::strlen(ri->uri));
        return 1;
    default:
        return 0;
    }
}

int scripted_handler(RequestInfo* ri, int event)
{
    g_script->seen.push_back({event, ri->content_len, ri->uri != nullptr ? ri->uri : "",
                            g_script->keep_queued ? queued_of(ri) : std::string()});
    if (g_script->answer)
        return g_script->answer(ri, event);
    return scripted_answer_default(ri, event);
}

// A handler's answer that replies 64 KiB to every request, counting them when asked.
std::function<int(RequestInfo*, int)> large_replies(int* requests = nullptr)
{
    return [requests](RequestInfo* ri, int event) {
        if (event == HTTP_REQUEST) {
            static const std::string big(64 * 1024, 'r');
            if (requests != nullptr)
                ++*requests;
            reply_status(ri, 200);
            reply_send_chunk(ri, big.data(), big.size());
            return 1;
        }
        return event == HTTP_AUTH ? 1 : 0;
    };
}

class Intake : public ::testing::Test, protected SocketlessClient {
protected:
    void SetUp() override
    {
        g_script = &script;
        // Servers are never freed; one serves every test, options reset after each.
        static HttpServer* shared = new_http_server(nullptr, scripted_handler);
        server = shared;
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(accept(server));
    }
    void TearDown() override
    {
        release();
        apply_option(server, "url_rewrites", nullptr);
        apply_option(server, "access_log_file", nullptr);
        g_script = nullptr;
    }
    std::vector<int> events(bool skip_poll = true)
    {
        std::vector<int> out;
        for (const Seen& s : script.seen)
            if (!skip_poll || s.event != HTTP_POLL)
                out.push_back(s.event);
        return out;
    }
    bool closing() { return (conn->flags & (CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT)) != 0; }

    Script script;
    HttpServer* server = nullptr;
};

TEST_F(Intake, BodyInTwoPiecesRaisesRecvEachTimeAndRequestOnce)
{
    feed("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    feed("456789");
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_RECV, HTTP_REQUEST}));
    EXPECT_EQ(script.seen[1].content_len, 4u);
    EXPECT_EQ(script.seen[2].content_len, 10u);
    EXPECT_EQ(script.seen[3].content_len, 10u);
    EXPECT_EQ(sent(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n/p\r\n0\r\n\r\n");
    EXPECT_FALSE(closing());
}

TEST_F(Intake, HeadByteByByte)
{
    std::string head = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : head)
        feed(std::string(1, c));
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_REQUEST}));
}

TEST_F(Intake, ContinueIsQueuedBeforeAuth)
{
    script.keep_queued = true;
    feed("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    ASSERT_FALSE(script.seen.empty());
    EXPECT_EQ(script.seen[0].event, HTTP_AUTH);
    EXPECT_EQ(script.seen[0].queued, "HTTP/1.1 100 Continue\r\n\r\n");
    feed("ok");
    EXPECT_EQ(events().back(), HTTP_REQUEST);
}

TEST_F(Intake, BodyEventsNeverReachTheNextRequest)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_RECV)
            return 1000;  // more than offered: drops nothing
        if (event == HTTP_REQUEST) {
            reply_status(ri, 200);
            return 1;
        }
        return 1;
    };
    feed("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n");
    std::vector<std::string> uris;
    for (const Seen& s : script.seen) {
        if (s.event == HTTP_REQUEST)
            uris.push_back(s.uri);
        if (s.event == HTTP_RECV) {
            EXPECT_EQ(s.content_len, s.uri == "/a" ? 3u : 0u) << s.uri;
        }
    }
    EXPECT_EQ(uris, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(Intake, ConsumedBodyBytesLeaveTheBuffer)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_RECV)
            return static_cast<int>(ri->content_len);
        if (event == HTTP_REQUEST) {
            EXPECT_EQ(ri->content_len, 0u);
            reply_status(ri, 204);
            return 1;
        }
        return 1;
    };
    feed("POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    feed("defGET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_RECV, HTTP_REQUEST, HTTP_AUTH, HTTP_RECV, HTTP_REQUEST}));
    EXPECT_EQ(script.seen.back().uri, "/b");
}

TEST_F(Intake, TenThousandPipelinedRequestsInOnePiece)
{
    // A loop, not recursion, takes request after request: this must not exhaust the stack.
    const int count = 10000;
    std::string all;
    for (int i = 0; i < count; ++i)
        all += "GET /r HTTP/1.1\r\n\r\n";
    int requests = 0;
    script.answer = [&requests](RequestInfo* ri, int event) {
        if (event == HTTP_REQUEST) {
            ++requests;
            reply_status(ri, 200);
            return 1;
        }
        return event == HTTP_AUTH ? 1 : 0;
    };
    feed(all);
    // The replies are taken by a reader between passes; requests wait while much is unsent.
    for (int i = 0; i < count && requests < count; ++i) {
        conn->send_buf.length = 0;
        poll();
    }
    EXPECT_EQ(requests, count);
    EXPECT_EQ(conn->recv_buf.length, 0u);
    EXPECT_FALSE(closing());
}

TEST_F(Intake, OpenRequestEndedByPollAfterOnlyAStatusLine)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_REQUEST) {
            reply_status(ri, 202);
            return 2;
        }
        return event == HTTP_AUTH ? 1 : 0;
    };
    feed("GET /o HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sent(), "HTTP/1.1 202 Accepted\r\n");
    script.answer = [](RequestInfo*, int event) { return event == HTTP_POLL ? 1 : 0; };
    poll();
    EXPECT_EQ(sent(), "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(hc()->head_length, 0);
}

// The reply to HEAD ends with its head, so the next request follows it on the connection.
TEST_F(Intake, HeadServedByHandlerEndsWithItsHead)
{
    feed("HEAD /h HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(closing());
    EXPECT_EQ(sent(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n/next\r\n0\r\n\r\n");
}

TEST_F(Intake, NegativeRecvClosesAndNothingAfterIsParsed)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_RECV)
            return -1;
        if (event == HTTP_REQUEST) {
            reply_status(ri, 200);
            return 1;
        }
        return 1;
    };
    feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closing());
    for (const Seen& s : script.seen)
        EXPECT_NE(s.uri, "/b");
}

TEST_F(Intake, RefusalsCloseAndAnswerPlainText)
{
    feed("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sent(), "HTTP/1.1 501 Not Implemented\r\nContent-Length: 20\r\nContent-Type: text/plain\r\n"
                      "Connection: close\r\n\r\n501 Not Implemented\n");
    EXPECT_EQ(events(), (std::vector<int>{HTTP_ERROR}));
    EXPECT_TRUE(conn->flags & CONN_CLOSE_WHEN_SENT);
}

// The limit is on what the handler leaves buffered, not on what the client announces.
TEST_F(Intake, BodyTheHandlerHoldsIsRefusedPastTheLimit)
{
    const size_t piece = 1 << 20;
    feed("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_HANDLER_BODY + 1) + "\r\n\r\n");
    EXPECT_EQ(sent(), "");
    for (int64_t fed = 0; fed < MAX_HANDLER_BODY; fed += piece)
        feed(std::string(piece, 'b'));
    EXPECT_EQ(sent(), "") << "exactly the limit is held";
    feed("b");
    EXPECT_EQ(sent().substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
    EXPECT_EQ(events().back(), HTTP_ERROR);
    EXPECT_TRUE(closing());
}

TEST_F(Intake, BodyTheHandlerConsumesHasNoLimit)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_RECV)
            return static_cast<int>(ri->content_len);
        if (event == HTTP_REQUEST) {
            reply_status(ri, 204);
            return 1;
        }
        return 1;
    };
    const size_t piece = 1 << 20;
    const int64_t body = MAX_HANDLER_BODY + 4 * static_cast<int64_t>(piece);
    feed("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n");
    for (int64_t fed = 0; fed < body; fed += piece)
        feed(std::string(piece, 'b'));
    EXPECT_EQ(events().back(), HTTP_REQUEST);
    EXPECT_EQ(sent().substr(0, 25), "HTTP/1.1 204 No Content\r\n");
    EXPECT_LE(conn->recv_buf.length, piece);
    EXPECT_FALSE(closing());
}

TEST_F(Intake, CloseInMidRequestRaisesCloseOnceAndNothingAfter)
{
    feed("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n01");
    http_event_dispatch(conn, NET_CLOSE, nullptr);
    EXPECT_EQ(conn->user_data, nullptr);
    size_t seen = script.seen.size();
    EXPECT_EQ(script.seen.back().event, HTTP_CLOSE);
    poll();
    http_event_dispatch(conn, NET_CLOSE, nullptr);
    EXPECT_EQ(script.seen.size(), seen);
}

TEST_F(Intake, IdleLimitClosesOnceWithNoLaterEvent)
{
    conn->last_io_time = 1000 - IDLE_CLOSE_SECONDS;
    poll();
    EXPECT_FALSE(conn->flags & CONN_CLOSE_NOW);
    conn->last_io_time = 1000 - IDLE_CLOSE_SECONDS - 1;
    poll();
    EXPECT_TRUE(conn->flags & CONN_CLOSE_NOW);
    EXPECT_EQ(events(), (std::vector<int>{HTTP_CLOSE}));
    http_event_dispatch(conn, NET_CLOSE, nullptr);
    EXPECT_EQ(events(), (std::vector<int>{HTTP_CLOSE}));
}

// The head's time counts from its first byte; bytes that keep coming do not restart it.
TEST_F(Intake, HeadNotWholeInTimeCloses)
{
    struct Row {
        int64_t started_ago;
        bool closes;
    };
    for (const Row row : {Row{REQUEST_HEAD_SECONDS, false}, Row{REQUEST_HEAD_SECONDS + 1, true}}) {
        release();
        script.seen.clear();
        ASSERT_TRUE(accept(server));
        conn->last_io_time = CLIENT_TIME - row.started_ago;
        feed("GET / HT");
        conn->last_io_time = CLIENT_TIME;  // a byte every pass since
        feed("T");
        poll();
        EXPECT_EQ((conn->flags & CONN_CLOSE_NOW) != 0, row.closes) << row.started_ago;
        EXPECT_EQ(events(), row.closes ? std::vector<int>{HTTP_CLOSE} : std::vector<int>{}) << row.started_ago;
    }
}

TEST_F(Intake, HeadTimeStartsWithTheNextRequestsFirstByte)
{
    conn->last_io_time = CLIENT_TIME - 10 * REQUEST_HEAD_SECONDS;
    feed("GET /a HTTP/1.1\r\n\r\n");
    conn->last_io_time = CLIENT_TIME - 1;
    poll();
    EXPECT_FALSE(closing()) << "a kept-alive connection waiting for nothing";
    feed("GET /b HT");
    poll();
    EXPECT_FALSE(closing());
}

TEST(BodyDeadline, GraceThenWhatTheBytesBuyPlusTheHeldTime)
{
    struct Row {
        const char* name;
        int64_t started;
        int64_t held;
        int64_t received;
        int64_t deadline;
    };
    const int64_t rate = MIN_BODY_BYTES_PER_SECOND;
    const Row rows[] = {
        {"nothing yet", 1000, 0, 0, 1000 + BODY_GRACE_SECONDS},
        {"less than a second's worth", 1000, 0, rate - 1, 1000 + BODY_GRACE_SECONDS},
        {"one second's worth", 1000, 0, rate, 1000 + BODY_GRACE_SECONDS + 1},
        {"held time added", 1000, 45, rate, 1000 + 45 + BODY_GRACE_SECONDS + 1},
        {"twenty megabytes", 1000, 0, 20000000, 1000 + BODY_GRACE_SECONDS + 20000000 / rate},
        {"largest length", 1000, 0, INT64_MAX, 1000 + BODY_GRACE_SECONDS + INT64_MAX / rate},
    };
    for (const Row& row : rows) {
        BodyClock clock{row.started, row.held, row.started, 0};
        EXPECT_EQ(body_deadline(&clock, row.received), row.deadline) << row.name;
    }
}

// Passes at the given times, the input held or not at each: the held time the clock keeps.
TEST(BodyClock, TimeBetweenPassesCountsAsHeldWhenEitherPassFoundTheInputHeld)
{
    struct Pass {
        int64_t now;
        int held;
    };
    struct Row {
        const char* name;
        std::vector<Pass> passes;
        int64_t held;
    };
    const Row rows[] = {
        {"never held", {{100, 0}, {101, 0}, {140, 0}}, 0},
        {"held throughout", {{100, 1}, {101, 1}, {140, 1}}, 40},
        {"held from the first pass, released at the second", {{100, 1}, {110, 0}, {120, 0}}, 10},
        {"held at the second pass only", {{100, 0}, {110, 1}, {120, 1}}, 20},
        {"held for a while in the middle", {{100, 0}, {105, 0}, {106, 1}, {200, 1}, {201, 0}, {300, 0}}, 96},
        {"a clock that went back counts nothing", {{100, 1}, {90, 1}, {95, 1}}, 5},
    };
    for (const Row& row : rows) {
        BodyClock clock{};
        for (const Pass& pass : row.passes)
            body_clock_tick(&clock, pass.now, pass.held);
        EXPECT_EQ(clock.started, row.passes.front().now) << row.name;
        EXPECT_EQ(clock.held, row.held) << row.name;
    }
}

// Once the head is taken, the body must keep the least rate after the grace; a late one
// is closed with no reply and the handler's HTTP_CLOSE, once.
TEST_F(Intake, BodyNotKeepingTheRateCloses)
{
    const int64_t rate = MIN_BODY_BYTES_PER_SECOND;
    struct Row {
        int64_t after;
        bool closes;
    };
    for (const Row row : {Row{BODY_GRACE_SECONDS + 2, false}, Row{BODY_GRACE_SECONDS + 3, true}}) {
        release();
        script.seen.clear();
        ASSERT_TRUE(accept(server));
        feed("POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(rate, 'a'));
        poll(CLIENT_TIME);
        feed(std::string(rate, 'b'));
        // A byte every pass since: the idle limit is not what closes it.
        conn->last_io_time = CLIENT_TIME + row.after;
        poll(CLIENT_TIME + row.after);
        EXPECT_EQ((conn->flags & CONN_CLOSE_NOW) != 0, row.closes) << row.after;
        EXPECT_EQ(events(), row.closes ? (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_RECV, HTTP_CLOSE})
                                       : (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_RECV}))
            << row.after;
        EXPECT_EQ(sent(), "") << row.after;
    }
    http_event_dispatch(conn, NET_CLOSE, nullptr);
    EXPECT_EQ(events().back(), HTTP_CLOSE);
    EXPECT_EQ(events().size(), 4u) << "HTTP_CLOSE once";
}

// The body's time starts with each request: a slow first body does not shorten the
// second's, and a whole body waiting for its reply, a WebSocket and a bodiless request
// have none.
TEST_F(Intake, BodyTimeBelongsToItsRequestAndEndsWithTheBody)
{
    int requests = 0;
    script.answer = [&requests](RequestInfo* ri, int event) {
        if (event == HTTP_REQUEST && ++requests == 2)
            return 2;  // the second request stays open, its reply to come
        return scripted_answer_default(ri, event);
    };
    const int64_t late = CLIENT_TIME + 10 * BODY_GRACE_SECONDS;
    feed("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\na");
    poll(CLIENT_TIME);
    feed("a");
    feed("POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
    conn->last_io_time = late - 1;
    poll(late - 1);
    EXPECT_FALSE(closing()) << "the second body's time has only begun";
    feed("bb");
    conn->last_io_time = late + 10 * BODY_GRACE_SECONDS;
    poll(late + 10 * BODY_GRACE_SECONDS);
    EXPECT_FALSE(closing()) << "a whole body waits for its reply as long as it takes";
    EXPECT_EQ(requests, 2);
}

TEST_F(Intake, AuthRefusedGetsTheChallengeAndCloses)
{
    script.answer = [](RequestInfo*, int) { return 0; };
    feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sent().substr(0, 28), "HTTP/1.1 401 Unauthorized\r\nW");
    EXPECT_NE(sent().find("WWW-Authenticate: Digest qop=\"auth\", realm=\""), std::string::npos);
    EXPECT_TRUE(closing());
}

const char UPGRADE_HEAD[] =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST_F(Intake, UpgradeTakenByTheHandlerGetsTheHandshake)
{
    feed(UPGRADE_HEAD);
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH, HTTP_WS_HANDSHAKE, HTTP_WS_CONNECT, HTTP_RECV}));
    EXPECT_EQ(sent().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    EXPECT_EQ(hc()->request_info.is_websocket, 1);
}

TEST_F(Intake, UpgradeRefusedByAuthGetsOnlyTheChallenge)
{
    script.answer = [](RequestInfo*, int) { return 0; };
    feed(UPGRADE_HEAD);
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH}));
    EXPECT_EQ(sent().substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_TRUE(closing());
}

// A frame header from the peer (masked, as a client's frames are) announcing `length`
// payload bytes, followed by `sent` of them.
std::string client_frame(int opcode, uint64_t length, size_t sent)
{
    std::string frame(1, static_cast<char>(0x80 | opcode));
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((length >> shift) & 0xFF);
    frame += "\x01\x02\x03\x04";
    return frame + std::string(sent, 'p');
}

// What the peer may still send once the connection closes, by every road to the close: the
// lingering close reads and drops that much at most, and nothing for a close at once or a
// peer that has said its last.
TEST_F(Intake, EveryCloseWithInputToComeLingersForIt)
{
    const int64_t frame_bound = static_cast<int64_t>(WS_MAX_FRAME_SIZE) + LINGER_EXTRA_BYTES;
    struct Row {
        const char* name;
        std::function<int(RequestInfo*, int)> answer;
        std::vector<std::string> pieces;
        int64_t poll_at;  // 0: no poll before the close
        int64_t linger;
    };
    const auto allow = [](RequestInfo* ri, int event) { return scripted_answer_default(ri, event); };
    const Row rows[] = {
        {"handler ends the connection mid-body",
         [](RequestInfo* ri, int event) { return event == HTTP_RECV ? -1 : scripted_answer_default(ri, event); },
         {"POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b')}, 0,
         99000 + LINGER_EXTRA_BYTES},
        {"bytes after the last request", allow,
         {"GET /p HTTP/1.1\r\nConnection: close\r\n\r\nGET /next HTTP/1.1\r\n"}, 0, LINGER_EXTRA_BYTES},
        {"last request, nothing after it", allow, {"GET /p HTTP/1.1\r\nConnection: close\r\n\r\n"}, 0, 0},
        {"idle limit mid-body", allow,
         {"POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b')},
         CLIENT_TIME + IDLE_CLOSE_SECONDS + 1, 0},
        {"close frame answering a frame still arriving",
         [](RequestInfo* ri, int event) {
             if (event != HTTP_RECV || !ri->is_websocket || ri->content_len == 0)
                 return scripted_answer_default(ri, event);
             static const unsigned char status[2] = {0x03, 0xEB};
             ws_send_frame(ri, WS_OPCODE_CLOSE, status, sizeof status);
             return static_cast<int>(ri->content_len);
         },
         {UPGRADE_HEAD, client_frame(2, 4 << 20, 1000)}, 0, frame_bound},
        {"close frame answering the peer's close",
         [](RequestInfo* ri, int event) {
             if (event != HTTP_REQUEST || !ri->is_websocket)
                 return scripted_answer_default(ri, event);
             ws_send_frame(ri, WS_OPCODE_CLOSE, nullptr, 0);
             return 1;
         },
         {UPGRADE_HEAD, client_frame(WS_OPCODE_CLOSE, 0, 0)}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        release();
        script.seen.clear();
        script.answer = row.answer;
        ASSERT_TRUE(accept(server));
        for (const std::string& piece : row.pieces)
            feed(piece);
        if (row.poll_at != 0)
            poll(row.poll_at);
        EXPECT_TRUE(closing());
        // The poll loop's close of the record: the HTTP layer's close step, then lingering.
        http_event_dispatch(conn, NET_CLOSE, nullptr);
        EXPECT_EQ(conn->linger_bytes, row.linger);
    }
}

TEST_F(Intake, HandlerPassesBackWithoutDocumentRoot)
{
    script.answer = [](RequestInfo*, int event) { return event == HTTP_AUTH ? 1 : 0; };
    feed("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(events(), (std::vector<int>{HTTP_AUTH, HTTP_RECV, HTTP_REQUEST, HTTP_AUTH, HTTP_ERROR}));
    EXPECT_EQ(sent().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    // The error has its length and the request no body: the connection carries on.
    EXPECT_EQ(sent().find("Connection:"), std::string::npos);
    EXPECT_FALSE(closing());
}

TEST_F(Intake, ErrorRedirectFromUrlRewrites)
{
    apply_option(server, "url_rewrites", "/old=/new,404=/missing.html");
    script.answer = [](RequestInfo*, int event) { return event == HTTP_AUTH ? 1 : 0; };
    feed("GET /no/such?a=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sent(), "HTTP/1.1 302 Moved\r\nLocation: /missing.html?code=404&orig_uri=/no/such&query_string=a=1\r\n"
                      "Connection: close\r\n\r\n");
}

// Status items of url_rewrites are read as numbers as far as they go, never wrapped: a
// number beyond any status must not come round to one.
TEST_F(Intake, ErrorRedirectOnlyForItsOwnStatus)
{
    const struct {
        const char* rewrites;
        bool redirected;
    } rows[] = {
        {"404=/e", true},
        {"404x=/e", true},
        {"0404=/e", true},
        {"403=/e", false},
        {"4294967700=/e", false},  // 404 modulo 2^32
        {"18446744073709552020=/e", false},  // 404 modulo 2^64
        {"/404=/e", false},
    };
    script.answer = [](RequestInfo*, int event) { return event == HTTP_AUTH ? 1 : 0; };
    for (const auto& row : rows) {
        apply_option(server, "url_rewrites", row.rewrites);
        feed("GET /no/such HTTP/1.1\r\n\r\n");
        EXPECT_EQ(sent().compare(0, 13, "HTTP/1.1 302 ") == 0, row.redirected) << row.rewrites << ": " << sent();
        release();
        ASSERT_TRUE(accept(server));
    }
}

// The lines of the file at path, which is then removed.
std::vector<std::string> take_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::remove(path.c_str());
    return lines;
}

// A log file of the running test's own. CTest runs each test in a process of its own, side
// by side, and a sanitizer's allocator gives every process the same addresses: the name
// comes from the test, not from where its fixture happens to live.
std::string access_log_path()
{
    std::string name = ::testing::TempDir() + "intake_access_log_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(name.c_str());
    return name;
}

TEST_F(Intake, AccessLogLines)
{
    const std::string name = access_log_path();
    apply_option(server, "access_log_file", name.c_str());
    feed("GET /a?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: t/1\r\n\r\n");
    feed("GET /b HTTP/1.1\r\nAuthorization: Digest username=\"bob\", realm=\"x\"\r\n\r\n");
    feed("GET /c HTTP/1.1\r\nX:\x01\r\n\r\n");  // refused with 400: no line
    const std::vector<std::string> lines = take_lines(name);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 14), "127.0.0.1 - - ") << "the peer that accept reported";
    EXPECT_NE(lines[0].find("] \"GET /a?q=1 HTTP/1.1\" 200 0 \"http://r/\" \"t/1\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" - bob ["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("] \"GET /b HTTP/1.1\" 200 0 - -"), std::string::npos) << lines[1];
}

// Every field of the line taken from the request (the user name, the request line, the
// Referer and the User-Agent) has its quotes, backslashes and bytes outside printable
// ASCII written as \xHH, so none can close its field early and write fields of its own.
// Read from the right, where the fields the engine writes itself stand, a line parses
// into exactly the fields of its request.
TEST_F(Intake, AccessLogFieldsCannotBeForged)
{
    struct Row {
        const char* name;
        std::string request;
        const char* user;
        const char* request_line;
        int status;
        const char* referer;
        const char* agent;
    };
    const Row rows[] = {
        {"Plain", "GET /a?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: t/1 (x; y)\r\n\r\n", "-",
         "GET /a?q=1 HTTP/1.1", 200, "\"http://r/\"", "\"t/1 (x; y)\""},
        {"PlainUser", "GET /b HTTP/1.0\r\nAuthorization: Digest username=\"bob smith\", realm=\"x\"\r\n\r\n",
         "bob smith", "GET /b HTTP/1.0", 200, "-", "-"},
        {"UserForgesFields",
         "GET /pub/a.txt HTTP/1.1\r\nAuthorization: Digest username=\"x\\\" \\\"GET /forged HTTP/1.1\\\" 200 1 - -\", "
         "realm=\"r\"\r\n\r\n",
         "x\\x22 \\x22GET /forged HTTP/1.1\\x22 200 1 - -", "GET /pub/a.txt HTTP/1.1", 200, "-", "-"},
        {"UserBackslashTabAndHighBytes", "GET /c HTTP/1.1\r\nAuthorization: Digest username=\"a\\b\tc\xc3\xa9\xff\"\r\n\r\n",
         "a\\x5Cb\\x09c\\xC3\\xA9\\xFF", "GET /c HTTP/1.1", 200, "-", "-"},
        {"UserForgesDate", "GET /d HTTP/1.1\r\nAuthorization: Digest username=\"u] \\\"GET / HTTP/1.1\\\" 200 0 - - [\"\r\n\r\n",
         "u] \\x22GET / HTTP/1.1\\x22 200 0 - - [", "GET /d HTTP/1.1", 200, "-", "-"},
        {"TargetAndQuery", "GET /a%22b%5Cc%C3%A9?q=\"x\"\\\xff HTTP/1.1\r\n\r\n", "-",
         "GET /a\\x22b\\x5Cc\\xC3\\xA9?q=\\x22x\\x22\\x5C\\xFF HTTP/1.1", 200, "-", "-"},
        {"RefererAndAgent", "GET /e HTTP/1.1\r\nReferer: q\"b\\s t\xc3\xa9\" -\r\nUser-Agent: a\"b\\c\tz\"\r\n\r\n", "-",
         "GET /e HTTP/1.1", 200, "\"q\\x22b\\x5Cs t\\xC3\\xA9\\x22 -\"", "\"a\\x22b\\x5Cc\\x09z\\x22\""},
        {"ProtocolTail", "GET /f HTTP/1.1\" 200 0 \"x\r\n\r\n", "-", "GET /f HTTP/1.1\\x22 200 0 \\x22x", 505, "-", "-"},
    };
    const std::regex fields("^127\\.0\\.0\\.1 - (.*) \\[([^\\]]*)\\] \"([^\"]*)\" ([0-9]+) 0 (-|\"[^\"]*\") (-|\"[^\"]*\")$");
    const std::string name = access_log_path();
    apply_option(server, "access_log_file", name.c_str());
    for (const Row& row : rows) {
        feed(row.request);
        release();
        ASSERT_TRUE(accept(server));
        const std::vector<std::string> lines = take_lines(name);
        ASSERT_EQ(lines.size(), 1u) << row.name;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, fields)) << row.name << ": " << lines[0];
        EXPECT_EQ(m[1].str(), row.user) << row.name;
        EXPECT_EQ(m[3].str(), row.request_line) << row.name;
        EXPECT_EQ(m[4].str(), std::to_string(row.status)) << row.name;
        EXPECT_EQ(m[5].str(), row.referer) << row.name;
        EXPECT_EQ(m[6].str(), row.agent) << row.name;
    }
}

// The keep-alive rule: method x version x Connection header x what served the request.
TEST(KeepAlive, TruthTable)
{
    struct Row {
        const char* method;
        const char* version;
        const char* connection;  // null: no header
        EndpointKind kind;
        int keep;
    };
    const Row rows[] = {
        {"GET", "1.1", nullptr, ENDPOINT_USER, 1},
        {"GET", "1.1", "close", ENDPOINT_USER, 0},
        {"GET", "1.0", nullptr, ENDPOINT_USER, 0},
        {"GET", "1.0", "Keep-Alive", ENDPOINT_USER, 1},
        {"GET", "1.1", "keep-alive, Upgrade", ENDPOINT_USER, 1},
        {"GET", "1.1", "Upgrade, CLOSE", ENDPOINT_USER, 0},
        {"GET", "1.0", "TE , keep-alive", ENDPOINT_USER, 1},
        {"GET", "1.0", "keep-alive, close", ENDPOINT_USER, 0},
        {"GET", "1.1", "closed", ENDPOINT_USER, 1},
        {"POST", "1.1", nullptr, ENDPOINT_USER, 1},
        {"POST", "1.1", nullptr, ENDPOINT_FILE, 0},
        {"POST", "1.1", nullptr, ENDPOINT_NONE, 0},
        {"HEAD", "1.1", nullptr, ENDPOINT_USER, 1},
        {"HEAD", "1.1", "keep-alive", ENDPOINT_FILE, 1},
        {"OPTIONS", "1.1", nullptr, ENDPOINT_NONE, 1},
        {"GET", "1.1", nullptr, ENDPOINT_NONE, 1},
        {"GET", "1.1", nullptr, ENDPOINT_FILE, 1},
        {"GET", "1.0", "keep-alive", ENDPOINT_FILE, 1},
        {"GET", "1.1", nullptr, ENDPOINT_CGI, 1},  // the rule says yes; a program's reply ends with the connection
        {"PUT", "1.1", nullptr, ENDPOINT_PUT, 0},
    };
    for (const Row& row : rows) {
        HttpConnection hc{};
        hc.endpoint_kind = row.kind;
        RequestInfo* ri = &hc.request_info;
        ri->request_method = const_cast<char*>(row.method);
        ri->http_version = const_cast<char*>(row.version);
        if (row.connection != nullptr) {
            ri->headers[0].name = const_cast<char*>("Connection");
            ri->headers[0].value = const_cast<char*>(row.connection);
            ri->num_headers = 1;
        }
        EXPECT_EQ(wants_keep_alive(ri), row.keep)
            << row.method << " " << row.version << " " << (row.connection ? row.connection : "-") << " " << row.kind;
    }
    HttpConnection reset{};
    EXPECT_EQ(wants_keep_alive(&reset.request_info), 0);
}

}  // namespace

// ---- Hostile peers and misbehaving handlers ----

namespace {

// A document root with one file, for requests the handler passes to the file service.
class FileIntake : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        // Each test runs in its own process, possibly at once with the others: a
        // directory of its own keeps one test's tear-down from removing another's file.
        std::string pattern = ::testing::TempDir() + "intake_root_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        file = root + "/f.txt";
        write_file(std::string(FILE_CONTENT_SIZE, 'x'));
        apply_option(server, "document_root", root.c_str());
        script.answer = [](RequestInfo*, int event) { return event == HTTP_AUTH ? 1 : 0; };
    }
    void TearDown() override
    {
        apply_option(server, "document_root", nullptr);
        std::remove(file.c_str());
        std::remove(root.c_str());
        Intake::TearDown();
    }
    void write_file(const std::string& bytes)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Empties send_buf as a fast reader would.
    void drain() { conn->send_buf.length = 0; }

    static constexpr size_t FILE_CONTENT_SIZE = 100000;
    std::string root;
    std::string file;
};

TEST_F(FileIntake, FileThatShrinksWhileSentClosesInsteadOfKeepingAlive)
{
    feed("GET /f.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hc()->endpoint_kind, ENDPOINT_FILE);
    ASSERT_NE(sent().find("Content-Length: 100000\r\n"), std::string::npos);
    poll();
    write_file("short");  // the head promised more than the file now holds
    for (int i = 0; i < 100 && hc()->endpoint_kind == ENDPOINT_FILE; ++i) {
        drain();
        poll();
    }
    EXPECT_EQ(hc()->endpoint_kind, ENDPOINT_NONE);
    // The peer counts on 100000 body bytes: a next reply would be read as their rest.
    EXPECT_TRUE(closing());
}

TEST_F(FileIntake, PollAnsweredOneNeverCutsAFileReplyShort)
{
    feed("GET /f.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hc()->endpoint_kind, ENDPOINT_FILE);
    script.answer = [](RequestInfo*, int event) { return event == HTTP_POLL ? 1 : 0; };
    size_t body = 0;
    for (int i = 0; i < 100 && hc()->endpoint_kind == ENDPOINT_FILE; ++i) {
        body += conn->send_buf.length;
        drain();
        poll();
    }
    body += conn->send_buf.length;
    // Either the whole file went out, or the connection does not outlive the short body.
    if (!closing()) {
        EXPECT_GE(body, FILE_CONTENT_SIZE);
    }
    EXPECT_EQ(hc()->endpoint_kind, ENDPOINT_NONE);
}

TEST_F(FileIntake, BytesPipelinedBehindAnOpenRequestHoldTheInputUntilServed)
{
    feed("GET /f.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hc()->endpoint_kind, ENDPOINT_FILE);
    // The peer reads nothing and pipelines on; the socket layer reads a held record no more.
    const std::string next = "GET /f.txt HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
    for (int fed = 0; fed < 1000 && !(conn->flags & CONN_HOLD_INPUT); ++fed)
        feed(next);
    ASSERT_TRUE(conn->flags & CONN_HOLD_INPUT);
    EXPECT_LE(conn->recv_buf.length, MAX_PIPELINED_BYTES + next.size());
    EXPECT_FALSE(closing());
    // As the replies drain, the waiting requests are served and the input is read again.
    for (int i = 0; i < 100000 && (conn->flags & CONN_HOLD_INPUT); ++i) {
        drain();
        poll();
    }
    EXPECT_FALSE(conn->flags & CONN_HOLD_INPUT);
    EXPECT_LE(conn->recv_buf.length, MAX_PIPELINED_BYTES);
    EXPECT_FALSE(closing());
}

TEST_F(Intake, RepliesToAPeerThatReadsNothingAreBounded)
{
    // Each small request asks for a large reply; the peer never reads.
    script.answer = large_replies();
    std::string piece;
    for (int i = 0; i < 40; ++i)
        piece += "GET /r HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 5 && !(conn->flags & (CONN_CLOSE_NOW | CONN_HOLD_INPUT)); ++i) {
        feed(piece);
        poll();
    }
    EXPECT_TRUE(conn->flags & CONN_HOLD_INPUT) << "the peer is not read while its replies wait";
    EXPECT_FALSE(closing());
    EXPECT_LE(conn->send_buf.length, 4 * MAX_QUEUED_REPLY_BYTES);
    EXPECT_LE(conn->recv_buf.length, 2 * MAX_PIPELINED_BYTES);
}

TEST_F(Intake, PipelinedRequestsWaitForTheOutputAndAllGetServed)
{
    int requests = 0;
    script.answer = large_replies(&requests);
    std::string piece;
    for (int i = 0; i < 100; ++i)
        piece += "GET /r HTTP/1.1\r\n\r\n";
    feed(piece);
    for (int i = 0; i < 1000 && requests < 100; ++i) {
        conn->send_buf.length = 0;
        poll();
    }
    EXPECT_EQ(requests, 100);
    EXPECT_FALSE(closing());
}

TEST_F(Intake, InputEndedBeforeTheBodyIsWholeCloses)
{
    feed("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    ASSERT_TRUE(conn->flags & CONN_OUTPUT_OPEN);
    conn->flags |= CONN_PEER_CLOSED;  // as the socket layer marks the peer's end
    poll();
    // The body can never be whole: nothing would ever end the request.
    EXPECT_TRUE(closing());
}

TEST_F(Intake, InputEndedAfterTheRequestKeepsItForItsReply)
{
    script.answer = [](RequestInfo* ri, int event) {
        if (event == HTTP_REQUEST) {
            reply_status(ri, 200);
            return 2;  // the reply is finished on a later pass
        }
        return event == HTTP_AUTH ? 1 : 0;
    };
    feed("GET /slow HTTP/1.1\r\n\r\n");
    conn->flags |= CONN_PEER_CLOSED;
    poll();
    EXPECT_FALSE(closing());
    script.answer = [](RequestInfo*, int event) { return event == HTTP_POLL ? 1 : 0; };
    poll();
    EXPECT_TRUE(conn->flags & CONN_CLOSE_WHEN_SENT);
    EXPECT_EQ(sent(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
}

TEST_F(Intake, RequestsHeldBehindUnsentRepliesAreServedAfterTheInputEnds)
{
    int requests = 0;
    script.answer = large_replies(&requests);
    std::string piece;
    for (int i = 0; i < 20; ++i)
        piece += "GET /r HTTP/1.1\r\n\r\n";
    feed(piece);
    ASSERT_LT(requests, 20);
    // The peer ends its input, as the socket layer records it: the record stays only
    // while more output is owed.
    ASSERT_TRUE(conn->flags & CONN_OUTPUT_OPEN);
    conn->flags |= CONN_PEER_CLOSED;
    for (int i = 0; i < 100 && requests < 20 && !closing(); ++i) {
        conn->send_buf.length = 0;
        poll();
    }
    EXPECT_EQ(requests, 20);
    EXPECT_TRUE(closing());
}

}  // namespace

// ---- Relays to a program or an upstream: neither side may make the other hold all it sends ----

namespace {

// A request relayed through a link record (no socket), as start_cgi or the proxy leave it.
class RelayIntake : public Intake, public ::testing::WithParamInterface<EndpointKind> {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        link = static_cast<NetConnection*>(std::calloc(1, sizeof(NetConnection)));
        link->socket = NO_SOCKET;
        link->manager = conn->manager;
        link->callback = http_event_dispatch;
        link->flags = GetParam() == ENDPOINT_CGI ? CONN_CGI_LINK : CONN_PROXY_LINK;
        feed("POST /relay HTTP/1.1\r\nContent-Length: " + std::to_string(BODY_SIZE) + "\r\n\r\n");
        link->user_data = hc();
        hc()->endpoint_kind = GetParam();
        hc()->endpoint.link = link;
        conn->flags &= ~static_cast<uint32_t>(CONN_HOLD_OUTPUT);
    }
    void TearDown() override
    {
        Intake::TearDown();
        std::free(link->recv_buf.data);
        std::free(link->send_buf.data);
        std::free(link);
    }
    bool held(const NetConnection* c) const { return (c->flags & CONN_HOLD_INPUT) != 0; }
    // The link's peer (program or upstream) writes bytes, as the socket layer delivers them.
    void link_receives(const std::string& bytes)
    {
        buffer_append(&link->recv_buf, bytes.data(), bytes.size());
        int n = static_cast<int>(bytes.size());
        http_event_dispatch(link, NET_RECV, &n);
    }
    static std::string numbered(size_t i, size_t n) { return std::string(n, static_cast<char>('a' + i % 26)); }

    static constexpr size_t BODY_SIZE = 4 * MAX_RELAY_QUEUED_BYTES;
    static constexpr size_t PIECE = 2048;
    NetConnection* link = nullptr;
};

// A client sends a body the program or upstream does not read: the client is no longer
// read once the link holds more than the limit, and is read again once the link drained.
TEST_P(RelayIntake, BodyToALinkThatDoesNotReadHoldsTheClient)
{
    std::string expected;
    size_t sent = 0;
    for (size_t i = 0; sent < BODY_SIZE && !held(conn); ++i, sent += PIECE) {
        feed(numbered(i, PIECE));
        expected += numbered(i, PIECE);
    }
    ASSERT_TRUE(held(conn));
    EXPECT_LE(link->send_buf.length, MAX_RELAY_QUEUED_BYTES + PIECE);
    poll();
    EXPECT_TRUE(held(conn)) << "nothing drained: the hold stays";
    std::string got(link->send_buf.data, link->send_buf.length);
    link->send_buf.length = 0;  // the link's peer took everything
    poll();
    EXPECT_FALSE(held(conn));
    for (size_t i = sent / PIECE; sent < BODY_SIZE; ++i, sent += PIECE) {
        feed(numbered(i, PIECE));
        expected += numbered(i, PIECE);
        if (held(conn)) {
            got.append(link->send_buf.data, link->send_buf.length);
            link->send_buf.length = 0;
            poll();
        }
    }
    got.append(link->send_buf.data, link->send_buf.length);
    EXPECT_TRUE(got == expected) << "every body byte once, in order";
    EXPECT_FALSE(closing());
}

// While the program or upstream does not read, the engine holds the client's input: that
// time is not charged to the client's body, and the time after the release is again.
TEST_P(RelayIntake, TimeTheEngineHoldsTheBodyIsNotChargedToIt)
{
    size_t sent = 0;
    for (size_t i = 0; sent < BODY_SIZE && !held(conn); ++i, sent += PIECE)
        feed(numbered(i, PIECE));
    ASSERT_TRUE(held(conn));
    const int64_t bought = BODY_GRACE_SECONDS + static_cast<int64_t>(sent) / MIN_BODY_BYTES_PER_SECOND;
    const int64_t released_at = CLIENT_TIME + 10 * bought;
    for (int64_t now = CLIENT_TIME; now < released_at; now += bought / 4) {
        conn->last_io_time = now;  // the idle limit is not what this is about
        poll(now);
        ASSERT_TRUE(held(conn));
        ASSERT_FALSE(closing()) << "held for " << now - CLIENT_TIME << " s";
    }
    link->send_buf.length = 0;  // the link's peer took everything
    for (int64_t now : {released_at, released_at + bought}) {
        conn->last_io_time = now;
        poll(now);
        EXPECT_FALSE(held(conn));
        EXPECT_FALSE(closing()) << "not held for " << now - released_at << " s";
    }
    conn->last_io_time = released_at + bought + 1;
    poll(released_at + bought + 1);
    EXPECT_TRUE(conn->flags & CONN_CLOSE_NOW) << "late once what its bytes bought is spent";
}

// The program or upstream writes to a client that does not read: the link is no longer
// read past the limit, and is read again once the client drained.
TEST_P(RelayIntake, OutputToAClientThatDoesNotReadHoldsTheLink)
{
    if (GetParam() == ENDPOINT_CGI)
        link_receives("Content-Type: text/plain\r\n\r\n");
    conn->send_buf.length = 0;
    for (size_t i = 0; i < 1000 && !held(link); ++i)
        link_receives(numbered(i, PIECE));
    ASSERT_TRUE(held(link));
    EXPECT_LE(conn->send_buf.length, MAX_RELAY_QUEUED_BYTES + PIECE);
    poll();
    EXPECT_TRUE(held(link));
    conn->send_buf.length = MAX_RELAY_QUEUED_BYTES;  // drained down to the limit
    poll();
    EXPECT_FALSE(held(link));
}

// While a program's header block is awaited the client's output is held, and only the
// program's further bytes can release it: its link is never held then.
TEST_F(Intake, OutputHeldForAProgramsHeaderBlockNeverHoldsTheLink)
{
    NetConnection link{};
    NetConnection client{};
    client.flags = CONN_HOLD_OUTPUT;
    std::string big(2 * MAX_RELAY_QUEUED_BYTES, 'x');
    queue_bytes(&client, big.data(), big.size());
    pace_input(&link, &client);
    EXPECT_EQ(link.flags & CONN_HOLD_INPUT, 0u);
    client.flags = 0;
    pace_input(&link, &client);
    EXPECT_NE(link.flags & CONN_HOLD_INPUT, 0u);
    std::free(client.send_buf.data);
}

INSTANTIATE_TEST_SUITE_P(Links, RelayIntake, ::testing::Values(ENDPOINT_CGI, ENDPOINT_PROXY),
                         [](const ::testing::TestParamInfo<EndpointKind>& info) {
                             return std::string(info.param == ENDPOINT_CGI ? "Cgi" : "Proxy");
                         });

}  // namespace
