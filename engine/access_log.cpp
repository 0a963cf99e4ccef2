// One access log line per request, in the common log format with the referer and the
// user agent appended.
#include "engine/request_end.h"

#include <cstdarg>
#include <cstdlib>

#include "engine/header_param.h"
#include "engine/http_records.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_append.h"
#include "platform/local_time.h"

static const char LOG_DATE_FORMAT[] = "%d/%b/%Y:%H:%M:%S %z";
static const size_t LOG_DATE_SIZE = 64;
static const size_t LOG_USER_SIZE = 100;
// Most lines fit here; a longer one (a long target, a long user agent) goes to the heap.
static const int LOG_LINE_STACK_SIZE = 1024;

static const char* or_dash(const char* text)
{
    return text != nullptr ? text : "-";
}

// Formats the line and appends it with one write, so lines of the two serve threads
// logging to one file never interleave within a line.
static void append_line(const char* path, const char* format, ...)
{
    char stack[LOG_LINE_STACK_SIZE];
    char* line = stack;
    va_list args;
    va_start(args, format);
    int n = format_alloc(&line, sizeof stack, format, args);
    va_end(args);
    if (n > 0)
        append_to_file(path, line, static_cast<size_t>(n));
    if (line != stack)
        std::free(line);
}

void write_access_log(HttpConnection* hc, const char* path)
{
    if (path == nullptr)
        return;
    const RequestInfo* ri = &hc->request_info;
    char date[LOG_DATE_SIZE];
    format_local_time(wall_clock_seconds(), LOG_DATE_FORMAT, date, sizeof date);
    char user[LOG_USER_SIZE];
    if (header_param(find_header(ri, "Authorization"), "username", user, sizeof user) == 0)
        format_bounded(user, sizeof user, "-");
    const char* referer = find_header(ri, "Referer");
    const char* agent = find_header(ri, "User-Agent");
    append_line(path, "%s - %s [%s] \"%s %s%s%s HTTP/%s\" %d 0%s%s%s%s%s%s\n",
                ri->remote_ip, user, date, or_dash(ri->request_method), or_dash(ri->uri),
                ri->query_string != nullptr ? "?" : "", ri->query_string != nullptr ? ri->query_string : "",
                or_dash(ri->http_version), ri->status_code,
                referer != nullptr ? " \"" : " -", referer != nullptr ? referer : "",
                referer != nullptr ? "\"" : "",
                agent != nullptr ? " \"" : " -", agent != nullptr ? agent : "",
                agent != nullptr ? "\"" : "");
}
