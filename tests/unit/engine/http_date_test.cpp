/*
 * Checks parse_http_date, which turns date text into seconds since 1970 in UTC and returns 0 for
 * text it refuses. It also checks format_http_date, which writes the weekday, day, month, year,
 * time and GMT form, and month_index. Parsing accepts day-month-year with spaces, slashes or
 * dashes, the weekday-first dashed form with two- or four-digit years, and the asctime form. The
 * formatted texts are parsed again to check the round trip.
 */
#include "engine/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct ParseCase {
    const char* name;
    const char* text;
    // seconds is the expected result; 0 marks text that must be refused.
    int64_t seconds;
};

const int64_t RFC_EXAMPLE = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Worked numbers: 1971 starts 365 × 86400 = 31536000 seconds in, and the day after 29 Feb 2000 is
// 951782400 + 86400 = 951868800. The 1970 row is expected to give 0, not 1. Day 32 of January
// rolls over into February. Lower-case month names are refused.
const ParseCase PARSE_CASES[] = {
    {"rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT", RFC_EXAMPLE},
    {"spaces", "06 Nov 1994 08:49:37", RFC_EXAMPLE},
    {"slashes", "06/Nov/1994 08:49:37", RFC_EXAMPLE},
    {"dashes", "06-Nov-1994 08:49:37", RFC_EXAMPLE},
    {"zone_text_ignored", "06 Nov 1994 08:49:37 +0200", RFC_EXAMPLE},
    {"lower_case_month", "06 nov 1994 08:49:37", 0},
    {"year_1970", "01 Jan 1970 00:00:01", 0},
    {"year_1971", "01 Jan 1971 00:00:00", 31536000},
    {"leap_day", "29 Feb 2000 00:00:00", 951782400},
    {"after_leap_day", "01 Mar 2000 00:00:00", 951868800},
    {"january_of_leap_year", "15 Jan 2016 00:00:00", 1452816000},
    {"day_32_rolls_over", "32 Jan 1994 00:00:00", 760060800},  // 1 Feb 1994
    {"after_2038", "Sun, 01 Jan 2040 00:00:00 GMT", 2208988800},
    {"two_digit_year", "06 Nov 94 08:49:37", 0},
    {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", RFC_EXAMPLE},
    {"rfc850_four_digit_year", "Sunday, 06-Nov-1994 08:49:37 GMT", RFC_EXAMPLE},
    {"rfc850_short_weekday", "Sun, 06-Nov-94 08:49:37 GMT", RFC_EXAMPLE},
    {"rfc850_lower_case_month", "Sunday, 06-nov-94 08:49:37 GMT", 0},
    {"rfc850_year_2016", "Saturday, 10-Dec-16 13:29:24 GMT", 1481376564},
    {"asctime", "Sun Nov  6 08:49:37 1994", RFC_EXAMPLE},
    {"asctime_two_digit_day", "Sat Dec 10 13:29:24 2016", 1481376564},
    {"asctime_without_year", "Sun Nov  6 08:49:37", 0},
    {"empty", "", 0},
    {"missing_seconds", "06 Nov 1994 08:49", 0},
    {"overlong_number", "06 Nov 99999999999999999999 08:49:37", 0},
};

class ParseHttpDate : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpDate, Table)
{
    EXPECT_EQ(parse_http_date(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHttpDate, ::testing::ValuesIn(PARSE_CASES),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(FormatHttpDate, FixedEnglishNamesAndRoundTrip)
{
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {RFC_EXAMPLE, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {2208988800, "Sun, 01 Jan 2040 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        // Years are four digits wide at least, the sign counted, and never cut.
        {-30610224000, "Wed, 01 Jan 1000 00:00:00 GMT"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {-62198755200, "Fri, 01 Jan -001 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        // HTTP_DATE_SIZE must hold the longest text here, the five-digit year included.
        char buf[HTTP_DATE_SIZE];
        EXPECT_STREQ(format_http_date(buf, sizeof buf, c.seconds), c.text);
        // Only times above 31536000, the start of 1971, are parsed back, since parsing gives 0 for
        // earlier ones. The 1970 and negative rows are only formatted.
        if (c.seconds > 31536000) {
            EXPECT_EQ(parse_http_date(buf), c.seconds) << c.text;
        }
    }
}

TEST(MonthIndex, ExactNamesOnly)
{
    EXPECT_EQ(month_index("Jan"), 0);
    EXPECT_EQ(month_index("Dec"), 11);
    // Only the exact three-letter names with a capital first letter match; other case or a prefix
    // gives -1.
    EXPECT_EQ(month_index("dec"), -1);
    EXPECT_EQ(month_index("De"), -1);
    EXPECT_EQ(month_index(""), -1);
}

}  // namespace
