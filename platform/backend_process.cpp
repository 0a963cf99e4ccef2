#include "platform/backend_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int first_signallable_pid = 2;  // 0 and -1 address process groups, 1 is init
constexpr size_t environ_read_chunk = 4096;
constexpr size_t environ_read_limit = 1 << 20;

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

// The NUL-separated environment block of a process, empty when it cannot be read.
std::string read_environment(int pid)
{
    std::string block;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return block;
    char chunk[environ_read_chunk];
    while (block.size() < environ_read_limit) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        block.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return block;
}

bool holds_entry(const std::string& block, const char* entry)
{
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string::npos)
            end = block.size();
        if (block.compare(start, end - start, entry) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int launch_backend(const BackendLaunch* launch, BackendHandle* handle)
{
    handle->pid = 0;
    handle->pidfd = -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!launch->shown) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (launch->working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, launch->working_dir);

    // The host's threads may block signals or ignore SIGPIPE; a back-end starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int err = posix_spawn(&pid, launch->argv[0], &actions, &attr, const_cast<char* const*>(launch->argv),
                          const_cast<char* const*>(launch->envp));
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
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
    return send_kill(handle->pid, handle->pidfd);
}

int terminate_recorded_process(long long pid, const char* const* required_env)
{
    if (pid < first_signallable_pid || pid > INT_MAX || pid == getpid())
        return 0;
    const int id = static_cast<int>(pid);
    // The pidfd is taken before the environment is read: if the recorded process ends and
    // its id is reused in between, the signal goes to the ended process and fails.
    const int pidfd = open_pidfd(id);
    if (pidfd < 0 && errno != ENOSYS)
        return 0;
    const std::string block = read_environment(id);
    bool ours = !block.empty();
    for (const char* const* entry = required_env; ours && *entry; ++entry)
        ours = holds_entry(block, *entry);
    const int result = ours ? send_kill(id, pidfd) : 0;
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
