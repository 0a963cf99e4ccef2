/*
 * Checks parse_header_param. It finds a named parameter in a header of given length and copies the
 * value, quoted or bare, into a caller's buffer as a NUL-terminated string. It returns the value's
 * length, or 0 with an empty string when the value is absent, empty, unterminated or too long for
 * the buffer. A table drives one parameterized test. Separate tests cover the length limit,
 * degenerate arguments and header_param, which takes a NUL-terminated header instead.
 */
#include "engine/header_param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// out_size is the buffer size given to the parser, result the expected length and value the
// expected text; value is nullptr where only the length is checked.
struct ParamCase {
    const char* name;
    std::string header;
    const char* param;
    size_t out_size;
    int result;
    const char* value;
};

const std::string DIGEST =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b\", uri=\"/dir/index.html\", "
    "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"";

// The rows show the following rules. A name must stand on its own, so nonce is not found inside
// cnonce. The value needs room for its NUL: a size of 10 takes 9 characters and refuses 10. An
// escaped quote becomes a plain quote, but other backslash pairs are kept. A semicolon ends a
// value even inside quotes.
const ParamCase CASES[] = {
    {"quoted", DIGEST, "username", 100, 6, "Mufasa"},
    {"bare", DIGEST, "qop", 100, 4, "auth"},
    {"bare_before_comma", DIGEST, "nc", 100, 8, "00000001"},
    {"cnonce_is_not_nonce", DIGEST, "nonce", 100, 6, "dcd98b"},
    {"cnonce_itself", DIGEST, "cnonce", 100, 8, "0a4f113b"},
    {"last_param_quoted", DIGEST, "response", 100, 32, "6629fae49393a05397450978507c4ef1"},
    {"absent", DIGEST, "opaque", 100, 0, ""},
    {"name_is_case_sensitive", DIGEST, "Username", 100, 0, ""},
    {"single_quotes", "a='x y'", "a", 100, 3, "x y"},
    {"escaped_quote", "a=\"x\\\"y\"", "a", 100, 3, "x\"y"},
    {"other_backslash_kept", "a=\"x\\ny\"", "a", 100, 4, "x\\ny"},
    {"unterminated_quote", "a=\"xyz", "a", 100, 0, ""},
    {"escaped_closing_quote_is_not_closing", "a=\"xyz\\\"", "a", 100, 0, ""},
    {"semicolon_dropped", "nc=00000001;", "nc", 100, 8, "00000001"},
    {"comma_then_semicolon_in_quotes", "a=\"v;,\"", "a", 100, 1, "v"},
    {"empty_bare", "a=, b=1", "a", 100, 0, ""},
    {"empty_quoted", "a=\"\", b=1", "a", 100, 0, ""},
    {"nothing_after_equals", "a=", "a", 100, 0, ""},
    {"name_without_equals", "a b=1", "a", 100, 0, ""},
    {"name_inside_word", "xa=1, a=2", "a", 100, 1, "2"},
    {"fits_exactly", "a=123456789", "a", 10, 9, "123456789"},
    {"one_too_long", "a=1234567890", "a", 10, 0, ""},
    {"quoted_one_too_long", "a=\"1234567890\"", "a", 10, 0, ""},
    {"cnonce_of_100_refused", "cnonce=\"" + std::string(100, 'c') + "\"", "cnonce", 100, 0, ""},
    {"cnonce_of_99_taken", "cnonce=\"" + std::string(99, 'c') + "\"", "cnonce", 100, 99, nullptr},
    {"nul_ends_the_text", std::string("a=\"x\0y\"", 7), "a", 100, 0, ""},
    {"nul_ends_a_bare_value", std::string("a=xy\0z", 6), "a", 100, 2, "xy"},
    {"control_bytes_copied", std::string("a=x\x01y"), "a", 100, 3, "x\x01y"},
};

class ParseHeaderParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ParseHeaderParam, Table)
{
    const ParamCase& c = GetParam();
    // Eight '#' guard bytes lie past out_size, so any write beyond the size given shows in the
    // last check.
    std::string out(c.out_size + 8, '#');
    const int result = parse_header_param(c.header.data(), c.header.size(), c.param, &out[0], c.out_size);
    EXPECT_EQ(result, c.result);
    // The parser's NUL must sit at the result's length, so a result of 0 means an empty string was
    // written.
    EXPECT_EQ(strlen(out.c_str()), static_cast<size_t>(c.result));
    if (c.value != nullptr) {
        EXPECT_STREQ(out.c_str(), c.value);
    }
    // Nothing beyond the buffer is touched.
    EXPECT_EQ(out.substr(c.out_size), std::string(8, '#'));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHeaderParam, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

TEST(ParseHeaderParam, CountedTextIsNotReadPastItsLength)
{
    // The value stops at the given length even though the bytes go on.
    const char text[] = "a=\"abc\" rest";
    char out[16];
    // Length 5 covers only a="ab, so the closing quote lies outside and the result is 0.
    EXPECT_EQ(parse_header_param(text, 5, "a", out, sizeof out), 0);  // quote not closed within 5
    // Length 4 cuts the text to "a=12", giving the 2-character value.
    EXPECT_EQ(parse_header_param("a=12345", 4, "a", out, sizeof out), 2);
    EXPECT_STREQ(out, "12");
}

TEST(ParseHeaderParam, DegenerateArguments)
{
    char out[8] = "junk";
    // A null header still empties the buffer.
    EXPECT_EQ(parse_header_param(nullptr, 10, "a", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(header_param(nullptr, "a", out, sizeof out), 0);
    // An out_size of 0 or a null buffer gives 0.
    EXPECT_EQ(parse_header_param("a=1", 3, "a", out, 0), 0);
    EXPECT_EQ(parse_header_param("a=1", 3, "a", nullptr, 8), 0);
    EXPECT_EQ(header_param("a=1", "a", out, sizeof out), 1);
    EXPECT_STREQ(out, "1");
}

TEST(ParseHeaderParam, QuotedAndBareGiveTheSame)
{
    char bare[32], quoted[32];
    // Both spellings give length 5 and the same text.
    EXPECT_EQ(header_param("x, nonce=12345, y", "nonce", bare, sizeof bare), 5);
    EXPECT_EQ(header_param("x, nonce=\"12345\", y", "nonce", quoted, sizeof quoted), 5);
    EXPECT_STREQ(bare, quoted);
}

}  // namespace
