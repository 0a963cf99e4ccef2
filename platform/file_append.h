// Appending whole entries to a log-like file shared by several threads.
#pragma once

#include <cstddef>

// Appends the bytes to the file (created with mode 0644 when missing) with one write on
// a descriptor opened for appending, so entries of concurrent writers do not interleave.
// Result: 0, or the error number.
int append_to_file(const char* path, const void* data, size_t n);
