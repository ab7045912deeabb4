// The expandable text buffer: grows by a factor a bounded number of times,
// then keeps what fitted and refuses further text.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Holds formatted text in a heap buffer that is enlarged only when a write does not fit. ebprintf
// formats straight into the free tail, calls grow_expandable_buffer and formats again until the
// text fits or growth is refused. Refusal sets truncated, which ends writing for the life of the
// buffer, while the getters keep serving the text that fitted.
int initialize_expandable_buffer(expandable_buffer **obuf, size_t initial_size, int grow_factor, int grow_tries)
{
    *obuf = nullptr;
    expandable_buffer *b = (expandable_buffer *)cfg_calloc(1, sizeof *b);
    if (b == nullptr)
        return 12;
    b->string = (char *)cfg_calloc(1, initial_size);
    if (b->string == nullptr && initial_size != 0) {
        cfg_free(b);
        return 12;
    }
    b->size = initial_size;
    b->initial_size = initial_size;
    b->grow_factor = grow_factor;
    b->max_grow_tries = grow_tries;
    *obuf = b;
    return 0;
}

int grow_expandable_buffer(expandable_buffer *buf)
{
    if (buf == nullptr || buf->string == nullptr)
        return 22;
    // Only successful growths count. An initial size of 100 with factor 2 and 3 tries therefore
    // ends at 800 at most.
    if (buf->grow_tries >= buf->max_grow_tries)
        return 27;
    // A factor below 2 or a size that would wrap cannot make room.
    if (buf->grow_factor < 2 || buf->size > SIZE_MAX / (size_t)buf->grow_factor)
        return 27;
    size_t nsize = buf->size * (size_t)buf->grow_factor;
    char *n = (char *)cfg_realloc(buf->string, nsize);
    if (n == nullptr)
        return 12;
    // The added tail is cleared so that it starts out zeroed, like the first allocation.
    memset(n + buf->size, 0, nsize - buf->size);
    buf->string = n;
    buf->size = nsize;
    buf->grow_tries++;
    return 0;
}

// Returns 0 on success. The first failure returns its own code, and each later call returns 1.
int ebprintf(expandable_buffer *buf, const char *format, ...)
{
    if (buf == nullptr)
        return 22;
    if (buf->truncated)
        return 1;
    int rc;
    for (;;) {
        if (buf->string == nullptr || buf->size == 0) {
            rc = 22;
            break;
        }
        va_list ap;
        // The argument list is restarted on each pass because vsnprintf consumes it.
        va_start(ap, format);
        int n = vsnprintf(buf->string + buf->used, buf->size - buf->used, format, ap);
        va_end(ap);
        if (n < 0) {
            rc = 22;
            break;
        }
        // Strictly less, to leave room for the terminator. With size 8 and used 5, a 4-character
        // text needs 10 bytes, so the buffer grows and the text is formatted again from offset 5.
        if (buf->used + (size_t)n < buf->size) {
            buf->used += (size_t)n;
            return 0;
        }
        rc = grow_expandable_buffer(buf);
        if (rc != 0)
            break;
    }
    buf->truncated = 1;
    // The last attempt may have written a cut text past used. Measuring the string counts that
    // part in: in the example above, 2 characters fitted and used becomes 7.
    if (buf->string != nullptr && buf->size != 0)
        buf->used = strlen(buf->string);
    return rc;
}

size_t get_expandable_buffer_size(const expandable_buffer *buf) { return buf->used + 1; }

// Returns the full text length whatever was copied, so a result of size or more means a cut copy.
// With used 10 and size 4, 3 characters and a terminator are stored and 10 is returned.
size_t get_expandable_buffer_string(const expandable_buffer *buf, size_t size, char *string)
{
    if (size == 0)
        return buf->used;
    size_t n = buf->used < size - 1 ? buf->used : size - 1;
    memcpy(string, buf->string, n);
    string[n] = '\0';
    return buf->used;
}

int expandable_buffer_truncated(const expandable_buffer *buf) { return buf->truncated; }

void destroy_expandable_buffer(expandable_buffer *buf)
{
    if (buf == nullptr)
        return;
    cfg_free(buf->string);
    cfg_free(buf);
}
