/*
 * Table tests for the two byte-range parsers and the length check that follows an upload range.
 * parse_byte_range takes a header and a file size and returns RANGE_PARTIAL with first byte and
 * length; it returns RANGE_WHOLE_FILE when the header is absent or unusable, and
 * RANGE_UNSATISFIABLE when no member starts inside the file. parse_put_range reads the range a
 * body is placed at, in the "bytes=" form or the "bytes first-last/length" form, and reports the
 * complete length. put_range_fits then holds that range and the body's size against the complete
 * length.
 */
#include "engine/byte_range.h"

#include <gtest/gtest.h>

namespace {

// first and length are compared only when result is RANGE_PARTIAL.
struct RangeCase {
    const char* name;
    const char* header;
    int64_t size;
    RangeResult result;
    int64_t first;
    int64_t length;
};

// The first member that starts inside the file is used, and its end is clamped to the file: 50-500
// of 100 bytes gives 50 bytes from 50, and "bytes=90" gives 10 from 90. Members starting at or
// past the size are skipped. A suffix, or a malformed member met before any usable one, gives the
// whole file, while one after a usable member is ignored. The unit is matched without regard to
// case. An 18-digit number is accepted and clamped, while 20 digits give the whole file.
const RangeCase CASES[] = {
    {"open_end", "bytes=0-", 100, RANGE_PARTIAL, 0, 100},
    {"closed", "bytes=10-19", 100, RANGE_PARTIAL, 10, 10},
    {"last_beyond_end", "bytes=50-500", 100, RANGE_PARTIAL, 50, 50},
    {"last_byte", "bytes=99-99", 100, RANGE_PARTIAL, 99, 1},
    {"first_number_only", "bytes=90", 100, RANGE_PARTIAL, 90, 10},
    {"first_of_several", "bytes=0-4,10-20", 100, RANGE_PARTIAL, 0, 5},
    {"blanks_before_numbers", "bytes= 5- 9", 100, RANGE_PARTIAL, 5, 5},
    {"suffix", "bytes=-20", 100, RANGE_WHOLE_FILE, 0, 0},
    {"other_unit", "items=0-5", 100, RANGE_WHOLE_FILE, 0, 0},
    {"unit_capitalised", "Bytes=0-5", 100, RANGE_PARTIAL, 0, 6},
    {"unit_upper_case", "BYTES=0-3", 100, RANGE_PARTIAL, 0, 4},
    {"no_number", "bytes=", 100, RANGE_WHOLE_FILE, 0, 0},
    {"garbage", "bytes=abc", 100, RANGE_WHOLE_FILE, 0, 0},
    {"last_before_first", "bytes=20-10", 100, RANGE_WHOLE_FILE, 0, 0},
    {"negative_last", "bytes=5--3", 100, RANGE_WHOLE_FILE, 0, 0},
    {"first_overflows", "bytes=99999999999999999999-", 100, RANGE_WHOLE_FILE, 0, 0},
    {"last_overflows", "bytes=0-99999999999999999999", 100, RANGE_WHOLE_FILE, 0, 0},
    {"first_at_end", "bytes=100-", 100, RANGE_UNSATISFIABLE, 0, 0},
    {"first_beyond_end", "bytes=500-600", 100, RANGE_UNSATISFIABLE, 0, 0},
    {"empty_file", "bytes=0-", 0, RANGE_UNSATISFIABLE, 0, 0},
    {"empty_suffix", "bytes=-0", 100, RANGE_UNSATISFIABLE, 0, 0},
    {"empty_suffix_of_empty_file", "bytes=-0", 0, RANGE_UNSATISFIABLE, 0, 0},
    {"later_range_satisfiable", "bytes=200-300,10-19", 100, RANGE_PARTIAL, 10, 10},
    {"later_range_after_blanks", "bytes=200-300 , 10-", 100, RANGE_PARTIAL, 10, 90},
    {"later_range_after_empty_suffix", "bytes=-0,5-9", 100, RANGE_PARTIAL, 5, 5},
    {"empty_members_passed_over", "bytes=,,200-, ,5-9", 100, RANGE_PARTIAL, 5, 5},
    {"none_satisfiable", "bytes=100-,200-300,-0", 100, RANGE_UNSATISFIABLE, 0, 0},
    {"suffix_after_unsatisfiable", "bytes=100-,-20", 100, RANGE_WHOLE_FILE, 0, 0},
    {"malformed_after_unsatisfiable", "bytes=100-,x", 100, RANGE_WHOLE_FILE, 0, 0},
    {"malformed_after_satisfiable", "bytes=0-4,x", 100, RANGE_PARTIAL, 0, 5},
    {"large_file", "bytes=4294967296-", 4294967306, RANGE_PARTIAL, 4294967296, 10},
    {"largest_number", "bytes=0-999999999999999999", 4294967306, RANGE_PARTIAL, 0, 4294967306},
};

class ParseByteRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseByteRange, Table)
{
    const RangeCase& c = GetParam();
    ByteRange range{-1, -1};
    EXPECT_EQ(parse_byte_range(c.header, c.size, &range), c.result);
    if (c.result == RANGE_PARTIAL) {
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseByteRange, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(ParseByteRange, NoHeader)
{
    // With no header the result is the whole file; range is not initialised and the test does not
    // read it.
    ByteRange range;
    EXPECT_EQ(parse_byte_range(nullptr, 100, &range), RANGE_WHOLE_FILE);
}

struct PutRangeCase {
    const char* name;
    const char* header;
    int ok;
    int64_t first;
    int64_t length;   // -1: no last byte given, the whole body goes at first
};

const PutRangeCase PUT_CASES[] = {
    {"closed", "bytes=100-199", 1, 100, 100},
    {"one_byte", "bytes=7-7", 1, 7, 1},
    {"open_end", "bytes=50-", 1, 50, -1},
    {"first_number_only", "bytes=50", 1, 50, -1},
    {"total_after_range", "bytes=0-99/300", 1, 0, 100},
    {"largest_number", "bytes=0-999999999999999999", 1, 0, 1000000000000000000},
    {"last_fills_63_bits", "bytes=0-9223372036854775807", 0, 0, 0},
    {"first_fills_63_bits", "bytes=9223372036854775807-", 0, 0, 0},
    {"last_overflows", "bytes=1-99999999999999999999", 0, 0, 0},
    {"last_before_first", "bytes=20-10", 0, 0, 0},
    {"negative_first", "bytes=-20", 0, 0, 0},
    {"negative_last", "bytes=5--3", 0, 0, 0},
    {"no_number", "bytes=", 0, 0, 0},
    {"standard_form", "bytes 0-99/300", 1, 0, 100},
    {"unit_upper_case", "BYTES=3-4", 1, 3, 2},
    {"standard_form_unit_upper_case", "Bytes 0-99/300", 1, 0, 100},
    {"standard_form_unknown_length", "bytes 2-3/*", 1, 2, 2},
    {"standard_form_length_not_checked", "bytes 2-3/2", 1, 2, 2},
    {"standard_form_open_end", "bytes 2-/8", 1, 2, -1},
    {"standard_form_without_length", "bytes 2-3", 0, 0, 0},
    {"standard_form_unsatisfied", "bytes */8", 0, 0, 0},
    {"standard_form_length_not_a_number", "bytes 2-3/x", 0, 0, 0},
    {"standard_form_last_before_first", "bytes 3-2/8", 0, 0, 0},
    {"standard_form_trailing_text", "bytes 2-3/8x", 0, 0, 0},
    {"other_unit", "items=0-5", 0, 0, 0},
};

class ParsePutRange : public ::testing::TestWithParam<PutRangeCase> {};

TEST_P(ParsePutRange, Table)
{
    const PutRangeCase& c = GetParam();
    // Outputs start at -2, a value no accepted row expects.
    ByteRange range{-2, -2};
    int64_t complete_length = -2;
    EXPECT_EQ(parse_put_range(c.header, &range, &complete_length), c.ok);
    if (c.ok) {
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParsePutRange, ::testing::ValuesIn(PUT_CASES),
                         [](const ::testing::TestParamInfo<PutRangeCase>& info) { return info.param.name; });

// The complete length a Content-Range names, held against the body it places.
TEST(PutRangeFits, EndWithinTheCompleteLength)
{
    // complete is -1 when the header names no length, either by '*' or in the "bytes=" form, and
    // such a range is expected to fit. For an open end, the body sets the last byte: "bytes 2-/8"
    // with 6 bytes ends at byte 7, the last of 8, while 7 bytes would end at byte 8.
    const struct {
        const char* header;
        int64_t complete;
        int64_t body;
        int fits;
    } cases[] = {
        {"bytes 0-4/3", 3, 5, 0},          // ends past the length it names
        {"bytes 98-101/100", 100, 4, 0},
        {"bytes 2-/8", 8, 7, 0},           // the body carries it past the end
        {"bytes 2-/8", 8, 6, 1},
        {"bytes 98-99/100", 100, 2, 1},
        {"bytes 0-0/1", 1, 1, 1},
        {"bytes 2-3/2", 2, 2, 1},          // curl names the size of the piece it sends
        {"bytes 100-101/*", -1, 2, 1},
        {"bytes=5-9/3", -1, 5, 1},         // the older form names no length
        {"bytes 5-4/5", 5, 0, 0},          // refused by the parser already
    };
    for (const auto& c : cases) {
        ByteRange range{-2, -2};
        int64_t complete = -2;
        // A header the parser refuses must be listed as not fitting, and put_range_fits is not
        // called for it.
        if (!parse_put_range(c.header, &range, &complete)) {
            EXPECT_EQ(c.fits, 0) << c.header;
            continue;
        }
        EXPECT_EQ(complete, c.complete) << c.header;
        EXPECT_EQ(put_range_fits(&range, complete, c.body), c.fits) << c.header;
    }
}

}  // namespace
