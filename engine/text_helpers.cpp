// Bounded formatting, case-insensitive comparison, copies, comma lists, header lookup.
#include "engine/text_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"

int vformat_bounded(char* buf, size_t size, const char* format, va_list args)
{
    if (size == 0)
        return 0;
    int n = vsnprintf(buf, size, format, args);
    // A formatting error gives no length, so the buffer is emptied to agree with the result 0.
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length the whole text would take, so a cut is seen here: with size 8
    // and the value 123456789, n is 9, seven digits were stored, and 7 is returned.
    if (static_cast<size_t>(n) >= size)
        return static_cast<int>(size - 1);
    return n;
}

int format_bounded(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat_bounded(buf, size, format, args);
    va_end(args);
    return n;
}

int compare_nocase_n(const char* a, const char* b, size_t n)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; i++) {
        int d = fold_ascii(x[i]) - fold_ascii(y[i]);
        // When d is 0 at a terminator, the other text ends there too; a text that ends first gives
        // a nonzero d, because no other byte folds to 0.
        if (d != 0 || x[i] == '\0')
            return d;
    }
    return 0;
}

int compare_nocase(const char* a, const char* b)
{
    // The largest size_t as the bound, so only a difference or the terminator stops the loop.
    return compare_nocase_n(a, b, static_cast<size_t>(-1));
}

char* copy_string(const char* text)
{
    // One more byte than the length, so the terminator is copied as well.
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

const char* next_list_item(const char* list, TextSpan* item, TextSpan* value)
{
    // After the last item the returned pointer rests on the terminator, so the next call ends
    // here; "a," yields only "a", while "a,,b" yields an empty middle item.
    if (list == nullptr || *list == '\0')
        return nullptr;
    const char* comma = strchr(list, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - list) : strlen(list);
    item->text = list;
    item->length = len;
    if (value != nullptr) {
        value->text = nullptr;
        value->length = 0;
        // The search stops at the item's end, so an '=' of a later item is never taken: "q=5,x"
        // gives the item "q" and the value "5".
        const char* eq = static_cast<const char*>(memchr(list, '=', len));
        if (eq != nullptr) {
            value->text = eq + 1;
            value->length = len - static_cast<size_t>(eq - list) - 1;
            item->length = static_cast<size_t>(eq - list);
        }
    }
    return comma != nullptr ? comma + 1 : list + len;
}

const char* find_header(const RequestInfo* request, const char* name)
{
    int count = request->num_headers;
    // A count beyond the array is held to its size, so no slot past it is read.
    if (count > MAX_REQUEST_HEADERS)
        count = MAX_REQUEST_HEADERS;
    for (int i = 0; i < count; i++) {
        const HeaderField& h = request->headers[i];
        if (h.name != nullptr && compare_nocase(h.name, name) == 0)
            return h.value;
    }
    return nullptr;
}

// Optional white space around a list item (RFC 9110 5.6.1).
static bool is_list_space(char c)
{
    return c == ' ' || c == '\t';
}

static bool list_has_token(const char* list, const char* token, size_t token_length)
{
    TextSpan item;
    while ((list = next_list_item(list, &item, nullptr)) != nullptr) {
        const char* start = item.text;
        const char* end = item.text + item.length;
        // Spaces and tabs are trimmed from both ends before the length is compared, so " close "
        // matches "close".
        while (start < end && is_list_space(*start))
            ++start;
        while (end > start && is_list_space(end[-1]))
            --end;
        if (static_cast<size_t>(end - start) == token_length && compare_nocase_n(start, token, token_length) == 0)
            return true;
    }
    return false;
}

int header_lists_token(const RequestInfo* request, const char* name, const char* token)
{
    int count = request->num_headers;
    if (count > MAX_REQUEST_HEADERS)
        count = MAX_REQUEST_HEADERS;
    const size_t token_length = strlen(token);
    for (int i = 0; i < count; i++) {
        const HeaderField& h = request->headers[i];
        if (h.name != nullptr && h.value != nullptr && compare_nocase(h.name, name) == 0 &&
            list_has_token(h.value, token, token_length))
            return 1;
    }
    return 0;
}

DecimalScan scan_decimal(const char** text, int max_digits, int64_t* out)
{
    if (max_digits > MAX_DECIMAL_DIGITS)
        max_digits = MAX_DECIMAL_DIGITS;
    const char* p = *text;
    while (is_c_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int digits = 0;
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        // The digit limit is checked before the value grows, so at most 18 digits (below 10^18)
        // are ever accumulated and value * 10 never overflows.
        if (++digits > max_digits)
            return DECIMAL_TOO_LONG;
        value = value * 10 + (*p++ - '0');
    }
    // A lone sign or a non-digit gives DECIMAL_NONE; " -42x" gives -42 with *text left at the 'x'.
    if (digits == 0)
        return DECIMAL_NONE;
    *out = negative ? -value : value;
    *text = p;
    return DECIMAL_OK;
}
