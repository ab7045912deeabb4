// Small helpers the policy library's files share.
#pragma once
#include <cstddef>

// Formats into a caller's message buffer; nothing when it has no room.
void qvpol_msg(char *buf, size_t sz, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Reads exactly size bytes from fd; false on a short read or an error.
bool qvpol_read_exact(int fd, char *buf, size_t size);
