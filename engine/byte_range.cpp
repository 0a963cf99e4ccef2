#include "engine/byte_range.h"

#include <cstring>

namespace {

const char RANGE_UNIT[] = "bytes=";
// 18 digits always fit in 63 bits; a longer number is refused rather than wrapped.
const int MAX_RANGE_DIGITS = 18;

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

enum NumberRead { NUMBER_NONE, NUMBER_OK, NUMBER_OVERFLOW };

// A decimal number with optional blanks and sign before it, as the C library's scan of
// "%lld" reads it, except that a number too long for 63 bits is reported, not wrapped.
NumberRead read_number(const char** text, int64_t* out)
{
    const char* p = *text;
    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int digits = 0;
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > MAX_RANGE_DIGITS)
            return NUMBER_OVERFLOW;
        value = value * 10 + (*p++ - '0');
    }
    if (digits == 0)
        return NUMBER_NONE;
    *out = negative ? -value : value;
    *text = p;
    return NUMBER_OK;
}

}  // namespace

RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range)
{
    if (header == nullptr || strncmp(header, RANGE_UNIT, sizeof RANGE_UNIT - 1) != 0)
        return RANGE_WHOLE_FILE;
    const char* p = header + sizeof RANGE_UNIT - 1;
    int64_t first = 0;
    if (read_number(&p, &first) != NUMBER_OK || first < 0)
        return RANGE_WHOLE_FILE;
    // What follows the first number is optional: "-LAST", or nothing usable (an open end).
    int64_t last = -1;
    bool has_last = false;
    if (*p == '-') {
        ++p;
        switch (read_number(&p, &last)) {
        case NUMBER_OVERFLOW:
            return RANGE_WHOLE_FILE;
        case NUMBER_OK:
            if (last < first)
                return RANGE_WHOLE_FILE;
            has_last = true;
            break;
        case NUMBER_NONE:
            break;
        }
    }
    if (first >= size)
        return RANGE_UNSATISFIABLE;
    if (!has_last || last > size - 1)
        last = size - 1;
    range->first = first;
    range->length = last - first + 1;
    return RANGE_PARTIAL;
}
