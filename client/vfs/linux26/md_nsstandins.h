// What the entry points need from the namespace operations that is not
// declared with them yet: the platform node context a lookup stamps, and
// the truncation of a node.
#pragma once
#include <cstdint>
#include "client/vfs/zrnsops.h"

struct ZrOsNodeCtx {
    uint64_t d_time;      // the directory stamp, widened without sign
};

// Cuts or extends a node to f_size (flags: 0x1 sparse files, 0x2 from an
// attribute change, 0x4 preallocation); *f_filelocked tells whether the
// caller still holds the node lock.
[[nodiscard]] ZrError_t ZrFileTruncate(zrnode_t *f_zrp, uint64_t f_size, struct _ZrCred *f_credp, int f_flags,
                                       int *f_filelocked);
