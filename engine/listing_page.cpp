#include <cstdlib>
#include <cstring>

#include "engine/dav_href.h"
#include "engine/directory_listing.h"
#include "engine/http_records.h"
#include "engine/listing_text.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_helpers.h"

namespace {

// Every byte of a name may become a six-byte entity or a three-byte escape.
const size_t ESCAPED_NAME_SIZE = DIR_NAME_SIZE * 6;
const size_t ENCODED_NAME_SIZE = DIR_NAME_SIZE * 3;

const char PAGE_HEAD[] =
    "<html><head><title>Index of %s</title><style>th {text-align: left;}</style></head><body>"
    "<h1>Index of %s</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n%c\">Name</a></th>"
    "<th><a href=\"?d%c\">Modified</a></th><th><a href=\"?s%c\">Size</a></th></tr>"
    "<tr><td colspan=\"3\"><hr></td></tr>";
const char ROW[] =
    "<tr><td><a href=\"%s%s\">%s%s</a></td><td>&nbsp;%s</td><td>&nbsp;&nbsp;%s</td></tr>\n";
const char LAST_CHUNK[] = "0\r\n\r\n";

// Names and the URI are the client's or the disk's bytes: written into the page
// unescaped, a name such as "<script>" would run in the reader's browser.
char* escaped_copy(const char* text)
{
    char* out = static_cast<char*>(malloc(ESCAPED_NAME_SIZE));
    if (out != nullptr && xml_escape(text, out, ESCAPED_NAME_SIZE) < 0)
        out[0] = '\0';
    return out;
}

}  // namespace

void print_listing_row(const DirEntry* entry)
{
    RequestInfo* request = &entry->owner->request_info;
    const bool directory = (entry->stat.mode & FILE_MODE_DIRECTORY) != 0;
    const char* slash = directory ? "/" : "";

    char size_text[LISTING_TEXT_SIZE];
    if (directory)
        format_bounded(size_text, sizeof size_text, "%s", "[DIRECTORY]");
    else
        format_listing_size(size_text, sizeof size_text, entry->stat.size);
    char date_text[LISTING_TEXT_SIZE];
    format_listing_date(date_text, sizeof date_text, entry->stat.mtime);

    char* link = static_cast<char*>(malloc(ENCODED_NAME_SIZE));
    char* shown = escaped_copy(entry->name);
    if (link != nullptr && shown != nullptr) {
        percent_encode(entry->name, strlen(entry->name), link, ENCODED_NAME_SIZE);
        reply_printf_chunk(request, ROW, link, slash, shown, slash, date_text, size_text);
    }
    free(link);
    free(shown);
}

void send_listing(HttpConnection* hc, const char* path)
{
    RequestInfo* request = &hc->request_info;
    const char* query = request->query_string;
    const char order = query != nullptr && query[0] != '\0' && query[1] == 'd' ? 'a' : 'd';

    reply_header(request, "Content-Type", "text/html; charset=utf-8");
    char* uri = escaped_copy(request->uri != nullptr ? request->uri : "");
    if (uri != nullptr)
        reply_printf_chunk(request, PAGE_HEAD, uri, uri, order, order, order);
    free(uri);

    DirEntry* entries = nullptr;
    const int count = collect_dir_entries(hc, path, &entries);
    if (count > 0)
        qsort(entries, static_cast<size_t>(count), sizeof(DirEntry), compare_listing_entries);
    for (int i = 0; i < count; ++i) {
        print_listing_row(&entries[i]);
        free(entries[i].name);
    }
    free(entries);

    queue_bytes(hc->net, LAST_CHUNK, sizeof LAST_CHUNK - 1);
    finish_request(hc);
}
