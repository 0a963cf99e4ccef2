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
    for (const auto& c : cases) {
        FileStat stat{0, c.size, c.mtime};
        char buf[ENTITY_TAG_SIZE];
        EXPECT_STREQ(format_entity_tag(buf, sizeof buf, &stat), c.tag);
    }
}

}  // namespace
