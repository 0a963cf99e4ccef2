#include "platform/net_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

static_assert(sizeof(PollEntry) == sizeof(pollfd), "PollEntry must match pollfd");
static_assert(offsetof(PollEntry, want) == offsetof(pollfd, events), "events offset");
static_assert(offsetof(PollEntry, ready) == offsetof(pollfd, revents), "revents offset");
static_assert(POLL_READ == POLLIN && POLL_WRITE == POLLOUT && POLL_PEER_END == POLLRDHUP,
              "poll bits must be the system's");

namespace {

int system_type(int type) { return type == NET_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM; }

const sockaddr* as_system(const SocketAddress* a) { return reinterpret_cast<const sockaddr*>(a); }
sockaddr* as_system(SocketAddress* a) { return reinterpret_cast<sockaddr*>(a); }

}  // namespace

int net_socket(int type, int nonblocking)
{
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    return socket(AF_INET, system_type(type) | flags, 0);
}

int net_local_pair(int type, int pair[2])
{
    return socketpair(AF_UNIX, system_type(type) | SOCK_CLOEXEC, 0, pair);
}

int net_reuse_address(int s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int net_bind(int s, const SocketAddress* address)
{
    return bind(s, as_system(address), sizeof(sockaddr_in));
}

int net_listen(int s) { return listen(s, SOMAXCONN); }

namespace {

// One descriptor held in reserve for the whole process. Out of descriptors, accept fails
// and leaves the client in the backlog: the listener stays readable and every poll
// returns at once, a busy loop for as long as the limit lasts. Giving the reserve up for
// a moment lets the client be taken and closed. Only that path takes the lock: an
// ordinary accept under it made both threads that share a listener wake and queue on it
// for every client. An accept on another thread in that moment may take the descriptor
// given up; it finds the reserve missing when it is done, and gives its own client's
// descriptor back as the reserve when no other is free: at the limit that client would
// have been shed anyway, and without a reserve nobody could be, for as long as the
// limit lasts.
pthread_mutex_t accept_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> spare_fd{-1};

int accept_client(int s, SocketAddress* into)
{
    socklen_t len = sizeof(sockaddr_in);
    return accept4(s, as_system(into), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool is_descriptor_limit(int error) { return error == EMFILE || error == ENFILE; }

// Under the lock: a reserve lost to another part of the program comes back once a
// descriptor is free. Result: whether the reserve is held.
bool keep_reserve()
{
    if (spare_fd.load() < 0)
        spare_fd.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return spare_fd.load() >= 0;
}

// Takes one waiting client and closes it, through the reserve; under the lock. Result: 0
// (shed, or nobody waits any more), or the limit's error when the descriptor given up
// was taken elsewhere in the process (a file, a pipe, another thread's accept) before
// the client could have it.
int shed_client(int s, SocketAddress* into)
{
    close(spare_fd.exchange(-1));
    int fd = accept_client(s, into);
    const int error = fd < 0 && is_descriptor_limit(errno) ? errno : 0;
    if (fd >= 0)
        close(fd);
    keep_reserve();
    return error;
}

// After an accept failed with `error`: out of descriptors, one waiting client is shed
// through the reserve. Result: the error the caller reports.
int after_failed_accept(int s, SocketAddress* into, int error)
{
    if (!is_descriptor_limit(error))
        return error;
    pthread_mutex_lock(&accept_lock);
    if (keep_reserve()) {
        const int unshed = shed_client(s, into);
        error = unshed != 0 ? unshed : EAGAIN;
    }
    pthread_mutex_unlock(&accept_lock);
    return error;
}

// After an accept took `fd` with no reserve held (the first accept of the process, or
// the reserve was lost): the reserve is made, from the client's descriptor when no other
// is free. Result: whether the client keeps it.
bool keep_reserve_after_accept(int fd)
{
    pthread_mutex_lock(&accept_lock);
    bool kept = keep_reserve();
    if (!kept) {
        close(fd);
        keep_reserve();
    }
    pthread_mutex_unlock(&accept_lock);
    return kept;
}

}  // namespace

int net_accept(int s, SocketAddress* peer)
{
    SocketAddress ignored;
    SocketAddress* into = peer != nullptr ? peer : &ignored;
    int fd = accept_client(s, into);
    if (fd < 0) {
        errno = after_failed_accept(s, into, errno);
        return -1;
    }
    if (spare_fd.load() < 0 && !keep_reserve_after_accept(fd)) {
        errno = EAGAIN;
        return -1;
    }
    // Replies leave in pieces, one send per poll pass. With Nagle's algorithm each piece
    // after the first waits for the peer's delayed acknowledgement (40 ms here), so a
    // 64 KiB file took 50 ms instead of 0.1 ms; nothing on the wire changes but timing.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Linux hands over a connection that was reset while it waited in the backlog as an
    // error; it is gone either way, and the caller retries on the next readiness.
    return fd;
}

int net_waiting_clients(int s)
{
    // A listener's TCP_INFO holds its accept queue's length where a connection's holds
    // its unacknowledged segments.
    tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info)
        return -1;
    return static_cast<int>(info.tcpi_unacked);
}

int net_connect(int s, const SocketAddress* address)
{
    return connect(s, as_system(address), sizeof(sockaddr_in));
}

int net_set_nonblocking(int s, int on)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return -1;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // Every accepted socket arrives non-blocking already: spare it the second call.
    return wanted == flags ? 0 : fcntl(s, F_SETFL, wanted);
}

int net_set_close_on_exec(int s)
{
    int flags = fcntl(s, F_GETFD);
    if (flags < 0)
        return -1;
    return (flags & FD_CLOEXEC) ? 0 : fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}

long net_recv(int s, void* buf, size_t n) { return recv(s, buf, n, 0); }

// MSG_NOSIGNAL: a send to a closed peer must fail with EPIPE, not end the process; the
// signal is not ignored process-wide because CGI children would inherit that.
long net_send(int s, const void* buf, size_t n) { return send(s, buf, n, MSG_NOSIGNAL); }

long net_sendto(int s, const void* buf, size_t n, const SocketAddress* to)
{
    return sendto(s, buf, n, MSG_NOSIGNAL, as_system(to), sizeof(sockaddr_in));
}

namespace {

// Room of the copy that serves a file whose file system cannot hand its pages to a
// socket (sendfile answers EINVAL or ENOSYS there).
const size_t SEND_FILE_COPY_SIZE = 16384;

// The same as sendfile, through a buffer: read at the position, send, and move the
// position on by what the socket took.
long send_file_copied(int s, int fd, size_t n)
{
    char buf[SEND_FILE_COPY_SIZE];
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return -1;
    const ssize_t got = pread(fd, buf, n < sizeof buf ? n : sizeof buf, at);
    if (got <= 0)
        return got;
    const ssize_t sent = send(s, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
    if (sent > 0) {
        const int error = errno;
        lseek(fd, at + sent, SEEK_SET);
        errno = error;
    }
    return sent;
}

}  // namespace

long net_send_file(int s, int fd, size_t n)
{
    // sendfile has no MSG_NOSIGNAL, and a peer that has gone would end the whole process
    // with SIGPIPE: the signal is held back for the call, and taken before it is let
    // through again. The call moves the file in rounds and reports the bytes of the rounds
    // that went before one that failed, so a count short of n can come with the signal
    // raised as well as -1 with EPIPE: whatever the result, a raised signal is taken (it
    // is directed at this thread). A thread that blocks it already keeps its choice.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const bool held_here = sigismember(&previous, SIGPIPE) == 0;
    ssize_t sent = sendfile(s, fd, nullptr, n);
    int error = errno;
    if (held_here) {
        const timespec at_once = {0, 0};
        sigtimedwait(&pipe_signal, nullptr, &at_once);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (sent < 0 && (error == EINVAL || error == ENOSYS))
        return send_file_copied(s, fd, n);
    errno = error;
    return sent;
}

long net_recvfrom(int s, void* buf, size_t n, SocketAddress* from)
{
    socklen_t len = sizeof(sockaddr_in);
    // MSG_TRUNC makes the result the datagram's real size; without it Linux cuts an
    // oversized datagram silently and the caller could not tell.
    return recvfrom(s, buf, n, MSG_TRUNC, as_system(from), &len);
}

int net_local_address(int s, SocketAddress* address)
{
    SocketAddress a;
    socklen_t len = sizeof a;
    if (getsockname(s, as_system(&a), &len) != 0)
        return -1;
    *address = a;
    return 0;
}

int net_peer_address(int s, SocketAddress* address)
{
    SocketAddress a;
    socklen_t len = sizeof a;
    if (getpeername(s, as_system(&a), &len) != 0)
        return -1;
    *address = a;
    return 0;
}

int net_pending_error(int s, int* error)
{
    socklen_t len = sizeof *error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, error, &len);
}

int net_shutdown(int s)
{
    return shutdown(s, SHUT_RDWR);
}

int net_shutdown_output(int s)
{
    return shutdown(s, SHUT_WR);
}

void net_close(int s)
{
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (s >= 0)
        close(s);
}

int net_last_error() { return errno; }

int net_error_is_soft(int error)
{
    return error == EINTR || error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK;
}

int net_error_reset() { return ECONNRESET; }

int net_error_is_descriptor_limit(int error) { return is_descriptor_limit(error) ? 1 : 0; }

int net_poll(PollEntry* entries, size_t count, int milliseconds)
{
    int n = poll(reinterpret_cast<pollfd*>(entries), count, milliseconds);
    if (n <= 0)
        return n;
    for (size_t i = 0; i < count; ++i) {
        short got = entries[i].ready;
        if (got == 0)
            continue;
        // An error or hang-up is reported to every wanted direction and as a read, so the
        // read that follows meets the error or the end and the connection is closed. A
        // write alone would not: with nothing queued it makes no call that could fail.
        short wanted = static_cast<short>(entries[i].want | POLL_READ);
        if (got & (POLLERR | POLLHUP | POLLNVAL))
            got = wanted;
        entries[i].ready = static_cast<short>(got & wanted);
    }
    return n;
}
