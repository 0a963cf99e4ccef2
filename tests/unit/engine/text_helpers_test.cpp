/*
 * Table-driven checks of the engine's string helpers: bounded formatting, case-insensitive
 * comparison, copying, percent decoding and encoding, comma-list splitting and header lookup. Most
 * tables fill the destination with SENTINEL first and afterwards check every byte from the
 * announced size on, so a write past the limit fails the row. Decoding is also run in place, and
 * encoding and decoding are run as a round trip over all 256 byte values.
 */
#include "engine/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/http_records.h"

namespace {

const char SENTINEL = '#';

struct FormatRow {
    const char* name;
    size_t size;
    const char* text;
    int expected_result;
    const char* expected_stored;  // null: the buffer must stay untouched
};

class FormatBounded : public ::testing::TestWithParam<FormatRow> {};

TEST_P(FormatBounded, CutsTerminatesAndNeverPassesTheSize)
{
    const FormatRow& row = GetParam();
    char buf[16];
    memset(buf, SENTINEL, sizeof buf);
    // The rows expect format_bounded to return the bytes stored, not the full length: "abcde" into
    // size 5 returns 4 and stores "abcd"; size 0 returns 0 and writes nothing.
    EXPECT_EQ(row.expected_result, format_bounded(buf, row.size, "%s", row.text));
    if (row.expected_stored == nullptr) {
        EXPECT_EQ(SENTINEL, buf[0]);
    } else {
        EXPECT_STREQ(row.expected_stored, buf);
    }
    // Row sizes are at most 5, so the bytes from the size up to 15 must still hold the sentinel.
    for (size_t i = row.size; i < sizeof buf; i++) {
        EXPECT_EQ(SENTINEL, buf[i]) << "byte " << i << " written past the size";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatBounded, ::testing::Values(
    FormatRow{"size0", 0, "abc", 0, nullptr},
    FormatRow{"size1", 1, "abc", 0, ""},
    FormatRow{"size1_empty", 1, "", 0, ""},
    FormatRow{"size5_3chars", 5, "abc", 3, "abc"},
    FormatRow{"size5_4chars", 5, "abcd", 4, "abcd"},
    FormatRow{"size5_5chars", 5, "abcde", 4, "abcd"},
    FormatRow{"size5_9chars", 5, "abcdefghi", 4, "abcd"},
    FormatRow{"size5_highbytes", 5, "\xc3\xa9\xc3\xa9\xc3", 4, "\xc3\xa9\xc3\xa9"}),
    [](const ::testing::TestParamInfo<FormatRow>& info) { return std::string(info.param.name); });

TEST(CompareNocase, FoldsAsciiLettersOnly)
{
    EXPECT_EQ(0, compare_nocase("Keep-Alive", "keep-alive"));
    EXPECT_EQ(0, compare_nocase("", ""));
    EXPECT_LT(compare_nocase("abc", "abd"), 0);
    EXPECT_GT(compare_nocase("abd", "ABC"), 0);
    // When one string is a prefix of the other, the longer compares greater.
    EXPECT_GT(compare_nocase("abc", "ab"), 0);
    EXPECT_LT(compare_nocase("ab", "abc"), 0);
    // Bytes from 0x80 up are unsigned: greater than every ASCII byte, and not folded.
    EXPECT_GT(compare_nocase("\xc3", "z"), 0);
    EXPECT_NE(0, compare_nocase("\xc3\x89", "\xc3\xa9"));
    // '[' and '{' must not fold onto letters.
    EXPECT_NE(0, compare_nocase("[", "{"));
}

TEST(CompareNocase, BoundedFormStopsAfterN)
{
    EXPECT_EQ(0, compare_nocase_n("HTTP://x", "http", 4));
    // A count of 0 compares nothing and reports equal.
    EXPECT_EQ(0, compare_nocase_n("abc", "xyz", 0));
    EXPECT_NE(0, compare_nocase_n("HTTP://x", "http", 5));
    // The comparison stops where both strings end, even before n.
    EXPECT_EQ(0, compare_nocase_n("ab", "AB", 10));
    EXPECT_LT(compare_nocase_n("ab", "abc", 10), 0);
}

TEST(CopyString, MakesAnIndependentCopy)
{
    char original[] = "value";
    // The copy is released with free, so it must be a separate block from the original.
    char* copy = copy_string(original);
    ASSERT_NE(nullptr, copy);
    original[0] = 'X';
    EXPECT_STREQ("value", copy);
    free(copy);
}

struct DecodeRow {
    const char* name;
    const char* src;
    size_t dst_size;
    int form;
    long expected_result;
    const char* expected_text;
};

class PercentDecode : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(PercentDecode, OutOfPlaceAndInPlace)
{
    const DecodeRow& row = GetParam();
    size_t len = strlen(row.src);
    std::vector<char> dst(row.dst_size + 8, SENTINEL);
    // The rows expect the count of decoded bytes without the terminator, or -1 when text and NUL
    // do not fit; on -1 a terminated prefix is still stored: "abcdef" into size 4 leaves "abc". A
    // '%' not followed by two hex digits is kept literally, '+' becomes a blank only when form is
    // 1, and "%00" counts as a byte although it ends the C string.
    EXPECT_EQ(row.expected_result, percent_decode(row.src, len, dst.data(), row.dst_size, row.form));
    // With size 0 nothing may be written, so only the overrun check applies.
    if (row.dst_size > 0) {
        EXPECT_STREQ(row.expected_text, dst.data());
    }
    for (size_t i = row.dst_size; i < dst.size(); i++) {
        EXPECT_EQ(SENTINEL, dst[i]) << "byte " << i << " written past the size";
    }

    // In place: the source buffer is also the destination, of the same size limit.
    std::vector<char> buf(std::max(len + 1, row.dst_size) + 8, SENTINEL);
    memcpy(buf.data(), row.src, len);
    EXPECT_EQ(row.expected_result, percent_decode(buf.data(), len, buf.data(), row.dst_size, row.form));
    if (row.dst_size > 0) {
        EXPECT_STREQ(row.expected_text, buf.data());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PercentDecode, ::testing::Values(
    DecodeRow{"slash_upper", "a%2Fb", 16, 0, 3, "a/b"},
    DecodeRow{"slash_lower", "a%2fb", 16, 0, 3, "a/b"},
    DecodeRow{"not_hex_kept", "%zz1", 16, 0, 4, "%zz1"},
    DecodeRow{"plus_without_form", "a+b", 16, 0, 3, "a+b"},
    DecodeRow{"plus_with_form", "a+b", 16, 1, 3, "a b"},
    DecodeRow{"escaped_plus_with_form", "%2B", 16, 1, 1, "+"},
    DecodeRow{"percent_at_end", "ab%", 16, 0, 3, "ab%"},
    DecodeRow{"percent_one_digit_at_end", "ab%4", 16, 0, 4, "ab%4"},
    DecodeRow{"high_byte", "%C3%a9", 16, 0, 2, "\xc3\xa9"},
    DecodeRow{"nul_escape_stops_text", "a%00b", 16, 0, 3, "a"},
    DecodeRow{"size4_of_6", "abcdef", 4, 0, -1, "abc"},
    DecodeRow{"size0", "ab", 0, 0, -1, ""},
    DecodeRow{"size1", "ab", 1, 0, -1, ""},
    DecodeRow{"size2", "ab", 2, 0, -1, "a"},
    DecodeRow{"size3_fits", "ab", 3, 0, 2, "ab"},
    DecodeRow{"size2_escape_fits", "%41", 2, 0, 1, "A"},
    DecodeRow{"size1_escape", "%41", 1, 0, -1, ""},
    DecodeRow{"empty_source", "", 4, 0, 0, ""}),
    [](const ::testing::TestParamInfo<DecodeRow>& info) { return std::string(info.param.name); });

struct EncodeRow {
    const char* name;
    const char* src;
    size_t dst_size;
    long expected_result;
    const char* expected_text;
};

class PercentEncode : public ::testing::TestWithParam<EncodeRow> {};

TEST_P(PercentEncode, EscapesAndCutsWithoutOverrun)
{
    const EncodeRow& row = GetParam();
    std::vector<char> dst(row.dst_size + 8, SENTINEL);
    // The rows expect the count of bytes written, never -1. A byte is written only while at least
    // four bytes remain, room for a three-byte escape and the NUL, even if it is kept as is: "ab"
    // at size 3 gives nothing, at size 4 only "a"; " a" at size 6 stops after "%20", at 7 it fits.
    // Escapes are lowercase hex, and letters, digits and "._-$,;~()" are kept.
    EXPECT_EQ(row.expected_result, percent_encode(row.src, strlen(row.src), dst.data(), row.dst_size));
    if (row.dst_size > 0) {
        EXPECT_STREQ(row.expected_text, dst.data());
    }
    for (size_t i = row.dst_size; i < dst.size(); i++) {
        EXPECT_EQ(SENTINEL, dst[i]) << "byte " << i << " written past the size";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PercentEncode, ::testing::Values(
    EncodeRow{"space", " ", 16, 3, "%20"},
    EncodeRow{"slash", "a/b", 16, 5, "a%2fb"},
    EncodeRow{"accented", "\xc3\xa9", 16, 6, "%c3%a9"},
    EncodeRow{"kept", "aZ09._-$,;~()", 32, 13, "aZ09._-$,;~()"},
    EncodeRow{"percent_and_plus", "%+", 16, 6, "%25%2b"},
    EncodeRow{"size0", "ab", 0, 0, ""},
    EncodeRow{"size1", "ab", 1, 0, ""},
    EncodeRow{"size3", "ab", 3, 0, ""},
    EncodeRow{"size4", "ab", 4, 1, "a"},
    EncodeRow{"size4_escape", " a", 4, 3, "%20"},
    EncodeRow{"size5_escape", " a", 5, 3, "%20"},
    EncodeRow{"size6_escape", " a", 6, 3, "%20"},
    EncodeRow{"size7_escape", " a", 7, 4, "%20a"}),
    [](const ::testing::TestParamInfo<EncodeRow>& info) { return std::string(info.param.name); });

TEST(PercentCoding, RoundTripOfEveryByte)
{
    char src[256];
    for (int i = 0; i < 256; i++)
        src[i] = static_cast<char>(i);
    char encoded[256 * 3 + 4];
    // Every byte costs three characters, except the 62 letters and digits and the 9 kept
    // punctuation marks, which cost one: 768 - 124 - 18 = 626.
    ASSERT_EQ(256 * 3 - 62 * 2 - 9 * 2, percent_encode(src, 256, encoded, sizeof encoded));
    char decoded[257];
    // The encoded text has no NUL (byte 0 becomes "%00"), so strlen covers it; the extra byte of
    // decoded holds the terminator.
    ASSERT_EQ(256, percent_decode(encoded, strlen(encoded), decoded, sizeof decoded, 0));
    EXPECT_EQ(0, memcmp(src, decoded, 256));
}

std::string span_text(const TextSpan& s)
{
    // A null text shows as "<null>", so an absent value is told apart from an empty one.
    return s.text == nullptr ? std::string("<null>") : std::string(s.text, s.length);
}

TEST(NextListItem, WalksItemsValuesAndEmptyItems)
{
    const char* list = "a=1,b,,c=";
    TextSpan item;
    TextSpan value;
    std::vector<std::string> seen;
    int guard = 0;
    // guard caps the loop at ten items should the walk never return null.
    while ((list = next_list_item(list, &item, &value)) != nullptr && guard++ < 10)
        seen.push_back(span_text(item) + "|" + span_text(value) + "|" + std::to_string(value.length));
    // "b" has no '=' and so a null value, ",," gives an empty item, and "c=" gives a value that is
    // empty but not null.
    std::vector<std::string> expected = {"a|1|1", "b|<null>|0", "|<null>|0", "c||0"};
    EXPECT_EQ(expected, seen);
}

TEST(NextListItem, NullEmptyAndTrailingComma)
{
    TextSpan item;
    EXPECT_EQ(nullptr, next_list_item(nullptr, &item, nullptr));
    EXPECT_EQ(nullptr, next_list_item("", &item, nullptr));
    const char* rest = next_list_item("x=1 ,", &item, nullptr);
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ("x=1 ", span_text(item));  // without a value span the '=' stays in the item
    // After the trailing comma the rest is empty, and an empty list yields no item, so the comma
    // adds no empty item.
    EXPECT_EQ(nullptr, next_list_item(rest, &item, nullptr));
}

TEST(FindHeader, FirstOfWholeNameIgnoringCase)
{
    RequestInfo ri{};
    char n1[] = "Host", v1[] = "a", n2[] = "host", v2[] = "b", n3[] = "Content-Length", v3[] = "3";
    ri.headers[0] = {n1, v1};
    ri.headers[1] = {n2, v2};
    ri.headers[2] = {n3, v3};
    ri.num_headers = 3;
    // Lookup ignores case and returns the first match, "a", not the later "host".
    EXPECT_STREQ("a", find_header(&ri, "HOST"));
    EXPECT_STREQ("3", find_header(&ri, "content-length"));
    EXPECT_EQ(nullptr, find_header(&ri, "Content"));
    EXPECT_EQ(nullptr, find_header(&ri, "Hostx"));
    // Only the first num_headers entries are searched.
    ri.num_headers = 0;
    EXPECT_EQ(nullptr, find_header(&ri, "Host"));
}

}  // namespace
