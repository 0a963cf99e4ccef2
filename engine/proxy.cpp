// Forwarding proxy: target, upstream link, the first bytes each way.
#include "engine/proxy.h"

#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/proxy_target.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"

static const char CONNECT_REPLY[] = "HTTP/1.1 200 OK\r\n\r\n";
// Most request heads fit here; a longer one is built on the heap.
static const size_t PROXY_HEAD_STACK_SIZE = 2048;

// The upstream's address text, its name resolved to the address that will be connected
// (resolving twice could give two answers). Result: false for a target that is one of
// this server's own listeners: relaying to itself, each request it forwards could name
// its own address again, and every hop would cost two more sockets without end.
static bool resolve_upstream(const HttpConnection* hc, const ProxyTarget* target, char* address, size_t size)
{
    const char* scheme = hc->net->tls_handle != nullptr ? "ssl" : "tcp";
    format_bounded(address, size, "%s://%s:%hu", scheme, target->host, target->port);
    SocketAddress resolved;
    int type;
    int tls;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    split_address_spec(address, &resolved, &type, &tls, cert, ca);
    if (is_own_listening_address(hc->net->manager, &resolved))
        return false;
    char ip[IP_TEXT_SIZE];
    ip_text(resolved.ip, ip, sizeof ip);
    format_bounded(address, size, "%s://%s:%hu", scheme, ip, target->port);
    return true;
}

void start_proxy(HttpConnection* hc)
{
    RequestInfo* request = &hc->request_info;
    ProxyTarget target;
    // A datagram's records live only while it is handled, and a link would be dropped
    // with them: a CONNECT would be told "200 OK" for a tunnel that is already gone, and
    // any sender (whose address a datagram does not prove) could have this machine open
    // connections. Such a request is refused as one whose upstream cannot be opened.
    bool datagram = (hc->net->flags & CONN_DATAGRAM) != 0;
    if (!datagram && hc->target_as_sent != nullptr && parse_proxy_target(hc->target_as_sent, &target)) {
        char address[PROXY_ADDRESS_SIZE];
        if (resolve_upstream(hc, &target, address, sizeof address) && forward_to_upstream(request, address))
            return;
    }
    hc->net->flags |= CONN_CLOSE_NOW;
}

static bool is_tunnel(const RequestInfo* request)
{
    return request->request_method != nullptr && strcmp(request->request_method, "CONNECT") == 0;
}

void proxy_link_connected(HttpConnection* hc)
{
    // Queued rather than written to the socket here: the poll loop's write cannot raise
    // SIGPIPE, and anything already queued for the client stays in front. Nothing from
    // the upstream can be ahead of it: the link has not been read yet.
    if (hc->net != nullptr && is_tunnel(&hc->request_info))
        queue_bytes(hc->net, CONNECT_REPLY, sizeof CONNECT_REPLY - 1);
}

int forward_to_upstream(RequestInfo* request, const char* address)
{
    HttpConnection* hc = connection_of(request);
    NetConnection* client = hc->net;
    NetConnection* link = connect_outgoing(client->manager, address, http_event_dispatch, hc);
    if (link == nullptr) {
        client->flags |= CONN_CLOSE_NOW;
        return 0;
    }
    link->flags |= CONN_PROXY_LINK;
    hc->endpoint_kind = ENDPOINT_PROXY;
    hc->endpoint.link = link;
    // A tunnel is announced only once its upstream has answered (proxy_link_connected).
    if (!is_tunnel(request))
        send_proxied_request(link, request);
    // What the client sent after the head (a body, or the start of the tunnelled
    // stream) goes upstream now, once and in order, whatever a handler consumed
    // before; later arrivals follow through the intake's forwarding.
    forward_buffer(client, link);
    return 1;
}

void send_proxied_request(NetConnection* link, RequestInfo* request)
{
    HttpConnection* hc = connection_of(request);
    ProxyTarget target;
    const char* sent = hc->target_as_sent;
    const char* path = sent != nullptr && parse_proxy_target(sent, &target) ? target.path : "";
    char stack_head[PROXY_HEAD_STACK_SIZE];
    size_t length = format_proxied_request_head(request, path, stack_head, sizeof stack_head);
    char* head = stack_head;
    if (length >= sizeof stack_head) {
        head = static_cast<char*>(malloc(length + 1));
        if (head == nullptr) {
            // Without its head the upstream could only misread the body.
            link->flags |= CONN_CLOSE_NOW;
            return;
        }
        format_proxied_request_head(request, path, head, length + 1);
    }
    queue_bytes(link, head, length);
    if (head != stack_head)
        free(head);
}
