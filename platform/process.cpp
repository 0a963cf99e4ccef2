#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The lowest descriptor number that is not a standard stream.
constexpr int FIRST_FREE_DESCRIPTOR = 3;
// Exit status reported for a child ended by a signal: 128 + signal, as shells do.
constexpr int SIGNAL_STATUS_BASE = 128;

// A descriptor that already has the number it is to get in the child would keep its
// close-on-exec flag through dup2 (which then does nothing): move it out of the way.
int movable_descriptor(int fd, int* temporary) {
    *temporary = -1;
    if (fd < 0 || fd >= FIRST_FREE_DESCRIPTOR)
        return fd;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE_DESCRIPTOR);
    if (copy >= 0)
        *temporary = copy;
    return copy;
}

// A wait status as the results of wait_process give it.
int exit_code(int status) {
    if (WIFSIGNALED(status))
        return SIGNAL_STATUS_BASE + WTERMSIG(status);
    return WEXITSTATUS(status);
}

__attribute__((constructor)) void open_standard_descriptors_at_start() {
    ensure_standard_descriptors();
}

} // namespace

void ensure_standard_descriptors() {
    for (int fd = 0; fd < FIRST_FREE_DESCRIPTOR; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() returns the lowest free number, which is this one.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

int spawn_process(const SpawnRequest* request, int* pid) {
    int temp_in = -1;
    int temp_out = -1;
    int temp_err = -1;
    int in_fd = movable_descriptor(request->stdin_fd, &temp_in);
    int out_fd = movable_descriptor(request->stdout_fd, &temp_out);
    int err_fd = movable_descriptor(request->stderr_fd, &temp_err);
    int result = 0;
    if ((request->stdin_fd >= 0 && in_fd < 0) || (request->stdout_fd >= 0 && out_fd < 0) ||
        (request->stderr_fd >= 0 && err_fd < 0))
        result = errno;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (result == 0)
        result = posix_spawn_file_actions_init(&actions);
    if (result == 0) {
        result = posix_spawnattr_init(&attributes);
        if (result != 0)
            posix_spawn_file_actions_destroy(&actions);
    }
    if (result == 0) {
        if (in_fd >= 0)
            result = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
        if (result == 0 && out_fd >= 0)
            result = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        if (result == 0 && err_fd >= 0)
            result = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
        if (result == 0 && request->working_dir)
            result = posix_spawn_file_actions_addchdir_np(&actions, request->working_dir);

        // Ignored signals survive exec: a thread of ours may block or ignore SIGPIPE, and
        // the host may handle SIGINT/SIGTERM. A child writing into a closed pipe must end as
        // usual rather than loop on EPIPE, and must end when told to.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigset_t mask;
        sigemptyset(&mask);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (request->own_process_group)
            flags |= POSIX_SPAWN_SETPGROUP;
        if (result == 0)
            result = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (result == 0)
            result = posix_spawnattr_setsigmask(&attributes, &mask);
        if (result == 0 && request->own_process_group)
            result = posix_spawnattr_setpgroup(&attributes, 0);
        if (result == 0)
            result = posix_spawnattr_setflags(&attributes, flags);

        char* const* envp = request->envp ? const_cast<char* const*>(request->envp) : environ;
        pid_t child = -1;
        // glibc reports a failed exec (and a failed chdir) here and reaps that child itself.
        if (result == 0)
            result = posix_spawn(&child, request->argv[0], &actions, &attributes,
                                 const_cast<char* const*>(request->argv), envp);
        if (result == 0)
            *pid = child;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (temp_in >= 0)
        close(temp_in);
    if (temp_out >= 0)
        close(temp_out);
    if (temp_err >= 0)
        close(temp_err);
    return result;
}

int wait_process(int pid) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0)
        return -1;
    return exit_code(status);
}

void kill_process_group(int pid) {
    if (pid > 0)
        kill(-pid, SIGKILL);
}

int open_process_watch(int pid) {
    if (pid <= 0)
        return -1;
    // Through syscall(): glibc's own declaration of pidfd_open lacks C linkage.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void close_process_watch(int watch) {
    if (watch >= 0)
        close(watch);
}

int end_process_group(int pid, int milliseconds) {
    if (pid <= 0)
        return -1;
    // A process descriptor becomes readable when the child ends, so the wait needs no
    // polling. Without one (out of descriptors) the child gets no time of its own.
    int watch = open_process_watch(pid);
    if (watch >= 0) {
        pollfd entry = {watch, POLLIN, 0};
        while (poll(&entry, 1, milliseconds) < 0 && errno == EINTR) {
        }
        close_process_watch(watch);
    }
    // Also when the child has ended: what it started in the background is still in its
    // group. Unreleased, the child keeps its number (and so the group's) from being
    // given to another process.
    kill_process_group(pid);
    return wait_process(pid);
}

int make_pipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

long pipe_read(int fd, void* buf, size_t n) {
    ssize_t got;
    do {
        got = read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

int pipe_write_all(int fd, const void* buf, size_t n) {
    const char* bytes = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t put = write(fd, bytes, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

void pipe_close(int fd) {
    if (fd >= 0)
        close(fd);
}

void block_pipe_signal_in_thread()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

int absolute_path(const char* path, char* out, size_t size) {
    size_t path_len = strlen(path);
    if (path[0] == '/') {
        if (path_len >= size)
            return -1;
        memcpy(out, path, path_len + 1);
        return 0;
    }
    if (!getcwd(out, size))
        return -1;
    size_t dir_len = strlen(out);
    bool needs_slash = dir_len == 0 || out[dir_len - 1] != '/';
    size_t total = dir_len + (needs_slash ? 1 : 0) + path_len;
    if (total >= size)
        return -1;
    if (needs_slash)
        out[dir_len++] = '/';
    memcpy(out + dir_len, path, path_len + 1);
    return 0;
}

int open_shell_reader(const char* command, ShellReader* reader)
{
    reader->stream = nullptr;
    reader->pid = -1;
    int fds[2];
    int result = make_pipe(fds);
    if (result != 0)
        return result;
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    SpawnRequest request = {argv, nullptr, nullptr, -1, fds[1], -1, false};
    int pid = -1;
    result = spawn_process(&request, &pid);
    close(fds[1]);
    if (result == 0) {
        reader->stream = fdopen(fds[0], "r");
        if (!reader->stream) {
            result = errno;
            close(fds[0]);
            wait_process(pid);
            return result;
        }
        reader->pid = pid;
        return 0;
    }
    close(fds[0]);
    return result;
}

int close_shell_reader(ShellReader* reader)
{
    if (reader->stream)
        fclose(reader->stream);
    reader->stream = nullptr;
    int status = reader->pid > 0 ? wait_process(reader->pid) : -1;
    reader->pid = -1;
    return status;
}
