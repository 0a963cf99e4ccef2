#include "platform/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr mode_t lock_file_mode = 0600;

// Whatever sits at the path is only ever opened, never read: O_NONBLOCK keeps a FIFO from
// blocking the open, O_NOCTTY keeps a terminal from becoming ours.
constexpr int lock_open_flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int open_lock_file(const char* path)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_CREAT | lock_open_flags, lock_file_mode);
    while (fd < 0 && errno == EINTR);
    // flock needs no write access: a read-only home still lets a present file serve, and
    // a directory (or a link to one) at the path is locked as well as a file.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
        do
            fd = open(path, O_RDONLY | lock_open_flags);
        while (fd < 0 && errno == EINTR);
    }
    return fd;
}

}  // namespace

int instance_lock_acquire(const char* path)
{
    const int fd = open_lock_file(path);
    if (fd < 0)
        return instance_lock_unavailable;
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return fd;
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? instance_lock_held_elsewhere : instance_lock_unavailable;
}

void instance_lock_release(int fd)
{
    if (fd >= 0)
        close(fd);
}
