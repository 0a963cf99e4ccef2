// Percent decoding and encoding of URI text.
#include "engine/text_helpers.h"

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

long percent_decode(const char* src, size_t src_len, char* dst, size_t dst_size, int form)
{
    if (dst_size == 0)
        return -1;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    size_t j = 0;
    while (i < src_len && j < dst_size - 1) {
        // Every input byte is read before the output byte is stored, and j <= i
        // throughout, which is what makes decoding in place safe.
        unsigned char c = in[i];
        int hi = -1;
        int lo = -1;
        if (c == '%' && i + 2 < src_len) {
            hi = hex_value(in[i + 1]);
            lo = hex_value(in[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            dst[j] = static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            dst[j] = (form && c == '+') ? ' ' : static_cast<char>(c);
            i += 1;
        }
        j += 1;
    }
    dst[j] = '\0';
    return i >= src_len ? static_cast<long>(j) : -1;
}

static bool kept_unescaped(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '.': case '_': case '-': case '$': case ',': case ';': case '~': case '(': case ')':
        return true;
    default:
        return false;
    }
}

long percent_encode(const char* src, size_t src_len, char* dst, size_t dst_size)
{
    static const char hex_digits[] = "0123456789abcdef";
    if (dst_size == 0)
        return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
    size_t j = 0;
    // Room for a whole escape is demanded before every byte, so the cut never
    // leaves half an escape behind.
    for (size_t i = 0; i < src_len && j + 3 < dst_size; i++) {
        unsigned char c = in[i];
        if (kept_unescaped(c)) {
            dst[j++] = static_cast<char>(c);
        } else {
            dst[j++] = '%';
            dst[j++] = hex_digits[c >> 4];
            dst[j++] = hex_digits[c & 0xf];
        }
    }
    dst[j] = '\0';
    return static_cast<long>(j);
}
