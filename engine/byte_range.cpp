#include "engine/byte_range.h"

#include <cstring>

#include "engine/text_helpers.h"

namespace {

const char RANGE_UNIT[] = "bytes=";
const char CONTENT_RANGE_UNIT[] = "bytes ";
// A longer number is refused rather than wrapped; 18 digits also keep LAST - FIRST + 1
// and an offset plus any length the disk can hold within 63 bits.
const int MAX_RANGE_DIGITS = MAX_DECIMAL_DIGITS;

enum SpecScan { SPEC_RANGE, SPEC_SUFFIX, SPEC_MALFORMED };

// Range units compare without regard to letter case (RFC 9110, 14.1).
bool starts_with(const char* text, const char* prefix, size_t length)
{
    return text != nullptr && compare_nocase_n(text, prefix, length) == 0;
}

// Reads one range at *p: "FIRST[-[LAST]]" (SPEC_RANGE, *last -1 when no LAST follows) or
// "-N" (SPEC_SUFFIX, N in *last). SPEC_MALFORMED: no number, a negative or too long one,
// or LAST before FIRST. *p ends past what was read.
SpecScan scan_range_spec(const char** p, int64_t* first, int64_t* last)
{
    const char* q = *p;
    while (is_c_space(*q))
        ++q;
    if (q[0] == '-' && q[1] >= '0' && q[1] <= '9') {
        ++q;
        if (scan_decimal(&q, MAX_RANGE_DIGITS, last) != DECIMAL_OK)
            return SPEC_MALFORMED;
        *p = q;
        return SPEC_SUFFIX;
    }
    if (scan_decimal(&q, MAX_RANGE_DIGITS, first) != DECIMAL_OK || *first < 0)
        return SPEC_MALFORMED;
    *last = -1;
    if (*q == '-') {
        ++q;
        switch (scan_decimal(&q, MAX_RANGE_DIGITS, last)) {
        case DECIMAL_TOO_LONG:
            return SPEC_MALFORMED;
        case DECIMAL_OK:
            if (*last < *first)
                return SPEC_MALFORMED;
            break;
        case DECIMAL_NONE:
            *last = -1;
            break;
        }
    }
    *p = q;
    return SPEC_RANGE;
}

// "FIRST-[LAST]/LENGTH" with LENGTH digits or "*" (*length -1), and nothing after it.
bool scan_standard_put_range(const char* p, int64_t* first, int64_t* last, int64_t* length)
{
    if (scan_range_spec(&p, first, last) != SPEC_RANGE || *p != '/')
        return false;
    ++p;
    *length = -1;
    if (*p == '*')
        ++p;
    else if (scan_decimal(&p, MAX_RANGE_DIGITS, length) != DECIMAL_OK || *length < 0)
        return false;
    return *p == '\0';
}

}  // namespace

RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range)
{
    if (!starts_with(header, RANGE_UNIT, sizeof RANGE_UNIT - 1))
        return RANGE_WHOLE_FILE;
    const char* p = header + sizeof RANGE_UNIT - 1;
    bool any = false;
    // RFC 9110 14.1.1: a set is satisfiable when any of its ranges is. Only one part is
    // ever sent, so the first range that lies within the file is the one served.
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            break;
        int64_t first = 0, last = -1;
        switch (scan_range_spec(&p, &first, &last)) {
        case SPEC_MALFORMED:
            return RANGE_WHOLE_FILE;
        case SPEC_SUFFIX:
            // The file's tail is not cut out on its own; it goes within the whole file.
            // The empty suffix names no byte at all.
            if (last > 0)
                return RANGE_WHOLE_FILE;
            break;
        case SPEC_RANGE:
            if (first < size) {
                if (last < 0 || last > size - 1)
                    last = size - 1;
                range->first = first;
                range->length = last - first + 1;
                return RANGE_PARTIAL;
            }
            break;
        }
        any = true;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p != ',')
            break;
    }
    return any ? RANGE_UNSATISFIABLE : RANGE_WHOLE_FILE;
}

int parse_put_range(const char* header, ByteRange* range, int64_t* complete_length)
{
    int64_t first = 0, last = -1, complete = -1;
    if (starts_with(header, CONTENT_RANGE_UNIT, sizeof CONTENT_RANGE_UNIT - 1)) {
        if (!scan_standard_put_range(header + sizeof CONTENT_RANGE_UNIT - 1, &first, &last, &complete))
            return 0;
    } else {
        if (!starts_with(header, RANGE_UNIT, sizeof RANGE_UNIT - 1))
            return 0;
        const char* p = header + sizeof RANGE_UNIT - 1;
        if (scan_range_spec(&p, &first, &last) != SPEC_RANGE)
            return 0;
    }
    range->first = first;
    range->length = last < 0 ? -1 : last - first + 1;
    *complete_length = complete;
    return 1;
}

int put_range_fits(const ByteRange* range, int64_t complete_length, int64_t body_length)
{
    if (complete_length < 0 || complete_length == body_length)
        return 1;
    return body_length <= complete_length && range->first <= complete_length - body_length ? 1 : 0;
}
