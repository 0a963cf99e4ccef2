// The forwarding proxy: a CONNECT request or an absolute URI that no handler took is
// relayed to the server it names over an upstream link (a CONN_PROXY_LINK record on the
// client's own server, whose user_data is the client's HttpConnection). CONNECT gets
// "200 OK" once the upstream has accepted, and a byte tunnel; other methods are rewritten
// and the reply relayed as is.
// "https://" targets are relayed in plain TCP. Serving thread only.
#pragma once

struct HttpConnection;
struct NetConnection;
struct RequestInfo;

// "tcp://" + host (at most 499 characters) + ":" + port, with room to spare.
static const int PROXY_ADDRESS_SIZE = 1000;

// Finds the upstream in the request target and opens the link; without a target, for a
// target that is one of this server's own listeners (in any form that resolves to it),
// for a request that came as a datagram, or when the link cannot be opened, closes the
// client at once with no reply.
void start_proxy(HttpConnection* hc);

// Opens the link to `address` and queues the rewritten request for the upstream (a
// CONNECT's reply waits for the connect); then moves the body bytes buffered so far.
// Result: 1 with the link open, 0 (and the client closing) when not.
int forward_to_upstream(RequestInfo* request, const char* address);

// The link's connect has succeeded: a CONNECT client now gets its "200 OK". A connect
// that fails closes the link, and with it the client, with no reply.
void proxy_link_connected(HttpConnection* hc);

// Queues the rewritten request head on the link (see format_proxied_request_head).
void send_proxied_request(NetConnection* link, RequestInfo* request);
