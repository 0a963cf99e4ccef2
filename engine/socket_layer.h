// The engine's socket layer: one record per watched socket, its byte buffers, the events
// a record's callback receives, and the calls that make, drive, read and write records.
// A manager and its records belong to the one thread that polls them; nothing here locks,
// except that trace lines from several threads are each written whole.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/socket_address.h"

struct HttpServer;
struct NetConnection;

// A socket descriptor; NO_SOCKET stands for none.
static const int NO_SOCKET = -1;

// A growable run of bytes, not NUL-terminated; {null, 0, 0} when new. Owned by its record.
struct IoBuffer {
    char* data;
    size_t length;
    size_t capacity;
};

// The six events of a record's callback, with what `data` points to.
enum NetEvent : int {
    NET_POLL = 0,     // once per pass, before the wait: int64_t now (monotonic_seconds);
                      // control message: its text
    NET_ACCEPT = 1,   // a listener accepted this record: const SocketAddress peer
    NET_CONNECT = 2,  // an outgoing connect finished: int socket error, 0 = connected
    NET_RECV = 3,     // a piece was appended to recv_buf, or a datagram arrived: int count
    NET_SEND = 4,     // send was tried with the whole send_buf: int result (may be rewritten)
    NET_CLOSE = 5,    // the record is about to be unlinked and freed: null
};

// Bits of NetConnection::flags. The socket layer uses the low ones, the HTTP layer the
// high ones; both live in the same word.
enum ConnFlag : uint32_t {
    CONN_CLOSE_WHEN_SENT = 0x1,     // close once send_buf is empty
    CONN_HOLD_OUTPUT = 0x2,         // keep queued bytes but do not send them
    CONN_HOLD_INPUT = 0x4,          // do not read for now; only the peer's end is watched
    CONN_CONNECTING = 0x8,          // outgoing connect in progress
    CONN_CLOSE_NOW = 0x10,          // close in this pass, queued bytes or not
    CONN_PEER_CLOSED = 0x20,        // the peer ended its sending side: no longer read
    CONN_OUTPUT_OPEN = 0x40,        // the upper layer has more to send: the peer's end
                                    // alone does not close the record, the upper layer does
    CONN_LISTENING = 0x80,          // listening record (never closed by the poll loop)
    CONN_DATAGRAM = 0x100,          // UDP record: queued bytes go out at once with sendto
    CONN_AWAIT_ROOM = 0x200,        // the upper layer has more to send or make (a file, a
                                    // directory reply) once there is room: watched for
                                    // writing with nothing queued
    CONN_END_OUTPUT = 0x400,        // shut the sending side down once send_buf is empty
    CONN_OUTPUT_ENDED = 0x800,      // the sending side is shut down: nothing more is sent
    CONN_HEADERS_ENDED = 0x100000,  // HTTP layer: reply headers ended
    CONN_CHUNKED_REPLY = 0x200000,  // HTTP layer: the handler used the reply calls
    CONN_CGI_LINK = 0x400000,       // HTTP layer: link to a CGI process's relay threads
    CONN_PROXY_LINK = 0x800000,     // HTTP layer: upstream socket of a proxied request
};

// A record's callback: (record, NetEvent code, event data as listed above).
typedef void (*NetCallback)(NetConnection* conn, int event, void* data);

// A thread's start routine; the thread ends when it returns.
typedef void (*ThreadFunction)(void* arg);

// The records of one server. It is the first member of its HttpServer (same address).
// Filled in by init_socket_manager; never freed.
struct SocketManager {
    NetConnection* connections;  // newest record first
    const char* hexdump_file;    // trace file path, or null for no trace (not owned)
    int control[2];              // wake-up pair: [0] sends, [1] is read by the poll loop
    void* server_data;           // the new_http_server parameter, for the HTTP layer
};

// One watched socket, heap-allocated and zero-filled by register_socket. Freed only by
// the poll loop; other code ends a record by setting CONN_CLOSE_NOW or CONN_CLOSE_WHEN_SENT.
struct NetConnection {
    NetConnection* next;         // older record, null at the end
    NetConnection* prev;         // newer record, null at the head
    NetConnection* listener;     // the listener that produced an accepted or datagram record
    SocketManager* manager;
    int socket;                  // non-blocking and close-on-exec; NO_SOCKET for none
    SocketAddress address;       // listener: bound address; outgoing: target; datagram: sender
    IoBuffer recv_buf;           // received, not yet consumed by the upper layer
    IoBuffer send_buf;           // queued for sending
    void* tls_handle;            // always null: the engine has no TLS layer
    void* user_data;             // the upper layer's record; never freed here
    int64_t last_io_time;        // monotonic_seconds of the last read or write dispatch
    NetCallback callback;
    uint32_t flags;              // ConnFlag bits
    int64_t linger_bytes;        // what the peer may still send that the upper layer leaves
                                 // unread (linger_on_close); while lingering, what is still
                                 // read and dropped at most. 0: nothing
    int64_t linger_until;        // while lingering: monotonic_seconds when it ends regardless
};

// ---- Records and buffers ----

// Makes a record for an already created socket (made non-blocking and close-on-exec) and
// links it at the head of the manager's list. Raises no event. Result: the record, or null
// when memory runs out; the socket then stays open and the caller closes it.
NetConnection* register_socket(SocketManager* manager, int s, NetCallback callback,
                               void* user_data);

// register_socket for a socket that is non-blocking and close-on-exec from its making (an
// accepted one): spares every new client the two system calls that would only confirm it.
NetConnection* register_ready_socket(SocketManager* manager, int s, NetCallback callback,
                                     void* user_data);

// Closes the socket, frees both buffers and the record. The caller has unlinked it first.
// Only the poll loop calls this.
void destroy_connection(NetConnection* conn);

// Unlinks a record from its manager's list; the record itself is untouched.
void unlink_connection(NetConnection* conn);

// A lingering record ends once its peer has been silent this long, and at the latest
// LINGER_SECONDS after it began.
static const int64_t LINGER_SILENCE_SECONDS = 5;
static const int64_t LINGER_SECONDS = 30;

// A close that leaves the peer's input unread: the system answers the bytes still
// arriving with a reset, and the reset destroys whatever of the reply had not yet been
// read by the peer. The upper layer says how much its peer may still send (`bytes`, at
// most what is then read and dropped; 0 for nothing) any time before the record closes,
// its own close step included. The record is then handed to lingering once it closes
// (begin_lingering_close).
void linger_on_close(NetConnection* conn, int64_t bytes);

// The lingering close, the last stage of a record whose upper layer has had its NET_CLOSE
// and left input unread (linger_on_close): instead of closing, the record's callback
// becomes lingering's own read-and-drop step and no event reaches the upper layer any
// more; the sending side is shut down (the peer reads the end of the reply), and what
// the peer still sends is read and dropped until it ends its input, falls silent for
// LINGER_SILENCE_SECONDS, LINGER_SECONDS have passed, or linger_bytes more have come; then
// the record closes. A record whose peer has already ended its input, or that still has
// bytes queued (a close at once), closes as it would. Result: 1 when the record lingers
// (it stays in its list), 0 when it is to be closed now. Poll loop only.
int begin_lingering_close(NetConnection* conn, int64_t now);

// Appends n bytes, growing the block to exactly the size needed. Result: n, or 0 when n is
// 0, the new length would overflow, or memory runs out (the buffer is then unchanged).
size_t buffer_append(IoBuffer* buf, const void* bytes, size_t n);

// Drops the first n bytes. n of 0 or more than the length changes nothing; the block stays.
void buffer_consume(IoBuffer* buf, size_t n);

// Gives back a block larger than `keep` bytes once it holds no more than `keep`: freed
// when empty, else cut to exactly its length. Smaller blocks stay as they are.
void buffer_shrink(IoBuffer* buf, size_t keep);

// The one way to put bytes on a record: a datagram record sends them at once (a failed
// sendto loses them), any other record appends them to send_buf. Bytes that cannot be
// stored make the record CONN_CLOSE_NOW, so a reply never goes out with a hole in it.
void queue_bytes(NetConnection* conn, const void* bytes, size_t n);

// 1 when a socket call's result means the connection is finished (0: peer closed, or a
// negative result with an error other than would-block/interrupted), 0 otherwise. Reads
// the calling thread's last socket error, so call it right after the socket call.
int is_hard_error(int result);

// is_hard_error for a result whose error number the caller saved right after the call.
int is_hard_result(long result, int error);

// ---- Addresses, listeners and outgoing connections ----

// Flags of socket_address_text.
enum AddressTextFlag : int {
    TEXT_IP = 1,    // the dotted address
    TEXT_PORT = 2,  // the port (after a ':' when TEXT_IP is given)
    TEXT_PEER = 4,  // the peer's address instead of the socket's own
};

// Socket types of split_address_spec and make_socket_pair.
enum SocketType : int {
    SOCKET_STREAM = 1,
    SOCKET_DATAGRAM = 2,
};

// Size of the certificate and CA name buffers of split_address_spec (99 characters + NUL).
static const int CERT_NAME_SIZE = 100;

// Clears the manager, stores server_data and makes the wake-up pair (an AF_UNIX datagram
// pair). When the pair cannot be made after a few tries, both ends stay NO_SOCKET and the
// server works without wake-ups. Runs on the thread that creates the server.
void init_socket_manager(SocketManager* manager, void* server_data);

// Makes a connected, blocking, close-on-exec pair of the given SocketType. Result: 1, or
// 0 with both ends NO_SOCKET and nothing left open. pair[0] is the connecting end.
int make_socket_pair(int pair[2], int type);

// Reads "[ssl://|udp://|tcp://](a.b.c.d:port | name:port | port)[:cert[:ca]]". Always fills
// every output (address 0.0.0.0 when none or unresolvable; names empty when absent; cert
// and ca need CERT_NAME_SIZE bytes). Result: characters read after the prefix; 0 when
// characters remain after the item; -1 when the item names a host that does not resolve
// or a port over 65535 (the port field then holds its low 16 bits), or has digits and dots
// that are not four decimal numbers 0-255 (address and port then 0). Resolving blocks.
int split_address_spec(const char* spec, SocketAddress* address, int* type, int* tls,
                       char* cert, char* ca);

// Opens a non-blocking, close-on-exec socket of the type bound to *address (stream
// sockets also listen). Result: the socket with *address set to what was bound, or -1.
int make_listening_socket(SocketAddress* address, int type);

// Opens a listener for an address text and registers it (CONN_LISTENING, plus
// CONN_DATAGRAM for udp://). Result: the record, or null (ssl:// without a certificate,
// a host that does not resolve, a port over 65535, socket, bind or listen failure, out
// of memory); nothing is left open.
NetConnection* bind_listener(SocketManager* manager, const char* spec, NetCallback callback,
                             void* user_data);

// Starts a non-blocking connect to an address text and registers it (CONN_CONNECTING, or
// CONN_DATAGRAM for udp://); NET_CONNECT follows from the poll loop. Result: the record, or
// null when the target did not resolve or has a port over 65535, the connect failed at
// once or memory ran out.
NetConnection* connect_outgoing(SocketManager* manager, const char* spec,
                                NetCallback callback, void* user_data);

// 1 when a stream connect to the target would reach one of the manager's own stream
// listeners (the same port on the listener's address, or on any address of this machine
// for a listener on every interface; 0.0.0.0 counts as loopback), else 0. Asks the system
// whether an address is local, so it costs a socket per listener on every interface.
int is_own_listening_address(const SocketManager* manager, const SocketAddress* target);

// Writes the socket's own (or with TEXT_PEER the peer's) address as "ip", "ip:port" or
// "port" into buf, cut to size - 1 characters. An unreadable address gives 0.0.0.0 / 0.
// Size 0 or a null buf writes nothing. Safe on any thread.
void socket_address_text(int s, char* buf, int size, int flags);

// ---- Reads, writes, formatted sends and trace ----

// Size of one receive piece; each piece raises its own NET_RECV.
static const int RECV_PIECE_SIZE = 2048;

// Most bytes one read dispatch takes from a record. A peer that sends faster than its
// bytes are handled would otherwise keep the serving thread in its read, away from every
// other record; what is left waits in the socket, which the next pass finds readable.
static const size_t MAX_READ_PER_PASS = 64 * 1024;

// Completes a connect (NET_CONNECT) or reads until the socket would block or
// MAX_READ_PER_PASS bytes were read (NET_RECV per piece); sets CONN_CLOSE_NOW on a failed
// connect, a closed peer or a hard error. A callback that holds the record's input ends
// the read after its piece; a record held already (the poll loop reads one only when its
// peer's end shows) is read to the end, a bounded piece per pass. Poll loop only.
void read_socket(NetConnection* conn);

// Sends the whole send_buf in one call and raises NET_SEND; drops what was sent and sets
// CONN_CLOSE_NOW on a hard error. Poll loop only.
void write_socket(NetConnection* conn);

// Formats into *buf (size bytes, the caller's). Result: the text's length with *buf
// holding it (the caller's buffer, or a heap buffer the caller frees), or a negative
// number on a format error or when memory runs out (*buf then holds the caller's buffer).
int format_alloc(char** buf, int size, const char* format, va_list args);

// Formats and queues text on the record. Result: the length queued, or 0 / negative
// when nothing was queued.
int net_vprintf(NetConnection* conn, const char* format, va_list args);
int net_printf(NetConnection* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Queues all of source's recv_buf on target (at once for a datagram target) and empties
// source's recv_buf; the source's block stays.
void forward_buffer(NetConnection* source, NetConnection* target);

// Output a relay lets wait on its consumer before it stops reading the producer. Enough
// for a socket's worth of sending at a time, small enough that a peer that reads nothing
// costs little.
static const size_t MAX_RELAY_QUEUED_BYTES = 256 * 1024;

// Holds the producer's input (CONN_HOLD_INPUT) while the consumer has more than
// MAX_RELAY_QUEUED_BYTES queued, and releases it once the consumer holds no more than
// that. Call after each move of bytes from producer to consumer and on every poll pass.
void pace_input(NetConnection* producer, const NetConnection* consumer);

// Appends one trace entry for the record (a line, plus a dump when n > 0: the first n
// bytes of send_buf for NET_SEND, the last n of recv_buf otherwise) to the file at path.
// kind is the NetEvent the trace precedes. Each entry is written with one call, so
// entries of several threads never interleave. A file that cannot be opened is skipped.
void trace_connection(NetConnection* conn, const char* path, int n, int kind);

// Writes a hex and character dump of n bytes into out (cut to out_size - 1 and
// terminated). Result: the characters written. 5 * n + 100 bytes always suffice.
int hexdump_format(const void* bytes, int n, char* out, int out_size);

// Starts a detached thread running fn(arg) with the default stack size. Result: a
// non-negative value, or -1 when the thread could not be started. Nobody joins it.
intptr_t start_worker_thread(ThreadFunction fn, void* arg);

// ---- Poll loop ----

// One pass over the server's records (its SocketManager is its first member), waiting
// at most milliseconds. Result: the pass's time on the steady clock (monotonic_seconds),
// as its records' deadlines are kept. Every event of the server's records happens inside
// this call, on the calling thread.
int64_t poll_sockets(HttpServer* server, int milliseconds);

// The pass itself, on a manager.
int64_t poll_loop(SocketManager* manager, int milliseconds);

// A ready listener hands over one client per pass, unless ACCEPT_BURST_QUEUE or more wait:
// then up to MAX_ACCEPTS_PER_PASS in the one pass. Every pass polls every record, so one
// client per pass would make a burst of connects wait on one another for seconds; the
// bound keeps the clients already connected from waiting behind a burst without end.
static const int ACCEPT_BURST_QUEUE = 64;
static const int MAX_ACCEPTS_PER_PASS = 256;

// Accepts one client on a listener and raises NET_ACCEPT on its new record. Result: the
// record, or null (nothing to accept, another thread won the race, a client shed or none
// sheddable out of descriptors, out of memory); net_last_error() then tells which.
NetConnection* accept_one(NetConnection* listener);

// Largest datagram delivered by receive_datagram.
static const int MAX_DATAGRAM_SIZE = 2000;

// Receives one datagram (up to MAX_DATAGRAM_SIZE bytes; longer ones are dropped) and
// raises NET_RECV on a temporary record whose replies go back to the sender.
void receive_datagram(NetConnection* listener);

// Text room of a control message: a datagram on manager->control[0] holding a
// NetCallback followed by up to this much text makes the poll loop call the callback
// with NET_POLL and the text for every record of its list, on its own thread.
static const int CONTROL_TEXT_SIZE = 8192;
