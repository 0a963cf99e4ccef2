/*
 * Finds the content type for a path from its extension. lookup_mime_type first walks the server's
 * extra_mime_types list and takes the first "ext=type" item whose ext ends the path. Only when
 * none does it ask builtin_mime_type, which scans the constant table below up to its null row.
 * Results point into option text or constants, so nothing is allocated or freed.
 */
#include "engine/mime_types.h"

#include <cstring>

#include "engine/http_server.h"

// sizeof on a string literal counts its NUL, so ".html" gets length 5; the macro needs a literal,
// not a pointer.
#define MIME_ROW(ext, type) {ext, sizeof(ext) - 1, type}

// New rows go before the null row, which ends every scan.
const MimeRow builtin_mime_types[] = {
    MIME_ROW(".html", "text/html"),
    MIME_ROW(".htm", "text/html"),
    MIME_ROW(".shtm", "text/html"),
    MIME_ROW(".shtml", "text/html"),
    MIME_ROW(".css", "text/css"),
    MIME_ROW(".js", "application/javascript"),
    MIME_ROW(".ico", "image/x-icon"),
    MIME_ROW(".gif", "image/gif"),
    MIME_ROW(".jpg", "image/jpeg"),
    MIME_ROW(".jpeg", "image/jpeg"),
    MIME_ROW(".png", "image/png"),
    MIME_ROW(".svg", "image/svg+xml"),
    MIME_ROW(".txt", "text/plain"),
    MIME_ROW(".torrent", "application/x-bittorrent"),
    MIME_ROW(".wav", "audio/x-wav"),
    MIME_ROW(".mp3", "audio/x-mp3"),
    MIME_ROW(".mid", "audio/mid"),
    MIME_ROW(".m3u", "audio/x-mpegurl"),
    MIME_ROW(".ogg", "application/ogg"),
    MIME_ROW(".ram", "audio/x-pn-realaudio"),
    MIME_ROW(".xml", "text/xml"),
    MIME_ROW(".json", "application/json"),
    MIME_ROW(".xslt", "application/xml"),
    MIME_ROW(".xsl", "application/xml"),
    MIME_ROW(".ra", "audio/x-pn-realaudio"),
    MIME_ROW(".doc", "application/msword"),
    MIME_ROW(".exe", "application/octet-stream"),
    MIME_ROW(".zip", "application/x-zip-compressed"),
    MIME_ROW(".xls", "application/excel"),
    MIME_ROW(".tgz", "application/x-tar-gz"),
    MIME_ROW(".tar", "application/x-tar"),
    MIME_ROW(".gz", "application/x-gunzip"),
    MIME_ROW(".arj", "application/x-arj-compressed"),
    MIME_ROW(".rar", "application/x-rar-compressed"),
    MIME_ROW(".rtf", "application/rtf"),
    MIME_ROW(".pdf", "application/pdf"),
    MIME_ROW(".swf", "application/x-shockwave-flash"),
    MIME_ROW(".mpg", "video/mpeg"),
    MIME_ROW(".webm", "video/webm"),
    MIME_ROW(".mpeg", "video/mpeg"),
    MIME_ROW(".mov", "video/quicktime"),
    MIME_ROW(".mp4", "video/mp4"),
    MIME_ROW(".m4v", "video/x-m4v"),
    MIME_ROW(".asf", "video/x-ms-asf"),
    MIME_ROW(".avi", "video/x-msvideo"),
    MIME_ROW(".bmp", "image/bmp"),
    MIME_ROW(".ttf", "application/x-font-ttf"),
    {nullptr, 0, nullptr},
};

#undef MIME_ROW

const char* builtin_mime_type(const char* path, const char* default_type)
{
    // Every extension is a dot and letters: only one as long as the path's own (from its
    // last dot) can be its end, so a lookup costs about a test per row. A path that is
    // nothing but its extension has none.
    const char* dot = strrchr(path, '.');
    // "/a.d/readme" finds ".d/readme", which no row has, and gets default_type; ".html" alone has
    // its dot at the start and gets default_type too.
    if (dot == nullptr || dot == path)
        return default_type;
    const size_t path_extension_len = strlen(dot);
    // The length test skips most rows cheaply. The length includes the dot, so "A.JPEG" meets only
    // five-byte rows such as ".jpeg".
    for (const MimeRow* row = builtin_mime_types; row->extension != nullptr; ++row) {
        if (row->extension_len == path_extension_len && compare_nocase(dot, row->extension) == 0)
            return row->type;
    }
    return default_type;
}

void lookup_mime_type(const HttpServer* server, const char* path, TextSpan* type)
{
    // static, so the returned pointer stays valid after the call.
    static const char DEFAULT_TYPE[] = "text/plain";
    const size_t path_len = strlen(path);
    const char* list = server != nullptr ? server->options[OPTION_EXTRA_MIME_TYPES] : nullptr;
    TextSpan ext, value;
    while (list != nullptr && (list = next_list_item(list, &ext, &value)) != nullptr) {
        // ext is a plain suffix, so without a leading dot "gz" also ends "x.tgz". The length test
        // keeps path + path_len - ext.length inside the path, and an item whose value.text is null
        // is passed over.
        if (ext.length <= path_len && value.text != nullptr &&
            compare_nocase_n(path + path_len - ext.length, ext.text, ext.length) == 0) {
            *type = value;
            return;
        }
    }
    type->text = builtin_mime_type(path, DEFAULT_TYPE);
    type->length = strlen(type->text);
}
