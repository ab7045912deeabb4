// The I/O bracket of a node, the zero fill of a range, the mount's I/O
// tokens and the performance tags of a transfer.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrrw.h"

// Brackets I/O on a node with a counted open, zero fills file ranges through the ordinary write
// call, and keeps a mount's I/O tokens and a small tag buffer for timing traces. iostart makes
// sure the node is open in the needed mode and counts the I/O in zr_in_io; ioend takes that count
// back, and the last one closes an open marked ZR_IO_OPENED. Count and flags change under the node
// spin lock, while the open at the manager is made with the node lock held exclusive. Tokens are
// counted in the mount under mi_io_spinlock, where a release wakes the waiters of obtain_io_token.
extern ModuleLogInfo_t rw_log;
extern ModuleLogInfo_t perf_log;

namespace {
const char zr_srcfile[] = "client/vfs/rwio";


// A write open also serves reads, but a read open does not serve writes. A mode other than these
// two never makes iostart open the node.
bool open_for(uint32_t f_flags2, uint32_t f_mode)
{
    if (f_mode == READ_ACCESS)
        return (f_flags2 & (ZR_READ_OPEN | ZR_WRITE_OPEN)) != 0;
    if (f_mode == WRITE_ACCESS)
        return (f_flags2 & ZR_WRITE_OPEN) != 0;
    return true;
}

// The node lock taken again exclusive after it was let go; the node is
// held meanwhile so it cannot go away.
void relock_exclusive(zrnode_t *f_zrp)
{
    ZR_HOLD(f_zrp);
    zrRelLock(&f_zrp->zr_rwlock);
    ZrError_t upgd_error = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
    ZR_KASSERT(!upgd_error);
    ZR_RELE(f_zrp);
}

} // namespace

// The caller holds the node lock, shared or exclusive. Each pass tests the open state under the
// spin lock; when the open is missing, a shared holder first goes exclusive and tests again, since
// another thread may have opened the node while the lock was let go.
ZrError_t iostart(zrnode_t *f_zrp, uint32_t f_mode, int *f_filelocked)
{
    zrCheckLock(&f_zrp->zr_rwlock, 0);
    ZrError_t error = ZR_OK;
    bool upgraded = false;
    for (;;) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        if (open_for(f_zrp->zr_flags2, f_mode)) {
            bool determine = false;
            if (f_zrp->zr_flags2 & (ZR_CLOSE_DEFERRED | ZR_OPEN_USED)) {
                // Take back a deferred close.
                f_zrp->zr_opencnt += 1;
                // The open count has just been raised for the close that was put off. Marking the
                // open ZR_IO_OPENED hands that close to the last ioend, and no ZrOpen is needed.
                f_zrp->zr_flags2 &= ~(ZR_CLOSE_DEFERRED | ZR_OPEN_USED);
                f_zrp->zr_flags2 |= ZR_IO_OPENED;
                determine = true;
            }
            f_zrp->zr_in_io += 1;
            NodeUnspin(f_zrp, fl);
            if (determine)
                DetermineDirty(f_zrp);
            break;
        }
        ZRTRACE(rw_log, 0x4, "iostart: needopen f_zrp/0x%p mode/%s flags2 0x%x\n", static_cast<void *>(f_zrp),
                f_mode == READ_ACCESS ? "read" : "write", f_zrp->zr_flags2);
        NodeUnspin(f_zrp, fl);
        if (zrLockState(&f_zrp->zr_rwlock) & RW_WRITE) {
            // Held exclusive: open the node at the manager.
            error = ZrOpen(f_zrp, f_mode, 0);
            if (error == ZR_OK) {
                NodeSpin(f_zrp, &fl);
                if (f_zrp->zr_flags2 & ZR_IO_OPENED) {
                    // An earlier I/O opened the node: fold this open into it.
                    ZR_KASSERT(f_zrp->zr_in_io > 0);
                    ZR_KASSERT(f_zrp->zr_opencnt > 1);
                    ZR_KASSERT(f_mode == WRITE_ACCESS);
                    // Say a read I/O opened the node and a write then needs ZrOpen, which leaves
                    // the count at 2. ioend closes only once, so the count goes back to 1. A read
                    // cannot get here, because either kind of open would have served it.
                    f_zrp->zr_opencnt -= 1;
                } else {
                    f_zrp->zr_flags2 |= ZR_IO_OPENED;
                }
                f_zrp->zr_in_io += 1;
                NodeUnspin(f_zrp, fl);
            }
            if (upgraded)
                zrDowngradeWriteLock(&f_zrp->zr_rwlock);
            break;
        }
        // Held shared: upgrade, in place when no other reader holds it.
        if (zrUpgradeWriteLock(&f_zrp->zr_rwlock) != 0)
            relock_exclusive(f_zrp);
        NodeSpin(f_zrp, &fl);
        ZrEffsizeFromSize(f_zrp, 0);
        NodeUnspin(f_zrp, fl);
        upgraded = true;
    }
    if (f_filelocked != nullptr && error == ZR_OK) {
        // The check may give the node lock up, but it must be held again when the check succeeds.
        error = CheckZrattrCached(f_zrp, nullptr, 0x200, f_filelocked);
        ZR_KASSERT(error || *f_filelocked);
    }
    return error;
}

// The test for the last I/O and the clearing of ZR_IO_OPENED share one spin lock hold, so only one
// caller goes on to close. An open that no I/O made is left alone. With f_filelocked 0 the node
// lock is taken just for the close.
void ioend(zrnode_t *f_zrp, uint32_t, int f_filelocked)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_in_io -= 1;
    bool close = f_zrp->zr_in_io == 0 && (f_zrp->zr_flags2 & ZR_IO_OPENED);
    if (close)
        f_zrp->zr_flags2 &= ~ZR_IO_OPENED;
    NodeUnspin(f_zrp, fl);
    if (!close)
        return;
    // The last I/O closes the open an I/O made.
    if (!f_filelocked) {
        ZrError_t e = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(!e);
    }
    (void)ZrClose(f_zrp, 0x200, 1, 3);
    if (!f_filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
}

// Smallest power of two from 4096 up to 16 MB that covers the length: 10000 gives 16384 and 0
// gives 4096. 20 MB gives the 16 MB cap, so the caller has to write in pieces.
uint32_t ZrZeroBufSize(uint64_t f_zerolen)
{
    uint32_t size = 4096;
    while (size < f_zerolen && size < (16u << 20))
        size <<= 1;
    return size;
}

// ZR_OK alone does not mean that the whole range is zeroed: the loop also stops when rwzrp returns
// without the node lock, so the caller has to look at *f_filelocked too.
ZrError_t ZrZeroFile(zrnode_t *f_zrp, uint64_t f_zerolen, uint64_t f_offset, struct _ZrCred *f_credp,
                     int *f_filelocked, uint32_t f_ioflags)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t zerobuf_size = ZrZeroBufSize(f_zerolen);
    void *buf = nullptr;
    // Large buffers only when they come without sleeping.
    for (; buf == nullptr && zerobuf_size > 4096; zerobuf_size >>= 1)
        if ((buf = zrZoneAlloc(zerobuf_size, ALLOC_NOSLEEP, rawZone)) != nullptr)
            break;
    // A start of 16384 has tried 16384 and 8192 by now; 4096 is left to an allocation that may
    // sleep. zerobuf_size must stay the size really allocated, because zrZoneFree gets it at the
    // end.
    if (buf == nullptr) {
        zerobuf_size = 4096;
        buf = zrZoneAlloc(zerobuf_size, ALLOC_NORM, rawZone);
    }
    if (buf == nullptr) {
        ZRTRACE(rw_log, 0x4, "ZrZeroFile Zero buffer ENOMEM len %d\n", static_cast<int>(f_zerolen));
        return ZR_ENOMEM;
    }
    ZR_KASSERT(zerobuf_size >= mi->mi_sectorsize);
    linuxif_memset(buf, 0, zerobuf_size);
    linuxif_irqflags_t fl;
    if (!(f_ioflags & ZR_IOF_PAGEIO)) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_flags |= ZR_ZEROFILL;
        NodeUnspin(f_zrp, fl);
    }
    ZrError_t error = ZR_OK;
    uint64_t left = f_zerolen, off = f_offset;
    while (left > 0) {
        uint64_t n = left < zerobuf_size ? left : zerobuf_size;
        zr_uio_t *uio = zr_uio_allocate_one(UIO_SYSSPACE, UIO_WRITE, off, buf, n);
        if (uio == nullptr) {
            error = ZR_ENOMEM;
            break;
        }
        error = rwzrp(f_zrp, uio, 1, 0, f_ioflags, f_credp, f_filelocked, nullptr);
        // Read before the uio is freed. Bytes left over after a good return are a short write,
        // which ends the fill with ZR_EIO.
        int64_t resid = uio->uio_resid;
        zr_uio_free(uio);
        if (error == ZR_EAGAIN) {
            // left and off have not moved, so once the attributes are valid again the same piece
            // is written once more.
            error = CheckZrattrCached(f_zrp, f_credp, 0x200, f_filelocked);
            if (error != ZR_OK)
                break;
            ZRTRACE(rw_log, 0x4, "ZrZeroFile zrp 0x%p restarted\n", static_cast<void *>(f_zrp));
            continue;
        }
        if (error != ZR_OK || !*f_filelocked)
            break;
        if (resid != 0) {
            error = ZR_EIO;
            break;
        }
        left -= n;
        off += n;
    }
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags &= ~ZR_ZEROFILL;
    NodeUnspin(f_zrp, fl);
    zrZoneFree(buf, zerobuf_size, rawZone);
    return error;
}

// Without f_wait the count is simply lowered and may go below zero: 100 less 150 leaves -50. With
// f_wait the caller sleeps until the count is above zero, and f_count is not used.
void obtain_io_token(MountInfo_t *f_mi, int64_t f_count, int f_wait)
{
    if (!(f_mi->mi_mnt_opt & MI_OPT_IOTOKENS))
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_io_spinlock, &fl);
    if (!f_wait) {
        f_mi->mi_io_count -= f_count;
        linuxif_spinunlock_irqrestore(&f_mi->mi_io_spinlock, fl);
        return;
    }
    // A waiter takes nothing: it only waits for room.
    while (f_mi->mi_io_count <= 0) {
        f_mi->mi_io_waiters += 1;
        (void)MdOsWait(&f_mi->mi_io_wait_sema, &f_mi->mi_io_spinlock, fl, 0);
        // The wait returns with the spin lock released, so it is taken again before the count is
        // tested. All waiters wake together, and the room may be gone by the time one of them
        // looks.
        linuxif_spinlock_irqsave(&f_mi->mi_io_spinlock, &fl);
        f_mi->mi_io_waiters -= 1;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_io_spinlock, fl);
}

// f_wait must be the value obtain_io_token was given: a waiter took nothing and gives nothing
// back. From -50 a release of 150 reaches 100 and wakes the waiters; one that leaves zero or less
// wakes nobody.
void release_io_token(MountInfo_t *f_mi, int64_t f_count, int f_wait)
{
    if (!(f_mi->mi_mnt_opt & MI_OPT_IOTOKENS) || f_wait)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_io_spinlock, &fl);
    f_mi->mi_io_count += f_count;
    bool wake = f_mi->mi_io_waiters != 0 && f_mi->mi_io_count > 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_io_spinlock, fl);
    if (wake)
        linuxif_wake_up_all(&f_mi->mi_io_wait_sema);
}

// Keeps the pointer, not the time, so *f_timep must live until the report. A null f_timep turns
// adding and reporting off.
void perfbuf_reset(perfbuf_t *f_perfbufp, uint64_t *f_timep)
{
    f_perfbufp->timep = f_timep;
    f_perfbufp->zr_buf[0] = '\0';
    f_perfbufp->ndx = 0;
}

// A tag that does not fit is dropped whole. The limit leaves room for the terminator: at index 20
// a tag of 3 bytes fits and is terminated at 23, one of 4 is left out.
void perfbuf_add(perfbuf_t *f_perfbufp, const char *f_tag, int f_len)
{
    if (f_perfbufp->timep == nullptr || f_len < 0 || f_perfbufp->ndx + f_len >= 24)
        return;
    linuxif_memcpy(f_perfbufp->zr_buf + f_perfbufp->ndx, f_tag, static_cast<size_t>(f_len));
    f_perfbufp->ndx += f_len;
    f_perfbufp->zr_buf[f_perfbufp->ndx] = '\0';
}

void perfbuf_report(perfbuf_t *f_perfbufp, zrnode_t *f_zrp, int f_rw, uint64_t f_saved_offset, uint64_t f_saved_end)
{
    if (f_perfbufp->timep == nullptr)
        return;
    int64_t elapsed = zrGetPerfTimeElapsed(*f_perfbufp->timep);
    const char *what = f_rw ? "Write" : "Read";
    unsigned long long len = f_saved_end - f_saved_offset, ino = f_zrp->zr_cookie;
    if (f_perfbufp->ndx == 0) {
        ZRTRACE(perf_log, 0x400, "PERF: VFS %s (%lldus) ino 0x%llx empty perfbuf!\n", what,
                static_cast<long long>(elapsed), ino);
    } else if (elapsed <= 0) {
        ZRTRACE(perf_log, 0x400, "PERF: VFS %s %s ?? MB/s ( ?? us) offs 0x%llx len 0x%llx ino 0x%llx\n", what,
                f_perfbufp->zr_buf, static_cast<unsigned long long>(f_saved_offset), len, ino);
    } else {
        // 1048576 bytes in 1000 us give 1048576000, shifted right by 20 that is 1000 MB/s. The
        // branch above keeps a zero or negative time away from this division.
        int rate = static_cast<int>((len * 1000000ull / static_cast<unsigned long long>(elapsed)) >> 20);
        ZRTRACE(perf_log, 0x400, "PERF: VFS %s %s  %d MB/s (%lldus) off 0x%llx len 0x%llx ino 0x%llx\n", what,
                f_perfbufp->zr_buf, rate, static_cast<long long>(elapsed),
                static_cast<unsigned long long>(f_saved_offset), len, ino);
    }
}
