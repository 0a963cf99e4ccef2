// Authorization header parameters from arbitrary bytes: the counted text is never read
// past its length, the output never past its size, and the result is its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/header_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: the output size (0-63); the rest: the header, in its own allocation so
    // the sanitizer sees any read beyond it.
    const size_t out_size = data[0] % 64;
    const size_t length = size - 1;
    char* text = static_cast<char*>(malloc(length > 0 ? length : 1));
    memcpy(text, data + 1, length);
    char* out = static_cast<char*>(malloc(out_size > 0 ? out_size : 1));
    static const char* const names[] = {"username", "nonce", "cnonce", "uri", "nc", "a", ""};
    for (const char* name : names) {
        const int n = parse_header_param(text, length, name, out, out_size);
        if (n < 0 || (out_size > 0 && (static_cast<size_t>(n) >= out_size || strlen(out) != static_cast<size_t>(n))))
            abort();
        if (out_size == 0 && n != 0)
            abort();
    }
    free(out);
    free(text);
    return 0;
}
