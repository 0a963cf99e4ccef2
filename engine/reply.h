// Reply calls: queue a status line, header lines, chunked body pieces or raw bytes on
// the connection that embeds `request`. They only queue; the poll loop sends. Run on the
// thread polling the connection's server, normally inside a handler call.
//
// Whoever writes a reply, its framing is settled here: a reply to HEAD ends with its
// head (once the header block is closed nothing more of the request's reply is queued),
// and a body for an HTTP/1.0 client is never chunked (it ends with the connection).
#pragma once

#include <cstdarg>
#include <cstddef>

struct RequestInfo;
struct HttpConnection;

// Queues the bytes unframed; nothing once the header block of a reply to HEAD is closed.
// Result: the send buffer's length afterwards.
size_t reply_write(RequestInfo* request, const void* data, size_t length);

// Formats and queues the text unframed (nothing for an empty text or a format error, or
// once the header block of a reply to HEAD is closed). Result: the send buffer's length
// afterwards.
size_t reply_printf(RequestInfo* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Queues "HTTP/1.1 <status> <reason>" once per request; later calls queue nothing.
void reply_status(RequestInfo* request, int status);

// Queues "<name>: <value>", after a 200 status line when none was queued.
void reply_header(RequestInfo* request, const char* name, const char* value);

// Closes the header block (once), then queues one chunk; an empty chunk queues nothing,
// because "0" would end the body early. Result: the send buffer's length afterwards.
size_t reply_send_chunk(RequestInfo* request, const void* data, size_t length);

// As reply_send_chunk with formatted text of any length.
size_t reply_printf_chunk(RequestInfo* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Closes the header block once per request: "Transfer-Encoding: chunked", the
// Connection line the keep-alive decision calls for, and the blank line. For an HTTP/1.0
// client no chunked coding: the body goes as it is and the connection closes after it.
void end_headers_chunked(RequestInfo* request);

// Queues one chunk: size line, data, CR LF (the data alone when the body is not chunked).
// An empty chunk, or any chunk of a reply to HEAD, queues nothing.
void emit_chunk(HttpConnection* hc, const void* data, size_t length);

// Queues the last chunk "0\r\n\r\n"; nothing when the body is not chunked or the reply
// is to HEAD.
void write_last_chunk(HttpConnection* hc);

// 1 when the current request is HEAD: its reply is the head a GET would get, no body.
int is_head_request(const RequestInfo* request);

// Queues body bytes of a reply the engine frames itself (a length, or the close); none
// for a reply to HEAD.
void queue_reply_body(HttpConnection* hc, const void* data, size_t length);

// 1 once the head of a reply to HEAD has ended: whatever would follow is dropped.
int reply_body_dropped(const HttpConnection* hc);

// Reason phrase of a status code; "Server Error" for a code not in the table.
const char* status_text(int code);
