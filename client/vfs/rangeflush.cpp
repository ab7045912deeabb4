// The cached buffers of one file: range flush (sorted, writes started in
// parallel before any is waited for), discard from an offset, drop all, and
// drop when another client changed the file.
#include "client/vfs/zrbufrw.h"

#include "client/misclib/zrkpanic.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrrw.h"
#include "client/kelstat/kelstat_qvfs.h"

// Works on one file's buffers through a cache shared by the whole mount. A flush goes in passes:
// collect under the spin locks, start the writes in block order, wait for them, then detach if
// invalidating. A reference taken at collection keeps a buffer alive from pass to pass, while its
// bc_sortlink moves it between the lists of the run. Discard and drop-all use the same reference,
// lock and detach steps. Spin locks nest in one order, bi_bcspinlock, then the node's, then
// bc_spinlock, and are let go before sleeping for a buffer's bc_rwlock.
extern ModuleLogInfo_t rw_log;
extern kelstat_tbl_t kelstat_tbl_bcache;

namespace {
const char zr_srcfile[] = "client/vfs/rangeflush";

// Buffers handled between two calls to the scheduler, so a flush of a huge file does not hog its
// CPU.
constexpr int kYieldEvery = 500;

// A link carries its buffer in n_data. A null link gives a null buffer, which is how the list
// walks here find their end.
zrfsBC_t *buf_of(Link_t *f_l) { return f_l != nullptr ? static_cast<zrfsBC_t *>(f_l->n_data) : nullptr; }

void deref_wake(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    if (DerefBuffer(f_pbch))
        zrBufWake(f_bip);
}

// Detaches a clean buffer from its file to the head of the cache list;
// bi_bcspinlock, zr_spinlock and bc_spinlock held.
void detach(zrnode_t *f_zrp, zrfsBC_t *f_pbch)
{
    // Cleared before the buffer leaves the file, so it does not reach the cache list still marked
    // as holding good data.
    f_pbch->bc_flags &= ~BC_VALID;
    RemoveVictimBuf(f_zrp, f_pbch, 1);
}

// Detaches a write-locked buffer and drops the caller's reference;
// bi_bcspinlock and zr_spinlock held. True when a waiter is owed a wake-up.
bool detach_deref(zrnode_t *f_zrp, zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t cfl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &cfl);
    // The buffer may have left this file already, so its owner and its list are both checked under
    // bc_spinlock. The caller's reference is dropped either way.
    if (f_pbch->bc_zrp == f_zrp && HdrNode(&f_pbch->bc_lrulink) == &f_zrp->zr_lrubufs)
        detach(f_zrp, f_pbch);
    bool wake = DerefBuffer_nolock(f_pbch) != 0;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, cfl);
    return wake;
}

// A shift of 12 gives 4096 bytes.
uint64_t block_bytes(const MountInfo_t *f_mi) { return uint64_t{1} << f_mi->mi_fsbbits; }

// The error of a write-locked buffer's last write when that write made it
// clean, else 0.
ZrError_t written_meanwhile(zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    ZrError_t err = ZR_OK;
    // All three must hold: not dirty any more, the last request was a write, and it left a
    // positive error. A buffer that is still dirty reports nothing here, as the caller is about to
    // write it and gets that result instead.
    if (!(f_pbch->bc_flags & BC_DIRTY) && (f_pbch->bc_ioreqtype & zrWRITE) && f_pbch->bc_ioerror > 0)
        err = static_cast<ZrError_t>(f_pbch->bc_ioerror);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    return err;
}

} // namespace

// Marks read-aheads in the range as cancelled without waiting for them. The range end is
// exclusive, and a buffer that the start falls inside is included.
void zrCancelRaRange(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end)
{
    bufinfo_t *bip = f_zrp->zr_mi->mi_buff_cache;
    if (bip == nullptr)
        return;
    linuxif_irqflags_t bfl, zfl, cfl;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
    NodeSpin(f_zrp, &zfl);
    if (f_zrp->zr_lastbufread != 0 && f_zrp->zr_bufcount > 0) {
        // Rounded down to a buffer boundary: with 64 KiB buffers and a mask of 0xffff, 0x18000 to
        // 0x30000 looks up 0x10000 and 0x20000.
        for (uint64_t o = f_start & ~bip->bi_bufmask; o < f_end; o += bip->bi_bufsize) {
            zrfsBC_t *pbch = ZrBufSearch(bip, f_zrp, o);
            if (pbch == nullptr)
                continue;
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            // A buffer that is already valid has its data, so there is nothing left to cancel.
            if (!(pbch->bc_flags & BC_VALID) && (pbch->bc_ioreqtype & zrREADAHEAD))
                pbch->bc_ioreqtype |= zrRACANCEL;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        }
    }
    NodeUnspin(f_zrp, zfl);
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
}

// A cheap hint: false means no buffer was found while the node's spin lock was held, true may be
// just a guess for a long range. Nothing holds the answer once the lock is dropped.
bool zrRangeMayHaveBufs(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end)
{
    constexpr uint64_t kMostSearched = 64;
    bufinfo_t *bip = f_zrp->zr_mi->mi_buff_cache;
    if (bip == nullptr || f_end <= f_start)
        return false;
    uint64_t first = f_start & ~bip->bi_bufmask;
    // Bounds the time under the spin lock. With 64 KiB buffers, 0 to 4 MiB counts 64 and returns
    // true unsearched, while one byte less counts 63 and makes at most 64 lookups.
    if ((f_end - first) / bip->bi_bufsize >= kMostSearched)
        return true;
    // Buffers join and leave the file under its spin lock.
    linuxif_irqflags_t zfl;
    NodeSpin(f_zrp, &zfl);
    bool found = false;
    if (f_zrp->zr_bufcount > 0) {
        for (uint64_t o = first; o < f_end && !found; o += bip->bi_bufsize)
            found = ZrBufSearch(bip, f_zrp, o) != nullptr;
    }
    NodeUnspin(f_zrp, zfl);
    return found;
}

// Sorts by bc_frblock, ascending, relinking the buffers through bc_sortlink without allocating.
// Blocks 40, 8, 24 split into 40, 24 and 8, and merge back as 8, 24, 40. Halving the list at each
// level keeps the recursion shallow, about ten deep for a thousand buffers.
void MergeSortBufList(ListHdr_t *f_list)
{
    // An empty list or a single buffer is already sorted, and this is also what ends the
    // recursion.
    if (f_list->h_first == nullptr || f_list->h_first->n_next == nullptr)
        return;
    ListHdr_t a, b;
    InitHdr(&a);
    InitHdr(&b);
    bool toa = true;
    while (void *p = RemoveFirstNode(f_list)) {
        zrfsBC_t *pbch = static_cast<zrfsBC_t *>(p);
        // Dealing the nodes out in turn halves the list without knowing its length. It also means
        // that buffers with equal blocks need not keep their order.
        AppendNode(toa ? &a : &b, &pbch->bc_sortlink);
        toa = !toa;
    }
    MergeSortBufList(&a);
    MergeSortBufList(&b);
    while (!EmptyList(&a) || !EmptyList(&b)) {
        zrfsBC_t *x = buf_of(a.h_first), *y = buf_of(b.h_first);
        // An exhausted b gives a null y and an exhausted a a null x, so the rest of the other list
        // is taken. The loop condition rules out both being null.
        bool takea = y == nullptr || (x != nullptr && x->bc_frblock <= y->bc_frblock);
        zrfsBC_t *pick = static_cast<zrfsBC_t *>(RemoveFirstNode(takea ? &a : &b));
        AppendNode(f_list, &pick->bc_sortlink);
    }
}

// Writes and invalidates one buffer. FLUSH_BUF_START and FLUSH_BUF_WAIT need bc_rwlock held for
// writing by the caller: it is released here if no write was started, and otherwise goes with the
// write. FLUSH_BUF_WAITONLY is the second half for a write started earlier and does not touch the
// lock. The caller's reference stays with the caller.
ZrError_t zrFlushInvalBuf(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_flags, FlushBufMode f_flush, int *f_started)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    linuxif_irqflags_t fl;
    bool started = false;
    ZrError_t error = ZR_OK;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    if ((f_pbch->bc_flags & (BC_VALID | BC_DIRTY)) == (BC_VALID | BC_DIRTY) && f_flush != FLUSH_BUF_WAITONLY) {
        // bi_bcspinlock comes before bc_spinlock in the lock order, so the buffer's lock is
        // dropped to take the cache's. The held bc_rwlock covers the gap.
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
        linuxif_irqflags_t bfl;
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
        // The buffer may be dirty without being on this list, so membership is tested first to
        // keep bi_bcdirtycnt equal to what was really unlinked.
        if (HdrNode(&f_pbch->bc_dirtylink) == &bip->bi_bcdirtybuflist) {
            RemoveNode(&bip->bi_bcdirtybuflist, &f_pbch->bc_dirtylink);
            bip->bi_bcdirtycnt--;
        }
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
        StartBufferFlush(f_zrp, f_pbch, 0);
        started = true;
        linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    }
    // With FLUSH_ASYNC nothing is waited for, so a write that fails later does not show in the
    // returned error.
    if (!(f_flags & FLUSH_ASYNC) &&
        (f_flush == FLUSH_BUF_WAITONLY || (started && f_flush == FLUSH_BUF_WAIT))) {
        error = WaitForZrBufIO(f_pbch, &fl);
    }
    // A write just started without waiting still needs the buffer, so BC_VALID stays until the
    // later FLUSH_BUF_WAITONLY call clears it.
    if ((f_flags & FLUSH_INVAL) && !(f_flush == FLUSH_BUF_START && started))
        f_pbch->bc_flags &= ~BC_VALID;
    // Invalidating a dirty buffer would lose its data, unless this call has just started the write
    // that saves it.
    if (!(f_pbch->bc_flags & BC_VALID))
        ZR_KASSERT(!(f_pbch->bc_flags & BC_DIRTY) || started);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    if (!started && f_flush != FLUSH_BUF_WAITONLY)
        zrRelLock(&f_pbch->bc_rwlock);
    if (f_started != nullptr)
        *f_started = started ? 1 : 0;
    return error;
}

namespace {

// One range flush: what it was asked, and the buffers it carries from one
// pass to the next.
struct FlushRun {
    zrnode_t *zrp;
    bufinfo_t *bip;
    int flags;
    uint64_t start;
    uint64_t end;
    // False when both offsets are 0, which stands for the whole file.
    bool range;
    bool dirtyonly;
    bool inval;
    // Block limits, end exclusive, used for a FLUSH_DIRTY walk. The defaults let every block pass
    // when no range was given.
    uint64_t startblock = 0;
    uint64_t endblock = ~uint64_t{0};
    ListHdr_t sorted;              // to write, sorted by block
    ListHdr_t later;               // written and to wait for, or busy at the first pass
    ListHdr_t drops;               // written, to drop
    // The first failure is the one returned; later buffers are still written.
    ZrError_t first_error = ZR_OK;
    int started_count = 0;
    // Runs on through the first two passes, so the yield interval spans both.
    int handled = 0;
};

// Whether the file has buffers this flush could take.
bool nothing_to_flush(const FlushRun &f_r)
{
    linuxif_irqflags_t bfl, zfl;
    linuxif_spinlock_irqsave(&f_r.bip->bi_bcspinlock, &bfl);
    NodeSpin(f_r.zrp, &zfl);
    // Clean buffers count as work unless only dirty ones were asked for, since a flush without
    // FLUSH_DIRTY also detaches those.
    bool none = f_r.zrp->zr_bufcount == 0 || (f_r.dirtyonly && f_r.zrp->zr_dirtybufs == 0);
    NodeUnspin(f_r.zrp, zfl);
    linuxif_spinunlock_irqrestore(&f_r.bip->bi_bcspinlock, bfl);
    return none;
}

// One buffer of the walk, its spin lock held; a clean one nobody holds is
// detached at once. False when the walk is to stop.
bool collect_buf(FlushRun &f_r, zrfsBC_t *f_pbch, linuxif_irqflags_t f_cfl, uint64_t f_cleared, int *f_candidates,
                 bool *f_wake)
{
    // A snapshot taken under bc_spinlock, which is released on every way out of this function. The
    // cache and node spin locks stay held by the caller.
    const int flags = f_pbch->bc_flags;
    if (!(flags & BC_VALID)) {
        if (f_r.inval) {
            // A read-ahead in progress cannot be pulled away, so it is marked for cancelling.
            // Other invalid buffers go at once if nobody references them and no I/O or unwritten
            // data is attached.
            if (f_pbch->bc_ioreqtype & zrREADAHEAD)
                f_pbch->bc_ioreqtype |= zrRACANCEL;
            else if (BufRefs(f_pbch) == 0 && !(flags & (BC_BUSY | BC_DIRTY)))
                RemoveVictimBuf(f_r.zrp, f_pbch, 1);
        }
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, f_cfl);
        return true;
    }
    // The dirty list covers the whole file, so a range has to be applied here by block. The other
    // walks pick their buffers by offset or take them all.
    if (f_r.dirtyonly &&
        (!(flags & BC_DIRTY) || f_pbch->bc_frblock < f_r.startblock || f_pbch->bc_frblock >= f_r.endblock)) {
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, f_cfl);
        return true;
    }
    // Ends the whole walk and not just this buffer: whatever follows on the dirty list is left for
    // another flush, so a file being written steadily cannot keep this one going.
    if (f_r.dirtyonly && (f_r.flags & FLUSH_BEFORE_CLEAR) && f_pbch->bc_went_dirty >= f_cleared) {
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, f_cfl);
        kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_SKIP_FLUSHC, *f_candidates);
        return false;
    }
    (*f_candidates)++;
    // Keeps the buffer from being reused after the spin locks are dropped; done_with, flush_busy
    // or drop_written gives the reference back.
    RefBuffer_nolock(f_pbch);
    // Only a try, as sleeping under the spin locks is not allowed. A clean buffer somebody has
    // locked is queued like a dirty one and looked at again in the later passes.
    if ((flags & BC_DIRTY) || zrTryWriteLock(&f_pbch->bc_rwlock) != ZR_OK) {
        AppendNode(&f_r.sorted, &f_pbch->bc_sortlink);
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, f_cfl);
        return true;
    }
    // Reached with a clean buffer and its lock held, which a FLUSH_DIRTY walk cannot produce. It
    // needs no later pass, so the reference just taken is dropped here too.
    detach(f_r.zrp, f_pbch);
    *f_wake = DerefBuffer_nolock(f_pbch) != 0 || *f_wake;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, f_cfl);
    zrRelLock(&f_pbch->bc_rwlock);
    return true;
}

// The walk over the file's buffers (its dirty list, all of them, or the
// range by offset) under the cache and node spin locks: the buffers to
// write into r.sorted, sorted. True when it stopped at a buffer dirtied
// after the last clear.
bool collect_bufs(FlushRun &f_r)
{
    bufinfo_t *bip = f_r.bip;
    zrnode_t *zrp = f_r.zrp;
    linuxif_irqflags_t bfl, zfl, cfl;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
    NodeSpin(zrp, &zfl);
    bool stopped = false;
    int candidates = 0;
    bool wake = false;
    // Read once under the node's spin lock, so every buffer is compared with the same mark.
    const uint64_t cleared = zrp->zr_bcw_cleared;
    // The next buffer of the walk, taken before the current one may go.
    Link_t *next = f_r.dirtyonly ? zrp->zr_dirtybuflist.h_first : (f_r.range ? nullptr : zrp->zr_lrubufs.h_first);
    uint64_t roff = f_r.range ? f_r.start & ~bip->bi_bufmask : 0;
    for (;;) {
        zrfsBC_t *pbch;
        // Two kinds of walk: along a list for dirty-only and whole-file flushes, or by lookup at
        // each buffer offset for a range that takes clean buffers too.
        if (f_r.dirtyonly || !f_r.range) {
            pbch = buf_of(next);
            if (pbch == nullptr)
                break;
            next = next->n_next;
        } else {
            if (roff >= f_r.end)
                break;
            pbch = ZrBufSearch(bip, zrp, roff);
            // Stepped before the null test, or a hole in the cache would repeat the same lookup
            // forever.
            roff += bip->bi_bufsize;
            if (pbch == nullptr)
                continue;
        }
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
        if (!collect_buf(f_r, pbch, cfl, cleared, &candidates, &wake)) {
            stopped = true;
            break;
        }
    }
    const bool still_dirty = zrp->zr_dirtybufs != 0;
    NodeUnspin(zrp, zfl);
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
    // Wake-ups are gathered during the walk and sent once, after the spin locks are gone.
    if (wake)
        zrBufWake(bip);
    // Sorting pays only for writes. With no dirty buffer in the file the list holds just clean
    // ones that were locked, and their order does not matter.
    if (f_r.sorted.h_first != nullptr && f_r.sorted.h_first->n_next != nullptr && still_dirty)
        MergeSortBufList(&f_r.sorted);
    return stopped;
}

void note_error(FlushRun &f_r, ZrError_t f_err)
{
    if (f_err != ZR_OK && f_r.first_error == ZR_OK)
        f_r.first_error = f_err;
}

// The end of a buffer's flush: when invalidating, its reference moves with it to the drops list,
// otherwise the reference is given back now.
void done_with(FlushRun &f_r, zrfsBC_t *f_pbch)
{
    if (f_r.inval)
        AppendNode(&f_r.drops, &f_pbch->bc_sortlink);
    else
        deref_wake(f_r.bip, f_pbch);
}

// Pass 0: start every write that can be started at once.
void start_writes(FlushRun &f_r)
{
    linuxif_irqflags_t cfl;
    while (void *p = RemoveFirstNode(&f_r.sorted)) {
        zrfsBC_t *pbch = static_cast<zrfsBC_t *>(p);
        // Waiting here would hold up all the writes behind this one, so a locked buffer goes to
        // the second pass without BC_FSTARTED.
        if (zrTryWriteLock(&pbch->bc_rwlock) != ZR_OK) {
            AppendNode(&f_r.later, &pbch->bc_sortlink);
            continue;
        }
        if (++f_r.handled % kYieldEvery == 0)
            linuxif_schedule();
        int started = 0;
        note_error(f_r, zrFlushInvalBuf(f_r.zrp, pbch, f_r.flags, FLUSH_BUF_START, &started));
        if (started) {
            f_r.started_count++;
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            // Tells the second pass that this run started the write and has just to wait for it; a
            // buffer on the same list without the flag was busy and still has to be flushed.
            pbch->bc_flags |= BC_FSTARTED;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
            AppendNode(&f_r.later, &pbch->bc_sortlink);
        } else {
            // Nothing needed writing once the lock was held, and zrFlushInvalBuf has already
            // released that lock.
            done_with(f_r, pbch);
        }
    }
}

// A buffer busy at the first pass, flushed once its lock is ours. False
// when the lock could not be had (the buffer is let go).
bool flush_busy(FlushRun &f_r, zrfsBC_t *f_pbch, ZrError_t *f_err)
{
    // Dirty now and clean once its lock is ours: another thread wrote it
    // meanwhile, and that write's failure is this flush's too.
    linuxif_irqflags_t cfl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &cfl);
    const bool was_dirty = (f_pbch->bc_flags & BC_DIRTY) != 0;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, cfl);
    // Sleeps until the present holder, perhaps a write in progress, is finished. The reference
    // from the walk keeps the buffer in place meanwhile.
    ZrError_t err = zrAcqWriteLock(&f_pbch->bc_rwlock, ZR_LOCK_NOINTR);
    if (err != ZR_OK) {
        ZRTRACE(rw_log, 0x4, "zrFlushBufsRange pbch write lock failed - zrp-cookie%lld block-0x%llx error-0x%x\n",
                static_cast<long long>(f_r.zrp->zr_cookie), static_cast<unsigned long long>(f_pbch->bc_frblock), err);
        note_error(f_r, err);
        deref_wake(f_r.bip, f_pbch);
        return false;
    }
    // Checked with the lock held and before zrFlushInvalBuf, whose own write would replace the
    // error recorded in the buffer.
    const ZrError_t werr = was_dirty ? written_meanwhile(f_pbch) : ZR_OK;
    int started = 0;
    err = zrFlushInvalBuf(f_r.zrp, f_pbch, f_r.flags, FLUSH_BUF_WAIT, &started);
    // This flush's own error wins; the other thread's counts only when ours went well.
    if (err == ZR_OK)
        err = werr;
    f_r.started_count += started;
    *f_err = err;
    return true;
}

// Pass 1: wait for the writes started, flush what was busy before.
void wait_writes(FlushRun &f_r)
{
    linuxif_irqflags_t cfl;
    while (void *p = RemoveFirstNode(&f_r.later)) {
        zrfsBC_t *pbch = static_cast<zrfsBC_t *>(p);
        if (++f_r.handled % kYieldEvery == 0)
            linuxif_schedule();
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
        bool mine = (pbch->bc_flags & BC_FSTARTED) != 0;
        // Cleared at once, so that a later flush of the same buffer does not take the mark for its
        // own.
        pbch->bc_flags &= ~BC_FSTARTED;
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        ZrError_t err = ZR_OK;
        if (mine) {
            int started = 0;
            err = zrFlushInvalBuf(f_r.zrp, pbch, f_r.flags, FLUSH_BUF_WAITONLY, &started);
        } else if (!flush_busy(f_r, pbch, &err)) {
            // flush_busy has already dropped the reference, so done_with must not run for this
            // buffer.
            continue;
        }
        if (err != ZR_OK) {
            note_error(f_r, err);
            // A full file system is logged for each buffer it hits; other errors are just noted
            // for the caller.
            if (err == ZR_ENOSPC)
                ZrLogError(&rw_log, "zrFlushBufsRange", __LINE__, f_r.zrp, err);
        }
        done_with(f_r, pbch);
    }
}

// Pass 2: drop what was written.
void drop_written(FlushRun &f_r)
{
    bufinfo_t *bip = f_r.bip;
    zrnode_t *zrp = f_r.zrp;
    linuxif_irqflags_t bfl, zfl, cfl;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
    NodeSpin(zrp, &zfl);
    bool wake = false;
    for (Link_t *l = f_r.drops.h_first; l != nullptr;) {
        zrfsBC_t *pbch = buf_of(l);
        // The lock cannot be slept for under the spin locks. On failure they are dropped, the
        // holder is waited out, and the try is made again with them held.
        if (zrTryWriteLock(&pbch->bc_rwlock) != ZR_OK) {
            NodeUnspin(zrp, zfl);
            linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
            ZrError_t lerr = zrAcqWriteLock(&pbch->bc_rwlock, ZR_LOCK_NOINTR);
            ZR_KASSERT(lerr == ZR_OK);
            zrRelLock(&pbch->bc_rwlock);
            linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
            NodeSpin(zrp, &zfl);
            // Every buffer before this one has been taken off the list, so the head is this same
            // buffer. It stayed linked and referenced during the wait.
            l = f_r.drops.h_first;
            continue;
        }
        Link_t *n = l->n_next;
        RemoveNode(&f_r.drops, &pbch->bc_sortlink);
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
        bool busy_again = (pbch->bc_flags & BC_DIRTY) != 0;
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        if (busy_again) {
            // Dirtied again since its write: it stays, with its data.
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            wake = DerefBuffer_nolock(pbch) != 0 || wake;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        } else {
            // Detaches only if the buffer still belongs to this file; the run's reference goes in
            // both cases.
            wake = detach_deref(zrp, pbch) || wake;
        }
        zrRelLock(&pbch->bc_rwlock);
        l = n;
    }
    NodeUnspin(zrp, zfl);
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
    if (wake)
        zrBufWake(bip);
}

} // namespace

// Flushes the buffers from f_start up to but not including f_end, or the whole file when both are
// 0. Returns the first error met, after trying all the buffers collected. f_flushed may be null;
// otherwise it gets the number of writes started, which is 0 on the early returns.
ZrError_t zrFlushBufsRange(zrnode_t *f_zrp, int f_flags, uint64_t f_start, uint64_t f_end, int, int *f_flushed)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    if (f_flushed != nullptr)
        *f_flushed = 0;
    if (bip == nullptr)
        return ZR_OK;
    FlushRun r;
    r.zrp = f_zrp;
    r.bip = bip;
    r.flags = f_flags;
    r.start = f_start;
    r.end = f_end;
    r.range = f_start != 0 || f_end != 0;
    r.dirtyonly = (f_flags & FLUSH_DIRTY) != 0;
    r.inval = (f_flags & FLUSH_INVAL) != 0;
    if (r.range && r.dirtyonly) {
        // Turns byte offsets into file system blocks, widened to whole buffers. With a bi_bufshift
        // of 16 and an mi_fsbbits of 12 the shift is 4, so 0x18000 to 0x30000 becomes blocks 16 to
        // 48, and an end of 0x30001 would give 64.
        const uint32_t shift = bip->bi_bufshift - mi->mi_fsbbits;
        r.startblock = (f_start >> bip->bi_bufshift) << shift;
        r.endblock = ((f_end + bip->bi_bufsize - 1) >> bip->bi_bufshift) << shift;
    }
    if (nothing_to_flush(r))
        return ZR_OK;
    zrCheckLock(&f_zrp->zr_rwlock, UIO_WRITE);
    InitHdr(&r.sorted);
    InitHdr(&r.later);
    InitHdr(&r.drops);
    // The walk stopped before collecting anything, so no references are held and there is nothing
    // to wait for.
    if (collect_bufs(r) && EmptyList(&r.sorted))
        return ZR_OK;
    start_writes(r);
    wait_writes(r);
    if (r.inval)
        drop_written(r);
    if (f_flushed != nullptr)
        *f_flushed = r.started_count;
    return r.first_error;
}

ZrError_t zrFlushBufs(zrnode_t *f_zrp, int f_flags) { return zrFlushBufsRange(f_zrp, f_flags, 0, 0, 0, nullptr); }

// Discards cached data from f_start on without writing it, and with f_setsize also punches the
// file from there. Buffers to discard are referenced and listed first, then the one cut by f_start
// is trimmed, then each listed one is taken from its I/O or its holder and detached. An error ends
// the discarding but still gives back the references and closes the I/O bracket.
ZrError_t zrTossFileRange(zrnode_t *f_zrp, uint64_t f_start, int *f_filelocked, int f_setsize)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    linuxif_irqflags_t nfl;
    NodeSpin(f_zrp, &nfl);
    const bool buffers = bip != nullptr && f_zrp->zr_bufcount > 0;
    NodeUnspin(f_zrp, nfl);
    // Nothing cached and nothing to punch: no I/O bracket (which would open
    // the file for writing at the manager) for nothing.
    if (!buffers && !f_setsize)
        return ZR_OK;
    // From here every exit has to pass ioend; a failed iostart returns without it.
    ZrError_t error = iostart(f_zrp, WRITE_ACCESS, f_filelocked);
    if (error != ZR_OK)
        return error;
    const uint64_t bsize = block_bytes(mi);
    uint64_t start = f_start;
    ListHdr_t tosses;
    InitHdr(&tosses);
    zrfsBC_t *endbuf = nullptr;
    linuxif_irqflags_t bfl, zfl, cfl;
    if (bip != nullptr) {
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
        NodeSpin(f_zrp, &zfl);
        if (f_zrp->zr_bufcount > 0) {
            for (Link_t *l = f_zrp->zr_lrubufs.h_first; l != nullptr; l = l->n_next) {
                zrfsBC_t *pbch = buf_of(l);
                linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
                // A partly read buffer is taken to span its full size, any other the bc_len blocks
                // it holds.
                const bool partread = pbch->bc_validlen != 0;
                uint64_t bufstart = pbch->bc_frblock << mi->mi_fsbbits;
                uint64_t bufend = partread ? bufstart + bip->bi_bufsize
                                           : bufstart + (static_cast<uint64_t>(pbch->bc_len) << mi->mi_fsbbits);
                // Listed if it lies wholly at or after the start, or if the start cuts it while it
                // is partly read. Such a buffer is not trimmed, as it is clean and can be read
                // again.
                if (bufstart >= start || (bufstart < start && start < bufend && partread)) {
                    if (partread && bufstart < start)
                        ZR_KASSERT(!(pbch->bc_flags & BC_DIRTY));
                    RefBuffer_nolock(pbch);
                    AppendNode(&tosses, &pbch->bc_sortlink);
                } else if (bufstart < start && start < bufend) {
                    RefBuffer_nolock(pbch);
                    endbuf = pbch;
                }
                linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
            }
        }
        NodeUnspin(f_zrp, zfl);
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
    }
    if (endbuf != nullptr) {
        error = zrAcqWriteLock(&endbuf->bc_rwlock, ZR_LOCK_NOINTR);
        if (error == ZR_OK) {
            linuxif_spinlock_irqsave(&endbuf->bc_spinlock, &cfl);
            // Worked out afresh, since bc_len may have changed while this thread slept for the
            // lock.
            uint64_t bufstart = endbuf->bc_frblock << mi->mi_fsbbits;
            uint64_t bufend = bufstart + (static_cast<uint64_t>(endbuf->bc_len) << mi->mi_fsbbits);
            if (bufstart < start && start < bufend) {
                // Example with 4 KiB blocks and a 16-block buffer at 0x10000, cut at 0x12345:
                // bytes from 0x2345 to its end are zeroed, bc_len becomes 3, and start moves up to
                // 0x13000. The block holding the cut stays cached and is not punched.
                ZrZeroBuf(endbuf, static_cast<uint32_t>(start - bufstart), static_cast<uint32_t>(bufend - start));
                int len = static_cast<int>((start - bufstart + bsize - 1) >> mi->mi_fsbbits);
                ZR_KASSERT(len >= 1 && len <= static_cast<int>(bip->bi_bufsize >> mi->mi_fsbbits));
                endbuf->bc_len = len;
                start = (start + bsize - 1) & ~(bsize - 1);
            }
            linuxif_spinunlock_irqrestore(&endbuf->bc_spinlock, cfl);
            zrRelLock(&endbuf->bc_rwlock);
        }
        deref_wake(bip, endbuf);
    }
    while (error == ZR_OK) {
        // The head stays linked until its lock is settled, so a break leaves it for the clean-up
        // loop at the end.
        zrfsBC_t *pbch = buf_of(tosses.h_first);
        if (pbch == nullptr)
            break;
        bool locked = false;       // a lock to release: taken here or left by a cancelled request
        bool cancelled_ra = false;
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
        bool inflight = (pbch->bc_flags & BC_BUSY) != 0;
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        bool queued = false;
        if (inflight) {
            linuxif_irqflags_t qfl;
            linuxif_spinlock_irqsave(&mi->mi_iorspinlock, &qfl);
            // Still queued means no I/O has begun, so unlinking it here cancels the request. If it
            // is no longer on the list, the branch below waits for the buffer's lock instead.
            if (HdrNode(&pbch->bc_ioreqlink) == &mi->mi_bufio_req_list) {
                RemoveNode(&mi->mi_bufio_req_list, &pbch->bc_ioreqlink);
                mi->mi_bufio_req_pending--;
                queued = true;
            }
            linuxif_spinunlock_irqrestore(&mi->mi_iorspinlock, qfl);
        }
        if (queued) {
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            const uint32_t type = pbch->bc_ioreqtype;
            const int iolen = pbch->bc_ioreqlen;   // the tokens its preparation took
            const bool was_dirty = (pbch->bc_flags & BC_DIRTY) != 0;
            // Finishes the request by hand as a failed I/O of length 0, so anyone waiting for it
            // sees an end and an error.
            pbch->bc_iolen = 0;
            pbch->bc_ioerror = ZR_EIO;
            pbch->bc_flags |= BC_IODONE;
            // With BC_DIRTY cleared here the common path below finds the buffer clean, so the
            // dirty count is lowered once, by the was_dirty test.
            pbch->bc_flags &= ~(BC_DIRTY | BC_BUSY);
            if (type & zrREADAHEAD) {
                ZR_KASSERT(!was_dirty);
                pbch->bc_ioreqtype &= ~zrREADAHEAD;
                cancelled_ra = true;
            } else if (pbch->bc_flags & BC_IOWAIT) {
                pbch->bc_flags &= ~BC_IOWAIT;
                ZrBcastRelease(&pbch->bc_ioreqwait);
            }
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
            // The cancelled request will not complete, so its tokens have to be returned here or
            // the mount would run short of them.
            release_io_token(mi, iolen, 0);
            linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
            if (HdrNode(&pbch->bc_bilrulink) != &bip->bi_bclru) {
                AppendNode(&bip->bi_bclru, &pbch->bc_bilrulink);
                BcListChanged(bip);
            }
            if (was_dirty)
                zrMiDirtyDecr(mi, pbch, bip, f_zrp);
            linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
            if (cancelled_ra) {
                // The read-ahead's lock and reference end here.
                (void)zrBufPut_intr(f_zrp, pbch, 0, type & ~zrREADAHEAD);
            } else if (type & zrWRITE) {
                // Nobody releases a queued write's lock but its completion.
                locked = true;
            }
            // A cancelled synchronous read: its reader wakes to the error and
            // gives back the lock and its reference itself.
        } else {
            bool on_dirty_list = false;
            linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
            // Taken off the dirty list so that no flush picks it from there. It then goes on
            // without bc_rwlock; any other buffer has to be locked first, which waits for its
            // reader or writer.
            if (HdrNode(&pbch->bc_dirtylink) == &bip->bi_bcdirtybuflist) {
                RemoveNode(&bip->bi_bcdirtybuflist, &pbch->bc_dirtylink);
                bip->bi_bcdirtycnt--;
                on_dirty_list = true;
            }
            linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
            if (!on_dirty_list) {
                error = zrAcqWriteLock(&pbch->bc_rwlock, ZR_LOCK_NOINTR);
                if (error != ZR_OK)
                    break;
                locked = true;
            }
        }
        RemoveNode(&tosses, &pbch->bc_sortlink);
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
        bool dirty = (pbch->bc_flags & BC_DIRTY) != 0;
        // The data is thrown away on purpose, so the flag goes without a write and the counts are
        // corrected to match.
        pbch->bc_flags &= ~BC_DIRTY;
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        if (dirty)
            zrMiDirtyDecr(mi, pbch, bip, f_zrp);
        NodeSpin(f_zrp, &zfl);
        bool wake = detach_deref(f_zrp, pbch);
        NodeUnspin(f_zrp, zfl);
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
        if (locked)
            _zrRelLock(&pbch->bc_rwlock, 1);
        if (wake)
            zrBufWake(bip);
    }
    if (error == ZR_OK && f_setsize) {
        // Held across both the release of the extents and the punch, so that the two are seen as
        // one change by others taking this lock.
        ZrError_t lerr = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(lerr == ZR_OK);
        ZrSetLockOverride(&f_zrp->zr_resextentlock);
        RelRangeExtents(f_zrp, start, 1);
        // Rounds up so that a block only partly past the start survives: 0x12345 becomes 0x13000
        // with 4 KiB blocks. A start already moved by the trimming does not change.
        uint64_t from = (start + bsize - 1) & ~(bsize - 1);
        uint64_t to = 0, fileblks = 0, freed = 0, fsblocks = 0;
        error = FsmPunchHoleApi(f_zrp, &from, &to, &fileblks, &freed, &fsblocks);
        ZrClearLockOverride(&f_zrp->zr_resextentlock);
        zrRelLock(&f_zrp->zr_resextentlock);
    }
    // Empty after a full run; after an error it returns the references of the buffers not reached.
    while (zrfsBC_t *pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(&tosses)))
        deref_wake(bip, pbch);
    ioend(f_zrp, WRITE_ACCESS, 1);
    return error;
}

// Drops every buffer of the file, writing dirty ones first. The caller holds zr_rwlock for
// writing. Errors are logged and not returned, and the work goes on until zr_bufcount is 0.
void zrRemoveBufs(zrnode_t *f_zrp, int f_mdOK)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    zrCheckLock(&f_zrp->zr_rwlock, UIO_WRITE);
    if (f_mdOK) {
        ZrError_t err = MdRemoveBufs(f_zrp);
        if (err != ZR_OK)
            ZrLogError(&rw_log, "zrRemoveBufs", __LINE__, f_zrp, err);
    }
    if (bip == nullptr)
        return;
    ZrError_t err = zrFlushBufsRange(f_zrp, FLUSH_INVAL, 0, 0, 0, nullptr);
    if (err != ZR_OK)
        ZrLogError(&rw_log, "zrRemoveBufs", __LINE__, f_zrp, err);
    linuxif_irqflags_t bfl, zfl, cfl;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
    NodeSpin(f_zrp, &zfl);
    // The flush can leave buffers behind, such as those dirtied again or still referenced, so the
    // list is scanned until none remain.
    while (f_zrp->zr_bufcount > 0) {
        zrfsBC_t *busy = nullptr;
        for (Link_t *l = f_zrp->zr_lrubufs.h_first, *n; l != nullptr; l = n) {
            n = l->n_next;
            zrfsBC_t *pbch = buf_of(l);
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            bool free = BufRefs(pbch) == 0 && !(pbch->bc_flags & BC_DIRTY);
            if (free && zrTryWriteLock(&pbch->bc_rwlock) == ZR_OK) {
                detach(f_zrp, pbch);
                linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
                zrRelLock(&pbch->bc_rwlock);
                continue;
            }
            // Keeps the buffer in place while the spin locks are dropped to sleep for its lock.
            RefBuffer_nolock(pbch);
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
            busy = pbch;
            break;
        }
        // The scan met no busy buffer, so only the count needs testing again.
        if (busy == nullptr)
            continue;
        NodeUnspin(f_zrp, zfl);
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
        // A buffer still dirty or in use: write it out, wait for its holder.
        ZrError_t lerr = zrAcqWriteLock(&busy->bc_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(lerr == ZR_OK);
        int started = 0;
        // Also releases the lock taken above, here or through the write it starts. The buffer is
        // not detached yet: the next scan does that once it is clean and unreferenced.
        ZrError_t ferr = zrFlushInvalBuf(f_zrp, busy, FLUSH_INVAL, FLUSH_BUF_WAIT, &started);
        if (ferr != ZR_OK)
            ZrLogError(&rw_log, "zrRemoveBufs", __LINE__, f_zrp, ferr);
        deref_wake(bip, busy);
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
        NodeSpin(f_zrp, &zfl);
    }
    ZR_KASSERT(f_zrp->zr_bufcount == 0);
    // Zero seconds mean no time recorded, so zrBufsStale does not judge later buffers by the old
    // one.
    f_zrp->zr_bufmtime.tv_sec = 0;
    f_zrp->zr_bufmtime.tv_nsec = 0;
    NodeUnspin(f_zrp, zfl);
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
}

// Compares the time kept for the buffers with the file's present one. Any difference counts, so an
// mtime set back makes them stale too. Without buffers or a recorded time the answer is false.
// InvalidateCacheCheck calls it under the node's spin lock.
bool zrBufsStale(const zrnode_t *f_zrp)
{
    return f_zrp->zr_bufcount > 0 && f_zrp->zr_bufmtime.tv_sec != 0 &&
           (f_zrp->zr_bufmtime.tv_sec != f_zrp->zr_attr.mtime.tv_sec ||
            f_zrp->zr_bufmtime.tv_nsec != f_zrp->zr_attr.mtime.tv_nsec);
}

// Called with zr_rwlock held. If the buffers are not stale the lock is left as it was; if they
// are, it is held for writing on return.
void InvalidateCacheCheck(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    bool stale = zrBufsStale(f_zrp);
    NodeUnspin(f_zrp, fl);
    if (!stale)
        return;
    // A result of 1 means the lock was not upgraded in place, so it is released and taken again
    // for writing. The hold keeps the node alive during that gap.
    if (zrUpgradeWriteLock(&f_zrp->zr_rwlock) == 1) {
        ZR_HOLD(f_zrp);
        zrRelLock(&f_zrp->zr_rwlock);
        ZrError_t err = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(err == ZR_OK);
        NodeSpin(f_zrp, &fl);
        // Other threads may have changed the file while the lock was free, so the effective size
        // is set again from the size.
        ZrEffsizeFromSize(f_zrp, 0);
        NodeUnspin(f_zrp, fl);
        ZR_RELE(f_zrp);
    }
    zrRemoveBufs(f_zrp, 0);
}
