#include "platform/file_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

static const mode_t APPEND_FILE_MODE = 0644;

int append_to_file(const char* path, const void* data, size_t n)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, APPEND_FILE_MODE);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // O_APPEND places each write at the end atomically; one write per entry keeps
    // entries of concurrent writers whole. Short writes are resumed for huge entries.
    const char* p = static_cast<const char*>(data);
    int rc = 0;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
    return rc;
}
