/*
 * Checks the MD5 helpers against the RFC 1321 vectors, both through md5_hex_of, which takes a
 * null-ended list of texts, and through md5_update and md5_finish fed in pieces of several sizes.
 * Further tests cover texts split across arguments, lengths around the padding borders, and that
 * md5_finish leaves the context all zero.
 */
#include "engine/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string hex_of(const std::string& text)
{
    char out[MD5_HEX_SIZE];
    md5_hex_of(out, text.c_str(), nullptr);
    return out;
}

// Hashes `data` fed in pieces of `step` bytes, to exercise the block carry-over.
std::string hex_in_steps(const std::string& data, size_t step)
{
    Md5Context context;
    // The context is started by hand, with the initial state copied in and the bit count zeroed,
    // before any update.
    memcpy(context.state, MD5_INITIAL_STATE, sizeof context.state);
    context.bit_count = 0;
    for (size_t i = 0; i < data.size(); i += step)
        md5_update(&context, data.data() + i, std::min(step, data.size() - i));
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(digest, &context);
    char out[MD5_HEX_SIZE];
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

struct Vector {
    const char* name;
    std::string input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector RFC1321_SUITE[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"digits80", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5Rfc1321 : public ::testing::TestWithParam<Vector> {};

TEST_P(Md5Rfc1321, WholeAndInPieces)
{
    const Vector& v = GetParam();
    EXPECT_EQ(hex_of(v.input), v.digest);
    // Pieces of 1 and 3 bytes carry partial blocks across many updates; 63, 64 and 65 fall around
    // one 64-byte block.
    for (size_t step : {1u, 3u, 63u, 64u, 65u})
        EXPECT_EQ(hex_in_steps(v.input, step), v.digest) << "step " << step;
}

INSTANTIATE_TEST_SUITE_P(Suite, Md5Rfc1321, ::testing::ValuesIn(RFC1321_SUITE),
                         [](const ::testing::TestParamInfo<Vector>& info) { return info.param.name; });

TEST(Md5, SeveralTextsHashAsTheirConcatenation)
{
    char out[MD5_HEX_SIZE];
    EXPECT_STREQ(md5_hex_of(out, "a", "b", "c", nullptr), "900150983cd24fb0d6963f7d28e17f72");
    // Empty texts add nothing, so these pieces hash as "message digest".
    EXPECT_STREQ(md5_hex_of(out, "", "message", "", " digest", nullptr), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5, PaddingBoundaries)
{
    // 55, 56 and 64 bytes move the length field across block borders.
    EXPECT_EQ(hex_of(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(hex_of(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(hex_of(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    EXPECT_EQ(hex_in_steps(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinishWipesTheContext)
{
    Md5Context context;
    memcpy(context.state, MD5_INITIAL_STATE, sizeof context.state);
    context.bit_count = 0;
    md5_update(&context, "secret", 6);
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(digest, &context);
    const Md5Context zero = {};
    // The whole context, state and bit count alike, must compare equal to a zero-initialised one.
    EXPECT_EQ(memcmp(&context, &zero, sizeof context), 0);
}

}  // namespace
