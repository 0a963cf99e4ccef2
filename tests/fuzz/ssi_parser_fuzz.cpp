// The include-tag machine on arbitrary documents arriving in arbitrary pieces: every
// piece it hands out stays inside its buffer, tags are whole "<!--#...>" texts, and
// what goes out is exactly what came in, less the bytes an over-long tag loses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ssi_parser.h"

namespace {

struct Output {
    std::string bytes;
    size_t dropped = 0;
};

void on_text(void* context, const char* bytes, size_t n)
{
    if (n == 0 || n > SSI_BUFFER_SIZE)
        abort();
    static_cast<Output*>(context)->bytes.append(bytes, n);
}

void on_tag(void* context, const char* tag, size_t n)
{
    // Terminated, within the buffer, "<!--#" through its single closing '>'.
    if (n >= SSI_BUFFER_SIZE || tag[n] != '\0' || n <= SSI_TAG_START_LEN)
        abort();
    if (memcmp(tag, SSI_TAG_START, SSI_TAG_START_LEN) != 0 || tag[n - 1] != '>' ||
        memchr(tag, '>', n - 1) != nullptr)
        abort();
    static_cast<Output*>(context)->bytes.append(tag, n);
}

void on_tag_too_large(void* context)
{
    static_cast<Output*>(context)->dropped += SSI_TAG_LIMIT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of each arriving piece.
    size_t piece = size_t(data[0]) * 67 + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size--;

    static SsiParser parser;
    ssi_parser_init(&parser);
    Output out;
    SsiSink sink = {&out, on_text, on_tag, on_tag_too_large};
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < piece ? size - at : piece;
        const size_t taken = ssi_scan(&parser, text + at, n, &sink);
        // Every call makes progress and stays inside what it was given.
        if (taken == 0 || taken > n)
            abort();
        at += taken;
    }
    ssi_scan_end(&parser, &sink);

    if (out.bytes.size() + out.dropped != size)
        abort();
    // Only whole runs are dropped, so what is left is the input with holes: with no
    // over-long tag it is the input itself.
    if (out.dropped == 0 && memcmp(out.bytes.data(), text, size) != 0)
        abort();
    return 0;
}
