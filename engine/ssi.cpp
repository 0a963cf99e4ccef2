// Server-side includes: serving a document, nested includes and command output, one
// bounded piece at a time.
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
// Open documents at once: the requested one and its nested SSI documents (depths 0 to
// SSI_MAX_DEPTH), and on top of the deepest a plain file it includes.
const int SSI_MAX_LEVELS = SSI_MAX_DEPTH + 2;

// One open document. 16 KB with the parser and the read buffer: on the heap, so that a
// deep nest costs the serving thread's stack nothing.
struct SsiLevel {
    SsiJob* job;
    RequestInfo* request;
    char* path;          // heap; names the document in messages, base of file= includes
    int depth;
    bool process;        // tags are carried out; otherwise the bytes are copied as they are
    int fd;
    size_t read_at;      // bytes of `read` already handed on
    size_t read_length;
    char read[SSI_READ_SIZE];
    SsiParser parser;
};

// The name of an include and the path made of it.
struct IncludeBuffers {
    char name[SSI_NAME_SIZE];
    char path[SSI_NAME_SIZE];
};

}  // namespace

struct SsiJob {
    SsiLevel* levels[SSI_MAX_LEVELS];
    int count;
    ShellReader command;  // stream non-null while a command's output is copied
};

namespace {

void ssi_include_file(SsiLevel* level, const char* tag);
void ssi_run_command(SsiLevel* level, const char* tag);

void on_text(void* context, const char* bytes, size_t n)
{
    reply_write(static_cast<SsiLevel*>(context)->request, bytes, n);
}

void on_tag(void* context, const char* tag, size_t /*length*/)
{
    SsiLevel* level = static_cast<SsiLevel*>(context);
    const char* word = tag + SSI_TAG_START_LEN;
    if (strncmp(word, INCLUDE_WORD, sizeof INCLUDE_WORD - 1) == 0)
        ssi_include_file(level, word + sizeof INCLUDE_WORD - 1);
    else if (strncmp(word, EXEC_WORD, sizeof EXEC_WORD - 1) == 0)
        ssi_run_command(level, word + sizeof EXEC_WORD - 1);
    else
        reply_printf(level->request, "%s: unknown SSI command: \"%s\"", level->path, tag);
}

void on_tag_too_large(void* context)
{
    SsiLevel* level = static_cast<SsiLevel*>(context);
    reply_printf(level->request, "%s: SSI tag is too large", level->path);
}

SsiSink sink_of(SsiLevel* level)
{
    return SsiSink{level, on_text, on_tag, on_tag_too_large};
}

// Builds the path of an include from its tag. Result: false when no form matches.
// The leading blank of each scan form takes any white space, none included; the
// widths keep each name inside its buffer.
bool include_path(const RequestInfo* request, const char* including, const char* tag, IncludeBuffers* b)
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
    if (sscanf(tag, " file=\"%8191[^\"]\"", b->name) == 1 || sscanf(tag, " \"%8191[^\"]\"", b->name) == 1) {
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

// Makes the open document fd the one read next. Result: false (fd closed) when memory
// is short.
bool push_level(SsiJob* job, RequestInfo* request, int fd, const char* path, int depth, bool process)
{
    SsiLevel* level = job->count < SSI_MAX_LEVELS ? static_cast<SsiLevel*>(malloc(sizeof(SsiLevel))) : nullptr;
    char* copy = level != nullptr ? copy_string(path) : nullptr;
    if (copy == nullptr) {
        free(level);
        close_file(fd);
        return false;
    }
    level->job = job;
    level->request = request;
    level->path = copy;
    level->depth = depth;
    level->process = process;
    level->fd = fd;
    level->read_at = 0;
    level->read_length = 0;
    ssi_parser_init(&level->parser);
    job->levels[job->count++] = level;
    return true;
}

// The top document has ended: an unfinished tag goes out as text (when `flush`), and
// the including document goes on.
void pop_level(SsiJob* job, bool flush)
{
    SsiLevel* level = job->levels[--job->count];
    if (flush && level->process) {
        const SsiSink sink = sink_of(level);
        ssi_scan_end(&level->parser, &sink);
    }
    close_file(level->fd);
    free(level->path);
    free(level);
}

// Opens includes as the requested document is opened: a FIFO, a device or a directory
// is refused without being read (it could stall the thread or never end), with the
// text a file without permission gives.
void ssi_include_file(SsiLevel* level, const char* tag)
{
    RequestInfo* request = level->request;
    IncludeBuffers* b = static_cast<IncludeBuffers*>(malloc(sizeof(IncludeBuffers)));
    if (!b)
        return;
    if (!include_path(request, level->path, tag, b)) {
        reply_printf(request, "Bad SSI #include: [%s]", tag);
        free(b);
        return;
    }
    FileStat stat;
    const int fd = open_fd_utf8(b->path, &stat);
    if (fd < 0) {
        const int error = fd == OPEN_NOT_REGULAR ? EACCES : errno;
        char text[ERROR_TEXT_SIZE];
        reply_printf(request, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, b->path,
                     file_error_text(error, text, sizeof text));
        free(b);
        return;
    }
    const bool process = is_ssi_path(request, b->path);
    if (process && level->depth + 1 > SSI_MAX_DEPTH) {
        reply_printf(request, "SSI #include level is too deep (%s)", b->path);
        close_file(fd);
    } else {
        push_level(level->job, request, fd, b->path, level->depth + 1, process);
    }
    free(b);
}

// The command starts here; its output is copied by send_ssi_piece as the client takes
// it, reading on the serving thread.
void ssi_run_command(SsiLevel* level, const char* tag)
{
    RequestInfo* request = level->request;
    char* command = static_cast<char*>(malloc(SSI_NAME_SIZE));
    if (!command)
        return;
    if (sscanf(tag, " \"%8191[^\"]\"", command) != 1) {
        reply_printf(request, "Bad SSI #exec: [%s]", tag);
        free(command);
        return;
    }
    int error = open_shell_reader(command, &level->job->command);
    if (error != 0) {
        char text[ERROR_TEXT_SIZE];
        reply_printf(request, "Cannot SSI #exec: [%s]: %s", command, file_error_text(error, text, sizeof text));
    }
    free(command);
}

// One read of the command's output; at its end the command is waited for.
void copy_command_piece(SsiJob* job, RequestInfo* request)
{
    char piece[SSI_READ_SIZE];
    const size_t got = fread(piece, 1, sizeof piece, job->command.stream);
    if (got > 0)
        reply_write(request, piece, got);
    else
        close_shell_reader(&job->command);
}

// One step on the top document: its next piece read, handed on or scanned up to its
// next tag. Result: false when the document has ended.
bool step_level(SsiLevel* level)
{
    if (level->read_at == level->read_length) {
        const long got = read_file(level->fd, level->read, sizeof level->read);
        if (got <= 0)
            return false;
        level->read_at = 0;
        level->read_length = static_cast<size_t>(got);
    }
    const char* rest = level->read + level->read_at;
    const size_t n = level->read_length - level->read_at;
    if (!level->process) {
        reply_write(level->request, rest, n);
        level->read_at = level->read_length;
        return true;
    }
    const SsiSink sink = sink_of(level);
    level->read_at += ssi_scan(&level->parser, rest, n, &sink);
    return true;
}

}  // namespace

static_assert(SSI_NAME_SIZE == 8192, "the scan widths above are SSI_NAME_SIZE - 1");

void send_ssi_piece(HttpConnection* hc)
{
    SsiJob* job = hc->endpoint.ssi;
    NetConnection* conn = hc->net;
    // A datagram's bytes leave at once, so its whole reply is produced in this call.
    while (conn->send_buf.length <= SSI_QUEUE_LIMIT && !(conn->flags & CONN_CLOSE_NOW)) {
        if (job->command.stream != nullptr) {
            copy_command_piece(job, &hc->request_info);
        } else if (job->count == 0) {
            finish_request(hc);
            return;
        } else if (!step_level(job->levels[job->count - 1])) {
            pop_level(job, true);
        }
    }
}

void close_ssi_job(SsiJob* job)
{
    if (job == nullptr)
        return;
    if (job->command.stream != nullptr)
        close_shell_reader(&job->command);
    while (job->count > 0)
        pop_level(job, false);
    free(job);
}

void serve_ssi(HttpConnection* hc, const char* path)
{
    RequestInfo* request = &hc->request_info;
    FileStat stat;
    const int fd = open_fd_utf8(path, &stat);
    if (fd == OPEN_NOT_REGULAR) {
        send_error_reply(hc, 403, nullptr);
        return;
    }
    if (fd < 0) {
        const int error = errno;
        char text[ERROR_TEXT_SIZE];
        send_error_reply(hc, 500, "fopen(%s): %s", path, file_error_text(error, text, sizeof text));
        return;
    }
    SsiJob* job = static_cast<SsiJob*>(calloc(1, sizeof(SsiJob)));
    if (job == nullptr || !push_level(job, request, fd, path, 0, true)) {
        if (job == nullptr)
            close_file(fd);
        free(job);
        send_error_reply(hc, 500, nullptr);
        return;
    }
    TextSpan type = {nullptr, 0};
    lookup_mime_type(hc->server, path, &type);
    request->status_code = 200;
    reply_printf(request, "HTTP/1.1 %d OK\r\nContent-Type: %.*s\r\n%s\r\n", 200, static_cast<int>(type.length),
                 type.text, reply_connection_line(hc, 1));
    hc->endpoint_kind = ENDPOINT_SSI;
    hc->endpoint.ssi = job;
    // A reply to HEAD is its head: the documents are not read, nor their commands run.
    if (is_head_request(request)) {
        finish_request(hc);
        return;
    }
    send_ssi_piece(hc);
}
