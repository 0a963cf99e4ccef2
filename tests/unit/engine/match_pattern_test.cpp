/*
 * Checks match_pattern, which takes a counted pattern and a NUL-terminated subject and returns how
 * many leading subject bytes matched, or -1. As the rows and the reference definition show, '?'
 * takes one byte, '*' a run without '/', '**' any run, '$' the subject's end, '|' separates
 * alternatives, and other bytes compare through fold_ascii. Single cases, a counted span and
 * 200000 random cases checked against a plain recursive definition pin this down.
 */
#include "engine/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct PatternRow {
    const char* name;
    const char* pattern;
    const char* subject;
    int expected;
};

class MatchPattern : public ::testing::TestWithParam<PatternRow> {};

TEST_P(MatchPattern, Row)
{
    const PatternRow& row = GetParam();
    EXPECT_EQ(row.expected, match_pattern(row.pattern, strlen(row.pattern), row.subject))
        << "pattern " << row.pattern << " subject " << row.subject;
}

// Worked case: "**.cgi$" on "/a/b.CGI" lets ** take all 8 bytes, then backtracks until ".cgi"
// folds equal to the last four, and $ finds the end, giving 8. In "$|x" on "" the left alternative
// matches 0, which does not count, so "x" decides and fails.
INSTANTIATE_TEST_SUITE_P(Rows, MatchPattern, ::testing::Values(
    PatternRow{"cgi_any_case", "**.cgi$", "/a/b.CGI", 8},
    PatternRow{"cgi_not_at_end", "**.cgi$", "/a/b.cgi/c", -1},
    PatternRow{"star_stops_at_slash", "*.html", "a/b.html", -1},
    PatternRow{"star_in_segment", "*.html", "b.html", 6},
    PatternRow{"prefix", "/api", "/api/about", 4},
    PatternRow{"question", "a?c", "abc", 3},
    PatternRow{"question_needs_byte", "a?c", "ab", -1},
    PatternRow{"htpasswd", "**.htpasswd$", "/x/y/.htpasswd", 14},
    PatternRow{"dollar_left_empty_does_not_count", "$|x", "", -1},
    PatternRow{"dollar_last_alternative", "x|$", "", 0},
    PatternRow{"empty_pattern", "", "abc", 0},
    PatternRow{"alternatives_second", "**.cgi$|**.pl$|**.php$", "/s/run.pl", 9},
    PatternRow{"alternatives_none", "**.cgi$|**.pl$|**.php$", "/s/run.py", -1},
    PatternRow{"backtrack_two_stars", "a*b*c", "aXbYc", 5},
    PatternRow{"backtrack_longest_first", "a*b", "abXb", 4},
    PatternRow{"star_no_slash_backtrack", "a*c", "aXc/c", 3},
    PatternRow{"double_star_crosses", "a**c", "aX/c/c", 6},
    PatternRow{"trailing_star", "/a/*", "/a/bc/d", 5},
    PatternRow{"trailing_double_star", "/a/**", "/a/bc/d", 7},
    PatternRow{"star_empty_run", "a*b", "ab", 2},
    PatternRow{"dollar_mid_pattern_ignores_rest", "ab$zz", "ab", 2},
    PatternRow{"high_bytes_equal", "\xc3\xa9*", "\xc3\xa9t\xc3\xa9", 5},
    PatternRow{"high_bytes_not_folded", "\xc3\x89", "\xc3\xa9", -1},
    PatternRow{"subject_too_short", "abcd", "abc", -1},
    PatternRow{"left_positive_wins", "a|ab", "ab", 1},
    PatternRow{"question_high_byte", "?", "\xff", 1},
    // After a star, the places where the rest can start: its first byte in either case,
    // the last candidate first, a candidate at the very end, and rests that begin with
    // '?', '$' or another star.
    PatternRow{"rest_first_byte_folds", "**X.cgi$", "/a/x.cgi", 8},
    PatternRow{"rest_last_candidate_first", "**.c", "a.c.c", 5},
    PatternRow{"rest_earlier_candidate", "**.cgi$", "a.cgi.cgi", 9},
    PatternRow{"rest_candidate_at_end", "**.", "ab.", 3},
    PatternRow{"rest_candidate_missing", "**.", "abc", -1},
    PatternRow{"rest_starts_with_question", "**?c$", "abc", 3},
    PatternRow{"rest_starts_with_dollar", "a*$", "abc", 3},
    PatternRow{"rest_starts_with_star", "a***c", "ab/c", 4}),
    [](const ::testing::TestParamInfo<PatternRow>& info) { return std::string(info.param.name); });

TEST(MatchPatternCounted, PatternNeedNotBeTerminated)
{
    // A span taken out of a comma list: only the first 6 bytes are the pattern.
    const char* list = "*.html,**.cgi$";
    // Only "*.html" is read, so "b.cgi" fails, although "**.cgi$" past the sixth byte would match
    // it.
    EXPECT_EQ(6, match_pattern(list, 6, "b.html"));
    EXPECT_EQ(-1, match_pattern(list, 6, "b.cgi"));
}

// The matcher's plain definition: every run length tried, longest first, each by a
// recursive call. The engine's matcher skips places that cannot match; its answers must
// be these.
long reference_alternative(const unsigned char* p, size_t plen, const unsigned char* s, size_t n)
{
    size_t j = 0;
    for (size_t i = 0; i < plen; i++, j++) {
        unsigned char c = p[i];
        // '$' ends the alternative wherever it stands: it succeeds only at the subject's end, and
        // the pattern bytes after it are never read.
        if (c == '$')
            return j == n ? static_cast<long>(j) : -1;
        if (c == '?') {
            if (j >= n)
                return -1;
            continue;
        }
        if (c != '*') {
            if (j >= n || fold_ascii(c) != fold_ascii(s[j]))
                return -1;
            continue;
        }
        i++;
        bool crosses_slash = i < plen && p[i] == '*';
        if (crosses_slash)
            i++;
        size_t run = 0;
        if (crosses_slash)
            run = n - j;
        else
            while (j + run < n && s[j + run] != '/')
                run++;
        if (i == plen)
            return static_cast<long>(j + run);
        // Tries k from run down to 0, longest first; the k-- > 0 test reaches 0 without wrapping
        // the unsigned count. For "a*c" on "aXc/c", run is 2: k = 2 leaves "/c" and fails, k = 1
        // leaves "c/c" where "c" matches 1, so the result is 1 + 1 + 1 = 3.
        for (size_t k = run + 1; k-- > 0;) {
            long rest = reference_alternative(p + i, plen - i, s + j + k, n - j - k);
            if (rest != -1)
                return static_cast<long>(j + k) + rest;
        }
        return -1;
    }
    return static_cast<long>(j);
}

// Splits at each '|': an alternative wins only with a positive length, so a left one that matches
// 0 or fails passes to the next, while the last one's answer, 0 or -1 included, is returned as it
// is.
int reference_match(const std::string& pattern, const std::string& subject)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern.data());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject.c_str());
    size_t plen = pattern.size();
    for (;;) {
        size_t bar = std::string(reinterpret_cast<const char*>(p), plen).find('|');
        if (bar == std::string::npos)
            return static_cast<int>(reference_alternative(p, plen, s, subject.size()));
        long left = reference_alternative(p, bar, s, subject.size());
        if (left > 0)
            return static_cast<int>(left);
        p += bar + 1;
        plen -= bar + 1;
    }
}

TEST(MatchPatternReference, RandomPatternsAnswerAsThePlainDefinition)
{
    const char pattern_pieces[][3] = {"a", "b", "B", ".", "/", "*", "**", "?", "$", "|"};
    const char subject_bytes[] = {'a', 'b', 'A', 'B', '.', '/'};
    // A fixed-seed xorshift makes every run test the same 200000 cases, so a failure repeats with
    // the pattern and subject it prints.
    uint32_t x = 2463534242u;
    auto next = [&x](uint32_t below) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % below;
    };
    for (int round = 0; round < 200000; ++round) {
        std::string pattern;
        for (uint32_t k = next(8); k > 0; --k)
            pattern += pattern_pieces[next(sizeof pattern_pieces / sizeof pattern_pieces[0])];
        std::string subject;
        for (uint32_t k = next(10); k > 0; --k)
            subject += subject_bytes[next(sizeof subject_bytes)];
        ASSERT_EQ(reference_match(pattern, subject), match_pattern(pattern.data(), pattern.size(), subject.c_str()))
            << "pattern " << pattern << " subject " << subject;
    }
}

}  // namespace
