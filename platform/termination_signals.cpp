#include "platform/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int watched_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t drain_chunk = 64;

int read_end = -1;
volatile sig_atomic_t write_end = -1;

void on_signal(int number)
{
    // Only async-signal-safe calls here; the write end never blocks, so a flood of
    // signals that fills the pipe loses bytes, never the first one.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = write(write_end, &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int watch_termination_signals()
{
    if (read_end >= 0)
        return read_end;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    write_end = fds[1];
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    constexpr size_t count = sizeof watched_signals / sizeof watched_signals[0];
    struct sigaction previous[count] = {};
    for (size_t i = 0; i < count; ++i) {
        bool failed = sigaction(watched_signals[i], nullptr, &previous[i]) != 0;
        // A signal ignored when the program started stays ignored: that is how nohup (or a
        // parent that wants the program left alone) says the program must outlive it.
        if (!failed && previous[i].sa_handler == SIG_IGN)
            continue;
        if (failed || sigaction(watched_signals[i], &action, nullptr) != 0) {
            for (size_t restored = 0; restored < i; ++restored)
                sigaction(watched_signals[restored], &previous[restored], nullptr);
            write_end = -1;
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
    }
    read_end = fds[0];
    return read_end;
}

int take_termination_signal(int fd)
{
    int last = 0;
    unsigned char bytes[drain_chunk];
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n > 0) {
            last = bytes[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return last;
    }
}

void ignore_closed_pipes()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}
