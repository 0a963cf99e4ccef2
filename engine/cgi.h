// CGI/1.1 programs: one child process per request, its standard input and output relayed
// by two threads of its own through a local socket pair whose engine end (the CGI link)
// the poll loop watches like any other connection. The serving thread never blocks on
// the program.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpConnection;
struct NetConnection;

// Bytes of a script path, a working directory, an interpreter line.
static const size_t CGI_PATH_SIZE = 8192;
// The provisional status line queued before the program has written anything; its
// three digits are patched once the program's header block is known.
static const char CGI_PROVISIONAL_STATUS[] = "HTTP/1.1 200 OK\r\n";
static const size_t CGI_PROVISIONAL_STATUS_LEN = sizeof CGI_PROVISIONAL_STATUS - 1;
// The program's output ends with its connection, which the head says next (a 304, whose
// head ends the reply, says instead what the connection's decision holds).
static const char CGI_CLOSE_LINE[] = "Connection: close\r\n";
static const size_t CGI_CLOSE_LINE_LEN = sizeof CGI_CLOSE_LINE - 1;
// Where the program's own output starts, counted from the provisional status line.
static const size_t CGI_OUTPUT_AT = CGI_PROVISIONAL_STATUS_LEN + CGI_CLOSE_LINE_LEN;
static const size_t CGI_STATUS_DIGITS_AT = 9;
// A program's header block larger than this is refused as malformed.
static const size_t CGI_MAX_HEADER_BLOCK = 16384;

// Starts the program at `script` (a mapped path of at most CGI_PATH_SIZE bytes) for hc's
// current request; from then on its output is the reply. On failure the client gets a
// 500 and the request is finished; a script that is a FIFO or a device gets a 403, and
// while the engine already runs its most programs the client gets a 503. Serving thread
// only.
void start_cgi(HttpConnection* hc, const char* script);

// Starts the process with its pipes and both relay threads. `interpreter` is the
// cgi_interpreter option or null (then the script's "#!" line decides); `environment` is
// a null-terminated array of NAME=value texts; the program's input ends after
// `body_length` bytes from the link; `relay_socket` is handed to the threads, which close
// it. The caller has taken one of the engine's places for running programs:
// the output relay gives it back once the program is reaped, the caller when the result
// is false. Result: true when the program runs; false when it could not be started (the
// relay socket is then closed too).
bool spawn_cgi_process(const char* interpreter, const char* script, char* const* environment,
                       const char* working_dir, int64_t body_length, int relay_socket);

// The CGI link's received bytes: moves them to the client and, while the client's output
// is held, patches the provisional status line from the program's header block or
// answers 500 for a malformed one. A reply that ends with its head (a 304, a reply to
// HEAD) ends the request there, and with it the program. Serving thread, from the
// dispatcher's NET_RECV.
void relay_cgi_output(NetConnection* link);

// Relays what the program wrote that still waits in the link as the link ends: a
// program that answers without reading all of its body ends its side of the link, the
// engine's next send of the body fails, and that failure ends the link before its last
// output was read. Reads at most CGI_OUTPUT_LEFT_MAX bytes, without waiting. Serving
// thread, from the dispatcher's NET_CLOSE of a link that still serves its request.
void relay_cgi_output_left(NetConnection* link);

// Ends hc's CGI request once its client has ended its input or its connection is marked
// to close, while the program's output has not ended: the link closes, so the program
// and everything it started are ended after the grace time; output still held is
// dropped. Does nothing for other requests. Serving thread, on every poll pass of the
// client.
void end_cgi_with_client(HttpConnection* hc);

// The relay threads' start routines; the argument is the request's shared RelayParam.
void relay_socket_to_pipe(void* param);
void relay_pipe_to_socket(void* param);
