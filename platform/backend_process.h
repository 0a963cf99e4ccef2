// Long-running child programs of the host (its back-ends): started with a working
// directory, an argument list and an environment of their own, each in a process group of
// its own, kept by a handle that cannot be confused with a later process of the same id,
// and terminated, with everything they started, without waiting. Main thread only.
#pragma once

#include <cstddef>

// What a back-end gets. `argv` and `envp` are null-terminated; `argv[0]` is the program's
// path (no PATH search). Shown, the child writes to the host's standard output and error;
// hidden, both go to /dev/null. Its standard input is /dev/null either way.
struct BackendLaunch {
    const char* const* argv;
    const char* const* envp;
    const char* working_dir;
    bool shown;
};

// A started back-end: the leader of a process group whose number is its id. The child is
// not reaped while the host runs, so its id, and with it the group's number, stays ours;
// `pidfd` additionally pins the very process where the kernel offers it (-1 otherwise).
struct BackendHandle {
    int pid;
    int pidfd;
};

// Starts the program in a new process group. Result: 0 with *handle filled, or the error
// number (a failed exec included: no such program, no permission, no such working
// directory); then *handle is {0, -1}.
int launch_backend(const BackendLaunch* launch, BackendHandle* handle);

// Ends the back-end and every process of its group at once (SIGKILL) without waiting for
// them. Result: 1 when the signal was delivered, 0 otherwise (no handle, already gone).
int terminate_backend(const BackendHandle* handle);

// Back-ends ended when the process aborts (a fatal message, a failed check): a SIGABRT
// handler, installed with the first watch, sends each watched back-end and its group SIGKILL
// as terminate_backend does, then lets the abort go on as it would have. Up to
// watched_backend_slots handles at once; watch on the main thread only.
constexpr int watched_backend_slots = 4;
void watch_backend(const BackendHandle* handle);

// Ends the back-end as terminate_backend does and stops watching it, unless it is watched no
// longer: whichever end of the host comes first (its own shut-down, an exit hook, the abort
// handler) ends it, and the others find nothing left to do. Result as terminate_backend's.
// Any thread.
int end_watched_backend(const BackendHandle* handle);

// Ends every watched back-end now and stops watching it; the handler's own step, for any
// other end of the process that cannot do more. Async-signal-safe; any thread.
void end_watched_backends();

// What an earlier run's back-end must show in its environment before anything is done to
// it: every `NAME=value` text of `required_env` (null-terminated), no variable named
// `absent_name` at all (null: no such condition), and each `NAME=value` text of
// `required_if_set` (null-terminated; null: none) unless it carries no NAME at all, as
// back-ends started before NAME was given to them.
struct RecordedIdentity {
    const char* const* required_env;
    const char* absent_name;
    const char* const* required_if_set;
};

// Whether the NUL-separated environment block (as /proc/PID/environ gives it) shows the
// identity. An empty block shows none. Pure; any thread.
bool environment_shows(const char* block, size_t size, const RecordedIdentity* identity);

// Whether an earlier run's back-end recorded under `pid` still runs with the identity: the
// process of that id, or, once that one is gone, a process of the group it led. Ids that
// are unsafe to signal (below 2, above INT_MAX, the host itself) never match.
bool recorded_backend_runs(long long pid, const RecordedIdentity* identity);

// Ends an earlier run's back-end found as recorded_backend_runs finds it: its whole process
// group when it led one, else that process alone; anything else under the id is left
// alone. Result: 1 when the signal was delivered, 0 otherwise.
int terminate_recorded_backend(long long pid, const RecordedIdentity* identity);

// The host's own process id.
int current_process_id();

// Whether the host runs with the rights of the superuser.
bool running_as_superuser();
