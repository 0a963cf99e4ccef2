// Long-running child programs of the host (its back-ends): started with a working
// directory, an argument list and an environment of their own, kept by a handle that
// cannot be confused with a later process of the same id, and terminated without waiting.
// Main thread only.
#pragma once

// What a back-end gets. `argv` and `envp` are null-terminated; `argv[0]` is the program's
// path (no PATH search). Shown, the child writes to the host's standard output and error;
// hidden, both go to /dev/null. Its standard input is /dev/null either way.
struct BackendLaunch {
    const char* const* argv;
    const char* const* envp;
    const char* working_dir;
    bool shown;
};

// A started back-end. The child is not reaped while the host runs, so its id stays ours;
// `pidfd` additionally pins the very process where the kernel offers it (-1 otherwise).
struct BackendHandle {
    int pid;
    int pidfd;
};

// Starts the program. Result: 0 with *handle filled, or the error number (a failed exec
// included: no such program, no permission, no such working directory); then *handle is
// {0, -1}.
int launch_backend(const BackendLaunch* launch, BackendHandle* handle);

// Ends the back-end at once (SIGKILL) without waiting for it. Result: 1 when the signal
// was delivered, 0 otherwise (no handle, already gone).
int terminate_backend(const BackendHandle* handle);

// Ends a process that an earlier run of the host recorded, but only when that id is
// safe to signal (above 1, not the host itself) and the process found under it still has
// every `NAME=value` text of `required_env` (null-terminated) in its environment, so an
// unrelated program that was given the id since is left alone. Result: 1 when the signal
// was delivered, 0 otherwise.
int terminate_recorded_process(long long pid, const char* const* required_env);

// The host's own process id.
int current_process_id();

// Whether the host runs with the rights of the superuser.
bool running_as_superuser();
