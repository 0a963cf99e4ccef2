#include "platform/backend_process.h"

#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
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

    // A back-end reads nothing from the host's terminal; hidden, it writes nowhere either.
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = launch->shown ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = 0;
    if (null_in < 0 || (!launch->shown && null_out < 0))
        err = errno;
    int pid = 0;
    if (err == 0) {
        // Not reaped while the host runs (see BackendHandle), unlike the engine's children.
        const SpawnRequest request = {launch->argv, launch->envp, launch->working_dir,
                                      null_in, null_out, null_out, false};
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
