// Dirty accounting of the buffer cache: the water marks, the flusher thread
// of each cache, the per-mount dirty limit of shared caches, the
// readers-first throttle and the reserved space a mount asks for.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

// Limits the dirty data a buffer cache holds and writes it out in the background. A put that
// dirties a buffer raises the cache, mount and node counts and calls WakeUpFlusher, which may
// signal the thread running ZrBCFlusher. That thread calls FlushBCDirtyBuffers for as long as
// flush_wanted finds a reason, then sleeps again. Writers wait in zrMiOverDirty while their mount
// is over its limit and another mount needs buffers, and zrMiDirtyDecr wakes them. The counts and
// the dirty list are shared under bi_bcspinlock, which is taken before a node's zr_spinlock or a
// group's pi_spacelock.
extern ModuleLogInfo_t rwbuf_log;

namespace {
const char zr_srcfile[] = "client/vfs/bufflush";

// Whether a pass has work; bi_bcspinlock held.
bool flush_wanted(bufinfo_t *f_bip, int f_flushall)
{
    if (EmptyList(&f_bip->bi_bcdirtybuflist))
        return false;
    // The low mark is only one reason to flush: a reserved-space request, a throttled writer or a
    // buffer waiter keeps a pass going below it. During a scan the marker and post keep the list
    // from being empty, so these counters are what end it.
    return (f_flushall && f_bip->bi_bcdirtycnt > 0) || f_bip->bi_bcdirtycnt > f_bip->bi_lowdirty ||
           f_bip->bi_rsvd_flush != 0 || f_bip->bi_dirtywaiters != 0 || f_bip->bi_buffercachewant != 0;
}

// The limit a mount's dirty count is held under (unsigned on purpose: a
// mount whose competitors hold more than what is left is not held).
uint32_t dirty_limit(bufinfo_t *f_bip, MountInfo_t *f_mi)
{
    // Unlike bi_bcdirtycnt, which drops when a flush is started, this count keeps the buffer until
    // zrMiDirtyDecr is called for it.
    uint32_t total = static_cast<uint32_t>(f_bip->bi_dirty_ndone);
    uint32_t avail = static_cast<uint32_t>(f_bip->bi_nbufs) - total;
    uint32_t other = total - static_cast<uint32_t>(f_mi->mi_bcdirtycnt);
    // With 1000 buffers, 300 dirty and 100 of those the mount's own, this is (700 - 200) / 2 =
    // 250. With 700 dirty and 100 its own, 300 - 600 wraps and gives 2147483498.
    return (avail - other) >> 1;
}

bool other_mount_waits(bufinfo_t *f_bip, MountInfo_t *f_mi)
{
    // The cache-wide count of buffer waiters is compared with the mount's own share, so a
    // difference is taken as a waiter from another mount. With a single mount there is nobody to
    // hold back for.
    return f_bip->bi_mounts > 1 && f_bip->bi_buffercachewant != wv_atomic_get32(&f_mi->mi_buffercachewant);
}

// Calls f_fn(used, space) with the reserved space of each of the mount's
// stripe groups, read under the group's lock.
template <class Fn> void each_group_space(MountInfo_t *f_mi, Fn f_fn)
{
    for (uint32_t i = 0; f_mi->mi_ptab != nullptr && i < f_mi->mi_npgroups; i++) {
        PartInfo_t *p = f_mi->mi_ptab[i];
        if (p == nullptr)
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&p->pi_spacelock, &fl);
        uint64_t used = p->pi_reserve_used, space = p->pi_reserve_space;
        linuxif_spinunlock_irqrestore(&p->pi_spacelock, fl);
        // The callback runs after the group's lock is released, on a pair of values read in one
        // hold; they may be out of date by then.
        f_fn(used, space);
    }
}

zrfsBC_t *alloc_header(bufinfo_t *f_bip, const char *f_what)
{
    // Retries until the allocation succeeds, so the caller never sees null, but it may sleep and
    // must hold no spinlock.
    for (;;) {
        auto *h = static_cast<zrfsBC_t *>(zrZoneAlloc(sizeof(zrfsBC_t), ALLOC_NOSLEEP, bufZone));
        if (h != nullptr) {
            linuxif_memset(h, 0, sizeof *h);
            return h;
        }
        ZRTRACE(rwbuf_log, 0x4, "ZrBCFlusher bip/0x%p alloc(%ld) failed for %s, retrying", static_cast<void *>(f_bip),
                static_cast<long>(sizeof(zrfsBC_t)), f_what);
        (void)ZrWait(1000000);
    }
}

} // namespace

void ZrSetHighLowMarks(uint32_t f_lowwater, uint32_t f_highwater, bufinfo_t *f_bip)
{
    int32_t n = f_bip->bi_nbufs;
    int32_t low, high;
    if (f_highwater > f_lowwater && f_lowwater != 0) {
        // The marks arrive in units of 1 MiB and become buffer counts: 64 with a bufshift of 18
        // gives 256 buffers.
        low = static_cast<int32_t>((f_lowwater << 20) >> f_bip->bi_bufshift);
        high = static_cast<int32_t>((f_highwater << 20) >> f_bip->bi_bufshift);
        if (high > n)
            high = 2 * n / 3;
        // Lowering the high mark to two thirds can put it at or under the requested low mark; both
        // then fall back to thirds so that low stays below high.
        if (low >= high) {
            low = n / 3;
            high = 2 * n / 3;
        }
    } else {
        high = 2 * n / 3;
        low = n / 3;
        int32_t cap = static_cast<int32_t>(0x20000000u >> f_bip->bi_bufshift);
        if (cap < high) {
            high = cap;
            low = cap / 2;
        }
        // The default gap between the marks is at most 16 MiB. For 30000 buffers and a bufshift of
        // 18, high starts at 20000, is capped at 2048 (512 MiB), and low moves from 1024 up to
        // 2048 - 64 = 1984.
        if ((static_cast<uint64_t>(high - low) << f_bip->bi_bufshift) > 0x1000000u)
            low = high - static_cast<int32_t>(0x1000000u >> f_bip->bi_bufshift);
    }
    f_bip->bi_lowdirty = low;
    f_bip->bi_highdirty = high;
}

// Returns the largest number of bytes by which a stripe group exceeds half of its reserved space,
// or 0 if none does. A group with 70 used of 100 counts as 20.
uint64_t zrRsvdHalfUsed(MountInfo_t *f_mi)
{
    uint64_t most = 0;
    each_group_space(f_mi, [&](uint64_t f_used, uint64_t f_space) {
        if (f_used != 0 && f_space != 0 && f_used > f_space / 2 && f_used - f_space / 2 > most)
            most = f_used - f_space / 2;
    });
    return most;
}

uint64_t zrReservedSpace(bufinfo_t *f_bip, MountInfo_t *f_mi)
{
    // The need is the larger of the mount's dirty bytes and the highest use in a single group; the
    // groups are not added up.
    uint64_t need = static_cast<uint64_t>(static_cast<uint32_t>(f_mi->mi_bcdirtycnt)) << f_bip->bi_bufshift;
    each_group_space(f_mi, [&](uint64_t f_used, uint64_t) {
        if (f_used > need)
            need = f_used;
    });
    uint64_t rsvd_req = static_cast<uint64_t>(f_bip->bi_rsvd_req);
    uint64_t start = 0x2000000;
    // Doubles from 32 MiB until twice the need or the cache's request is reached. With a need of
    // 50 MiB and a request of 256 MiB it goes 32, 64, 128 and stops, as 128 covers 100.
    if (rsvd_req > start && 2 * need > start) {
        do
            start *= 2;
        while (start < rsvd_req && start < 2 * need);
    }
    uint64_t result = start < rsvd_req ? start : rsvd_req;
    // WakeUpFlusher compares this with bi_rsvd_req: a mount that got less than the full request
    // has its groups watched for being over half used.
    f_mi->mi_rsvd_req = result;
    return result;
}

// A put stamps a newly dirty buffer with bi_seqno and then raises it, so buffers dirtied before
// this call carry a smaller stamp than the result and later ones do not. Without a cache the
// result is 0.
uint64_t get_bip_seqno(MountInfo_t *f_mi)
{
    bufinfo_t *bip = f_mi->mi_buff_cache;
    if (bip == nullptr)
        return 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
    uint64_t s = bip->bi_seqno;
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
    return s;
}

void WakeUpFlusher(bufinfo_t *f_bip, MountInfo_t *f_mi)
{
    // An active flusher tests flush_wanted again under the lock before it sleeps, so it needs no
    // signal. The caller holds bi_bcspinlock, as put_common does.
    if (f_bip->bi_flusheractive)
        return;
    bool signal = false;
    if (f_bip->bi_rsvd_flush == 0 && f_mi->mi_rsvd_req < static_cast<uint64_t>(f_bip->bi_rsvd_req)) {
        uint64_t over = zrRsvdHalfUsed(f_mi);
        if (over != 0) {
            uint64_t bufs = over >> f_bip->bi_bufshift;
            // At least 16 buffers are asked for, but no more than are dirty: 1 MiB over at a
            // bufshift of 18 is 4 buffers, raised to 16, or to 10 if only 10 are dirty.
            if (bufs < 16)
                bufs = 16;
            if (bufs > static_cast<uint64_t>(f_bip->bi_bcdirtycnt))
                bufs = static_cast<uint64_t>(f_bip->bi_bcdirtycnt);
            f_bip->bi_rsvd_flush = static_cast<int32_t>(bufs);
            if (bufs != 0) {
                kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_BCACHE_WAKEFL);
                signal = true;
            }
        }
    }
    // The wake-up comes above the high mark while flush_wanted holds down to the low one, so a
    // pass does a batch of work instead of stopping just under the high mark.
    if (f_bip->bi_bcdirtycnt > f_bip->bi_highdirty) {
        kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_BCACHE_WAKEHI);
        signal = true;
    }
    if (signal)
        ZrBcastSignal(&f_bip->bi_bcflushneeded);
}

ZrError_t zrMiOverDirty(MountInfo_t *f_mi, bufinfo_t *f_bip, zrfsBC_t *f_buf_to_deref, int *f_was_over_dirty)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    if (!other_mount_waits(f_bip, f_mi)) {
        linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
        return ZR_OK;
    }
    f_bip->bi_dirty_checks++;
    ZrError_t err = ZR_OK;
    bool dropped = false;
    while (static_cast<uint32_t>(f_mi->mi_bcdirtycnt) >= dirty_limit(f_bip, f_mi)) {
        kelstat_timer_t t;
        kelstat_rec_time(&t);
        // Counted before the flusher is signalled, because this count is what makes flush_wanted
        // true below the low mark.
        f_bip->bi_dirtywaiters++;
        f_bip->bi_dirty_throttles++;
        if (!f_bip->bi_flusheractive)
            ZrBcastSignal(&f_bip->bi_bcflushneeded);
        // A throttled writer must not keep its buffer referenced while it sleeps, since ScanBiLru
        // skips referenced buffers. The reference is dropped once only, and the flag tells
        // zrBufGetMode to look the buffer up again instead of using its pointer.
        if (!dropped && f_buf_to_deref != nullptr && f_was_over_dirty != nullptr) {
            dropped = true;
            *f_was_over_dirty = 1;
            if (DerefBuffer(f_buf_to_deref))
                zrBufWakeNoLock(f_bip);
        }
        // The wait gives up the spinlock, so it is taken again before the counts are touched and
        // the limit is worked out afresh.
        err = ZrBcastWait(&f_bip->bi_dirtywait, 0, &f_bip->bi_bcspinlock, fl, 1);
        kelstat_rec_time_end(&kelstat_tbl_bcache, KELSTAT_BCACHE_BWAIT, &t);
        linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
        f_bip->bi_dirtywaiters--;
        if (err != ZR_OK || !other_mount_waits(f_bip, f_mi))
            break;
    }
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    return err;
}

void zrMiDirtyDecr(MountInfo_t *f_mi, zrfsBC_t *f_pbch, bufinfo_t *f_bip, zrnode_t *f_zrp)
{
    // Takes no cache lock itself: the counts below are raised under bi_bcspinlock in put_common,
    // so the caller must hold it.
    uint32_t limit = dirty_limit(f_bip, f_mi);
    ZR_KASSERT(f_mi->mi_bcdirtycnt > 0 && f_bip->bi_dirty_ndone > 0);
    f_mi->mi_bcdirtycnt--;
    f_bip->bi_dirty_ndone--;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    ZR_KASSERT(f_zrp->zr_dirtybufs > 0);
    f_zrp->zr_dirtybufs--;
    // The node's count drops in either case, but the link is removed only if it is still on this
    // node's list.
    if (HdrNode(&f_pbch->bc_zrdirtylink) == &f_zrp->zr_dirtybuflist)
        RemoveNode(&f_zrp->zr_dirtybuflist, &f_pbch->bc_zrdirtylink);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (f_bip->bi_dirtywaiters > 0 && static_cast<uint32_t>(f_mi->mi_bcdirtycnt) < limit)
        ZrBcastSignal(&f_bip->bi_dirtywait);
}

void rwbuf_check_throttle(MountInfo_t *f_mi)
{
    bufinfo_t *bip = f_mi->mi_buff_cache;
    if (bip == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&bip->bi_bcspec_wait_ct_spin, &fl);
    int32_t waiting = bip->bi_bcspecial_wt_cnt;
    linuxif_spinunlock_irqrestore(&bip->bi_bcspec_wait_ct_spin, fl);
    if (waiting == 0)
        return;
    char name[16];
    linuxif_get_procname(name, sizeof name);
    static const char *const servers[] = {"nfsd", "nfsd4", "smbd"};
    bool server = false;
    for (const char *s : servers) {
        int i = 0;
        while (s[i] != '\0' && name[i] == s[i])
            i++;
        // Both strings must end together, so "nfsd" does not match a process called "nfsd4"; that
        // one needs its own entry.
        if (s[i] == '\0' && name[i] == '\0')
            server = true;
    }
    if (!server)
        return;
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
    Link_t *head = bip->bi_bclru.h_first;
    // A buffer attached to no file at the head of the cache list means one is free to take, so the
    // server thread goes on. Otherwise it pauses once, without checking again afterwards.
    bool free_one = head != nullptr && static_cast<zrfsBC_t *>(head->n_data)->bc_zrp == nullptr;
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
    if (!free_one)
        (void)ZrWait(500000);
}

void FlushBCDirtyBuffers(bufinfo_t *f_bip, int f_flushall, zrfsBC_t *f_marker, zrfsBC_t *f_post, int *f_num_contig)
{
    kelstat_timer_t t;
    kelstat_rec_time(&t);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    // -1 means no scan has run since the last pause, 0 that a scan started nothing; only 0 leads
    // to the wait, which must happen with the spinlock released.
    int scanned = -1;
    while (flush_wanted(f_bip, f_flushall)) {
        if (scanned == 0) {
            // The last scan could start nothing: every dirty buffer is busy.
            linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
            (void)ZrWait(100000);
            linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
            scanned = -1;
            continue;
        }
        linuxif_memset(f_marker, 0, sizeof *f_marker);
        linuxif_memset(f_post, 0, sizeof *f_post);
        InitNode(&f_marker->bc_dirtylink, f_marker);
        InitNode(&f_post->bc_dirtylink, f_post);
        InsertFirstNode(&f_bip->bi_bcdirtybuflist, &f_marker->bc_dirtylink);
        // The post bounds the scan: buffers dirtied meanwhile are appended behind it and left for
        // the next scan, so a busy writer cannot keep one scan running for ever.
        AppendNode(&f_bip->bi_bcdirtybuflist, &f_post->bc_dirtylink);
        scanned = 0;
        for (;;) {
            Link_t *next = f_marker->bc_dirtylink.n_next;
            if (next == &f_post->bc_dirtylink || !flush_wanted(f_bip, f_flushall))
                break;
            // The marker steps over the buffer before it is examined, so each continue below still
            // advances. It also keeps the place in the list while the lock is released for
            // StartBufferFlush.
            RemoveNode(&f_bip->bi_bcdirtybuflist, &f_marker->bc_dirtylink);
            InsertAfterNode(&f_bip->bi_bcdirtybuflist, next, &f_marker->bc_dirtylink);
            auto *pbch = static_cast<zrfsBC_t *>(next->n_data);
            // Another scan's marker or post (never attached to a file).
            if (pbch->bc_zrp == nullptr)
                continue;
            // Only a try is possible under the spinlock; a buffer locked by someone else stays on
            // the list for a later scan.
            if (zrTryWriteLock(&pbch->bc_rwlock) != ZR_OK)
                continue;
            f_bip->bi_bcdirtycnt--;
            RemoveNode(&f_bip->bi_bcdirtybuflist, &pbch->bc_dirtylink);
            linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
            StartBufferFlush(pbch->bc_zrp, pbch, 0);
            // The counter belongs to the caller and runs on across passes, so the processor is
            // yielded after 500 buffers even when the passes are short.
            if (++*f_num_contig >= 500) {
                linuxif_schedule();
                *f_num_contig = 0;
            }
            linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
            if (f_bip->bi_rsvd_flush > 0)
                f_bip->bi_rsvd_flush--;
            scanned++;
        }
        ZR_KASSERT(HdrNode(&f_marker->bc_dirtylink) == &f_bip->bi_bcdirtybuflist &&
                   HdrNode(&f_post->bc_dirtylink) == &f_bip->bi_bcdirtybuflist);
        RemoveNode(&f_bip->bi_bcdirtybuflist, &f_marker->bc_dirtylink);
        RemoveNode(&f_bip->bi_bcdirtybuflist, &f_post->bc_dirtylink);
    }
    // With nothing left to flush, a buffer waiter is woken to look again, as no further flush from
    // this pass will do it.
    if (EmptyList(&f_bip->bi_bcdirtybuflist) && f_bip->bi_buffercachewant > 0)
        zrBufWakeNoLock(f_bip);
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    if (scanned > 0)
        kelstat_rec_sum(&kelstat_tbl_bcache, KELSTAT_FLUSHER_DID, scanned);
    kelstat_rec_time_end(&kelstat_tbl_bcache, KELSTAT_FLUSHER_RAN, &t);
}

void ZrBCFlusher(bufinfo_t *f_bip)
{
    linuxif_set_dmon_fields("zrfsflusher");
    MdBlockAllSignals();
    zrfsBC_t *marker = alloc_header(f_bip, "marker");
    zrfsBC_t *post = alloc_header(f_bip, "post");
    int num_contig = 0;
    bool final_done = false;
    linuxif_irqflags_t fl;
    for (;;) {
        linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
        // A stop gets one pass over all dirty buffers first; the loop then comes back, sees
        // final_done and leaves with the spinlock still held.
        if (f_bip->bi_flags & BI_STOP) {
            if (!final_done) {
                f_bip->bi_flusheractive = 1;
                linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
                FlushBCDirtyBuffers(f_bip, 1, marker, post, &num_contig);
                final_done = true;
                continue;
            }
            break;
        }
        if (flush_wanted(f_bip, 0)) {
            f_bip->bi_flusheractive = 1;
            linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
            FlushBCDirtyBuffers(f_bip, 0, marker, post, &num_contig);
            continue;
        }
        // Cleared in the same lock hold that found no work and that the wait is given, so a
        // request made under the lock either was seen above or finds the flusher inactive and
        // signals it.
        f_bip->bi_flusheractive = 0;
        // Only a stop ends the thread: any other wake-up (a signal sent to
        // it included) leads back to the checks above.
        ZrError_t err = ZrBcastWait(&f_bip->bi_bcflushneeded, 0, &f_bip->bi_bcspinlock, fl, 1);
        if (err != ZR_OK)
            ZRTRACE(rwbuf_log, 0x4, "ZrBCFlusher: BCAST_WAIT returned error %d, going on", err);
        num_contig = 0;
    }
    // The flag is set before the signal and under the lock, so a thread waiting for the end cannot
    // miss it. Nothing after the unlock uses f_bip, and that must stay so.
    f_bip->bi_flags |= BI_FLUSHER_GONE;
    f_bip->bi_flusheractive = 0;
    ZrBcastSignal(&f_bip->bi_bcflushdone);
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    zrZoneFree(marker, sizeof *marker, bufZone);
    zrZoneFree(post, sizeof *post, bufZone);
    linuxif_set_dmon_fields("fi_dmonq");
}
