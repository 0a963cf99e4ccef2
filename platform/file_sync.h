// Second names, renames and flushes for a file that is replaced whole and must never be left
// half written (the host's settings file). Paths are the system's bytes as given, whatever
// their encoding. Every call returns the error number of the failing system call (0 on
// success), so the caller never reads errno after another call. Any thread.
#pragma once

// Gives the file `from` the second name `to` (a hard link), never replacing what `to` names.
// Result: 0, or the error number (EEXIST when `to` exists; EPERM or EOPNOTSUPP where the
// file system has no hard links, EXDEV when the names are on different mounts).
int make_hard_link(const char* from, const char* to);

// Renames `from` to `to` in one step, replacing what `to` names (a link itself, never its
// target). Result: 0 or the error number.
int rename_over(const char* from, const char* to);

// Flushes the file or directory at `path` to its device, so a rename that follows, or has
// just been made in the directory, survives a crash with the content it names. Result: 0 or
// the error number (EIO, ENOSPC: data written earlier did not reach the device).
int flush_to_disk(const char* path);

// Whether `a` and `b` both name one existing file (links followed): two names of it, or the
// same name.
bool same_file(const char* a, const char* b);
