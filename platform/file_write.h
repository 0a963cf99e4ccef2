// The writing side of the file layer, for WebDAV: directories made and removed, files
// removed, opened for writing (in place, or new beside a file they then replace),
// written and positioned, and whole trees removed. Paths
// are UTF-8 byte strings; one that is not valid UTF-8 is refused with ENOENT, as the
// reading side treats it as missing. Every call returns the error number of the failing
// system call (0 on success) so the caller never reads errno after another call, and
// every call is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// New directory with mode 0755 (less the umask). Result: 0 or the error number (EEXIST
// when the name exists, ENOENT when a parent is missing, EACCES without permission).
int make_directory(const char* path);

// Removes an empty directory. Result: 0 or the error number.
int remove_directory(const char* path);

// Removes a file or a symbolic link (never the link's target); refuses directories.
// Result: 0 or the error number.
int remove_file(const char* path);

// Result of open_existing_for_writing for a path that is not a regular file; never an
// error number.
static const int WRITE_NOT_REGULAR = -1;

// Opens an existing regular file for writing in place, without creating or emptying it
// and without blocking: a FIFO or a device is refused, never waited on. Result: 0 and
// the descriptor in *fd, WRITE_NOT_REGULAR, or the error number (ENOENT when missing).
int open_existing_for_writing(const char* path, int* fd);

// Creates a new file in the directory of `target`, named a dot, random hexadecimal
// digits and `suffix`, exclusively (never one that exists; mode 0644 less the umask) and
// not inherited. The name cannot be guessed, so two uploads never share one and no
// client can predict it. Result: 0 with the descriptor in *fd and the new path in
// `path` (`size` bytes), or the error number (ENAMETOOLONG when it does not fit).
int open_temporary_beside(const char* target, const char* suffix, char* path, size_t size, int* fd);

// Renames the entry `target` names (a link itself, never its target; trailing slashes
// ignored) to a new name beside it, made like open_temporary_beside's, never over one
// that exists. Result: 0 with the new path in `path` (`size` bytes), or the error number.
int move_aside(const char* target, const char* suffix, char* path, size_t size);

// Gives the file open as fd the read, write and execute bits of `mode` (0777), and clears
// its set-user-ID, set-group-ID and sticky bits. Result: 0 or the error number.
int set_file_mode(int fd, uint32_t mode);

// Renames `from` to `to` in one step, replacing what `to` names (a link itself, never
// its target). Result: 0 or the error number.
int replace_file(const char* from, const char* to);

// Renames `from` to `to` only when `to` names nothing, in one step: a name that appears
// meanwhile, from whatever process, is never replaced. Result: 0, EEXIST when `to`
// exists, or another error number.
int rename_without_replacing(const char* from, const char* to);

// Cuts the file open as fd back to `length` bytes when it has grown past it; a file that
// is not longer is left alone. Result: 0 or the error number.
int shrink_file(int fd, int64_t length);

// What tells one file from another whatever names it has: equal for two descriptors
// open on one file.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
};

// The identity of the file open as fd. Result: 0 or the error number.
int file_identity(int fd, FileIdentity* identity);

// Gives the file open as fd the current time as its modification time. Result: 0 or the
// error number.
int touch_file(int fd);

// Writes all `length` bytes, resuming interrupted and short writes. Result: 0 or the
// error number (ENOSPC when the disk is full).
int write_all(int fd, const void* data, size_t length);

// Closes a descriptor opened for writing. Result: 0 or the error number (a delayed
// write error, such as a full disk on a network file system, can surface here).
int close_file(int fd);

// Positions a descriptor opened for writing at `offset` bytes. Result: 0 or the error number.
int seek_file(int fd, int64_t offset);

// Removes `path` and, when it is a directory, everything below it. Symbolic links are
// removed as links and never followed, so nothing outside the tree is touched. The walk
// keeps its pending directories on the heap: a deep tree costs no stack. Entries that
// cannot be removed are left and the walk goes on. Result: 0 when `path` is gone, else
// the first error number met.
int remove_tree_nofollow(const char* path);

// 1 when removing the entry `entry` names, as remove_tree_nofollow does, would take
// `other` with it: `other` is that entry, or lies in the directory tree it heads, however
// either is spelled (relative, through links on the way, with trailing slashes); else 0,
// also when either cannot be resolved. `other` counts both as the entry it names and,
// when that is a link, as the link's target, since a link that is removed leaves nothing
// there either.
int removal_takes(const char* entry, const char* other);

// The system's text for an error number, into buf of `size` bytes (always terminated).
// Result: buf.
const char* file_error_text(int error, char* buf, size_t size);
