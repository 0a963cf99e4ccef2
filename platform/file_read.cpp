#include "platform/file_read.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest fopen mode text accepted, so the close-on-exec letter always fits.
const size_t MAX_STREAM_MODE = 8;

void fill_stat(const struct stat& st, FileStat* out)
{
    out->mode = static_cast<uint32_t>(st.st_mode);
    // Directory sizes differ between file systems; report 0 so listings and entity
    // tags do not depend on them.
    out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    out->mtime = static_cast<int64_t>(st.st_mtime);
    out->mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
}

// Length of the UTF-8 sequence that starts at p, or 0 when it is not a valid one.
size_t utf8_sequence_length(const unsigned char* p)
{
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    if (b >= 0xc2 && b <= 0xdf)
        return (p[1] & 0xc0) == 0x80 ? 2 : 0;
    // The second byte's range excludes overlong forms (e0, f0), surrogates (ed) and
    // code points above U+10FFFF (f4).
    unsigned char low = 0x80, high = 0xbf;
    size_t length = 0;
    if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        if (b == 0xe0)
            low = 0xa0;
        else if (b == 0xed)
            high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        if (b == 0xf0)
            low = 0x90;
        else if (b == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return length;
}

// A path that is not valid UTF-8 cannot name a file of ours: it behaves as missing,
// with the error a missing file gives, so messages built from errno stay true.
bool usable_path(const char* path)
{
    if (is_valid_utf8(path))
        return true;
    errno = ENOENT;
    return false;
}

}  // namespace

int is_valid_utf8(const char* path)
{
    if (path == nullptr)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
    while (*p != 0) {
        const size_t n = utf8_sequence_length(p);
        if (n == 0)
            return 0;
        p += n;
    }
    return 1;
}

// Trailing separators are passed to the system as they are: the kernel then resolves a
// path ending in '/' only to a directory, so "secret/" can never name the file "secret".
int stat_utf8(const char* path, FileStat* out)
{
    struct stat st;
    if (!usable_path(path) || stat(path, &st) != 0)
        return -1;
    fill_stat(st, out);
    return 0;
}

int lstat_utf8(const char* path, FileStat* out)
{
    struct stat st;
    if (!usable_path(path) || lstat(path, &st) != 0)
        return -1;
    fill_stat(st, out);
    return 0;
}

int open_fd_utf8(const char* path, FileStat* out)
{
    if (!usable_path(path))
        return OPEN_NOT_FOUND;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE)
            return OPEN_NO_DESCRIPTOR;
        return error == ENXIO ? OPEN_NOT_REGULAR : OPEN_NOT_FOUND;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return OPEN_NOT_REGULAR;
    }
    fill_stat(st, out);
    return fd;
}

long read_file(int fd, void* buf, size_t n)
{
    for (;;) {
        const ssize_t got = read(fd, buf, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR)
            return -1;
    }
}

FILE* open_stream_utf8(const char* path, const char* mode)
{
    if (!usable_path(path))
        return nullptr;
    if (mode == nullptr || strlen(mode) > MAX_STREAM_MODE) {
        errno = EINVAL;
        return nullptr;
    }
    // glibc's 'e' opens the descriptor with O_CLOEXEC in the same call, leaving no moment
    // in which a child started by another thread could inherit it.
    char with_cloexec[MAX_STREAM_MODE + 2];
    strcpy(with_cloexec, mode);
    strcat(with_cloexec, "e");
    return fopen(path, with_cloexec);
}

FILE* open_regular_stream_utf8(const char* path, int* failure)
{
    FileStat stat;
    const int fd = open_fd_utf8(path, &stat);
    if (fd < 0) {
        if (failure != nullptr)
            *failure = fd;
        return nullptr;
    }
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        if (failure != nullptr)
            *failure = OPEN_NOT_FOUND;
    }
    return stream;
}

struct PlatformDir {
    DIR* dir;
};

namespace {

// Puts why a directory could not be opened, from the errno of the call that failed, into
// *failure (when given). Result: null, the failed walk.
PlatformDir* failed_walk(int error, int* failure)
{
    if (failure != nullptr)
        *failure = error == EMFILE || error == ENFILE || error == ENOMEM ? OPEN_NO_DESCRIPTOR : OPEN_NOT_FOUND;
    return nullptr;
}

}  // namespace

PlatformDir* open_platform_dir(const char* path, int* failure)
{
    if (failure != nullptr)
        *failure = 0;
    if (!usable_path(path))
        return failed_walk(ENOENT, failure);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed_walk(errno, failure);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        return failed_walk(error, failure);
    }
    PlatformDir* walk = static_cast<PlatformDir*>(malloc(sizeof(PlatformDir)));
    if (walk == nullptr) {
        closedir(dir);
        return failed_walk(ENOMEM, failure);
    }
    walk->dir = dir;
    return walk;
}

const char* read_platform_dir(PlatformDir* walk)
{
    for (dirent* entry = readdir(walk->dir); entry != nullptr; entry = readdir(walk->dir))
        if (is_valid_utf8(entry->d_name))
            return entry->d_name;
    return nullptr;
}

void close_platform_dir(PlatformDir* walk)
{
    if (walk == nullptr)
        return;
    closedir(walk->dir);
    free(walk);
}
