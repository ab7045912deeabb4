// Getting and putting buffers: lookup or replacement, attachment to a file,
// the buffer lock the access needs, the fill, dirtying on put, the victim
// scan, the wait for a free buffer, and reclaiming buffers at release.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

extern ModuleLogInfo_t rwbuf_log;

namespace {
const char zr_srcfile[] = "client/vfs/bufget";

// BufCacheOf, inlined for the read hit's steps.
inline bufinfo_t *cache_of(const zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_buff_cache; }

// Cache-list changes, bi_bcspinlock held; each bumps the generation. A
// buffer moved to the tail is known to stay among the last quarter moved
// there until a quarter of the cache's buffers has been moved after it (each
// move bumps the generation at least once); a hit on it leaves it in place.
void lru_remove(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    __atomic_store_n(&f_pbch->bc_lrukeep, 0u, __ATOMIC_RELAXED);
    if (HdrNode(&f_pbch->bc_bilrulink) == &f_bip->bi_bclru) {
        RemoveNode(&f_bip->bi_bclru, &f_pbch->bc_bilrulink);
        BcListChanged(f_bip);
    }
}
void lru_tail(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    lru_remove(f_bip, f_pbch);
    AppendNode(&f_bip->bi_bclru, &f_pbch->bc_bilrulink);
    BcListChanged(f_bip);
    uint32_t quarter = f_bip->bi_nbufs > 0 ? static_cast<uint32_t>(f_bip->bi_nbufs) / 4 : 0;
    if (quarter > 0)
        __atomic_store_n(&f_pbch->bc_lrukeep, f_bip->bi_bclistgen + quarter, __ATOMIC_RELAXED);
}
void lru_head(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    lru_remove(f_bip, f_pbch);
    InsertFirstNode(&f_bip->bi_bclru, &f_pbch->bc_bilrulink);
    BcListChanged(f_bip);
}

// Whether a buffer moved to the tail is still among the last quarter moved
// there (then still clean and on the list: it leaves only through
// lru_remove, which forgets the mark).
bool lru_recent(const bufinfo_t *f_bip, const zrfsBC_t *f_pbch)
{
    uint32_t keep = __atomic_load_n(&f_pbch->bc_lrukeep, __ATOMIC_RELAXED);
    return keep != 0 && static_cast<int32_t>(keep - BcListGen(f_bip)) > 0;
}

// Drops a reference, paying a buffer waiter's wake-up when it was the last
// on a clean buffer.
void deref_wake(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    if (DerefBuffer(f_pbch))
        zrBufWakeLock(f_bip, 1);
}

void give_back_victim(bufinfo_t *f_bip, zrfsBC_t *f_victim)
{
    deref_wake(f_bip, f_victim);
    zrRelLock(&f_victim->bc_rwlock);
}

// Whether a hit needs the missing blocks of a partly read buffer filled;
// bc_spinlock held.
bool fixup_needed(zrfsBC_t *f_pbch, uint32_t f_iodesc, uint64_t f_first, uint64_t f_last)
{
    if (f_pbch->bc_validlen == 0)
        return false;
    if (f_iodesc & zrWRITE)
        return !(f_iodesc & zrNORDB4WRT);
    uint64_t vs = f_pbch->bc_validfrblock, ve = vs + static_cast<uint64_t>(f_pbch->bc_validlen);
    return f_first < vs || f_last >= ve;
}

// Statistics are counted atomically, outside any lock (the hit path pays
// one atomic add for them).
void count_stat(bufinfo_t *, uint64_t *f_field, int64_t f_delta)
{
    __atomic_fetch_add(f_field, static_cast<uint64_t>(f_delta), __ATOMIC_RELAXED);
}

// Blocks of the buffer holding f_offset, from *f_baseblock, that lie below
// the effective size; zr_spinlock held.
int blocks_locked(zrnode_t *f_zrp, bufinfo_t *f_bip, uint64_t f_offset, uint64_t *f_baseblock)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t shift = f_bip->bi_bufshift - mi->mi_fsbbits;
    uint64_t base = (f_offset >> f_bip->bi_bufshift) << shift;
    uint64_t numblocks = f_bip->bi_bufsize >> mi->mi_fsbbits;
    uint64_t endblock = (f_zrp->zr_effsize + mi->mi_fsbmask) >> mi->mi_fsbbits;
    if (endblock < base + numblocks)
        numblocks = endblock > base ? endblock - base : 0;
    *f_baseblock = base;
    return static_cast<int>(numblocks);
}

// A hit moves the buffer to the cache list's tail (or off it when dirty),
// unless it is among the last moved there.
void lru_touch(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    if (lru_recent(f_bip, f_pbch))
        return;
    linuxif_irqflags_t fl, bfl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &bfl);
    bool clean = !(f_pbch->bc_flags & BC_DIRTY);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, bfl);
    if (clean)
        lru_tail(f_bip, f_pbch);
    else
        lru_remove(f_bip, f_pbch);
    BcListChanged(f_bip);
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
}

} // namespace

zrfsBC_t *ZrBufTakeReady(zrnode_t *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc, int f_ref)
{
    bufinfo_t *bip = cache_of(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    const uint64_t first = f_offset >> mi->mi_fsbbits;
    linuxif_irqflags_t bfl;
    uint64_t baseblock = 0;
    const int numblocks = blocks_locked(f_zrp, bip, f_offset, &baseblock);
    const int nblocks = f_nblocks_requested != 0 ? f_nblocks_requested : numblocks;
    // The node's last buffer first; a read moving on to the next buffer
    // finds it in the hash and remembers it (a read-ahead's is not the one
    // read next).
    zrfsBC_t *pbch = f_zrp->zr_bufhint;
    if (pbch == nullptr || pbch->bc_frblock != baseblock) {
        pbch = ZrBufSearch(bip, f_zrp, f_offset);
        if (pbch != nullptr && !(f_iodesc & zrREADAHEAD))
            f_zrp->zr_bufhint = pbch;
    }
    bool ready = false;
    if (pbch != nullptr) {
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
        ready = !fixup_needed(pbch, f_iodesc, first, first + static_cast<uint64_t>(nblocks) - 1) &&
                pbch->bc_len >= numblocks && (pbch->bc_flags & (BC_VALID | BC_DIRTY | BC_BUSY)) == BC_VALID &&
                zrTryReadLock(&pbch->bc_rwlock) == ZR_OK;
        if (ready && f_ref)
            RefBuffer_nolock(pbch);
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
    }
    return ready ? pbch : nullptr;
}

void ZrBufPutReady(zrnode_t *f_zrp, zrfsBC_t *f_pbch)
{
    bufinfo_t *bip = cache_of(f_zrp);
    zrRelLock(&f_pbch->bc_rwlock);
    // A waiter for a free buffer that found this one read-locked may have
    // gone to sleep: with no reference left it is free now. As at a
    // caller's put, the look is unlocked and a waiter sleeps at most a while.
    if (__atomic_load_n(&bip->bi_buffercachewant, __ATOMIC_SEQ_CST) > 0 && BufRefs(f_pbch) == 0)
        zrBufWakeLock(bip, 1);
}

void ZrBufCountHit(zrnode_t *f_zrp, zrfsBC_t *f_pbch)
{
    bufinfo_t *bip = cache_of(f_zrp);
    linuxif_pcpu_add(&bip->bi_read_hits, 1);
    lru_touch(bip, f_pbch);
    kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_BCACHE_HITS);
}

int zrGetBlocks(zrnode_t *f_zrp, uint64_t f_offset, uint64_t *f_baseblock)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    int n = blocks_locked(f_zrp, BufCacheOf(f_zrp), f_offset, f_baseblock);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return n;
}

int zrRb4Covers(MountInfo_t *f_mi, uint64_t f_first, uint64_t f_count, int f_rb4cnt, const zr_rb4w_extent_t *f_rb4p,
                uint32_t *f_flags)
{
    uint64_t start = f_first << f_mi->mi_fsbbits, end = (f_first + f_count) << f_mi->mi_fsbbits;
    uint32_t flags = 0;
    for (int i = 0; i < f_rb4cnt && start < end; i++) {
        if (start >= f_rb4p[i].rb_start && start < f_rb4p[i].rb_end) {
            flags |= f_rb4p[i].rb_flag;
            start = f_rb4p[i].rb_end;
        }
    }
    if (f_flags != nullptr)
        *f_flags = flags;
    return start >= end;
}

zrfsBC_t *zrBufGet(zrnode_t *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc,
                   ZrError_t *f_error, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p)
{
    int wlocked = 0;
    return zrBufGetMode(f_zrp, f_offset, f_nblocks_requested, f_iodesc, f_error, f_rb4cnt, f_rb4p, &wlocked);
}

zrfsBC_t *zrBufGetMode(zrnode_t *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc,
                       ZrError_t *f_error, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p, int *f_wlocked)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    const bool write = (f_iodesc & zrWRITE) != 0;
    const bool readahead = (f_iodesc & zrREADAHEAD) != 0;
    cache_stats_t *stats = write ? &bip->bi_write_stats : &bip->bi_read_stats;
    linuxif_irqflags_t fl;
    if (!write && f_rb4cnt == 0) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        zrfsBC_t *hit = ZrBufTakeReady(f_zrp, f_offset, f_nblocks_requested, f_iodesc);
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (hit != nullptr) {
            ZrBufCountHit(f_zrp, hit);
            *f_error = ZR_OK;
            *f_wlocked = 0;
            return hit;
        }
    }
    // Only a write looks at the effective size here.
    bool inside = true;
    if (write) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        inside = f_offset < f_zrp->zr_effsize;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }

    int restarts = 0;
    bool limit_applied = false;
    zrfsBC_t *victim = nullptr;
    zrfsBC_t *pbch = nullptr;
    ZrError_t err = ZR_OK;
    bool hit = false;
    bool new_readahead = false;
    bool fixup = false;
    bool done = false;
    bool wlock = true;
    uint64_t baseblock = 0;
    int numblocks = 0;
    int nblocks = 0;
    uint64_t first = f_offset >> mi->mi_fsbbits;
    // Allocation ranges are checked before the lookup; otherwise the blocks
    // are counted in the lookup's hold of the node's lock.
    const bool rb4check = f_rb4cnt != 0 && !(f_iodesc & zrNORDB4WRT);
    if (f_nblocks_requested == 0)
        ZR_KASSERT_CHECKED((f_offset & bip->bi_bufmask) == 0);
    // What a found buffer looked like when it was referenced.
    bool seen_fixup = false;
    int seen_len = 0;
    int seen_flags = 0;
    // The found buffer came read-locked and ready.
    bool ready = false;

restart:
    done = false;
    if (rb4check) {
        numblocks = zrGetBlocks(f_zrp, f_offset, &baseblock);
        nblocks = f_nblocks_requested != 0 ? f_nblocks_requested : numblocks;
        if (numblocks != 0 && !zrRb4Covers(mi, baseblock, static_cast<uint64_t>(numblocks), f_rb4cnt, f_rb4p, nullptr)) {
            if (victim != nullptr)
                give_back_victim(bip, victim);
            *f_error = ZR_OK;
            return nullptr;
        }
    }
    for (;;) {
        ready = false;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (!rb4check) {
            numblocks = blocks_locked(f_zrp, bip, f_offset, &baseblock);
            nblocks = f_nblocks_requested != 0 ? f_nblocks_requested : numblocks;
        }
        // The node's last buffer is its own while the node's lock is held
        // (it leaves the node only under that lock, which forgets it).
        pbch = f_zrp->zr_bufhint;
        if (pbch == nullptr || pbch->bc_frblock != baseblock) {
            pbch = ZrBufSearch(bip, f_zrp, f_offset);
            // A read-ahead's buffer is not the one read next.
            if (pbch != nullptr && !readahead)
                f_zrp->zr_bufhint = pbch;
        }
        if (pbch != nullptr) {
            linuxif_irqflags_t bfl;
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
            RefBuffer_nolock(pbch);
            seen_fixup = fixup_needed(pbch, f_iodesc, first, first + static_cast<uint64_t>(nblocks) - 1);
            seen_len = pbch->bc_len;
            seen_flags = pbch->bc_flags;
            // A read of a buffer that is ready tries its read lock here: got,
            // the buffer was ready with the lock held, and no thread can make
            // it need any blocks while the lock is held.
            ready = !write && !seen_fixup && seen_len >= numblocks &&
                    (seen_flags & (BC_VALID | BC_DIRTY | BC_BUSY)) == BC_VALID &&
                    zrTryReadLock(&pbch->bc_rwlock) == ZR_OK;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
        }
        uint32_t gen = f_zrp->zr_bclistgen;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);

        if (write && inside && !limit_applied) {
            limit_applied = true;
            int dropped = 0;
            err = zrMiOverDirty(mi, bip, pbch, &dropped);
            if (err != ZR_OK) {
                if (pbch != nullptr && !dropped)
                    deref_wake(bip, pbch);
                if (victim != nullptr)
                    give_back_victim(bip, victim);
                *f_error = err;
                return nullptr;
            }
            if (dropped)
                continue;
        }
        if (pbch != nullptr) {
            count_stat(bip, &stats->cs_hits, 1);
            if (restarts > 0)
                count_stat(bip, &stats->cs_misses, -1);
            hit = true;
            break;
        }
        if (restarts == 0)
            count_stat(bip, &stats->cs_misses, 1);
        hit = false;
        if (victim == nullptr) {
            if (write) {
                err = zrMiOverDirty(mi, bip, nullptr, nullptr);
                if (err != ZR_OK) {
                    *f_error = err;
                    return nullptr;
                }
            }
            err = ZrAllocBuf(f_zrp, &victim, f_iodesc);
            if (err != ZR_OK) {
                *f_error = err;
                return nullptr;
            }
            if (victim == nullptr) {
                restarts++;
                goto restart;
            }
        }
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (gen != f_zrp->zr_bclistgen) {
            // Another thread attached a buffer meanwhile: look again.
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            restarts++;
            goto restart;
        }
        ZrInitBufHead(f_zrp, victim, baseblock, &fl);
        pbch = victim;
        victim = nullptr;
        fixup = false;
        wlock = true;
        break;
    }

    if (hit) {
        uint64_t last = first + static_cast<uint64_t>(nblocks) - 1;
        fixup = seen_fixup;
        if (victim != nullptr) {
            give_back_victim(bip, victim);
            victim = nullptr;
        }
        wlock = write || seen_len < numblocks || fixup ||
                     (seen_flags & (BC_VALID | BC_DIRTY | BC_BUSY)) != BC_VALID;
        ZrError_t lerr;
        if (ready)
            lerr = ZR_OK;
        else if (readahead)
            lerr = wlock ? zrTryWriteLock(&pbch->bc_rwlock) : zrTryReadLock(&pbch->bc_rwlock);
        else
            lerr = wlock ? zrAcqWriteLock(&pbch->bc_rwlock, ZR_LOCK_NOINTR)
                         : zrAcqReadLock(&pbch->bc_rwlock, ZR_LOCK_NOINTR);
        if (lerr != ZR_OK) {
            deref_wake(bip, pbch);
            *f_error = readahead ? lerr : ZR_EIO;
            return nullptr;
        }
        bool now = false;
        if (ready) {
            done = true;
        } else {
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &fl);
            now = fixup_needed(pbch, f_iodesc, first, last);
            // A valid buffer read-locked that needs no blocks read is ready:
            // under the lock no thread can make it need any.
            done = !wlock && !now && (pbch->bc_flags & BC_VALID) && !(f_iodesc & zrNORDB4WRT) &&
                   !(pbch->bc_len < numblocks && !(f_iodesc & zrPARTIAL));
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, fl);
        }
        if (now != fixup) {
            if (fixup) {
                fixup = false;
            } else if (!wlock) {
                zrRelLock(&pbch->bc_rwlock);
                deref_wake(bip, pbch);
                restarts++;
                goto restart;
            } else {
                fixup = true;
            }
        }
        ZR_KASSERT_CHECKED(!fixup || wlock);
        lru_touch(bip, pbch);
        ZR_KASSERT(pbch->bc_zrp == f_zrp);
    }

    // Fill, unless the hit found it ready.
    if (!done) {
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &fl);
        if (!(pbch->bc_flags & BC_VALID)) {
            ZR_KASSERT(pbch->bc_buf != nullptr);
            uint32_t word = f_iodesc;
            int fill;
            if (!(word & zrPARTIAL) ||
                (first == pbch->bc_frblock && nblocks == pbch->bc_len)) {
                word &= ~zrPARTIAL;
                pbch->bc_validfrblock = 0;
                pbch->bc_validlen = 0;
                fill = numblocks;
                linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, fl);
                count_stat(bip, &bip->bi_full_reads, 1);
            } else {
                pbch->bc_validfrblock = first;
                pbch->bc_validlen = nblocks;
                fill = nblocks;
                linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, fl);
                count_stat(bip, &bip->bi_partial_reads, 1);
            }
            err = ZrInitDataBuf(f_zrp, pbch, fill, word, f_rb4cnt, f_rb4p);
            if (err == ZR_OK && readahead)
                new_readahead = true;
        } else {
            if (f_iodesc & zrNORDB4WRT) {
                pbch->bc_validlen = 0;
                pbch->bc_validfrblock = 0;
            }
            bool fill = fixup || (pbch->bc_len < numblocks && !(f_iodesc & zrPARTIAL));
            bool skip = readahead && (pbch->bc_flags & BC_DIRTY);
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, fl);
            if (fill && !skip) {
                err = ZrFixupBuf(f_zrp, pbch, numblocks, (f_iodesc & zrNORDB4WRT) != 0, f_rb4cnt, f_rb4p);
                if (err != ZR_OK) {
                    zrRelLock(&pbch->bc_rwlock);
                    deref_wake(bip, pbch);
                }
            }
        }
    }
    kelstat_rec_cnt(&kelstat_tbl_bcache, hit ? KELSTAT_BCACHE_HITS : KELSTAT_BCACHE_MISS);
    *f_error = err;
    *f_wlocked = wlock ? 1 : 0;
    if (err != ZR_OK || new_readahead)
        return nullptr;
    return pbch;
}

static int put_common(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint64_t f_byteoffs, uint32_t f_iodesc, int f_intr)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    linuxif_irqflags_t fl;
    if (f_iodesc & zrWRITE) {
        linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
        int perbuf = static_cast<int>(bip->bi_bufsize >> mi->mi_fsbbits);
        if (f_pbch->bc_len < perbuf) {
            uint32_t bsize = 1u << mi->mi_fsbbits;
            int blocks = static_cast<int>(
                static_cast<uint32_t>(bsize - 1 + f_byteoffs - (f_pbch->bc_frblock << mi->mi_fsbbits)) >>
                mi->mi_fsbbits);
            if (blocks > f_pbch->bc_len)
                f_pbch->bc_len = blocks;
        }
        bool was_dirty = (f_pbch->bc_flags & BC_DIRTY) != 0;
        if (!was_dirty)
            f_pbch->bc_flags |= BC_DIRTY;
        linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
        if (!was_dirty) {
            linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
            f_pbch->bc_went_dirty = bip->bi_seqno;
            linuxif_irqflags_t zfl;
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &zfl);
            int32_t zdirty = ++f_zrp->zr_dirtybufs;
            AppendNode(&f_zrp->zr_dirtybuflist, &f_pbch->bc_zrdirtylink);
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, zfl);
            bip->bi_bcdirtycnt++;
            bip->bi_dirty_ndone++;
            bip->bi_seqno++;
            int32_t midirty = mi->mi_bcdirtycnt++;
            kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_BCACHE_DIRTY, bip->bi_bcdirtycnt);
            kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_ZRP_DIRTY, zdirty);
            kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_MI_DIRTY, midirty);
            AppendNode(&bip->bi_bcdirtybuflist, &f_pbch->bc_dirtylink);
            lru_remove(bip, f_pbch);
            WakeUpFlusher(bip, mi);
            linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
        }
    }
    _zrRelLock(&f_pbch->bc_rwlock, f_intr);
    // A caller's put, while its file keeps the mount and the cache alive,
    // takes the cache lock only when someone waits for a buffer: a waiter
    // counts itself before it sleeps (and sleeps at most a while), so one
    // counting itself just after this look is no worse off than one doing
    // so just after a locked look. A completion's put may be the cache's
    // last use before an unmount frees it: it keeps the lock.
    // Its reference goes without the buffer's lock: the last one may leave
    // a dirty buffer (no flag of it may be read once the reference is gone),
    // and a waiter woken for it looks again and waits on.
    if (f_intr)
        deref_wake(bip, f_pbch);
    else if (DerefBufferUnlocked(f_pbch) && __atomic_load_n(&bip->bi_buffercachewant, __ATOMIC_SEQ_CST) > 0)
        zrBufWakeLock(bip, 1);
    return 0;
}

int zrBufPut(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint64_t f_byteoffs, uint32_t f_iodesc)
{
    return put_common(f_zrp, f_pbch, f_byteoffs, f_iodesc, 0);
}

int zrBufPut_intr(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint64_t f_byteoffs, uint32_t f_iodesc)
{
    return put_common(f_zrp, f_pbch, f_byteoffs, f_iodesc, 1);
}

int GetBiLru(int f_scan_flag, bufinfo_t *f_bip, zrfsBC_t **f_bufp, MountInfo_t *f_mi)
{
    ListHdr_t list;
    InitHdr(&list);
    ScanBiLru(f_bip, &list, f_scan_flag, f_mi);
    *f_bufp = static_cast<zrfsBC_t *>(list.h_first != nullptr ? list.h_first->n_data : nullptr);
    if (*f_bufp == nullptr)
        return 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&(*f_bufp)->bc_spinlock, &fl);
    RemoveNode(&list, &(*f_bufp)->bc_lrulink);
    linuxif_spinunlock_irqrestore(&(*f_bufp)->bc_spinlock, fl);
    return 1;
}

ZrError_t ZrAllocBuf(zrnode_t *f_zrp, zrfsBC_t **f_pbch, uint32_t f_iodesc)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    zrfsBC_t *pbch = nullptr;
    *f_pbch = nullptr;
    if (GetBiLru(SCAN_ONE, bip, &pbch, mi)) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &fl);
        ZR_KASSERT(!(pbch->bc_flags & BC_DIRTY));
        pbch->bc_ioreqtype = 0;
        pbch->bc_flags &= ~(BC_VALID | BC_STALEMARK);
        RefBuffer_nolock(pbch);
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, fl);
        *f_pbch = pbch;
        return ZR_OK;
    }
    if (f_iodesc & zrREADAHEAD)
        return ZR_ENOMEM;
    int track = (mi->mi_mountoptions & MI_MOUNTOPT_BCPREFREADERS) && (f_iodesc & zrREAD) && (f_iodesc & zrTRACKWAIT);
    ZrError_t err = WaitForBufAvail(mi, bip, track);
    if (err != ZR_OK) {
        zrBufWake(bip);
        return err;
    }
    return ZR_OK;
}

void RemoveVictimBuf(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_movelru)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    ZR_KASSERT(f_zrp->zr_bufcount > 0 && !(f_pbch->bc_flags & BC_DIRTY));
    RemoveNode(&f_zrp->zr_lrubufs, &f_pbch->bc_lrulink);
    f_zrp->zr_bufcount--;
    if (f_zrp->zr_bufhint == f_pbch)
        f_zrp->zr_bufhint = nullptr;
    if (f_movelru == 1)
        lru_head(bip, f_pbch);
    else if (f_movelru == 2)
        lru_tail(bip, f_pbch);
    ZrBufHashRemove(f_pbch);
}

void ScanBiLru(bufinfo_t *f_bip, ListHdr_t *f_nukelist, int f_flags, MountInfo_t *)
{
    ZR_KASSERT(f_flags == SCAN_ALL || f_flags == SCAN_ONE);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    int period = f_bip->bi_buffercachewant >= 1 && f_bip->bi_buffercachewant <= 8 ? f_bip->bi_buffercachewant : 8;
again:
    int visited = 0;
    Link_t *next;
    for (Link_t *l = f_bip->bi_bclru.h_first; l != nullptr; l = next) {
        next = l->n_next;
        visited++;
        auto *pbch = static_cast<zrfsBC_t *>(l->n_data);
        linuxif_irqflags_t bfl;
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
        zrnode_t *zrp = pbch->bc_zrp;
        int refs = BufRefs(pbch);
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
        if (refs > 0)
            continue;
        if (zrp == nullptr) {
            if (zrTryWriteLock(&pbch->bc_rwlock) != ZR_OK)
                continue;
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
            bool still = pbch->bc_zrp == nullptr && BufRefs(pbch) == 0;
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
            if (!still) {
                zrRelLock(&pbch->bc_rwlock);
                continue;
            }
            AppendNode(f_nukelist, &pbch->bc_lrulink);
            lru_tail(f_bip, pbch);
            if (f_flags == SCAN_ONE)
                break;
            continue;
        }
        // Attached buffers change owner only under bi_bcspinlock (held) or
        // while referenced, so the owner read above stays valid.
        linuxif_irqflags_t zfl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &zfl);
        linuxif_spinlock_irqsave(&pbch->bc_spinlock, &bfl);
        if (pbch->bc_zrp != zrp || BufRefs(pbch) > 0 || zrTryWriteLock(&pbch->bc_rwlock) != ZR_OK) {
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, zfl);
            continue;
        }
        bool taken = false;
        if (pbch->bc_flags & BC_DIRTY) {
            ZR_KASSERT(f_flags != SCAN_ALL);
            zrRelLock(&pbch->bc_rwlock);
        } else {
            RemoveVictimBuf(zrp, pbch, f_flags == SCAN_ALL ? 0 : 2);
            ZR_KASSERT(HdrNode(&pbch->bc_lrulink) == nullptr);
            AppendNode(f_nukelist, &pbch->bc_lrulink);
            taken = true;
        }
        linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, bfl);
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, zfl);
        if (taken && f_flags == SCAN_ONE)
            break;
        if (visited % period == 0) {
            uint32_t gen = f_bip->bi_bclistgen;
            linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
            linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
            if (gen != f_bip->bi_bclistgen) {
                if (f_flags == SCAN_ONE)
                    break;
                goto again;
            }
        }
    }
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
}

ZrError_t WaitForBufAvail(MountInfo_t *f_mi, bufinfo_t *f_bip, int f_track)
{
    kelstat_timer_t t;
    kelstat_rec_time(&t);
    linuxif_irqflags_t fl;
    if (f_track) {
        linuxif_spinlock_irqsave(&f_bip->bi_bcspec_wait_ct_spin, &fl);
        f_bip->bi_bcspecial_wt_cnt++;
        linuxif_spinunlock_irqrestore(&f_bip->bi_bcspec_wait_ct_spin, fl);
    }
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    __atomic_store_n(&f_bip->bi_buffercachewant, f_bip->bi_buffercachewant + 1, __ATOMIC_RELAXED);
    int usecs = 2000000;
    if (!f_bip->bi_flusheractive && !EmptyList(&f_bip->bi_bcdirtybuflist)) {
        ZrBcastSignal(&f_bip->bi_bcflushneeded);
        usecs = 0;
    }
    wv_atomic_add32(&f_mi->mi_buffercachewant, 1);
    ZrError_t err = ZrBcastWait(&f_bip->bi_bcwait, usecs, &f_bip->bi_bcspinlock, fl, 0);
    wv_atomic_add32(&f_mi->mi_buffercachewant, -1);
    if (err == ZR_ETIME)
        err = ZR_OK;
    if (f_track) {
        linuxif_spinlock_irqsave(&f_bip->bi_bcspec_wait_ct_spin, &fl);
        f_bip->bi_bcspecial_wt_cnt--;
        linuxif_spinunlock_irqrestore(&f_bip->bi_bcspec_wait_ct_spin, fl);
    }
    kelstat_rec_time_end(&kelstat_tbl_bcache, KELSTAT_BCACHE_BWAIT, &t);
    return err;
}

void zrBufWakeLock(bufinfo_t *f_bip, int f_needlock)
{
    linuxif_irqflags_t fl = 0;
    if (f_needlock)
        linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    if (f_bip->bi_buffercachewant > 0) {
        __atomic_store_n(&f_bip->bi_buffercachewant, f_bip->bi_buffercachewant - 1, __ATOMIC_RELAXED);
        ZrBcastSignal(&f_bip->bi_bcwait);
    }
    if (f_needlock)
        linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
}

void zrBufWake(bufinfo_t *f_bip) { zrBufWakeLock(f_bip, 1); }
void zrBufWakeNoLock(bufinfo_t *f_bip) { zrBufWakeLock(f_bip, 0); }

void ZrInitBufHead(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint64_t f_baseblock, linuxif_irqflags_t *f_zrp_s)
{
    bufinfo_t *bip = BufCacheOf(f_zrp);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    f_pbch->bc_frblock = f_baseblock;
    f_pbch->bc_zrp = f_zrp;
    f_pbch->bc_rb4cnt = 0;
    f_pbch->bc_rb4p = nullptr;
    f_pbch->bc_validfrblock = 0;
    f_pbch->bc_validlen = 0;
    ZR_KASSERT(BufRefs(f_pbch) > 0 && !(f_pbch->bc_flags & BC_VALID));
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    ZR_KASSERT(zrLockState(&f_pbch->bc_rwlock) & RW_WRITE);
    ZR_KASSERT(HdrNode(&f_pbch->bc_lrulink) == nullptr);
    AppendNode(&f_zrp->zr_lrubufs, &f_pbch->bc_lrulink);
    f_zrp->zr_bclistgen++;
    if ((f_zrp->zr_bufmtime.tv_sec == 0 && f_zrp->zr_bufmtime.tv_nsec == 0) || f_zrp->zr_bufcount == 0)
        f_zrp->zr_bufmtime = f_zrp->zr_attr.mtime;
    f_zrp->zr_bufcount++;
    f_zrp->zr_bufhint = f_pbch;
    ZrBufHashEnter(f_pbch);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, *f_zrp_s);
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
    if (HdrNode(&f_pbch->bc_bilrulink) != &bip->bi_bclru) {
        AppendNode(&bip->bi_bclru, &f_pbch->bc_bilrulink);
        BcListChanged(bip);
    }
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
}

void NukeBuffers(bufinfo_t *f_bip, ListHdr_t *f_nukelist)
{
    zrfsBC_t *pbch;
    while ((pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(f_nukelist))) != nullptr) {
        ZR_KASSERT(!(pbch->bc_flags & BC_DIRTY));
        zrBufRetire(f_bip, pbch);
    }
}

void zrBufReclaim(bufinfo_t *f_bip, MountInfo_t *f_mi)
{
    ListHdr_t list;
    InitHdr(&list);
    ScanBiLru(f_bip, &list, SCAN_ALL, f_mi);
    NukeBuffers(f_bip, &list);
}

void zrBufRetire(bufinfo_t *f_bip, zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    ZR_KASSERT(f_bip->bi_nbufs > 0 && HdrNode(&f_pbch->bc_bilrulink) == &f_bip->bi_bclru);
    lru_remove(f_bip, f_pbch);
    f_bip->bi_nbufs--;
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    ZR_KASSERT(zrLockState(&f_pbch->bc_rwlock) & RW_WRITE);
    zrRelLock(&f_pbch->bc_rwlock);
    ZrBcastDestroy(&f_pbch->bc_ioreqwait);
    zrDelRwlock(&f_pbch->bc_rwlock);
    linuxif_free_pages(f_pbch->bc_buf, f_bip->bi_bufsize);
    f_pbch->bc_flags = BC_RETIRED;
    zrZoneFree(f_pbch, sizeof *f_pbch, bufZone);
}
