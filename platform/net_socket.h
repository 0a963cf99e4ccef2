// Sockets for the engine: IPv4 stream and datagram sockets that are close-on-exec from
// the moment they exist, sends that never raise SIGPIPE, datagram receives that report
// the true size, and poll(). Calls that fail return -1; net_last_error() must then be read
// at once, before any other call. Every call is safe on any thread.
#pragma once

#include <cstddef>
#include "platform/socket_address.h"

// Types of net_socket: 1 stream (TCP), 2 datagram (UDP).
static const int NET_STREAM = 1;
static const int NET_DATAGRAM = 2;

// A new IPv4 socket, non-blocking when asked. Result: the descriptor, or -1.
int net_socket(int type, int nonblocking);

// A connected local (AF_UNIX) pair of the type, blocking. No other process can join it.
// Result: 0, or -1.
int net_local_pair(int type, int pair[2]);

// Lets a listener take its port back while old connections linger in TIME_WAIT (a live
// listener on the port still makes bind fail). Result: 0, or -1.
int net_reuse_address(int s);

int net_bind(int s, const SocketAddress* address);
int net_listen(int s);  // with the system's largest backlog

// Accepts one client as a non-blocking, close-on-exec socket without Nagle's delay;
// peer may be null. While the process is out of descriptors, the waiting client is
// taken and closed at once through a descriptor the process keeps in reserve, so the
// listener does not stay ready and spin the caller. Result: the descriptor, or -1:
// would-block when there is nobody, another thread won or a client was shed; a
// descriptor-limit error when the reserve is gone too and nobody could be shed (the
// listener then stays ready until a descriptor is freed).
int net_accept(int s, SocketAddress* peer);

// Clients waiting in a listening stream socket's queue, or -1 when that cannot be told.
int net_waiting_clients(int s);

int net_connect(int s, const SocketAddress* address);

// Both set the descriptor's flags; result 0, or -1.
int net_set_nonblocking(int s, int on);
int net_set_close_on_exec(int s);

// Byte counts, 0 for a closed peer (receives), or -1.
long net_recv(int s, void* buf, size_t n);
long net_send(int s, const void* buf, size_t n);
long net_sendto(int s, const void* buf, size_t n, const SocketAddress* to);
// Receives one datagram; the result is the datagram's full size even when it was longer
// than n (the rest is then lost), so callers can drop datagrams that did not fit.
long net_recvfrom(int s, void* buf, size_t n, SocketAddress* from);

// Sends up to n bytes of the open file fd, from its current position (which advances by
// what was sent), on the stream socket s without copying them through the caller. Never
// raises SIGPIPE. Result: the count sent, 0 when the file has no bytes left at its
// position, or -1 (a would-block error when the socket has no room).
long net_send_file(int s, int fd, size_t n);

// The socket's own or peer address. Result: 0, or -1 (the address is then untouched).
int net_local_address(int s, SocketAddress* address);
int net_peer_address(int s, SocketAddress* address);

// The pending error of a socket (the outcome of a non-blocking connect) into *error.
// Result: 0, or -1 when it cannot be read.
int net_pending_error(int s, int* error);

// Shuts both directions down: a thread blocked receiving on the socket gets 0, and the
// peer sees the end of the stream, while the descriptor itself stays open. 0, or -1.
int net_shutdown(int s);

// Shuts the sending direction down: the peer reads the end of the stream once it has
// read what was sent, and may still answer. 0, or -1.
int net_shutdown_output(int s);

void net_close(int s);

// The error number of the calling thread's last failed call.
int net_last_error();
// 1 for the errors that mean "try again later": interrupted, would-block, in progress.
int net_error_is_soft(int error);
// The error number of a reset connection, for callers and tests that compare with it.
int net_error_reset();
// 1 for the errors that mean the process or the whole system is out of descriptors.
int net_error_is_descriptor_limit(int error);

// One entry of net_poll: the descriptor, what to watch for, and what was found.
struct PollEntry {
    int fd;
    short want;   // POLL_READ | POLL_WRITE | POLL_PEER_END
    short ready;  // of the wanted ones; an error or hang-up shows as all of them and
                  // POLL_READ
};
static const short POLL_READ = 1;
static const short POLL_WRITE = 4;
// The peer ended its sending side: watched on a socket that is not read for now, so its
// end is still seen without its pending bytes waking every wait.
static const short POLL_PEER_END = 0x2000;

// Waits at most milliseconds (0: not at all) for any entry to be ready. An error or
// hang-up shows as every direction wanted and as POLL_READ, whatever the entry wants.
// Result: the number of ready entries, 0 on time-out, or -1.
int net_poll(PollEntry* entries, size_t count, int milliseconds);
