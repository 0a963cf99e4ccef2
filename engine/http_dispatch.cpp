// The HTTP layer's callback of every record: accepted clients, CGI and proxy links and
// outgoing connections. Each client's HttpConnection lives from its accept to its close.
#include "engine/http_dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "engine/access_list.h"
#include "engine/cgi.h"
#include "engine/client_reply.h"
#include "engine/file_reply.h"
#include "engine/http_server.h"
#include "engine/proxy.h"
#include "engine/request_end.h"
#include "engine/request_intake.h"
#include "engine/ssi.h"
#include "engine/webdav.h"
#include "engine/websocket.h"
#include "platform/socket_address.h"

// Room for "a.b.c.d:port" as socket_address_text writes it.
static const int ADDRESS_TEXT_SIZE = 100;

static bool is_client(const NetConnection* conn)
{
    return conn->listener != nullptr && !(conn->flags & CONN_DATAGRAM);
}

static bool is_link(const NetConnection* conn)
{
    return (conn->flags & (CONN_CGI_LINK | CONN_PROXY_LINK)) != 0;
}

// "ip:port" of the socket's own (or the peer's) end into the request's fields.
static void read_address(int s, int flags, char* ip, uint16_t* port)
{
    char text[ADDRESS_TEXT_SIZE];
    socket_address_text(s, text, sizeof text, flags | TEXT_IP | TEXT_PORT);
    unsigned short value = 0;
    ip[0] = '\0';
    std::sscanf(text, "%47[^:]:%hu", ip, &value);
    *port = value;
}

static void read_addresses(HttpConnection* hc)
{
    RequestInfo* ri = &hc->request_info;
    read_address(hc->net->socket, TEXT_PEER, ri->remote_ip, &ri->remote_port);
    read_address(hc->net->socket, 0, ri->local_ip, &ri->local_port);
}

static HttpServer* server_of(const NetConnection* conn)
{
    // The manager is the server's first member.
    return reinterpret_cast<HttpServer*>(conn->manager);
}

// The access list's answer for a peer, a client connecting or a datagram's sender alike.
static bool is_admitted(const HttpServer* server, const SocketAddress* peer)
{
    // The same byte swap turns network order into host order.
    uint32_t address = ip_to_network(peer->ip);
    // Only a clear yes admits: a list that cannot be read protects nobody.
    return check_access_list(server->options[OPTION_ACCESS_CONTROL_LIST], address) == 1;
}

void on_new_client(NetConnection* conn, const SocketAddress* peer)
{
    HttpServer* server = server_of(conn);
    if (!is_admitted(server, peer)) {
        conn->flags |= CONN_CLOSE_NOW;
        return;
    }
    HttpConnection* hc = static_cast<HttpConnection*>(std::calloc(1, sizeof(HttpConnection)));
    if (hc == nullptr) {
        conn->flags |= CONN_CLOSE_NOW;
        return;
    }
    conn->user_data = hc;
    hc->net = conn;
    hc->server = server;
    hc->last_input_time = conn->last_io_time;
    hc->request_info.server_data = conn->manager->server_data;
    // The peer is the address accept returned, and a listener bound to one address
    // accepts on exactly that address: asking the socket again would cost a system call
    // per connection for the same answer. Only a listener on every interface must ask.
    RequestInfo* ri = &hc->request_info;
    ip_text(peer->ip, ri->remote_ip, sizeof ri->remote_ip);
    ri->remote_port = static_cast<uint16_t>(port_from_network(peer->port));
    const SocketAddress* bound = &conn->listener->address;
    if (bound->ip != 0) {
        ip_text(bound->ip, ri->local_ip, sizeof ri->local_ip);
        ri->local_port = static_cast<uint16_t>(port_from_network(bound->port));
    } else {
        read_address(conn->socket, 0, ri->local_ip, &ri->local_port);
    }
}

// The close of a client record: HTTP_CLOSE once, then a request still open ends with the
// connection, and the HttpConnection is freed. A close after sending lingers for what
// the open request's peer may still send; a close at once (the idle or body limit, a
// failed socket, a reply that lost bytes) never does. A request that ended before chose
// its own close in finish_request.
static void close_client(NetConnection* conn, HttpConnection* hc)
{
    conn->user_data = nullptr;
    if (hc == nullptr)
        return;
    // An outgoing client's reply that ends with the connection (no Content-Length) is
    // whole only now.
    if (hc->endpoint_kind == ENDPOINT_CLIENT && conn->recv_buf.length > 0)
        deliver_client_reply(hc);
    raise_event(hc, HTTP_CLOSE);
    const bool open = hc->head_length != 0 || hc->endpoint_kind != ENDPOINT_NONE;
    if (open && !(conn->flags & CONN_CLOSE_NOW))
        linger_on_close(conn, input_to_come(hc));
    end_request(hc, 0);
    // The request's end resets its own flags, the close among them; the record goes.
    conn->flags |= CONN_CLOSE_NOW;
    hc->net = nullptr;
    std::free(hc);
}

void pace_relay(HttpConnection* hc)
{
    if (hc->endpoint_kind != ENDPOINT_CGI && hc->endpoint_kind != ENDPOINT_PROXY)
        return;
    NetConnection* link = hc->endpoint.link;
    NetConnection* client = hc->net;
    if (link == nullptr || client == nullptr)
        return;
    pace_input(link, client);
    pace_input(client, link);
    if (intake_is_backed_up(hc))
        client->flags |= CONN_HOLD_INPUT;
    // A client that ends its input may still wait for the reply: the upstream is told
    // the same, after what the client sent, and answers as to the client itself.
    if (hc->endpoint_kind == ENDPOINT_PROXY && (client->flags & CONN_PEER_CLOSED))
        link->flags |= CONN_END_OUTPUT;
}

// A CGI or proxy link ends, and its request with it: its client gets what is queued (any
// hold released), then closes, lingering for what it may still send of a body nobody
// reads now.
static void close_link(NetConnection* conn, HttpConnection* hc)
{
    if (hc != nullptr && hc->net != nullptr && (conn->flags & CONN_CGI_LINK)) {
        relay_cgi_output_left(conn);
        // The program's head made a reply that ends there: its request is over already.
        if (conn->user_data == nullptr)
            return;
    }
    conn->user_data = nullptr;
    if (hc == nullptr || hc->net == nullptr)
        return;
    NetConnection* client = hc->net;
    client->flags &= ~static_cast<uint32_t>(CONN_HOLD_OUTPUT | CONN_HOLD_INPUT);
    hc->endpoint.link = nullptr;
    finish_request(hc);
}

// The handler serves the open request, or none is open.
static bool is_handler_served(const HttpConnection* hc)
{
    return hc->endpoint_kind == ENDPOINT_USER || hc->endpoint_kind == ENDPOINT_NONE;
}

static void on_poll(NetConnection* conn, HttpConnection* hc, int64_t now)
{
    if (hc != nullptr) {
        // A consumer that has drained lets its producer be read again in this pass.
        pace_relay(hc);
        // Only the handler's own reply is the handler's to end: a file, program or
        // upstream reply cut short would leave the peer waiting for bytes it was
        // promised, and read the next reply as their rest.
        if (raise_event(hc, HTTP_POLL) == 1 && is_handler_served(hc))
            end_request_from_poll(hc);
        if (hc->endpoint_kind == ENDPOINT_FILE)
            send_file_piece(hc);
        else if (hc->endpoint_kind == ENDPOINT_SSI)
            send_ssi_piece(hc);
        else if (hc->endpoint_kind == ENDPOINT_DIRECTORY)
            send_directory_piece(hc);
        if (hc->request_info.is_websocket) {
            resume_ws_frames(hc);
            ws_ping_if_idle(hc, now);
        }
        if (is_client(conn)) {
            check_ended_input(hc);
            end_cgi_with_client(hc);
            resume_request_bytes(hc);
            pace_request_input(hc);
        }
    }
    // A late head or body is closed with no reply: the peer is not sending a request.
    bool overdue = hc != nullptr && is_client(conn) && (head_is_overdue(hc, now) || body_is_overdue(hc, now));
    // A WebSocket is idle while its peer sends nothing: the engine writes pings to it on
    // its own, and those would keep a silent peer's connection for ever.
    int64_t last_active = conn->last_io_time;
    if (hc != nullptr && hc->request_info.is_websocket)
        last_active = hc->last_input_time;
    if (is_client(conn) && (last_active + server_of(conn)->idle_close_seconds < now || overdue)) {
        // At once, before the close step: a peer that is not sending a request is not
        // lingered for.
        conn->flags |= CONN_CLOSE_NOW;
        close_client(conn, static_cast<HttpConnection*>(conn->user_data));
    }
}

static void on_connect(NetConnection* conn, HttpConnection* hc, int error)
{
    if (conn->flags & CONN_PROXY_LINK) {
        if (error != 0)
            conn->flags |= CONN_CLOSE_NOW;
        else if (hc != nullptr)
            proxy_link_connected(hc);
        return;
    }
    if (hc == nullptr)
        return;
    read_addresses(hc);
    hc->request_info.status_code = error;
    if (error != 0 || raise_event(hc, HTTP_CONNECT) == 0)
        conn->flags |= CONN_CLOSE_NOW;
}

static void on_recv(NetConnection* conn, HttpConnection* hc, int n)
{
    if (conn->flags & CONN_DATAGRAM) {
        // A refused sender's datagram is dropped unanswered, as its connect would be.
        if (is_admitted(server_of(conn), &conn->address))
            handle_datagram_request(conn);
        return;
    }
    if (is_client(conn)) {
        if (hc == nullptr)
            return;
        hc->bytes_received += n;
        // The poll loop stamps a record's last_io_time just before it reads it.
        hc->last_input_time = conn->last_io_time;
        handle_request_bytes(hc);
        // A file reply's first piece joins its head, so that both leave in the send of
        // this pass: a small file is then one send and one segment, not two.
        if (hc->endpoint_kind == ENDPOINT_FILE)
            send_file_piece(hc);
        pace_relay(hc);
    } else if (conn->flags & CONN_CGI_LINK) {
        relay_cgi_output(conn);
        if (hc != nullptr)
            pace_relay(hc);
    } else if (conn->flags & CONN_PROXY_LINK) {
        if (hc != nullptr && hc->net != nullptr) {
            forward_buffer(conn, hc->net);
            pace_relay(hc);
        }
    } else if (hc != nullptr) {
        // An outgoing client connection (the engine opens none itself).
        hc->bytes_received += n;
        handle_client_bytes(hc);
    }
}

void http_event_dispatch(NetConnection* conn, int event, void* data)
{
    HttpConnection* hc = static_cast<HttpConnection*>(conn->user_data);
    switch (event) {
    case NET_POLL:
        if (data != nullptr)
            on_poll(conn, hc, *static_cast<int64_t*>(data));
        break;
    case NET_ACCEPT:
        on_new_client(conn, static_cast<const SocketAddress*>(data));
        break;
    case NET_CONNECT:
        on_connect(conn, hc, *static_cast<int*>(data));
        break;
    case NET_RECV:
        on_recv(conn, hc, *static_cast<int*>(data));
        break;
    case NET_CLOSE:
        if (is_link(conn))
            close_link(conn, hc);
        else
            close_client(conn, hc);
        break;
    default:
        break;
    }
}
