// WebSocket frame headers (RFC 6455, section 5.2): decoding what a client sends,
// unmasking payloads in place, and encoding the header of what the server sends.
// Pure functions; no I/O, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest frame (header and payload) the engine buffers. A longer one would make the
// receive buffer grow without bound on a peer's say-so, so the connection is closed.
static const uint64_t WS_MAX_FRAME_SIZE = 16u * 1024 * 1024;
// 2 bytes, 8 of extended length, 4 of masking key.
static const size_t WS_MAX_HEADER_SIZE = 14;
// What the server writes: never masked.
static const size_t WS_MAX_SEND_HEADER_SIZE = 10;

static const int WS_OPCODE_CLOSE = 8;
static const int WS_OPCODE_PING = 9;
static const int WS_OPCODE_PONG = 10;

enum WsFrameState {
    WS_FRAME_TOO_LARGE = -1,  // refused: the connection's byte stream cannot go on
    WS_FRAME_INCOMPLETE = 0,  // more bytes are needed
    WS_FRAME_COMPLETE = 1,    // header and payload are all buffered
};

struct WsFrameHeader {
    int bits;                   // byte 0 as received: FIN 0x80, reserved 0x70, opcode 0x0F
    int masked;
    unsigned char mask[4];
    size_t header_length;       // 2, 4 or 10, plus 4 with a mask
    uint64_t payload_length;
};

// Reads the frame at the start of `data` (n bytes buffered). The header fields are
// filled once the header itself is buffered, also when the result is not COMPLETE.
WsFrameState decode_ws_frame(const unsigned char* data, size_t n, WsFrameHeader* header);

// XORs payload byte i with mask[i % 4], in place.
void ws_unmask(unsigned char* payload, size_t length, const unsigned char mask[4]);

// Writes the unmasked header of a final frame (FIN set, reserved bits clear, the low
// four bits of `opcode`) for a payload of `length` bytes into `out`. Result: its
// length, 2, 4 or 10.
size_t encode_ws_header(int opcode, uint64_t length, unsigned char out[WS_MAX_SEND_HEADER_SIZE]);
