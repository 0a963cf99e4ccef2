#include "engine/byte_range.h"

#include <cstring>

#include "engine/text_helpers.h"

namespace {

const char RANGE_UNIT[] = "bytes=";
// A longer number is refused rather than wrapped; 18 digits also keep LAST - FIRST + 1
// and an offset plus any length the disk can hold within 63 bits.
const int MAX_RANGE_DIGITS = MAX_DECIMAL_DIGITS;

enum RangeScan { SCAN_ABSENT, SCAN_OK, SCAN_MALFORMED };

// Reads "bytes=FIRST[-[LAST]]" up to LAST; what follows is not looked at. *last is -1
// when no LAST follows. SCAN_ABSENT: no "bytes=" unit; SCAN_MALFORMED: no FIRST, a
// negative or too long number, or LAST before FIRST.
RangeScan scan_first_range(const char* header, int64_t* first, int64_t* last)
{
    if (header == nullptr || strncmp(header, RANGE_UNIT, sizeof RANGE_UNIT - 1) != 0)
        return SCAN_ABSENT;
    const char* p = header + sizeof RANGE_UNIT - 1;
    if (scan_decimal(&p, MAX_RANGE_DIGITS, first) != DECIMAL_OK || *first < 0)
        return SCAN_MALFORMED;
    *last = -1;
    if (*p != '-')
        return SCAN_OK;
    ++p;
    switch (scan_decimal(&p, MAX_RANGE_DIGITS, last)) {
    case DECIMAL_TOO_LONG:
        return SCAN_MALFORMED;
    case DECIMAL_OK:
        return *last < *first ? SCAN_MALFORMED : SCAN_OK;
    case DECIMAL_NONE:
        break;
    }
    *last = -1;
    return SCAN_OK;
}

}  // namespace

RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range)
{
    int64_t first = 0, last = -1;
    if (scan_first_range(header, &first, &last) != SCAN_OK)
        return RANGE_WHOLE_FILE;
    if (first >= size)
        return RANGE_UNSATISFIABLE;
    if (last < 0 || last > size - 1)
        last = size - 1;
    range->first = first;
    range->length = last - first + 1;
    return RANGE_PARTIAL;
}

int parse_put_range(const char* header, ByteRange* range)
{
    int64_t first = 0, last = -1;
    if (scan_first_range(header, &first, &last) != SCAN_OK)
        return 0;
    range->first = first;
    range->length = last < 0 ? -1 : last - first + 1;
    return 1;
}
