// The Range header of a file request (only the first range of "bytes=" is honoured) and
// the Content-Range of a PUT. Pure; safe on any thread.
#pragma once

#include <cstdint>

enum RangeResult {
    RANGE_WHOLE_FILE = 0,      // no usable range: 200 with the whole file
    RANGE_PARTIAL = 1,         // 206 with first and length
    RANGE_UNSATISFIABLE = 2,   // 416: the range starts at or beyond the end of the file
};

struct ByteRange {
    int64_t first;
    int64_t length;   // at least 1; -1 for a PUT range without a last byte
};

// Reads "bytes=FIRST-[LAST]" (the first range only; LAST beyond the file is cut to its
// end) against a file of `size` bytes. A missing header, another unit, a suffix or
// negative number, a number that overflows, or LAST before FIRST give RANGE_WHOLE_FILE;
// FIRST at or beyond the end (any range of an empty file) gives RANGE_UNSATISFIABLE.
// *range is set only for RANGE_PARTIAL.
RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range);

// Reads a PUT's Content-Range "bytes=FIRST[-[LAST]]" (what follows LAST, such as
// "/total", is not looked at). Result: 1 with range->first and range->length (-1 when
// LAST is absent: the whole body goes at FIRST); 0 for any other form, a negative number,
// a number of more than 18 digits, or LAST before FIRST. Writing a body the header does
// not place would put it somewhere the client never asked for.
int parse_put_range(const char* header, ByteRange* range);
