// Finding, splitting and checking a request head. Pure functions: bytes in, fields out,
// no I/O and no allocation, so tests and fuzzers drive them directly. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct RequestInfo;

// Largest request head taken, counted through its blank line; a longer one, complete or
// not, is refused with 413.
static const size_t MAX_HEAD_SIZE = 16384;

// Looks for the end of a request head in bytes[0, n): the first LF followed by LF or by
// CR LF. Resumes at *scanned and advances it, so a caller that appends bytes and calls
// again never rescans what was already looked at (start with *scanned = 0).
// Result: the head's length through its blank line; 0 when more bytes are needed; or a
// refusal as the negated HTTP status: -400 for a control byte (anything below 0x20 but
// tab, CR and LF, or 0x7F) or a CR not followed by LF, -413 when no head ends within
// MAX_HEAD_SIZE bytes.
int scan_request_head(const char* bytes, size_t n, size_t* scanned);

// The same rule from the first byte, without a size limit (a CGI program's header
// block, a reply head). Result: the length, 0 incomplete, -1 malformed.
int request_head_length(const char* bytes, size_t n);

// Splits a head of len bytes in place (separators overwritten with NULs) into the
// request's method, uri, http_version, query_string and headers; the uri is
// percent-decoded and cleaned. Accepts a request line with one of the nine methods and
// an "HTTP/" protocol token, or a reply status line (its status into status_code). The
// texts point into `head`, which must outlive their use.
// Result: len, or a refusal as the negated HTTP status: -400 for a malformed line, a
// decoded control byte in the target, or a malformed header line (see
// parse_header_lines); -431 for more than
// MAX_REQUEST_HEADERS header lines.
int parse_request_head(char* head, int len, RequestInfo* request);

// Takes the header lines at *cursor (NUL-terminated text; advanced past what was taken)
// into the request's headers: the name is the token before the line's first ':', the
// value the rest of the line without the spaces and tabs around it.
// Result: 0; 400 when a line's name is not a token ending right at its colon (a space
// before the colon, no colon, a folded continuation line, a line starting with ':'),
// such a line left out and the rest still taken; 431 when more than
// MAX_REQUEST_HEADERS lines are present, the first MAX_REQUEST_HEADERS taken.
int parse_header_lines(char** cursor, RequestInfo* request);

// Collapses runs of '/' or '\' and resolves "." and ".." segments as RFC 3986 (5.2.4)
// does, in place; ".." never climbs above the first separator. "//a/./b/../c" becomes
// "/a/c"; "/a/b/.." becomes "/a/"; "/.." becomes "/".
void clean_uri(char* uri);

// 1 for GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND or MKCOL (exact case).
int is_known_method(const char* method);

// 1 when the uri begins with '/', is "*", begins with "http" in any case (an absolute
// URI), or has the host:port form; else 0.
int is_acceptable_uri(const char* uri);

// The Content-Length of a parsed request into *length (0 without the header).
// Result: 1; 0 when a value is not all digits, does not fit in 63 bits, or two values
// disagree: a framing that is not certain must not be guessed at.
int parse_content_length(const RequestInfo* request, int64_t* length);

// Checks a parsed request head before it is served. Result: 0 to serve it, else the
// refusal status: 505 for a reply status line or a version other than 1.0 and 1.1; 400
// for an unacceptable uri ("*" is for OPTIONS only, host:port for CONNECT only) and for
// more than one Host header; 501 for a Transfer-Encoding header, whose framing the engine
// does not read.
int check_request_head(const RequestInfo* request);
