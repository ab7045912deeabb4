// Size changes of data files: shrink (cached data beyond the new end
// discarded, the hole punched at the manager by the discard), extend
// (optionally zeroing what is allocated in the gap), each after the
// data-management event the file system or the file asks for. The manager
// learns the size from the node's next attribute flush.
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_truncate";

constexpr uint32_t kDmEventTruncate = 1u << 18;
constexpr int kTruncZero = 0x1;          // dozero
constexpr int kTruncAllocSem = 0x2;      // the caller holds the inode's i_mutex and allocation semaphore
constexpr int kTruncPrealloc = 0x4;

bool special_file(uint8_t f_type)
{
    return f_type == VOP_FILETYPE_BLK || f_type == VOP_FILETYPE_CHR || f_type == VOP_FILETYPE_FIFO ||
           f_type == VOP_FILETYPE_SOCK;
}
bool data_file(uint8_t f_type) { return f_type == VOP_FILETYPE_REG || f_type == VOP_FILETYPE_DATA; }

uint64_t cached_size(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t v = f_zrp->zr_attr.size;
    NodeUnspin(f_zrp, fl);
    return v;
}

bool wants(zrnode_t *f_zrp, uint32_t f_event)
{
    return ((f_zrp->zr_mi->mi_attr.fs_eventset | f_zrp->zr_attr.events) & f_event) != 0;
}

// The event goes out with every lock the caller holds on the file let go,
// so that the data-management application can work on it; a hold keeps the
// node. On success the node lock is held again (*f_filelocked 1); on
// failure the node stays unlocked.
ZrError_t raise_event(zrnode_t *f_zrp, bool f_trunc, uint64_t f_off, uint64_t f_len, int f_flags, int *f_filelocked)
{
    linuxif_inode *ip = f_zrp->zr_ip;
    bool inode_locks = (f_flags & kTruncAllocSem) != 0 && ip != nullptr;
    ZR_HOLD(f_zrp);
    zrRelLock(&f_zrp->zr_rwlock);
    *f_filelocked = 0;
    if (inode_locks) {
        linuxif_up_write_alloc_sem(ip);
        linuxif_unlock_i_mutex(ip);
    }
    ZrError_t err = f_trunc ? FsmDmigEventTrunc(f_zrp, f_off, f_len) : FsmDmigEventWrite(f_zrp, f_off, f_len);
    if (inode_locks) {
        linuxif_lock_i_mutex(ip);
        linuxif_down_write_alloc_sem(ip);
    }
    if (err != ZR_OK) {
        ZR_RELE(f_zrp);
        return err;
    }
    err = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
    ZR_RELE(f_zrp);
    if (err != ZR_OK) {
        if (f_trunc)
            ZRTRACE(sh_vnops_log, 0x4, "ZrFileTruncate: zrp 0x%p EINTR! error %d", static_cast<void *>(f_zrp), err);
        else
            ZRTRACE(sh_vnops_log, 0x4, "ZrFileTruncate: zrp/0x%p EINTR! error/%d", static_cast<void *>(f_zrp), err);
        return err;
    }
    *f_filelocked = 1;
    return ZR_OK;
}

void set_size(zrnode_t *f_zrp, uint64_t f_newsize, int f_flags)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags |= ZR_SIZE_DIRTY;
    f_zrp->zr_attr.size = f_newsize;
    f_zrp->zr_flags2 &= ~ZR_NOSTRIPEALGN;
    if (f_flags & kTruncPrealloc)
        f_zrp->zr_flags2 |= ZR_SIZE_CHANGE;
    else
        f_zrp->zr_flags2 &= ~ZR_SIZE_CHANGE;
    (void)UpdateTimestamps(f_zrp, ZR_AT_MTIME | ZR_AT_CTIME);
    NodeUnspin(f_zrp, fl);
}

ZrError_t grow(zrnode_t *f_zrp, uint64_t f_oldsize, uint64_t f_newsize, ZrCred_t *f_credp, int f_flags,
               int *f_filelocked)
{
    ZRTRACE(perf_log, 0x400, "PERF: ZrFileTruncate: setsize zrp 0x%p oldsize 0x%llx newsize 0x%llx",
            static_cast<void *>(f_zrp), static_cast<unsigned long long>(f_oldsize),
            static_cast<unsigned long long>(f_newsize));
    if (!(f_flags & kTruncZero))
        return ZR_OK;
    ZrNsSetFlags2(f_zrp, ZR_NOSTRIPEALGN, 0);
    ZrError_t err = ZeroRangeExtents(f_zrp, f_oldsize, f_newsize, f_credp, f_filelocked, 1);
    if (err != ZR_OK)
        ZrNsSetFlags2(f_zrp, 0, ZR_NOSTRIPEALGN);
    return err;
}

// Shrink, grow or stamp against the size cached now; no event.
ZrError_t apply(zrnode_t *f_zrp, uint64_t f_newsize, ZrCred_t *f_credp, int f_flags, int *f_filelocked)
{
    uint64_t cur = cached_size(f_zrp);
    ZrError_t err = ZR_OK;
    if (f_newsize < cur) {
        // The block holding the new end stays the file's: what lies past the
        // end in it is zeroed where it is allocated, or a later extension
        // would read old data (the manager frees only the whole blocks after
        // it).
        uint64_t bmask = f_zrp->zr_mi->mi_fsbmask;
        uint64_t tail = (f_newsize + bmask) & ~bmask;
        if (tail > cur)
            tail = cur;
        if (tail > f_newsize)
            err = ZeroRangeExtents(f_zrp, f_newsize, tail, f_credp, f_filelocked, 1);
        if (err == ZR_OK)
            err = zrTossFileRange(f_zrp, f_newsize, f_filelocked, 1);
    } else if (f_newsize > cur) {
        err = grow(f_zrp, cur, f_newsize, f_credp, f_flags, f_filelocked);
    }
    if (err == ZR_OK)
        set_size(f_zrp, f_newsize, f_flags);
    return err;
}
} // namespace

ZrError_t ZrFileTruncate(zrnode_t *f_zrp, uint64_t f_newsize, ZrCred_t *f_credp, int f_flags, int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    uint64_t cur = cached_size(f_zrp);
    ZRTRACE(sh_vnops_log, 0x1, "ZrFileTruncate: zrp 0x%p cursize %lld newsize %lld", static_cast<void *>(f_zrp),
            static_cast<long long>(cur), static_cast<long long>(f_newsize));
    if (*f_filelocked == 0)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "*f_filelocked");
    uint8_t type = f_zrp->zr_attr.filetype;
    ZrError_t err = ZR_OK;
    if (f_newsize == cur && special_file(type)) {
        err = ZR_OK;
    } else if (!data_file(type)) {
        err = ZR_EINVAL;
    } else if (f_newsize < cur && wants(f_zrp, kDmEventTruncate)) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrFileTruncate zrp 0x%p DM_EVENT_TRUNCATE", static_cast<void *>(f_zrp));
        err = raise_event(f_zrp, true, f_newsize, cur, f_flags, f_filelocked);
        if (err == ZR_OK)
            err = apply(f_zrp, f_newsize, f_credp, f_flags, f_filelocked);
    } else if (f_newsize > cur && wants(f_zrp, ZR_DM_EVENT_WRITE)) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrFileTruncate: zrp 0x%p DM_EVENT_WRITE", static_cast<void *>(f_zrp));
        // The event names the range the extension opens.
        err = raise_event(f_zrp, false, cur, f_newsize - cur, f_flags, f_filelocked);
        if (err == ZR_OK)
            err = apply(f_zrp, f_newsize, f_credp, f_flags, f_filelocked);
    } else {
        err = apply(f_zrp, f_newsize, f_credp, f_flags, f_filelocked);
    }
    ZrNsStatEnd(mi, KELSTAT_VNOPS_TRUNC, &timer);
    return err;
}
