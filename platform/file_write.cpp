// The writing side of the file layer over POSIX calls. Every path goes through the same
// UTF-8 check as the reading side: a name that could never be read back is never made.
#include "platform/file_write.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_read.h"

namespace {

const mode_t NEW_DIRECTORY_MODE = 0755;
const mode_t NEW_FILE_MODE = 0644;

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

int open_for_writing(const char* path, int truncate, int* fd)
{
    if (!is_valid_utf8(path))
        return INVALID_PATH_ERROR;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int opened = open(path, flags, NEW_FILE_MODE);
    if (opened < 0)
        return errno;
    *fd = opened;
    return 0;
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

}  // namespace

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
