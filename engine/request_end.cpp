// The end of every request: its endpoint closed, its access log line, its storage
// released, the connection reset, then kept alive for the next request or closed.
#include "engine/request_end.h"

#include <cstdlib>
#include <cstring>

#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/request_intake.h"
#include "engine/ssi.h"
#include "engine/text_helpers.h"
#include "engine/webdav.h"
#include "engine/ws_frame.h"
#include "platform/file_write.h"

// Flags that belong to one request and go with it.
static const uint32_t REQUEST_FLAGS = CONN_CLOSE_WHEN_SENT | CONN_HOLD_OUTPUT | CONN_HOLD_INPUT | CONN_CLOSE_NOW |
                                      CONN_HEADERS_ENDED | CONN_CHUNKED_REPLY | CONN_OUTPUT_OPEN |
                                      CONN_AWAIT_ROOM;

// The request's own say, for a request the handler serves or one the engine does.
static int keep_alive_rule(const RequestInfo* request, bool handler_serves)
{
    const char* method = request->request_method;
    if (method == nullptr || request->http_version == nullptr)
        return 0;
    const HttpConnection* hc = connection_of(const_cast<RequestInfo*>(request));
    // A datagram has no next request to keep a connection for.
    if (hc->net != nullptr && (hc->net->flags & CONN_DATAGRAM))
        return 0;
    // The engine's own services keep the connection for the reading methods only.
    const bool reads = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0 ||
                       std::strcmp(method, "OPTIONS") == 0;
    if (!reads && !handler_serves)
        return 0;
    // RFC 9112 9.3: an HTTP/1.1 connection persists unless "close" is listed; an
    // HTTP/1.0 one only when "keep-alive" is.
    if (header_lists_token(request, "Connection", "close"))
        return 0;
    if (std::strcmp(request->http_version, "1.1") == 0)
        return 1;
    return header_lists_token(request, "Connection", "keep-alive");
}

int wants_keep_alive(const RequestInfo* request)
{
    const HttpConnection* hc = connection_of(const_cast<RequestInfo*>(request));
    return keep_alive_rule(request, hc->endpoint_kind == ENDPOINT_USER);
}

void decide_keep_alive(HttpConnection* hc)
{
    // The handler may take any method; should it hand the request back, the engine's own
    // rule applies from then on (must_close), and that can only end the connection.
    hc->keep_alive = keep_alive_rule(&hc->request_info, hc->server->handler != nullptr);
}

// What ends a connection whatever its request asked; each of these only grows.
static bool must_close(const HttpConnection* hc)
{
    const NetConnection* conn = hc->net;
    // What a program or an upstream sends ends with its connection; a body still being
    // written to a file or dropped would be read as the next head. A listing's head goes
    // out while its rows are still to be made: they end with the last chunk.
    if (hc->endpoint_kind != ENDPOINT_NONE && hc->endpoint_kind != ENDPOINT_FILE &&
        hc->endpoint_kind != ENDPOINT_USER && hc->endpoint_kind != ENDPOINT_DIRECTORY)
        return true;
    // A decision to close (a refusal, a negative HTTP_RECV, the peer gone, the close
    // step itself) stands; a datagram has no next request; a WebSocket stream is frames.
    if (conn->flags & (CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT | CONN_DATAGRAM))
        return true;
    if (hc->request_info.is_websocket)
        return true;
    // The engine's own services keep fewer requests' connections than a handler does.
    if (hc->endpoint_kind != ENDPOINT_USER && !keep_alive_rule(&hc->request_info, false))
        return true;
    // Body bytes still to come would be read as the next head.
    const int64_t body = body_to_come(hc);
    if (body > 0)
        return true;
    // A peer whose input has ended sends no next request beyond what is buffered.
    return (conn->flags & CONN_PEER_CLOSED) && body >= 0;
}

// The keep-alive decision as it stands now, and the one place it is cleared: by
// `closes` (a reply whose end the engine cannot tell) or by must_close. Once cleared it
// stays cleared, so a reply whose head said the connection closes is never followed by
// another.
static bool keep_alive_holds(HttpConnection* hc, bool closes)
{
    if (hc->keep_alive && (closes || must_close(hc)))
        hc->keep_alive = 0;
    return hc->keep_alive != 0;
}

int reply_closes_connection(HttpConnection* hc, int ends_with_close)
{
    return keep_alive_holds(hc, ends_with_close != 0) ? 0 : 1;
}

const char* reply_connection_line(HttpConnection* hc, int ends_with_close)
{
    const int closes = reply_closes_connection(hc, ends_with_close);
    if (hc->net->flags & CONN_DATAGRAM)
        return "";
    if (closes)
        return "Connection: close\r\n";
    // An HTTP/1.0 client takes every connection for closing unless told otherwise.
    const char* version = hc->request_info.http_version;
    return version != nullptr && std::strcmp(version, "1.0") == 0 ? "Connection: keep-alive\r\n" : "";
}

void release_link(HttpConnection* hc)
{
    if (hc->endpoint.link != nullptr) {
        hc->endpoint.link->flags |= CONN_CLOSE_NOW;
        hc->endpoint.link->user_data = nullptr;
    }
    hc->endpoint.link = nullptr;
    hc->endpoint_kind = ENDPOINT_NONE;
}

static void close_endpoint(HttpConnection* hc)
{
    switch (hc->endpoint_kind) {
    case ENDPOINT_FILE:
        close_file(static_cast<int>(hc->endpoint.fd));
        break;
    case ENDPOINT_SSI:
        close_ssi_job(hc->endpoint.ssi);
        break;
    case ENDPOINT_PUT:
        // The upload did not complete: the target keeps what it held.
        abandon_put(hc->endpoint.put);
        break;
    case ENDPOINT_DIRECTORY:
        close_directory_reply(hc->endpoint.directory);
        break;
    case ENDPOINT_CGI:
    case ENDPOINT_PROXY:
        release_link(hc);
        break;
    default:
        break;
    }
}

// Keeps exactly the bytes after this request's body; a connection that closes keeps
// nothing. The poll loop's datagram storage is left as it is.
static void release_request_bytes(HttpConnection* hc, bool keep)
{
    IoBuffer* in = &hc->net->recv_buf;
    if (hc->net->flags & CONN_DATAGRAM)
        return;
    if (!keep)
        in->length = 0;
    else if (hc->body_left > 0)
        buffer_consume(in, static_cast<size_t>(hc->body_left));
    if (in->length == 0 && in->data != nullptr) {
        std::free(in->data);
        in->data = nullptr;
        in->capacity = 0;
    }
}

int64_t input_to_come(const HttpConnection* hc)
{
    const NetConnection* conn = hc->net;
    if (conn->listener == nullptr || (conn->flags & (CONN_DATAGRAM | CONN_PEER_CLOSED)))
        return 0;
    const RequestInfo* ri = &hc->request_info;
    if (ri->is_websocket) {
        // A peer's close frame is its last (RFC 6455 5.5.1); before it, a frame of any
        // size the engine takes may be under way.
        if ((ri->websocket_bits & 0x0F) == WS_OPCODE_CLOSE)
            return 0;
        return static_cast<int64_t>(WS_MAX_FRAME_SIZE) + LINGER_EXTRA_BYTES;
    }
    const int64_t body = body_to_come(hc);
    if (body > 0)
        return body + LINGER_EXTRA_BYTES;
    // Bytes beyond the request have come, or wait unread in the system: more of unknown
    // length may follow them.
    return body < 0 || (conn->flags & CONN_HOLD_INPUT) ? LINGER_EXTRA_BYTES : 0;
}

void finish_after_body(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    const int64_t unread = body_to_come(hc);
    if (unread <= 0 || unread > MAX_DISCARDED_BODY || (conn->flags & (CONN_CLOSE_NOW | CONN_DATAGRAM)) ||
        hc->request_info.is_websocket) {
        finish_request(hc);
        return;
    }
    hc->endpoint_kind = ENDPOINT_DISCARD;
    discard_body(hc);
}

void discard_body(HttpConnection* hc)
{
    IoBuffer* in = &hc->net->recv_buf;
    size_t n = hc->body_left < static_cast<int64_t>(in->length) ? static_cast<size_t>(hc->body_left) : in->length;
    buffer_consume(in, n);
    hc->body_left -= static_cast<int64_t>(n);
    if (hc->body_left <= 0)
        finish_request(hc);
}

void end_request(HttpConnection* hc, int keep_bytes)
{
    RequestInfo* ri = &hc->request_info;
    NetConnection* conn = hc->net;
    close_endpoint(hc);
    if (ri->status_code > 0 && hc->endpoint_kind != ENDPOINT_CLIENT && ri->status_code != 400)
        write_access_log(hc, hc->server->options[OPTION_ACCESS_LOG_FILE]);
    release_request_bytes(hc, keep_bytes != 0);
    std::free(hc->request_copy);
    std::free(hc->path_info);

    hc->endpoint.fd = 0;
    hc->path_info = nullptr;
    hc->request_copy = nullptr;
    hc->target_as_sent = nullptr;
    hc->endpoint_kind = ENDPOINT_NONE;
    hc->head_length = 0;
    hc->head_scanned = 0;
    hc->head_started = 0;
    hc->body_length = 0;
    std::memset(&hc->body_clock, 0, sizeof hc->body_clock);
    hc->expected_length = 0;
    hc->body_left = 0;
    hc->ws_close_queued = 0;
    hc->ws_ping_time = 0;
    // The next request decides anew once its head is accepted.
    hc->keep_alive = 0;
    // The bytes that stay are the start of the next request.
    hc->bytes_received = (conn->flags & CONN_DATAGRAM) ? 0 : static_cast<int64_t>(conn->recv_buf.length);
    conn->flags &= ~REQUEST_FLAGS;
    reset_request_info(ri);
}

void finish_request(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    // A handler's reply to HEAD that did not close its head through the reply calls:
    // where its head ends, and so whether body bytes followed it, is not known.
    const bool raw_head = hc->endpoint_kind == ENDPOINT_USER && is_head_request(&hc->request_info) &&
                          !(conn->flags & CONN_HEADERS_ENDED);
    const bool keep = keep_alive_holds(hc, raw_head);
    // A close at once (the idle limit, a reply that lost bytes) is never softened into
    // a close after sending, nor lingers.
    const bool close_now = (conn->flags & CONN_CLOSE_NOW) != 0;
    const int64_t unread = keep || close_now ? 0 : input_to_come(hc);
    end_request(hc, keep ? 1 : 0);
    if (!keep) {
        bool nothing_queued = conn->send_buf.length == 0;
        conn->flags |= (close_now || nothing_queued) ? CONN_CLOSE_NOW : CONN_CLOSE_WHEN_SENT;
        linger_on_close(conn, unread);
        return;
    }
    if (conn->recv_buf.length > 0)
        handle_request_bytes(hc);
}
