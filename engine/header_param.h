// Parameters of an Authorization header ("Digest username=\"bob\", nc=00000001, ...").
// A parser: no I/O, no allocation, safe on any thread.
#pragma once

#include <cstddef>

// Copies the value of parameter `name` from the `length` bytes at `text` into `out`
// (`out_size` bytes, always terminated when out_size > 0). The name matches exactly and
// only at the start of the text or right after ' ' or ','. Quoted values ('"' or '\'')
// take a backslash before their own quote as that quote. A trailing ',' and then a
// trailing ';' are dropped. Result: the value's length; 0 when the parameter is absent,
// empty, unterminated or does not fit (out then holds "").
int parse_header_param(const char* text, size_t length, const char* name, char* out, size_t out_size);

// parse_header_param over the whole NUL-terminated header value; a null value gives 0.
int header_param(const char* header_value, const char* name, char* out, size_t out_size);
