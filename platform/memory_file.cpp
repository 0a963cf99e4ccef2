#include "platform/memory_file.h"

#include "platform/process.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whole seconds after the epoch, one more for each file: distinct at any clock resolution.
time_t next_file_time = 0;

}  // namespace

int memory_file_create(const void* bytes, size_t size)
{
    const int fd = memfd_create("rlv26", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {++next_file_time, 0}};
    if (pipe_write_all(fd, bytes, size) != 0 || futimens(fd, times) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string memory_file_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

void memory_file_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
