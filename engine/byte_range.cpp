#include "engine/byte_range.h"

#include <cstring>

#include "engine/text_helpers.h"

namespace {

const char RANGE_UNIT[] = "bytes=";
// A longer number is refused rather than wrapped.
const int MAX_RANGE_DIGITS = MAX_DECIMAL_DIGITS;

}  // namespace

RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range)
{
    if (header == nullptr || strncmp(header, RANGE_UNIT, sizeof RANGE_UNIT - 1) != 0)
        return RANGE_WHOLE_FILE;
    const char* p = header + sizeof RANGE_UNIT - 1;
    int64_t first = 0;
    if (scan_decimal(&p, MAX_RANGE_DIGITS, &first) != DECIMAL_OK || first < 0)
        return RANGE_WHOLE_FILE;
    // What follows the first number is optional: "-LAST", or nothing usable (an open end).
    int64_t last = -1;
    bool has_last = false;
    if (*p == '-') {
        ++p;
        switch (scan_decimal(&p, MAX_RANGE_DIGITS, &last)) {
        case DECIMAL_TOO_LONG:
            return RANGE_WHOLE_FILE;
        case DECIMAL_OK:
            if (last < first)
                return RANGE_WHOLE_FILE;
            has_last = true;
            break;
        case DECIMAL_NONE:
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
