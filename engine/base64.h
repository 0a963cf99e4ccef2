// Base64 encoding (RFC 4648, standard alphabet, '=' padding). Pure; any thread.
#pragma once

#include <cstddef>

// Room `to_base64` needs for `length` input bytes: 4 characters per started group of 3,
// plus the terminating NUL.
inline size_t base64_size(size_t length)
{
    return (length + 2) / 3 * 4 + 1;
}

// Writes the base64 text of `length` bytes and a NUL into `out`, which holds at least
// base64_size(length) bytes. A negative length writes the empty text.
void to_base64(const unsigned char* data, int length, char* out);
