// The tag machine of server-side includes: splits a document into text and "<!--#...>"
// tags, byte by byte, with one fixed buffer. It does no I/O: bytes come in through
// ssi_scan, text and tags go out through the sink, so it can be driven directly.
#pragma once

#include <cstddef>

static const size_t SSI_BUFFER_SIZE = 8192;
// Bytes a pending tag may hold before a further byte other than '>' overflows it; with
// its '>' and the terminator a tag then still fits the buffer.
static const size_t SSI_TAG_LIMIT = SSI_BUFFER_SIZE - 2;
// "<!--#": what a tag must begin with to be a command.
static const char SSI_TAG_START[] = "<!--#";
static const size_t SSI_TAG_START_LEN = sizeof SSI_TAG_START - 1;

struct SsiSink {
    void* context;
    // Bytes to pass on unchanged, at most SSI_BUFFER_SIZE at a time.
    void (*text)(void* context, const char* bytes, size_t n);
    // A whole command tag, from "<!--#" through its '>', terminated (tag[n] is NUL).
    void (*tag)(void* context, const char* tag, size_t n);
    // A tag grew past SSI_TAG_LIMIT: its first SSI_TAG_LIMIT bytes are dropped.
    void (*tag_too_large)(void* context);
};

// The machine's state: one per processed stream. 8 KB: keep it off small stacks.
struct SsiParser {
    char buffer[SSI_BUFFER_SIZE];
    size_t length;
    bool in_tag;
};

void ssi_parser_init(SsiParser* parser);

// Feeds up to n bytes; calls the sink for every piece of text they complete and stops
// right after a byte that completes a tag, so the tag's work (an included document, a
// command's output) goes out before the bytes behind it. Result: the bytes taken; the
// caller feeds the rest again.
size_t ssi_scan(SsiParser* parser, const char* bytes, size_t n, const SsiSink* sink);

// At the end of the stream: whatever is held, an unfinished tag too, goes out as text.
void ssi_scan_end(SsiParser* parser, const SsiSink* sink);
