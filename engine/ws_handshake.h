// The server side of the WebSocket opening handshake (RFC 6455, section 4.2.2): the
// accept value and the 101 reply text. Pure; any thread.
#pragma once

#include <cstddef>

// Base64 of a 20-byte SHA-1 digest, and a NUL.
static const size_t WS_ACCEPT_SIZE = 29;
// Room for the 101 reply; it is 129 bytes for every key.
static const size_t WS_REPLY_SIZE = 500;

// The Sec-WebSocket-Accept value for the client's Sec-WebSocket-Key text.
void ws_accept_value(const char* key, char out[WS_ACCEPT_SIZE]);

// Writes the whole 101 reply for `key` into buf (size bytes, cut as format_bounded
// cuts). Result: its length.
int format_ws_accept_reply(const char* key, char* buf, size_t size);
