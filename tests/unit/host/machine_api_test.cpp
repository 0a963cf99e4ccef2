#include "engine/engine.h"
#include "engine/request_intake.h"
#include "host/app_globals.h"
#include "service/api_documents.h"
#include "service/machine_api.h"
#include "service/machine_api_handler.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTextCodec>

#include <QMutex>
#include <QRegularExpression>
#include <QString>
#include <QSet>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ioLimitMs = 5000;

// Serve threads are never stopped, as in the program: once the results are printed the
// test ends the process at once, as the program does, instead of running exit-time
// destructors of globals (the directory globals, Qt's own) under threads still polling.
class EndWithoutExitDestructors : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};

const bool endWithoutExitDestructors = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutExitDestructors);
    return true;
}();

// The globals of a host whose name and paths need every kind of JSON escape.
const char fixtureName[] = "ho\"st\\na\tme\x01\xc3\xa9";
const char fixtureInst[] = "/srv/in\"st\\all\x7f\xe2\x82\xac";

const std::string aboutJson =
    "{\n"
    "    \"Built Date\": \"Dec 19 2016\",\n"
    "    \"Built Revision\": \"2.0.6\",\n"
    "    \"Built Time\": \"13:29:24\",\n"
    "    \"Inst path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac\",\n"
    "    \"bin path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac/bin\",\n"
    "    \"data path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac/data\",\n"
    "    \"lib path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac/rlv26\",\n"
    "    \"name\": \"ho\\\"st\\\\na\\tme\\u0001\xc3\xa9\",\n"
    "    \"resource path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac/qml\",\n"
    "    \"temp path\": \"/tmp/t\\nmp\",\n"
    "    \"xip path\": \"/srv/in\\\"st\\\\all\x7f\xe2\x82\xac/xip\"\n"
    "}\n";
const std::string errorJson = "{\n    \"code\": \"404\"\n}\n";

// A reply as the API sends it over HTTP/1.1; `closes`: the request asked to close, and
// the head says the connection ends after it.
std::string chunked(const char* status, const std::string& body, bool closes = true)
{
    char length[16];
    std::snprintf(length, sizeof length, "%zX", body.size());
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n" +
           (closes ? "Connection: close\r\n" : "") + "\r\n" + length + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The head of a reply alone, as HEAD gets it.
std::string headOf(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

const std::string aboutReply = chunked("200 OK", aboutJson);
const std::string aboutKept = chunked("200 OK", aboutJson, false);
const std::string errorReply = chunked("404 Not Found", errorJson);
const std::string missReply = chunked("404 Not Found", "not found.");
const std::string errorKept = chunked("404 Not Found", errorJson, false);
const std::string missKept = chunked("404 Not Found", "not found.", false);
// HTTP/1.0 knows no chunks: the body goes as it is and ends with the connection.
const std::string aboutHttp10 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + aboutJson;

// One machine API server on 127.0.0.1, polled by a serve thread for the rest of the run.
int serverPort()
{
    static int port = [] {
        const QString inst = QString::fromUtf8(fixtureInst);
        hostName = QString::fromUtf8(fixtureName);
        instDir = QDir(inst);
        binDir = QDir(inst + "/bin");
        libDir = QDir(inst + "/rlv26");
        dataDir = QDir(inst + "/data");
        xipDir = QDir(inst + "/xip");
        resDir = QDir(inst + "/qml");
        tempDir = QDir("/tmp/t\nmp");
        for (QDir* dir : {&instDir, &binDir, &libDir, &dataDir, &xipDir, &resDir, &tempDir})
            dir->absolutePath();
        HttpServer* server = new_http_server(const_cast<char*>("1"), onMachineApiEvent);
        if (apply_option(server, "listening_port", "127.0.0.1:0") != nullptr)
            return 0;
        // The serve thread logs its id at once; the program has long set up Qt's locale
        // codec by then (its start-up log), so do the same before the thread starts, rather
        // than have two threads race into that set-up.
        QTextCodec::codecForLocale();
        start_worker_thread(serveLoop, server);
        const char* bound = server->options[OPTION_LISTENING_PORT];
        const char* colon = std::strrchr(bound, ':');
        return std::atoi(colon ? colon + 1 : bound);
    }();
    return port;
}

// Sends raw bytes on a fresh connection and reads until the server closes it.
std::string exchange(const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(serverPort()));
    if (!socket.waitForConnected(ioLimitMs))
        return "(no connection)";
    socket.write(request);
    socket.waitForBytesWritten(ioLimitMs);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(ioLimitMs))
        reply += socket.readAll();
    reply += socket.readAll();
    return reply.toStdString();
}

std::string get(const char* uri, const char* method = "GET")
{
    return exchange(QByteArray(method) + " " + uri + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
}

struct RouteRow {
    const char* name;
    const char* uri;
    const std::string* reply;
};

class Route : public ::testing::TestWithParam<RouteRow> {};

TEST_P(Route, Row)
{
    EXPECT_EQ(*GetParam().reply, get(GetParam().uri)) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(Rows, Route, ::testing::Values(
    RouteRow{"about", "/api/v1/json/machine/about", &aboutReply},
    RouteRow{"upper_v", "/api/V1/json/machine/about", &aboutReply},
    RouteRow{"trailing_slash", "/api/v1/json/machine/about/", &aboutReply},
    RouteRow{"prefix_in_rest", "/api/v1/json/foo/machine/about", &aboutReply},
    RouteRow{"about_not_anchored_at_start", "/api/v1/json/xmachine/about", &aboutReply},
    RouteRow{"query_cut_off", "/api/v1/json/machine/about?x=1", &aboutReply},
    RouteRow{"escaped_slash", "/api/v1/json/machine%2Fabout", &aboutReply},
    RouteRow{"about_extra", "/api/v1/json/machine/about/extra", &errorReply},
    RouteRow{"status", "/api/v1/json/status", &errorReply},
    RouteRow{"version_2", "/api/v2/json/machine/about", &missReply},
    RouteRow{"version_01", "/api/v01/json/machine/about", &missReply},
    RouteRow{"kind_upper_case", "/api/v1/JSON/machine/about", &missReply},
    RouteRow{"kind_xml", "/api/v1/xml/machine/about", &missReply},
    RouteRow{"empty_rest", "/api/v1/json/", &missReply},
    RouteRow{"root", "/", &missReply},
    RouteRow{"bare_about", "/machine/about", &missReply}),
    [](const ::testing::TestParamInfo<RouteRow>& info) { return info.param.name; });

TEST(MachineApi, EveryMethodGetsWhatGetGets)
{
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PROPFIND", "MKCOL"})
        EXPECT_EQ(aboutReply, get("/api/v1/json/machine/about", method)) << method;
    EXPECT_EQ(headOf(aboutReply), get("/api/v1/json/machine/about", "HEAD")) << "HEAD gets the head alone";
}

TEST(MachineApi, BodyIsDroppedAndTheReplyUnchanged)
{
    const QByteArray body(200000, 'b');
    EXPECT_EQ(aboutReply, exchange("POST /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
}

TEST(MachineApi, BodyLargerThanTheEngineHoldsIsDroppedToo)
{
    // The handler drops body bytes as they come, so the engine never holds the body and
    // its limit on held bodies does not apply.
    const QByteArray body(MAX_HANDLER_BODY + 4 * 1024 * 1024, 'b');
    EXPECT_EQ(aboutReply, exchange("POST /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
}

TEST(MachineApi, KeepAliveRequestsGetOneReplyEach)
{
    const QByteArray one = "GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\n\r\n";
    const QByteArray last = "GET /nothing HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(aboutKept + aboutKept + missReply, exchange(one + one + last));
}

TEST(MachineApi, Http10GetsTheBodyUnchunkedAndTheConnectionCloses)
{
    EXPECT_EQ(aboutHttp10, exchange("GET /api/v1/json/machine/about HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(aboutHttp10, exchange("GET /api/v1/json/machine/about HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

// One Host field or none is served; a second one, in any letter case, is refused before
// the handler sees the request.
TEST(MachineApi, SecondHostFieldIsRefused)
{
    const QByteArray about = "GET /api/v1/json/machine/about HTTP/1.1\r\n";
    EXPECT_EQ(aboutReply, exchange(about + "host: m:9355\r\nConnection: close\r\n\r\n"));
    for (const char* hosts : {"Host: m\r\nHost: n\r\n", "Host: m\r\nhost: m\r\n", "HOST: m\r\nX-A: b\r\nhost: n\r\n"}) {
        const std::string reply = exchange(about + hosts + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 400 ") << hosts;
    }
}

const QByteArray wsUpgrade =
    "GET /api/v1/json/machine/about HTTP/1.1\r\nHost: m\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// What follows the 101 reply's head, or "(no 101)".
std::string afterHandshake(const std::string& reply)
{
    if (reply.find("HTTP/1.1 101 Switching Protocols\r\n") != 0 ||
        reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") == std::string::npos)
        return "(no 101)";
    const size_t headEnd = reply.find("\r\n\r\n");
    return headEnd == std::string::npos ? "(no 101)" : reply.substr(headEnd + 4);
}

// Each frame gets the close frame alone, then the engine closes the connection: a whole
// frame, and one that is never finished (its header is enough), whatever length it
// announces. Bytes short of a header get nothing yet.
struct WsRow {
    const char* name;
    QByteArray sent;
};

class WebSocketFrame : public ::testing::TestWithParam<WsRow> {};

TEST_P(WebSocketFrame, GetsAnUnsupportedDataCloseAndNoHttpText)
{
    EXPECT_EQ(std::string("\x88\x02\x03\xEB", 4), afterHandshake(exchange(wsUpgrade + GetParam().sent)));
}

INSTANTIATE_TEST_SUITE_P(Rows, WebSocketFrame, ::testing::Values(
    // A masked text frame "hi" (mask 01 02 03 04).
    WsRow{"whole", QByteArray("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)},
    WsRow{"whole_then_more", QByteArray("\x81\x82\x01\x02\x03\x04\x69\x6b\x81\x80\x01\x02\x03\x04", 14)},
    // 16 MiB less a little announced, a few bytes sent.
    WsRow{"unfinished", QByteArray("\x82\xFF\x00\x00\x00\x00\x00\xFF\xFF\x00\x01\x02\x03\x04" "abc", 17)},
    // 65535 announced, none sent.
    WsRow{"header_alone", QByteArray("\x82\xFE\xFF\xFF\x01\x02\x03\x04", 8)},
    // Over the engine's limit for a frame it holds.
    WsRow{"over_the_limit", QByteArray("\x82\xFF\x00\x00\x00\x00\x10\x00\x00\x00\x01\x02\x03\x04", 14)}),
    [](const ::testing::TestParamInfo<WsRow>& info) { return info.param.name; });

TEST(MachineApi, DocumentsAsText)
{
    EXPECT_EQ(errorJson, jsonText(errorObject()).toStdString());
    EXPECT_EQ(22u, jsonText(errorObject()).size());
    serverPort();  // settles the fixture globals
    EXPECT_EQ(aboutJson, jsonText(aboutObject()).toStdString());
}

// Two servers sharing one listener, as the program runs them, with the handler wrapped to
// note which thread served each request.
QMutex servingLock;
QSet<Qt::HANDLE> servingThreads;

int recordingHandler(RequestInfo* request, int event)
{
    if (event == HTTP_REQUEST) {
        QMutexLocker lock(&servingLock);
        servingThreads.insert(QThread::currentThreadId());
    }
    return onMachineApiEvent(request, event);
}

TEST(MachineApi, TwoServeThreadsShareTheClientsAndAnswerAlike)
{
    serverPort();  // settles the fixture globals
    HttpServer* first = new_http_server(const_cast<char*>("1"), recordingHandler);
    HttpServer* second = new_http_server(const_cast<char*>("2"), recordingHandler);
    ASSERT_EQ(nullptr, apply_option(first, "listening_port", "127.0.0.1:0"));
    share_listeners(first, second);
    start_worker_thread(serveLoop, first);
    start_worker_thread(serveLoop, second);
    const char* bound = first->options[OPTION_LISTENING_PORT];
    const quint16 port = static_cast<quint16>(std::atoi(std::strrchr(bound, ':') + 1));

    constexpr int clients = 20;
    constexpr int requestsEach = 50;
    std::vector<int> good(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([c, port, &good] {
            for (int r = 0; r < requestsEach; ++r) {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                if (!socket.waitForConnected(ioLimitMs))
                    return;
                socket.write("GET /api/v1/json/machine/about HTTP/1.0\r\n\r\n");
                QByteArray reply;
                while (socket.waitForReadyRead(ioLimitMs))
                    reply += socket.readAll();
                if (reply.toStdString() == aboutHttp10)
                    ++good[c];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int c = 0; c < clients; ++c)
        EXPECT_EQ(requestsEach, good[c]) << "client " << c;
    QMutexLocker lock(&servingLock);
    EXPECT_EQ(2, servingThreads.size());
}

// The router's decision, as the API's two patterns define it, on the URI the handler
// was given (after the engine's decoding and cleaning).
const std::string* referenceReply(const char* uri)
{
    static const QRegularExpression api(QStringLiteral("^/api/[Vv](\\d+)/(json)/(.+)/?\\z"),
                                        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression about(QStringLiteral("machine/about/?\\z"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = api.match(QString::fromUtf8(uri));
    if (!match.hasMatch() || match.captured(1) != QLatin1String("1") || match.captured(2) != QLatin1String("json"))
        return &missKept;
    return about.match(match.captured(3)).hasMatch() ? &aboutKept : &errorKept;
}

QMutex referenceLock;
const std::string* expectedReply = nullptr;

int referenceHandler(RequestInfo* request, int event)
{
    if (event == HTTP_REQUEST && !request->is_websocket) {
        QMutexLocker lock(&referenceLock);
        expectedReply = referenceReply(request->uri ? request->uri : "");
    }
    return onMachineApiEvent(request, event);
}

TEST(MachineApi, RouterAgreesWithThePatternsForEveryUriOfAGrid)
{
    serverPort();  // settles the fixture globals
    HttpServer* server = new_http_server(const_cast<char*>("3"), referenceHandler);
    ASSERT_EQ(nullptr, apply_option(server, "listening_port", "127.0.0.1:0"));
    start_worker_thread(serveLoop, server);
    const char* bound = server->options[OPTION_LISTENING_PORT];
    const quint16 port = static_cast<quint16>(std::atoi(std::strrchr(bound, ':') + 1));

    // Escaped on the wire, so that the handler sees these bytes after decoding: a lone
    // UTF-8 lead byte, an Arabic-Indic digit one. A URI the engine refuses itself (a
    // line end) never reaches the router and ends its connection.
    const char* prefixes[] = {"/api/v", "/api/V", "/api/x", "/API/v", "/api/", "/apiv"};
    const char* versions[] = {"1", "01", "12", "", "1x", "%D9%A1", "2"};
    const char* kinds[] = {"/json/", "/JSON/", "/json", "/xml/", "/json/json/"};
    const char* rests[] = {"", "machine/about", "machine/about/", "xmachine/about", "a/machine/about",
                           "machine/about/extra", "machine/about%0A", "%C3machine/about", "machine/abou",
                           "machine%2Fabout", "status", "Machine/About", "machine/about%C3"};
    QTcpSocket socket;
    for (const char* prefix : prefixes)
        for (const char* version : versions)
            for (const char* kind : kinds)
                for (const char* rest : rests) {
                    const QByteArray uri = QByteArray(prefix) + version + kind + rest;
                    if (socket.state() != QAbstractSocket::ConnectedState) {
                        socket.abort();
                        socket.connectToHost(QHostAddress::LocalHost, port);
                        ASSERT_TRUE(socket.waitForConnected(ioLimitMs));
                    }
                    {
                        QMutexLocker lock(&referenceLock);
                        expectedReply = nullptr;
                    }
                    socket.write("GET " + uri + " HTTP/1.1\r\nHost: m\r\n\r\n");
                    QByteArray reply;
                    while (!reply.endsWith("\r\n0\r\n\r\n") && socket.state() == QAbstractSocket::ConnectedState &&
                           socket.waitForReadyRead(ioLimitMs))
                        reply += socket.readAll();
                    QMutexLocker lock(&referenceLock);
                    if (expectedReply != nullptr)
                        EXPECT_EQ(*expectedReply, reply.toStdString()) << uri.constData();
                    else
                        socket.abort();
                }
}

}  // namespace
