// Small helpers the policy library's files share.
#pragma once
#include <cstddef>

// Formats into a caller's message buffer; nothing when it has no room.
void qvpol_msg(char *buf, size_t sz, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Reads exactly size bytes from fd; false on a short read or an error.
bool qvpol_read_exact(int fd, char *buf, size_t size);

#include <cstdint>
#include "include/bytecodec.h"
// A 64-bit host-order (little-endian) field in a codec field list.
inline void qvpol_le64(ZrEncodeIO &io, uint64_t v)
{
    io.le32(static_cast<uint32_t>(v));
    io.le32(static_cast<uint32_t>(v >> 32));
}
inline void qvpol_le64(ZrDecodeIO &io, uint64_t &v)
{
    uint32_t lo = 0, hi = 0;
    io.le32(lo);
    io.le32(hi);
    v = lo | static_cast<uint64_t>(hi) << 32;
}

// Files of a managed file system are opened and closed through the
// kernel-call seam (libutil/zrioctl.h), as the data-management library does.
int qvpol_open(const char *path, int flags);
int qvpol_close(int fd);
