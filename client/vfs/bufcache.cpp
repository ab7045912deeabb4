// The buffer cache record: creation and sharing at mount, release at the
// last unmount, the buffers, the hash table, lookups and references.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"

// Keeps one cache record per buffer size on FsList, shared by the mounts that use that size and
// counted in bi_mounts. ZrInitBufInfo finds or builds a record, its hash table and its buffers,
// and starts the flusher; ZrPutBufInfo stops the flusher and frees it all with the last mount. A
// buffer is hashed by node cookie, buffer number and device, and each lookup goes through
// lock_bucket, which copes with UpdateBufHash swapping in a larger table. A buffer's bc_zrp and
// bc_frblock must not change while it is hashed.
extern ModuleLogInfo_t rwbuf_log;
extern fsInfo_t FsList;

namespace {
const char zr_srcfile[] = "client/vfs/bufcache";

static_assert(sizeof(zrfsBC_t) <= 560, "a buffer header fits an element of its zone");
static_assert(sizeof(ZrBufHash_t) * BUFHASH_PERPAGE == 4096, "a hash page holds 256 buckets");

// prime_for searches this table by halving, so it must stay in ascending order, and the last index
// is fixed there as 88.
const uint32_t kPrimes[89] = {
    2,        3,        5,        7,        11,       13,       17,        19,        23,        29,
    31,       37,       41,       43,       47,       53,       59,        61,        67,        71,
    73,       79,       83,       89,       97,       101,      103,       107,       109,       113,
    127,      131,      137,      139,      149,      151,      157,       163,       167,       173,
    179,      181,      191,      193,      197,      199,      211,       223,       227,       241,
    251,      293,      397,      499,      509,      599,      691,       743,       797,       887,
    997,      1021,     1097,     1499,     1999,     2039,     2503,      3989,      4093,      4999,
    7499,     8191,     9973,     16381,    32749,    65521,    131071,    262139,    524269,    1048573,
    2096483,  4193633,  8388617,  16777259, 33554467, 67108879, 268435459, 536870923, 1073741827};

// Returns the largest entry that is not above the target: 511 gives 509 and 599 gives 599. The
// search ends with low and high side by side, and the last line picks high when the target reaches
// it. A target beyond the table gives the last entry.
uint32_t prime_for(uint64_t f_target)
{
    int low = 0, high = 88;
    while (high - low > 1) {
        int mid = low + (high - low) / 2;
        if (f_target > kPrimes[mid])
            low = mid;
        else
            high = mid;
    }
    return f_target >= kPrimes[high] ? kPrimes[high] : kPrimes[low];
}

// A table under construction, kept apart from the record until it is complete. The buckets lie in
// pages of 256, and size may be less than the pages hold: 509 buckets take 2 pages and leave 3
// buckets unused.
struct hashtab {
    ZrBufHash_t **pages;
    int32_t npages;
    uint32_t size;
};

// Accepts gaps in the array, because AllocBufHash also calls it when a page could not be had.
void free_hash_pages(ZrBufHash_t **f_pages, int32_t f_npages)
{
    for (int32_t i = 0; i < f_npages; i++)
        if (f_pages[i] != nullptr)
            zrZoneFree(f_pages[i], 4096, rawZone);
    zrZoneFree(f_pages, static_cast<uint32_t>(f_npages) * sizeof(ZrBufHash_t *), rawZone);
}

// A table larger than the current one, sized for bi_cap: 0 or 20.
ZrError_t AllocBufHash(bufinfo_t *f_bip, hashtab *f_out)
{
    ZR_KASSERT(f_bip->bi_cap > 0);
    // Aims at eight buckets per buffer, with a floor for small caches. A capacity of 1000 gives a
    // target of 8000 and a size of 7499.
    uint64_t target = static_cast<uint64_t>(f_bip->bi_cap) * 8;
    if (target < 511)
        target = 511;
    for (;;) {
        uint32_t size = prime_for(target);
        // A new record has size 0, so this stops growth only, including a retry that was halved
        // too far.
        if (size <= f_bip->bi_bufhashsize) {
            ZRTRACE(rwbuf_log, 0x4, "AllocBufHash bip/0x%p hash size %u would not increase", static_cast<void *>(f_bip),
                    size);
            return ZR_ENOMEM;
        }
        int32_t npages = static_cast<int32_t>((size + BUFHASH_PERPAGE - 1) / BUFHASH_PERPAGE);
        uint32_t arraybytes = static_cast<uint32_t>(npages) * sizeof(ZrBufHash_t *);
        auto **pages = static_cast<ZrBufHash_t **>(zrZoneAlloc(arraybytes, ALLOC_NOSLEEP, rawZone));
        if (pages == nullptr) {
            // A pointer array larger than a page may fail where a smaller one succeeds, so the
            // target is halved and tried again. If even a page or less cannot be had, the call
            // gives up.
            if (arraybytes > 4096) {
                target /= 2;
                continue;
            }
            return ZR_ENOMEM;
        }
        // Zeroed so that free_hash_pages can tell the pages that were allocated from the rest.
        linuxif_memset(pages, 0, arraybytes);
        for (int32_t i = 0; i < npages; i++) {
            pages[i] = static_cast<ZrBufHash_t *>(zrZoneAlloc(4096, ALLOC_NOSLEEP, rawZone));
            if (pages[i] == nullptr) {
                free_hash_pages(pages, npages);
                return ZR_ENOMEM;
            }
            for (int b = 0; b < BUFHASH_PERPAGE; b++)
                InitHdr(&pages[i][b].bh_hash);
        }
        f_out->pages = pages;
        f_out->npages = npages;
        f_out->size = size;
        return ZR_OK;
    }
}

// Packs the low bits of the three values into one key: cookie 0x12, buffer number 3 and device 1
// give 0x120301. Different buffers can share a key, so a lookup must still compare the buffer
// itself.
uint32_t buf_hash(uint64_t f_cookie, uint64_t f_bufno, uint32_t f_devnum)
{
    return ((static_cast<uint32_t>(f_cookie & 0xffff) << 16) | (static_cast<uint32_t>(f_bufno & 0xffff) << 8) |
            (f_devnum & 0xff));
}

// The bucket of a buffer number, with its lock taken and the size
// re-checked against a concurrent growth.
ListHdr_t *lock_bucket(bufinfo_t *f_bip, uint32_t f_key, zrspinlock_t **f_lock, linuxif_irqflags_t *f_fl)
{
    // The size is read before the lock is known, since it decides which lock to take.
    // UpdateBufHash changes it with all bucket locks held, so once it matches under one of them
    // the table stays put until that lock is released. The caller must release *f_lock with *f_fl.
    for (;;) {
        uint32_t size = __atomic_load_n(&f_bip->bi_bufhashsize, __ATOMIC_ACQUIRE);
        uint32_t h = f_key % size;
        zrspinlock_t *lk = &f_bip->bi_bufhashspinlock[h & (BUFHASH_NLOCKS - 1)];
        linuxif_spinlock_irqsave(lk, f_fl);
        if (size != f_bip->bi_bufhashsize) {
            linuxif_spinunlock_irqrestore(lk, *f_fl);
            continue;
        }
        *f_lock = lk;
        // Bucket 300 is slot 44 of page 1.
        return &f_bip->bi_bufhash[h >> BUFHASH_PAGEBITS][h & (BUFHASH_PERPAGE - 1)].bh_hash;
    }
}

uint32_t key_of(bufinfo_t *f_bip, zrnode_t *f_zrp, uint64_t f_offset)
{
    return buf_hash(f_zrp->zr_cookie, f_offset >> f_bip->bi_bufshift, f_zrp->zr_mi->mi_devnum);
}

// Builds the buffers on a private list and then adds them to the cache in one hold of
// bi_bcspinlock. Getting fewer than asked is normally no error: the caller finds the real number
// in bi_nbufs. Only a new cache that ends up short with 9 buffers or fewer fails.
ZrError_t get_bufs(bufinfo_t *f_bip, int32_t f_nbufs, bool f_creating)
{
    ListHdr_t got;
    InitHdr(&got);
    int32_t n = 0;
    for (; n < f_nbufs; n++) {
        auto *pbch = static_cast<zrfsBC_t *>(zrZoneAlloc(sizeof(zrfsBC_t), ALLOC_NOSLEEP, bufZone));
        if (pbch == nullptr)
            break;
        linuxif_memset(pbch, 0, sizeof *pbch);
        pbch->bc_buf = linuxif_get_pages(f_bip->bi_bufsize, LINUXIF_GFP_KERNEL_NOWARN);
        if (pbch->bc_buf == nullptr) {
            zrZoneFree(pbch, sizeof *pbch, bufZone);
            break;
        }
        // Touch every page now: the data path never meets a fresh page.
        linuxif_memset(pbch->bc_buf, 0, f_bip->bi_bufsize);
        linuxif_spinlock_init(&pbch->bc_spinlock);
        ZrBcastInit(&pbch->bc_ioreqwait);
        zrInitRwlock(&pbch->bc_rwlock);
        InitNode(&pbch->bc_sortlink, pbch);
        InitNode(&pbch->bc_lrulink, pbch);
        InitNode(&pbch->bc_zrdirtylink, pbch);
        InitNode(&pbch->bc_bilrulink, pbch);
        InitNode(&pbch->bc_dirtylink, pbch);
        InitNode(&pbch->bc_ioreqlink, pbch);
        InitNode(&pbch->bc_hashlink, pbch);
        pbch->bc_ioerror = 0;
        pbch->bc_lrukeep = 0;
        AppendNode(&got, &pbch->bc_sortlink);
    }
    if (n < f_nbufs && f_creating && n <= 9) {
        // Retire needs the buffers on the cache list.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
        // The walk can leave the buffers on got because the cache list uses a different link,
        // bc_bilrulink. The loop below takes them off got one by one.
        for (Link_t *l = got.h_first; l != nullptr; l = l->n_next) {
            InsertFirstNode(&f_bip->bi_bclru, &static_cast<zrfsBC_t *>(l->n_data)->bc_bilrulink);
            f_bip->bi_nbufs++;
        }
        linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
        zrfsBC_t *pbch;
        while ((pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(&got))) != nullptr) {
            // Must succeed at once: the record is not on FsList yet, so nobody else can hold the
            // buffer's lock.
            ZrError_t e = zrTryWriteLock(&pbch->bc_rwlock);
            ZR_KASSERT(e == ZR_OK);
            zrBufRetire(f_bip, pbch);
        }
        sLog(5,
             "ZrGetBufs: can't get %d buffers when mounting.  Allocated only %d so failing.\nmount -o buffers=no "
             "will work but small I/O performance will be slower\n",
             f_nbufs, n);
        return ZR_ENOMEM;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    zrfsBC_t *pbch;
    while ((pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(&got))) != nullptr) {
        InsertFirstNode(&f_bip->bi_bclru, &pbch->bc_bilrulink);
        f_bip->bi_nbufs++;
    }
    BcListChanged(f_bip);
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    sLog(n == f_nbufs ? 6 : 4, "ZRFS: allocated %d out of %d buffers\n", n, f_nbufs);
    return ZR_OK;
}

// Also serves a record that is only half built, so the hash table may still be null. The wait
// objects must have been set up before this is called.
void free_cache_record(bufinfo_t *f_bip)
{
    if (f_bip->bi_bufhash != nullptr)
        free_hash_pages(f_bip->bi_bufhash, f_bip->bi_bufnpages);
    ZrBcastDestroy(&f_bip->bi_bcwait);
    ZrBcastDestroy(&f_bip->bi_bcflushneeded);
    ZrBcastDestroy(&f_bip->bi_bcflushdone);
    ZrBcastDestroy(&f_bip->bi_dirtywait);
    f_bip->bi_magic = 0;
    zrZoneFree(f_bip, sizeof *f_bip, rawZone);
}

} // namespace

// Gives the size AllocBufHash tries first, without allocating. A capacity of 50 gives 400, which
// is raised to 511 and becomes 509. The table in use can be smaller if memory was short.
uint32_t ZrBufHashSizeFor(int32_t f_cap)
{
    if (f_cap <= 0)
        return 0;
    uint64_t target = static_cast<uint64_t>(f_cap) * 8;
    return prime_for(target < 511 ? 511 : target);
}

bufinfo_t *BufCacheOf(zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_buff_cache; }

// Passes false for f_creating, so a shortage is logged and still returns ZR_OK.
ZrError_t ZrGetBufs(bufinfo_t *f_bip, int32_t f_nbufs) { return get_bufs(f_bip, f_nbufs, false); }

void LogBufCacheSize(bufinfo_t *f_bip, int f_resized)
{
    sLog(5, "ZRFS: (debug) buffer cache 0x%p%s: buf size/%d count/%d hash size/%d hash page array bytes/%d\n",
         static_cast<void *>(f_bip), f_resized == 1 ? " (resized)" : "", static_cast<int>(f_bip->bi_bufsize),
         f_bip->bi_cap, static_cast<int>(f_bip->bi_bufhashsize), 8 * f_bip->bi_bufnpages);
}

// Builds the larger table first, without any lock, then moves the buffers across with all bucket
// locks held. If the allocation fails, the old table stays in use and lookups go on as before.
ZrError_t UpdateBufHash(bufinfo_t *f_bip)
{
    hashtab t;
    ZrError_t err = AllocBufHash(f_bip, &t);
    if (err != ZR_OK) {
        ZRTRACE(rwbuf_log, 0x4, "UpdateBufHash: hash alloc failed for cache 0x%p cap %d", static_cast<void *>(f_bip),
                f_bip->bi_cap);
        return err;
    }
    // Growth runs under FsList.fi_rwlock held for writing: one at a time.
    static linuxif_irqflags_t saved[BUFHASH_NLOCKS];
    // Taken in ascending order and released in reverse, so the interrupt state from before the
    // first lock is the last to be restored.
    for (int i = 0; i < BUFHASH_NLOCKS; i++)
        linuxif_spinlock_irqsave(&f_bip->bi_bufhashspinlock[i], &saved[i]);
    ZrBufHash_t **oldpages = f_bip->bi_bufhash;
    int32_t oldnpages = f_bip->bi_bufnpages;
    uint32_t oldsize = f_bip->bi_bufhashsize;
    f_bip->bi_bufhash = t.pages;
    f_bip->bi_bufnpages = t.npages;
    f_bip->bi_bufpagebits = BUFHASH_PAGEBITS;
    // Stored after the page array, and with release order to pair with the acquire load in
    // lock_bucket.
    __atomic_store_n(&f_bip->bi_bufhashsize, t.size, __ATOMIC_RELEASE);
    for (uint32_t h = 0; h < oldsize; h++) {
        ListHdr_t *old = &oldpages[h >> BUFHASH_PAGEBITS][h & (BUFHASH_PERPAGE - 1)].bh_hash;
        zrfsBC_t *pbch;
        while ((pbch = static_cast<zrfsBC_t *>(RemoveFirstNode(old))) != nullptr) {
            // Must give the same key as key_of, or later lookups would search the wrong bucket.
            // With 64 KB buffers and 4 KB blocks, block 0x30 shifted right by 4 is buffer 3, the
            // same as offset 0x30000 shifted by 16.
            uint32_t nh = buf_hash(pbch->bc_zrp->zr_cookie,
                                   pbch->bc_frblock >> (f_bip->bi_bufshift - pbch->bc_zrp->zr_mi->mi_fsbbits),
                                   pbch->bc_zrp->zr_mi->mi_devnum) %
                          t.size;
            AppendNode(&t.pages[nh >> BUFHASH_PAGEBITS][nh & (BUFHASH_PERPAGE - 1)].bh_hash, &pbch->bc_hashlink);
        }
    }
    for (int i = BUFHASH_NLOCKS - 1; i >= 0; i--)
        linuxif_spinunlock_irqrestore(&f_bip->bi_bufhashspinlock[i], saved[i]);
    // Bucket pointers are used under a bucket lock, so after the swap nobody can still be reading
    // the old pages.
    free_hash_pages(oldpages, oldnpages);
    return ZR_OK;
}

bufinfo_t *ZrInitBufInfo(uint32_t f_bufsize, uint32_t f_bufmask, uint32_t f_shift, uint32_t f_cap,
                         uint32_t f_lowwater, uint32_t f_highwater, int f_get_buffers)
{
    if (f_bufsize == 0)
        return nullptr;
    // f_cap counts megabytes, and the 64-bit product keeps large values from wrapping. A cap of 64
    // with 65536-byte buffers asks for 1024 buffers; a cap smaller than one buffer gives 0 and is
    // refused.
    uint64_t wanted64 = (static_cast<uint64_t>(f_cap) << 20) / f_bufsize;
    int32_t wanted = static_cast<int32_t>(wanted64);
    if (wanted <= 0)
        return nullptr;

    bufinfo_t *bip = FsList.fi_buff_cache;
    while (bip != nullptr && bip->bi_bufsize != f_bufsize)
        bip = bip->bi_next;
    if (bip != nullptr) {
        int32_t missing = 0;
        bool resized = false;
        if (f_get_buffers && wanted > bip->bi_nbufs)
            missing = wanted - bip->bi_nbufs;
        if (wanted > bip->bi_cap) {
            // Raised before UpdateBufHash, which sizes the new table from bi_cap. The capacity
            // does not shrink when a later mount asks for less.
            bip->bi_cap = wanted;
            resized = UpdateBufHash(bip) == ZR_OK;
        }
        if (missing > 0 && ZrGetBufs(bip, missing) != ZR_OK)
            sLog(4, "failed to get %d more bufs of size %d, using %d", missing, static_cast<int>(f_bufsize),
                 bip->bi_nbufs);
        else if (resized)
            LogBufCacheSize(bip, 1);
        bip->bi_mounts++;
    } else {
        bip = static_cast<bufinfo_t *>(zrZoneAlloc(sizeof(bufinfo_t), ALLOC_NORM, rawZone));
        if (bip == nullptr)
            return nullptr;
        // The zeros matter: free_cache_record tests bi_bufhash for null, and AllocBufHash compares
        // against a current size of 0.
        linuxif_memset(bip, 0, sizeof *bip);
        bip->bi_magic = BI_MAGIC;
        InitHdr(&bip->bi_bclru);
        bip->bi_bufsize = f_bufsize;
        bip->bi_bufshift = f_shift;
        bip->bi_bufmask = f_bufmask;
        bip->bi_cap = wanted;
        bip->bi_mounts = 1;
        ZrBcastInit(&bip->bi_bcwait);
        ZrBcastInit(&bip->bi_bcflushneeded);
        ZrBcastInit(&bip->bi_bcflushdone);
        ZrBcastInit(&bip->bi_dirtywait);
        linuxif_spinlock_init(&bip->bi_bcspinlock);
        linuxif_spinlock_init(&bip->bi_statspinlock);
        linuxif_spinlock_init(&bip->bi_bcspec_wait_ct_spin);
        for (auto &lk : bip->bi_bufhashspinlock)
            linuxif_spinlock_init(&lk);
        InitHdr(&bip->bi_bcdirtybuflist);
        hashtab t;
        if (AllocBufHash(bip, &t) != ZR_OK) {
            free_cache_record(bip);
            return nullptr;
        }
        bip->bi_bufhash = t.pages;
        bip->bi_bufnpages = t.npages;
        bip->bi_bufhashsize = t.size;
        bip->bi_bufpagebits = BUFHASH_PAGEBITS;
        // The record joins FsList further down, so a failure here can free it without unlinking
        // anything.
        if (f_get_buffers && get_bufs(bip, bip->bi_cap, true) != ZR_OK) {
            free_cache_record(bip);
            return nullptr;
        }
        bip->bi_next = FsList.fi_buff_cache;
        FsList.fi_buff_cache = bip;
        LogBufCacheSize(bip, 0);
        if (_DebugDmonEnqReq(&FsList.fi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBCFlusher), "(dmonfunc_t)ZrBCFlusher",
                             1, bip, nullptr, nullptr, nullptr) != ZR_OK) {
            sLog(4, "Can't enqueue ZrBCFlusher");
            // No flusher will ever run: the release must not wait for one.
            bip->bi_flags |= BI_FLUSHER_GONE;
        }
    }
    // The buffers plus a tenth, in bytes: 1000 buffers of 64 KB give 1100 times 65536, or
    // 72089600. This and the marks are set again at each mount, since bi_nbufs may have grown.
    bip->bi_rsvd_req = static_cast<int64_t>(bip->bi_nbufs + bip->bi_nbufs / 10) << bip->bi_bufshift;
    ZrSetHighLowMarks(f_lowwater, f_highwater, bip);
    return bip;
}

// Drops one mount's share, and with the last one takes the record apart. The order counts: off the
// list first so that no new mount finds it, then the flusher stopped, and only then the buffers
// and the record freed.
void ZrPutBufInfo(bufinfo_t *f_bip)
{
    if (f_bip == nullptr)
        return;
    if (--f_bip->bi_mounts > 0)
        return;
    bufinfo_t **pp = &FsList.fi_buff_cache;
    while (*pp != nullptr && *pp != f_bip)
        pp = &(*pp)->bi_next;
    // Also fails when the record was not on the list, because *pp is null then.
    ZR_KASSERT(*pp == f_bip && f_bip->bi_magic == BI_MAGIC);
    *pp = f_bip->bi_next;

    zrBufReclaim(f_bip, nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    f_bip->bi_flags |= BI_STOP;
    // The flusher uses this record, so it has to be gone before the memory is. The signal is
    // repeated on each round, and the lock is taken again after the wait because the flag is
    // tested under it. A record whose flusher was never queued already has the flag and skips the
    // loop.
    while (!(f_bip->bi_flags & BI_FLUSHER_GONE)) {
        ZrBcastSignal(&f_bip->bi_bcflushneeded);
        (void)ZrBcastWait(&f_bip->bi_bcflushdone, 0, &f_bip->bi_bcspinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    // Buffers still attached were the unmount's to write and remove; the
    // ones left on the list are freed with the record.
    ListHdr_t left;
    InitHdr(&left);
    ScanBiLru(f_bip, &left, SCAN_ALL, nullptr);
    NukeBuffers(f_bip, &left);
    free_cache_record(f_bip);
}

// Returns the buffer without a reference and without its lock, so the caller must have its own
// means of keeping it in place.
zrfsBC_t *ZrBufSearch(bufinfo_t *f_bip, zrnode_t *f_zrp, uint64_t f_offset)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Turns the offset into the first block of its buffer, the form bc_frblock has. With 64 KB
    // buffers and 4 KB blocks, 0x34000 gives 0x30.
    uint64_t frblock = (f_offset >> f_bip->bi_bufshift) << (f_bip->bi_bufshift - mi->mi_fsbbits);
    zrspinlock_t *lk;
    linuxif_irqflags_t fl;
    ListHdr_t *bucket = lock_bucket(f_bip, key_of(f_bip, f_zrp, f_offset), &lk, &fl);
    zrfsBC_t *found = nullptr;
    for (Link_t *l = bucket->h_first; l != nullptr; l = l->n_next) {
        auto *pbch = static_cast<zrfsBC_t *>(l->n_data);
        zrnode_t *owner = pbch->bc_zrp;
        // Another node object of the same file (a stale one) is passed over.
        if (pbch->bc_frblock == frblock && owner != nullptr && owner->zr_cookie == f_zrp->zr_cookie &&
            owner->zr_mi == mi && owner == f_zrp) {
            found = pbch;
            break;
        }
    }
    linuxif_spinunlock_irqrestore(lk, fl);
    return found;
}

namespace {
// The hash bucket of a buffer's (node, offset), locked.
ListHdr_t *lock_bucket_of(zrfsBC_t *f_pbch, zrspinlock_t **f_lk, linuxif_irqflags_t *f_fl)
{
    // The bucket is worked out from the buffer's own fields, so bc_zrp and bc_frblock must be set
    // before this is called.
    zrnode_t *zrp = f_pbch->bc_zrp;
    bufinfo_t *bip = BufCacheOf(zrp);
    uint64_t off = f_pbch->bc_frblock << zrp->zr_mi->mi_fsbbits;
    return lock_bucket(bip, key_of(bip, zrp, off), f_lk, f_fl);
}
} // namespace

// Does not look for an entry with the same node and block; avoiding duplicates is up to the
// caller.
void ZrBufHashEnter(zrfsBC_t *f_pbch)
{
    zrspinlock_t *lk;
    linuxif_irqflags_t fl;
    ListHdr_t *bucket = lock_bucket_of(f_pbch, &lk, &fl);
    AppendNode(bucket, &f_pbch->bc_hashlink);
    linuxif_spinunlock_irqrestore(lk, fl);
}

void ZrBufHashRemove(zrfsBC_t *f_pbch)
{
    zrspinlock_t *lk;
    linuxif_irqflags_t fl;
    ListHdr_t *bucket = lock_bucket_of(f_pbch, &lk, &fl);
    // Fails if the buffer is not hashed, or if its node or block changed since it was entered.
    ZR_KASSERT(HdrNode(&f_pbch->bc_hashlink) == bucket);
    RemoveNode(bucket, &f_pbch->bc_hashlink);
    // Cleared under the bucket lock, because lookups and UpdateBufHash read the owner of each
    // buffer they find in a bucket under that lock.
    f_pbch->bc_zrp = nullptr;
    linuxif_spinunlock_irqrestore(lk, fl);
}

// Made to be called in a loop: *f_start moves past the buffer found, or to f_end when there is
// none. With 64 KB buffers, a start of 0x12345 looks at 0x10000 first, and a hit there leaves
// 0x20000 for the next call. That value can lie beyond f_end.
zrfsBC_t *zrFindNextBuf(bufinfo_t *f_bip, zrnode_t *f_zrp, uint64_t *f_start, uint64_t f_end)
{
    uint64_t off = *f_start & ~f_bip->bi_bufmask;
    for (; off < f_end; off += f_bip->bi_bufsize) {
        zrfsBC_t *pbch = ZrBufSearch(f_bip, f_zrp, off);
        if (pbch != nullptr) {
            *f_start = off + f_bip->bi_bufsize;
            return pbch;
        }
    }
    *f_start = f_end;
    return nullptr;
}

void RefBuffer_nolock(zrfsBC_t *f_pbch)
{
    int old = __atomic_fetch_add(&f_pbch->bc_refcnt, 1, __ATOMIC_RELAXED);
    ZR_KASSERT(old >= 0);
}

void RefBuffer(zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    RefBuffer_nolock(f_pbch);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
}

// Returns 1 when the last reference went and the buffer is not dirty. The caller must hold
// bc_spinlock, as the flags are read here.
int DerefBuffer_nolock(zrfsBC_t *f_pbch)
{
    int old = __atomic_fetch_sub(&f_pbch->bc_refcnt, 1, __ATOMIC_ACQ_REL);
    ZR_KASSERT(old > 0);
    return old == 1 && !(f_pbch->bc_flags & BC_DIRTY);
}

// Needs no lock because it leaves the flags alone. Its 1 therefore means just that the last
// reference is gone; the buffer may still be dirty.
int DerefBufferUnlocked(zrfsBC_t *f_pbch)
{
    int old = __atomic_fetch_sub(&f_pbch->bc_refcnt, 1, __ATOMIC_SEQ_CST);
    ZR_KASSERT(old > 0);
    return old == 1;
}

int DerefBuffer(zrfsBC_t *f_pbch)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    int r = DerefBuffer_nolock(f_pbch);
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
    return r;
}

// Returns 0 and changes nothing unless this thread holds the buffer's write lock.
// BufUnLockOverride makes no such test, so it belongs after a return of 1.
int BufLockOverride(zrfsBC_t *f_pbch)
{
    zrRwlock_t *lk = &f_pbch->bc_rwlock;
    if (!zrWriteHeldByMe(lk))
        return 0;
    ZrSetLockOverride(lk);
    return 1;
}

void BufUnLockOverride(zrfsBC_t *f_pbch) { ZrClearLockOverride(&f_pbch->bc_rwlock); }

// Checks no bounds: f_off plus f_len must stay within bi_bufsize.
void ZrZeroBuf(zrfsBC_t *f_pbch, uint32_t f_off, uint32_t f_len)
{
    linuxif_memset(static_cast<char *>(f_pbch->bc_buf) + f_off, 0, f_len);
}
