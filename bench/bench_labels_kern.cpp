// Compiled as kernel-client code, so this call binds to the kernel build of
// the label reader (slicing-by-8 CRC-32), measured beside the user-space one.
#include "common/zrlabel.h"

uint8_t *kern_extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize)
{
    return extract_zrlabel(buffer, buflen, blocksize);
}
