// Text building for WebDAV multistatus replies: the href of a resource and XML escaping.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>

// Writes the href of a resource as an absolute, percent-encoded path: every segment of
// the decoded request `uri` encoded with '/' kept between them, then, when `name` is
// given, a '/' (unless the uri ends in one) and the encoded name; a trailing '/' when
// `is_directory` is not 0, so clients resolve the children of a collection against the
// collection itself. Result: the length written, or -1 when it does not fit in out_size
// bytes (out then holds "").
long build_dav_href(const char* uri, const char* name, int is_directory, char* out, size_t out_size);

// Copies `text` with &, <, >, " and ' written as XML entities. Result: the length
// written, or -1 when it does not fit in out_size bytes (out then holds "").
long xml_escape(const char* text, char* out, size_t out_size);
