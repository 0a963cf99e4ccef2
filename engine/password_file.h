// Lookup in a digest password file: one "user:realm:ha1" entry per line, as written by
// htdigest. The engine never sees passwords, only the HA1 text.
#pragma once

#include <cstddef>
#include <cstdio>

// The line buffer: a line of more than PASSWORD_LINE_SIZE - 1 bytes before its line feed
// is no entry, and is passed over whole.
static const size_t PASSWORD_LINE_SIZE = 256;

// Splits one line into its user, realm and ha1 fields (each out buffer at least
// PASSWORD_LINE_SIZE bytes). Result: 1 when all three are present and non-empty, else 0.
// Anything after the ha1 field's first white space is ignored.
int split_password_line(const char* line, char* user, char* realm, char* ha1);

// Reads `stream` from its current position to the end. The first line whose user and
// realm equal the given ones exactly decides: its ha1 goes into `ha1` (ha1_size bytes)
// and the result is 1. Result 0 when no line passes or ha1 does not fit.
int find_password_entry(FILE* stream, const char* user, const char* realm, char* ha1, size_t ha1_size);
