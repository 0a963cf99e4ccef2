// MD5 (RFC 1321) for digest authentication: the message digest only, no HMAC, no
// streaming beyond update/finish. All functions are pure and thread-safe on their own
// contexts.
#pragma once

#include <cstddef>
#include <cstdint>

static const size_t MD5_BLOCK_SIZE = 64;
static const size_t MD5_DIGEST_SIZE = 16;
// 32 hexadecimal digits and a NUL.
static const size_t MD5_HEX_SIZE = 2 * MD5_DIGEST_SIZE + 1;

// The user of a context sets `state` to MD5_INITIAL_STATE and `bit_count` to 0 before
// the first update; there is no separate init call.
struct Md5Context {
    uint32_t state[4];
    uint64_t bit_count;
    unsigned char block[MD5_BLOCK_SIZE];
};

extern const uint32_t MD5_INITIAL_STATE[4];

// Absorbs `length` bytes.
void md5_update(Md5Context* context, const void* data, size_t length);
// The compression function over one 64-byte block.
void md5_block(Md5Context* context, const unsigned char block[MD5_BLOCK_SIZE]);
// Pads, writes the 16-byte digest and wipes the whole context to zero.
void md5_finish(unsigned char digest[MD5_DIGEST_SIZE], Md5Context* context);

// MD5 of the concatenation of the NUL-terminated texts that follow `out`, ended by a
// null pointer, as 32 lowercase hex digits and a NUL into `out` (MD5_HEX_SIZE bytes).
// Result: `out`.
char* md5_hex_of(char* out, ...) __attribute__((sentinel));
