// A text put together piece by piece in the caller's buffer, for the texts of every file
// reply (its head, dates and entity tag): printf took most of the instructions of a small
// file's reply. Cut and terminated as format_bounded cuts. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct TextBuilder {
    char* buf;      // the caller's, `size` bytes
    size_t size;
    size_t length;  // characters stored; never more than size - 1
};

// Starts an empty text in buf (terminated when size > 0).
void text_begin(TextBuilder* text, char* buf, size_t size);

// Appends n bytes, or the part that fits before size - 1.
void text_add(TextBuilder* text, const char* bytes, size_t n);

// Appends a terminated text.
void text_add_string(TextBuilder* text, const char* s);

// Appends value in decimal ("%lld"), at least `width` characters wide with leading zeros
// ("%0*lld").
void text_add_decimal(TextBuilder* text, int64_t value, int width = 1);

// Appends value in lower-case hexadecimal without leading zeros ("%x").
void text_add_hex(TextBuilder* text, uint32_t value);
