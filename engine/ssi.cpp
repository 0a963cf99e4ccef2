// Server-side includes: serving a document, nested includes and command output.
#include "engine/ssi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/error_reply.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/mime_types.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/ssi_parser.h"
#include "engine/text_helpers.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/process.h"

namespace {

// Room for an error number's text.
const size_t ERROR_TEXT_SIZE = 128;
const char INCLUDE_WORD[] = "include";
const char EXEC_WORD[] = "exec";

// Per nesting level the parser and a read buffer (16 KB): on the heap, so that ten
// levels of includes cost the serving thread's stack nothing.
struct SsiLevel {
    SsiParser parser;
    char read[SSI_READ_SIZE];
    RequestInfo* request;
    const char* path;
    int depth;
};

// The name of an include and the path made of it.
struct IncludeBuffers {
    char name[SSI_NAME_SIZE];
    char path[SSI_NAME_SIZE];
};

void on_text(void* context, const char* bytes, size_t n)
{
    reply_write(static_cast<SsiLevel*>(context)->request, bytes, n);
}

void on_tag(void* context, const char* tag, size_t n)
{
    SsiLevel* level = static_cast<SsiLevel*>(context);
    const char* word = tag + SSI_TAG_START_LEN;
    if (strncmp(word, INCLUDE_WORD, sizeof INCLUDE_WORD - 1) == 0)
        ssi_include_file(level->request, level->path, word + sizeof INCLUDE_WORD - 1, level->depth);
    else if (strncmp(word, EXEC_WORD, sizeof EXEC_WORD - 1) == 0)
        ssi_run_command(level->request, word + sizeof EXEC_WORD - 1);
    else
        reply_printf(level->request, "%s: unknown SSI command: \"%s\"", level->path, tag);
}

void on_tag_too_large(void* context)
{
    SsiLevel* level = static_cast<SsiLevel*>(context);
    reply_printf(level->request, "%s: SSI tag is too large", level->path);
}

// Builds the path of an include from its tag. Result: false when no form matches.
// The leading blank of each scan form takes any white space, none included; the
// widths keep each name inside its buffer.
bool include_path(const RequestInfo* request, const char* including, const char* tag,
                  IncludeBuffers* b)
{
    if (sscanf(tag, " virtual=\"%8191[^\"]\"", b->name) == 1) {
        const HttpConnection* hc = connection_of(const_cast<RequestInfo*>(request));
        const char* root = hc->server->options[OPTION_DOCUMENT_ROOT];
        format_bounded(b->path, sizeof b->path, "%s%c%s", root ? root : "", '/', b->name);
        return true;
    }
    if (sscanf(tag, " abspath=\"%8191[^\"]\"", b->name) == 1) {
        format_bounded(b->path, sizeof b->path, "%s", b->name);
        return true;
    }
    if (sscanf(tag, " file=\"%8191[^\"]\"", b->name) == 1 ||
        sscanf(tag, " \"%8191[^\"]\"", b->name) == 1) {
        const char* slash = strrchr(including, '/');
        int dir_len = slash ? static_cast<int>(slash - including + 1) : 0;
        format_bounded(b->path, sizeof b->path, "%.*s%s", dir_len, including, b->name);
        return true;
    }
    return false;
}

// Whether an included file is itself processed. With ssi_pattern unset nothing is,
// as for requested files.
bool is_ssi_path(const RequestInfo* request, const char* path)
{
    const HttpConnection* hc = connection_of(const_cast<RequestInfo*>(request));
    const char* pattern = hc->server->options[OPTION_SSI_PATTERN];
    return pattern && match_pattern(pattern, strlen(pattern), path) > 0;
}

} // namespace

static_assert(SSI_NAME_SIZE == 8192, "the scan widths above are SSI_NAME_SIZE - 1");

void copy_stream_to_reply(RequestInfo* request, FILE* stream)
{
    char buf[SSI_READ_SIZE];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, stream)) > 0)
        reply_write(request, buf, got);
}

void run_ssi(RequestInfo* request, const char* path, FILE* stream, int depth)
{
    if (depth > SSI_MAX_DEPTH) {
        reply_printf(request, "SSI #include level is too deep (%s)", path);
        return;
    }
    SsiLevel* level = static_cast<SsiLevel*>(malloc(sizeof(SsiLevel)));
    if (!level)
        return;
    ssi_parser_init(&level->parser);
    level->request = request;
    level->path = path;
    level->depth = depth;
    SsiSink sink = {level, on_text, on_tag, on_tag_too_large};
    size_t got;
    while ((got = fread(level->read, 1, sizeof level->read, stream)) > 0)
        ssi_scan(&level->parser, level->read, got, &sink);
    ssi_scan_end(&level->parser, &sink);
    free(level);
}

void ssi_include_file(RequestInfo* request, const char* path, const char* tag, int depth)
{
    IncludeBuffers* b = static_cast<IncludeBuffers*>(malloc(sizeof(IncludeBuffers)));
    if (!b)
        return;
    if (!include_path(request, path, tag, b)) {
        reply_printf(request, "Bad SSI #include: [%s]", tag);
        free(b);
        return;
    }
    FILE* f = open_stream_utf8(b->path, "rb");
    if (!f) {
        int error = errno;
        char text[ERROR_TEXT_SIZE];
        reply_printf(request, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, b->path,
                     file_error_text(error, text, sizeof text));
        free(b);
        return;
    }
    if (is_ssi_path(request, b->path))
        run_ssi(request, b->path, f, depth + 1);
    else
        copy_stream_to_reply(request, f);
    fclose(f);
    free(b);
}

void ssi_run_command(RequestInfo* request, const char* tag)
{
    char* command = static_cast<char*>(malloc(SSI_NAME_SIZE));
    if (!command)
        return;
    if (sscanf(tag, " \"%8191[^\"]\"", command) != 1) {
        reply_printf(request, "Bad SSI #exec: [%s]", tag);
        free(command);
        return;
    }
    ShellReader reader;
    int error = open_shell_reader(command, &reader);
    if (error != 0) {
        char text[ERROR_TEXT_SIZE];
        reply_printf(request, "Cannot SSI #exec: [%s]: %s", command,
                     file_error_text(error, text, sizeof text));
        free(command);
        return;
    }
    copy_stream_to_reply(request, reader.stream);
    close_shell_reader(&reader);
    free(command);
}

void serve_ssi(HttpConnection* hc, const char* path)
{
    RequestInfo* request = &hc->request_info;
    FILE* f = open_stream_utf8(path, "rb");
    if (!f) {
        int error = errno;
        char text[ERROR_TEXT_SIZE];
        send_error_reply(hc, 500, "fopen(%s): %s", path, file_error_text(error, text, sizeof text));
        return;
    }
    TextSpan type = {nullptr, 0};
    lookup_mime_type(hc->server, path, &type);
    request->status_code = 200;
    reply_printf(request, "HTTP/1.1 %d OK\r\nContent-Type: %.*s\r\nConnection: close\r\n\r\n", 200,
                 static_cast<int>(type.length), type.text);
    run_ssi(request, path, f, 0);
    fclose(f);
    finish_request(hc);
}
