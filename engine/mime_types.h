// Content types of file replies and server-side includes, by the path's extension.
// Constant tables; safe on any thread.
#pragma once

#include <cstddef>

#include "engine/text_helpers.h"

struct HttpServer;

struct MimeRow {
    const char* extension;  // with its dot; null ends the table
    size_t extension_len;
    const char* type;
};

extern const MimeRow builtin_mime_types[];

// The type of the first table row whose extension ends the path (ignoring letter case;
// the path must be longer than the extension), or `default_type`.
const char* builtin_mime_type(const char* path, const char* default_type);

// The type for the path: the first item "ext=type" of the server's extra_mime_types whose
// ext ends the path (ignoring letter case), else the table's, else "text/plain". The
// result points into the option or a constant and is not terminated where it ends.
void lookup_mime_type(const HttpServer* server, const char* path, TextSpan* type);
