// Compiled as kernel-client code, so these calls bind to the kernel copy of
// the label reader; the test itself builds labels with the user-space library.
#include "common/zrlabel.h"
#include "tests/fsmlib/kern_label_calls.h"

uint8_t *kern_extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize)
{
    return extract_zrlabel(buffer, buflen, blocksize);
}

uint32_t kern_do_sum(const void *buff, long bytes) { return do_sum(buff, bytes); }

int kern_ucs2cmp(const uint8_t *ucs, const char *ascii, int n) { return ucs2cmp(ucs, ascii, n); }
