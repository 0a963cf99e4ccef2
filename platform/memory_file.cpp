#include "platform/memory_file.h"

#include "platform/process.h"

#include <sys/mman.h>
#include <unistd.h>

int memory_file_create(const void* bytes, size_t size)
{
    const int fd = memfd_create("rlv26", MFD_CLOEXEC);
    if (fd >= 0 && pipe_write_all(fd, bytes, size) != 0) {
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
