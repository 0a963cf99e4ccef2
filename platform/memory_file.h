// A file that lives only in memory and only for the process: text that must be read through
// a path by code that takes only paths, without writing it anywhere. Main thread only.
#pragma once

#include <cstddef>
#include <string>

// Creates the file holding `size` bytes. Result: its close-on-exec descriptor, or -1. No two
// files made by the process carry the same modification time, so code that keeps what it
// read by path, size and time reads a later file under the same path afresh.
int memory_file_create(const void* bytes, size_t size);

// The path under which the process opens the file of descriptor `fd`; writes to it fail,
// since nothing can be created beside it. A later file may get the same path once this one
// is closed.
std::string memory_file_path(int fd);

// Closes it; the file is gone once nothing has it open. -1 is ignored.
void memory_file_close(int fd);
