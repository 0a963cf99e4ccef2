// CGI programs: start, relay threads, and the program's output turned into the reply.
#include "engine/cgi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/cgi_command.h"
#include "engine/cgi_environment.h"
#include "engine/error_reply.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/request_parse.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/net_socket.h"
#include "platform/process.h"

namespace {

// Bytes one relay thread moves at a time.
const size_t RELAY_BUFFER_SIZE = 8192;
// A local socket pair that cannot be made at once will rarely appear a moment later:
// a few tries, then the request fails instead of spinning the serving thread.
const int SOCKET_PAIR_TRIES = 3;
// What of a refused header block the error reply quotes; its body is cut shorter anyway.
const size_t MALFORMED_QUOTE_SIZE = 256;
// Digits of a status code, and the range of its first (status classes 2xx to 5xx).
const size_t STATUS_DIGITS = 3;
const char FIRST_STATUS_DIGIT = '2';
// A reply that ends with its head whatever follows it (RFC 9110 15.4.5).
const int NOT_MODIFIED_STATUS = 304;
const char LAST_STATUS_DIGIT = '5';
// Bytes at the end of an incomplete output that may still begin its blank line
// ("\n\r\n"): the next search starts there.
const size_t HEAD_END_LOOKAHEAD = 2;
// Once its output has ended or its client is gone, a program has this long to end on
// its own (to finish writing a file, say) before it is ended.
const int CGI_EXIT_GRACE_MILLISECONDS = 2000;
// Programs the engine runs at once, all servers together. Each holds a process, two
// threads and four descriptors for as long as its client keeps the request open, and a
// client may keep it open by sending its body slowly.
const int MAX_RUNNING_CGI_PROGRAMS = 128;
// What is read of a link's last output as it ends. The relay threads have gone by then,
// so no more than the local socket's buffer can wait in it; the bound only keeps the
// read finite should a relay still be writing.
const size_t CGI_OUTPUT_LEFT_MAX = 1024 * 1024;

// Places taken by programs started and not yet reaped. Taken by the serving threads,
// given back by relay threads.
std::atomic<int> running_programs{0};

bool take_program_place()
{
    if (running_programs.fetch_add(1) < MAX_RUNNING_CGI_PROGRAMS)
        return true;
    running_programs.fetch_sub(1);
    return false;
}

void give_program_place()
{
    running_programs.fetch_sub(1);
}

// Shared by the two relay threads of one request. The relay socket is used by both, so
// neither may close it while the other can still block on it: the output thread shuts
// it down when the program's output ends (waking the input thread's receive), and
// whichever thread leaves last closes it and frees the record.
struct RelayParam {
    int socket;
    int input_pipe;     // write end of the program's standard input
    int output_pipe;    // read end of the program's standard output
    int process;
    int64_t body_length;  // bytes of the request body the program's input carries
    std::atomic<int> users;
};

void release_relay(RelayParam* relay)
{
    if (relay->users.fetch_sub(1) == 1) {
        net_close(relay->socket);
        delete relay;
    }
}

int send_all(int s, const char* bytes, size_t n)
{
    while (n > 0) {
        long sent = net_send(s, bytes, n);
        if (sent < 0 && net_error_is_soft(net_last_error()))
            continue;
        if (sent <= 0)
            return -1;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return 0;
}

// The interpreter of a script without cgi_interpreter: its "#!" line, or none. Only a
// regular file is read: a FIFO or a device would block the serving thread.
bool read_script_interpreter(const char* script, char* out, size_t size)
{
    char line[CGI_PATH_SIZE];
    line[0] = line[1] = '\0';
    FILE* f = open_regular_stream_utf8(script);
    if (!f)
        return false;
    if (!fgets(line, sizeof line, f))
        line[0] = line[1] = '\0';
    fclose(f);
    return interpreter_from_first_line(line, out, size);
}

// What the output relay meets next.
enum OutputEvent {
    OUTPUT_READABLE,   // bytes, or the output's end
    REQUEST_OVER,      // the engine closed its end of the link: nobody takes the output
    PROGRAM_ENDED,     // the program itself has exited
    OUTPUT_IDLE,       // nothing within the wait
};

// Waits up to `milliseconds` (-1: no limit) on the output, the link and, when `watch` is
// not -1, the program's exit.
OutputEvent wait_for_output(const RelayParam* relay, int watch, int milliseconds)
{
    PollEntry entries[3] = {{relay->output_pipe, POLL_READ, 0},
                            {relay->socket, POLL_PEER_END, 0},
                            {watch, POLL_READ, 0}};
    const size_t count = watch >= 0 ? 3 : 2;
    for (;;) {
        int ready = net_poll(entries, count, milliseconds);
        if (ready < 0 && net_error_is_soft(net_last_error()))
            continue;
        if (ready < 0 || entries[1].ready != 0)
            return REQUEST_OVER;
        // Before the output: a process the program left behind may write for ever.
        if (count == 3 && entries[2].ready != 0)
            return PROGRAM_ENDED;
        return entries[0].ready != 0 ? OUTPUT_READABLE : OUTPUT_IDLE;
    }
}

// A "Status" value is a status code, three digits from 200 to 599, alone or before its
// reason phrase: the digits are copied into the status line, and a client reads any
// other code as a reply it does not know how to frame. An interim code (1xx) is no reply
// at all: a client would wait for the final one after it, or take a 101 as a switch of
// protocols it never asked for.
bool is_status_text(const char* text)
{
    for (size_t i = 0; i < STATUS_DIGITS; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    if (text[STATUS_DIGITS] != '\0' && text[STATUS_DIGITS] != ' ' && text[STATUS_DIGITS] != '\t')
        return false;
    return text[0] >= FIRST_STATUS_DIGIT && text[0] <= LAST_STATUS_DIGIT;
}

// The end of the program's header block in the n bytes held so far. A program that
// writes a long output without a blank line arrives in many pieces: each search starts
// where the last one could still have been cut short, so the held output is read once in
// all rather than once per piece, which would stall the serving thread for minutes.
// Result: 1 with *length set, 0 not yet, -1 malformed.
int held_header_block(const char* held, size_t n, size_t* scanned, size_t* length)
{
    // The end-of-head rule looks ahead at most HEAD_END_LOOKAHEAD bytes and never back:
    // everything before the last few bytes of an incomplete search is clean text.
    size_t from = *scanned < n ? *scanned : n;
    int result = request_head_length(held + from, n - from);
    if (result > 0) {
        *length = from + static_cast<size_t>(result);
        return 1;
    }
    if (result < 0)
        return -1;
    *scanned = n > HEAD_END_LOOKAHEAD ? n - HEAD_END_LOOKAHEAD : 0;
    return 0;
}

// Fields about the program's own link rather than the reply. The engine frames the
// reply itself (it ends with the connection, as the head already says): a program's
// "Connection: keep-alive" would contradict that line, and its "Transfer-Encoding" would
// make the client decode a body the engine does not code.
const char* const HOP_BY_HOP_FIELDS[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade",
                                         "Proxy-Connection", "TE", "Trailer"};

// A 304 ends with its head: a length would describe a body that does not follow.
const char NOT_MODIFIED_DROPPED_FIELD[] = "Content-Length";

bool names_field(const char* line, size_t name, const char* field)
{
    return strlen(field) == name && compare_nocase_n(line, field, name) == 0;
}

bool is_dropped_line(const char* line, size_t length, bool not_modified)
{
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (colon == nullptr)
        return false;
    size_t name = static_cast<size_t>(colon - line);
    // White space before the colon is not allowed in a field name (RFC 9112 5.1); a
    // client that takes it leniently still reads the field, so it counts too.
    while (name > 0 && (line[name - 1] == ' ' || line[name - 1] == '\t'))
        --name;
    for (const char* field : HOP_BY_HOP_FIELDS)
        if (names_field(line, name, field))
            return true;
    return not_modified && names_field(line, name, NOT_MODIFIED_DROPPED_FIELD);
}

// Removes the hop-by-hop fields (and a 304's length) from the header block of `length`
// bytes at `block`, its blank last line included; every other byte stays as the program
// wrote it. A line folded onto a removed field goes with it. Result: the block's new
// length.
size_t drop_fields(char* block, size_t length, bool not_modified)
{
    size_t kept = 0;
    bool dropping = false;
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(memchr(block + at, '\n', length - at));
        const size_t line = end != nullptr ? static_cast<size_t>(end - (block + at)) + 1 : length - at;
        const bool folded = block[at] == ' ' || block[at] == '\t';
        if (!folded)
            dropping = is_dropped_line(block + at, line, not_modified);
        if (!dropping) {
            memmove(block + kept, block + at, line);
            kept += line;
        }
        at += line;
    }
    return kept;
}

void refuse_header_block(HttpConnection* hc)
{
    IoBuffer* out = &hc->net->send_buf;
    size_t at = hc->cgi_status_at;
    // The quote is the status line the program failed to complete and what it wrote.
    char quote[MALFORMED_QUOTE_SIZE];
    memcpy(quote, out->data + at, CGI_PROVISIONAL_STATUS_LEN);
    size_t quoted = CGI_PROVISIONAL_STATUS_LEN;
    size_t written = out->length - at - CGI_OUTPUT_AT;
    if (written > sizeof quote - quoted)
        written = sizeof quote - quoted;
    memcpy(quote + quoted, out->data + at + CGI_OUTPUT_AT, written);
    quoted += written;
    // Only what this request queued goes: an earlier reply's unsent tail and the
    // interim 100 Continue stay.
    out->length = at;
    hc->net->flags &= ~CONN_HOLD_OUTPUT;
    send_error_reply(hc, 500, "CGI program sent malformed headers: [%.*s]",
                     static_cast<int>(quoted), quote);
}

// The reply is whole with its head of `head` bytes (a 304, or any reply to HEAD): what
// the program writes after it goes nowhere, so the request ends here, its link closes
// and the program is ended as for a client that left. A 304's head frames the reply by
// itself, so it says what the connection does as any 304 does, and the connection is
// kept or closed by the same decision; a reply to HEAD keeps the close its head said.
// `scratch` holds CGI_MAX_HEADER_BLOCK bytes.
void end_reply_with_head(HttpConnection* hc, size_t head, bool framed_by_head, char* scratch)
{
    IoBuffer* out = &hc->net->send_buf;
    const size_t program_at = hc->cgi_status_at + CGI_OUTPUT_AT;
    out->length = program_at + head;
    if (framed_by_head) {
        memcpy(scratch, out->data + program_at, head);
        release_link(hc);
        out->length = hc->cgi_status_at + CGI_PROVISIONAL_STATUS_LEN;
        const char* connection = reply_connection_line(hc, 0);
        queue_bytes(hc->net, connection, strlen(connection));
        queue_bytes(hc->net, scratch, head);
    }
    finish_request(hc);
}

} // namespace

void relay_socket_to_pipe(void* param)
{
    block_pipe_signal_in_thread();
    RelayParam* relay = static_cast<RelayParam*>(param);
    char buf[RELAY_BUFFER_SIZE];
    // The input ends with the body, so that a program reading to the end of its input
    // (cat, wc -c) gets there; without a body it ends at once.
    int64_t left = relay->body_length;
    while (left > 0) {
        size_t want = left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
        long got = net_recv(relay->socket, buf, want);
        if (got < 0 && net_error_is_soft(net_last_error()))
            continue;
        if (got <= 0 || pipe_write_all(relay->input_pipe, buf, static_cast<size_t>(got)) != 0)
            break;
        left -= got;
    }
    pipe_close(relay->input_pipe);
    release_relay(relay);
}

void relay_pipe_to_socket(void* param)
{
    block_pipe_signal_in_thread();
    RelayParam* relay = static_cast<RelayParam*>(param);
    char buf[RELAY_BUFFER_SIZE];
    // Without a watch (out of descriptors) the reply ends with the output alone.
    int watch = open_process_watch(relay->process);
    int wait = -1;
    // The link closes whenever the request ends (the client left, the idle limit, a
    // refused header block), also while the program writes nothing.
    for (;;) {
        OutputEvent event = wait_for_output(relay, watch, wait);
        if (event == PROGRAM_ENDED) {
            // Whatever the program wrote is in the pipe now. What it left running would
            // hold the output open, and the reply with it, for as long as it likes: the
            // request ends with the program, so its group goes now and what is left in
            // the pipe is taken without waiting for more.
            kill_process_group(relay->process);
            close_process_watch(watch);
            watch = -1;
            wait = 0;
            continue;
        }
        if (event != OUTPUT_READABLE)
            break;
        long got = pipe_read(relay->output_pipe, buf, sizeof buf);
        if (got <= 0 || send_all(relay->socket, buf, static_cast<size_t>(got)) != 0)
            break;
    }
    close_process_watch(watch);
    // A program still writing learns at its next write that nobody reads it.
    pipe_close(relay->output_pipe);
    net_shutdown(relay->socket);
    // The program has closed its output or ended, or its request is over: one that keeps
    // running would hold a process and both relay threads for as long as it likes, and
    // so would anything it started. Reaped here, so that no request leaves a zombie.
    end_process_group(relay->process, CGI_EXIT_GRACE_MILLISECONDS);
    give_program_place();
    release_relay(relay);
}

bool spawn_cgi_process(const char* interpreter, const char* script, char* const* environment,
                       const char* working_dir, int64_t body_length, int relay_socket)
{
    char line[CGI_PATH_SIZE];
    if (!interpreter && read_script_interpreter(script, line, sizeof line))
        interpreter = line;
    CgiCommand* command = new (std::nothrow) CgiCommand;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    bool ok = command && build_cgi_command(interpreter, script, command) &&
              make_pipe(input) == 0 && make_pipe(output) == 0;
    int pid = -1;
    if (ok) {
        SpawnRequest request = {command->argv, environment, working_dir, input[0], output[1], -1, true};
        ok = spawn_process(&request, &pid) == 0;
    }
    delete command;
    // Only the program holds its ends from here on, so it sees the end of its input
    // and we see the end of its output.
    pipe_close(input[0]);
    pipe_close(output[1]);

    RelayParam* relay = ok ? new (std::nothrow) RelayParam : nullptr;
    if (relay) {
        relay->socket = relay_socket;
        relay->input_pipe = input[1];
        relay->output_pipe = output[0];
        relay->process = pid;
        relay->body_length = body_length;
        relay->users = 2;
        if (start_worker_thread(relay_pipe_to_socket, relay) < 0) {
            delete relay;
            relay = nullptr;
        }
    }
    if (!relay) {
        pipe_close(input[1]);
        pipe_close(output[0]);
        net_close(relay_socket);
        // A program that did start may never read its closed input nor write its
        // closed output (a script that only sleeps): waiting for it to end on its own
        // would stall the serving thread for as long as it runs.
        if (pid > 0)
            end_process_group(pid, 0);
        return false;
    }
    if (start_worker_thread(relay_socket_to_pipe, relay) < 0) {
        pipe_close(relay->input_pipe);
        release_relay(relay);
    }
    return true;
}

void start_cgi(HttpConnection* hc, const char* script)
{
    NetConnection* client = hc->net;
    // A datagram's records live only while it is handled; a program outlives them.
    if (client->flags & CONN_DATAGRAM) {
        send_error_reply(hc, 500, "start_process(%s) failed", script);
        return;
    }
    // A FIFO or a device is no script: reading its first line would block the serving
    // thread (a FIFO without a writer) or an interpreter would read it without end.
    FileStat script_stat;
    int script_fd = open_fd_utf8(script, &script_stat);
    if (script_fd == OPEN_NOT_REGULAR) {
        send_error_reply(hc, 403, nullptr);
        return;
    }
    if (script_fd >= 0)
        close_file(script_fd);
    CgiEnvBlock block;
    int refused = build_cgi_environment(hc, script, &block);
    if (refused != 0) {
        send_error_reply(hc, refused, "The CGI environment does not fit");
        return;
    }
    if (!take_program_place()) {
        send_error_reply(hc, 503, "Too many CGI programs running");
        return;
    }

    char dir[CGI_PATH_SIZE];
    const char* slash = strrchr(script, '/');
    if (!slash)
        format_bounded(dir, sizeof dir, ".");
    else if (slash == script)
        format_bounded(dir, sizeof dir, "/");
    else
        format_bounded(dir, sizeof dir, "%.*s", static_cast<int>(slash - script), script);

    int pair[2] = {NO_SOCKET, NO_SOCKET};
    bool paired = false;
    for (int i = 0; i < SOCKET_PAIR_TRIES && !paired; ++i)
        paired = make_socket_pair(pair, SOCKET_STREAM) == 1;

    const char* interpreter = hc->server->options[OPTION_CGI_INTERPRETER];
    if (!paired || !spawn_cgi_process(interpreter, script, block.slots, dir, hc->body_length, pair[1])) {
        if (paired)
            net_close(pair[0]);
        give_program_place();
        send_error_reply(hc, 500, "start_process(%s) failed", script);
        return;
    }
    NetConnection* link = register_socket(&hc->server->manager, pair[0], http_event_dispatch, hc);
    if (!link) {
        // The relay threads see the closed socket and the program its closed pipes.
        net_close(pair[0]);
        send_error_reply(hc, 500, "start_process(%s) failed", script);
        return;
    }
    link->flags |= CONN_CGI_LINK;
    hc->endpoint_kind = ENDPOINT_CGI;
    hc->endpoint.link = link;

    // What is queued ahead of this reply goes out before its hold: a client that waits
    // for its 100 Continue before it sends the body would otherwise wait behind a
    // program that waits for that body before it writes its head.
    write_socket(client);
    hc->cgi_status_at = client->send_buf.length;
    hc->cgi_head_scanned = 0;
    queue_bytes(client, CGI_PROVISIONAL_STATUS, CGI_PROVISIONAL_STATUS_LEN);
    queue_bytes(client, CGI_CLOSE_LINE, CGI_CLOSE_LINE_LEN);
    hc->request_info.status_code = 200;
    client->flags |= CONN_HOLD_OUTPUT;
    // Intake feeds the request body to the link from here on, starting with the bytes
    // that came with the head.
}

void relay_cgi_output(NetConnection* link)
{
    HttpConnection* hc = static_cast<HttpConnection*>(link->user_data);
    if (!hc || !hc->net) {
        buffer_consume(&link->recv_buf, link->recv_buf.length);
        return;
    }
    NetConnection* client = hc->net;
    forward_buffer(link, client);
    if (!(client->flags & CONN_HOLD_OUTPUT))
        return;

    IoBuffer* out = &client->send_buf;
    size_t held_at = hc->cgi_status_at + CGI_OUTPUT_AT;
    if (out->length < held_at)
        return;
    size_t head = 0;
    int found = held_header_block(out->data + held_at, out->length - held_at,
                                  &hc->cgi_head_scanned, &head);
    // No header block can end past the limit: output that has passed it without one is
    // refused now rather than held for as long as the program writes.
    if (found == 0 && out->length - held_at < CGI_MAX_HEADER_BLOCK)
        return;
    if (found <= 0 || head > CGI_MAX_HEADER_BLOCK) {
        refuse_header_block(hc);
        return;
    }

    char block[CGI_MAX_HEADER_BLOCK];
    memcpy(block, out->data + held_at, head);
    block[head - 1] = '\0';
    RequestInfo program_head;
    memset(&program_head, 0, sizeof program_head);
    char* cursor = block;
    parse_header_lines(&cursor, &program_head);

    const char* status = "200";
    if (find_header(&program_head, "Location"))
        status = "302";
    else if (const char* given = find_header(&program_head, "Status"))
        status = given;
    if (!is_status_text(status)) {
        refuse_header_block(hc);
        return;
    }
    memcpy(out->data + hc->cgi_status_at + CGI_STATUS_DIGITS_AT, status, STATUS_DIGITS);
    hc->request_info.status_code = atoi(status);
    client->flags &= ~CONN_HOLD_OUTPUT;
    const bool not_modified = hc->request_info.status_code == NOT_MODIFIED_STATUS;
    // The block shrinks in place and what the program wrote after it follows it up.
    const size_t kept = drop_fields(out->data + held_at, head, not_modified);
    memmove(out->data + held_at + kept, out->data + held_at + head, out->length - held_at - head);
    out->length -= head - kept;
    if (not_modified || is_head_request(&hc->request_info))
        end_reply_with_head(hc, kept, not_modified, block);
}

void relay_cgi_output_left(NetConnection* link)
{
    char piece[RECV_PIECE_SIZE];
    size_t taken = 0;
    // Each relay may end the request (a refused header block, a reply to HEAD): then the
    // link no longer serves it and the rest goes with the link.
    while (taken < CGI_OUTPUT_LEFT_MAX && link->user_data != nullptr) {
        long n = net_recv(link->socket, piece, sizeof piece);
        if (n <= 0 || buffer_append(&link->recv_buf, piece, static_cast<size_t>(n)) == 0)
            return;
        relay_cgi_output(link);
        taken += static_cast<size_t>(n);
    }
}

void end_cgi_with_client(HttpConnection* hc)
{
    NetConnection* client = hc->net;
    // The end of the client's input counts as its departure, as it does for the body: a
    // program that writes nothing would otherwise never learn that its client has gone,
    // and would hold its place among the running programs until the idle limit.
    const uint32_t leaving = CONN_CLOSE_WHEN_SENT | CONN_CLOSE_NOW | CONN_PEER_CLOSED;
    if (hc->endpoint_kind != ENDPOINT_CGI || hc->endpoint.link == nullptr || !(client->flags & leaving))
        return;
    // A reply still held can never be completed: it goes, and what was queued before it
    // (an earlier reply's tail) is still sent. Held, it would keep the connection, the
    // link and the program until the idle limit.
    if (client->flags & CONN_HOLD_OUTPUT) {
        client->send_buf.length = hc->cgi_status_at;
        client->flags &= ~CONN_HOLD_OUTPUT;
    }
    finish_request(hc);
}
