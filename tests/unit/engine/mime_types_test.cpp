/*
 * Checks lookup_mime_type, which reads the server's extra_mime_types option before the built-in
 * table. The rows show a suffix match that ignores case, the first matching extra item winning, a
 * path needing more bytes than the extension, and text/plain when nothing matches. The built-in
 * table itself is checked row by row.
 */
#include "engine/mime_types.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/http_server.h"

namespace {

struct MimeCase {
    const char* name;
    const char* extra;   // extra_mime_types, or null
    const char* path;
    const char* type;
};

const MimeCase CASES[] = {
    {"html", nullptr, "/w/index.html", "text/html"},
    {"upper_case_extension", nullptr, "/w/PHOTO.JPG", "image/jpeg"},
    {"tgz_before_gz", nullptr, "/w/a.tgz", "application/x-tar-gz"},
    {"gz", nullptr, "/w/a.tar.gz", "application/x-gunzip"},
    {"last_row", nullptr, "/w/font.ttf", "application/x-font-ttf"},
    {"unknown", nullptr, "/w/README", "text/plain"},
    {"extension_alone_is_no_match", nullptr, ".html", "text/plain"},
    {"dot_only_in_a_directory", nullptr, "/w.html/readme", "text/plain"},
    {"name_ends_in_a_dot", nullptr, "/w/a.", "text/plain"},
    {"extension_of_a_dot_name", nullptr, "/w/.css", "text/css"},
    {"extra_wins_over_table", ".html=text/x-mine", "/w/a.HTML", "text/x-mine"},
    {"extra_first_item_wins", ".txt=a/one,.txt=a/two", "/w/x.txt", "a/one"},
    {"extra_later_item", ".foo=a/foo,.bar=a/bar", "/w/x.bar", "a/bar"},
    {"extra_without_dot_is_a_suffix", "md=text/markdown", "/w/cmd", "text/markdown"},
    {"extra_longer_than_path", ".verylongext=a/b", "x.c", "text/plain"},
    {"extra_no_match_falls_back", ".foo=a/foo", "/w/x.css", "text/css"},
};

class LookupMimeType : public ::testing::TestWithParam<MimeCase> {};

TEST_P(LookupMimeType, Table)
{
    const MimeCase& c = GetParam();
    HttpServer server{};
    // HttpServer{} leaves every other option null; the const_cast only fits the option's char*
    // type, and the test never frees it.
    server.options[OPTION_EXTRA_MIME_TYPES] = const_cast<char*>(c.extra);
    // A null text lets the assertion below prove that the lookup set a type.
    TextSpan type{nullptr, 0};
    lookup_mime_type(&server, c.path, &type);
    ASSERT_NE(type.text, nullptr);
    EXPECT_EQ(std::string(type.text, type.length), c.type);
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupMimeType, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<MimeCase>& info) { return info.param.name; });

TEST(BuiltinMimeTypes, RowLengthsMatchExtensions)
{
    int rows = 0;
    for (const MimeRow* row = builtin_mime_types; row->extension != nullptr; ++row, ++rows) {
        EXPECT_EQ(row->extension_len, std::string(row->extension).size()) << row->extension;
        // The last dot at index 0 means the extension's only dot is its first byte.
        EXPECT_EQ(std::string(row->extension).rfind('.'), 0u) << "one dot, first: " << row->extension;
    }
    // This is the count of rows before the null-extension sentinel, so adding a type changes it.
    EXPECT_EQ(rows, 47);
    EXPECT_STREQ(builtin_mime_type("a.unknown", "x/default"), "x/default");
}

}  // namespace
