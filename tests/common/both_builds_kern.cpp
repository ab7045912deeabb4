// Compiled as kernel-client code (ZR_KERNEL_BUILD) inside a program that also
// holds the user-space copy of the lists.
#include "common/zrlist.h"

void KernAppendTwice(ListHdr_t *a, ListHdr_t *b, Link_t *node)
{
    AppendNode(a, node);
    AppendNode(b, node);  // already on a: the kernel copy panics
}
