// Compiled with the kernel client's flags only: the byte codec and the
// message header must build without exceptions, RTTI or the standard
// containers.
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"

int kernel_headers_roundtrip(uint8_t *b, size_t n)
{
    zrfsmsg_t h = {};
    h.length = 24;
    if (zrfsmsg_encode(&h, b, n) != ZRFSMSG_OK)
        return -1;
    zrfsmsg_t back;
    return zrfsmsg_decode(b, n, &back) == ZRFSMSG_OK ? static_cast<int>(back.length) : -1;
}
