// The engine test driver: one engine server made from name=value option arguments,
// polled until the process is killed. Its first line of output is the bound port of
// the first listener, so a test can start it with listening_port=127.0.0.1:0.
//
//   engine_server [--handler MODE] [--threads 2] [--idle-seconds N] [--listing-mib N] name=value...
//
// Handler modes:
//   echo  every request is answered 200 with one chunk naming its method, uri, query,
//         version, header count and body length, one "name=value" line each.
//   ws-echo  every WebSocket frame is sent back with its opcode, a ping answered with a
//         pong carrying its payload; plain requests get the echo mode's answer.
//   ws-close  every WebSocket frame is answered with a close frame (status 1003), as the
//         machine API answers them; plain requests get the echo mode's answer.
//   ws-push  every upgraded client is sent a text frame "push N" every 100 ms or so,
//         whatever it sends; its frames are taken without answer, but for a close frame,
//         answered with a close frame. Plain requests get the echo mode's answer.
//   fixed every request is answered 200 with the same JSON body of about 400 bytes, sent
//         as the machine API sends its "about" document (status, Content-Type, one
//         chunk); the benchmark's peers serve the same bytes.
//   raw-head  every request is answered with a head and body the handler writes itself
//         with reply_printf ("HTTP/1.1 200 OK", "Content-Length: 5", then "hello"), as
//         the reply calls allow: the engine does not see where that head ends.
//   pass  every request is allowed and handed back to the engine's own services, its
//         body left in the buffer for them.
//   sink  body bytes are consumed as they arrive (HTTP_RECV), as the machine API does;
//         every request is answered 200 with one chunk "received=N" counting them.
//   slow-sink  as sink, but each piece of body takes the handler a moment, as it does a
//         handler that stores or checks what it receives: a fast sender outpaces it.
// --threads 2 makes a second server that shares the first one's listener and polls it
// on a thread of its own, as the machine API does.
// --idle-seconds N closes idle connections after N seconds instead of the engine's
// limit, so that a test can reach the limit without waiting for it. It is no engine
// option: the program's own servers keep the engine's limit.
// --listing-mib N lets the listings of each server hold N MiB instead of the engine's
// bound, so that a test can reach it with a few clients; no engine option either.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/access_list.h"
#include "engine/directory_listing.h"
#include "engine/engine.h"
#include "engine/websocket.h"
#include "engine/ws_frame.h"
#include "platform/clock.h"

static int poll_milliseconds = 200;
// The ws-push mode's frame interval, and its passes: short enough to keep to it.
static const int64_t PUSH_INTERVAL_MS = 100;
static const int PUSH_POLL_MILLISECONDS = 20;
static const int ECHO_TEXT_SIZE = 20000;
// The fixed body: eleven string members of this value length, then "end".
static const int FIXED_MEMBERS = 11;
static const int FIXED_VALUE_LENGTH = 20;
static const int FIXED_BODY_SIZE = 1024;

static char fixed_body[FIXED_BODY_SIZE];
static size_t fixed_body_length = 0;

// A 200 reply whose body is the n bytes of text; the request is done.
static int reply_text(RequestInfo* request, const char* text, int n)
{
    reply_status(request, 200);
    reply_header(request, "Content-Type", "text/plain");
    reply_send_chunk(request, text, static_cast<size_t>(n));
    return 1;
}

static int echo_handler(RequestInfo* request, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST: {
        char text[ECHO_TEXT_SIZE];
        int n = format_bounded(text, sizeof text,
                               "method=%s\nuri=%s\nquery=%s\nversion=%s\nheaders=%d\nbody=%u\n",
                               request->request_method, request->uri,
                               request->query_string != nullptr ? request->query_string : "-",
                               request->http_version, request->num_headers, request->content_len);
        return reply_text(request, text, n);
    }
    default:
        return 0;
    }
}

static int ws_echo_handler(RequestInfo* request, int event)
{
    if (event != HTTP_REQUEST || !request->is_websocket)
        return echo_handler(request, event);
    int opcode = request->websocket_bits & 0x0F;
    if (opcode == WS_OPCODE_PING)
        opcode = WS_OPCODE_PONG;
    ws_send_frame(request, opcode, request->content, request->content_len);
    return 1;
}

static int ws_close_handler(RequestInfo* request, int event)
{
    if (event != HTTP_REQUEST || !request->is_websocket)
        return echo_handler(request, event);
    static const unsigned char unsupported_data[2] = {0x03, 0xEB};
    ws_send_frame(request, WS_OPCODE_CLOSE, unsupported_data, sizeof unsupported_data);
    return 1;
}

static int ws_push_handler(RequestInfo* request, int event)
{
    if (!request->is_websocket)
        return echo_handler(request, event);
    if (event == HTTP_POLL) {
        // The count and the time of the last push live in the connection's handler
        // word: the time in milliseconds above, the count in the low 16 bits.
        uintptr_t word = reinterpret_cast<uintptr_t>(request->handler_data);
        int64_t now = monotonic_milliseconds();
        int64_t last = static_cast<int64_t>(word >> 16);
        if (word != 0 && now - last < PUSH_INTERVAL_MS)
            return 0;
        unsigned count = static_cast<unsigned>(word & 0xFFFF) + 1;
        char text[32];
        int n = format_bounded(text, sizeof text, "push %u", count);
        ws_send_frame(request, 1, text, static_cast<uint32_t>(n));
        request->handler_data = reinterpret_cast<void*>((static_cast<uintptr_t>(now) << 16) | (count & 0xFFFF));
        return 0;
    }
    if (event == HTTP_REQUEST && (request->websocket_bits & 0x0F) == WS_OPCODE_CLOSE)
        ws_send_frame(request, WS_OPCODE_CLOSE, request->content, request->content_len);
    return event == HTTP_REQUEST ? 1 : 0;
}

static void make_fixed_body()
{
    char value[FIXED_VALUE_LENGTH + 1];
    std::memset(value, 'v', FIXED_VALUE_LENGTH);
    value[FIXED_VALUE_LENGTH] = '\0';
    size_t n = static_cast<size_t>(format_bounded(fixed_body, sizeof fixed_body, "{\n"));
    for (int i = 0; i < FIXED_MEMBERS; ++i)
        n += static_cast<size_t>(format_bounded(fixed_body + n, sizeof fixed_body - n,
                                                "    \"key%02d\": \"%s\",\n", i, value));
    n += static_cast<size_t>(format_bounded(fixed_body + n, sizeof fixed_body - n, "    \"end\": true\n}\n"));
    fixed_body_length = n;
}

static int fixed_handler(RequestInfo* request, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST:
        reply_status(request, 200);
        reply_header(request, "Content-Type", "application/json");
        reply_send_chunk(request, fixed_body, fixed_body_length);
        return 1;
    default:
        return 0;
    }
}

static int raw_head_handler(RequestInfo* request, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST:
        reply_printf(request, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        return 1;
    default:
        return 0;
    }
}

static int pass_handler(RequestInfo*, int event)
{
    return event == HTTP_AUTH ? 1 : 0;
}

static int sink_handler(RequestInfo* request, int event)
{
    // The count lives in the request's own handler word, cleared at each request's end.
    uintptr_t received = reinterpret_cast<uintptr_t>(request->handler_data);
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_RECV:
        request->handler_data = reinterpret_cast<void*>(received + request->content_len);
        return static_cast<int>(request->content_len);
    case HTTP_REQUEST: {
        char text[64];
        int n = format_bounded(text, sizeof text, "received=%lu\n", static_cast<unsigned long>(received));
        return reply_text(request, text, n);
    }
    default:
        return 0;
    }
}

// How long the slow-sink handler spends over each piece of body.
static const int SLOW_SINK_MICROSECONDS = 50;

static int slow_sink_handler(RequestInfo* request, int event)
{
    if (event == HTTP_RECV)
        std::this_thread::sleep_for(std::chrono::microseconds(SLOW_SINK_MICROSECONDS));
    return sink_handler(request, event);
}

static void serve_forever(void* arg)
{
    HttpServer* server = static_cast<HttpServer*>(arg);
    for (;;)
        poll_sockets(server, poll_milliseconds);
}

// The port of the first listener in the rewritten listening_port value, whose items are
// "[scheme://][ip:]port[:cert[:ca]]" joined by commas.
static void print_first_port(const HttpServer* server)
{
    const char* value = server->options[OPTION_LISTENING_PORT];
    if (value == nullptr)
        value = "";
    const char* scheme_end = std::strstr(value, "://");
    const char* comma = std::strchr(value, ',');
    if (scheme_end != nullptr && (comma == nullptr || scheme_end < comma))
        value = scheme_end + 3;
    const char* colon = std::strchr(value, ':');
    if (colon != nullptr && (comma == nullptr || colon < comma))
        value = colon + 1;
    std::printf("%.*s\n", static_cast<int>(std::strspn(value, "0123456789")), value);
}

// One warning on standard error for each access list item written with bits below its
// prefix, once at start: the item is taken as its network, which may surprise its writer.
static void warn_of_loose_access_items(const HttpServer* server)
{
    LooseAccessItem loose;
    for (const char* at = server->options[OPTION_ACCESS_CONTROL_LIST]; find_loose_access_item(at, &loose) != 0;
         at = loose.rest) {
        const uint32_t n = loose.network;
        std::fprintf(stderr,
                     "warning: access_control_list item \"%.*s\" has address bits below its prefix; "
                     "taken as %c%u.%u.%u.%u/%u\n",
                     static_cast<int>(loose.length), loose.item, loose.item[0], n >> 24, (n >> 16) & 0xffu,
                     (n >> 8) & 0xffu, n & 0xffu, loose.prefix_length);
    }
}

int main(int argc, char** argv)
{
    EventHandler handler = nullptr;
    int threads = 1;
    int64_t idle_seconds = IDLE_CLOSE_SECONDS;
    size_t listing_bytes_limit = LISTING_BYTES_LIMIT;
    HttpServer* server = nullptr;
    const char* options[64];
    int num_options = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--handler") == 0 && i + 1 < argc) {
            const char* mode = argv[++i];
            if (std::strcmp(mode, "echo") == 0) {
                handler = echo_handler;
            } else if (std::strcmp(mode, "ws-echo") == 0) {
                handler = ws_echo_handler;
            } else if (std::strcmp(mode, "ws-close") == 0) {
                handler = ws_close_handler;
            } else if (std::strcmp(mode, "ws-push") == 0) {
                handler = ws_push_handler;
                poll_milliseconds = PUSH_POLL_MILLISECONDS;
            } else if (std::strcmp(mode, "sink") == 0) {
                handler = sink_handler;
            } else if (std::strcmp(mode, "slow-sink") == 0) {
                handler = slow_sink_handler;
            } else if (std::strcmp(mode, "raw-head") == 0) {
                handler = raw_head_handler;
            } else if (std::strcmp(mode, "pass") == 0) {
                handler = pass_handler;
            } else if (std::strcmp(mode, "fixed") == 0) {
                make_fixed_body();
                handler = fixed_handler;
            } else {
                std::fprintf(stderr, "unknown handler mode %s\n", mode);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) {
            idle_seconds = std::atoll(argv[++i]);
        } else if (std::strcmp(argv[i], "--listing-mib") == 0 && i + 1 < argc) {
            listing_bytes_limit = std::strtoull(argv[++i], nullptr, 10) << 20;
        } else if (num_options < 64) {
            options[num_options++] = argv[i];
        }
    }
    server = new_http_server(nullptr, handler);
    if (server == nullptr)
        return 1;
    server->idle_close_seconds = idle_seconds;
    server->listing_bytes_limit = listing_bytes_limit;
    for (int i = 0; i < num_options; ++i) {
        char name[256];
        const char* eq = std::strchr(options[i], '=');
        if (eq == nullptr || static_cast<size_t>(eq - options[i]) >= sizeof name) {
            std::fprintf(stderr, "not an option: %s\n", options[i]);
            return 2;
        }
        std::memcpy(name, options[i], static_cast<size_t>(eq - options[i]));
        name[eq - options[i]] = '\0';
        const char* error = apply_option(server, name, eq + 1);
        if (error != nullptr) {
            std::fprintf(stderr, "%s: %s\n", name, error);
            return 1;
        }
    }
    warn_of_loose_access_items(server);
    print_first_port(server);
    std::fflush(stdout);
    if (threads > 1) {
        HttpServer* second = new_http_server(nullptr, handler);
        if (second == nullptr)
            return 1;
        second->idle_close_seconds = idle_seconds;
        second->listing_bytes_limit = listing_bytes_limit;
        for (int i = 0; i < NUM_OPTIONS; ++i)
            if (i != OPTION_LISTENING_PORT && server->options[i] != nullptr)
                apply_option(second, option_table[i].name, server->options[i]);
        share_listeners(server, second);
        start_worker_thread(serve_forever, second);
    }
    serve_forever(server);
    return 0;
}
