// Replies made from a directory as the client takes them: a PROPFIND multistatus and a
// listing page share the record, the pacing and the end.
#include <cstdlib>
#include <cstring>

#include "engine/directory_listing.h"
#include "engine/error_reply.h"
#include "engine/http_records.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_helpers.h"
#include "engine/webdav.h"

DirectoryReply* new_directory_reply(DirectoryReplyKind kind, const char* path)
{
    DirectoryReply* reply = static_cast<DirectoryReply*>(malloc(sizeof(DirectoryReply)));
    if (reply == nullptr)
        return nullptr;
    reply->kind = kind;
    reply->dir = nullptr;
    format_bounded(reply->path, sizeof reply->path, "%s", path);
    reply->href = nullptr;
    memset(&reply->entries, 0, sizeof reply->entries);
    reply->line = nullptr;
    reply->ticket = 0;
    reply->next_row = 0;
    return reply;
}

int open_reply_directory(HttpConnection* hc, DirectoryReply* reply)
{
    int failure = 0;
    reply->dir = open_directory(reply->path, &failure);
    if (reply->dir != nullptr)
        return 1;
    close_directory_reply(reply);
    send_error_reply(hc, failure == OPEN_NO_DESCRIPTOR ? 503 : 403, nullptr);
    return 0;
}

// Room for the line below with any int.
static const size_t RETRY_LINE_SIZE = 40;

// What the listing would hold is not free now, but will be once the listings being read
// end: the client is told when to ask again.
static void refuse_directory_reply(HttpConnection* hc)
{
    char retry[RETRY_LINE_SIZE];
    format_bounded(retry, sizeof retry, "Retry-After: %d\r\n", LISTING_RETRY_SECONDS);
    send_error_reply_with(hc, 503, retry, nullptr);
}

void start_directory_reply(HttpConnection* hc, DirectoryReply* reply)
{
    hc->endpoint_kind = ENDPOINT_DIRECTORY;
    hc->endpoint.directory = reply;
    send_directory_piece(hc);
}

void send_directory_piece(HttpConnection* hc)
{
    DirectoryReply* reply = hc->endpoint.directory;
    NetConnection* conn = hc->net;
    conn->flags &= ~static_cast<uint32_t>(CONN_AWAIT_ROOM);
    for (int made = 0; made < DIRECTORY_PIECES_PER_PASS; ++made) {
        if (conn->send_buf.length > DIRECTORY_QUEUE_LIMIT || (conn->flags & CONN_CLOSE_NOW))
            return;
        // Once the head of a reply to HEAD is out, every row would be made only to be
        // dropped: the reply ends there, as a GET's would after its last row.
        int more = 0;
        if (!reply_body_dropped(hc))
            more = reply->kind == DIRECTORY_PROPFIND ? next_propfind_piece(hc, reply) : next_listing_piece(hc, reply);
        // Another listing's end lets it go on; each poll pass looks again.
        if (more == LISTING_WAITS)
            return;
        if (more <= 0) {
            // Released here: finish_after_body may hand the request to the body's discard.
            close_directory_reply(reply);
            hc->endpoint.directory = nullptr;
            hc->endpoint_kind = ENDPOINT_NONE;
            if (more < 0)
                refuse_directory_reply(hc);
            else
                finish_after_body(hc);
            return;
        }
    }
    // Work is left and the queue has room: the next pass comes as soon as the socket has
    // room too, rather than after the poll's whole wait.
    conn->flags |= CONN_AWAIT_ROOM;
}

void close_directory_reply(DirectoryReply* reply)
{
    if (reply == nullptr)
        return;
    close_directory(reply->dir);
    leave_listing_line(reply);
    free(reply->href);
    free_listing_entries(&reply->entries);
    free(reply);
}

void join_listing_line(DirectoryReply* reply, ListingLine* line)
{
    reply->line = line;
    reply->ticket = line->issued++;
}

bool listing_turn_has_come(const DirectoryReply* reply)
{
    return reply->line == nullptr || reply->ticket < reply->line->released + LISTINGS_READ_AT_ONCE;
}

void leave_listing_line(DirectoryReply* reply)
{
    if (reply->line == nullptr)
        return;
    ++reply->line->released;
    reply->line = nullptr;
}
