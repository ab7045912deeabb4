// What the file operations call in parts not built yet: file locks. Each
// is a weak definition in its simplest safe form; the owner's definition
// replaces it.
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/zrnsops.h"

#define ZR_STANDIN __attribute__((weak))

// A lock no other client would see is refused rather than granted.
ZR_STANDIN ZrError_t ZrShFlockOp(linuxif_file_lock *, zrnode_t *, int, int, uint64_t) { return ZR_ENOTSUPP; }
