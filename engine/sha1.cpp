// SHA-1 as FIPS 180-1 defines it. The handshake hashes about 60 bytes once per
// upgrade, so this is written for clarity over speed.
#include "engine/sha1.h"

#include <cstring>

// Copied into a context's state before its first update; sha1_finish wipes the context, so each
// new hash starts from this again.
const uint32_t SHA1_INITIAL_STATE[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                        0xC3D2E1F0u};

namespace {

// Callers pass only 1, 5 and 30; a count of 0 would shift by 32, which C++ leaves undefined.
uint32_t rotate_left(uint32_t value, unsigned count)
{
    return (value << count) | (value >> (32 - count));
}

size_t buffered_bytes(const Sha1Context* context)
{
    // Bytes waiting in the block, derived from the total: after 70 bytes, bit_count is 560, 560 /
    // 8 = 70, 70 % 64 = 6.
    return static_cast<size_t>((context->bit_count / 8) % SHA1_BLOCK_SIZE);
}

} // namespace

void sha1_block(Sha1Context* context, const unsigned char block[SHA1_BLOCK_SIZE])
{
    uint32_t w[80];
    // Each 32-bit word is read big-endian from four bytes.
    for (int t = 0; t < 16; t++)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 80; t++)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = context->state[0], b = context->state[1], c = context->state[2];
    uint32_t d = context->state[3], e = context->state[4];
    // Rounds 0-19, 20-39, 40-59 and 60-79 each use their own mixing function and constant.
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t next = rotate_left(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }
    // The round results are added to the previous state rather than replacing it.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
}

void sha1_update(Sha1Context* context, const void* data, size_t length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Read before bit_count grows, since buffered_bytes derives it from the old total.
    size_t held = buffered_bytes(context);
    context->bit_count += uint64_t(length) * 8;
    while (length > 0) {
        size_t take = SHA1_BLOCK_SIZE - held;
        if (take > length)
            take = length;
        memcpy(context->block + held, bytes, take);
        held += take;
        bytes += take;
        length -= take;
        // A full block is compressed at once and the buffer starts over, so block never holds 64
        // bytes between calls.
        if (held == SHA1_BLOCK_SIZE) {
            sha1_block(context, context->block);
            held = 0;
        }
    }
}

void sha1_finish(unsigned char digest[SHA1_DIGEST_SIZE], Sha1Context* context)
{
    // Padding: 0x80, zeros up to 56 bytes into a block, then the message length in
    // bits as a 64-bit big-endian number.
    uint64_t bits = context->bit_count;
    unsigned char length_bytes[8];
    // The length is taken before padding, because sha1_update adds the padding to bit_count too.
    for (int i = 0; i < 8; i++)
        length_bytes[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    static const unsigned char PADDING[SHA1_BLOCK_SIZE] = {0x80};
    size_t held = buffered_bytes(context);
    // With 10 bytes held, 46 pad bytes reach 56; with 60 held, 60 pad bytes reach 120, which is 56
    // past a block boundary.
    size_t pad = held < 56 ? 56 - held : SHA1_BLOCK_SIZE + 56 - held;
    sha1_update(context, PADDING, pad);
    sha1_update(context, length_bytes, sizeof length_bytes);

    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (24 - 8 * j));
    // The wiped context needs a fresh state and bit_count before any reuse.
    memset(context, 0, sizeof *context);
}
