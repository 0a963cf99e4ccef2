#include <cstdlib>
#include <cstring>

#include "engine/dav_href.h"
#include "engine/directory_listing.h"
#include "engine/error_reply.h"
#include "engine/file_reply.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/listing_text.h"
#include "engine/precondition.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_helpers.h"

namespace {

// Every byte of a text may become a six-byte entity or a three-byte escape.
const size_t ENTITY_GROWTH = 6;
const size_t ESCAPE_GROWTH = 3;
// Entries moved by one piece of the sort: about the work of reading one entry.
const size_t SORT_MOVES_PER_PIECE = 64;

const char PAGE_HEAD[] =
    "<html><head><title>Index of %s</title><style>th {text-align: left;}</style></head><body>"
    "<h1>Index of %s</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n%c\">Name</a></th>"
    "<th><a href=\"?d%c\">Modified</a></th><th><a href=\"?s%c\">Size</a></th></tr>"
    "<tr><td colspan=\"3\"><hr></td></tr>";
const char ROW[] =
    "<tr><td><a href=\"%s%s\">%s%s</a></td><td>&nbsp;%s</td><td>&nbsp;&nbsp;%s</td></tr>\n";

// Names and the URI are the client's or the disk's bytes: written into the page
// unescaped, a name such as "<script>" would run in the reader's browser. Result: a heap
// copy, or null when memory runs out.
char* escaped_copy(const char* text)
{
    const size_t size = strlen(text) * ENTITY_GROWTH + 1;
    char* out = static_cast<char*>(malloc(size));
    if (out != nullptr && xml_escape(text, out, size) < 0)
        out[0] = '\0';
    return out;
}

// The conditions of a listing. A page made afresh for each request has no entity tag
// and no modification date: an If-Match other than "*" fails, If-None-Match: * gives 304,
// and the date conditions are left out, as for any representation without a date (RFC
// 9110 13.1.3, 13.1.4). Result: true when answered (the request is ended).
bool answer_listing_preconditions(HttpConnection* hc)
{
    RequestInfo* request = &hc->request_info;
    const ResourceState page{1, "", 0, 0, 0};
    switch (evaluate_preconditions(request, &page)) {
    case PRECONDITION_PROCEED:
        return false;
    case PRECONDITION_NOT_MODIFIED:
        request->status_code = 304;
        reply_printf(request, "HTTP/1.1 304 Not Modified\r\n%s\r\n", reply_connection_line(hc, 0));
        finish_request(hc);
        return true;
    case PRECONDITION_FAILED:
        refuse_precondition(hc);
        return true;
    }
    return false;
}

// The page's head: the status line, the head's fields and the table's head as the first
// chunk.
void queue_listing_head(HttpConnection* hc)
{
    RequestInfo* request = &hc->request_info;
    const char* query = request->query_string;
    const char order = query != nullptr && query[0] != '\0' && query[1] == 'd' ? 'a' : 'd';
    reply_header(request, "Content-Type", "text/html; charset=utf-8");
    end_headers_chunked(request);
    char* uri = escaped_copy(request->uri != nullptr ? request->uri : "");
    if (uri != nullptr)
        reply_printf_chunk(request, PAGE_HEAD, uri, uri, order, order, order);
    free(uri);
}

// A listing the server has no room for, or whose sort found no memory, is refused before
// its head. Only a datagram's head, or that of a client that ended its input, is out by
// then: its page ends unfinished (no last chunk), as one whose pass ends does. Result: as
// next_listing_piece's.
int refuse_listing(HttpConnection* hc)
{
    if (!(hc->net->flags & CONN_HEADERS_ENDED))
        return -1;
    hc->net->flags |= CONN_CLOSE_NOW;
    return 1;
}

}  // namespace

void print_listing_row(HttpConnection* hc, const char* path, const DirEntry* entry)
{
    FileStat stat;
    if (read_entry_status(path, entry->name, &stat) != 0)
        stat.mode = entry->directory ? FILE_MODE_DIRECTORY : 0;
    const bool directory = (stat.mode & FILE_MODE_DIRECTORY) != 0;
    const char* slash = directory ? "/" : "";

    char size_text[LISTING_TEXT_SIZE];
    if (directory)
        format_bounded(size_text, sizeof size_text, "%s", "[DIRECTORY]");
    else
        format_listing_size(size_text, sizeof size_text, stat.size);
    char date_text[LISTING_TEXT_SIZE];
    format_listing_date(date_text, sizeof date_text, stat.mtime);

    const size_t length = strlen(entry->name);
    const size_t link_size = length * ESCAPE_GROWTH + 1;
    char* link = static_cast<char*>(malloc(link_size));
    char* shown = escaped_copy(entry->name);
    if (link != nullptr && shown != nullptr) {
        percent_encode(entry->name, length, link, link_size);
        reply_printf_chunk(&hc->request_info, ROW, link, slash, shown, slash, date_text, size_text);
    }
    free(link);
    free(shown);
}

void send_listing(HttpConnection* hc, const char* path)
{
    RequestInfo* request = &hc->request_info;
    if (answer_listing_preconditions(hc))
        return;
    DirectoryReply* reply = new_directory_reply(DIRECTORY_LISTING, path);
    if (reply == nullptr) {
        send_error_reply(hc, 500, nullptr);
        return;
    }
    HttpServer* server = hc->server;
    begin_listing_entries(&reply->entries, request->query_string, &server->listing_bytes,
                          server->listing_bytes_limit);
    if (!open_reply_directory(hc, reply))
        return;
    if (is_head_request(request) || (hc->net->flags & CONN_DATAGRAM)) {
        queue_listing_head(hc);
    } else {
        join_listing_line(reply, &server->listing_line);
    }
    start_directory_reply(hc, reply);
}

// The entries are all read before the first row, since the order needs every one of
// them, and before the head, so that a listing past the server's bound is refused rather
// than cut short; the rows are made only as the client takes them, so the page is never
// held whole. What an entry is (size, date) is read again for its row rather than kept
// for each entry until then.
int next_listing_piece(HttpConnection* hc, DirectoryReply* reply)
{
    ListingEntries* entries = &reply->entries;
    NetConnection* conn = hc->net;
    // A client that ends its input after its request may still wait for the page (netcat,
    // a script's shutdown(SHUT_WR)) or may have gone: only a send tells the two apart. Its
    // head goes at once, so that one that has gone is seen in the next pass, as any
    // reply's client is, rather than after all its names were read; one that waits gets
    // its page, cut short only should the server's bound be met while its names are read.
    if ((conn->flags & (CONN_PEER_CLOSED | CONN_HEADERS_ENDED)) == CONN_PEER_CLOSED) {
        queue_listing_head(hc);
        return 1;
    }
    if (!listing_turn_has_come(reply))
        return LISTING_WAITS;
    if (reply->dir != nullptr) {
        FileStat stat;
        const char* name = next_visible_entry(hc, reply->dir, reply->path, &stat);
        if (name == nullptr) {
            close_directory(reply->dir);
            reply->dir = nullptr;
            return 1;
        }
        // An entry that memory cannot be found for is left out; the walk goes on. Past
        // the server's bound every later entry would be left out too.
        if (add_listing_entry(entries, name, &stat) == LISTING_OVER_LIMIT)
            return refuse_listing(hc);
        return 1;
    }
    const int sorted = sort_listing_step(entries, SORT_MOVES_PER_PIECE);
    if (sorted < 0)
        return refuse_listing(hc);
    if (sorted == 0)
        return 1;
    // The names are in order: the next listing may read. A head that went early (the
    // client ended its input) does not keep the turn while the rows are sent.
    leave_listing_line(reply);
    if (!(conn->flags & CONN_HEADERS_ENDED)) {
        queue_listing_head(hc);
        return 1;
    }
    if (reply->next_row < entries->count) {
        DirEntry entry;
        read_listing_entry(entries, entries->list[reply->next_row++], &entry);
        print_listing_row(hc, reply->path, &entry);
        return 1;
    }
    write_last_chunk(hc);
    return 0;
}
