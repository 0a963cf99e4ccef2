/*
 * Tests build_dav_href, which builds the href of a resource or of a named child inside it, and
 * xml_escape. In the table, a collection's href ends in exactly one slash, a child joins its
 * parent with exactly one slash, and bytes outside the kept set are percent-encoded in lowercase
 * hex. Both functions return the number of bytes written, or -1 when the output does not fit.
 */
#include "engine/dav_href.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HrefCase {
    const char* name;
    const char* uri;
    const char* child;
    int is_directory;
    const char* href;
};

const HrefCase CASES[] = {
    {"file", "/a.txt", nullptr, 0, "/a.txt"},
    {"collection_without_slash", "/dir", nullptr, 1, "/dir/"},
    {"collection_with_slash", "/dir/", nullptr, 1, "/dir/"},
    {"root", "/", nullptr, 1, "/"},
    {"child_of_bare_collection", "/dir", "a.txt", 0, "/dir/a.txt"},
    {"child_of_slashed_collection", "/dir/", "a.txt", 0, "/dir/a.txt"},
    {"child_collection", "/dir", "sub", 1, "/dir/sub/"},
    {"child_of_root", "/", "x", 0, "/x"},
    {"markup_is_encoded", "/a&b<c>", "q\"'", 0, "/a%26b%3cc%3e/q%22%27"},
    {"space_and_percent", "/my dir", "100%", 0, "/my%20dir/100%25"},
    {"utf8", "/\xc3\xa9t\xc3\xa9", nullptr, 1, "/%c3%a9t%c3%a9/"},
    {"kept_characters", "/a._-$,;~()b", nullptr, 0, "/a._-$,;~()b"},
    {"backslash_is_a_name_byte", "/a\\b", nullptr, 0, "/a%5cb"},
};

class BuildDavHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(BuildDavHref, Table)
{
    const HrefCase& c = GetParam();
    char out[256];
    // The return value must equal the length of the expected href, without its NUL.
    const long length = build_dav_href(c.uri, c.child, c.is_directory, out, sizeof out);
    EXPECT_STREQ(out, c.href);
    EXPECT_EQ(length, static_cast<long>(std::string(c.href).size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildDavHref, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HrefCase>& info) { return info.param.name; });

TEST(BuildDavHref, RefusesWhatDoesNotFit)
{
    std::string out(64, '#');
    const std::string uri = "/" + std::string(100, 'a');
    // A 101-byte uri cannot fit into 40 bytes: the call returns -1, out becomes an empty string,
    // and the filler from byte 40 onward stays untouched.
    EXPECT_EQ(build_dav_href(uri.c_str(), nullptr, 0, &out[0], 40), -1);
    EXPECT_STREQ(out.c_str(), "");
    EXPECT_EQ(out.substr(40), std::string(24, '#'));
    char small[8];
    EXPECT_EQ(build_dav_href("/abc", nullptr, 1, small, 5), -1);  // "/abc/" needs 6
    // A null uri is refused even though the buffer is large enough.
    EXPECT_EQ(build_dav_href(nullptr, nullptr, 0, small, sizeof small), -1);
}

TEST(XmlEscape, EntitiesAndLimits)
{
    char out[64];
    // The result is 28 bytes: a(1) + &lt;(4) + b(1) + &gt;(4) + &amp;(5) + &quot;(6) + c(1) +
    // &apos;(6).
    EXPECT_EQ(xml_escape("a<b>&\"c'", out, sizeof out), 28);
    EXPECT_STREQ(out, "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(xml_escape("", out, sizeof out), 0);
    // "abc" plus its NUL fits into 4 bytes exactly; "abcd" needs 5, so it is refused and out is
    // left empty.
    EXPECT_EQ(xml_escape("abc", out, 4), 3);
    EXPECT_EQ(xml_escape("abcd", out, 4), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(xml_escape("&", out, 5), -1);  // "&amp;" needs 6 with its NUL
}

}  // namespace
