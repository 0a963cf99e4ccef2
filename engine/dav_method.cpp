// Which requests are WebDAV requests: they take dav_root as their root and go to the
// WebDAV service instead of the file decision.
#include <cstring>

#include "engine/http_records.h"
#include "engine/webdav.h"

int is_dav_method(const HttpConnection* hc)
{
    static const char* const DAV_METHODS[] = {"PUT", "DELETE", "MKCOL", "PROPFIND"};
    const char* method = hc->request_info.request_method;
    if (method == nullptr)
        return 0;
    for (const char* dav : DAV_METHODS)
        if (strcmp(method, dav) == 0)
            return 1;
    return 0;
}
