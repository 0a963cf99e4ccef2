// Server-side includes: a document whose path matches ssi_pattern is copied to the client
// with each "<!--#include ...>" tag replaced by another file and each "<!--#exec ...>" tag
// by a command's output. The reply is produced on the serving thread piece by piece, only
// while little of it waits to be sent, so a large include or a long command output costs
// bounded memory; the connection closes after the reply (the body ends with it).
#pragma once

#include <cstddef>

struct HttpConnection;

// Nesting depth up to which included documents are processed; deeper ones are refused.
static const int SSI_MAX_DEPTH = 10;
// Bytes of an include's name and path, and of one read of a file or a command's output.
static const size_t SSI_NAME_SIZE = 8192;
static const size_t SSI_READ_SIZE = 8192;
// More of the reply is produced only while no more than this waits to be sent.
static const size_t SSI_QUEUE_LIMIT = 16384;

// The open documents and command of one SSI reply (ENDPOINT_SSI's record).
struct SsiJob;

// Starts the reply to hc's request with the document at `path`: 403 when it is not a
// regular file (a FIFO or a device is never opened for reading, so it cannot stall the
// thread), 500 when it cannot be opened, else the head and the first pieces.
void serve_ssi(HttpConnection* hc, const char* path);

// Produces more of the reply while little is queued; finishes the request at its end.
// Called on every poll pass of an ENDPOINT_SSI connection.
void send_ssi_piece(HttpConnection* hc);

// Closes every document and the command of a reply that ends (finish_request). A command
// still writing is not waited for past its next write.
void close_ssi_job(SsiJob* job);
