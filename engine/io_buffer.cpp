// Growable byte buffers of the connection records. They grow to exactly the size needed
// and shrink only when asked, so a long-lived connection keeps its largest block unless
// its upper layer gives it back.
#include "engine/socket_layer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

size_t buffer_append(IoBuffer* buf, const void* bytes, size_t n)
{
    if (n == 0)
        return 0;
    // Checked before any arithmetic: a wrapped sum would pass the fits-test below and
    // copy past the block.
    if (buf->length > SIZE_MAX - n)
        return 0;
    size_t needed = buf->length + n;
    if (needed > buf->capacity) {
        char* grown = static_cast<char*>(std::realloc(buf->data, needed));
        if (grown == nullptr)
            return 0;
        buf->data = grown;
        buf->capacity = needed;
    }
    std::memcpy(buf->data + buf->length, bytes, n);
    buf->length = needed;
    return n;
}

void buffer_consume(IoBuffer* buf, size_t n)
{
    if (n == 0 || n > buf->length)
        return;
    std::memmove(buf->data, buf->data + n, buf->length - n);
    buf->length -= n;
}

void buffer_shrink(IoBuffer* buf, size_t keep)
{
    if (buf->capacity <= keep || buf->length > keep)
        return;
    if (buf->length == 0) {
        std::free(buf->data);
        buf->data = nullptr;
        buf->capacity = 0;
        return;
    }
    // A failed shrink leaves the block as it was, which is still a valid buffer.
    char* smaller = static_cast<char*>(std::realloc(buf->data, buf->length));
    if (smaller == nullptr)
        return;
    buf->data = smaller;
    buf->capacity = buf->length;
}
