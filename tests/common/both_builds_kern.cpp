// Compiled as kernel-client code (ZR_KERNEL_BUILD) inside a program that also
// holds the user-space copy of the lists and checksums.
#include "common/zrcrc.h"
#include "common/zrlist.h"

void KernAppendTwice(ListHdr_t *a, ListHdr_t *b, Link_t *node)
{
    AppendNode(a, node);
    AppendNode(b, node);  // already on a: the kernel copy panics
}

uint32_t KernCrc32(const void *buf, long len) { return Crc32(buf, len); }

uint32_t KernCrc32c(uint32_t reg, const void *buf, size_t len) { return calculate_crc32c(reg, buf, len); }
