// What both groups of wrappers share: issuing one request and the name
// checks.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>
#include "libutil/zrioctl.h"

namespace zrapi {

// The errno of a failed call. A failure that left none is still a failure.
inline int failed(void)
{
    int e = errno;
    return e != 0 ? e : EIO;
}

// One request on fd with the record at rec (null: none): 0 or the errno.
inline int issue(int fd, uint32_t request, void *rec)
{
    return ZrIoctl(fd, request, rec) == 0 ? 0 : failed();
}

// A caller's name checked against a record field of `field` bytes: it must
// end inside it. 0, EINVAL for none, or ENAMETOOLONG.
inline int check_name(const char *name, size_t field)
{
    if (name == nullptr)
        return EINVAL;
    return strnlen(name, field) < field ? 0 : ENAMETOOLONG;
}

// A name checked with check_name copied with its terminator.
inline void put_name(char *field, const char *name) { memcpy(field, name, strlen(name) + 1); }

// A name coming back in a field of `field` bytes into a caller's buffer of
// `cap` bytes: cut to fit and always terminated.
inline void take_name(char *dst, size_t cap, const char *field, size_t field_size)
{
    size_t n = strnlen(field, field_size);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, field, n);
    dst[n] = 0;
}

// The address of a caller's buffer as a record carries it.
inline uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace zrapi
