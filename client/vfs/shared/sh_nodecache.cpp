// The node cache of a mount: buckets, find, find-or-create, creation from
// the manager's attributes, second-node locking, mount lookup and the node
// statistics request.
#include "client/vfs/zrnodecache.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"

extern ModuleLogInfo_t zrsubr_log;

int fnc_none = 0;
int fnc_worked = 0;
int fnc_failed = 0;
int fnc_retries = 0;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_nodecache";

// Lookups that meet a dead or stale node, and creations that lose a race,
// try again this many times.
constexpr int kRescans = 3;

// Kernel defaults of the cache marks and hold time.
constexpr uint32_t kCacheLow = 28672, kCacheHigh = 30720, kCacheMax = 40960, kCacheHoldSecs = 45;
// Attribute flush intervals when the mount arguments leave them 0.
constexpr uint32_t kAttrFlushSecs = 30, kShAttrFlushSecs = 2;

void count(int *f_counter) { __atomic_add_fetch(f_counter, 1, __ATOMIC_RELAXED); }

// Makes a node the bucket's most recently used (the caller holds h_lock
// for writing, or for reading and h_spinlock).
void lru_tail(ZrHash_t *f_hl, zrnode_t *f_zrp)
{
    Link_t *l = &f_zrp->zr_lrulink;
    if (MemberNodeHdr(&f_hl->h_zrlru, l) && f_hl->h_zrlru.h_last != l) {
        RemoveNode(&f_hl->h_zrlru, l);
        AppendNode(&f_hl->h_zrlru, l);
    }
}

// The node of a cookie in its bucket's tree, or null; with f_touch a node
// found becomes the bucket's most recently used. A splay search
// reorganises the tree, so under a read hold it runs under h_spinlock (one
// hold for the search and the move: the node cannot leave the tree while
// the bucket is held).
zrnode_t *tree_find(ZrHash_t *f_hl, ZrCookie_t f_cookie, bool f_readheld, bool f_touch = false)
{
    void *info = nullptr;
    linuxif_irqflags_t fl = 0;
    if (f_readheld)
        linuxif_spinlock_irqsave(&f_hl->h_spinlock, &fl);
    int rc = ZrSplayFind(&f_hl->h_tree, nullptr, f_cookie, &info, nullptr, nullptr);
    zrnode_t *zrp = static_cast<zrnode_t *>(info);
    if (rc == ZR_OK && zrp != nullptr && f_touch)
        lru_tail(f_hl, zrp);
    if (f_readheld)
        linuxif_spinunlock_irqrestore(&f_hl->h_spinlock, fl);
    if (rc == ZR_ENOENT && zrp == nullptr)
        return nullptr;
    ZR_KASSERT(rc == ZR_OK && zrp != nullptr);
    ZR_KASSERT(zrp->zr_magic == ZR_MAGIC);
    ZR_KASSERT(FSMINODE(zrp->zr_cookie) == FSMINODE(f_cookie));
    return zrp;
}

void log_removal(zrnode_t *f_zrp, ZrError_t f_err, int f_line)
{
    if (f_err != ZR_OK)
        sLog(3, "Error on cookie 0x%llx from %s @ line # %d, zrfs error '%s' (0x%x)",
             static_cast<unsigned long long>(f_zrp->zr_cookie), zr_srcfile, f_line, ZrErrStr(f_err),
             static_cast<unsigned>(f_err));
}

uint32_t conn_rgen(MountInfo_t *f_mi) { return ZrConnRgen(f_mi->mi_fsmcon); }

// Frees what a creation built before it could hand the node to
// NukeZrNode (the name is not there yet).
void free_record(zrnode_t *f_zrp)
{
    f_zrp->zr_magic = 0;
    zrZoneFree(f_zrp, sizeof *f_zrp, zrnodeZone);
}

// A new node for the cookie, entered with the bucket write-held and left
// with it released; on success the node is in the tree, write-locked.
// 7 when another thread inserted the cookie meanwhile (rescan).
ZrError_t create_node(MountInfo_t *f_mi, ZrHash_t *f_hl, ZrCookie_t f_cookie, uint32_t f_gen,
                      ZrCookie_t f_dircookie, uint32_t f_filetype, uint64_t f_rdev, zrnode_t **f_zrpp,
                      uint32_t f_lookupflags, ZrOsNodeCtx_t *f_ctx, const char *f_name, uint64_t f_lsn)
{
    // The manager must not be told to forget a cookie that is used again.
    if (!EmptyList(&f_hl->h_flushlist))
        ScanFlushList(f_hl, f_cookie);
    uint32_t treegen = f_hl->h_treegen;
    zrRelLock(&f_hl->h_lock);

    char unnamed[24];
    const char *name = f_name;
    if (name == nullptr) {
        linuxif_snprintf(unnamed, sizeof unnamed, "[0x%llx]", static_cast<unsigned long long>(f_cookie));
        name = unnamed;
    }
    uint32_t namesize = static_cast<uint32_t>(linuxif_strlen(name)) + 1;
    if (zrZoneCheckSize(namesize, nameMaxZone) != ZR_OK)
        return ZR_ENAMETOOLONG;

    zrnode_t *zrp = static_cast<zrnode_t *>(zrZoneAlloc(sizeof(zrnode_t), ALLOC_NORM, zrnodeZone));
    if (zrp == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(zrp, 0, sizeof *zrp);
    zrp->zr_cookie = f_cookie;
    zrp->zr_attr.gen = f_gen;
    zrp->zr_mi = f_mi;
    zrp->zr_magic = ZR_MAGIC;
    zrp->zr_flags = ZR_UNHASHED;
    zrp->zr_dircookie = f_dircookie;
    zrp->zr_lsn = f_lsn;
    zrp->zr_rgen = conn_rgen(f_mi);
    zrInitRwlock(&zrp->zr_rwlock);
    zrInitRwlock(&zrp->zr_resextentlock);
    linuxif_spinlock_init(&zrp->zr_spinlock);
    // A directory known to hold shared keys keeps its positions' meaning.
    dirmap_mark_new_node(zrp);
    ZrInitExtentTree(zrp);
    zrp->zr_sestype = zrGetSessType(zrp, static_cast<uint64_t>(zrGetSessId()));
    zrp->zr_allocsession = (MiCapabilities(f_mi) & FSM_CAP_ALLOCSESSION) ? f_dircookie : 0;
    zrp->basename = static_cast<char *>(zrZoneAlloc(namesize, ALLOC_NORM, nameMaxZone));
    if (zrp->basename == nullptr) {
        free_record(zrp);
        return ZR_ENOMEM;
    }
    linuxif_memcpy(zrp->basename, name, namesize);
    uint32_t now = ZrGetCurSecs(nullptr);
    zrp->zr_refsecs = now;
    zrp->zr_flushsecs = now;
    InitNode(&zrp->zr_deadlink, zrp);
    InitNode(&zrp->zr_lrulink, zrp);
    InitNode(&zrp->zr_tmplink, zrp);
    InitNode(&zrp->zr_dirtylink, zrp);
    InitNode(&zrp->zr_dlink, zrp);
    InitNode(&zrp->zr_cm_next, zrp);
    ZrBcastInit(&zrp->zr_mmap_flinv);
    if (f_filetype == VOP_FILETYPE_REG && f_mi->mi_nnfsdmons != 0) {
        // Without it the node only misses the data-migration read events'
        // wait object.
        zrp->zr_readevent_cond = static_cast<bcastlock_t *>(zrZoneAlloc(64, ALLOC_NOSLEEP, rawZone));
        if (zrp->zr_readevent_cond != nullptr)
            ZrBcastInit(zrp->zr_readevent_cond);
    }
    zrp->zr_attr.filetype = static_cast<uint8_t>(f_filetype);
    zrp->zr_attr.affinity = f_rdev;

    bool bound = false;
    bool bucket = false;
    ZrError_t err;
    if (f_lookupflags & ZRLK_LOCKNODE) {
        // Nobody else can see the node yet: the lock is free.
        err = zrAcqWriteLock(&zrp->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(err == ZR_OK);
    } else {
        err = MdAllocOsNode(zrp, f_ctx);
        if (err != ZR_OK) {
            ZrError_t lerr = zrAcqWriteLock(&zrp->zr_rwlock, ZR_LOCK_NOINTR);
            ZR_KASSERT(lerr == ZR_OK);
            goto fail;
        }
        bound = true;
    }

    err = zrAcqWriteLock(&f_hl->h_lock, 0);
    if (err != ZR_OK)
        goto fail;
    bucket = true;
    if (f_hl->h_treegen != treegen && tree_find(f_hl, f_cookie, false) != nullptr) {
        err = ZR_EEXIST;
        goto fail;
    }
    err = static_cast<ZrError_t>(ZrSplayInsert(&f_hl->h_tree, f_cookie, zrp, &zrp->zr_splaylink));
    if (err != ZR_OK)
        goto fail;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        zrp->zr_flags &= ~ZR_UNHASHED;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    }
    if (!EmptyList(&f_hl->h_flushlist))
        ScanFlushList(f_hl, f_cookie);
    f_hl->h_treegen++;
    AppendNode(&f_hl->h_zrlru, &zrp->zr_lrulink);
    zrRelLock(&f_hl->h_lock);
    ActivatePurge(&f_mi->mi_zrnodecache, f_mi, 1);
    ZRTRACE(zrsubr_log, 0x2, "CreateZrnodeLsn cookie 0x%llx zrp 0x%p\n", static_cast<unsigned long long>(f_cookie),
            static_cast<void *>(zrp));
    *f_zrpp = zrp;
    return ZR_OK;

fail:
    if (bucket)
        zrRelLock(&f_hl->h_lock);
    if (bound) {
        // Letting the inode go calls back into the client for this node,
        // whose lock this thread holds.
        ZrSetLockOverride(&zrp->zr_rwlock);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        zrp->zr_flags |= ZR_BURYING | ZR_DEAD | ZR_DYING;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        MdRelOsNode(zrp);
        ZrClearLockOverride(&zrp->zr_rwlock);
    }
    ZRTRACE(zrsubr_log, 0x10, "CreateZrnodeLsn cookie 0x%llx error %d\n", static_cast<unsigned long long>(f_cookie),
            err);
    NukeZrNode(zrp, bound ? 1 : 0);
    return err;
}

// Reads a live node's statistics under its spin lock (optionally clearing
// them); dead and dying nodes are passed over.
struct NodeStat {
    GetZrnodeStat_t s;
    bool live;
};

NodeStat read_stat(zrnode_t *f_zrp, bool f_clear)
{
    NodeStat n = {};
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    n.live = (f_zrp->zr_flags & (ZR_DEAD | ZR_DYING)) == 0;
    if (n.live) {
        n.s.gzr_cookie = f_zrp->zr_cookie;
        n.s.gzr_read_bytes = f_zrp->zr_read_bytes;
        n.s.gzr_write_bytes = f_zrp->zr_write_bytes;
        n.s.gzr_read_count = f_zrp->zr_read_count;
        n.s.gzr_write_count = f_zrp->zr_write_count;
    }
    if (n.live && f_clear) {
        f_zrp->zr_read_bytes = f_zrp->zr_write_bytes = 0;
        f_zrp->zr_read_count = f_zrp->zr_write_count = 0;
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return n;
}

uint64_t by_bytes(const GetZrnodeStat_t &f_e) { return f_e.gzr_read_bytes + f_e.gzr_write_bytes; }
uint64_t by_count(const GetZrnodeStat_t &f_e) { return uint64_t{f_e.gzr_read_count} + f_e.gzr_write_count; }

// Puts a node into a full table when it beats the table's smallest entry
// (the first of equal smallest).
void top_insert(GetZrnodeStat_t *f_tab, const GetZrnodeStat_t &f_e, uint64_t (*f_key)(const GetZrnodeStat_t &))
{
    int low = 0;
    for (int i = 1; i < 10; i++)
        if (f_key(f_tab[i]) < f_key(f_tab[low]))
            low = i;
    if (f_key(f_e) > f_key(f_tab[low]))
        f_tab[low] = f_e;
}

void stats_add(GetZrnodeStats_t *f_stats, const GetZrnodeStat_t &f_e)
{
    if (f_stats->gzr_num_returned < 10) {
        f_stats->gzr_top_by_bytes[f_stats->gzr_num_returned] = f_e;
        f_stats->gzr_top_by_count[f_stats->gzr_num_returned] = f_e;
        f_stats->gzr_num_returned++;
        return;
    }
    top_insert(f_stats->gzr_top_by_bytes, f_e, by_bytes);
    top_insert(f_stats->gzr_top_by_count, f_e, by_count);
}

// One bucket of the statistics walk, under a read hold of the bucket, in
// which no node joins or leaves the LRU list but lookups keep moving nodes
// along it under h_spinlock. The links are read only under h_spinlock, a
// leaf, so each node is read apart under its own spin lock; the nodes are
// taken in address order, a batch at a time, so a node moved meanwhile is
// neither missed nor counted twice.
void stats_bucket(ZrHash_t *f_hl, GetZrnodeStats_t *f_stats)
{
    constexpr int kBatch = 32;
    uintptr_t after = 0;
    for (;;) {
        zrnode_t *batch[kBatch];
        int n = 0;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_hl->h_spinlock, &fl);
        for (Link_t *l = f_hl->h_zrlru.h_first; l != nullptr; l = l->n_next) {
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            uintptr_t a = reinterpret_cast<uintptr_t>(z);
            if (a <= after)
                continue;
            // Keep the kBatch lowest addresses above `after`, sorted.
            int i = n < kBatch ? n++ : kBatch;
            while (i > 0 && reinterpret_cast<uintptr_t>(batch[i - 1]) > a) {
                if (i < kBatch)
                    batch[i] = batch[i - 1];
                i--;
            }
            if (i < kBatch)
                batch[i] = z;
        }
        linuxif_spinunlock_irqrestore(&f_hl->h_spinlock, fl);
        for (int i = 0; i < n; i++) {
            NodeStat st = read_stat(batch[i], f_stats->gzr_clear_counters != 0);
            if (st.live)
                stats_add(f_stats, st.s);
        }
        if (n < kBatch)
            return;
        after = reinterpret_cast<uintptr_t>(batch[n - 1]);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Buckets.

ZrError_t ZrInitNodeHash(MountInfo_t *f_mi, const mntargs_t *f_ma)
{
    ZrHash_t **tab = static_cast<ZrHash_t **>(zrZoneAlloc(ZR_NHASH * sizeof(ZrHash_t *), ALLOC_NORM, noZone));
    if (tab == nullptr) {
        sLog(3, "InitMi zrphash array alloc failed");
        return ZR_ENOMEM;
    }
    linuxif_memset(tab, 0, ZR_NHASH * sizeof(ZrHash_t *));
    for (int i = 0; i < ZR_NHASH; i++) {
        ZrHash_t *hl = static_cast<ZrHash_t *>(zrZoneAlloc(sizeof(ZrHash_t), ALLOC_NORM, noZone));
        if (hl == nullptr) {
            sLog(3, "InitMi zrphash [%d] alloc failed", i);
            for (int j = 0; j < i; j++)
                zrZoneFree(tab[j], sizeof(ZrHash_t), noZone);
            zrZoneFree(tab, ZR_NHASH * sizeof(ZrHash_t *), noZone);
            return ZR_ENOMEM;
        }
        linuxif_memset(hl, 0, sizeof *hl);
        zrInitRwlock(&hl->h_lock);
        ZrSplayInit(&hl->h_tree, nullptr, 2);
        InitHdr(&hl->h_zrlru);
        InitHdr(&hl->h_zrdead);
        InitHdr(&hl->h_flushlist);
        linuxif_spinlock_init(&hl->h_spinlock);
        tab[i] = hl;
    }
    ZrCache_t &cs = f_mi->mi_zrnodecache;
    linuxif_memset(&cs, 0, sizeof cs);
    cs.cs_lo = f_ma != nullptr && f_ma->ma_cachelow != 0 ? f_ma->ma_cachelow : kCacheLow;
    cs.cs_hi = f_ma != nullptr && f_ma->ma_cachehigh != 0 ? f_ma->ma_cachehigh : kCacheHigh;
    cs.cs_max = f_ma != nullptr && f_ma->ma_cachemax != 0 ? f_ma->ma_cachemax : kCacheMax;
    cs.cs_purgeholdsecs = f_ma != nullptr && f_ma->ma_cacheholdsecs != 0 ? f_ma->ma_cacheholdsecs : kCacheHoldSecs;
    cs.cs_rgen = conn_rgen(f_mi);
    f_mi->mi_zrphash = tab;
    // What node release, the attribute cache and the bulk list keep on the
    // mount.
    zrInitRwlock(&f_mi->mi_listlock);
    InitHdr(&f_mi->mi_dirtyzrps);
    ZrBcastInit(&f_mi->mi_attrsync);
    ZrBcastInit(&f_mi->mi_bcsyncdone);
    ZrBcastInit(&f_mi->mi_gatewait);
    f_mi->mi_attrflushsecs = f_ma != nullptr && f_ma->ma_attrflushsecs != 0 ? f_ma->ma_attrflushsecs : kAttrFlushSecs;
    f_mi->mi_shattrflushsecs =
        f_ma != nullptr && f_ma->ma_shattrflushsecs != 0 ? f_ma->ma_shattrflushsecs : kShAttrFlushSecs;
    InitHdr(&f_mi->mi_batlist);
    linuxif_spinlock_init(&f_mi->mi_batspinlock);
    f_mi->mi_batcount = 0;
    InitHdr(&f_mi->mi_machdep.milinux_dputlist);
    linuxif_spinlock_init(&f_mi->mi_machdep.milinux_dputlock);
    f_mi->mi_machdep.milinux_dputs = 0;
    return ZR_OK;
}

void ZrFreeNodeHash(MountInfo_t *f_mi)
{
    ZrHash_t **tab = f_mi->mi_zrphash;
    if (tab == nullptr)
        return;
    for (int i = 0; i < ZR_NHASH; i++) {
        ZrHash_t *hl = tab[i];
        zrDelRwlock(&hl->h_lock);
        linuxif_spinlock_destroy(&hl->h_spinlock);
        zrZoneFree(hl, sizeof(ZrHash_t), noZone);
    }
    zrZoneFree(tab, ZR_NHASH * sizeof(ZrHash_t *), noZone);
    f_mi->mi_zrphash = nullptr;
    zrDelRwlock(&f_mi->mi_listlock);
    ZrBcastDestroy(&f_mi->mi_attrsync);
    ZrBcastDestroy(&f_mi->mi_bcsyncdone);
    ZrBcastDestroy(&f_mi->mi_gatewait);
    linuxif_spinlock_destroy(&f_mi->mi_batspinlock);
    linuxif_spinlock_destroy(&f_mi->mi_machdep.milinux_dputlock);
}

// ---------------------------------------------------------------------------
// Find.

ZrError_t zrFindZrp(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, uint32_t f_flags,
                    uint32_t *f_reqlockmode, ZrHash_t *f_hashlist, zrnode_t **f_zrpp)
{
    *f_zrpp = nullptr;
    uint32_t now = ZrGetCurSecs(nullptr);
    bool own = (f_flags & ZRLK_BUCKETLOCK) != 0;
    ZrHash_t *hl = own ? ZrHashOf(f_mi, f_cookie) : f_hashlist;
    bool readheld = false;
    if (own) {
        ZrError_t err = (f_flags & ZRLK_HOLDONLY) ? zrTryReadLock(&hl->h_lock) : zrAcqReadLock(&hl->h_lock, 0);
        if (err != ZR_OK)
            return err;
        readheld = true;
    }
    for (int rescans = 0;; rescans++) {
        zrnode_t *zrp = tree_find(hl, f_cookie, readheld, true);
        if (zrp == nullptr) {
            if (own)
                zrRelLock(&hl->h_lock);
            return ZR_ENOENT;
        }
        // The lookup's reference. A stale node keeps it across its removal:
        // once the bucket lock is let go nothing else would keep it alive.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        bool stale = f_gen != ZR_ANYGEN && f_gen != zrp->zr_attr.gen;
        ZrHoldZrp(zrp, 1, zr_srcfile, __LINE__);
        if (!stale)
            zrp->zr_refsecs = now;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        if (stale) {
            // An older incarnation of the file.
            zrRelLock(&hl->h_lock);
            log_removal(zrp, RemoveZrpEntries(zrp, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 1), __LINE__);
            if (!own) {
                ZrError_t err = zrAcqWriteLock(&hl->h_lock, 0);
                if (err != ZR_OK)
                    return err;
            }
            return ZR_ENOENT;
        }
        if (f_flags & ZRLK_HOLDONLY) {
            if (own)
                zrRelLock(&hl->h_lock);
            *f_zrpp = zrp;
            return ZR_OK;
        }
        // No node lock is waited for under a bucket lock.
        zrRelLock(&hl->h_lock);
        ZrError_t err =
            (f_flags & ZRLK_LOCKNODE) ? LockZrnode(zrp, f_reqlockmode) : MdVerifyOsNode(zrp, f_reqlockmode);
        if (err == ZR_OK) {
            ZR_KASSERT(!(*f_reqlockmode & NO_ACCESS));
            linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
            bool dead = (zrp->zr_flags & ZR_DEAD) != 0;
            if (dead)
                ZrHoldZrp(zrp, 1, zr_srcfile, __LINE__);   // kept for the removal below
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
            if (!dead) {
                *f_zrpp = zrp;
                return ZR_OK;
            }
            zrRelLock(&zrp->zr_rwlock);
            if (!(f_flags & ZRLK_LOCKNODE))
                MdRelOsNode(zrp);
            *f_reqlockmode &= ~LOCKED_ACCESS;
            err = ZR_EGENERIC;
        }
        if (err != ZR_ENOENT && err != ZR_EGENERIC) {
            ZR_RELE(zrp);
            return err;
        }
        // Dead or stale: out of the cache with the lookup's reference, and
        // look again.
        log_removal(zrp, RemoveZrpEntries(zrp, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 1), __LINE__);
        if (rescans == kRescans) {
            sLog(7, "zrFindZrp cookie 0x%llx rescan exceeded, aborting", static_cast<unsigned long long>(f_cookie));
            return ZR_EGENERIC;
        }
        err = zrAcqWriteLock(&hl->h_lock, 0);
        if (err != ZR_OK)
            return err;
        readheld = false;
    }
}

// ---------------------------------------------------------------------------
// Find or create.

ZrError_t GetZrnode(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, ZrCookie_t f_dircookie,
                    uint32_t f_filetype, uint64_t f_rdev, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                    uint32_t f_lookupflags, ZrOsNodeCtx_t *f_ctx, const char *f_name)
{
    return GetZrnodeLsn(f_mi, f_cookie, f_gen, f_dircookie, f_filetype, f_rdev, f_zrpp, f_lockmode, f_lookupflags,
                        f_ctx, f_name, 0);
}

ZrError_t GetZrnodeLsn(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, ZrCookie_t f_dircookie,
                       uint32_t f_filetype, uint64_t f_rdev, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                       uint32_t f_lookupflags, ZrOsNodeCtx_t *f_ctx, const char *f_name, uint64_t f_lsn)
{
    *f_zrpp = nullptr;
    ZrHash_t *hl = ZrHashOf(f_mi, f_cookie);
    // This search runs on the bucket held here.
    uint32_t flags = f_lookupflags & ~(ZRLK_BUCKETLOCK | ZRLK_HOLDONLY);
    for (int races = 0;;) {
        ZrError_t err = zrAcqWriteLock(&hl->h_lock, 0);
        if (err != ZR_OK)
            return err;
        err = zrFindZrp(f_mi, f_cookie, f_gen, flags, f_lockmode, hl, f_zrpp);
        if (err == ZR_OK)
            return ZR_OK;
        // An interrupted caller learns that it was interrupted; any other
        // failure to find reads as "not there".
        if (err != ZR_ENOENT)
            return err == ZR_EINTR ? ZR_EINTR : ZR_ENOENT;
        err = create_node(f_mi, hl, f_cookie, f_gen, f_dircookie, f_filetype, f_rdev, f_zrpp, flags, f_ctx, f_name,
                          f_lsn);
        if (err == ZR_OK) {
            *f_lockmode |= LOCKED_ACCESS;
            return ZR_OK;
        }
        if (err != ZR_EEXIST)
            return err;
        if (++races > kRescans) {
            sLog(7, "GetZrnodeLsn cookie 0x%llx rescan count exceeded, aborting",
                 static_cast<unsigned long long>(f_cookie));
            return ZR_EGENERIC;
        }
    }
}

ZrError_t AddZrnode(MountInfo_t *f_mi, ZrCookie_t f_cookie, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                    uint32_t f_lookupflags)
{
    *f_zrpp = nullptr;
    zrnode_t *zrp = nullptr;
    ZrError_t err = zrFindZrp(f_mi, f_cookie, ZR_ANYGEN, f_lookupflags | ZRLK_BUCKETLOCK, f_lockmode, nullptr, &zrp);
    if (err == ZR_OK) {
        *f_lockmode |= LOCKED_ACCESS;
        *f_zrpp = zrp;
        return ZR_OK;
    }
    if (err != ZR_ENOENT)
        return err == ZR_EINTR ? ZR_EINTR : ZR_ENOENT;
    if (f_lookupflags & ZRLK_FINDONLY)
        return ZR_ENOENT;
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    bool took = false;
    if (f_lookupflags & ZRLK_NODECHG) {
        zrCheckLock(&fc->fc_node_chg_lock, UIO_READ);
    } else {
        err = zrAcqReadLock(&fc->fc_node_chg_lock, 0);
        if (err != ZR_OK)
            return err;
        took = true;
    }
    VopGetattrV4D_t attr;
    linuxif_memset(&attr, 0, sizeof attr);
    do {
        err = FsmGetAttr(fc, f_cookie, &attr, FSM_PENDOK, 0);
    } while (ZrNsResend(err, false));
    if (err == ZR_OK && ((f_lookupflags & ZRLK_DATAOBJ) != 0) != (attr.filetype == VOP_FILETYPE_DATA))
        err = ZR_ENOENT;
    if (err == ZR_OK)
        err = GetZrnode(f_mi, f_cookie, attr.gen, 0, attr.filetype, attr.affinity, &zrp, f_lockmode, f_lookupflags,
                        nullptr, nullptr);
    if (took)
        zrRelLock(&fc->fc_node_chg_lock);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    bool mismatch = (zrp->zr_flags & ZRATTR_CACHED) && zrp->zr_attr.filetype != attr.filetype;
    if (!mismatch && !(zrp->zr_flags & ZRATTR_CACHED)) {
        zrp->zr_attr = attr;
        zrp->zr_flags |= ZRATTR_CACHED;
        zrp->zr_attr_seqno = attr.seqno;
        zrp->zr_size_seqno = attr.seqno;
    }
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    if (mismatch) {
        // The manager's record contradicts what this client cached.
        sLog(3, "AddZrnode cookie 0x%llx file type %u from the manager, %u cached",
             static_cast<unsigned long long>(f_cookie), static_cast<unsigned>(attr.filetype),
             static_cast<unsigned>(zrp->zr_attr.filetype));
        zrRelLock(&zrp->zr_rwlock);
        *f_lockmode &= ~LOCKED_ACCESS;
        return ZR_EGENERIC;
    }
    *f_lockmode |= LOCKED_ACCESS;
    *f_zrpp = zrp;
    return ZR_OK;
}

ZrError_t FindZrpLockNodeChange(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, zrnode_t **f_zrp,
                                uint32_t *f_lockmode)
{
    constexpr uint32_t kFlags = ZRLK_BUCKETLOCK | ZRLK_LOCKNODE | ZRLK_NODECHG;
    MountInfo_t *mi = f_fsmcon->fc_mi;
    ZrError_t first = zrFindZrp(mi, f_filecookie, ZR_ANYGEN, kFlags, f_lockmode, nullptr, f_zrp);
    if (first != ZR_ENOENT) {
        if (first == ZR_OK)
            count(&fnc_none);
        return first;
    }
    // Creations from manager attributes hold the lock for reading: once it
    // has been had for writing, every one of them that was under way is in
    // the cache.
    if (zrAcqWriteLock(&f_fsmcon->fc_node_chg_lock, ZR_LOCK_NOINTR) != ZR_OK)
        return first;
    zrRelLock(&f_fsmcon->fc_node_chg_lock);
    count(&fnc_retries);
    ZrError_t err = zrFindZrp(mi, f_filecookie, ZR_ANYGEN, kFlags, f_lockmode, nullptr, f_zrp);
    count(err == ZR_OK ? &fnc_worked : &fnc_failed);
    return err;
}

// ---------------------------------------------------------------------------
// A second node.

ZrError_t zrFindSecondZrp(MountInfo_t *f_mi, zrnode_t *f_firstzrp, int *f_firstlock, ZrCookie_t f_wantcookie,
                          int *f_secondlock, zrnode_t **f_zrpp)
{
    ZR_KASSERT(*f_firstlock == 1);
    *f_secondlock = 0;
    *f_zrpp = nullptr;
    ZrHash_t *hl = ZrHashOf(f_mi, f_wantcookie);
    ZrError_t err = zrAcqReadLock(&hl->h_lock, 0);
    if (err != ZR_OK)
        return err;
    if (f_wantcookie == f_firstzrp->zr_cookie) {
        zrRelLock(&hl->h_lock);
        return ZR_EINVAL;
    }
    bool first_ref = false;
    zrnode_t *zrp = nullptr;     // holds our reference while set
    uint32_t wait = 0;
    for (int pass = 0;; pass++) {
        if (pass > 0) {
            // Back off before every retry.
            wait += 1000;
            err = ZrWait(wait);
            if (err == ZR_EINTR)
                break;
            if (f_firstzrp->zr_cookie < f_wantcookie && !*f_firstlock) {
                err = zrAcqWriteLock(&f_firstzrp->zr_rwlock, 0);
                if (err != ZR_OK)
                    break;
                *f_firstlock = 1;
            }
            err = zrAcqWriteLock(&hl->h_lock, 0);
            if (err != ZR_OK)
                break;
        }
        zrnode_t *found = tree_find(hl, f_wantcookie, pass == 0, true);
        if (found == nullptr) {
            zrRelLock(&hl->h_lock);
            err = ZR_ENOENT;
            break;
        }
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&found->zr_spinlock, &fl);
        if (found != zrp)
            ZrHoldZrp(found, 1, zr_srcfile, __LINE__);
        found->zr_refsecs = ZrGetCurSecs(nullptr);
        linuxif_spinunlock_irqrestore(&found->zr_spinlock, fl);
        zrRelLock(&hl->h_lock);
        // The cookie's node was replaced since the last pass.
        if (zrp != nullptr && found != zrp)
            ZR_RELE(zrp);
        zrp = found;

        if (*f_firstlock) {
            err = zrTryWriteLock(&zrp->zr_rwlock);
            if (err != ZR_OK) {
                // The other order would deadlock: let go of the first node
                // (keeping it alive) and start over.
                if (!first_ref) {
                    ZR_HOLD(f_firstzrp);
                    first_ref = true;
                }
                zrRelLock(&f_firstzrp->zr_rwlock);
                *f_firstlock = 0;
                continue;
            }
        } else {
            err = zrAcqWriteLock(&zrp->zr_rwlock, 0);
            if (err != ZR_OK)
                break;
        }
        *f_secondlock = 1;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        bool dead = (zrp->zr_flags & ZR_DEAD) != 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        if (dead) {
            zrRelLock(&zrp->zr_rwlock);
            *f_secondlock = 0;
            err = ZR_EGENERIC;
            break;
        }
        if (*f_firstlock || zrTryWriteLock(&f_firstzrp->zr_rwlock) == ZR_OK) {
            *f_firstlock = 1;
            *f_zrpp = zrp;
            err = ZR_OK;
            break;
        }
        zrRelLock(&zrp->zr_rwlock);
        *f_secondlock = 0;
        ZR_RELE(zrp);
        zrp = nullptr;
    }
    if (zrp != nullptr)
        ZR_RELE(zrp);
    if (first_ref)
        ZR_RELE(f_firstzrp);
    return err;
}

// ---------------------------------------------------------------------------
// Mounts.

MountInfo_t *FindMi(const char *f_fsname)
{
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next) {
        MountInfo_t *mi = static_cast<MountInfo_t *>(l->n_data);
        if (mi->mi_fsmcon != nullptr && linuxif_strcmp(mi->mi_fsmcon->fc_fsname, f_fsname) == 0)
            return mi;
    }
    return nullptr;
}

MountInfo_t *FindMiFromFsid(uint64_t f_fsid)
{
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return nullptr;
    // Handles carry the id as big-endian bytes.
    uint8_t b[8];
    linuxif_memcpy(b, &f_fsid, sizeof b);
    ZrByteReader r(b, sizeof b);
    uint64_t fsid = r.be64();
    MountInfo_t *found = nullptr;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr && found == nullptr; l = l->n_next) {
        MountInfo_t *mi = static_cast<MountInfo_t *>(l->n_data);
        if (mi->mi_attr.fstat_epoch == fsid)
            found = mi;
    }
    zrRelLock(&FsList.fi_rwlock);
    return found;
}

ZrError_t SearchMiList(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    ZrError_t err = ZR_ENOENT;
    if (FsList.fi_flags & FI_UNMOUNTALL) {
        err = ZR_EACCES;
    } else {
        for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next) {
            if (l->n_data != f_mi)
                continue;
            FsmConnection_t *fc = f_mi->mi_fsmcon;
            err = ZR_OK;
            if (fc != nullptr) {
                linuxif_irqflags_t cfl;
                linuxif_spinlock_irqsave(&fc->fc_spinlock, &cfl);
                if (fc->fc_flags & FC_ZRFS_SHUTDOWN)
                    err = ZR_EACCES;
                linuxif_spinunlock_irqrestore(&fc->fc_spinlock, cfl);
            }
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return err;
}

// ---------------------------------------------------------------------------
// Node statistics.

ZrError_t GetZrnodeStats(GetZrnodeStats_t *f_stats)
{
    f_stats->gzr_error = ZR_ESRCH;
    // The name comes from a caller: it must end within its field.
    size_t n = 0;
    while (n < sizeof f_stats->gzr_fsname && f_stats->gzr_fsname[n] != '\0')
        n++;
    if (n == sizeof f_stats->gzr_fsname)
        return ZR_OK;
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return ZR_OK;
    MountInfo_t *mi = FindMi(f_stats->gzr_fsname);
    if (mi != nullptr) {
        f_stats->gzr_num_returned = 0;
        for (int b = 0; b < ZR_NHASH; b++) {
            ZrHash_t *hl = mi->mi_zrphash[b];
            if (zrAcqReadLock(&hl->h_lock, 0) != ZR_OK)
                continue;
            stats_bucket(hl, f_stats);
            zrRelLock(&hl->h_lock);
        }
        f_stats->gzr_error = ZR_OK;
    }
    zrRelLock(&FsList.fi_rwlock);
    return ZR_OK;
}
