// Weak stand-in for the runtime library's CRC-32 until the checksums land;
// the real definition replaces it at link time. Built only while
// libutil/crc32.cpp does not exist.
#include "fsmlib/crc_local.h"

__attribute__((weak)) uint32_t Crc32(const void *buf, long len)
{
    if (len < 1)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t c = 0xFFFFFFFFu;
    for (long i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}
