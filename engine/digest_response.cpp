/*
 * Builds the expected qop response from the request's parts and compares it with the client's
 * digit by digit, without stopping at the first difference.
 */
#include "engine/digest_response.h"

#include "engine/md5.h"
#include "engine/text_helpers.h"

#include <cstring>

int digest_response_matches(const char* method, const char* ha1, const char* uri, const char* nonce,
                            const char* nc, const char* cnonce, const char* qop, const char* response)
{
    // Any null part gives 0 before anything is hashed.
    if (method == nullptr || ha1 == nullptr || uri == nullptr || nonce == nullptr || nc == nullptr ||
        cnonce == nullptr || qop == nullptr || response == nullptr)
        return 0;

    char ha2[MD5_HEX_SIZE];
    md5_hex_of(ha2, method, ":", uri, nullptr);
    char expected[MD5_HEX_SIZE];
    md5_hex_of(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, nullptr);

    // The length of a response is no secret: every valid one has 32 digits.
    if (strlen(response) != MD5_HEX_SIZE - 1)
        return 0;
    // Every differing bit is ORed in over all 32 digits, so the loop always runs to its end,
    // wherever the texts first differ.
    unsigned difference = 0;
    for (size_t i = 0; i + 1 < MD5_HEX_SIZE; ++i)
        difference |= fold_ascii(static_cast<unsigned char>(response[i])) ^
                      static_cast<unsigned char>(expected[i]);
    return difference == 0 ? 1 : 0;
}
