// Cache information: a snapshot of the caches' geometry and counters for
// the control device, and the reset of the buffer statistics.
#include "client/fsctl/linux26/zrfsctl.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"

namespace {

// Fills one CacheInfo_t from the shared FsList, its chain of buffer caches and its list of mounts,
// and sets counters back to zero. GetCacheInfo and ResetCacheInfo hold fi_rwlock for reading while
// they walk the chain and the list, and take the spinlocks of one cache or mount at a time inside
// it. Reading clears the name-cache and similar hit counters held in FsList itself, while the
// buffer and mount I/O counters keep growing until ResetCacheInfo clears them.
void bufinfo_snapshot(bufinfo_t *bip, c_bufinfo_stats *cb)
{
    // The counters are added to atomically, outside any lock.
    linuxif_irqflags_t fl;
    // ResetCacheInfo zeroes these counters under the same spinlock, so a snapshot does not catch a
    // reset half done. The lock does not hold back the code that adds to them, which is why each
    // one is also loaded atomically.
    linuxif_spinlock_irqsave(&bip->bi_statspinlock, &fl);
    cb->cb_cache_read_hits = ZrBufReadHits(bip);
    cb->cb_cache_read_misses = __atomic_load_n(&bip->bi_read_stats.cs_misses, __ATOMIC_RELAXED);
    cb->cb_cache_write_hits = __atomic_load_n(&bip->bi_write_stats.cs_hits, __ATOMIC_RELAXED);
    cb->cb_cache_write_misses = __atomic_load_n(&bip->bi_write_stats.cs_misses, __ATOMIC_RELAXED);
    linuxif_spinunlock_irqrestore(&bip->bi_statspinlock, fl);
    // The totals come from the copies just taken, not from fresh loads, so they agree with each
    // other even while the counters move. With 90 read hits, 10 read misses, 40 write hits and 5
    // write misses, there are 100 reads, 45 writes and 145 requests, which equal 130 hits plus 15
    // misses.
    cb->cb_nreads = cb->cb_cache_read_hits + cb->cb_cache_read_misses;
    cb->cb_nwrites = cb->cb_cache_write_hits + cb->cb_cache_write_misses;
    cb->cb_nreqs = cb->cb_nreads + cb->cb_nwrites;
    cb->cb_cache_hits = cb->cb_cache_read_hits + cb->cb_cache_write_hits;
    cb->cb_cache_misses = cb->cb_cache_read_misses + cb->cb_cache_write_misses;

    // This lock is taken after the first is released, so the two spinlocks are not nested here,
    // and the two groups of fields may stem from slightly different moments.
    linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
    cb->cb_bufsize = bip->bi_bufsize;
    cb->cb_mounts = bip->bi_mounts;
    cb->cb_cap = bip->bi_cap;
    cb->cb_buffercachewant = bip->bi_buffercachewant;
    cb->cb_nbufs = static_cast<uint32_t>(bip->bi_nbufs);
    cb->cb_lowdirty = bip->bi_lowdirty;
    cb->cb_highdirty = bip->bi_highdirty;
    cb->cb_bufhashsize = bip->bi_bufhashsize;
    cb->cb_bcdirtycnt = static_cast<uint32_t>(bip->bi_bcdirtycnt);
    cb->cb_dirty_ndone = static_cast<uint32_t>(bip->bi_dirty_ndone);
    cb->cb_flusheractive = bip->bi_flusheractive;
    cb->cb_dirtywaiters = bip->bi_dirtywaiters;
    cb->cb_dirty_checks = bip->bi_dirty_checks;
    cb->cb_dirty_throttles = bip->bi_dirty_throttles;
    cb->cb_rsvd_max = static_cast<uint64_t>(bip->bi_rsvd_max);
    cb->cb_rsvd_min = static_cast<uint64_t>(bip->bi_rsvd_min);
    cb->cb_rsvd_got = bip->bi_rsvd_got;
    cb->cb_rsvd_failed = bip->bi_rsvd_failed;
    cb->cb_partial_reads = __atomic_load_n(&bip->bi_partial_reads, __ATOMIC_RELAXED);
    cb->cb_full_reads = __atomic_load_n(&bip->bi_full_reads, __ATOMIC_RELAXED);
    cb->cb_partial_read_fixups = __atomic_load_n(&bip->bi_partial_read_fixups, __ATOMIC_RELAXED);
    linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
}

// Copies one mount's figures under mi_iosspinlock, the lock ResetCacheInfo holds while it zeroes
// the I/O counts. The record must arrive zeroed, because a mount without a buffer cache gets its
// name filled in and nothing else.
void mount_snapshot(MountInfo_t *mi, c_mi_stats *cr)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_iosspinlock, &fl);
    // The copy has a fixed length of 256 bytes whatever the text's length, so the last byte is
    // then set to zero. A name that fills the field is cut to 255 characters.
    linuxif_memcpy(cr->cr_mntpoint, mi->mi_mntpoint, sizeof cr->cr_mntpoint);
    cr->cr_mntpoint[sizeof cr->cr_mntpoint - 1] = '\0';
    if (mi->mi_buff_cache != nullptr) {
        cr->cr_bufsize = mi->mi_buff_cache->bi_bufsize;
        cr->cr_rsvd_req = mi->mi_rsvd_req;
        cr->cr_bcdirtycnt = mi->mi_bcdirtycnt;
        cr->cr_dirtycnt = mi->mi_dirtycnt;
        cr->cr_maxdirty = mi->mi_maxdirty;
        cr->cr_iods = mi->mi_buffercache_iods;
        cr->cr_active_iods = mi->mi_active_bio_ds;
        cr->cr_req_pending = mi->mi_bufio_req_pending;
        cr->cr_bufio_nreads = mi->mi_bufio_nreads;
        cr->cr_bufio_nwrites = mi->mi_bufio_nwrites;
        cr->cr_bufio_read_nbytes = mi->mi_bufio_read_nbytes;
        cr->cr_bufio_write_nbytes = mi->mi_bufio_write_nbytes;
    }
    linuxif_spinunlock_irqrestore(&mi->mi_iosspinlock, fl);
}

} // namespace

// Takes the snapshot and then clears the FsList counters it has copied. The returned length stays
// 0 on each failing path and becomes the record size just before success.
ZrError_t GetCacheInfo(CacheInfo_t *f_buf, uint32_t f_bufsize, uint32_t *f_retlen)
{
    *f_retlen = 0;
    // The size must be checked first, since the memset below writes the whole record.
    if (f_bufsize < sizeof(CacheInfo_t))
        return ZR_E2BIG;
    CacheInfo_t *c = f_buf;
    // The whole record goes back to the user program, so array entries past the counts, padding
    // and fields that get no value here, such as c_remhost and cb_deferredflush, must read as
    // zero.
    linuxif_memset(c, 0, sizeof *c);
    // A failure here leaves the counters untouched, because they are cleared further down, with
    // the lock held.
    ZrError_t err = zrAcqReadLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK)
        return err;
    fsInfo_t &f = FsList;
    c->fi_nchashkey = f.fi_nchashkey;
    c->fi_ncx = f.fi_ncx;
    c->fi_ncy = f.fi_ncy;
    c->fi_ncxshift = f.fi_ncxshift;
    c->fi_ncxmask = f.fi_ncxmask;
    c->fi_ncents = f.fi_ncents;
    c->fi_maxncents = f.fi_maxncents;
    c->fi_maxlist = f.fi_maxlist;
    c->fi_nchits = f.fi_nchits;
    c->fi_ncmisses = f.fi_ncmisses;
    c->fi_ncdirgens = f.fi_ncdirgens;
    c->fi_ncnegatives = f.fi_ncnegatives;
    c->fi_ncneg_purges = f.fi_ncneg_purges;
    c->fi_ncneg_purges_skipped = f.fi_ncneg_purges_skipped;
    c->fi_ncneg_memory = f.fi_ncneg_memory;
    c->fi_xchits = f.fi_xchits;
    c->fi_xcneghits = f.fi_xcneghits;
    c->fi_xcmisses = f.fi_xcmisses;
    c->fi_xcnocache = f.fi_xcnocache;
    c->fi_xcreplacements = f.fi_xcreplacements;
    c->fi_xcoverwrites = f.fi_xcoverwrites;
    c->fi_xcsettoobig = f.fi_xcsettoobig;
    c->fi_xcsetnomem = f.fi_xcsetnomem;
    c->fi_xccreatefail = f.fi_xccreatefail;
    c->fi_xcinvalidateall = f.fi_xcinvalidateall;
    c->fi_xcinvalidateone = f.fi_xcinvalidateone;
    c->fi_xcinvalidateonehits = f.fi_xcinvalidateonehits;
    c->fi_nsgets = f.fi_nsgets;
    c->fi_nsmakes = f.fi_nsmakes;
    c->fi_nsremoves = f.fi_nsremoves;
    c->fi_nsgetsnostream = f.fi_nsgetsnostream;
    c->fi_nshits = f.fi_nshits;
    c->fi_nsneghits = f.fi_nsneghits;
    c->fi_nsmisses = f.fi_nsmisses;
    c->c_sb_actv = f.fi_sb_actv;
    c->c_sb_bklg = f.fi_sb_bklg;
    c->c_sb_srva = f.fi_sb_srva;
    c->c_sb_srvr = f.fi_sb_srvr;
    // A read empties the hit counters, so each read shows what happened
    // since the one before.
    f.fi_nchits = f.fi_ncmisses = f.fi_ncdirgens = f.fi_ncnegatives = 0;
    // Fields that are copied above but not zeroed, such as fi_ncents, fi_maxncents and
    // fi_ncneg_memory, carry their values over to the next read.
    f.fi_ncneg_purges = f.fi_ncneg_purges_skipped = 0;
    f.fi_xchits = f.fi_xcneghits = f.fi_xcmisses = f.fi_xcnocache = f.fi_xcreplacements = f.fi_xcoverwrites = 0;
    f.fi_xcsettoobig = f.fi_xcsetnomem = f.fi_xccreatefail = f.fi_xcinvalidateall = f.fi_xcinvalidateone = 0;
    f.fi_xcinvalidateonehits = 0;
    f.fi_nsgets = f.fi_nsmakes = f.fi_nsremoves = f.fi_nsgetsnostream = f.fi_nshits = f.fi_nsneghits = 0;
    f.fi_nsmisses = 0;
    uint32_t nbu = 0;
    // The array has room for 16 caches, and a longer chain is cut there. Three caches fill c_bu[0]
    // to c_bu[2] and leave nbu at 3.
    for (bufinfo_t *bip = f.fi_buff_cache; bip != nullptr && nbu < CACHEINFO_NBUFINFOS; bip = bip->bi_next)
        bufinfo_snapshot(bip, &c->c_bu[nbu++]);
    uint32_t nmi = 0;
    // The same holds for mounts, with room for 24. The list's links carry the mount in n_data.
    for (Link_t *l = f.fi_mi.h_first; l != nullptr && nmi < CACHEINFO_NMIS; l = l->n_next)
        mount_snapshot(static_cast<MountInfo_t *>(l->n_data), &c->c_mi[nmi++]);
    zrRelLock(&FsList.fi_rwlock);
    // The counts tell the reader how many entries of c_bu and c_mi are filled.
    c->c_bufinfos = nbu;
    c->c_mi_infos = nmi;
    c->c_force_sync_io = static_cast<uint32_t>(__atomic_load_n(&force_sync_io, __ATOMIC_RELAXED));
    c->c_dirbuf = f.fi_dirbufs;
    c->c_maxdirbufs = f.fi_maxdirbufs;
    c->c_maxprobes = f.fi_maxprobes;
    c->c_dsearches = f.fi_dsearches;
    c->c_totalprobes = f.fi_totalprobes;
    c->c_cleardirbs = f.fi_cleardirbs;
    c->c_dir_ch_probes = f.fi_dir_ch_probes;
    c->c_lookup_ents = f.fi_lookup_ents;
    c->c_dir_hit = f.fi_dir_hit;
    c->c_dir_miss = f.fi_dir_miss;
    c->c_lasthits = f.fi_lasthits;
    c->c_eofhits = f.fi_eofhits;
    *f_retlen = sizeof *c;
    return ZR_OK;
}

// Returns nothing, so when the lock cannot be had the counters stay as they were and the caller is
// not told. The totals in the snapshot need no reset of their own, because bufinfo_snapshot works
// them out from the counters cleared here.
void ResetCacheInfo(void)
{
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return;
    uint32_t n = 0;
    // The walk stops at the same limit as in GetCacheInfo, so it covers as many caches, from the
    // same end of the chain, as a snapshot reports.
    for (bufinfo_t *bip = FsList.fi_buff_cache; bip != nullptr && n < CACHEINFO_NBUFINFOS; bip = bip->bi_next, n++) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&bip->bi_statspinlock, &fl);
        ZrBufResetReadHits(bip);
        __atomic_store_n(&bip->bi_read_stats.cs_misses, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&bip->bi_write_stats.cs_hits, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&bip->bi_write_stats.cs_misses, 0u, __ATOMIC_RELAXED);
        linuxif_spinunlock_irqrestore(&bip->bi_statspinlock, fl);
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
        // Sizes, limits and the buffer and dirty counts under this lock are left alone, as they
        // describe the cache's present state and not its past activity.
        bip->bi_dirty_checks = bip->bi_dirty_throttles = bip->bi_rsvd_got = bip->bi_rsvd_failed = 0;
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
    }
    n = 0;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr && n < CACHEINFO_NMIS; l = l->n_next, n++) {
        MountInfo_t *mi = static_cast<MountInfo_t *>(l->n_data);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_iosspinlock, &fl);
        // Just the transfer counts and byte totals go back to zero. The dirty, active and pending
        // counts that mount_snapshot also reads keep their values.
        mi->mi_bufio_nreads = mi->mi_bufio_nwrites = 0;
        mi->mi_bufio_read_nbytes = mi->mi_bufio_write_nbytes = 0;
        linuxif_spinunlock_irqrestore(&mi->mi_iosspinlock, fl);
    }
    zrRelLock(&FsList.fi_rwlock);
}
