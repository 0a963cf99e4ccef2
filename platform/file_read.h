// The reading side of the file layer: status, opening for reading, reading, streams and
// directory walks over UTF-8 byte paths. A path that is not strictly valid UTF-8 behaves
// as missing, so a name the rest of the engine cannot print or encode faithfully is never
// served. Every descriptor and stream is opened close-on-exec, so child processes never
// inherit one. Every call is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bits of FileStat::mode the engine tests; the values are the system's own.
static const uint32_t FILE_MODE_DIRECTORY = 0x4000;
static const uint32_t FILE_MODE_REGULAR = 0x8000;
// The type bits of FileStat::mode: compare them whole, a socket's type holds 0x8000 too.
static const uint32_t FILE_MODE_TYPE = 0xF000;
// Set-user-ID, set-group-ID and sticky: bits a file's new content must not inherit, or
// it would run with its old owner's rights.
static const uint32_t FILE_MODE_SPECIAL = 07000;

// What the engine reads of a file's status.
struct FileStat {
    uint32_t mode;    // type bits (FILE_MODE_*) and permissions
    int64_t size;     // bytes; 0 for a directory
    int64_t mtime;    // seconds since 1970-01-01 00:00:00 UTC
    int32_t mtime_nsec;  // nanoseconds past mtime, as fine as the file system keeps them
};

// 1 when `path` is non-null and valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), else 0.
int is_valid_utf8(const char* path);

// Status of `path`, following symbolic links. Result: 0 found, -1 not found (also for
// invalid UTF-8). A path ending in '/' is found only when it names a directory.
int stat_utf8(const char* path, FileStat* stat);

// Status of the entry `path` names itself: a symbolic link is reported as the link, found
// whether or not its target is there. Result: 0 found, -1 not found (also for invalid
// UTF-8), errno telling why. Needs no descriptor.
int lstat_utf8(const char* path, FileStat* stat);

// Results of open_fd_utf8 other than a descriptor.
static const int OPEN_NOT_FOUND = -1;
static const int OPEN_NOT_REGULAR = -2;
static const int OPEN_NO_DESCRIPTOR = -3;  // the process or system is out of descriptors

// Opens a regular file read-only without blocking (a FIFO or a device never stalls the
// caller) and fills *stat from the opened descriptor, so the size and time describe the
// very file that is read. Result: the descriptor, OPEN_NOT_FOUND (errno tells why),
// OPEN_NO_DESCRIPTOR, or OPEN_NOT_REGULAR (the path names something other than a regular file; nothing stays
// open).
int open_fd_utf8(const char* path, FileStat* stat);

// Reads up to n bytes, resuming after interruptions. Result: the count read, 0 at the
// end of the file, -1 on an error.
long read_file(int fd, void* buf, size_t n);

// Opens a C stream with an fopen mode text ("r", "a+", ...). Result: the stream, or null.
FILE* open_stream_utf8(const char* path, const char* mode);

// Opens a regular file as a C stream for reading, with open_fd_utf8's rule: a FIFO, a
// device or a directory is refused without blocking. For files a peer's request makes
// the engine read (password files, script heads). Result: the stream, or null when the
// path is missing, unreadable or not a regular file; then *failure (when given) holds
// open_fd_utf8's result, OPEN_NOT_FOUND with errno telling why (a stream that could not
// be made on the descriptor too).
FILE* open_regular_stream_utf8(const char* path, int* failure = nullptr);

// An open directory walk.
struct PlatformDir;

// Opens the directory `path` for a walk. Result: the walk, or null when `path` is not a
// readable directory (or not valid UTF-8); then *failure (when given) holds
// OPEN_NO_DESCRIPTOR when the process or system ran out of descriptors (or memory), else
// OPEN_NOT_FOUND; 0 after a walk was opened.
PlatformDir* open_platform_dir(const char* path, int* failure = nullptr);

// The next entry's name (valid until the next call on the walk), "." and ".." included;
// names that are not valid UTF-8 are passed over. Null at the end of the walk.
const char* read_platform_dir(PlatformDir* dir);

// Ends the walk and frees it. A null walk is ignored.
void close_platform_dir(PlatformDir* dir);
