// MD5 exactly as RFC 1321 defines it, written for clarity over speed: digest
// authentication hashes a few hundred bytes per request.
#include "engine/md5.h"

#include <cstdarg>
#include <cstring>

// Starting words of every hash: copy them into a context's state and set bit_count to 0 before the
// first md5_update, as md5_hex_of does. md5_finish zeroes the context, so a reused context needs
// this copy again.
const uint32_t MD5_INITIAL_STATE[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
const unsigned SHIFTS[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

uint32_t rotate_left(uint32_t value, unsigned count)
{
    // Only SHIFTS values reach this, all between 4 and 23, so neither shift is by 0 or 32.
    return (value << count) | (value >> (32 - count));
}

// The message length lives in bits; the bytes already held in `block` are its low bits / 8.
size_t buffered_bytes(const Md5Context* context)
{
    // Example: after 75 bytes bit_count is 600, and 600 / 8 % 64 leaves 11 bytes waiting in block.
    return static_cast<size_t>((context->bit_count / 8) % MD5_BLOCK_SIZE);
}

}  // namespace

void md5_block(Md5Context* context, const unsigned char block[MD5_BLOCK_SIZE])
{
    // Words are little-endian whatever the host's byte order.
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* p = block + 4 * i;
        // Bytes 01 02 03 04 give the word 0x04030201.
        words[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
    // Four rounds of 16 steps, each with its own mixing function and order of message words: at i
    // = 17 g is (5*17+1) % 16 = 6, at i = 33 it is (3*33+5) % 16 = 8.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Only b gets a new value; the other registers each move one place along.
        const uint32_t next_b = b + rotate_left(a + f + SINES[i] + words[g], SHIFTS[i]);
        a = d;
        d = c;
        c = b;
        b = next_b;
    }
    // The block's result is added to the state, not stored, so each block depends on all earlier
    // ones.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
}

void md5_update(Md5Context* context, const void* data, size_t length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Taken before bit_count grows, so it counts only bytes left from earlier calls.
    size_t held = buffered_bytes(context);
    context->bit_count += uint64_t(length) * 8;

    if (held > 0) {
        const size_t room = MD5_BLOCK_SIZE - held;
        const size_t take = length < room ? length : room;
        memcpy(context->block + held, bytes, take);
        bytes += take;
        length -= take;
        // Example: with 10 bytes held and 5 arriving, 15 < 64, so they wait in block and nothing
        // is compressed.
        if (held + take < MD5_BLOCK_SIZE)
            return;
        md5_block(context, context->block);
    }
    // Whole blocks are compressed straight from the caller's bytes; only a tail shorter than 64 is
    // copied, to the start of block, which is empty by now.
    for (; length >= MD5_BLOCK_SIZE; bytes += MD5_BLOCK_SIZE, length -= MD5_BLOCK_SIZE)
        md5_block(context, bytes);
    if (length > 0)
        memcpy(context->block, bytes, length);
}

void md5_finish(unsigned char digest[MD5_DIGEST_SIZE], Md5Context* context)
{
    // Padding: a 1 bit, zeros up to 56 bytes mod 64, then the length in bits, little-endian.
    const uint64_t message_bits = context->bit_count;
    unsigned char length_bytes[8];
    for (int i = 0; i < 8; ++i)
        length_bytes[i] = static_cast<unsigned char>(message_bits >> (8 * i));

    static const unsigned char padding[MD5_BLOCK_SIZE] = {0x80};
    const size_t held = buffered_bytes(context);
    // Brings the held bytes to 56 mod 64, leaving room for the 8 length bytes: 50 held take 6, 60
    // held take 60 (120 in all) and spill into a second block, 56 held take a full 64.
    const size_t pad_length = held < 56 ? 56 - held : 120 - held;
    md5_update(context, padding, pad_length);
    md5_update(context, length_bytes, sizeof length_bytes);

    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (8 * j));
    // The context held key material (HA1); leave nothing of it behind.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(context);
    // Written through volatile, so the stores count as observable and are not dropped as dead.
    for (size_t i = 0; i < sizeof *context; ++i)
        wipe[i] = 0;
}

char* md5_hex_of(char* out, ...)
{
    Md5Context context;
    memcpy(context.state, MD5_INITIAL_STATE, sizeof context.state);
    context.bit_count = 0;

    va_list texts;
    va_start(texts, out);
    // The list must end with a null pointer. Each text is hashed without its NUL, so ("a", "b")
    // gives the same digest as ("ab").
    for (const char* text = va_arg(texts, const char*); text != nullptr; text = va_arg(texts, const char*))
        md5_update(&context, text, strlen(text));
    va_end(texts);

    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(digest, &context);
    static const char hex_digits[] = "0123456789abcdef";
    // High nibble first: a digest byte 0x3c becomes '3' then 'c'. out needs MD5_HEX_SIZE bytes.
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        out[2 * i] = hex_digits[digest[i] >> 4];
        out[2 * i + 1] = hex_digits[digest[i] & 0x0f];
    }
    out[2 * MD5_DIGEST_SIZE] = '\0';
    return out;
}
