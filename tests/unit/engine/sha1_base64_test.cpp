/*
 * Checks the SHA-1 routines against known digests and the Base64 encoder against fixed vectors.
 * sha1_hex drives a context by hand: it loads the initial state, clears the bit count, feeds the
 * input in chunks of a chosen step, finishes, and checks that finishing zeroed the whole context
 * before turning the digest into hex. The parameterized suite runs each vector at several steps,
 * so chunk edges fall before, on and after the 64-byte block edge. The Base64 test writes into a
 * '#'-filled buffer larger than announced, to catch writes beyond base64_size.
 */
#include "engine/base64.h"
#include "engine/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The last update may get fewer than step bytes: std::min clamps it to what is left, so 5 bytes at
// step 2 go as 2, 2 and 1. Empty data skips the loop and only finishes.
std::string sha1_hex(const std::string& data, size_t step)
{
    Sha1Context context;
    // Both the initial state and a zero bit count must be in place before the first sha1_update.
    memcpy(context.state, SHA1_INITIAL_STATE, sizeof context.state);
    context.bit_count = 0;
    for (size_t i = 0; i < data.size(); i += step)
        sha1_update(&context, data.data() + i, std::min(step, data.size() - i));
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_finish(digest, &context);
    // The context is read back as raw bytes; after sha1_finish every one of them must be zero.
    for (unsigned char byte : std::string(reinterpret_cast<char*>(&context), sizeof context))
        EXPECT_EQ(byte, 0) << "context not wiped";
    // Each snprintf of size 3 writes two hex digits and a NUL, which the next call overwrites; the
    // last NUL ends the 40-character text.
    char out[2 * SHA1_DIGEST_SIZE + 1];
    for (size_t i = 0; i < SHA1_DIGEST_SIZE; ++i)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

struct Sha1Vector {
    const char* name;
    std::string input;
    const char* digest;
};

// FIPS 180-1 appendices A and B, the empty message, and inputs around the padding
// boundary (55, 56 and 64 bytes need one or two final blocks).
const Sha1Vector SHA1_VECTORS[] = {
    {"fips_abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"fips_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"fips_million_a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"fox", "The quick brown fox jumps over the lazy dog",
     "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
};

class Sha1Fips : public ::testing::TestWithParam<Sha1Vector> {};

TEST_P(Sha1Fips, WholeAndInPieces)
{
    const Sha1Vector& v = GetParam();
    // 1000000 feeds every vector whole; 1 feeds byte by byte; 63, 64 and 65 put the chunk edges
    // around the block size.
    for (size_t step : {size_t(1000000), size_t(1), size_t(63), size_t(64), size_t(65)}) {
        // Only the million-'a' vector is longer than 1000 bytes, so only it skips the byte-by-byte
        // run.
        if (step == 1 && v.input.size() > 1000)
            continue;
        EXPECT_EQ(sha1_hex(v.input, step), v.digest) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Sha1Fips, ::testing::ValuesIn(SHA1_VECTORS),
                         [](const auto& info) { return std::string(info.param.name); });

// 55 bytes fit the length in the last block; 56 and 64 need a second one. The
// expected digests are those of the 'a'-runs of the same lengths.
TEST(Sha1, PaddingBoundaries)
{
    EXPECT_EQ(sha1_hex(std::string(55, 'a'), 55), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(sha1_hex(std::string(56, 'a'), 56), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(sha1_hex(std::string(64, 'a'), 64), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

struct Base64Vector {
    const char* input;
    const char* output;
};

// RFC 4648, section 10, plus bytes that use the last two alphabet characters.
const Base64Vector BASE64_VECTORS[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
};

TEST(Base64, Rfc4648Vectors)
{
    for (const Base64Vector& v : BASE64_VECTORS) {
        size_t n = strlen(v.input);
        // For the test to pass, the terminator must lie below base64_size(n), so the announced
        // size counts it: "f" gives "Zg==" plus a NUL, at least five bytes.
        std::string out(base64_size(n) + 8, '#');
        to_base64(reinterpret_cast<const unsigned char*>(v.input), static_cast<int>(n), &out[0]);
        EXPECT_STREQ(out.c_str(), v.output) << "input " << v.input;
        EXPECT_EQ(out[base64_size(n)], '#') << "wrote past the announced size";
    }
}

} // namespace
