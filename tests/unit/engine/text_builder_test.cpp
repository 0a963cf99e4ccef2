// Texts put together piece by piece read exactly as printf would write them, and are cut
// where format_bounded cuts.
#include "engine/text_builder.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <string>

#include "engine/text_helpers.h"

namespace {

// text_add_decimal with a width must match "%0*" PRId64, zero padding included; INT64_MIN, which
// has no positive counterpart in int64_t, must read as printf writes it.
TEST(TextBuilder, NumbersReadAsPrintfWritesThem)
{
    const int64_t values[] = {0, 1, 9, 10, 99, 100, 1000, 65535, -1, -5, -100, -999,
                              INT64_MAX, INT64_MIN, 4294967295LL, -4294967296LL};
    for (int64_t value : values) {
        for (int width : {0, 1, 2, 4, 20, 25}) {
            char built[64];
            TextBuilder text;
            text_begin(&text, built, sizeof built);
            text_add_decimal(&text, value, width);
            char printed[64];
            format_bounded(printed, sizeof printed, "%0*" PRId64, width, value);
            EXPECT_STREQ(printed, built) << value << " width " << width;
        }
    }
    // text_add_hex must match "%x": lowercase and unpadded.
    for (uint32_t value : {0u, 1u, 0xAu, 0x10u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        char built[64];
        TextBuilder text;
        text_begin(&text, built, sizeof built);
        text_add_hex(&text, value);
        char printed[64];
        format_bounded(printed, sizeof printed, "%x", value);
        EXPECT_STREQ(printed, built) << value;
    }
}

TEST(TextBuilder, CutWhereFormatBoundedCuts)
{
    // Every buffer size from none to more than the whole text.
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: -1234567\r\n";
    for (size_t size = 0; size <= whole.size() + 2; ++size) {
        // One byte more than the size, filled with '#', shows any write at index size when
        // compared with the printed copy.
        std::string built(size + 1, '#');
        TextBuilder text;
        text_begin(&text, &built[0], size);
        text_add_string(&text, "HTTP/1.1 ");
        text_add_decimal(&text, 200);
        // 21 is the length of " OK\r\nContent-Length: ": 3 + 2 + 16.
        text_add(&text, " OK\r\nContent-Length: ", 21);
        text_add_decimal(&text, -1234567);
        text_add(&text, "\r\n", 2);
        std::string printed(size + 1, '#');
        const int length = format_bounded(&printed[0], size, "%s", whole.c_str());
        // text.length must equal what format_bounded reports after a cut, the count of bytes
        // stored and not the full length.
        EXPECT_EQ(static_cast<size_t>(length), text.length) << "size " << size;
        EXPECT_EQ(printed, built) << "size " << size;
    }
}

}  // namespace
