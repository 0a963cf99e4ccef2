// Text toolkit of the engine: bounded formatting, ASCII case folding, heap copies,
// percent coding, comma lists, header lookup and the glob matcher of the path options.
// Every text is a byte string; bytes are compared as unsigned, and only A-Z fold.
// All of these run on any thread and keep no state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct RequestInfo;

// The engine's only case folding: A-Z to a-z, every other byte unchanged.
inline unsigned char fold_ascii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// White space as the C library's formatted input skips it, whatever the locale.
inline bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Most digits scan_decimal takes: 18 always fit in 63 bits.
static const int MAX_DECIMAL_DIGITS = 18;

enum DecimalScan { DECIMAL_NONE, DECIMAL_OK, DECIMAL_TOO_LONG };

// Reads a decimal number as the C library's "%lld" scan does (white space and a sign may
// come first), except that a number of more than max_digits digits (capped at
// MAX_DECIMAL_DIGITS) is refused instead of wrapping. On DECIMAL_OK *out holds the value
// and *text points past the digits; otherwise neither is changed.
DecimalScan scan_decimal(const char** text, int max_digits, int64_t* out);

// A piece of a longer text, not terminated. `text` is null when the piece is absent.
struct TextSpan {
    const char* text;
    size_t length;
};

// Formats into buf of `size` bytes, cutting to size-1 characters and always terminating
// (size 0: touches nothing). Result: characters stored, 0 on a formatting error.
int format_bounded(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vformat_bounded(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// 0 when equal ignoring ASCII case, else the difference of the first differing
// lower-cased bytes (first minus second). The _n form looks at no more than n bytes.
int compare_nocase(const char* a, const char* b);
int compare_nocase_n(const char* a, const char* b, size_t n);

// Heap copy (release with free()), or null when memory is short.
char* copy_string(const char* text);

// Decodes %XX escapes (and '+' to space when `form` is set) into dst of dst_size bytes,
// always terminated when dst_size > 0. dst may equal src: the output never runs ahead.
// Result: the decoded length, or -1 when dst filled before src was used up (or has no
// room even for the terminator).
long percent_decode(const char* src, size_t src_len, char* dst, size_t dst_size, int form);

// Escapes every byte but letters, digits and "._-$,;~()" as %xx (lower case); cuts
// silently what does not fit. Result: the encoded length (dst terminated when dst_size > 0).
long percent_encode(const char* src, size_t src_len, char* dst, size_t dst_size);

// Takes the first item of a comma list into `item` and, when `value` is given, splits
// it at its first '='. Result: the rest of the list, or null when there is no item.
const char* next_list_item(const char* list, TextSpan* item, TextSpan* value);

// Value of the first request header whose whole name equals `name` ignoring case, or null.
const char* find_header(const RequestInfo* request, const char* name);

// 1 when any request header named `name` (ignoring case) lists `token` among its
// comma-separated items, compared ignoring case and the white space around each item;
// else 0. "Connection: keep-alive, Upgrade" lists both tokens.
int header_lists_token(const RequestInfo* request, const char* name, const char* token);

// Glob match of a counted pattern against the start of a terminated subject: '|'
// separates alternatives, '?' one byte, '*' a run without '/', '**' any run, '$' the
// subject's end. Result: the length of the matched prefix, or -1 for no match.
int match_pattern(const char* pattern, size_t pattern_len, const char* subject);
