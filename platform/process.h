// Child processes for the engine: CGI programs and the commands of server-side includes.
// Children are started with posix_spawn (never a raw fork: the engine runs several
// threads), see only the descriptors handed to them as standard streams (every other
// descriptor of the engine is close-on-exec) and are always reaped by their starter.
// Every call here may run on any thread.
#pragma once

#include <cstddef>
#include <cstdio>

// What a child gets. `argv` and `envp` are null-terminated arrays; `argv[0]` is the
// program, an absolute path (no PATH search). `envp` null passes the engine's own
// environment. `working_dir` null keeps the engine's. `stdin_fd`/`stdout_fd`/`stderr_fd`
// become the child's 0, 1 and 2 (-1: inherit the engine's).
struct SpawnRequest {
    const char* const* argv;
    const char* const* envp;
    const char* working_dir;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    bool own_process_group;
};

// Starts the child with the default actions of SIGPIPE, SIGINT and SIGTERM and an empty
// signal mask.
// Result: 0 and the child's id in *pid, or the error number (a failed exec included:
// no such program, no permission, no such working directory). The caller must call
// wait_process once for every child started.
int spawn_process(const SpawnRequest* request, int* pid);

// Waits until the child has ended and releases it. Result: its exit status (0-255),
// 128 + the signal that ended it, or -1 when pid is not a child of ours.
int wait_process(int pid);

// Ends a child started with own_process_group, and everything it started in turn, at
// once (SIGKILL to its process group). The caller still calls wait_process.
void kill_process_group(int pid);

// Gives a child started with own_process_group up to `milliseconds` to end on its own,
// then ends its process group as kill_process_group does (whether or not the child has
// ended: what it left running goes too), and releases it. The group is ended while the
// child is unreleased, so its number cannot name another's group. Result: as
// wait_process.
int end_process_group(int pid, int milliseconds);

// A descriptor that becomes readable (POLLIN) once the unreleased child `pid` has ended,
// without releasing it; -1 when none can be had. Closed with close_process_watch.
int open_process_watch(int pid);
void close_process_watch(int watch);

// A pipe whose two ends are close-on-exec from the start. Result: 0, or the error number.
int make_pipe(int fds[2]);

// Blocking reads and writes on a pipe, interrupted calls resumed. Results: bytes moved,
// 0 at end of file (read), -1 on an error. pipe_write_all writes every byte or fails.
long pipe_read(int fd, void* buf, size_t n);
int pipe_write_all(int fd, const void* buf, size_t n);
void pipe_close(int fd);

// Blocks SIGPIPE for the calling thread only, for threads that write into pipes whose
// reader may be gone: the write then fails with EPIPE instead of ending the engine, and
// the pending signal is discarded with the thread. Call first thing in such a thread.
void block_pipe_signal_in_thread();

// Writes the absolute form of `path` (joined to the current directory when relative) into
// out of `size` bytes. Result: 0, or -1 when it does not fit or has no current directory.
int absolute_path(const char* path, char* out, size_t size);

// A shell command whose standard output is read as a C stream: "/bin/sh -c command", the
// engine's environment and standard input, standard error inherited.
struct ShellReader {
    FILE* stream;
    int pid;
};

// Starts the command. Result: 0, or the error number (then nothing is left open).
int open_shell_reader(const char* command, ShellReader* reader);
// Closes the output and waits for the command to end. Result: as wait_process.
int close_shell_reader(ShellReader* reader);

// Opens /dev/null on any of descriptors 0-2 that is closed, so that no pipe or socket
// of the engine can land on a standard stream number. Runs once at program start
// already; calling it again is harmless.
void ensure_standard_descriptors();
