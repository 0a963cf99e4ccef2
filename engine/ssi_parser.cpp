// Byte-wise text/tag machine of server-side includes.
#include "engine/ssi_parser.h"

#include <cstring>

namespace {

void flush_text(SsiParser* parser, const SsiSink* sink)
{
    if (parser->length > 0)
        sink->text(sink->context, parser->buffer, parser->length);
    parser->length = 0;
}

bool starts_command(const SsiParser* parser)
{
    return parser->length >= SSI_TAG_START_LEN &&
           memcmp(parser->buffer, SSI_TAG_START, SSI_TAG_START_LEN) == 0;
}

void scan_text_byte(SsiParser* parser, char byte, const SsiSink* sink)
{
    if (byte == '<') {
        flush_text(parser, sink);
        parser->buffer[parser->length++] = byte;
        parser->in_tag = true;
        return;
    }
    parser->buffer[parser->length++] = byte;
    if (parser->length == SSI_BUFFER_SIZE)
        flush_text(parser, sink);
}

// Result: true when the byte completed a command tag.
bool scan_tag_byte(SsiParser* parser, char byte, const SsiSink* sink)
{
    if (byte == '>') {
        parser->buffer[parser->length++] = byte;
        parser->buffer[parser->length] = '\0';
        // Six bytes at least: "<!--#" and the '>' itself.
        const bool command = parser->length > SSI_TAG_START_LEN && starts_command(parser);
        if (command)
            sink->tag(sink->context, parser->buffer, parser->length);
        else
            sink->text(sink->context, parser->buffer, parser->length);
        parser->length = 0;
        parser->in_tag = false;
        return command;
    }
    if (parser->length == SSI_TAG_LIMIT) {
        sink->tag_too_large(sink->context);
        parser->length = 0;
    }
    parser->buffer[parser->length++] = byte;
    // Anything that is not "<!--#" after five bytes is plain text, an HTML tag or a
    // comment: stop treating it as a tag so that ordinary markup costs nothing.
    if (parser->length == SSI_TAG_START_LEN + 1 && !starts_command(parser))
        parser->in_tag = false;
    return false;
}

} // namespace

void ssi_parser_init(SsiParser* parser)
{
    parser->length = 0;
    parser->in_tag = false;
}

size_t ssi_scan(SsiParser* parser, const char* bytes, size_t n, const SsiSink* sink)
{
    for (size_t i = 0; i < n; ++i) {
        if (!parser->in_tag)
            scan_text_byte(parser, bytes[i], sink);
        else if (scan_tag_byte(parser, bytes[i], sink))
            return i + 1;
    }
    return n;
}

void ssi_scan_end(SsiParser* parser, const SsiSink* sink)
{
    flush_text(parser, sink);
    parser->in_tag = false;
}
