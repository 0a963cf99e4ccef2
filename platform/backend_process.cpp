#include "platform/backend_process.h"

#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int first_signallable_pid = 2;  // 0 and -1 address process groups, 1 is init
constexpr size_t proc_read_chunk = 4096;
constexpr size_t environ_read_limit = 1 << 20;
constexpr size_t stat_read_limit = 4096;
constexpr int stat_group_field = 3;  // after the command's ")": state, parent, group

int open_pidfd(int pid)
{
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int send_kill(int pid, int pidfd)
{
    if (pidfd >= 0)
        return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0 ? 1 : 0;
    return kill(pid, SIGKILL) == 0 ? 1 : 0;
}

// A file of /proc/PID, up to `limit` bytes; empty when it cannot be read.
std::string read_proc_file(int pid, const char* name, size_t limit)
{
    std::string text;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[proc_read_chunk];
    while (text.size() < limit) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The process group of a process, -1 when it is gone or a zombie (which has no environment
// left to show). The command name in parentheses may hold blanks and parentheses itself, so
// the fields are counted after its last ")".
int process_group(int pid)
{
    const std::string stat = read_proc_file(pid, "stat", stat_read_limit);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0)
        return -1;
    const char* field = stat.c_str() + close + 1;
    for (int i = 0; i < stat_group_field - 1 && field; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    return field ? std::atoi(field) : -1;
}

bool shows_identity(int pid, const RecordedIdentity* identity)
{
    const std::string block = read_proc_file(pid, "environ", environ_read_limit);
    return environment_shows(block.data(), block.size(), identity);
}

// A member of the group numbered `group` that shows the identity; 0 when none does.
int group_member_showing(int group, const RecordedIdentity* identity)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || id < first_signallable_pid || id > INT_MAX)
            continue;
        const int pid = static_cast<int>(id);
        if (process_group(pid) == group && shows_identity(pid, identity)) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Where a recorded back-end is found: the recorded process itself while it runs (then the
// id can belong to no group of ours unless that process leads it), else a process still in
// the group it led, since a group's number is never given out while a member lives (nor
// while the ended leader waits, a zombie, to be reaped).
// Result: the process that shows the identity, 0 when none does.
int find_recorded(long long pid, const RecordedIdentity* identity)
{
    if (pid < first_signallable_pid || pid > INT_MAX || pid == getpid() || pid == getpgrp())
        return 0;
    const int id = static_cast<int>(pid);
    if (process_group(id) >= 0)
        return shows_identity(id, identity) ? id : 0;
    return group_member_showing(id, identity);
}

// The entry of the NUL-separated environment block that sets the variable whose name is
// the first `name_length` bytes of `name`; null when none does.
const char* environment_variable(const char* block, size_t size, const char* name, size_t name_length)
{
    for (size_t start = 0; name_length > 0 && start < size;) {
        const char* item = block + start;
        const size_t length = strnlen(item, size - start);
        if (length > name_length && item[name_length] == '=' && std::memcmp(item, name, name_length) == 0)
            return item;
        start += length + 1;
    }
    return nullptr;
}

// Whether the block holds the `NAME=value` text as one whole entry.
bool environment_holds(const char* block, size_t size, const char* text)
{
    const size_t text_length = std::strlen(text);
    for (size_t start = 0; start < size;) {
        const char* item = block + start;
        const size_t length = strnlen(item, size - start);
        if (length == text_length && std::memcmp(item, text, length) == 0)
            return true;
        start += length + 1;
    }
    return false;
}

// The watched back-ends: a slot is free while its pid is 0. The handler may run on any
// thread while the main thread fills a slot, so the pidfd is stored before the pid.
std::atomic<int> watched_pids[watched_backend_slots];
std::atomic<int> watched_pidfds[watched_backend_slots];
struct sigaction abort_action_before;

void on_abort(int number)
{
    const int saved = errno;
    end_watched_backends();
    // Blocked while this handler runs, the raised signal waits and then meets the action it
    // would have met without the handler.
    sigaction(number, &abort_action_before, nullptr);
    raise(number);
    errno = saved;
}

void watch_aborts()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action = {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &abort_action_before);
}

}  // namespace

void watch_backend(const BackendHandle* handle)
{
    if (handle->pid < first_signallable_pid)
        return;
    watch_aborts();
    for (int i = 0; i < watched_backend_slots; ++i) {
        if (watched_pids[i].load() == 0) {
            watched_pidfds[i].store(handle->pidfd);
            watched_pids[i].store(handle->pid);
            return;
        }
    }
}

int end_watched_backend(const BackendHandle* handle)
{
    if (handle->pid < first_signallable_pid)
        return 0;
    for (int i = 0; i < watched_backend_slots; ++i) {
        int pid = handle->pid;
        if (watched_pids[i].compare_exchange_strong(pid, 0))
            return terminate_backend(handle);
    }
    return 0;
}

void end_watched_backends()
{
    for (int i = 0; i < watched_backend_slots; ++i) {
        const BackendHandle handle = {watched_pids[i].exchange(0), watched_pidfds[i].load()};
        terminate_backend(&handle);
    }
}

bool environment_shows(const char* block, size_t size, const RecordedIdentity* identity)
{
    if (size == 0)
        return false;
    for (const char* const* entry = identity->required_env; *entry; ++entry) {
        if (!environment_holds(block, size, *entry))
            return false;
    }
    if (identity->absent_name && environment_variable(block, size, identity->absent_name, std::strlen(identity->absent_name)))
        return false;
    for (const char* const* entry = identity->required_if_set; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const size_t name_length = equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry);
        if (environment_variable(block, size, *entry, name_length) && !environment_holds(block, size, *entry))
            return false;
    }
    return true;
}

int launch_backend(const BackendLaunch* launch, BackendHandle* handle)
{
    handle->pid = 0;
    handle->pidfd = -1;

    // A back-end reads nothing from the host's terminal; hidden, it writes nowhere either.
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = launch->shown ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = 0;
    if (null_in < 0 || (!launch->shown && null_out < 0))
        err = errno;
    int pid = 0;
    if (err == 0) {
        // Not reaped while the host runs (see BackendHandle), unlike the engine's children.
        // A group of its own takes along whatever the back-end starts in turn when it is
        // ended, here or by a later run.
        const SpawnRequest request = {launch->argv, launch->envp, launch->working_dir,
                                      null_in, null_out, null_out, true};
        err = spawn_process(&request, &pid);
    }
    if (null_in >= 0)
        close(null_in);
    if (null_out >= 0)
        close(null_out);
    if (err != 0)
        return err;
    handle->pid = pid;
    handle->pidfd = open_pidfd(pid);  // close-on-exec from the start
    return 0;
}

int terminate_backend(const BackendHandle* handle)
{
    if (handle->pid < first_signallable_pid)
        return 0;
    const int leader = send_kill(handle->pid, handle->pidfd);
    // The unreaped leader keeps the group's number ours, even once it has ended.
    const int group = kill(-handle->pid, SIGKILL) == 0 ? 1 : 0;
    return leader | group;
}

bool recorded_backend_runs(long long pid, const RecordedIdentity* identity)
{
    return find_recorded(pid, identity) != 0;
}

int terminate_recorded_backend(long long pid, const RecordedIdentity* identity)
{
    // The pidfd is taken before the environment is read: if the recorded process ends and
    // its id is reused in between, the signal goes to the ended process and fails.
    const int recorded = pid >= first_signallable_pid && pid <= INT_MAX ? static_cast<int>(pid) : 0;
    const int pidfd = recorded ? open_pidfd(recorded) : -1;
    const int found = find_recorded(pid, identity);
    int result = 0;
    if (found == recorded && found != 0 && process_group(found) != found)
        result = send_kill(found, pidfd);  // started before back-ends had groups of their own
    else if (found != 0)
        result = kill(-recorded, SIGKILL) == 0 ? 1 : 0;
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

int current_process_id()
{
    return static_cast<int>(getpid());
}

bool running_as_superuser()
{
    return geteuid() == 0;
}
