// What the namespace operations call in code not built yet, each in its
// simplest safe form (see sh_nsutil.h).
#include "client/vfs/shared/sh_nsutil.h"

#define ZR_STANDIN __attribute__((weak))

// Without the buffer cache no data is cached: nothing to discard.
ZR_STANDIN ZrError_t zrTossFileRange(zrnode_t *, uint64_t, int *, int) { return ZR_OK; }
