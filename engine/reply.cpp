// Writing a reply onto the client connection: status line, headers, chunked body.
#include "engine/reply.h"

#include <cstdlib>

#include "engine/http_records.h"
#include "engine/text_helpers.h"

// Holds the longest chunk size line ("FFFFFFFFFFFFFFFF\r\n").
static const size_t CHUNK_SIZE_LINE_SIZE = 50;
// Formatted chunks try this stack buffer first; longer texts go to the heap.
static const int CHUNK_FORMAT_BUFFER_SIZE = 8192;
static const int DEFAULT_REPLY_STATUS = 200;

static NetConnection* net_of(RequestInfo* request)
{
    return connection_of(request)->net;
}

static size_t queued_length(NetConnection* conn)
{
    return conn->send_buf.length;
}

size_t reply_write(RequestInfo* request, const void* data, size_t length)
{
    NetConnection* conn = net_of(request);
    queue_bytes(conn, data, length);
    return queued_length(conn);
}

size_t reply_printf(RequestInfo* request, const char* format, ...)
{
    NetConnection* conn = net_of(request);
    va_list args;
    va_start(args, format);
    net_vprintf(conn, format, args);
    va_end(args);
    return queued_length(conn);
}

void reply_status(RequestInfo* request, int status)
{
    NetConnection* conn = net_of(request);
    if (request->status_code == 0) {
        request->status_code = status;
        net_printf(conn, "HTTP/1.1 %d %s\r\n", status, status_text(status));
    }
    conn->flags |= CONN_CHUNKED_REPLY;
}

void reply_header(RequestInfo* request, const char* name, const char* value)
{
    reply_status(request, DEFAULT_REPLY_STATUS);
    net_printf(net_of(request), "%s: %s\r\n", name, value);
}

void end_headers_chunked(RequestInfo* request)
{
    NetConnection* conn = net_of(request);
    if (conn->flags & CONN_HEADERS_ENDED)
        return;
    reply_header(request, "Transfer-Encoding", "chunked");
    queue_bytes(conn, "\r\n", 2);
    conn->flags |= CONN_HEADERS_ENDED;
}

void emit_chunk(HttpConnection* hc, const void* data, size_t length)
{
    // A chunk of size 0 is the last chunk: it would end the body early.
    if (length == 0)
        return;
    char size_line[CHUNK_SIZE_LINE_SIZE];
    int n = format_bounded(size_line, sizeof size_line, "%llX\r\n", static_cast<unsigned long long>(length));
    queue_bytes(hc->net, size_line, static_cast<size_t>(n));
    queue_bytes(hc->net, data, length);
    queue_bytes(hc->net, "\r\n", 2);
}

size_t reply_send_chunk(RequestInfo* request, const void* data, size_t length)
{
    end_headers_chunked(request);
    HttpConnection* hc = connection_of(request);
    emit_chunk(hc, data, length);
    return queued_length(hc->net);
}

size_t reply_printf_chunk(RequestInfo* request, const char* format, ...)
{
    end_headers_chunked(request);
    HttpConnection* hc = connection_of(request);
    char stack_buffer[CHUNK_FORMAT_BUFFER_SIZE];
    char* text = stack_buffer;
    va_list args;
    va_start(args, format);
    int n = format_alloc(&text, CHUNK_FORMAT_BUFFER_SIZE, format, args);
    va_end(args);
    if (n > 0 && text != nullptr)
        emit_chunk(hc, text, static_cast<size_t>(n));
    if (text != stack_buffer)
        free(text);
    return queued_length(hc->net);
}

void write_last_chunk(HttpConnection* hc)
{
    queue_bytes(hc->net, "0\r\n\r\n", 5);
}
