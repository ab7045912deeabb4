// What the namespace operations call in code not built yet, each in its
// simplest safe form (see sh_nsutil.h).
#include "client/vfs/shared/sh_nsutil.h"

#define ZR_STANDIN __attribute__((weak))

// Without real-time I/O no rate is ever reserved through a file.
ZR_STANDIN ZrError_t ClearRtio(MountInfo_t *, int32_t, int32_t) { return ZR_OK; }
ZR_STANDIN ZrError_t ClearRtioDmon(MountInfo_t *, int32_t, int32_t) { return ZR_OK; }
ZR_STANDIN ZrError_t ZrFileTruncate(zrnode_t *f_zrp, uint64_t f_size, ZrCred_t *, int, int *f_filelocked)
{
    if (f_size != 0)
        return ZR_ENOTSUPP;
    ZrError_t err = zrTossFileRange(f_zrp, 0, f_filelocked, 0);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    if (f_zrp->zr_attr.size != 0) {
        f_zrp->zr_attr.size = 0;
        f_zrp->zr_flags |= ZR_SIZE_DIRTY;
        f_zrp->zr_flags2 |= ZR_SIZE_CHANGE;
        (void)UpdateTimestamps(f_zrp, ZR_AT_MTIME | ZR_AT_CTIME);
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return ZR_OK;
}
