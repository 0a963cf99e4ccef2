// Routing a request to what serves it, calling the event handler with the complete
// request, and ending every request: its endpoint closed, the access log line written,
// the connection reset and kept alive or closed. Runs on the thread that polls the
// connection's server.
#pragma once

#include <cstdint>

struct HttpConnection;
struct RequestInfo;

// Most body bytes finish_after_body waits for; a larger rest is left to the lingering
// close (linger_on_close).
static const int64_t MAX_DISCARDED_BODY = 64 * 1024 * 1024;

// What a connection closing with its peer's input unread reads and drops beyond the rest
// of the body its request announced (or in all, where no body is known) before it gives
// up on the peer (linger_on_close).
static const int64_t LINGER_EXTRA_BYTES = 1024 * 1024;

// Decides what serves the parsed request: the handler (after HTTP_AUTH) unless
// skip_handler is 1, else the proxy, OPTIONS, or the file service with its
// authorisation and WebDAV methods. Sets endpoint_kind, or answers and ends the request.
void route_request(HttpConnection* hc, int skip_handler);

// Raises HTTP_REQUEST once head and body are buffered (WebSocket: delivers each whole
// frame); a handler result of 0 hands the request to the engine's own services.
void run_handler_when_buffered(HttpConnection* hc);

// Raises HTTP_REQUEST; for 1 ends the chunked reply and finishes the request.
// Result: the handler's result, 0 without a handler.
int run_request_handler(HttpConnection* hc);

// Ends the current request, whatever served it: every service calls this. Then either
// the next request on the connection is taken in (keep-alive) or the connection is
// marked to close once its queued bytes are sent, lingering (linger_on_close) while
// input no request reads may still come. Harmless on a request already ended.
void finish_request(HttpConnection* hc);

// The request's own end, without a word on the connection: its endpoint closed, its
// access log line, its storage released and its fields reset. `keep_bytes`: 1 keeps the
// buffered bytes after the request's body as the start of the next request, 0 drops all.
// finish_request and the connection's close step call this.
void end_request(HttpConnection* hc, int keep_bytes);

// What the peer may still send that no request will read once the connection closes,
// for its lingering close: the rest of the body the request announced beyond what has
// arrived and LINGER_EXTRA_BYTES more; for a WebSocket, the largest frame taken and as
// much more, until the peer's close frame; else LINGER_EXTRA_BYTES where bytes beyond
// the request have come or wait unread. 0 when nothing more is expected (the peer ended
// its input, a datagram, an outgoing connection).
int64_t input_to_come(const HttpConnection* hc);

// Like finish_request, but first reads and drops the rest of the request's body with the
// request still open, so that its end comes after the whole body. A body of more than
// MAX_DISCARDED_BODY bytes still to come is not waited for: the lingering close takes it.
void finish_after_body(HttpConnection* hc);

// Drops the buffered bytes of a finish_after_body request's body; ends the request once
// the whole body has arrived.
void discard_body(HttpConnection* hc);

// 1 when the request lets its connection stay open: a GET, HEAD or OPTIONS, or any
// request the handler serves, over HTTP/1.1 unless a Connection header lists "close",
// or over HTTP/1.0 when one lists "keep-alive" (and none "close"); else 0.
int wants_keep_alive(const RequestInfo* request);

// Makes the connection's one keep-alive decision, once the request's head is accepted:
// wants_keep_alive, taking the request as the handler's when the server has one. From
// then on it is only ever cleared, and only where a reply head or finish_request reads
// it: by a refusal, a body not read, a request the engine's own services serve that
// their rule does not keep, a reply that cannot be framed or that goes to an engine
// service whose reply ends with the connection, the peer's end.
void decide_keep_alive(HttpConnection* hc);

// Reads the keep-alive decision while the current reply's head is written.
// `ends_with_close`: the reply has neither a length nor chunks, so its body ends where
// the connection does, and the decision is cleared. Result: 1 when the connection closes
// after the reply; a reply that said so is never followed by another.
int reply_closes_connection(HttpConnection* hc, int ends_with_close);

// The header line that tells reply_closes_connection's decision: "Connection: close\r\n",
// "Connection: keep-alive\r\n" for an HTTP/1.0 connection that stays, "" for an HTTP/1.1
// one that stays and for a datagram, which has no connection to speak of.
const char* reply_connection_line(HttpConnection* hc, int ends_with_close);

// A CGI or proxy request's link closes (the relay ends its program, or the upstream
// connection goes) and its events no longer reach hc, which is left serving nothing.
void release_link(HttpConnection* hc);

// Appends the request's line to the access log at path (null: nothing); what the client
// sent (user name, request line, Referer, User-Agent) goes in with '"', '\' and bytes
// outside 0x20-0x7E written as \xHH.
void write_access_log(HttpConnection* hc, const char* path);

// Answers OPTIONS with the methods the engine knows and ends the request.
void send_options_reply(HttpConnection* hc);

// HTTP_POLL answered 1: ends the handler's reply as for HTTP_REQUEST answered 1 (header
// block closed, last chunk queued when the reply calls were used), then the request.
void end_request_from_poll(HttpConnection* hc);
