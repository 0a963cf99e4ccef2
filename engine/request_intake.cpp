// Request intake: the head found, copied, parsed and checked once per request, the
// request routed, then the body fed to what serves it. Requests that follow in the
// buffer (pipelining) are served one after another by a loop, never by recursion.
#include "engine/request_intake.h"

#include <cstdlib>
#include <cstring>

#include "engine/error_reply.h"
#include "engine/http_server.h"
#include "engine/request_end.h"
#include "engine/request_parse.h"
#include "engine/text_helpers.h"
#include "engine/webdav.h"
#include "engine/websocket.h"

static const char CONTINUE_REPLY[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The head copy could not be allocated: nothing can be parsed.
static const int STATUS_NO_MEMORY = 503;

// Answers with an error and closes: after a refusal the place of the next request in the
// byte stream is not known (a body of uncertain framing, a head cut short), so the
// connection must not be read on, and the reply says so.
static void refuse_request(HttpConnection* hc, int status)
{
    hc->net->flags |= CONN_CLOSE_WHEN_SENT;
    send_error_reply(hc, status, nullptr);
}

static bool is_closing(const NetConnection* conn)
{
    return (conn->flags & (CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT)) != 0;
}

uint32_t clamp_content_len(size_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

size_t buffered_body_length(const HttpConnection* hc)
{
    size_t buffered = hc->net->recv_buf.length;
    if (hc->request_info.is_websocket)
        return buffered;
    if (hc->body_left < static_cast<int64_t>(buffered))
        return static_cast<size_t>(hc->body_left);
    return buffered;
}

int64_t body_to_come(const HttpConnection* hc)
{
    // body_left counts the body not yet taken from recv_buf, so what recv_buf holds
    // beyond it has arrived too.
    if (hc->request_info.is_websocket)
        return -static_cast<int64_t>(hc->net->recv_buf.length);
    return hc->body_left - static_cast<int64_t>(hc->net->recv_buf.length);
}

static void take_body_bytes(HttpConnection* hc, size_t n)
{
    buffer_consume(&hc->net->recv_buf, n);
    if (!hc->request_info.is_websocket)
        hc->body_left -= static_cast<int64_t>(n);
}

// The parsed target begins where the sent one does in the second copy of the head, and
// ends, as the request line is cut, at the first blank or line end.
static void keep_target_as_sent(HttpConnection* hc, size_t head_length)
{
    const char* uri = hc->request_info.uri;
    if (uri == nullptr)
        return;
    const size_t start = static_cast<size_t>(uri - hc->request_copy);
    char* sent = hc->request_copy + head_length + start;
    size_t n = 0;
    while (start + n < head_length && sent[n] != ' ' && sent[n] != '\r' && sent[n] != '\n')
        ++n;
    sent[n] = '\0';
    hc->target_as_sent = sent;
}

void take_request_head(HttpConnection* hc)
{
    if (hc->head_length != 0)
        return;
    IoBuffer* in = &hc->net->recv_buf;
    int length = scan_request_head(in->data, in->length, &hc->head_scanned);
    // A datagram is all that will come: without its blank line the whole of it is the
    // head. A line end is added behind it, so that the end of the text that parsing cuts
    // off is that line end and not the datagram's last byte.
    const bool whole_datagram = length == 0 && (hc->net->flags & CONN_DATAGRAM) && in->length > 0;
    if (whole_datagram)
        length = static_cast<int>(in->length);
    if (length <= 0) {
        hc->head_length = length;
        return;
    }
    hc->head_scanned = 0;
    hc->head_started = 0;
    const size_t n = static_cast<size_t>(length);
    const size_t parsed_n = whole_datagram ? n + 1 : n;
    // Parsing decodes the target in place; a second copy of the head (and room for its
    // terminator) keeps it as sent.
    char* copy = static_cast<char*>(std::malloc(2 * parsed_n + 1));
    if (copy == nullptr) {
        hc->head_length = -STATUS_NO_MEMORY;
        return;
    }
    std::memcpy(copy, in->data, n);
    copy[parsed_n - 1] = '\n';
    std::memcpy(copy + parsed_n, copy, parsed_n);
    buffer_consume(in, n);
    hc->request_copy = copy;

    RequestInfo* ri = &hc->request_info;
    int parsed = parse_request_head(copy, static_cast<int>(parsed_n), ri);
    if (parsed < 0) {
        hc->head_length = parsed;
        return;
    }
    keep_target_as_sent(hc, parsed_n);
    int64_t content_length = 0;
    if (!parse_content_length(ri, &content_length)) {
        hc->head_length = -400;
        return;
    }
    hc->head_length = length;
    hc->body_length = content_length;
    hc->expected_length = content_length;
    hc->body_left = content_length;
    ri->content_len = static_cast<uint32_t>(content_length);
}

void send_continue(HttpConnection* hc)
{
    // RFC 9110 10.1.1: an HTTP/1.0 client may not read an interim reply; it sends its
    // body without waiting for one anyway.
    const char* version = hc->request_info.http_version;
    if (version == nullptr || std::strcmp(version, "1.1") != 0)
        return;
    const char* expect = find_header(&hc->request_info, "Expect");
    if (expect != nullptr && compare_nocase(expect, "100-continue") == 0)
        queue_bytes(hc->net, CONTINUE_REPLY, sizeof CONTINUE_REPLY - 1);
}

static void feed_handler(HttpConnection* hc)
{
    RequestInfo* ri = &hc->request_info;
    NetConnection* conn = hc->net;
    size_t body = buffered_body_length(hc);
    ri->content = reinterpret_cast<const unsigned char*>(conn->recv_buf.data);
    ri->content_len = clamp_content_len(body);
    if (hc->server->handler != nullptr) {
        int consumed = hc->server->handler(ri, HTTP_RECV);
        if (consumed < 0)
            conn->flags |= CONN_CLOSE_WHEN_SENT;
        else if (static_cast<uint32_t>(consumed) <= ri->content_len)
            take_body_bytes(hc, static_cast<size_t>(consumed));
    }
    // Only what the handler leaves buffered costs memory: a handler that takes the body
    // as it comes gets a body of any length. Frames have their own limit.
    if (!ri->is_websocket && buffered_body_length(hc) > static_cast<size_t>(MAX_HANDLER_BODY)) {
        hc->endpoint_kind = ENDPOINT_NONE;
        refuse_request(hc, 413);
        return;
    }
    run_handler_when_buffered(hc);
}

// Once the program's link is gone, the body has nowhere to go: it is dropped as it comes
// rather than held until the reply is sent.
static void feed_cgi(HttpConnection* hc)
{
    NetConnection* link = hc->endpoint.link;
    size_t body = buffered_body_length(hc);
    if (body == 0)
        return;
    if (link != nullptr)
        queue_bytes(link, hc->net->recv_buf.data, body);
    take_body_bytes(hc, body);
}

// Hands the buffered body to the request's endpoint. A handler that passes the request
// back has it routed on here, and whatever serves it then takes the body at once, as it
// would have without the handler: the whole body is buffered by then, and no more bytes
// may come to feed it later.
static void feed_body(HttpConnection* hc)
{
    if (hc->endpoint_kind == ENDPOINT_USER) {
        feed_handler(hc);
        if (hc->endpoint_kind == ENDPOINT_USER)
            return;
    }
    if (hc->endpoint_kind == ENDPOINT_CGI)
        feed_cgi(hc);
    else if (hc->endpoint_kind == ENDPOINT_PUT)
        write_put_body(hc);
    else if (hc->endpoint_kind == ENDPOINT_DISCARD)
        discard_body(hc);
    else if (hc->endpoint_kind == ENDPOINT_FILE || hc->endpoint_kind == ENDPOINT_SSI ||
             hc->endpoint_kind == ENDPOINT_DIRECTORY)
        // Nothing reads a body sent with a file request; holding it until the file is
        // sent would let a long body fill memory.
        take_body_bytes(hc, buffered_body_length(hc));
}

// A client may end its input right after its request and still wait for the reply: while
// a file, the handler, a program or an upstream is producing it, the end of the input
// alone does not close the connection; the request's end (or the upstream's) does.
static void mark_output_open(HttpConnection* hc)
{
    const EndpointKind kind = hc->endpoint_kind;
    const bool producing =
        kind == ENDPOINT_FILE || kind == ENDPOINT_USER || kind == ENDPOINT_CGI || kind == ENDPOINT_SSI ||
        kind == ENDPOINT_DIRECTORY || kind == ENDPOINT_PROXY;
    if (hc->head_length > 0 && producing && !hc->request_info.is_websocket)
        hc->net->flags |= CONN_OUTPUT_OPEN;
    else
        hc->net->flags &= ~static_cast<uint32_t>(CONN_OUTPUT_OPEN);
}

// One step of intake for the request at the front of the buffer. Result: true when a
// request was under way in this step (so its end may let the next one start).
static bool intake_step(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    if (hc->endpoint_kind == ENDPOINT_PROXY) {
        // Without the upstream, what the client sends has nowhere to go.
        if (hc->endpoint.link != nullptr)
            forward_buffer(conn, hc->endpoint.link);
        else
            conn->recv_buf.length = 0;
        return false;
    }
    if (hc->head_length == 0) {
        // Once a connection is to close, the bytes behind its last request are not read.
        if (is_closing(conn))
            return false;
        // Bytes that waited behind earlier replies count from when they could be read.
        if (hc->head_started == 0 && conn->recv_buf.length > 0)
            hc->head_started = conn->last_io_time;
        take_request_head(hc);
        if (hc->head_length == 0)
            return false;
        if (hc->head_length < 0) {
            refuse_request(hc, -hc->head_length);
            return true;
        }
        int status = check_request_head(&hc->request_info);
        if (status != 0) {
            refuse_request(hc, status);
            return true;
        }
        decide_keep_alive(hc);
        send_continue(hc);
        route_request(hc, 0);
        // Only a handler that took the request speaks WebSocket on it. A 101 in front of
        // what a file, a challenge or an upstream answers would tell the client to read
        // that reply as frames.
        if (hc->endpoint_kind == ENDPOINT_USER)
            upgrade_if_requested(&hc->request_info);
        mark_output_open(hc);
    }
    feed_body(hc);
    return true;
}

// A next request waits while the replies before it are still largely unsent.
static bool output_is_backed_up(const HttpConnection* hc)
{
    return hc->head_length == 0 && hc->net->send_buf.length > MAX_QUEUED_REPLY_BYTES;
}

bool intake_is_backed_up(const HttpConnection* hc)
{
    const NetConnection* conn = hc->net;
    return output_is_backed_up(hc) || conn->recv_buf.length - buffered_body_length(hc) > MAX_PIPELINED_BYTES;
}

// A peer that sends on without reading its replies is not read until they drain: its
// bytes wait in the system, which makes it wait too. Closing it instead would throw away
// replies already made for it.
void pace_request_input(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    // A WebSocket paces its own input by what its frames' answers leave queued.
    if ((conn->flags & CONN_DATAGRAM) || hc->request_info.is_websocket)
        return;
    if (intake_is_backed_up(hc))
        conn->flags |= CONN_HOLD_INPUT;
    else if (hc->endpoint_kind != ENDPOINT_CGI && hc->endpoint_kind != ENDPOINT_PROXY)
        conn->flags &= ~static_cast<uint32_t>(CONN_HOLD_INPUT);
}

void handle_request_bytes(HttpConnection* hc)
{
    // finish_request of a kept-alive request comes back here; the loop below already
    // runs, and takes the next request when the current call returns.
    if (hc->in_intake)
        return;
    hc->in_intake = 1;
    NetConnection* conn = hc->net;
    for (;;) {
        if (output_is_backed_up(hc))
            break;
        bool served = intake_step(hc);
        if (!served || hc->head_length != 0 || is_closing(conn) || conn->recv_buf.length == 0)
            break;
    }
    pace_request_input(hc);
    // Requests held back behind unsent replies are still owed their own replies, even
    // when the peer ends its input now.
    if (output_is_backed_up(hc) && conn->recv_buf.length > 0)
        conn->flags |= CONN_OUTPUT_OPEN;
    // Input has ended and no request is open: what is left can never become one.
    if ((conn->flags & CONN_PEER_CLOSED) && hc->head_length == 0 && !output_is_backed_up(hc) && !is_closing(conn))
        conn->flags |= conn->send_buf.length > 0 ? CONN_CLOSE_WHEN_SENT : CONN_CLOSE_NOW;
    hc->in_intake = 0;
}

int head_is_overdue(const HttpConnection* hc, int64_t now)
{
    return hc->head_length == 0 && hc->head_started != 0 && now - hc->head_started > REQUEST_HEAD_SECONDS;
}

int64_t body_deadline(const BodyClock* clock, int64_t received)
{
    return clock->started + clock->held + BODY_GRACE_SECONDS + received / MIN_BODY_BYTES_PER_SECOND;
}

void body_clock_tick(BodyClock* clock, int64_t now, int held)
{
    if (clock->started == 0) {
        clock->started = now;
        clock->held = 0;
    } else if ((clock->was_held || held) && now > clock->checked) {
        // Which part of the time between two passes the input was held is not known: the
        // client is given all of it rather than charged for time it could not send in.
        clock->held += now - clock->checked;
    }
    clock->checked = now;
    clock->was_held = held;
}

// Body bytes are still to come. A WebSocket's frames are no body: they come as the peer
// likes. What the head announced counts, not expected_length, which a file reply or an
// upload reuses for what it has left to move.
static bool body_is_awaited(const HttpConnection* hc)
{
    return hc->head_length > 0 && !hc->request_info.is_websocket && body_to_come(hc) > 0;
}

int body_is_overdue(HttpConnection* hc, int64_t now)
{
    if (!body_is_awaited(hc)) {
        std::memset(&hc->body_clock, 0, sizeof hc->body_clock);
        return 0;
    }
    body_clock_tick(&hc->body_clock, now, (hc->net->flags & CONN_HOLD_INPUT) != 0);
    return now > body_deadline(&hc->body_clock, hc->bytes_received - hc->head_length) ? 1 : 0;
}

void check_ended_input(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    const uint32_t waiting = CONN_PEER_CLOSED | CONN_OUTPUT_OPEN;
    // A file needs no body; an upstream is handed the end of the input and decides.
    if ((conn->flags & waiting) != waiting || hc->endpoint_kind == ENDPOINT_FILE ||
        hc->endpoint_kind == ENDPOINT_PROXY)
        return;
    if (body_to_come(hc) <= 0)
        return;
    conn->flags &= ~static_cast<uint32_t>(CONN_OUTPUT_OPEN);
    conn->flags |= conn->send_buf.length > 0 ? CONN_CLOSE_WHEN_SENT : CONN_CLOSE_NOW;
}

void resume_request_bytes(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    if (hc->head_length != 0 || conn->recv_buf.length == 0 || is_closing(conn) || output_is_backed_up(hc))
        return;
    handle_request_bytes(hc);
}

void handle_datagram_request(NetConnection* conn)
{
    HttpConnection hc;
    std::memset(&hc, 0, sizeof hc);
    hc.net = conn;
    hc.server = reinterpret_cast<HttpServer*>(conn->manager);
    hc.request_info.server_data = conn->manager->server_data;
    // The whole datagram has arrived: a head and its body are complete at once.
    hc.bytes_received = static_cast<int64_t>(conn->recv_buf.length);
    handle_request_bytes(&hc);
    // Nothing outlives the datagram's records: a request still open is ended now.
    if (hc.head_length != 0 || hc.endpoint_kind != ENDPOINT_NONE)
        finish_request(&hc);
    std::free(hc.request_copy);
}
