/*
 * Checks the frame codec's pure functions directly on byte vectors. decode_ws_frame is run on
 * whole frames, on every prefix, on two frames back to back, and on headers with wrapping or
 * oversize lengths. ws_unmask is compared with a plain bytewise XOR at every short length and
 * unaligned start. encode_ws_header is checked in each of its three length forms and for its
 * opcode masking. Rows are built with bytes_of and frame_with_length and fed through parameterized
 * suites.
 */
#include "engine/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Taking ints lets rows write 255 or hex without casts; each value is truncated to one byte.
Bytes bytes_of(std::initializer_list<int> list)
{
    Bytes b;
    for (int v : list)
        b.push_back(static_cast<unsigned char>(v));
    return b;
}

struct DecodeRow {
    const char* name;
    Bytes frame;               // a whole frame
    int bits;
    bool masked;
    // 2 bytes, plus 2 or 8 for the extended length, plus 4 if masked: len65536_masked gives 2 + 8
    // + 4 = 14.
    size_t header_length;
    uint64_t payload_length;
    std::string payload;       // unmasked; empty to skip the check
};

// l7 is the 7-bit length field; with 126 or 127 the real length goes in length_bytes. The mask is
// fixed at 1,2,3,4, and the 'x' payload is never masked, so these rows skip the payload check.
Bytes frame_with_length(int l7, Bytes length_bytes, size_t payload, bool masked)
{
    Bytes f = {0x82, static_cast<unsigned char>(l7 | (masked ? 0x80 : 0))};
    f.insert(f.end(), length_bytes.begin(), length_bytes.end());
    if (masked)
        f.insert(f.end(), {1, 2, 3, 4});
    f.resize(f.size() + payload, 'x');
    return f;
}

std::vector<DecodeRow> decode_rows()
{
    return {
        // RFC 6455, section 5.7.
        {"unmasked_hello", bytes_of({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), 0x81, false, 2, 5,
         "Hello"},
        {"masked_hello",
         bytes_of({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 0x81, true, 6,
         5, "Hello"},
        {"fragment_hel", bytes_of({0x01, 0x03, 0x48, 0x65, 0x6c}), 0x01, false, 2, 3, "Hel"},
        {"fragment_lo", bytes_of({0x80, 0x02, 0x6c, 0x6f}), 0x80, false, 2, 2, "lo"},
        {"ping_hello", bytes_of({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), 0x89, false, 2, 5,
         "Hello"},
        {"masked_pong",
         bytes_of({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 0x8a, true, 6,
         5, "Hello"},
        {"empty_masked_pong", bytes_of({0x8a, 0x80, 9, 9, 9, 9}), 0x8a, true, 6, 0, ""},
        {"len125", frame_with_length(125, {}, 125, false), 0x82, false, 2, 125, ""},
        {"len126", frame_with_length(126, {0x00, 0x7e}, 126, true), 0x82, true, 8, 126, ""},
        {"len300", frame_with_length(126, {0x01, 0x2c}, 300, false), 0x82, false, 4, 300, ""},
        {"len65535", frame_with_length(126, {0xff, 0xff}, 65535, true), 0x82, true, 8, 65535, ""},
        {"len65536", frame_with_length(127, {0, 0, 0, 0, 0, 1, 0, 0}, 65536, false), 0x82, false, 10,
         65536, ""},
        {"len65536_masked", frame_with_length(127, {0, 0, 0, 0, 0, 1, 0, 0}, 65536, true), 0x82,
         true, 14, 65536, ""},
    };
}

class WsDecode : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(WsDecode, WholeFrame)
{
    // A copy, so unmasking in place does not change the shared parameter.
    DecodeRow row = GetParam();
    WsFrameHeader h;
    ASSERT_EQ(decode_ws_frame(row.frame.data(), row.frame.size(), &h), WS_FRAME_COMPLETE);
    EXPECT_EQ(h.bits, row.bits);
    EXPECT_EQ(h.masked != 0, row.masked);
    EXPECT_EQ(h.header_length, row.header_length);
    EXPECT_EQ(h.payload_length, row.payload_length);
    // The header and payload together cover exactly the frame.
    EXPECT_EQ(h.header_length + h.payload_length, row.frame.size());
    if (!row.payload.empty()) {
        unsigned char* payload = row.frame.data() + h.header_length;
        if (h.masked)
            ws_unmask(payload, h.payload_length, h.mask);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), h.payload_length), row.payload);
    }
}

TEST_P(WsDecode, EveryPrefixIsIncomplete)
{
    const DecodeRow& row = GetParam();
    WsFrameHeader h;
    // Starting at n = 0 includes the empty buffer; prefixes holding the full header but not the
    // whole payload must also be incomplete.
    for (size_t n = 0; n < row.frame.size(); n++)
        ASSERT_EQ(decode_ws_frame(row.frame.data(), n, &h), WS_FRAME_INCOMPLETE) << "prefix " << n;
}

TEST_P(WsDecode, TrailingBytesBelongToTheNextFrame)
{
    DecodeRow row = GetParam();
    Bytes two = row.frame;
    two.insert(two.end(), row.frame.begin(), row.frame.end());
    WsFrameHeader h;
    ASSERT_EQ(decode_ws_frame(two.data(), two.size(), &h), WS_FRAME_COMPLETE);
    // Only the first frame is reported; the second copy is left for the next call.
    EXPECT_EQ(h.header_length + h.payload_length, row.frame.size());
}

INSTANTIATE_TEST_SUITE_P(Frames, WsDecode, ::testing::ValuesIn(decode_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

struct OversizeRow {
    const char* name;
    Bytes header;
    // The verdict expected from the header bytes alone, with no payload buffered.
    WsFrameState state;
};

// A length that would wrap in 32 bits (2^32 + 5 reads as 5 there) or exceed the limit
// is refused as soon as the header is buffered, before any payload arrives.
const OversizeRow OVERSIZE_ROWS[] = {
    {"wraps_to_5", bytes_of({0x82, 0x7f, 0, 0, 0, 1, 0, 0, 0, 5}), WS_FRAME_TOO_LARGE},
    {"high_bit", bytes_of({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), WS_FRAME_TOO_LARGE},
    {"all_ones", bytes_of({0x82, 0x7f, 255, 255, 255, 255, 255, 255, 255, 255}), WS_FRAME_TOO_LARGE},
    {"near_2_32", bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfa}), WS_FRAME_TOO_LARGE},
    // Limit is header plus payload: 10 + (16 MiB - 10) fits, one more byte does not.
    {"at_limit", bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0x00, 0xff, 0xff, 0xf6}), WS_FRAME_INCOMPLETE},
    {"limit_plus_1", bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0x00, 0xff, 0xff, 0xf7}), WS_FRAME_TOO_LARGE},
};

TEST(WsDecode, OversizeLengths)
{
    for (const OversizeRow& row : OVERSIZE_ROWS) {
        WsFrameHeader h;
        // WS_FRAME_INCOMPLETE here means the length was accepted and the payload is still awaited.
        EXPECT_EQ(decode_ws_frame(row.header.data(), row.header.size(), &h), row.state) << row.name;
    }
}

TEST(WsUnmask, MatchesBytewiseXorAtEveryLengthAndOffset)
{
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    // Lengths 0 through 39 cover whole 4-byte words and every remainder, and offsets 0 to 2 start
    // the data unaligned.
    for (size_t length = 0; length < 40; length++) {
        Bytes data(length + 3);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>(i * 7);
        for (size_t offset = 0; offset < 3; offset++) {
            Bytes work = data;
            ws_unmask(work.data() + offset, length, mask);
            for (size_t i = 0; i < work.size(); i++) {
                unsigned char expected = data[i];
                // Bytes outside the range must stay untouched, and the mask index restarts at the
                // offset.
                if (i >= offset && i < offset + length)
                    expected ^= mask[(i - offset) % 4];
                ASSERT_EQ(work[i], expected) << "length " << length << " offset " << offset;
            }
        }
    }
}

struct EncodeRow {
    uint64_t length;
    Bytes header;
};

TEST(WsEncode, HeaderForms)
{
    // For the last row, 10 + 4294967285 = 2^32 - 1, one below the total that ws_send_frame refuses
    // in websocket_test.
    const EncodeRow rows[] = {
        {0, bytes_of({0x81, 0})},
        {125, bytes_of({0x81, 125})},
        {126, bytes_of({0x81, 126, 0, 126})},
        {65535, bytes_of({0x81, 126, 0xff, 0xff})},
        {65536, bytes_of({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
        {4294967285u, bytes_of({0x81, 127, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf5})},
    };
    for (const EncodeRow& row : rows) {
        unsigned char out[WS_MAX_SEND_HEADER_SIZE];
        // The encoder sets FIN, so opcode 1 gives 0x81.
        size_t n = encode_ws_header(1, row.length, out);
        EXPECT_EQ(Bytes(out, out + n), row.header) << "length " << row.length;
    }
    unsigned char out[WS_MAX_SEND_HEADER_SIZE];
    // 0x19 has bit 4 set, which must not reach the reserved bits of the first byte.
    encode_ws_header(0x19, 0, out);
    EXPECT_EQ(out[0], 0x89) << "only the low four opcode bits are kept";
}

} // namespace
