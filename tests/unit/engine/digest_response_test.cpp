/*
 * Checks digest_response_matches against the Mufasa example below. The function takes a
 * precomputed HA1 with the method, uri, nonce, nc, cnonce and qop. The example's response matches
 * in either hex case, while altering any single input, or the response's length or a digit of it,
 * refuses. A null response, and an HA1 built from a password differing by one letter, are refused
 * too.
 */
#include "engine/digest_response.h"

#include "engine/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// RFC 2617, section 3.5: Mufasa / "Circle Of Life" in realm testrealm@host.com.
const char* const METHOD = "GET";
const char* const URI = "/dir/index.html";
const char* const NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char* const NC = "00000001";
const char* const CNONCE = "0a4f113b";
const char* const QOP = "auth";
const char* const RESPONSE = "6629fae49393a05397450978507c4ef1";

// HA1 is MD5 of user, realm and password joined by colons, the form the function expects instead
// of a password.
std::string rfc_ha1()
{
    char ha1[MD5_HEX_SIZE];
    return md5_hex_of(ha1, "Mufasa", ":", "testrealm@host.com", ":", "Circle Of Life", nullptr);
}

TEST(DigestResponse, Rfc2617Example)
{
    EXPECT_EQ(digest_response_matches(METHOD, rfc_ha1().c_str(), URI, NONCE, NC, CNONCE, QOP, RESPONSE), 1);
}

// Hex digits are compared regardless of case.
TEST(DigestResponse, UpperCaseDigitsMatch)
{
    EXPECT_EQ(digest_response_matches(METHOD, rfc_ha1().c_str(), URI, NONCE, NC, CNONCE, QOP,
                                      "6629FAE49393A05397450978507C4EF1"),
              1);
}

struct Alteration {
    const char* name;
    const char* method;
    const char* uri;
    const char* nonce;
    const char* nc;
    const char* cnonce;
    const char* qop;
    const char* response;
};

// Every input enters the expected value: changing any one of them refuses.
const Alteration REFUSED[] = {
    {"method", "POST", URI, NONCE, NC, CNONCE, QOP, RESPONSE},
    {"uri", METHOD, "/dir/other.html", NONCE, NC, CNONCE, QOP, RESPONSE},
    {"nonce", METHOD, URI, "dcd98b7102dd2f0e8b11d0f600bfb0c094", NC, CNONCE, QOP, RESPONSE},
    {"nc", METHOD, URI, NONCE, "00000002", CNONCE, QOP, RESPONSE},
    {"cnonce", METHOD, URI, NONCE, NC, "0a4f113c", QOP, RESPONSE},
    {"qop", METHOD, URI, NONCE, NC, CNONCE, "auth-int", RESPONSE},
    {"last_digit", METHOD, URI, NONCE, NC, CNONCE, QOP, "6629fae49393a05397450978507c4ef2"},
    {"first_digit", METHOD, URI, NONCE, NC, CNONCE, QOP, "7629fae49393a05397450978507c4ef1"},
    {"prefix", METHOD, URI, NONCE, NC, CNONCE, QOP, "6629fae49393a05397450978507c4ef"},
    {"longer", METHOD, URI, NONCE, NC, CNONCE, QOP, "6629fae49393a05397450978507c4ef10"},
    {"empty", METHOD, URI, NONCE, NC, CNONCE, QOP, ""},
    {"null_response", METHOD, URI, NONCE, NC, CNONCE, QOP, nullptr},
};

class DigestRefused : public ::testing::TestWithParam<Alteration> {};

// Each row changes exactly one argument from the matching example, so a refusal pins it on that
// input.
TEST_P(DigestRefused, Table)
{
    const Alteration& a = GetParam();
    EXPECT_EQ(digest_response_matches(a.method, rfc_ha1().c_str(), a.uri, a.nonce, a.nc, a.cnonce, a.qop,
                                      a.response),
              0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DigestRefused, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<Alteration>& info) { return info.param.name; });

// "Circle of Life" differs from the example's password by one letter's case, so HA1, and then the
// expected response, differ.
TEST(DigestResponse, WrongHa1Refused)
{
    char ha1[MD5_HEX_SIZE];
    md5_hex_of(ha1, "Mufasa:testrealm@host.com:Circle of Life", nullptr);
    EXPECT_EQ(digest_response_matches(METHOD, ha1, URI, NONCE, NC, CNONCE, QOP, RESPONSE), 0);
}

}  // namespace
