// Buffer I/O: filling buffers (whole, partly, piece by piece over the
// allocation ranges of a write), completing partly valid ones, writing
// dirty ones through the mount's buffer I/O threads, the completion of
// every request, and the report after a failed flush.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrras.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrresv.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

// Carries a cache buffer through its I/O, from setup to completion. A request is set up under
// bc_spinlock, then either submitted by the calling thread or put on the mount's queue for a
// daemon; both routes meet in zrBufPagedIO, and zrBufIoDone_core counts the bytes back until none
// are outstanding. bc_iolen, bc_ioerror and the bits in bc_flags are the state these steps share.
// The starter holds the buffer's bc_rwlock: a write or a read-ahead gives that lock up at
// completion, while a plain read leaves it with the waiting reader.
extern ModuleLogInfo_t rwbuf_log;
extern fsInfo_t FsList;

namespace {
const char zr_srcfile[] = "client/vfs/bufio";

// One counter for the requests of all mounts; it is only touched atomically, so no lock guards it.
uint32_t g_io_serial;

uint32_t next_serial() { return __atomic_add_fetch(&g_io_serial, 1, __ATOMIC_RELAXED); }

// Sets up a request on a write-locked buffer; bc_spinlock held.
void prep_locked(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc)
{
    // The tokens taken here are given back by zrBufIoDone_core, piece by piece as bytes complete.
    obtain_io_token(f_zrp->zr_mi, f_numbytes, 0);
    // -1 stands for "no result yet": the first completion replaces it, with 0 or with an error.
    f_pbch->bc_ioerror = -1;
    f_pbch->bc_ioreqlen = f_numbytes;
    f_pbch->bc_ioreqtype = f_iodesc;
    // BC_IODONE from an earlier request must go before this one starts, or WaitForZrBufIO would
    // return at once with a stale result.
    f_pbch->bc_flags &= ~BC_IODONE;
    f_pbch->bc_flags |= BC_BUSY;
    f_pbch->bc_qstarttime = zr_getmicrotime();
    f_pbch->bc_io_serial_no = next_serial();
}

// Ends the reader's use of a buffer whose read failed.
void read_failed(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    // The lock goes first, while the reference still pins the buffer; dropping the last reference
    // then lets a waiter for a free buffer be woken.
    _zrRelLock(&f_pbch->bc_rwlock, 1);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    f_pbch->bc_flags &= ~BC_VALID;
    int last = DerefBuffer_nolock(f_pbch);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    if (last)
        zrBufWake(f_bip);
}

// Takes the spinlock that WaitForZrBufIO expects to be held on entry and holds again on return.
ZrError_t wait_io(zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    ZrError_t err = WaitForZrBufIO(f_pbch, &fl);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    return err;
}

// Leaves the failure on the file itself, since the writer may be long gone when a queued flush
// fails.
void mark_failed(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_flags2 |= ZR_EIO_PENDING;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

// Switches force_sync_io to 2 and hands the report to the daemon queue. Called from the completion
// while the buffer's write lock is still held, so block number and length still describe the
// failed write.
void failed_flush(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_error)
{
    linuxif_irqflags_t fl;
    bool switched = false;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // Tested and set under one lock, so that of several flushes failing together only one carries
    // the "switched" bit and logs the notice.
    if (force_sync_io != 2) {
        force_sync_io = 2;
        switched = true;
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    uint64_t frblock = f_pbch->bc_frblock;
    uint32_t len = static_cast<uint32_t>(f_pbch->bc_len);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    // Three values share one 32-bit argument: error in bits 0-7, the switch in bit 8, length in
    // blocks from bit 9. Error 5 with a switch and 4 blocks gives 0x5 | 0x100 | 0x800 = 0x905.
    // doLogDroppedFlush takes it apart the same way.
    uint32_t packed = (static_cast<uint32_t>(f_error) & 0xff) | (switched ? 0x100u : 0u) | (len << 9);
    // The queued report uses the node later, so it needs its own reference. doLogDroppedFlush
    // drops it; if the request can't be queued, it is dropped here.
    ZR_HOLD(f_zrp);
    if (_DebugDmonEnqReq(&FsList.fi_dmonq, reinterpret_cast<dmonfunc_t>(doLogDroppedFlush), "doLogDroppedFlush", 4,
                         f_zrp, reinterpret_cast<void *>(static_cast<uintptr_t>(frblock & 0xffffffffu)),
                         reinterpret_cast<void *>(static_cast<uintptr_t>(frblock >> 32)),
                         reinterpret_cast<void *>(static_cast<uintptr_t>(packed))) != ZR_OK)
        ZR_RELE(f_zrp);
}

} // namespace

// Must run before the request is visible to anyone else: the daemon reads the length and type set
// here, and the completion may release the lock from another thread.
void PrepBufferForIO(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    prep_locked(f_zrp, f_pbch, f_numbytes, f_iodesc);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    // The I/O owns the lock now: its completion may release it.
    ZrLockChangeOwner(&f_pbch->bc_rwlock);
}

// The queue route. The caller gets no result back; it either waits on the buffer or leaves
// everything to the completion.
void EnqueueZrBufIO(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    PrepBufferForIO(f_zrp, f_pbch, f_numbytes, f_iodesc);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_iorspinlock, &fl);
    AppendNode(&mi->mi_bufio_req_list, &f_pbch->bc_ioreqlink);
    mi->mi_bufio_req_pending++;
    // With all daemons active no signal is needed: each rechecks mi_bufio_req_pending under this
    // same lock before it goes idle, so it finds the new request.
    if (mi->mi_active_bio_ds < mi->mi_buffercache_iods)
        ZrBcastSignal(&mi->mi_bufio_req_lock);
    linuxif_spinunlock_irqrestore(&mi->mi_iorspinlock, fl);
}

// The direct route, submitting in the caller's thread. The return value covers the submission
// only; the result of the I/O itself is left in bc_ioerror.
ZrError_t StartZrBufIO(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc)
{
    PrepBufferForIO(f_zrp, f_pbch, f_numbytes, f_iodesc);
    return zrBufPagedIO(f_zrp, f_pbch, f_pbch->bc_frblock << f_zrp->zr_mi->mi_fsbbits, f_numbytes, f_iodesc);
}

// The caller must hold the buffer's write lock, which the completion releases. The buffer has to
// be valid and dirty, and all of its bc_len blocks are written, not just the changed ones.
void StartBufferFlush(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    ZR_KASSERT((f_pbch->bc_flags & (BC_VALID | BC_DIRTY)) == (BC_VALID | BC_DIRTY));
    int bytes = f_pbch->bc_len << f_zrp->zr_mi->mi_fsbbits;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    EnqueueZrBufIO(f_zrp, f_pbch, bytes, zrWRITE);
}

// Submits a prepared request, in one go or split along the allocation ranges. Exactly one of
// zrREAD and zrWRITE must be set, and the length must not be 0, as the completion asserts that
// bytes are outstanding.
ZrError_t zrBufPagedIO(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint64_t f_frbyteoffset, int f_numbytes, uint32_t f_iodesc)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZR_KASSERT(((f_iodesc & zrREAD) != 0) != ((f_iodesc & zrWRITE) != 0));
    ZR_KASSERT(f_numbytes != 0);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    ZR_KASSERT(f_pbch->bc_flags & BC_BUSY);
    uint32_t start = 0;
    uint32_t len = static_cast<uint32_t>(f_numbytes);
    if (f_iodesc & zrPARTIAL) {
        ZR_KASSERT_CHECKED(f_pbch->bc_validlen != 0 && f_pbch->bc_rb4p == nullptr);
        // Only the valid run is transferred. With 4096-byte blocks, bc_frblock 100,
        // bc_validfrblock 102 and bc_validlen 3, start is 2 << 12 = 8192 and len is 3 << 12 =
        // 12288.
        start = static_cast<uint32_t>((f_pbch->bc_validfrblock - f_pbch->bc_frblock) << mi->mi_fsbbits);
        len = static_cast<uint32_t>(f_pbch->bc_validlen) << mi->mi_fsbbits;
    }
    // The data lives in the cache buffer, so whichever address space the caller named is replaced
    // by the kernel's.
    uint32_t word = (f_iodesc & ~(zrUSERSPACE | zrKERNELSPACE)) | zrKERNELSPACE | zrLOGERRORS;
    if (Devnull_enabled && f_zrp->zr_attr.affinity == ZrDevnullAffinity())
        word |= zrZEROIO;
    ZR_KASSERT(f_pbch->bc_iolen == 0);
    // Set to the full length before the first piece starts. A piece that finishes early thus can't
    // end the request while others are still to be submitted.
    f_pbch->bc_iolen = static_cast<int>(len);
    zr_rb4w_extent_t *rb4 = f_pbch->bc_rb4p;
    int rb4cnt = f_pbch->bc_rb4cnt;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);

    if (rb4 == nullptr)
        return zrBufSubmit(f_zrp, f_pbch, start, f_frbyteoffset + start, len, word);

    // A read before a write: only the pieces that hold data are read.
    uint32_t done = 0;
    // The search begins one past the last hit, so starting from the last index makes it try range
    // 0 first. Ranges in file order are then found on the first try, and any other order still
    // works, as the search wraps round.
    int at = rb4cnt - 1;
    while (done < len) {
        uint64_t off = f_frbyteoffset + start + done;
        int found = -1;
        for (int n = 1; n <= rb4cnt; n++) {
            int i = (at + n) % rb4cnt;
            if (off >= rb4[i].rb_start && off < rb4[i].rb_end) {
                found = i;
                break;
            }
        }
        // The ranges must cover the whole read; a gap would leave bytes that never complete.
        ZR_KASSERT(found >= 0);
        at = found;
        uint64_t left = rb4[found].rb_end - off;
        // A piece ends at the range or at the request, whichever comes first. For a 16384-byte
        // read at offset 0 with data in [0, 8192) and none in [8192, 20480), the first piece is
        // 8192 bytes read, the second 8192 bytes zeroed.
        uint32_t piece = left < len - done ? static_cast<uint32_t>(left) : len - done;
        if (rb4[found].rb_flag == 1) {
            // No disk I/O happens for this piece, so its bytes are completed by hand; otherwise
            // bc_iolen would never reach 0 and the reader would wait forever.
            ZrZeroBuf(f_pbch, start + done, piece);
            done += piece;
            zrBufIoDone_core(f_pbch, word, static_cast<int>(piece), 0);
            continue;
        }
        ZrError_t err = zrBufSubmit(f_zrp, f_pbch, start + done, off, piece, word);
        done += piece;
        if (err != ZR_OK) {
            // The rest never starts: it completes with the same error.
            if (done < len)
                zrBufIoDone_core(f_pbch, word, static_cast<int>(len - done), err);
            return err;
        }
    }
    return ZR_OK;
}

// Runs once for each completed piece, and only the call that brings bc_iolen to 0 finishes the
// request. A 16384-byte request completed as 4096 and 12288 bytes returns early the first time,
// with 12288 left. Must be called without bc_spinlock, which it takes itself.
void zrBufIoDone_core(zrfsBC_t *f_pbch, uint32_t, int f_iolen, int f_error)
{
    zrnode_t *zrp = f_pbch->bc_zrp;
    MountInfo_t *mi = zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    release_io_token(mi, f_iolen, 0);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    ZR_KASSERT(f_pbch->bc_iolen != 0);
    f_pbch->bc_iolen -= f_iolen;
    ZR_KASSERT(f_pbch->bc_iolen >= 0);
    // The first real error sticks: a later piece may replace -1 or 0, but a success can't hide an
    // earlier failure.
    if (f_pbch->bc_ioerror == -1 || f_pbch->bc_ioerror == 0)
        f_pbch->bc_ioerror = f_error;
    if (f_pbch->bc_iolen > 0) {
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
        return;
    }
    f_pbch->bc_flags &= ~BC_BUSY;
    // Copied while the lock is held, because the buffer can be taken up by someone else once the
    // spinlock and the write lock are gone.
    const uint32_t type = f_pbch->bc_ioreqtype;
    const int reqlen = f_pbch->bc_ioreqlen;
    const int error = f_pbch->bc_ioerror;
    const bool write = (type & zrWRITE) != 0;
    // A flush waiting for a dirty write must find the dirty counts down
    // when it wakes: such a write is done only after they are.
    const bool done_later = write && !(type & zrREADAHEAD) && (f_pbch->bc_flags & BC_DIRTY);
    if (!done_later)
        f_pbch->bc_flags |= BC_IODONE;
    bool release_lock = false;
    bool was_dirty = false;
    bool wake_one = false;
    if (type & zrREADAHEAD) {
        f_pbch->bc_ioreqtype &= ~zrREADAHEAD;
        if (error == 0) {
            // A cancelled read-ahead ends like any other but leaves BC_VALID unset, so its data
            // isn't taken for current file contents.
            if (!(type & zrRACANCEL)) {
                f_pbch->bc_flags |= BC_VALID;
                f_pbch->bc_len = reqlen >> mi->mi_fsbbits;
            }
            uint64_t off = f_pbch->bc_frblock << mi->mi_fsbbits;
            linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
            // The read-ahead's lock and reference end here.
            (void)zrBufPut_intr(zrp, f_pbch, off, type & ~zrREADAHEAD);
            linuxif_spinlock_irqsave(&mi->mi_iosspinlock, &fl);
            mi->mi_bufio_nreads++;
            mi->mi_bufio_read_nbytes += static_cast<uint64_t>(reqlen);
            linuxif_spinunlock_irqrestore(&mi->mi_iosspinlock, fl);
            return;
        }
        // Nobody waits for a failed read-ahead to clean up after it, so its reference is dropped
        // here and its lock below.
        f_pbch->bc_flags &= ~(BC_VALID | BC_BUSY);
        wake_one = DerefBuffer_nolock(f_pbch) != 0;
        release_lock = true;
    } else {
        // The ranges belong to whoever asked for the read; the pointer is cleared before the
        // waiter wakes and may let them go.
        f_pbch->bc_rb4cnt = 0;
        f_pbch->bc_rb4p = nullptr;
        if (write) {
            if (f_pbch->bc_flags & BC_DIRTY) {
                f_pbch->bc_flags &= ~(BC_DIRTY | BC_BUSY);
                was_dirty = true;
            }
            // Only a write gives the lock up here. A plain read keeps it for the reader, who takes
            // ownership back in zrInitRead.
            release_lock = true;
        }
        if (!done_later && (f_pbch->bc_flags & BC_IOWAIT)) {
            f_pbch->bc_flags &= ~BC_IOWAIT;
            ZrBcastRelease(&f_pbch->bc_ioreqwait);
        }
    }
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);

    // Marked before the dirty counts go down: an fsync that then finds the
    // file clean finds the failure.
    if (write && error != 0)
        mark_failed(zrp);
    if (was_dirty) {
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
        // The buffer must be off its dirty list before its write completes; here only the counts
        // are still to be lowered.
        ZR_KASSERT(HdrNode(&f_pbch->bc_dirtylink) == nullptr);
        zrMiDirtyDecr(mi, f_pbch, bip, zrp);
        // A buffer already on the LRU list keeps its place, since linking it twice would corrupt
        // the list.
        if (HdrNode(&f_pbch->bc_bilrulink) != &bip->bi_bclru) {
            AppendNode(&bip->bi_bclru, &f_pbch->bc_bilrulink);
            BcListChanged(bip);
        }
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
    }
    // Second half of the deferred completion: the counts are down, so BC_IODONE may now be seen
    // and the waiters released.
    if (done_later) {
        linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
        f_pbch->bc_flags |= BC_IODONE;
        if (f_pbch->bc_flags & BC_IOWAIT) {
            f_pbch->bc_flags &= ~BC_IOWAIT;
            ZrBcastRelease(&f_pbch->bc_ioreqwait);
        }
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    }
    linuxif_spinlock_irqsave(&mi->mi_iosspinlock, &fl);
    // Counts requests, failed ones included, with the length asked for rather than the bytes
    // moved.
    if (write) {
        mi->mi_bufio_nwrites++;
        mi->mi_bufio_write_nbytes += static_cast<uint64_t>(reqlen);
    } else {
        mi->mi_bufio_nreads++;
        mi->mi_bufio_read_nbytes += static_cast<uint64_t>(reqlen);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_iosspinlock, fl);
    // Has to come before the write lock is released, as it still reads the buffer's position and
    // length.
    if (write && error != 0)
        failed_flush(zrp, f_pbch, error);
    if (release_lock)
        _zrRelLock(&f_pbch->bc_rwlock, 1);
    if (was_dirty) {
        // A written buffer nobody holds is free again: a waiter may have it.
        linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
        wake_one = BufRefs(f_pbch) == 0;
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    }
    if (wake_one)
        zrBufWake(bip);
}

// Entered and left with bc_spinlock held, on errors too; the wait gives it up, so it is retaken
// before anything else is looked at. The result is either an error of the wait itself or the
// bc_ioerror of the finished request.
ZrError_t WaitForZrBufIO(zrfsBC_t *f_pbch, linuxif_irqflags_t *f_bc_s)
{
    // Checked again after each wake-up, and BC_IOWAIT is set again, because the completion clears
    // that bit when it releases the waiters.
    while (!(f_pbch->bc_flags & BC_IODONE)) {
        f_pbch->bc_flags |= BC_IOWAIT;
        ZrError_t err = ZrBcastWait(&f_pbch->bc_ioreqwait, 0, &f_pbch->bc_spinlock, *f_bc_s, 0);
        linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, f_bc_s);
        if (err != ZR_OK)
            return err;
    }
    return static_cast<ZrError_t>(f_pbch->bc_ioerror);
}

ZrError_t zrInitRead(zrfsBC_t *f_pbch, zrnode_t *f_zrp, uint32_t f_liodesc, int f_numblocks)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    int len = f_numblocks << mi->mi_fsbbits;
    ZrError_t err;
    // A read-ahead isn't waited for, and ZR_OK says nothing about its outcome: the completion ends
    // its lock and reference, so the caller must not touch the buffer afterwards.
    if (f_liodesc & zrREADAHEAD) {
        if (f_liodesc & zrRADIRECT) {
            (void)StartZrBufIO(f_zrp, f_pbch, len, f_liodesc);
        } else {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
            f_pbch->bc_len = f_numblocks;
            linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
            EnqueueZrBufIO(f_zrp, f_pbch, len, f_liodesc);
        }
        return ZR_OK;
    }
    // Same wait as below, but a daemon does the submitting.
    if (f_liodesc & zrQUEUEWAIT) {
        EnqueueZrBufIO(f_zrp, f_pbch, len, f_liodesc);
        err = wait_io(f_pbch);
    } else {
        bool track = (mi->mi_mountoptions & MI_MOUNTOPT_BCPREFREADERS) && (f_liodesc & zrTRACKWAIT);
        (void)StartZrBufIO(f_zrp, f_pbch, len, f_liodesc);
        linuxif_irqflags_t fl;
        // The count is raised only for the span of the wait and lowered whatever the result.
        if (track) {
            linuxif_spinlock_irqsave(&bip->bi_bcspec_wait_ct_spin, &fl);
            bip->bi_bcspecial_wt_cnt++;
            linuxif_spinunlock_irqrestore(&bip->bi_bcspec_wait_ct_spin, fl);
        }
        err = wait_io(f_pbch);
        if (track) {
            linuxif_spinlock_irqsave(&bip->bi_bcspec_wait_ct_spin, &fl);
            bip->bi_bcspecial_wt_cnt--;
            linuxif_spinunlock_irqrestore(&bip->bi_bcspec_wait_ct_spin, fl);
        }
    }
    if (err != ZR_OK)
        read_failed(bip, f_pbch);
    else
        ZrLockTakeOwner(&f_pbch->bc_rwlock);   // the reader keeps the lock it lent its read
    return err;
}

ZrError_t ZrInitDataBuf(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numblocks, uint32_t f_iodesc, int f_rb4cnt,
                       zr_rb4w_extent_t *f_rb4p)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    // Bytes from the start of the buffer that the file backs: 3 blocks of 4096 give 12288, and the
    // remainder up to bi_bufsize is zeroed below.
    uint32_t valid = static_cast<uint32_t>(f_numblocks) << mi->mi_fsbbits;
    uint32_t word = f_iodesc;
    if (word & zrWRITE) {
        ZR_KASSERT(zrLockState(&f_pbch->bc_rwlock) & RW_WRITE);
        // A write's preparatory read goes through the daemons, and the caller waits for it.
        word |= zrQUEUEWAIT;
    }
    // Nothing in the file backs this buffer, so without zrNORDB4WRT it becomes all zeros and no
    // read is started.
    if (f_numblocks == 0) {
        if (!(word & zrNORDB4WRT))
            ZrZeroBuf(f_pbch, 0, bip->bi_bufsize);
    } else if (!(word & zrNORDB4WRT)) {
        if (valid < bip->bi_bufsize)
            ZrZeroBuf(f_pbch, valid, bip->bi_bufsize - valid);
        bool read = true;
        if (f_rb4cnt != 0) {
            uint32_t flags = 0;
            int covered = zrRb4Covers(mi, f_pbch->bc_frblock, static_cast<uint64_t>(f_numblocks), f_rb4cnt, f_rb4p,
                                      &flags);
            ZR_KASSERT(covered && flags != 0);
            // Every range touched is without data: zeroing gives what a read would have to return,
            // and saves the I/O.
            if (flags == 1) {
                ZrZeroBuf(f_pbch, 0, valid);
                read = false;
            } else {
                linuxif_irqflags_t fl;
                linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
                // Lent to the buffer for zrBufPagedIO, which then reads only the pieces with data.
                // The array has to outlive the read.
                f_pbch->bc_rb4cnt = f_rb4cnt;
                f_pbch->bc_rb4p = f_rb4p;
                linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
            }
        }
        if (read) {
            // zrWRITE describes the caller's purpose, not this transfer; left in, it would trip
            // the check for exactly one direction.
            ZrError_t err = zrInitRead(f_pbch, f_zrp, (word & ~zrWRITE) | zrREAD, f_numblocks);
            if (err != ZR_OK || (word & zrREADAHEAD))
                return err;
        }
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    // A partly valid buffer is counted from its own start. With bc_frblock 100, bc_validfrblock
    // 102 and 3 blocks, bc_len becomes 2 + 3 = 5.
    if (f_pbch->bc_validlen != 0)
        f_pbch->bc_len = static_cast<int>(f_pbch->bc_validfrblock - f_pbch->bc_frblock) + f_numblocks;
    else
        f_pbch->bc_len = f_numblocks;
    f_pbch->bc_flags |= BC_VALID;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    return ZR_OK;
}

// Zeroes the parts of [f_fileoff, f_fileoff + f_len) of the buffer that the
// allocation ranges describe as holding no data.
static void zero_nodata_runs(zrfsBC_t *f_pbch, uint64_t f_fileoff, uint32_t f_len, int f_rb4cnt,
                             const zr_rb4w_extent_t *f_rb4p)
{
    // The ranges are in file offsets while ZrZeroBuf wants offsets into the buffer, hence the
    // subtraction further down. For the span [8192, 16384) of a buffer at file offset 0, a range
    // [0, 12288) is clipped to [8192, 12288), so 4096 bytes at 8192 are zeroed.
    const uint64_t bufstart = f_pbch->bc_frblock << f_pbch->bc_zrp->zr_mi->mi_fsbbits;
    const uint64_t end = f_fileoff + f_len;
    for (int i = 0; i < f_rb4cnt; i++) {
        if (f_rb4p[i].rb_flag != RB4_NODATA)
            continue;
        uint64_t s = f_rb4p[i].rb_start > f_fileoff ? f_rb4p[i].rb_start : f_fileoff;
        uint64_t e = f_rb4p[i].rb_end < end ? f_rb4p[i].rb_end : end;
        if (s < e)
            ZrZeroBuf(f_pbch, static_cast<uint32_t>(s - bufstart), static_cast<uint32_t>(e - s));
    }
}

// Extends a buffer to f_numblocks usable blocks by zeroing or reading what is lacking, in the
// caller's thread. On a failed read the length and valid run stay as they were, so the buffer
// still describes its old contents.
ZrError_t ZrFixupBuf(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_numblocks, int f_skip_preread, int f_rb4cnt,
                     zr_rb4w_extent_t *f_rb4p)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    // A partly valid buffer is filled from its start; otherwise only the blocks after bc_len are
    // lacking. Growing from 4 to 10 blocks of 4096 gives bufoff 16384 and bytes 24576.
    int from = f_pbch->bc_validlen != 0 ? 0 : f_pbch->bc_len;
    bool partial = f_pbch->bc_validlen != 0;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    if (partial)
        __atomic_fetch_add(&bip->bi_partial_read_fixups, 1u, __ATOMIC_RELAXED);
    uint32_t bytes = static_cast<uint32_t>(f_numblocks - from) << mi->mi_fsbbits;
    // Also catches f_numblocks below from: the difference is negative and turns into a huge
    // unsigned value.
    ZR_KASSERT(bytes <= bip->bi_bufsize);
    uint32_t bufoff = static_cast<uint32_t>(from) << mi->mi_fsbbits;
    if (f_numblocks > from) {
        uint32_t flags = 0;
        bool zeros = f_skip_preread ||
                     (f_rb4cnt != 0 &&
                      zrRb4Covers(mi, f_pbch->bc_frblock + static_cast<uint64_t>(from),
                                  static_cast<uint64_t>(f_numblocks - from), f_rb4cnt, f_rb4p, &flags) &&
                      flags == 1);
        if (zeros) {
            ZrZeroBuf(f_pbch, bufoff, bytes);
        } else {
            linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
            ZR_KASSERT(f_pbch->bc_iolen == 0);
            // The spinlock is already held, hence prep_locked. Lock ownership isn't handed over,
            // as a plain read's completion leaves bc_rwlock alone.
            prep_locked(f_zrp, f_pbch, static_cast<int>(bytes), zrREAD | zrKERNELSPACE);
            f_pbch->bc_ioreqlen = f_numblocks << mi->mi_fsbbits;
            // This path goes straight to zrBufSubmit, so it must set the outstanding byte count
            // that zrBufPagedIO otherwise sets.
            f_pbch->bc_iolen = static_cast<int>(bytes);
            uint64_t fileoff = (f_pbch->bc_frblock << mi->mi_fsbbits) + bufoff;
            linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
            ZrError_t err = zrBufSubmit(f_zrp, f_pbch, bufoff, fileoff, bytes, zrREAD | zrKERNELSPACE | zrLOGERRORS);
            // Waited for even if the submit failed, so that no part of the read is still filling
            // the buffer when the caller gets it back.
            ZrError_t werr = wait_io(f_pbch);
            if (err != ZR_OK)
                return err;
            if (werr != ZR_OK)
                return werr;
            // Runs without data (blocks the write's allocation check has just
            // allocated, or reserved space) hold whatever the disk held
            // before: they read as zeros, as a new buffer's do.
            if (f_rb4cnt != 0)
                zero_nodata_runs(f_pbch, fileoff, bytes, f_rb4cnt, f_rb4p);
        }
    }
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    // The blocks now run without a gap from the buffer's start, so the separate valid run is
    // dropped.
    f_pbch->bc_validlen = 0;
    f_pbch->bc_validfrblock = 0;
    f_pbch->bc_len = f_numblocks;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    return ZR_OK;
}

// Serves the mount's request queue until shutdown or a failed wait. The queue lock is held at
// every decision and given up only to sleep or to submit. The last daemon to leave releases
// mi_bcdone.
void ZrBufIODaemon(MountInfo_t *f_mi)
{
    linuxif_set_dmon_fields("zrfsbufiod");
    MdBlockAllSignals();
    bool final_pass = false;
    linuxif_irqflags_t fl;
    for (;;) {
        // The flags are read under the queue lock: the unmount sets them
        // before it wakes the daemons under that lock, so a daemon that
        // goes to sleep has seen them (read before it, the wake-up could
        // come first and be lost).
        linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
        uint64_t cf = FsmConFlags(f_mi->mi_fsmcon);
        bool shutting = (cf & FC_ZRFS_SHUTDOWN) && !(cf & FC_CONNECTED);
        if (shutting) {
            // The first sight of the shutdown still leads to one pass over the queue, so requests
            // already queued are submitted; the second ends the daemon.
            if (final_pass)
                break;
            final_pass = true;
        } else if (f_mi->mi_bufio_req_pending == 0) {
            if (ZrBcastWait(&f_mi->mi_bufio_req_lock, 0, &f_mi->mi_iorspinlock, fl, 1) != ZR_OK) {
                // The wait returns without the lock, but the exit path below the loop lowers the
                // daemon count under it.
                linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
                break;
            }
            continue;
        }
        // Counted as active only while draining, so that EnqueueZrBufIO can tell whether a daemon
        // is idle and worth waking.
        f_mi->mi_active_bio_ds++;
        while (f_mi->mi_bufio_req_pending > 0) {
            auto *pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(&f_mi->mi_bufio_req_list));
            ZR_KASSERT(pbch != nullptr);
            f_mi->mi_bufio_req_pending--;
            // Dropped for the submission, so other daemons can take requests in parallel; pending
            // is read afresh once it is held again.
            linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
            kelstat_timer_t t;
            kelstat_rec_time(&t);
            // A flush may mark a queued read-ahead cancelled meanwhile: the
            // request is read under the buffer's lock it is marked under.
            linuxif_irqflags_t bfl;
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
            const uint64_t offset = pbch->bc_frblock << f_mi->mi_fsbbits;
            const int reqlen = pbch->bc_ioreqlen;
            const uint32_t reqtype = pbch->bc_ioreqtype;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
            (void)zrBufPagedIO(pbch->bc_zrp, pbch, offset, reqlen, reqtype);
            linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
            kelstat_rec_time_end(&kelstat_tbl_bcache, KELSTAT_BCACHE_THRD, &t);
        }
        f_mi->mi_active_bio_ds--;
        linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
    }
    // mi_iorspinlock held.
    if (--f_mi->mi_buffercache_iods == 0)
        ZrBcastRelease(&f_mi->mi_bcdone);
    linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
}

// Reports one failed flush from the values packed by failed_flush. The caller's node reference is
// consumed, so f_zrp must not be used after the last line.
void doLogDroppedFlush(zrnode_t *f_zrp, uint32_t f_frblock_l, uint32_t f_frblock_h, uint32_t f_packed_err_sz)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZrError_t error = static_cast<ZrError_t>(f_packed_err_sz & 0xff);
    // For 0x905 the shift gives 4 blocks, which is 16384 bytes with 4096-byte blocks; the switch
    // bit falls away.
    int iolen = static_cast<int>((f_packed_err_sz >> 9) << mi->mi_fsbbits);
    uint64_t frblock = (static_cast<uint64_t>(f_frblock_h) << 32) | f_frblock_l;
    long long offset = static_cast<long long>(frblock << mi->mi_fsbbits);
    unsigned long long ino = FSMINODE(f_zrp->zr_cookie);
    const char *name = f_zrp->basename != nullptr ? f_zrp->basename : "<unknown name>";
    const char *fsname = mi->mi_fsmcon != nullptr ? mi->mi_fsmcon->fc_fsname : "";
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // At most one event per mount in an hour, with 0 meaning none sent so far. After an event at
    // 1000, a failure at 4600 is not sent (3600 is not above 3600), one at 4601 is. The log line
    // below is written for every failure.
    bool ras = mi->mi_flush_rastime == 0 || now - mi->mi_flush_rastime > 3600;
    if (ras)
        mi->mi_flush_rastime = now;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    if (ras)
        (void)RasEvent("KX_EVT_IO_ERR",
                       "fs '%s': DATA buffer flush failed for inode 0x%llx (\"%s\") file offset %lld I/O length %d "
                       "zrfs error '%s' (%d)",
                       fsname, ino, name, offset, iolen, ZrErrStr(error), error);
    sLog(2,
         "fs '%s': DATA buffer flush failed for inode 0x%llx (\"%s\") file offset %lld I/O length %d zrfs error "
         "'%s' (%d)\n",
         fsname, ino, name, offset, iolen, ZrErrStr(error), error);
    if (f_packed_err_sz & 0x100)
        sLog(4, "Quelvorn client buffer cache writeback has been disabled until driver reload due to a failed buffer "
                "flush.  Write performance will be significantly degraded.\n");
    ZR_RELE(f_zrp);
}
