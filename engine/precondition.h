// Conditional requests (RFC 9110 section 13): If-Match, If-Unmodified-Since,
// If-None-Match and If-Modified-Since weighed against a resource's entity tag and time,
// and If-Range for a ranged GET. Pure: reads the request's header fields only; safe on
// any thread.
#pragma once

#include <cstdint>

struct RequestInfo;

// What a request's preconditions are weighed against: the resource as it is now.
// An unsettled own tag (is_unsettled_entity_tag) marks a resource that may still be
// written again within its second: neither its tag nor its time can tell its version
// from one written later in that second, so no tag or date condition passes on it.
struct ResourceState {
    int exists;          // 0: there is no current representation (a PUT or MKCOL creates it)
    const char* etag;    // the resource's own tag as it is sent, quotes included; read only when exists
    int64_t mtime;       // seconds since 1970; read only when exists and dated
    int dated;           // 0: the representation has no modification date (a page made
                         // afresh for each request); the date conditions are left out
    int64_t now;         // the server's clock, seconds since 1970, as the tag was made
};

enum PreconditionResult {
    PRECONDITION_PROCEED = 0,         // go on with the method
    PRECONDITION_NOT_MODIFIED = 304,  // GET or HEAD: the client's copy is current
    PRECONDITION_FAILED = 412,        // the method must not be applied
};

// Weighs the request's conditions in the order of RFC 9110 13.2.2: If-Match (strong
// comparison; "*" for any current representation), else If-Unmodified-Since; then
// If-None-Match (weak comparison), a match giving 304 to GET and HEAD and 412 to every
// other method, else, on GET and HEAD only, If-Modified-Since. A list field may be split
// over several lines; a date field is read from its first line, in any of the three HTTP
// date forms, and a text that is no date leaves its condition out, as does an
// If-Modified-Since later than the server's clock other than the resource's own time
// (one dated ahead of the clock). Where the validators
// cannot tell (the resource's own tag is unsettled), the answer is the safe one:
// If-Match naming it and If-Unmodified-Since fail, If-None-Match naming it gives a read
// no 304 and a write 412, and If-Modified-Since gives no 304.
PreconditionResult evaluate_preconditions(const RequestInfo* request, const ResourceState* resource);

// 1 when a Range may be served: no If-Range, or one naming the resource's current strong
// tag or exactly its modification time, the resource's tag being settled. A weak tag,
// another tag or date, or a text that is neither gives 0: the client's partial copy may
// be of another version, so the whole representation must go instead of a part of it
// (RFC 9110 13.1.5).
int if_range_holds(const char* if_range, const ResourceState* resource);
