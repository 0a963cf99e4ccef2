// Writing a reply onto the client connection: status line, headers, chunked body.
#include "engine/reply.h"

#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/request_end.h"
#include "engine/text_helpers.h"

// Holds the longest chunk size line ("FFFFFFFFFFFFFFFF\r\n").
static const size_t CHUNK_SIZE_LINE_SIZE = 50;
// Formatted chunks try this stack buffer first; longer texts go to the heap.
static const int CHUNK_FORMAT_BUFFER_SIZE = 8192;
static const int DEFAULT_REPLY_STATUS = 200;

// Status, header and chunk size lines are put together here instead of by printf,
// which took two fifths of the instructions of a small reply. A line that does not fit
// this buffer goes through net_printf, which takes any length.
static const size_t LINE_BUFFER_SIZE = 512;
// Room for a decimal int with its sign.
static const size_t DECIMAL_SIZE = 12;

// Appends the decimal form of value at out; result: the characters written.
static size_t put_decimal(char* out, int value)
{
    char digits[DECIMAL_SIZE];
    size_t n = 0;
    // Negative in unsigned arithmetic, so INT_MIN has a magnitude too.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t written = 0;
    if (value < 0)
        out[written++] = '-';
    while (n > 0)
        out[written++] = digits[--n];
    return written;
}

// Copies text into line at *used when it fits; false (line unchanged) when not.
static bool put_text(char* line, size_t* used, const char* text, size_t length)
{
    if (length > LINE_BUFFER_SIZE - *used)
        return false;
    std::memcpy(line + *used, text, length);
    *used += length;
    return true;
}

static NetConnection* net_of(RequestInfo* request)
{
    return connection_of(request)->net;
}

static size_t queued_length(NetConnection* conn)
{
    return conn->send_buf.length;
}

int is_head_request(const RequestInfo* request)
{
    return request->request_method != nullptr && std::strcmp(request->request_method, "HEAD") == 0 ? 1 : 0;
}

int reply_body_dropped(const HttpConnection* hc)
{
    return (hc->net->flags & CONN_HEADERS_ENDED) && is_head_request(&hc->request_info) ? 1 : 0;
}

void queue_reply_body(HttpConnection* hc, const void* data, size_t length)
{
    // RFC 9110 9.3.2: the head tells what a GET would get, the body stays behind.
    if (!is_head_request(&hc->request_info))
        queue_bytes(hc->net, data, length);
}

size_t reply_write(RequestInfo* request, const void* data, size_t length)
{
    NetConnection* conn = net_of(request);
    if (!reply_body_dropped(connection_of(request)))
        queue_bytes(conn, data, length);
    return queued_length(conn);
}

size_t reply_printf(RequestInfo* request, const char* format, ...)
{
    NetConnection* conn = net_of(request);
    if (reply_body_dropped(connection_of(request)))
        return queued_length(conn);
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
        // One queue_bytes per line: a datagram reply sends each line as one datagram.
        char line[LINE_BUFFER_SIZE];
        size_t used = 0;
        const char* reason = status_text(status);
        put_text(line, &used, "HTTP/1.1 ", 9);
        used += put_decimal(line + used, status);
        if (put_text(line, &used, " ", 1) && put_text(line, &used, reason, std::strlen(reason)) &&
            put_text(line, &used, "\r\n", 2))
            queue_bytes(conn, line, used);
        else
            net_printf(conn, "HTTP/1.1 %d %s\r\n", status, reason);
    }
    conn->flags |= CONN_CHUNKED_REPLY;
}

void reply_header(RequestInfo* request, const char* name, const char* value)
{
    reply_status(request, DEFAULT_REPLY_STATUS);
    NetConnection* conn = net_of(request);
    char line[LINE_BUFFER_SIZE];
    size_t used = 0;
    // A null text prints as printf prints it.
    if (name != nullptr && value != nullptr && put_text(line, &used, name, std::strlen(name)) &&
        put_text(line, &used, ": ", 2) && put_text(line, &used, value, std::strlen(value)) &&
        put_text(line, &used, "\r\n", 2))
        queue_bytes(conn, line, used);
    else
        net_printf(conn, "%s: %s\r\n", name, value);
}

// HTTP/1.0 knows no chunked coding (RFC 9112 7): such a client could not find the body's
// end in it. Its body goes as it is and ends with the connection instead.
static bool is_plain_body(const RequestInfo* request)
{
    return request->http_version != nullptr && std::strcmp(request->http_version, "1.0") == 0;
}

void end_headers_chunked(RequestInfo* request)
{
    NetConnection* conn = net_of(request);
    if (conn->flags & CONN_HEADERS_ENDED)
        return;
    HttpConnection* hc = connection_of(request);
    reply_status(request, DEFAULT_REPLY_STATUS);
    const bool plain = is_plain_body(request);
    if (!plain)
        reply_header(request, "Transfer-Encoding", "chunked");
    const char* connection = reply_connection_line(hc, plain ? 1 : 0);
    if (connection[0] != '\0')
        queue_bytes(conn, connection, std::strlen(connection));
    queue_bytes(conn, "\r\n", 2);
    conn->flags |= CONN_HEADERS_ENDED;
}

void emit_chunk(HttpConnection* hc, const void* data, size_t length)
{
    // A chunk of size 0 is the last chunk: it would end the body early.
    if (length == 0 || reply_body_dropped(hc))
        return;
    if (is_plain_body(&hc->request_info)) {
        queue_bytes(hc->net, data, length);
        return;
    }
    // Upper-case hexadecimal without leading zeros, written from the end backwards.
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    char size_line[CHUNK_SIZE_LINE_SIZE];
    size_t at = sizeof size_line;
    size_line[--at] = '\n';
    size_line[--at] = '\r';
    for (size_t rest = length; rest != 0; rest >>= 4)
        size_line[--at] = HEX_DIGITS[rest & 0xF];
    queue_bytes(hc->net, size_line + at, sizeof size_line - at);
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
    if (is_plain_body(&hc->request_info) || reply_body_dropped(hc))
        return;
    queue_bytes(hc->net, "0\r\n\r\n", 5);
}
