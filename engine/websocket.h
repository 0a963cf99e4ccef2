// WebSocket connections on the server side: the upgrade of a request that carries the
// handshake headers, delivery of each whole frame to the event handler, frame writing
// and the idle ping. The engine interprets no frame: it answers no ping or close and
// reassembles nothing; the handler sees every frame's first byte. Everything here runs
// on the thread that polls the connection's server.
#pragma once

#include <cstddef>
#include <cstdint>

struct RequestInfo;
struct HttpConnection;

// A peer silent for longer than this gets an empty ping, and another each time as long
// again passes without a byte from it (shorter with an idle limit under twice this).
static const int64_t WS_IDLE_PING_SECONDS = 5;
// Frames up to this size (header included) are built on the stack, larger ones on the heap.
static const size_t WS_FRAME_STACK_SIZE = 4192;
// A buffer block larger than this is given back once it is emptied: a single large frame
// would otherwise cost its size (twice, with its answer) for the connection's whole life.
static const size_t WS_KEPT_BUFFER_SIZE = 64 * 1024;
// Largest payload ws_send_frame takes: the frame's length must stay below 2^32.
static const uint64_t WS_MAX_SEND_PAYLOAD = 4294967285u;

// Called by intake once per request the handler has taken (after HTTP_AUTH allowed it;
// a request the engine's own services answer is never upgraded). A GET over HTTP/1.1
// whose Upgrade header lists "websocket" and whose Connection header lists "upgrade" asks
// for the upgrade; any other request is plain HTTP and is left alone. One that asks with
// a Sec-WebSocket-Version other than 13 is answered 426 with the version the engine
// speaks, one without a well-formed Sec-WebSocket-Key 400; both end the request. Else
// the request is marked a WebSocket, HTTP_WS_HANDSHAKE is raised (result 0, or no
// handler: the engine queues the 101 reply) and then HTTP_WS_CONNECT.
void upgrade_if_requested(RequestInfo* request);

// Queues the 101 reply for the client's key on the request's connection.
void send_ws_accept(RequestInfo* request, const char* key);

// Delivers the first whole frame of the connection's recv_buf to the handler as
// HTTP_REQUEST (content, content_len and websocket_bits set; the payload unmasked in
// place) and removes it. Result: 1 when a frame was delivered, 0 when none is whole.
// A handler result of 0 (or no handler) closes the connection once its bytes are sent.
// A frame over WS_MAX_FRAME_SIZE closes the connection at once and delivers nothing.
int deliver_ws_frame(HttpConnection* hc);

// Delivers every whole frame buffered (deliver_ws_frame) while the connection's queued
// output stays within MAX_RELAY_QUEUED_BYTES; frames beyond wait, and so does the socket
// (CONN_HOLD_INPUT), until the peer has read. Once the connection is to close (a close
// frame queued, a handler result of 0), no further frame is delivered, not even one of
// the same arrival: the bytes are dropped and the input is no longer read. Large emptied
// buffers are given back. Called on each arrival.
void deliver_ws_frames(HttpConnection* hc);

// On each poll pass: releases held input once the peer has read the queued output,
// delivers the frames that waited for it, and gives back large emptied buffers.
void resume_ws_frames(HttpConnection* hc);

// Queues one unmasked final frame with the low four bits of `opcode`; a close frame (8)
// closes the connection once sent, and is the last frame it takes. Result: the
// connection's send_buf length afterwards, or 0 when the frame was refused (payload over
// WS_MAX_SEND_PAYLOAD, a close frame already queued, or no memory).
size_t ws_send_frame(RequestInfo* request, int opcode, const void* payload, uint32_t length);

// Queues an empty ping when the peer has sent nothing for more than WS_IDLE_PING_SECONDS
// (at most half the server's idle limit) and no ping was queued within that time either,
// whatever the connection wrote meanwhile. `now` is the poll pass's monotonic_seconds.
void ws_ping_if_idle(HttpConnection* hc, int64_t now);
