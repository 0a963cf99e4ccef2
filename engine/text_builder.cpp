#include "engine/text_builder.h"

#include <cstring>

namespace {

// Digits of the longest 64-bit number, and of the widest padding asked for.
const size_t NUMBER_ROOM = 24;

}  // namespace

void text_begin(TextBuilder* text, char* buf, size_t size)
{
    text->buf = buf;
    text->size = size;
    text->length = 0;
    if (size > 0)
        buf[0] = '\0';
}

void text_add(TextBuilder* text, const char* bytes, size_t n)
{
    if (text->size == 0)
        return;
    const size_t room = text->size - 1 - text->length;
    if (n > room)
        n = room;
    std::memcpy(text->buf + text->length, bytes, n);
    text->length += n;
    text->buf[text->length] = '\0';
}

void text_add_string(TextBuilder* text, const char* s)
{
    text_add(text, s, std::strlen(s));
}

void text_add_decimal(TextBuilder* text, int64_t value, int width)
{
    char digits[NUMBER_ROOM];
    size_t at = sizeof digits;
    // The magnitude in unsigned arithmetic, so the most negative value has one too.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const size_t count = sizeof digits - at;
    if (value < 0)
        text_add(text, "-", 1);
    // As in "%0*lld", the width counts the sign.
    for (int64_t pad = static_cast<int64_t>(width) - static_cast<int64_t>(count) - (value < 0 ? 1 : 0); pad > 0; --pad)
        text_add(text, "0", 1);
    text_add(text, digits + at, count);
}

void text_add_hex(TextBuilder* text, uint32_t value)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    char digits[NUMBER_ROOM];
    size_t at = sizeof digits;
    do {
        digits[--at] = HEX_DIGITS[value & 0xF];
        value >>= 4;
    } while (value != 0);
    text_add(text, digits + at, sizeof digits - at);
}
