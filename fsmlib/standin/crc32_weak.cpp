// Weak stand-in for the runtime library's CRC-32 until the checksums land;
// the real definition replaces it at link time. Built only while
// libutil/crc32.cpp does not exist.
#include "fsmlib/crc_local.h"

namespace {
struct Table {
    uint32_t t[256];
};
constexpr Table make_table()
{
    Table tab{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        tab.t[b] = c;
    }
    return tab;
}
constexpr Table kTable = make_table();
}  // namespace

__attribute__((weak)) uint32_t Crc32(const void *buf, long len)
{
    if (len < 1)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t c = 0xFFFFFFFFu;
    for (long i = 0; i < len; i++)
        c = kTable.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
