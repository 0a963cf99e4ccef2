// The seam between the socket layer and HTTP: http_event_dispatch (declared with the
// server object) is every record's callback; this is the accept step it uses.
#pragma once

#include <cstdint>

struct HttpConnection;
struct NetConnection;
struct SocketAddress;

// A client connection idle for longer than this is closed: no read or write, and on a
// WebSocket no byte from the peer (the engine's own pings do not count).
static const int64_t IDLE_CLOSE_SECONDS = 300;

// Admits an accepted client by the access list and attaches its HttpConnection with
// the peer's and its own address; a refused client (or no memory) is closed with no
// event. Runs inside NET_ACCEPT on the polling thread.
void on_new_client(NetConnection* conn, const SocketAddress* peer);

// Paces both directions of a request relayed through a CGI or proxy link: the side that
// produces is not read while the other has too much queued (pace_input). Runs after every
// move of bytes between the two and on every poll pass of either record.
void pace_relay(HttpConnection* hc);
