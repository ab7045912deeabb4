// Stand-in for what directory reading calls in the entry points, which are
// built later: their single-entry fill callback. A weak definition with the
// owner's contract in its simplest safe form (every entry refused); the
// owner's definition replaces it.
#include "client/vfs/zrdir.h"

__attribute__((weak)) int zrfs_filldir_one(void *, const char *, int, int64_t, uint64_t, unsigned) { return -1; }
