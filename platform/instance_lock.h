// An advisory lock on a file that the kernel releases when its holder ends, however it
// ends (exit, crash, SIGKILL): nothing stale can outlive a dead holder.
#pragma once

constexpr int instance_lock_held_elsewhere = -1;  // another open of the file holds it
constexpr int instance_lock_unavailable = -2;     // the file cannot be opened or locked

// Opens `path` (created with mode 0600 when missing; read-only when it cannot be written or
// is a directory)
// and takes its exclusive lock without waiting. Result: a close-on-exec descriptor that
// holds the lock until instance_lock_release or the process's end (children started later
// never inherit it), or one of the two negative results above.
int instance_lock_acquire(const char* path);

// Gives the lock up and closes the descriptor; -1 and the negative results are ignored.
void instance_lock_release(int fd);
