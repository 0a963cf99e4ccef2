#include "engine/entity_tag.h"

#include <cstring>

#include "engine/text_builder.h"
#include "platform/clock.h"
#include "platform/file_read.h"

const char* format_entity_tag_at(char* buf, size_t size, const FileStat* stat, int64_t now)
{
    // The widths are fixed (32-bit time, 64-bit size) so a tag a client kept stays equal
    // to the one sent now, whatever the width of the platform's long.
    const uint32_t time_low = static_cast<uint32_t>(stat->mtime);
    TextBuilder text;
    text_begin(&text, buf, size);
    text_add(&text, "\"", 1);
    text_add_hex(&text, time_low);
    text_add(&text, ".", 1);
    text_add_decimal(&text, stat->size);
    if (stat->mtime >= now && stat->mtime <= now + ENTITY_TAG_UNSETTLED_SECONDS) {
        text_add(&text, ".", 1);
        text_add_decimal(&text, stat->mtime_nsec);
    }
    text_add(&text, "\"", 1);
    return buf;
}

const char* format_entity_tag(char* buf, size_t size, const FileStat* stat)
{
    return format_entity_tag_at(buf, size, stat, wall_clock_seconds());
}

int is_unsettled_entity_tag(const char* tag)
{
    const char* first = strchr(tag, '.');
    return first != nullptr && strchr(first + 1, '.') != nullptr ? 1 : 0;
}
