// Request intake: from bytes in a client's receive buffer to a routed request, and the
// body bytes that follow it to whatever serves the request. Runs on the thread that
// polls the connection's server.
#pragma once

#include <cstddef>
#include <cstdint>

struct BodyClock;
struct HttpConnection;
struct NetConnection;

// Most body bytes held for a request the event handler serves: past this many left in
// the receive buffer (not consumed on HTTP_RECV) the request is refused with 413.
static const int64_t MAX_HANDLER_BODY = 16 * 1024 * 1024;

// Bytes a peer may have buffered ahead of the request being served (pipelined requests,
// or anything else): past this its input is no longer read until they are served.
static const size_t MAX_PIPELINED_BYTES = 64 * 1024;

// A next pipelined request is started only while at most this much output waits to be
// sent, so a peer that reads nothing cannot make the replies pile up in memory.
static const size_t MAX_QUEUED_REPLY_BYTES = 256 * 1024;

// A request head must be whole this many seconds after its first byte was taken in;
// otherwise the connection closes. The idle limit restarts with every byte, so without
// this a peer sending a byte now and then would keep its connection for ever.
static const int64_t REQUEST_HEAD_SECONDS = 30;

// Once its head is taken, a request body must keep arriving at an average of at least
// MIN_BODY_BYTES_PER_SECOND after a grace of BODY_GRACE_SECONDS; otherwise the connection
// closes. Like a head, a body trickling in would otherwise hold its connection, and a
// program behind it, for as long as the peer likes.
static const int64_t BODY_GRACE_SECONDS = 30;
static const int64_t MIN_BODY_BYTES_PER_SECOND = 512;

// Takes in what the client's recv_buf holds now: the head once it is complete (refusals
// answered, the request routed), then the body for the request's endpoint; kept-alive
// requests that follow in the buffer are served in turn, in a loop. Does nothing while
// the connection is to close and no request is open.
void handle_request_bytes(HttpConnection* hc);

// True while the peer is ahead of what is served: more than MAX_PIPELINED_BYTES wait
// behind the open request's body, or no request is open and replies wait unsent.
bool intake_is_backed_up(const HttpConnection* hc);

// Holds the client's input (CONN_HOLD_INPUT) while intake_is_backed_up, and releases it
// once not (for a CGI or proxy request the relay's pacing releases it). Called after
// intake and on every poll pass; a datagram and a WebSocket are left alone.
void pace_request_input(HttpConnection* hc);

// Starts the requests that wait in recv_buf behind output that has since been sent. The
// dispatcher calls it on every poll pass; it does nothing while a request is open.
void resume_request_bytes(HttpConnection* hc);

// 1 when the head being awaited began more than REQUEST_HEAD_SECONDS before `now` (the
// poll pass's time) and is still not whole; else 0.
int head_is_overdue(const HttpConnection* hc, int64_t now);

// The time after which a body on `clock` is late once `received` of its bytes have come:
// its start, the time its input was held, the grace, and the time the bytes buy at the
// least rate.
int64_t body_deadline(const BodyClock* clock, int64_t received);

// Brings the clock up to the poll pass at `now` (seconds since 1970), starting it on its
// first call; `held` says whether the client's input is held at this pass. The time since
// the last pass counts as held when the input was held at either pass.
void body_clock_tick(BodyClock* clock, int64_t now, int held);

// 1 when the request's body is awaited and later than body_deadline at `now` (the poll
// pass's time); else 0. Keeps the body's clock: called once per poll pass.
int body_is_overdue(HttpConnection* hc, int64_t now);

// Closes a connection whose peer ended its input in the middle of a request body that the
// handler or a program waits for: the body can never be whole. Called on every poll pass.
void check_ended_input(HttpConnection* hc);

// The buffered bytes of the current request's body (all of them on a WebSocket); the
// bytes after them belong to the next request and are never offered as body.
size_t buffered_body_length(const HttpConnection* hc);

// The one account of the current request's body still to arrive: what the head
// announced, less what has come. Negative when bytes beyond the body (the next request)
// have come; 0 between requests and on a WebSocket, whose frames are not a body.
int64_t body_to_come(const HttpConnection* hc);

// content_len for a byte count: counts past 32 bits show as the largest value.
uint32_t clamp_content_len(size_t n);

// Finds, copies and parses the head once per request; the outcome is in head_length
// (> 0 the head's length, 0 incomplete, < 0 the negated refusal status). The head's
// bytes leave recv_buf; request_copy holds them.
void take_request_head(HttpConnection* hc);

// Queues "HTTP/1.1 100 Continue" when the request's Expect header is "100-continue".
void send_continue(HttpConnection* hc);

// Serves one datagram (the poll loop's temporary record) as one whole request; every
// reply goes back to the sender at once. The datagram's storage stays the poll loop's.
void handle_datagram_request(NetConnection* conn);
