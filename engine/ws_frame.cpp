// WebSocket base framing. Lengths are carried in 64 bits from the wire on, so a
// length near 2^32 or 2^64 cannot wrap into a small frame.
#include "engine/ws_frame.h"

#include <cstring>

static const unsigned char WS_MASK_BIT = 0x80;
static const unsigned char WS_LENGTH_BITS = 0x7F;
static const unsigned WS_LENGTH_16 = 126;
static const unsigned WS_LENGTH_64 = 127;
static const size_t WS_MASK_SIZE = 4;

WsFrameState decode_ws_frame(const unsigned char* data, size_t n, WsFrameHeader* header)
{
    if (n < 2)
        return WS_FRAME_INCOMPLETE;
    header->bits = data[0];
    header->masked = (data[1] & WS_MASK_BIT) != 0;
    unsigned l7 = data[1] & WS_LENGTH_BITS;
    size_t length_bytes = l7 == WS_LENGTH_16 ? 2 : l7 == WS_LENGTH_64 ? 8 : 0;
    size_t header_length = 2 + length_bytes + (header->masked ? WS_MASK_SIZE : 0);
    if (n < header_length)
        return WS_FRAME_INCOMPLETE;

    uint64_t payload = l7;
    if (length_bytes > 0) {
        payload = 0;
        for (size_t i = 0; i < length_bytes; i++)
            payload = (payload << 8) | data[2 + i];
    }
    header->header_length = header_length;
    header->payload_length = payload;
    if (header->masked)
        memcpy(header->mask, data + header_length - WS_MASK_SIZE, WS_MASK_SIZE);
    else
        memset(header->mask, 0, WS_MASK_SIZE);

    if (payload > WS_MAX_FRAME_SIZE - header_length)
        return WS_FRAME_TOO_LARGE;
    if (n - header_length < payload)
        return WS_FRAME_INCOMPLETE;
    return WS_FRAME_COMPLETE;
}

void ws_unmask(unsigned char* payload, size_t length, const unsigned char mask[4])
{
    // Eight bytes at a time: frames are unmasked in place on the serving thread, and a
    // byte loop is the slow part of a large binary message.
    uint64_t word_mask;
    unsigned char pattern[8];
    for (size_t i = 0; i < 8; i++)
        pattern[i] = mask[i % 4];
    memcpy(&word_mask, pattern, sizeof word_mask);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, payload + i, sizeof word);
        word ^= word_mask;
        memcpy(payload + i, &word, sizeof word);
    }
    for (; i < length; i++)
        payload[i] ^= mask[i % 4];
}

size_t encode_ws_header(int opcode, uint64_t length, unsigned char out[WS_MAX_SEND_HEADER_SIZE])
{
    out[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
    if (length < WS_LENGTH_16) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = WS_LENGTH_16;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = WS_LENGTH_64;
    for (int i = 0; i < 8; i++)
        out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    return WS_MAX_SEND_HEADER_SIZE;
}
