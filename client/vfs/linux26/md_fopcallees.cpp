// What the file operations call in parts not built yet: control requests
// and file locks. Each is a weak definition in its simplest safe form; the
// owner's definition replaces it.
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/zrnsops.h"

#define ZR_STANDIN __attribute__((weak))

// No control request is known.
ZR_STANDIN ZrError_t ZrShFcntl(zrnode_t *, unsigned int, unsigned long, linuxif_file *, ZrCred_t *)
{
    return ZR_ENOTSUPP;
}
// A lock no other client would see is refused rather than granted.
ZR_STANDIN ZrError_t ZrShFlockOp(linuxif_file_lock *, zrnode_t *, int, int, uint64_t) { return ZR_ENOTSUPP; }
