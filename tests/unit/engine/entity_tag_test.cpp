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
        FileStat stat{0, c.size, c.mtime};
        char buf[ENTITY_TAG_SIZE];
        EXPECT_STREQ(format_entity_tag_at(buf, sizeof buf, &stat, now), c.tag);
    }
}

// Two writes within one second can leave the same time and size: until the second is
// over the tag is weak, then the same file gets its strong tag back unchanged, so a tag
// a client kept from before still compares.
TEST(FormatEntityTag, WeakWhileTheFilesSecondLasts)
{
    const int64_t written = 0x5853e2f4;
    const struct {
        int64_t now;
        const char* tag;
    } cases[] = {
        {written, "W/\"5853e2f4.12\""},
        {written - 5, "W/\"5853e2f4.12\""},   // a time ahead of the clock
        {written + 1, "\"5853e2f4.12\""},
    };
    for (const auto& c : cases) {
        FileStat stat{0, 12, written};
        char buf[ENTITY_TAG_SIZE];
        EXPECT_STREQ(format_entity_tag_at(buf, sizeof buf, &stat, c.now), c.tag) << c.now;
    }
    FileStat old{0, 12, written};
    char buf[ENTITY_TAG_SIZE];
    EXPECT_STREQ(format_entity_tag(buf, sizeof buf, &old), "\"5853e2f4.12\"");
}

}  // namespace
