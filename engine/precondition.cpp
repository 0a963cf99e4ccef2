#include "engine/precondition.h"

#include <cstring>

#include "engine/entity_tag.h"
#include "engine/http_date.h"
#include "engine/http_records.h"
#include "engine/text_helpers.h"

namespace {

enum TagMatch { TAGS_ABSENT, TAGS_MATCH, TAGS_DIFFER };

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

bool is_weak_tag(const char* tag)
{
    return tag[0] == 'W' && tag[1] == '/';
}

// An entity-tag at p: an optional "W/" (exact case, RFC 9110 8.8.3) and a quoted
// opaque tag. Result: the byte after the closing quote, or null when malformed; *tag and
// *tag_length name the opaque tag, quotes included.
const char* scan_entity_tag(const char* p, bool* weak, const char** tag, size_t* tag_length)
{
    *weak = is_weak_tag(p);
    if (*weak)
        p += 2;
    if (*p != '"')
        return nullptr;
    const char* close = strchr(p + 1, '"');
    if (close == nullptr)
        return nullptr;
    *tag = p;
    *tag_length = static_cast<size_t>(close - p) + 1;
    return close + 1;
}

// The opaque tags are compared ignoring letter case: the engine's own tags are lower-case
// hex and digits, so no two of them differ in case alone, and a client that changed the
// case of one still names the same file.
bool same_opaque_tag(const char* tag, size_t tag_length, const char* own)
{
    return strlen(own) == tag_length && compare_nocase_n(tag, own, tag_length) == 0;
}

// The resource may still be written again within its second: its own tag is unsettled,
// and neither the tag nor the time tells its version from one written later.
bool is_unsettled(const ResourceState* resource)
{
    return resource->exists && is_unsettled_entity_tag(resource->etag);
}

// How the members of a tag list are compared with the resource's own tag.
struct TagComparison {
    bool weak;           // a weak tag on either side may match (RFC 9110 8.8.3.2)
    bool doubt_matches;  // the answer while the resource is unsettled
};

// One line of If-Match or If-None-Match: "*", or a comma list of entity-tags (empty
// members allowed, RFC 9110 5.6.1). A malformed member ends the walk as a mismatch, so
// that a write guarded by a text the server cannot read is refused rather than done.
// A member that names an unsettled tag cannot tell whether the client's version is the
// current one or one written earlier in the same second: it matches only when
// `doubt_matches`, the caller's answer that neither lets a write through nor keeps a
// stale copy.
bool line_matches(const char* value, const ResourceState* resource, TagComparison comparison)
{
    const char* p = skip_blanks(value);
    if (*p == '*' && *skip_blanks(p + 1) == '\0')
        return resource->exists != 0;
    const char* own = resource->exists ? resource->etag : nullptr;
    const bool own_weak = own != nullptr && is_weak_tag(own);
    if (own_weak)
        own += 2;
    while (*p != '\0') {
        if (*p == ',' || is_blank(*p)) {
            ++p;
            continue;
        }
        bool weak = false;
        const char* tag = nullptr;
        size_t tag_length = 0;
        p = scan_entity_tag(p, &weak, &tag, &tag_length);
        if (p == nullptr)
            return false;
        if (own != nullptr && same_opaque_tag(tag, tag_length, own)) {
            if (is_unsettled(resource))
                return comparison.doubt_matches;
            if (comparison.weak || (!weak && !own_weak))
                return true;
        }
        p = skip_blanks(p);
        if (*p != ',' && *p != '\0')
            return false;
    }
    return false;
}

// A list field may come on several lines; it matches when any of them does.
TagMatch tags_match(const RequestInfo* request, const char* name, const ResourceState* resource,
                    TagComparison comparison)
{
    TagMatch result = TAGS_ABSENT;
    int count = request->num_headers < MAX_REQUEST_HEADERS ? request->num_headers : MAX_REQUEST_HEADERS;
    for (int i = 0; i < count; ++i) {
        const HeaderField& h = request->headers[i];
        if (h.name == nullptr || h.value == nullptr || compare_nocase(h.name, name) != 0)
            continue;
        if (line_matches(h.value, resource, comparison))
            return TAGS_MATCH;
        result = TAGS_DIFFER;
    }
    return result;
}

// The time a date field names, or 0 when the field is absent, is no date, or there is
// no representation or no date of it to compare with: the condition is then left out
// (RFC 9110 13.1.3, 13.1.4).
int64_t condition_date(const RequestInfo* request, const char* name, const ResourceState* resource)
{
    if (!resource->exists || !resource->dated)
        return 0;
    return parse_http_date(find_header(request, name));
}

bool reads_only(const RequestInfo* request)
{
    const char* method = request->request_method;
    return method != nullptr && (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0);
}

}  // namespace

PreconditionResult evaluate_preconditions(const RequestInfo* request, const ResourceState* resource)
{
    // Steps 1 and 2: the client's own version must still be the current one. A strong
    // comparison: a tag that cannot tell versions apart never passes it, and neither
    // does a date while the resource's second lasts.
    switch (tags_match(request, "If-Match", resource, {false, false})) {
    case TAGS_DIFFER:
        return PRECONDITION_FAILED;
    case TAGS_MATCH:
        break;
    case TAGS_ABSENT: {
        const int64_t since = condition_date(request, "If-Unmodified-Since", resource);
        if (since != 0 && (resource->mtime > since || is_unsettled(resource)))
            return PRECONDITION_FAILED;
        break;
    }
    }
    // Steps 3 and 4: a copy the client already holds. If-None-Match, when present,
    // decides alone: a stale tag must not be overridden by a date that happens to be
    // recent. A weak comparison, so that a tag a compressing proxy marked weak still
    // names its version; a doubtful match sends a read the whole resource and refuses a
    // write.
    const bool read = reads_only(request);
    switch (tags_match(request, "If-None-Match", resource, {true, !read})) {
    case TAGS_MATCH:
        return read ? PRECONDITION_NOT_MODIFIED : PRECONDITION_FAILED;
    case TAGS_DIFFER:
        break;
    case TAGS_ABSENT:
        if (read) {
            // A date later than the server's clock is no date this server gave out: one
            // a client made from its own clock, running ahead, would have every change
            // until then answered "not modified". A file dated ahead of the clock is
            // asked about with its own Last-Modified, which stands.
            const int64_t since = condition_date(request, "If-Modified-Since", resource);
            const bool valid = since <= resource->now || since == resource->mtime;
            if (since != 0 && valid && resource->mtime <= since && !is_unsettled(resource))
                return PRECONDITION_NOT_MODIFIED;
        }
        break;
    }
    return PRECONDITION_PROCEED;
}

int if_range_holds(const char* if_range, const ResourceState* resource)
{
    if (if_range == nullptr)
        return 1;
    if (!resource->exists || is_unsettled(resource))
        return 0;
    const char* p = skip_blanks(if_range);
    if (*p == '"' || is_weak_tag(p)) {
        bool weak = false;
        const char* tag = nullptr;
        size_t tag_length = 0;
        p = scan_entity_tag(p, &weak, &tag, &tag_length);
        if (p == nullptr || weak || *skip_blanks(p) != '\0')
            return 0;
        return same_opaque_tag(tag, tag_length, resource->etag) ? 1 : 0;
    }
    const int64_t date = parse_http_date(p);
    return date != 0 && date == resource->mtime ? 1 : 0;
}
