// The listing's size texts and its sort order.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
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

// Entries as a listing collects them, sorted a step of one move at a time, so that every
// place where the sort can stop and go on is passed.
class ListingOrder : public ::testing::Test {
protected:
    struct Row {
        const char* name;
        bool directory;
        int64_t size;
        int64_t mtime;
    };
    std::vector<Row> rows;

    void add(const char* name, bool directory, int64_t size, int64_t mtime)
    {
        rows.push_back({name, directory, size, mtime});
    }

    std::string sorted(const char* query)
    {
        ListingEntries entries;
        size_t held = 0;
        begin_listing_entries(&entries, query, &held, LISTING_BYTES_LIMIT);
        for (const Row& r : rows) {
            const FileStat stat{r.directory ? FILE_MODE_DIRECTORY : FILE_MODE_REGULAR, r.size, r.mtime, 0};
            EXPECT_EQ(add_listing_entry(&entries, r.name, &stat), 0);
        }
        size_t steps = 0;
        int result = 0;
        while ((result = sort_listing_step(&entries, 1)) == 0 && steps < 1000)
            ++steps;
        EXPECT_EQ(result, 1);
        std::string names;
        for (size_t i = 0; i < entries.count; ++i) {
            DirEntry entry;
            read_listing_entry(&entries, entries.list[i], &entry);
            names += std::string(names.empty() ? "" : " ") + entry.name;
        }
        free_listing_entries(&entries);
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
    rows.clear();
    add("\xc3\xa9", false, 0, 0);
    add("e", false, 0, 0);
    add("Z", false, 0, 0);
    EXPECT_EQ(sorted("na"), "Z e \xc3\xa9");
}

// Many entries, ties and names of every length up to the longest: the stepwise sort gives
// what a stable sort of the directory's order gives, whatever the step, and every name
// comes back whole from its block.
TEST(ListingSort, AgreesWithAStableSortAtEveryStepSize)
{
    const struct {
        size_t count;
        const char* sort;
        size_t moves;
    } cases[] = {
        {0, "na", 1},      {1, "na", 1},      {2, "nd", 1},      {3, "sa", 1},
        {1000, "na", 1},   {1000, "sd", 7},   {1025, "da", 64},  {1025, "dd", 1 << 20},
        {777, "x", 5},     {300, "s", 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        std::vector<FileStat> stats;
        for (size_t i = 0; i < c.count; ++i) {
            // Lengths up to the longest name, so entries spill across several blocks.
            const size_t length = 1 + (i * 7919) % (DIR_NAME_SIZE - 8);
            names.push_back(std::string(length, static_cast<char>('a' + (i * 31) % 26)) + std::to_string(i));
            stats.push_back(FileStat{i % 9 == 0 ? FILE_MODE_DIRECTORY : FILE_MODE_REGULAR,
                                     static_cast<int64_t>(i % 5), static_cast<int64_t>(i % 3), 0});
        }
        ListingEntries entries;
        size_t held = 0;
        begin_listing_entries(&entries, c.sort, &held, LISTING_BYTES_LIMIT);
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(add_listing_entry(&entries, names[i].c_str(), &stats[i]), 0);
        // The reference: the entries as stored, in the directory's order, stably sorted.
        std::vector<DirEntry> expected(c.count);
        for (size_t i = 0; i < c.count; ++i)
            read_listing_entry(&entries, entries.list[i], &expected[i]);
        std::stable_sort(expected.begin(), expected.end(), [&](const DirEntry& a, const DirEntry& b) {
            return compare_listing_entries(c.sort, &a, &b) < 0;
        });

        int result = 0;
        for (size_t steps = 0; (result = sort_listing_step(&entries, c.moves)) == 0 && steps < 100000; ++steps) {
        }
        EXPECT_EQ(result, 1) << c.count << " " << c.sort;
        ASSERT_EQ(entries.count, c.count);
        for (size_t i = 0; i < c.count; ++i) {
            DirEntry got;
            read_listing_entry(&entries, entries.list[i], &got);
            EXPECT_EQ(got.name, expected[i].name) << c.sort << " place " << i;
            // Every entry comes back whole: its name, kind and key as stored.
            const size_t index = std::stoul(std::string(got.name).substr(std::string(got.name).find_first_of("0123456789")));
            ASSERT_LT(index, c.count);
            EXPECT_EQ(std::string(got.name), names[index]);
            EXPECT_EQ(got.directory, stats[index].mode == FILE_MODE_DIRECTORY);
            const int64_t key = c.sort[0] == 's' ? stats[index].size : c.sort[0] == 'd' ? stats[index].mtime : 0;
            EXPECT_EQ(got.key, key);
        }
        free_listing_entries(&entries);
        EXPECT_EQ(held, 0u);
    }
}

// The listings of one server share one bound, counted as their entries grow: a listing
// that has begun holds nothing yet, one of a few entries holds a block and its list, an
// entry past the bound is refused as such, the sort's room counts too and is given back
// once the entries are in order, and every byte when they are freed.
TEST(ListingBound, ListingsShareTheServersLimit)
{
    const FileStat file{FILE_MODE_REGULAR, 1, 1, 0};
    const std::string name(200, 'n');
    const size_t limit = size_t{4} << 20;
    size_t held = 0;
    std::vector<ListingEntries> begun(1000);
    for (ListingEntries& entries : begun)
        begin_listing_entries(&entries, nullptr, &held, limit);
    EXPECT_EQ(held, 0u);
    for (const char* small : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(add_listing_entry(&begun[1], small, &file), 0);
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, size_t{64} << 10);
    EXPECT_EQ(held, begun[1].own);
    for (ListingEntries& entries : begun)
        if (&entries != &begun[0])
            free_listing_entries(&entries);
    EXPECT_EQ(held, 0u);

    ListingEntries& first = begun[0];
    size_t stored = 0;
    int result = 0;
    while ((result = add_listing_entry(&first, name.c_str(), &file)) == 0 && stored <= limit / name.size())
        ++stored;
    EXPECT_EQ(result, LISTING_OVER_LIMIT);
    EXPECT_LE(held, limit);
    EXPECT_GT(stored * name.size(), limit / 2);
    // Another listing gets no room while the first holds the bound.
    ListingEntries second;
    begin_listing_entries(&second, "nd", &held, limit);
    EXPECT_EQ(add_listing_entry(&second, "m", &file), LISTING_OVER_LIMIT);
    // The sort needs room beside the list: there is none left.
    EXPECT_EQ(sort_listing_step(&first, 1), -1);
    free_listing_entries(&first);
    EXPECT_EQ(held, second.own);

    EXPECT_EQ(add_listing_entry(&second, name.c_str(), &file), 0);
    EXPECT_EQ(add_listing_entry(&second, "m", &file), 0);
    const size_t before_sort = held;
    EXPECT_EQ(sort_listing_step(&second, 1), 0);
    EXPECT_EQ(held, before_sort + 2 * sizeof(uint32_t));
    EXPECT_EQ(sort_listing_step(&second, 100), 1);
    EXPECT_EQ(held, before_sort);
    EXPECT_EQ(held, second.own);
    free_listing_entries(&second);
    EXPECT_EQ(held, 0u);
}

// Listings read their names a few at a time, in the order they were asked: a ticket
// reads once LISTINGS_READ_AT_ONCE before it have been given back, and one given back
// while it waits never stops the line behind it.
TEST(ListingLine, TicketsReadInTurn)
{
    ListingLine line{0, 0};
    const size_t at_once = LISTINGS_READ_AT_ONCE;
    std::vector<DirectoryReply> replies(3 * at_once);
    for (DirectoryReply& reply : replies)
        join_listing_line(&reply, &line);
    auto reading = [&] {
        size_t n = 0;
        for (const DirectoryReply& reply : replies)
            n += reply.line != nullptr && listing_turn_has_come(&reply);
        return n;
    };
    EXPECT_EQ(reading(), at_once);
    EXPECT_TRUE(listing_turn_has_come(&replies[at_once - 1]));
    EXPECT_FALSE(listing_turn_has_come(&replies[at_once]));

    // The first gives its ticket back (its names are in order): the next in line reads.
    leave_listing_line(&replies[0]);
    EXPECT_TRUE(listing_turn_has_come(&replies[0]));
    EXPECT_TRUE(listing_turn_has_come(&replies[at_once]));
    EXPECT_FALSE(listing_turn_has_come(&replies[at_once + 1]));
    EXPECT_EQ(reading(), at_once);
    leave_listing_line(&replies[0]);
    EXPECT_TRUE(listing_turn_has_come(&replies[at_once]));
    EXPECT_FALSE(listing_turn_has_come(&replies[at_once + 1]));

    // One that leaves while it waits lets the next read, and once the line reaches its
    // place, it holds none of the turns.
    leave_listing_line(&replies[at_once + 5]);
    EXPECT_TRUE(listing_turn_has_come(&replies[at_once + 1]));
    for (size_t i = 1; i <= 5; ++i)
        leave_listing_line(&replies[i]);
    EXPECT_EQ(reading(), at_once);
    // Everyone is served in the end, whoever left.
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(listing_turn_has_come(&replies[i])) << i;
        leave_listing_line(&replies[i]);
    }
    EXPECT_EQ(line.issued, line.released);
}

}  // namespace
