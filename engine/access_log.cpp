// One access log line per request, in the common log format with the referer and the
// user agent appended.
#include "engine/request_end.h"

#include <cstdlib>
#include <cstring>

#include "engine/header_param.h"
#include "engine/http_records.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_append.h"
#include "platform/local_time.h"

static const char LOG_DATE_FORMAT[] = "%d/%b/%Y:%H:%M:%S %z";
static const size_t LOG_DATE_SIZE = 64;
static const size_t LOG_USER_SIZE = 100;
// Most lines fit here; a longer one (a long target, a long user agent) goes to the heap.
static const size_t LOG_LINE_STACK_SIZE = 1024;
// A byte of the request written as \xHH takes four.
static const size_t LOG_ESCAPE_GROWTH = 4;
// The line's own text beside its fields: spaces, quotes, brackets, "HTTP/", the status
// and the line feed, with room to spare.
static const size_t LOG_LINE_FRAME = 64;

// A byte the line cannot carry as it is: a quote or a backslash would let a field end
// early or pass for another, a control byte split or hide the line, and anything past
// ASCII is not the log's to interpret. Written as nginx writes them, \x22.
static bool needs_escape(unsigned char c)
{
    return c == '"' || c == '\\' || c < 0x20 || c > 0x7E;
}

static void add_escaped(TextBuilder* text, const char* field)
{
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    const char* run = field;
    const char* p = field;
    for (; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c))
            continue;
        text_add(text, run, static_cast<size_t>(p - run));
        const char escaped[] = {'\\', 'x', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
        text_add(text, escaped, sizeof escaped);
        run = p + 1;
    }
    text_add(text, run, static_cast<size_t>(p - run));
}

// A field the client sent, or "-" without one; quoted when `quoted` and present.
static void add_field(TextBuilder* text, const char* field, bool quoted)
{
    if (field == nullptr) {
        text_add_string(text, "-");
        return;
    }
    if (quoted)
        text_add_string(text, "\"");
    add_escaped(text, field);
    if (quoted)
        text_add_string(text, "\"");
}

static size_t field_room(const char* field)
{
    return field != nullptr ? std::strlen(field) * LOG_ESCAPE_GROWTH : 1;
}

void write_access_log(HttpConnection* hc, const char* path)
{
    if (path == nullptr)
        return;
    const RequestInfo* ri = &hc->request_info;
    char date[LOG_DATE_SIZE];
    format_local_time(wall_clock_seconds(), LOG_DATE_FORMAT, date, sizeof date);
    char user[LOG_USER_SIZE];
    const bool has_user = header_param(find_header(ri, "Authorization"), "username", user, sizeof user) != 0;
    const char* referer = find_header(ri, "Referer");
    const char* agent = find_header(ri, "User-Agent");

    // Every field taken from the request is escaped, so none can end early and write
    // fields (or lines) of its own.
    const size_t size = LOG_LINE_FRAME + std::strlen(ri->remote_ip) + std::strlen(date) +
                        field_room(has_user ? user : nullptr) + field_room(ri->request_method) +
                        field_room(ri->uri) + field_room(ri->query_string) + field_room(ri->http_version) +
                        field_room(referer) + field_room(agent);
    char stack[LOG_LINE_STACK_SIZE];
    char* line = size <= sizeof stack ? stack : static_cast<char*>(std::malloc(size));
    if (line == nullptr)
        return;
    TextBuilder text;
    text_begin(&text, line, size);
    text_add_string(&text, ri->remote_ip);
    text_add_string(&text, " - ");
    add_field(&text, has_user ? user : nullptr, false);
    text_add_string(&text, " [");
    text_add_string(&text, date);
    text_add_string(&text, "] \"");
    add_field(&text, ri->request_method, false);
    text_add_string(&text, " ");
    add_field(&text, ri->uri, false);
    if (ri->query_string != nullptr) {
        text_add_string(&text, "?");
        add_escaped(&text, ri->query_string);
    }
    text_add_string(&text, " HTTP/");
    add_field(&text, ri->http_version, false);
    text_add_string(&text, "\" ");
    text_add_decimal(&text, ri->status_code);
    text_add_string(&text, " 0 ");
    add_field(&text, referer, true);
    text_add_string(&text, " ");
    add_field(&text, agent, true);
    text_add_string(&text, "\n");
    append_to_file(path, line, text.length);
    if (line != stack)
        std::free(line);
}
