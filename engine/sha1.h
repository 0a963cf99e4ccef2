// SHA-1 (FIPS 180-1) for the WebSocket handshake's accept value. Not for anything
// that needs collision resistance. Pure and thread-safe on the caller's own context.
#pragma once

#include <cstddef>
#include <cstdint>

static const size_t SHA1_BLOCK_SIZE = 64;
static const size_t SHA1_DIGEST_SIZE = 20;

// The user of a context sets `state` to SHA1_INITIAL_STATE and `bit_count` to 0 before
// the first update; there is no separate init call.
struct Sha1Context {
    uint32_t state[5];
    uint64_t bit_count;
    unsigned char block[SHA1_BLOCK_SIZE];
};

extern const uint32_t SHA1_INITIAL_STATE[5];

// Absorbs `length` bytes.
void sha1_update(Sha1Context* context, const void* data, size_t length);
// The compression function over one 64-byte block.
void sha1_block(Sha1Context* context, const unsigned char block[SHA1_BLOCK_SIZE]);
// Pads, writes the 20-byte digest and wipes the whole context to zero.
void sha1_finish(unsigned char digest[SHA1_DIGEST_SIZE], Sha1Context* context);
