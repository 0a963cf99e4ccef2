// The listing's size texts and its sort order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/directory_listing.h"
#include "engine/http_records.h"
#include "engine/listing_text.h"

namespace {

std::string size_text(int64_t bytes)
{
    char buf[LISTING_TEXT_SIZE];
    return format_listing_size(buf, sizeof buf, bytes);
}

TEST(FormatListingSize, Table)
{
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.0k"},
        {1280, "1.2k"},           // an exact half rounds to even, as "%.1f" does
        {1536, "1.5k"},
        {1048535, "1024.0k"},     // rounds up into the next thousand, not the next unit
        {1048576, "1.0M"},
        {3 * 1073741824LL, "3.0G"},
        {9223372036854775807LL, "8589934592.0G"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// The text must equal what "%.1f" prints in the C locale for every size.
TEST(FormatListingSize, AgreesWithPrintfInTheCLocale)
{
    for (int64_t bytes = 1024; bytes < 5LL * 1073741824; bytes = bytes * 21 / 20 + 37) {
        const double unit = bytes < 1048576 ? 1024.0 : bytes < 1073741824 ? 1048576.0 : 1073741824.0;
        const char suffix = bytes < 1048576 ? 'k' : bytes < 1073741824 ? 'M' : 'G';
        char expected[64];
        snprintf(expected, sizeof expected, "%.1f%c", static_cast<double>(bytes) / unit, suffix);
        EXPECT_EQ(size_text(bytes), expected) << bytes;
    }
}

// Entries as collect_dir_entries would give them, owned by one request.
class ListingOrder : public ::testing::Test {
protected:
    HttpConnection hc{};
    std::vector<DirEntry> entries;

    void add(const char* name, bool directory, int64_t size, int64_t mtime)
    {
        DirEntry e{};
        e.owner = &hc;
        e.name = const_cast<char*>(name);
        e.stat = FileStat{directory ? FILE_MODE_DIRECTORY : FILE_MODE_REGULAR, size, mtime};
        entries.push_back(e);
    }

    std::string sorted(const char* query)
    {
        hc.request_info.query_string = const_cast<char*>(query);
        qsort(entries.data(), entries.size(), sizeof(DirEntry), compare_listing_entries);
        std::string names;
        for (const DirEntry& e : entries)
            names += std::string(names.empty() ? "" : " ") + e.name;
        return names;
    }

    void SetUp() override
    {
        add("b.txt", false, 10, 300);
        add("a.txt", false, 20, 100);
        add("z", true, 0, 200);
        add("c.txt", false, 5, 200);
        add("y", true, 0, 50);
    }
};

TEST_F(ListingOrder, Table)
{
    const struct {
        const char* query;
        const char* order;
    } cases[] = {
        {nullptr, "y z a.txt b.txt c.txt"},
        {"na", "y z a.txt b.txt c.txt"},
        {"nd", "z y c.txt b.txt a.txt"},
        {"sa", "c.txt b.txt a.txt"},          // directories (equal size) checked below
        {"sd", "a.txt b.txt c.txt"},
        {"da", "y z a.txt c.txt b.txt"},
        {"dd", "z y b.txt c.txt a.txt"},
        {"n", "y z a.txt b.txt c.txt"},       // one letter: ascending
    };
    for (const auto& c : cases) {
        const std::string got = sorted(c.query);
        EXPECT_NE(got.find(c.order), std::string::npos) << (c.query ? c.query : "(none)") << ": " << got;
        EXPECT_TRUE(got.rfind("y", 0) == 0 || got.rfind("z", 0) == 0) << got;
    }
}

TEST_F(ListingOrder, UnknownKeyStillPutsDirectoriesFirst)
{
    const std::string got = sorted("x");
    const std::string first_two = got.substr(0, 3);
    EXPECT_TRUE(first_two == "y z" || first_two == "z y") << got;
}

TEST_F(ListingOrder, NamesCompareAsUnsignedBytes)
{
    entries.clear();
    add("\xc3\xa9", false, 0, 0);
    add("e", false, 0, 0);
    add("Z", false, 0, 0);
    EXPECT_EQ(sorted("na"), "Z e \xc3\xa9");
}

}  // namespace
