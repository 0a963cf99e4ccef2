// Static file replies: the head (dates, entity tag, type, length, range), the body
// streamed piece by piece from the poll loop, and the answers to conditional requests
// (304, 412). Runs on the thread that polls the connection's server.
#pragma once

#include <cstddef>

#include "engine/http_date.h"
#include "platform/file_read.h"

struct HttpConnection;

// A large file never fills memory: with nothing queued, the body goes from the file
// straight to the socket (at most FILE_SEND_LIMIT bytes offered per call) until the
// socket is full; behind queued bytes (the head, a pipelined reply) and where bytes must
// pass through the send buffer, it goes in pieces of FILE_PIECE_SIZE, and only while no
// more than FILE_QUEUE_LIMIT bytes wait to be sent.
static const size_t FILE_PIECE_SIZE = 8192;
static const size_t FILE_QUEUE_LIMIT = 16384;
static const size_t FILE_SEND_LIMIT = static_cast<size_t>(1) << 30;
// The head of a file reply; a longer one (a very long type text) is cut.
static const size_t FILE_HEAD_SIZE = 1000;

// Queues the head for the file open in hc->endpoint.fd and described by *stat (200, 206
// for a usable Range whose If-Range holds, 416 with no body for one beyond the end), then
// lets send_file_piece stream the body. HEAD ends after the head with the connection
// closed.
void start_file_reply(HttpConnection* hc, const char* path, const FileStat* stat);

// Sends the file's next bytes (straight from the file when nothing is queued, else a
// piece queued while little is); finishes the request at the end of the file or range,
// or when a read or send fails. Called on every poll pass of an ENDPOINT_FILE connection.
void send_file_piece(HttpConnection* hc);

// Weighs the request's conditions (If-Match, If-None-Match and their dates) against the
// file or directory described by *stat (exists 0: there is none yet) and answers when
// they decide: 304 with the validators a 200 would carry, or 412, its body drained.
// Result: 1 when answered (the request is ended), 0 to go on with the method.
int answer_preconditions(HttpConnection* hc, const FileStat* stat, int exists);

// 1 when hc's conditions let its method go on against *stat (exists 0: nothing there),
// 0 when they refuse it. Answers nothing.
int preconditions_hold(const HttpConnection* hc, const FileStat* stat, int exists);

// Answers 412 with an empty body and ends the request once its body is read or dropped.
void refuse_precondition(HttpConnection* hc);
