#include "platform/file_sync.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int make_hard_link(const char* from, const char* to)
{
    return link(from, to) == 0 ? 0 : errno;
}

int rename_over(const char* from, const char* to)
{
    return rename(from, to) == 0 ? 0 : errno;
}

int flush_to_disk(const char* path)
{
    // Read-only is enough for fsync, and the only way to open a directory.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot flush a directory: nothing of it is then left to flush.
    if (error == EINVAL)
        error = 0;
    close(fd);
    return error;
}

bool same_file(const char* a, const char* b)
{
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}
