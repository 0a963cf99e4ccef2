// Server-side includes: a document whose path matches ssi_pattern is copied to the client
// with each "<!--#include ...>" tag replaced by another file and each "<!--#exec ...>" tag
// by a command's output. The whole reply is built at once on the serving thread, and the
// connection closes after it (the body ends with the connection).
#pragma once

#include <cstdio>

struct HttpConnection;
struct RequestInfo;

// Nesting depth up to which included documents are processed; deeper ones are refused.
static const int SSI_MAX_DEPTH = 10;
// Bytes of an include's name and path, and of one read of a stream.
static const size_t SSI_NAME_SIZE = 8192;
static const size_t SSI_READ_SIZE = 8192;

// Serves the document at `path` as the reply to hc's request and finishes the request.
void serve_ssi(HttpConnection* hc, const char* path);

// Processes one open stream into the reply; `path` names it in messages and is the base
// of file= includes; depth 0 is the requested document.
void run_ssi(RequestInfo* request, const char* path, FILE* stream, int depth);

// Carries out one include tag; `tag` is the text after "<!--#include".
void ssi_include_file(RequestInfo* request, const char* path, const char* tag, int depth);

// Carries out one exec tag; `tag` is the text after "<!--#exec". Blocks the serving
// thread until the command has ended.
void ssi_run_command(RequestInfo* request, const char* tag);

// Copies the rest of a stream to the reply unchanged.
void copy_stream_to_reply(RequestInfo* request, FILE* stream);
