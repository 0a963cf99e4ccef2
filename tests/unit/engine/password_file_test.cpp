/*
 * Checks find_password_entry, which reads user:realm:ha1 lines from a stream. On the first line
 * whose user and realm both equal the given ones exactly, it copies the ha1 field and returns 1;
 * otherwise it returns 0 and, as the rows expect, leaves the buffer empty. The cases cover line
 * endings, text after ha1, empty fields, lines longer than PASSWORD_LINE_SIZE, a buffer too small
 * for the ha1 and a null stream.
 */
#include "engine/password_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A stream over `content`, positioned at its start; closed by the caller.
FILE* stream_of(const std::string& content)
{
    FILE* f = tmpfile();
    if (f == nullptr)
        return nullptr;
    fwrite(content.data(), 1, content.size(), f);
    // Rewinds so the reader starts at byte 0 of what was written.
    rewind(f);
    return f;
}

// `text` followed by 'x' up to `length` bytes.
std::string padded(const std::string& text, size_t length)
{
    // length must be at least text.size(); the rows pad entries to exact line sizes.
    return text + std::string(length - text.size(), 'x');
}

struct LookupCase {
    const char* name;
    std::string file;
    const char* user;
    const char* realm;
    int result;
    const char* ha1;
};

// At the line size boundary, a line of PASSWORD_LINE_SIZE - 1 bytes fits the reader's buffer with
// its terminator and is taken, while one byte more and the whole line is refused; the rows with
// "ok " show the ha1 ending at a space.
const LookupCase CASES[] = {
    {"plain", "bob:example.com:abc123\n", "bob", "example.com", 1, "abc123"},
    {"no_final_newline", "bob:example.com:abc123", "bob", "example.com", 1, "abc123"},
    {"crlf", "bob:example.com:abc123\r\n", "bob", "example.com", 1, "abc123"},
    {"trailing_text_ignored", "bob:example.com:abc123 comment\n", "bob", "example.com", 1, "abc123"},
    {"other_realm_skipped", "bob:other:1\nbob:example.com:2\n", "bob", "example.com", 1, "2"},
    {"first_line_decides", "bob:example.com:1\nbob:example.com:2\n", "bob", "example.com", 1, "1"},
    {"user_case_sensitive", "Bob:example.com:1\n", "bob", "example.com", 0, ""},
    {"realm_case_sensitive", "bob:Example.com:1\n", "bob", "example.com", 0, ""},
    {"prefix_user_no_match", "bobby:example.com:1\n", "bob", "example.com", 0, ""},
    {"empty_user_field", ":example.com:1\n", "", "example.com", 0, ""},
    {"empty_realm_field", "bob::1\n", "bob", "", 0, ""},
    {"missing_ha1", "bob:example.com:\n", "bob", "example.com", 0, ""},
    {"garbage_lines_skipped", "junk\n\n:::\nbob:example.com:ok\n", "bob", "example.com", 1, "ok"},
    // A line longer than the reader's buffer is no entry, and neither is any piece of it:
    // its tail must not log anyone in.
    {"long_line_tail_no_entry", std::string(255, 'x') + "bob:example.com:tail\n", "bob", "example.com", 0, ""},
    {"long_line_tail_at_end", std::string(255, 'x') + "bob:example.com:tail", "bob", "example.com", 0, ""},
    {"entry_after_long_line", std::string(600, 'x') + "bob:example.com:tail\nbob:example.com:next\n", "bob",
     "example.com", 1, "next"},
    {"longest_line_taken", padded("bob:example.com:ok ", PASSWORD_LINE_SIZE - 1) + "\n", "bob", "example.com", 1,
     "ok"},
    {"longest_line_at_end", padded("bob:example.com:ok ", PASSWORD_LINE_SIZE - 1), "bob", "example.com", 1, "ok"},
    {"one_byte_too_long", padded("bob:example.com:ok ", PASSWORD_LINE_SIZE) + "\n", "bob", "example.com", 0, ""},
    {"empty_file", "", "bob", "example.com", 0, ""},
};

class FindPasswordEntry : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindPasswordEntry, Table)
{
    const LookupCase& c = GetParam();
    FILE* f = stream_of(c.file);
    ASSERT_NE(f, nullptr);
    // The buffer is as large as a line, so in these rows only the line length limits what is read.
    char ha1[PASSWORD_LINE_SIZE];
    EXPECT_EQ(find_password_entry(f, c.user, c.realm, ha1, sizeof ha1), c.result);
    EXPECT_STREQ(ha1, c.ha1);
    fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindPasswordEntry, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(FindPasswordEntry, Ha1TooLongForTheBufferIsRefused)
{
    FILE* f = stream_of("bob:r:0123456789\n");
    ASSERT_NE(f, nullptr);
    char ha1[10];
    // "0123456789" needs 11 bytes with its terminator, one more than ha1 holds, so the entry is
    // refused rather than cut.
    EXPECT_EQ(find_password_entry(f, "bob", "r", ha1, sizeof ha1), 0);
    EXPECT_STREQ(ha1, "");
    fclose(f);
}

TEST(FindPasswordEntry, NullStream)
{
    char ha1[40];
    EXPECT_EQ(find_password_entry(nullptr, "bob", "r", ha1, sizeof ha1), 0);
}

}  // namespace
