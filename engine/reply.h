// Reply calls: queue a status line, header lines, chunked body pieces or raw bytes on
// the connection that embeds `request`. They only queue; the poll loop sends. Run on the
// thread polling the connection's server, normally inside a handler call.
#pragma once

#include <cstdarg>
#include <cstddef>

struct RequestInfo;
struct HttpConnection;

// Queues the bytes unframed. Result: the send buffer's length afterwards.
size_t reply_write(RequestInfo* request, const void* data, size_t length);

// Formats and queues the text unframed (nothing for an empty text or a format error).
// Result: the send buffer's length afterwards.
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

// Queues "Transfer-Encoding: chunked" and the blank line, once per request.
void end_headers_chunked(RequestInfo* request);

// Queues one chunk: size line, data, CR LF. An empty chunk queues nothing.
void emit_chunk(HttpConnection* hc, const void* data, size_t length);

// Queues the last chunk "0\r\n\r\n".
void write_last_chunk(HttpConnection* hc);

// Reason phrase of a status code; "Server Error" for a code not in the table.
const char* status_text(int code);
