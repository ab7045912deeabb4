// What the read/write core calls in parts not built yet (open and close at
// the manager, the buffered path, direct I/O, data-management events,
// fence posts, allocation checks), each in its simplest safe form: no data
// is claimed moved, no event is sent, nothing is allocated.
#include "client/vfs/zrrw.h"

#define ZR_STANDIN __attribute__((weak))

// Open and close bookkeeping only: the node counts as open for the mode.
ZR_STANDIN ZrError_t ZrOpen(zrnode_t *f_zrp, uint32_t f_mode, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_opencnt += 1;
    f_zrp->zr_flags2 |= f_mode == WRITE_ACCESS ? ZR_WRITE_OPEN : ZR_READ_OPEN;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return ZR_OK;
}
ZR_STANDIN ZrError_t ZrClose(zrnode_t *f_zrp, uint32_t, int, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    if (f_zrp->zr_opencnt > 0 && --f_zrp->zr_opencnt == 0)
        f_zrp->zr_flags2 &= ~(ZR_READ_OPEN | ZR_WRITE_OPEN);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return ZR_OK;
}
// No transfer path yet: nothing moves, and the caller learns it.
ZR_STANDIN ZrError_t rwbufzrp(zrnode_t *, zr_uio_t *, uint32_t, int) { return ZR_EIO; }
ZR_STANDIN void rwbuf_check_throttle(MountInfo_t *) {}
ZR_STANDIN ZrError_t rwzrp_do_iov_dma(MountInfo_t *, zrnode_t *, zr_uio_t *, iovec_t *, uint32_t, uint32_t, uint64_t,
                                      int, uint32_t, void **, void **, uint32_t *, void **, int, int, uint64_t *,
                                      int64_t *)
{
    return ZR_EIO;
}
ZR_STANDIN ZrError_t AlignedIO_Pages(zrnode_t *, zr_uio_t *, int64_t, uint64_t, uint32_t) { return ZR_EIO; }
// Not mapped: the write keeps the block granularity.
ZR_STANDIN ZrError_t zrMapExtent(zrnode_t *, uint64_t, uint32_t, zrExtent_t **f_expp)
{
    *f_expp = nullptr;
    return ZR_ENOENT;
}
ZR_STANDIN ZrError_t rwzrp_events_generalized(MountInfo_t *, zrnode_t *, int, uint64_t, int64_t, int *, int,
                                              struct _ZrCred *)
{
    return ZR_OK;
}
ZR_STANDIN ZrError_t rwzrp_check_fenceposts(MountInfo_t *, zrnode_t *, uint64_t, uint64_t) { return ZR_OK; }
// Preallocation is an optimisation: none is made.
ZR_STANDIN ZrError_t VerifyAlloc(zrnode_t *, uint64_t, uint64_t, int, uint32_t, void *, void *, uint32_t)
{
    return ZR_OK;
}
