// The RFC 2617 qop form of the digest response check: pure text in, yes or no out.
#pragma once

// 1 when `response` equals, ignoring letter case, MD5(ha1:nonce:nc:cnonce:qop:HA2) in hex
// with HA2 = MD5(method:uri); else 0. Null arguments give 0. The comparison takes the
// same time wherever the texts differ, so timing tells an attacker nothing about how
// many leading digits were right.
int digest_response_matches(const char* method, const char* ha1, const char* uri, const char* nonce,
                            const char* nc, const char* cnonce, const char* qop, const char* response);
