// The trace file: one line per traced event, followed by a hex dump of the bytes
// involved. Each entry is assembled in memory and appended with a single write, so the
// entries of servers on different threads never interleave.
#include "engine/socket_layer.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/file_append.h"

namespace {

const int ADDRESS_TEXT_SIZE = 60;
// Room of the trace line before its dump: time, pointer, two addresses, marker, count.
const int TRACE_LINE_SIZE = 200;
const int DUMP_WIDTH = 16;  // bytes per dump line
// Dump room per byte and in total beyond that: a full line is 72 characters for 16 bytes.
const size_t DUMP_BYTES_FACTOR = 5;
const size_t DUMP_SLACK = 100;

const char* marker_of(int kind)
{
    switch (kind) {
    case NET_ACCEPT: return "<A";
    case NET_CONNECT: return "C>";
    case NET_RECV: return "<-";
    case NET_SEND: return "->";
    default: return "XX";
    }
}

// Bounded print at out + *count. The count grows by what was really written, so it can
// never pass the end of the buffer whatever the pieces add up to.
__attribute__((format(printf, 4, 5)))
void append(char* out, int size, int* count, const char* format, ...)
{
    int room = size - *count;
    if (room <= 1)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out + *count, static_cast<size_t>(room), format, args);
    va_end(args);
    if (n < 0)
        return;
    *count += n < room ? n : room - 1;
}

}  // namespace

int hexdump_format(const void* bytes, int n, char* out, int out_size)
{
    if (out == nullptr || out_size <= 0)
        return 0;
    out[0] = '\0';
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char chars[DUMP_WIDTH + 1] = "";
    int count = 0;
    int i = 0;
    for (; i < n; ++i) {
        if (i % DUMP_WIDTH == 0) {
            if (i > 0)
                append(out, out_size, &count, "  %s\n", chars);
            append(out, out_size, &count, "%04x ", static_cast<unsigned>(i));
        }
        append(out, out_size, &count, " %02x", p[i]);
        chars[i % DUMP_WIDTH] = (p[i] >= 0x20 && p[i] <= 0x7e) ? static_cast<char>(p[i]) : '.';
        chars[i % DUMP_WIDTH + 1] = '\0';
    }
    for (; i % DUMP_WIDTH != 0; ++i)
        append(out, out_size, &count, "%s", "   ");
    append(out, out_size, &count, "  %s\n\n", chars);
    return count;
}

void trace_connection(NetConnection* conn, const char* path, int n, int kind)
{
    char local[ADDRESS_TEXT_SIZE];
    char peer[ADDRESS_TEXT_SIZE];
    socket_address_text(conn->socket, local, ADDRESS_TEXT_SIZE, TEXT_IP | TEXT_PORT);
    socket_address_text(conn->socket, peer, ADDRESS_TEXT_SIZE, TEXT_IP | TEXT_PORT | TEXT_PEER);

    // The dumped bytes: the head of send_buf for a send, the piece just received (the
    // tail of recv_buf) for everything else.
    const IoBuffer* from = kind == NET_SEND ? &conn->send_buf : &conn->recv_buf;
    size_t dumped = n > 0 ? static_cast<size_t>(n) : 0;
    if (dumped > from->length)
        dumped = from->length;
    const char* bytes = kind == NET_SEND ? from->data : from->data + (from->length - dumped);

    size_t size = TRACE_LINE_SIZE + (dumped > 0 ? DUMP_BYTES_FACTOR * dumped + DUMP_SLACK : 0);
    char* entry = static_cast<char*>(std::malloc(size));
    if (entry == nullptr)
        return;
    int length = std::snprintf(entry, TRACE_LINE_SIZE, "%lu %p %s %s %s %d\n",
                               static_cast<unsigned long>(static_cast<uint32_t>(wall_clock_seconds())),
                               conn->user_data, local, marker_of(kind), peer, n);
    if (length < 0)
        length = 0;
    if (length >= TRACE_LINE_SIZE)
        length = TRACE_LINE_SIZE - 1;
    if (dumped > 0) {
        size_t room = size - static_cast<size_t>(length);
        // A dump beyond what an int can count is cut, never overrun.
        int out_size = room < static_cast<size_t>(INT_MAX) ? static_cast<int>(room) : INT_MAX;
        length += hexdump_format(bytes, static_cast<int>(dumped), entry + length, out_size);
    }
    append_to_file(path, entry, static_cast<size_t>(length));
    std::free(entry);
}
