// Percent coding: encoding then decoding gives the input back, and neither call
// writes outside the sizes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/text_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // First byte: the destination size for the bounded calls.
    size_t small = data[0];
    const char* src = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;

    std::vector<char> encoded(len * 3 + 4);
    long e = percent_encode(src, len, encoded.data(), encoded.size());
    if (e < 0 || static_cast<size_t>(e) >= encoded.size() || strlen(encoded.data()) != static_cast<size_t>(e))
        abort();
    std::vector<char> decoded(len + 1);
    long d = percent_decode(encoded.data(), static_cast<size_t>(e), decoded.data(), decoded.size(), 0);
    if (d != static_cast<long>(len) || memcmp(decoded.data(), src, len) != 0)
        abort();

    // Raw input, out of place and in place, into exact-size heap blocks.
    char* out = static_cast<char*>(malloc(small == 0 ? 1 : small));
    long r = percent_decode(src, len, out, small, data[0] & 1);
    if (r >= static_cast<long>(small))
        abort();
    long c = percent_encode(src, len, out, small);
    if (small > 0 && c >= static_cast<long>(small))
        abort();
    free(out);
    char* in_place = static_cast<char*>(malloc(len + 1));
    memcpy(in_place, src, len);
    percent_decode(in_place, len, in_place, len + 1, 1);
    free(in_place);
    return 0;
}
