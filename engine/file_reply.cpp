#include "engine/file_reply.h"

#include <cinttypes>
#include <cstring>

#include "engine/byte_range.h"
#include "engine/entity_tag.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/mime_types.h"
#include "engine/precondition.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/net_socket.h"

namespace {

const size_t CONTENT_RANGE_SIZE = 64;

void close_file_endpoint(HttpConnection* hc)
{
    close_file(static_cast<int>(hc->endpoint.fd));
    hc->endpoint.fd = 0;
    hc->endpoint_kind = ENDPOINT_NONE;
}

// The status line and the lines that describe the file's version: the current time, the
// file's time and its entity tag. A 304 carries these as the 200 would, so that a cache
// refreshing its stored head from the 304 keeps them right.
void begin_file_head(TextBuilder* text, int status, const FileStat* stat, const char* etag)
{
    char now_text[HTTP_DATE_SIZE];
    char modified_text[HTTP_DATE_SIZE];
    format_http_date(now_text, sizeof now_text, wall_clock_seconds());
    format_http_date(modified_text, sizeof modified_text, stat->mtime);
    text_add(text, "HTTP/1.1 ", 9);
    text_add_decimal(text, status);
    text_add(text, " ", 1);
    text_add_string(text, status_text(status));
    text_add_string(text, "\r\nDate: ");
    text_add_string(text, now_text);
    text_add_string(text, "\r\nLast-Modified: ");
    text_add_string(text, modified_text);
    text_add_string(text, "\r\nEtag: ");
    text_add_string(text, etag);
    text_add(text, "\r\n", 2);
}

}  // namespace

void start_file_reply(HttpConnection* hc, const char* path, const FileStat* stat)
{
    RequestInfo* request = &hc->request_info;
    hc->endpoint_kind = ENDPOINT_FILE;
    request->status_code = 200;
    hc->expected_length = stat->size;

    TextSpan type;
    lookup_mime_type(hc->server, path, &type);
    char etag[ENTITY_TAG_SIZE];
    const int64_t now = wall_clock_seconds();
    format_entity_tag_at(etag, sizeof etag, stat, now);

    // A Range whose If-Range names another version would splice bytes of this file onto
    // the client's copy of the old one: the whole file goes instead.
    const ResourceState resource{1, etag, stat->mtime, 1, now};
    const char* range_text = if_range_holds(find_header(request, "If-Range"), &resource)
                                 ? find_header(request, "Range")
                                 : nullptr;
    char content_range[CONTENT_RANGE_SIZE] = "";
    ByteRange range;
    switch (parse_byte_range(range_text, stat->size, &range)) {
    case RANGE_PARTIAL:
        request->status_code = 206;
        hc->expected_length = range.length;
        format_bounded(content_range, sizeof content_range, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
                       range.first, range.first + range.length - 1, stat->size);
        if (seek_file(static_cast<int>(hc->endpoint.fd), range.first) != 0) {
            hc->expected_length = 0;
            hc->net->flags |= CONN_CLOSE_WHEN_SENT;
        }
        break;
    case RANGE_UNSATISFIABLE:
        // RFC 9110 15.5.17: the current length, so the client can ask again. The empty
        // body then ends like an empty file's, at the first poll pass.
        request->status_code = 416;
        hc->expected_length = 0;
        format_bounded(content_range, sizeof content_range, "Content-Range: bytes */%" PRId64 "\r\n", stat->size);
        break;
    case RANGE_WHOLE_FILE:
        break;
    }

    char head[FILE_HEAD_SIZE];
    TextBuilder text;
    text_begin(&text, head, sizeof head);
    begin_file_head(&text, request->status_code, stat, etag);
    text_add_string(&text, "Content-Type: ");
    // A type ends at its length or at a terminator, whichever comes first.
    text_add(&text, type.text, strnlen(type.text, type.length));
    text_add_string(&text, "\r\nContent-Length: ");
    text_add_decimal(&text, hc->expected_length);
    text_add_string(&text, "\r\nConnection: ");
    text_add_string(&text, reply_closes_connection(hc, 0) ? "close" : "keep-alive");
    text_add_string(&text, "\r\nAccept-Ranges: bytes\r\n");
    text_add_string(&text, content_range);
    text_add(&text, "\r\n", 2);
    queue_bytes(hc->net, head, text.length);

    if (is_head_request(request)) {
        close_file_endpoint(hc);
        finish_request(hc);
    }
}

namespace {

// Once nothing is queued, the body can go from the file to the socket without passing
// through the server's memory. A datagram goes out whole with its own call, a trace
// shows the bytes of each send, and held output waits for its release: those take the
// bytes through the send buffer as before.
bool sends_directly(const HttpConnection* hc)
{
    const NetConnection* conn = hc->net;
    const uint32_t not_now = CONN_DATAGRAM | CONN_HOLD_OUTPUT | CONN_CLOSE_NOW;
    return !(conn->flags & not_now) && conn->socket != NO_SOCKET && conn->manager->hexdump_file == nullptr &&
           hc->expected_length > 0;
}

// Sends from the file until the body is out or the socket has no room; then the next
// pass that finds room goes on.
void send_file_directly(HttpConnection* hc)
{
    NetConnection* conn = hc->net;
    conn->flags &= ~static_cast<uint32_t>(CONN_AWAIT_ROOM);
    while (hc->expected_length > 0) {
        const size_t want = hc->expected_length > static_cast<int64_t>(FILE_SEND_LIMIT)
                                ? FILE_SEND_LIMIT
                                : static_cast<size_t>(hc->expected_length);
        const long sent = net_send_file(conn->socket, static_cast<int>(hc->endpoint.fd), want);
        const int error = sent < 0 ? net_last_error() : 0;
        if (sent < 0 && !is_hard_result(sent, error)) {
            conn->flags |= CONN_AWAIT_ROOM;
            return;
        }
        if (sent <= 0) {
            // The file shrank or could not be read, or the peer has gone: the head
            // promised more bytes than will come, so the connection ends here.
            conn->flags |= CONN_CLOSE_WHEN_SENT;
            finish_request(hc);
            return;
        }
        hc->expected_length -= sent;
        // Less than offered: the socket is full, and one more call would only say so.
        if (static_cast<size_t>(sent) < want && hc->expected_length > 0) {
            conn->flags |= CONN_AWAIT_ROOM;
            return;
        }
    }
    finish_request(hc);
}

}  // namespace

void send_file_piece(HttpConnection* hc)
{
    if (sends_directly(hc)) {
        if (hc->net->send_buf.length == 0) {
            send_file_directly(hc);
            return;
        }
        // A body of more than a piece leaves the head to go alone, and then goes from the
        // file; a smaller one joins the head, so that both leave in one send.
        if (hc->expected_length > static_cast<int64_t>(FILE_PIECE_SIZE))
            return;
    }
    if (hc->net->send_buf.length > FILE_QUEUE_LIMIT)
        return;
    char piece[FILE_PIECE_SIZE];
    const size_t want = hc->expected_length >= static_cast<int64_t>(sizeof piece)
                            ? sizeof piece
                            : static_cast<size_t>(hc->expected_length > 0 ? hc->expected_length : 0);
    const long got = want > 0 ? read_file(static_cast<int>(hc->endpoint.fd), piece, want) : 0;
    if (got <= 0) {
        // The file shrank or could not be read: the head promised more bytes than will
        // come, so the connection must end with the short body.
        if (want > 0)
            hc->net->flags |= CONN_CLOSE_WHEN_SENT;
        finish_request(hc);
        return;
    }
    hc->expected_length -= got;
    queue_bytes(hc->net, piece, static_cast<size_t>(got));
    if (hc->expected_length <= 0)
        finish_request(hc);
}

namespace {

// Weighs hc's conditions against the file or directory *stat describes (exists 0: none
// yet); etag (ENTITY_TAG_SIZE bytes) receives the tag they were weighed against.
PreconditionResult weigh_preconditions(const HttpConnection* hc, const FileStat* stat, int exists, char* etag)
{
    etag[0] = '\0';
    const int64_t now = wall_clock_seconds();
    if (exists)
        format_entity_tag_at(etag, ENTITY_TAG_SIZE, stat, now);
    const ResourceState resource{exists, etag, exists ? stat->mtime : 0, 1, now};
    return evaluate_preconditions(&hc->request_info, &resource);
}

}  // namespace

int preconditions_hold(const HttpConnection* hc, const FileStat* stat, int exists)
{
    char etag[ENTITY_TAG_SIZE];
    return weigh_preconditions(hc, stat, exists, etag) == PRECONDITION_PROCEED ? 1 : 0;
}

void refuse_precondition(HttpConnection* hc)
{
    // A write's body may be on its way: it is read and dropped, so that the client is
    // not reset before it has read the answer.
    RequestInfo* request = &hc->request_info;
    request->status_code = 412;
    reply_printf(request, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n%s\r\n",
                 reply_connection_line(hc, 0));
    finish_after_body(hc);
}

int answer_preconditions(HttpConnection* hc, const FileStat* stat, int exists)
{
    char etag[ENTITY_TAG_SIZE];
    RequestInfo* request = &hc->request_info;
    switch (weigh_preconditions(hc, stat, exists, etag)) {
    case PRECONDITION_PROCEED:
        return 0;
    case PRECONDITION_NOT_MODIFIED: {
        // No Content-Type or Content-Length: a cache takes the 304's fields into its
        // stored head (RFC 9111 4.3.4), and these would describe an empty body.
        request->status_code = 304;
        char head[FILE_HEAD_SIZE];
        TextBuilder text;
        text_begin(&text, head, sizeof head);
        begin_file_head(&text, 304, stat, etag);
        text_add_string(&text, reply_connection_line(hc, 0));
        text_add(&text, "\r\n", 2);
        queue_bytes(hc->net, head, text.length);
        finish_request(hc);
        return 1;
    }
    case PRECONDITION_FAILED:
        refuse_precondition(hc);
        return 1;
    }
    return 0;
}
