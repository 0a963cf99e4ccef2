// Base64 with the standard alphabet of RFC 4648, section 4.
#include "engine/base64.h"

void to_base64(const unsigned char* data, int length, char* out)
{
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int i = 0;
    // Whole 3-byte groups only; a length of zero or below skips both the loop and the tail.
    for (; i + 2 < length; i += 3) {
        unsigned group = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        *out++ = ALPHABET[(group >> 18) & 63];
        *out++ = ALPHABET[(group >> 12) & 63];
        *out++ = ALPHABET[(group >> 6) & 63];
        *out++ = ALPHABET[group & 63];
    }
    // rest is 1 or 2. With a length of 4, one group is encoded, then 1 byte is left, which gives
    // two characters and "==".
    int rest = length - i;
    if (rest > 0) {
        unsigned group = unsigned(data[i]) << 16;
        if (rest == 2)
            group |= unsigned(data[i + 1]) << 8;
        *out++ = ALPHABET[(group >> 18) & 63];
        *out++ = ALPHABET[(group >> 12) & 63];
        *out++ = rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}
