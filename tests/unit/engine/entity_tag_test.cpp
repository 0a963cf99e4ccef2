#include "engine/entity_tag.h"

#include <gtest/gtest.h>

#include "platform/file_read.h"

namespace {

TEST(FormatEntityTag, LowTimeBitsInHexAndSixtyFourBitSize)
{
    const struct {
        int64_t mtime;
        int64_t size;
        const char* tag;
    } cases[] = {
        {0, 0, "\"0.0\""},
        {0x5853e2f4, 100, "\"5853e2f4.100\""},
        {0x1ffffffffLL, 5, "\"ffffffff.5\""},            // only the low 32 bits of the time
        {2208988800LL, 4294967306LL, "\"83aa7e80.4294967306\""},
        {-1, 1, "\"ffffffff.1\""},
    };
    // Long after every one of these times: the tags are strong.
    const int64_t now = 0x7fffffffffffLL;
    for (const auto& c : cases) {
        FileStat stat{0, c.size, c.mtime, 0};
        char buf[ENTITY_TAG_SIZE];
        EXPECT_STREQ(format_entity_tag_at(buf, sizeof buf, &stat, now), c.tag);
    }
}

// Two writes within one second can leave the same time and size: while the file's time is
// the clock's second or just ahead of it, the tag carries the time's nanoseconds too, a
// form no settled tag has. Once that second is over, and further ahead of the clock, the
// same file gets the settled tag it always had, so a tag a client kept from before still
// compares.
TEST(FormatEntityTag, UnsettledNearTheClock)
{
    const int64_t written = 0x5853e2f4;
    const struct {
        int64_t now;
        int32_t nsec;
        const char* tag;
        int unsettled;
    } cases[] = {
        {written, 123456789, "\"5853e2f4.12.123456789\"", 1},
        {written, 0, "\"5853e2f4.12.0\"", 1},                 // a file system of whole seconds
        {written - 1, 5, "\"5853e2f4.12.5\"", 1},              // a file system's clock ahead of it
        // The write's second is over: a tag read now confirms this version later.
        {written + 1, 5, "\"5853e2f4.12\"", 0},
        {written + 2, 5, "\"5853e2f4.12\"", 0},
        {written - 2, 5, "\"5853e2f4.12\"", 0},                // a file dated ahead of the clock
        {written - 2 * 86400, 5, "\"5853e2f4.12\"", 0},
        {written + 365 * 86400, 5, "\"5853e2f4.12\"", 0},
    };
    for (const auto& c : cases) {
        FileStat stat{0, 12, written, c.nsec};
        char buf[ENTITY_TAG_SIZE];
        EXPECT_STREQ(format_entity_tag_at(buf, sizeof buf, &stat, c.now), c.tag) << c.now;
        EXPECT_EQ(is_unsettled_entity_tag(buf), c.unsettled) << buf;
    }
    FileStat old{0, 12, written, 5};
    char buf[ENTITY_TAG_SIZE];
    EXPECT_STREQ(format_entity_tag(buf, sizeof buf, &old), "\"5853e2f4.12\"");
}

TEST(FormatEntityTag, LongestTagFits)
{
    FileStat stat{0, INT64_MAX, 0xffffffffLL, 999999999};
    char buf[ENTITY_TAG_SIZE];
    EXPECT_STREQ(format_entity_tag_at(buf, sizeof buf, &stat, 0xffffffffLL),
                 "\"ffffffff.9223372036854775807.999999999\"");
}

}  // namespace
