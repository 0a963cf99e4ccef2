// The HTTP layer's records: the request a handler sees, the per-connection HTTP state,
// the event codes with which the engine calls the handler, and the handler's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/socket_layer.h"

struct HttpServer;
struct SsiJob;
struct PutUpload;
struct DirectoryReply;

static const int MAX_REQUEST_HEADERS = 30;
// Dotted IPv4 text with its terminator; 47 characters at most.
static const size_t IP_TEXT_SIZE = 48;

// One header line; both texts live inside the connection's copy of the request head.
struct HeaderField {
    char* name;
    char* value;
};

// The current request as the handler sees it. It lives embedded in its HttpConnection,
// so the reply calls find the connection from this pointer: pass back exactly the
// pointer the engine handed over, never a copy. Touched only by the polling thread.
struct RequestInfo {
    char* request_method;            // null until a head is parsed
    char* uri;                       // decoded and cleaned, without the query
    char* http_version;              // text after "HTTP/", such as "1.1"
    char* query_string;              // after the first '?', not decoded; null if none
    char remote_ip[IP_TEXT_SIZE];
    char local_ip[IP_TEXT_SIZE];
    uint16_t remote_port;
    uint16_t local_port;
    int num_headers;                 // valid entries of headers, 0 to MAX_REQUEST_HEADERS
    HeaderField headers[MAX_REQUEST_HEADERS];
    const unsigned char* content;    // body bytes offered; valid only during the handler call
    uint32_t content_len;
    int is_websocket;                // 1 from the upgrade until the request ends
    int status_code;                 // status of the queued reply, 0 until a status line
    int websocket_bits;              // first byte of the frame being delivered
    void* server_data;               // the new_http_server parameter; never read by the engine
    void* handler_data;              // the handler's own; cleared at the end of every request
    void* handler_data_2;
};

// What serves the current request.
enum EndpointKind : int32_t {
    ENDPOINT_NONE = 0,
    ENDPOINT_FILE = 1,    // endpoint.fd: the file being sent
    ENDPOINT_CGI = 2,     // endpoint.link: the CGI link
    ENDPOINT_USER = 3,    // the event handler
    ENDPOINT_PUT = 4,     // endpoint.put: the upload a PUT body is written to
    ENDPOINT_CLIENT = 5,  // an outgoing client connection awaiting its reply
    ENDPOINT_PROXY = 6,   // endpoint.link: the upstream link
    ENDPOINT_DISCARD = 7, // the reply is queued; the rest of the body is read and dropped
    ENDPOINT_SSI = 8,     // endpoint.ssi: the documents of a server-side-include reply
    ENDPOINT_DIRECTORY = 9, // endpoint.directory: a PROPFIND reply or a listing made from a directory
};

// One word: an open file descriptor, a link record, an SSI reply's record, an upload or
// a directory reply, as endpoint_kind says; 0 otherwise.
union HttpEndpoint {
    intptr_t fd;
    NetConnection* link;
    SsiJob* ssi;
    PutUpload* put;
    DirectoryReply* directory;
};

// The time a request body has had to arrive, for the least body rate. It starts at the
// first poll pass after the head was taken; the time during which the engine held the
// client's input (so the client could not send) is kept apart, and not charged to it.
struct BodyClock {
    int64_t started;                  // monotonic_seconds; 0 while no body is awaited
    int64_t held;                     // seconds since then during which the input was held
    int64_t checked;                  // the poll pass that last brought the clock up to date
    int was_held;                     // the input was held at that pass
};

// The HTTP state of one client connection, allocated zero-filled at accept and freed
// by the dispatcher's close step. Owns request_copy, path_info and a file endpoint.
struct HttpConnection {
    NetConnection* net;               // null only while being freed
    RequestInfo request_info;         // must follow net directly (see connection_of)
    HttpServer* server;               // the server whose listener copy accepted the client
    HttpEndpoint endpoint;
    EndpointKind endpoint_kind;
    char* path_info;                  // heap: URI part after a CGI script, or null
    char* request_copy;               // heap: the head the request_info texts point into
    const char* target_as_sent;       // in request_copy: the request line's target as the
                                      // client sent it (path and query, not decoded); null
                                      // when no head is parsed
    int64_t bytes_received;           // for the current request, head included
    int64_t expected_length;          // Content-Length; file/PUT: bytes still to move
    int head_length;                  // 0: incomplete, > 0: head size, < 0: malformed
    size_t cgi_status_at;             // CGI: where in net's send_buf this request's status
                                      // line starts, while the program's output is held
    size_t cgi_head_scanned;          // CGI: held output bytes already searched for the end
                                      // of the program's header block
    size_t head_scanned;              // intake: bytes of recv_buf already searched for the
                                      // head's end, so a head arriving in pieces is scanned once
    int64_t body_left;                // intake: body bytes of this request not yet taken
                                      // from recv_buf; what follows them is the next request
    int in_intake;                    // 1 while handle_request_bytes runs for this connection
    int64_t head_started;             // intake: when the first byte of the awaited head was
                                      // taken in (monotonic_seconds); 0 while none is awaited
    int64_t body_length;              // intake: the body's length as the head announced it
    BodyClock body_clock;             // intake: the body's time, while it is awaited
    int ws_close_queued;              // WebSocket: a close frame is queued; no frame follows
    int keep_alive;                   // 1 while the connection is to stay after the current
                                      // request: set when its head is accepted, afterwards
                                      // only ever cleared; every reply head says what it holds
    int64_t ws_ping_time;             // WebSocket: monotonic_seconds of the last idle ping
    int64_t last_input_time;          // monotonic_seconds when bytes last came from the peer
};

static_assert(std::is_standard_layout<RequestInfo>::value, "RequestInfo must be standard-layout");
static_assert(std::is_standard_layout<HttpConnection>::value, "HttpConnection must be standard-layout");
static_assert(offsetof(HttpConnection, request_info) == sizeof(NetConnection*),
              "request_info must follow net directly");
static_assert(sizeof(HttpEndpoint) == sizeof(void*), "endpoint is one word");

// The connection that embeds a request record handed out by the engine.
inline HttpConnection* connection_of(RequestInfo* request)
{
    return reinterpret_cast<HttpConnection*>(reinterpret_cast<char*>(request) -
                                             offsetof(HttpConnection, request_info));
}

// Event codes of EventHandler. Results: HTTP_REQUEST 1 ends the request, 0 hands it to
// the engine, other values leave it open; HTTP_POLL 1 ends the open request; HTTP_AUTH 0
// refuses; HTTP_RECV the count of bytes consumed (negative: close once sent);
// HTTP_WS_HANDSHAKE/HTTP_ERROR 0 lets the engine answer; a WebSocket frame 0 closes.
enum HttpEvent {
    HTTP_POLL = 100,
    HTTP_CONNECT = 101,
    HTTP_AUTH = 102,
    HTTP_REQUEST = 103,
    HTTP_REPLY = 104,
    HTTP_RECV = 105,
    HTTP_CLOSE = 106,
    HTTP_WS_HANDSHAKE = 107,
    HTTP_WS_CONNECT = 108,
    HTTP_ERROR = 109,
};

// Called on the thread that polls the server owning the connection.
typedef int (*EventHandler)(RequestInfo* request, int event);

// The handler's result for hc's request and the event; 0 without a call when hc, its
// server or the server's handler is null.
int raise_event(HttpConnection* hc, int event);

// Before a head is parsed: clears the four texts, content_len, is_websocket,
// status_code and num_headers.
void clear_request_head(RequestInfo* request);

// At the end of a request: clear_request_head plus handler_data and handler_data_2.
// content, websocket_bits, addresses, ports, server_data and the header slots stay.
void reset_request_info(RequestInfo* request);
