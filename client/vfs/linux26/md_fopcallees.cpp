// What the file operations call in parts not built yet: open and close at
// the manager, flush, control requests, file locks, staging and truncation.
// Each is a weak definition in its simplest safe form; the owner's
// definition replaces it.
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/zrnsops.h"

#define ZR_STANDIN __attribute__((weak))

// Without the manager's open and close the node is used as it is.
ZR_STANDIN ZrError_t open_zrp(zrnode_t *, int, struct _ZrCred *) { return ZR_OK; }
ZR_STANDIN ZrError_t close_zrp(zrnode_t *, struct _ZrCred *, int) { return ZR_OK; }
// Direct transfers are on the disks when they return: nothing to flush.
ZR_STANDIN ZrError_t ZrFileFlush(zrnode_t *, int) { return ZR_OK; }
// No control request is known.
ZR_STANDIN ZrError_t ZrShFcntl(zrnode_t *, unsigned int, unsigned long, linuxif_file *, ZrCred_t *)
{
    return ZR_ENOTSUPP;
}
// A lock no other client would see is refused rather than granted.
ZR_STANDIN ZrError_t ZrShFlockOp(linuxif_file_lock *, zrnode_t *, int, int, uint64_t) { return ZR_ENOTSUPP; }
// No data-management application: nothing to stage.
ZR_STANDIN ZrError_t prefetch_file(zrnode_t *, struct _ZrCred *) { return ZR_OK; }
ZR_STANDIN ZrError_t ZrFileTruncate(zrnode_t *, uint64_t, struct _ZrCred *, int, int *) { return ZR_ENOTSUPP; }
