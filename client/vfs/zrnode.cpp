// Node references and the node lock.
#include "client/vfs/zrnode.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"

// Counts the holds on a node and lets a caller trade its lookup reference for the node lock. The
// count and the dead mark change under zr_spinlock, so LockZrnode can test for a dead node and
// drop the reference in one critical section.
extern ModuleLogInfo_t zrrefcnt_log;
extern ModuleLogInfo_t zrsubr_log;

namespace {
const char zr_srcfile[] = "client/vfs/zrsubr";
} // namespace

void ZrHoldZrp(zrnode_t *f_zrp, int f_caller_locked, const char *f_filename, int f_linenum)
{
    linuxif_irqflags_t fl = 0;
    if (!f_caller_locked)
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    int32_t before = f_zrp->zr_refcnt++;
    ZRTRACE(zrrefcnt_log, 0x4, "ZR_HOLD @ line # %d in <%s> zrp 0x%p opencnt %d refcnt %d -> %d\n", f_linenum,
            f_filename, static_cast<void *>(f_zrp), f_zrp->zr_opencnt, before, f_zrp->zr_refcnt);
    if (!f_caller_locked)
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

void ZrReleZrp(zrnode_t *f_zrp, int f_caller_locked, const char *f_filename, int f_linenum)
{
    linuxif_irqflags_t fl = 0;
    if (!f_caller_locked)
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    ZR_KASSERT(f_zrp->zr_refcnt > 0);
    int32_t before = f_zrp->zr_refcnt--;
    // True only for a dying node not yet dead: flags 0x4 become 0x6 as the count goes from 1 to 0.
    // Without ZR_DYING a node may rest at zero.
    if (f_zrp->zr_refcnt == 0 && (f_zrp->zr_flags & (ZR_DYING | ZR_DEAD)) == ZR_DYING)
        f_zrp->zr_flags |= ZR_DEAD;
    ZRTRACE(zrrefcnt_log, 0x4, "ZR_RELE @ line # %d in <%s> zrp 0x%p opencnt %d refcnt %d -> %d\n", f_linenum,
            f_filename, static_cast<void *>(f_zrp), f_zrp->zr_opencnt, before, f_zrp->zr_refcnt);
    if (!f_caller_locked)
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

ZrError_t LockZrnode(zrnode_t *f_zrp, uint32_t *f_reqlockmode)
{
    ZR_KASSERT(!(*f_reqlockmode & NO_ACCESS));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // Attributes still to be fetched need the write lock.
    bool rd = (f_zrp->zr_flags & ZRATTR_CACHED) && (*f_reqlockmode & READ_ACCESS);
    // The node lock precedes zr_spinlock in the lock order, so this is dropped before waiting; the
    // node can die meanwhile, hence the later ZR_DEAD test.
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    ZrError_t err = rd ? zrAcqReadLock(&f_zrp->zr_rwlock, 0) : zrAcqWriteLock(&f_zrp->zr_rwlock, 0);
    // On this failure, as for a dead node, the caller still owns its reference.
    if (err != ZR_OK) {
        ZRTRACE(zrsubr_log, 0x10, "LockZrnode: zrp 0x%p lock error %d\n", static_cast<void *>(f_zrp), err);
        return err;
    }
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    if (f_zrp->zr_flags & ZR_DEAD) {
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        zrRelLock(&f_zrp->zr_rwlock);
        return ZR_EGENERIC;
    }
    *f_reqlockmode |= LOCKED_ACCESS;
    // The 1 says zr_spinlock is already held; taking it again would deadlock.
    ZrReleZrp(f_zrp, 1, zr_srcfile, __LINE__);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return ZR_OK;
}
