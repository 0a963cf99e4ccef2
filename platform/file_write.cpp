// The writing side of the file layer over POSIX calls. Every path goes through the same
// UTF-8 check as the reading side: a name that could never be read back is never made.
#include "platform/file_write.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_read.h"

namespace {

const mode_t NEW_DIRECTORY_MODE = 0755;
const mode_t NEW_FILE_MODE = 0644;
// Read, write and execute only: set-user-ID and set-group-ID given to new content would
// run it with the old owner's rights.
const mode_t PERMISSION_BITS = 0777;
// 64 random bits: a name no client guesses, and a collision with another upload's name
// (refused by O_EXCL and tried again) practically never happens.
const size_t TEMPORARY_RANDOM_BYTES = 8;
const int TEMPORARY_NAME_TRIES = 8;

int result_of(int rc)
{
    return rc == 0 ? 0 : errno;
}

// The reading side treats such a path as missing; so does this one.
const int INVALID_PATH_ERROR = ENOENT;

}  // namespace

int make_directory(const char* path)
{
    if (!is_valid_utf8(path))
        return INVALID_PATH_ERROR;
    return result_of(mkdir(path, NEW_DIRECTORY_MODE));
}

int remove_directory(const char* path)
{
    if (!is_valid_utf8(path))
        return INVALID_PATH_ERROR;
    return result_of(rmdir(path));
}

int remove_file(const char* path)
{
    if (!is_valid_utf8(path))
        return INVALID_PATH_ERROR;
    return result_of(unlink(path));
}

int open_existing_for_writing(const char* path, int* fd)
{
    if (!is_valid_utf8(path))
        return INVALID_PATH_ERROR;
    // O_NONBLOCK: a FIFO without a reader would hold the calling thread in open.
    const int opened = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return errno == ENXIO ? WRITE_NOT_REGULAR : errno;
    struct stat st;
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(opened);
        return WRITE_NOT_REGULAR;
    }
    const int flags = fcntl(opened, F_GETFL);
    if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(opened);
        return error;
    }
    *fd = opened;
    return 0;
}

namespace {

// Writes into `path` (`size` bytes) a name beside `target`: its directory, a dot, random
// hexadecimal digits and `suffix`. Result: 0, ENAMETOOLONG, or the error number of the
// random source.
int name_beside(const char* target, size_t target_length, const char* suffix, char* path, size_t size)
{
    const char* slash = static_cast<const char*>(memrchr(target, '/', target_length));
    const size_t directory_length = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    unsigned char random[TEMPORARY_RANDOM_BYTES];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return errno != 0 ? errno : EIO;
    char hex[2 * TEMPORARY_RANDOM_BYTES + 1];
    for (size_t i = 0; i < sizeof random; ++i)
        snprintf(hex + 2 * i, 3, "%02x", random[i]);
    const int length = snprintf(path, size, "%.*s.%s%s", static_cast<int>(directory_length), target, hex, suffix);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        if (size > 0)
            path[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

// Tries `place` (which makes the entry at the name it is given and answers 0 or an error
// number) on fresh names beside the first `target_length` bytes of `target` until one is
// not taken. Result: 0 with the name in `path`, else the error number with `path` empty.
template <typename Place>
int place_beside(const char* target, size_t target_length, const char* suffix, char* path, size_t size, Place place)
{
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        const int named = name_beside(target, target_length, suffix, path, size);
        if (named != 0)
            return named;
        const int placed = place(path);
        if (placed != EEXIST) {
            if (placed != 0)
                path[0] = '\0';
            return placed;
        }
    }
    path[0] = '\0';
    return EEXIST;
}

}  // namespace

int open_temporary_beside(const char* target, const char* suffix, char* path, size_t size, int* fd)
{
    if (!is_valid_utf8(target))
        return INVALID_PATH_ERROR;
    return place_beside(target, strlen(target), suffix, path, size, [fd](const char* name) {
        const int opened = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_FILE_MODE);
        if (opened < 0)
            return errno;
        *fd = opened;
        return 0;
    });
}

int move_aside(const char* target, const char* suffix, char* path, size_t size)
{
    if (!is_valid_utf8(target))
        return INVALID_PATH_ERROR;
    // "name/" would follow a link to its target: the entry itself is what moves.
    size_t target_length = strlen(target);
    while (target_length > 1 && target[target_length - 1] == '/')
        --target_length;
    const std::string entry(target, target_length);
    return place_beside(entry.c_str(), target_length, suffix, path, size, [&entry](const char* name) {
        return renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
}

int set_file_mode(int fd, uint32_t mode)
{
    return result_of(fchmod(fd, static_cast<mode_t>(mode) & PERMISSION_BITS));
}

int replace_file(const char* from, const char* to)
{
    if (!is_valid_utf8(from) || !is_valid_utf8(to))
        return INVALID_PATH_ERROR;
    return result_of(rename(from, to));
}

int rename_without_replacing(const char* from, const char* to)
{
    if (!is_valid_utf8(from) || !is_valid_utf8(to))
        return INVALID_PATH_ERROR;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // A file system without the flag: a hard link is made only where no name is, and the
    // temporary name then goes.
    if (link(from, to) != 0)
        return errno;
    unlink(from);
    return 0;
}

int shrink_file(int fd, int64_t length)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (length < 0 || st.st_size <= length)
        return 0;
    return result_of(ftruncate(fd, static_cast<off_t>(length)));
}

int file_identity(int fd, FileIdentity* identity)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

int touch_file(int fd)
{
    return result_of(futimens(fd, nullptr));
}

int write_all(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int close_file(int fd)
{
    // The descriptor is gone whatever close reports; retrying after EINTR could close
    // a descriptor another thread has just been given.
    return result_of(close(fd));
}

int seek_file(int fd, int64_t offset)
{
    if (offset < 0)
        return EINVAL;
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

namespace {

struct PendingDirectory {
    std::string path;
    bool emptied;  // its entries have been dealt with; only the directory itself remains
};

// Removes what `path` holds, one level: files and links directly, subdirectories pushed
// for later. Entries are looked at relative to the opened directory without following
// links, so a link swapped in for a directory is removed, never entered.
void empty_one_level(const std::string& path, std::vector<PendingDirectory>* pending, int* first_error)
{
    const int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        if (*first_error == 0)
            *first_error = errno;
        return;
    }
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        if (*first_error == 0)
            *first_error = errno;
        close(dir_fd);
        return;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        const bool is_directory = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_directory) {
            pending->push_back({path + "/" + name, false});
        } else if (unlinkat(dir_fd, name, 0) != 0 && *first_error == 0) {
            *first_error = errno;
        }
    }
    closedir(dir);
}

// The absolute spelling of `path` with every link on the way resolved; with
// keep_last, the last name stays as written, so a link names itself. False when
// nothing is there.
bool absolute_spelling(const std::string& path_text, bool keep_last, std::string* out)
{
    std::string path = path_text;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string parent = path;
    if (keep_last && !last.empty() && last != "." && last != "..")
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    else
        keep_last = false;
    char* real = realpath(parent.c_str(), nullptr);
    if (real == nullptr)
        return false;
    *out = real;
    free(real);
    if (!keep_last)
        return true;
    *out += (out->back() == '/' ? "" : "/") + last;
    struct stat st;
    return lstat(out->c_str(), &st) == 0;
}

}  // namespace

int removal_takes(const char* entry, const char* other)
{
    if (!is_valid_utf8(entry) || !is_valid_utf8(other))
        return 0;
    std::string removed;
    // A removal never follows the entry's own link: it takes only what the entry's
    // name itself holds.
    if (!absolute_spelling(entry, true, &removed))
        return 0;
    const bool spellings[] = {true, false};
    for (const bool keep_last : spellings) {
        std::string taken;
        if (!absolute_spelling(other, keep_last, &taken))
            continue;
        if (taken.compare(0, removed.size(), removed) == 0 &&
            (taken.size() == removed.size() || removed == "/" || taken[removed.size()] == '/'))
            return 1;
    }
    return 0;
}

int remove_tree_nofollow(const char* path_text)
{
    if (!is_valid_utf8(path_text))
        return INVALID_PATH_ERROR;
    // "link/" names the link's target, not the link: without its trailing slashes the
    // path names the entry itself.
    std::string path = path_text;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return remove_file(path.c_str());

    // Depth-first, post-order: a directory stays below its children on the stack and is
    // removed when it surfaces again.
    int first_error = 0;
    std::vector<PendingDirectory> pending;
    pending.push_back({path, false});
    while (!pending.empty()) {
        if (pending.back().emptied) {
            if (rmdir(pending.back().path.c_str()) != 0 && first_error == 0)
                first_error = errno;
            pending.pop_back();
            continue;
        }
        pending.back().emptied = true;
        const std::string current = pending.back().path;
        empty_one_level(current, &pending, &first_error);
    }
    if (lstat(path.c_str(), &st) == 0)
        return first_error != 0 ? first_error : ENOTEMPTY;
    return 0;
}

const char* file_error_text(int error, char* buf, size_t size)
{
    if (size == 0)
        return buf;
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(error, buf, size);
    if (text != buf) {
        strncpy(buf, text, size - 1);
        buf[size - 1] = '\0';
    }
    return buf;
}
