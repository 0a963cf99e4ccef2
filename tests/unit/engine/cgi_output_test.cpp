// The CGI program's output turned into the reply: the provisional status line patched
// from the program's header block where it stands (after an earlier reply's unsent tail
// and an interim 100 Continue), the output held until then, and malformed blocks refused.
#include "engine/cgi.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/socket_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::string EARLIER = "tail of an earlier reply|HTTP/1.1 100 Continue\r\n\r\n";
// A program's reply ends with the connection, and its head says so after the status line.
const std::string CLOSE_LINE = "Connection: close\r\n";

class CgiOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Servers live as long as the program; one serves every test.
        static HttpServer* const shared = new_http_server(nullptr, nullptr);
        server = shared;
        ASSERT_NE(server, nullptr);
        make_records();
    }

    void TearDown() override { free_records(); }

    // Records as start_cgi leaves them, for the next run of one test.
    void fresh_records()
    {
        free_records();
        make_records();
    }

    void make_records()
    {
        client = static_cast<NetConnection*>(calloc(1, sizeof(NetConnection)));
        link = static_cast<NetConnection*>(calloc(1, sizeof(NetConnection)));
        hc = static_cast<HttpConnection*>(calloc(1, sizeof(HttpConnection)));
        client->socket = NO_SOCKET;
        link->socket = NO_SOCKET;
        client->user_data = hc;
        link->user_data = hc;
        link->flags = CONN_CGI_LINK;
        hc->net = client;
        hc->server = server;
        hc->endpoint_kind = ENDPOINT_CGI;
        hc->endpoint.link = link;
        queue_bytes(client, EARLIER.data(), EARLIER.size());
        // As start_cgi leaves things.
        hc->cgi_status_at = client->send_buf.length;
        queue_bytes(client, CGI_PROVISIONAL_STATUS, CGI_PROVISIONAL_STATUS_LEN);
        queue_bytes(client, CGI_CLOSE_LINE, CGI_CLOSE_LINE_LEN);
        hc->request_info.status_code = 200;
        client->flags |= CONN_HOLD_OUTPUT;
    }

    void free_records()
    {
        for (NetConnection* c : {client, link}) {
            free(c->send_buf.data);
            free(c->recv_buf.data);
            free(c);
        }
        free(hc);
    }

    // The program writes `output`, arriving in pieces of `piece` bytes (0: whole).
    void program_writes(const std::string& output, size_t piece = 0)
    {
        size_t step = piece == 0 ? output.size() : piece;
        for (size_t at = 0; at < output.size(); at += step) {
            buffer_append(&link->recv_buf, output.data() + at, std::min(step, output.size() - at));
            relay_cgi_output(link);
        }
    }

    std::string sent() const { return std::string(client->send_buf.data, client->send_buf.length); }
    bool held() const { return (client->flags & CONN_HOLD_OUTPUT) != 0; }

    HttpServer* server = nullptr;
    NetConnection* client = nullptr;
    NetConnection* link = nullptr;
    HttpConnection* hc = nullptr;
};

struct PatchRow {
    const char* name;
    std::string output;
    std::string status_line;
    int status;
};

void PrintTo(const PatchRow& row, std::ostream* os) { *os << row.name; }

const PatchRow PATCH_ROWS[] = {
    {"NoStatusHeader", "Content-Type: text/plain\r\n\r\nbody", "HTTP/1.1 200 OK\r\n", 200},
    {"Status", "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nx", "HTTP/1.1 404 OK\r\n", 404},
    {"LocationWins", "Status: 301\r\nLocation: /elsewhere\r\n\r\n", "HTTP/1.1 302 OK\r\n", 302},
    {"BareLineFeeds", "Status: 201 Made\n\nbody", "HTTP/1.1 201 OK\r\n", 201},
    {"LowestCode", "Status: 200\r\n\r\n", "HTTP/1.1 200 OK\r\n", 200},
    {"HighestCode", "Status: 599\r\n\r\n", "HTTP/1.1 599 OK\r\n", 599},
    {"TabInAHeader", "X-Good:\tvalue\r\n\r\nbody", "HTTP/1.1 200 OK\r\n", 200},
};

class CgiOutputPatch : public CgiOutput, public ::testing::WithParamInterface<PatchRow> {};

TEST_P(CgiOutputPatch, PatchesTheProvisionalLineOnly)
{
    const PatchRow& row = GetParam();
    for (size_t piece : {size_t{0}, size_t{1}}) {
        fresh_records();
        program_writes(row.output, piece);
        EXPECT_FALSE(held());
        EXPECT_EQ(sent(), EARLIER + row.status_line + CLOSE_LINE + row.output) << "piece " << piece;
        EXPECT_EQ(hc->request_info.status_code, row.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CgiOutputPatch, ::testing::ValuesIn(PATCH_ROWS),
                         [](const ::testing::TestParamInfo<PatchRow>& info) { return info.param.name; });

// The engine frames the reply itself (it ends with the connection): a program's own
// hop-by-hop fields would contradict that framing, so they go and every other line of
// the block stays as the program wrote it.
struct HopRow {
    const char* name;
    std::string block;
    std::string relayed_block;
};

void PrintTo(const HopRow& row, std::ostream* os) { *os << row.name; }

// What the program writes after its block; with "Transfer-Encoding: chunked" a program
// may believe it frames its own body, which then reaches the client as it was written.
const std::string HOP_BODY = "4\r\nbody\r\n0\r\n\r\n";

const HopRow HOP_ROWS[] = {
    {"ConnectionKeepAlive", "Connection: keep-alive\r\nContent-Type: text/plain\r\n\r\n",
     "Content-Type: text/plain\r\n\r\n"},
    {"ChunkedCoding", "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
     "Content-Type: text/plain\r\n\r\n"},
    {"EveryHopByHopFieldInAnyCase",
     "connection: x\r\nKEEP-ALIVE: timeout=5\r\ntransfer-encoding: gzip\r\nUpgrade: h2c\r\n"
     "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-Sum\r\nX-Kept: 1\r\n\r\n",
     "X-Kept: 1\r\n\r\n"},
    {"OnlyHopByHopFields", "Connection: close\r\n\r\n", "\r\n"},
    {"BareLineFeedsAndSpacing", "X-A:  1 \nConnection :keep-alive\nTE:\ttrailers\nX-B:2\n\n", "X-A:  1 \nX-B:2\n\n"},
    {"FoldedLineGoesWithItsField", "Connection: keep-alive,\r\n upgrade\r\nX-A: 1\r\n\r\n", "X-A: 1\r\n\r\n"},
    {"StatusStays", "Status: 200 Fine\r\nUpgrade: websocket\r\n\r\n",
     "Status: 200 Fine\r\n\r\n"},
    // Names that only begin like a hop-by-hop field, and such names in values, stay.
    {"LookAlikesStay",
     "Connection-Id: 7\r\nTEX: 1\r\nTrailers: no\r\nX-Note: Connection: close\r\nContent-Length: 17\r\n\r\n",
     "Connection-Id: 7\r\nTEX: 1\r\nTrailers: no\r\nX-Note: Connection: close\r\nContent-Length: 17\r\n\r\n"},
};

class CgiOutputHopByHop : public CgiOutput, public ::testing::WithParamInterface<HopRow> {};

TEST_P(CgiOutputHopByHop, DropsTheProgramsOwnFraming)
{
    const HopRow& row = GetParam();
    for (size_t piece : {size_t{0}, size_t{1}}) {
        fresh_records();
        program_writes(row.block + HOP_BODY, piece);
        EXPECT_FALSE(held());
        EXPECT_EQ(sent(), EARLIER + CGI_PROVISIONAL_STATUS + CLOSE_LINE + row.relayed_block + HOP_BODY)
            << "piece " << piece;
    }
    // A reply to HEAD ends with the same head.
    fresh_records();
    char head_method[] = "HEAD";
    hc->request_info.request_method = head_method;
    program_writes(row.block + HOP_BODY);
    EXPECT_EQ(sent(), EARLIER + CGI_PROVISIONAL_STATUS + CLOSE_LINE + row.relayed_block);
}

INSTANTIATE_TEST_SUITE_P(Rows, CgiOutputHopByHop, ::testing::ValuesIn(HOP_ROWS),
                         [](const ::testing::TestParamInfo<HopRow>& info) { return info.param.name; });

TEST_F(CgiOutput, HoldsOutputUntilTheHeaderBlockEnds)
{
    const std::string line = "Content-Type: text/plain\r\n";
    program_writes(line);
    EXPECT_TRUE(held());
    // One byte short of the limit, a blank line could still end a block that fits.
    std::string rest(CGI_MAX_HEADER_BLOCK - 1 - line.size(), 'a');
    program_writes(rest);
    EXPECT_TRUE(held());
    EXPECT_EQ(sent(), EARLIER + CGI_PROVISIONAL_STATUS + CLOSE_LINE + line + rest);
}

struct RefuseRow {
    const char* name;
    std::string output;
};

void PrintTo(const RefuseRow& row, std::ostream* os) { *os << row.name; }

const RefuseRow REFUSE_ROWS[] = {
    {"ControlByteInAHeader", "X-Bad:\x0bvalue\r\n\r\nbody"},
    {"ShortStatus", "Status: 4\r\n\r\n"},
    {"StatusNotDigits", "Status: abc\r\n\r\n"},
    {"EmptyStatus", "Status:\r\n\r\n"},
    // Only a code a client can frame a reply by reaches the status line.
    {"StatusOfFiveDigits", "Status: 99999\r\n\r\n"},
    {"StatusOfFourDigits", "Status: 4040\r\n\r\n"},
    {"StatusZero", "Status: 000\r\n\r\n"},
    {"StatusBelowRange", "Status: 099 Low\r\n\r\n"},
    {"StatusAboveRange", "Status: 600 High\r\n\r\n"},
    // An interim status is no final reply: the client would wait for one after it.
    {"StatusContinue", "Status: 100\r\n\r\nbody"},
    {"StatusSwitchingProtocols", "Status: 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"},
    {"StatusEarlyHints", "Status: 103\r\nLink: </s.css>\r\n\r\n"},
    {"StatusLastInterim", "Status: 199\r\n\r\n"},
    {"StatusDigitsThenText", "Status: 200OK\r\n\r\n"},
    {"OversizedBlock", "X-Big: " + std::string(CGI_MAX_HEADER_BLOCK, 'b') + "\r\n\r\n"},
    {"LoneCarriageReturn", "X-A: 1\r\rX-B: 2\r\n\r\n"},
    {"LateBlankLine", std::string(CGI_MAX_HEADER_BLOCK + 100, 'c') + "\n\r\n"},
    {"LateControlByte", std::string(CGI_MAX_HEADER_BLOCK + 100, 'c') + "\x01"},
    // Held output is bounded: past the limit no block can end, so nothing more is awaited.
    {"NoBlankLineUpToTheLimit", std::string(CGI_MAX_HEADER_BLOCK, 'd')},
    {"LineWithoutEndPastTheLimit", "X-Long: " + std::string(CGI_MAX_HEADER_BLOCK, 'e')},
};

class CgiOutputRefuse : public CgiOutput, public ::testing::WithParamInterface<RefuseRow> {};

TEST_P(CgiOutputRefuse, AnswersFiveHundredAfterWhatWasQueuedBefore)
{
    const RefuseRow& row = GetParam();
    // Whole, and in pieces that cut every line end apart: each search of the held
    // output resumes where the previous one stopped.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{0}}) {
        fresh_records();
        program_writes(row.output, piece);
        EXPECT_FALSE(held()) << "piece " << piece;
    }
    std::string out = sent();
    ASSERT_EQ(out.compare(0, EARLIER.size(), EARLIER), 0) << "earlier bytes must stay";
    std::string reply = out.substr(EARLIER.size());
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    std::string quoted = "CGI program sent malformed headers: [HTTP/1.1 200 OK\r\n" + row.output.substr(0, 20);
    EXPECT_NE(reply.find(quoted), std::string::npos) << reply;
    EXPECT_EQ(hc->request_info.status_code, 0) << "the request was finished";
    EXPECT_TRUE(link->flags & CONN_CLOSE_NOW);
    EXPECT_EQ(link->user_data, nullptr);

    // Later output of the program has nowhere to go.
    program_writes("more");
    EXPECT_EQ(sent(), out);
}

INSTANTIATE_TEST_SUITE_P(Rows, CgiOutputRefuse, ::testing::ValuesIn(REFUSE_ROWS),
                         [](const ::testing::TestParamInfo<RefuseRow>& info) { return info.param.name; });

// The client's connection is marked to close (it ended its input in the middle of the
// body), or the client ended its input after the whole request, while or after the
// header block is awaited: the request ends at once, taking the link with it; what this
// request still holds goes, what was queued before it stays.
TEST_F(CgiOutput, ClientThatLeavesEndsTheRequest)
{
    struct Row {
        const char* name;
        std::string output;
        std::string left_queued;
    };
    const Row rows[] = {
        {"WhileHeld", "Content-Type: text/plain\r\n", EARLIER},
        {"WhileStreaming", "Status: 201\r\n\r\nbody",
         EARLIER + "HTTP/1.1 201 OK\r\n" + CLOSE_LINE + "Status: 201\r\n\r\nbody"},
    };
    for (uint32_t leaving : {uint32_t{CONN_CLOSE_WHEN_SENT}, uint32_t{CONN_PEER_CLOSED}}) {
        for (const Row& row : rows) {
            const std::string name = std::string(row.name) + " flag " + std::to_string(leaving);
            fresh_records();
            program_writes(row.output);
            end_cgi_with_client(hc);
            EXPECT_TRUE(link->user_data != nullptr) << name << ": the client has not left yet";
            client->flags |= leaving;
            end_cgi_with_client(hc);
            EXPECT_EQ(sent(), row.left_queued) << name;
            EXPECT_FALSE(held()) << name;
            EXPECT_TRUE(client->flags & (CONN_CLOSE_WHEN_SENT | CONN_CLOSE_NOW)) << name;
            EXPECT_TRUE(link->flags & CONN_CLOSE_NOW) << name;
            EXPECT_EQ(link->user_data, nullptr) << name;
            EXPECT_EQ(hc->endpoint_kind, ENDPOINT_NONE) << name;
        }
    }
}

// A reply that ends with its head (a 304, any reply to HEAD) ends the request there: what
// the program writes after the head goes nowhere, and its link closes, which ends the
// program. A 304's head says what the connection does, as any 304's does, and drops the
// length of a body that does not follow; a reply to HEAD keeps the close its head says.
TEST_F(CgiOutput, ReplyThatEndsWithItsHeadEndsTheRequest)
{
    const std::string not_modified = "Status: 304\r\nETag: \"v1\"\r\nContent-Length: 9\r\n\r\ncgi body\n";
    const std::string ok = "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\ncgi body\n";
    struct Row {
        const char* name;
        const char* method;
        int keep_alive;  // the connection's decision as intake left it
        std::string output;
        std::string reply;
        bool closes;
    };
    const Row rows[] = {
        {"NotModifiedOnAKeptConnection", "GET", 1, not_modified,
         "HTTP/1.1 304 OK\r\nStatus: 304\r\nETag: \"v1\"\r\n\r\n", false},
        {"NotModifiedOnAClosingConnection", "GET", 0, not_modified,
         "HTTP/1.1 304 OK\r\n" + CLOSE_LINE + "Status: 304\r\nETag: \"v1\"\r\n\r\n", true},
        {"NotModifiedToHead", "HEAD", 1, not_modified,
         "HTTP/1.1 304 OK\r\nStatus: 304\r\nETag: \"v1\"\r\n\r\n", false},
        {"Head", "HEAD", 1, ok, "HTTP/1.1 200 OK\r\n" + CLOSE_LINE + "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\n",
         true},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            const std::string name = std::string(row.name) + " piece " + std::to_string(piece);
            fresh_records();
            char method[8];
            snprintf(method, sizeof method, "%s", row.method);
            char version[] = "1.1";
            hc->request_info.request_method = method;
            hc->request_info.http_version = version;
            hc->keep_alive = row.keep_alive;
            program_writes(row.output, piece);
            EXPECT_EQ(sent(), EARLIER + row.reply) << name;
            EXPECT_FALSE(held()) << name;
            EXPECT_EQ((client->flags & (CONN_CLOSE_WHEN_SENT | CONN_CLOSE_NOW)) != 0, row.closes) << name;
            EXPECT_TRUE(link->flags & CONN_CLOSE_NOW) << name;
            EXPECT_EQ(link->user_data, nullptr) << name;
            EXPECT_EQ(hc->endpoint_kind, ENDPOINT_NONE) << name;
            EXPECT_EQ(hc->request_info.request_method, nullptr) << name << ": the request was finished";
            program_writes("more");
            EXPECT_EQ(sent(), EARLIER + row.reply) << name;
        }
    }
}

TEST_F(CgiOutput, StreamsUnchangedOnceReleased)
{
    program_writes("Status: 200\r\n\r\n");
    program_writes("Status: 500\r\n\r\nlater bytes");
    EXPECT_EQ(sent(), EARLIER + "HTTP/1.1 200 OK\r\n" + CLOSE_LINE + "Status: 200\r\n\r\nStatus: 500\r\n\r\nlater bytes");
    EXPECT_EQ(link->recv_buf.length, 0u);
}

} // namespace
