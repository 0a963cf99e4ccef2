// The Range header of a file request and the Content-Range of a PUT. Pure; safe on any
// thread.
#pragma once

#include <cstdint>

enum RangeResult {
    RANGE_WHOLE_FILE = 0,      // no usable range: 200 with the whole file
    RANGE_PARTIAL = 1,         // 206 with first and length
    RANGE_UNSATISFIABLE = 2,   // 416: no range of the set lies within the file
};

struct ByteRange {
    int64_t first;
    int64_t length;   // at least 1; -1 for a PUT range without a last byte
};

// Reads "bytes=" and its comma list of ranges "FIRST-[LAST]" against a file of `size`
// bytes and picks the first range that lies within the file (LAST beyond the file is cut
// to its end); a single part is all the engine sends. A missing header, another unit, a
// malformed member before the chosen range, a number that overflows, LAST before FIRST,
// or a suffix range "-N" of N above 0 (served as the whole file) give RANGE_WHOLE_FILE;
// a set in which every range starts at or beyond the end, or is the empty suffix "-0",
// gives RANGE_UNSATISFIABLE (so does any range of an empty file). *range is set only for
// RANGE_PARTIAL.
RangeResult parse_byte_range(const char* header, int64_t size, ByteRange* range);

// Reads a PUT's Content-Range: the standard "bytes FIRST-LAST/LENGTH" (LENGTH a number
// or "*") or the older "bytes=FIRST[-[LAST]]" (what follows is not looked at); either may
// leave out LAST. Result: 1 with range->first, range->length (-1 when LAST is absent:
// the whole body goes at FIRST) and *complete_length (LENGTH, or -1 for "*" and the
// older form; the caller holds it against the body, see put_range_fits); 0 for any other
// form, a negative number, a number of more than 18 digits, or LAST before FIRST.
// Writing a body the header does not place would put it somewhere the client never
// asked for.
int parse_put_range(const char* header, ByteRange* range, int64_t* complete_length);

// 1 when a PUT body of `body_length` bytes placed by `range` ends within the complete
// length its Content-Range names (-1: none named). A LENGTH equal to the body's own
// length is taken as the size of the piece sent, as curl's ranged upload writes it
// ("bytes 2-3/2" for a two-byte piece), not as the whole file's. Else 0: the header
// contradicts itself (RFC 9110 14.4), and which of its numbers is wrong cannot be told.
int put_range_fits(const ByteRange* range, int64_t complete_length, int64_t body_length);
