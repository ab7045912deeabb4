// The per-node extent cache: lookup with references, insertion, removal,
// range changes with their reservation accounting, and the bulk releases.
#include "client/vfs/zrextent.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"

// Keeps a node's cached extents in the splay tree zr_extree and hands them out by reference count;
// an extent is a byte range that is normal (backed by blocks), reserved or zero-fill. InsertExtent
// takes a reference on behalf of the tree and TossExtent drops it, so an extent that has left the
// tree lives until its last holder lets go and zrRelExtent frees it. The tree and the counts are
// guarded by the node's spinlock, and the bulk releases take zr_resextentlock before it. Space
// reserved per group has to go back through zrRetReservedSpace before the extent that carries it
// is freed.
extern ModuleLogInfo_t extent_log;

namespace {
const char zr_srcfile[] = "client/vfs/extent";
} // namespace

static_assert(sizeof(zrExtent_t) <= 120, "an extent fits an element of extentZone");

rsv_space_t rsv_counters;

// FreePerPg works out the size to free from npgroups, so that field must not change while the
// block lives. The entries start at zero, and a failed allocation gives null.
per_pg_t *AllocPerPg(MountInfo_t *f_mi, int f_flags)
{
    int32_t n = static_cast<int32_t>(f_mi->mi_npgroups);
    per_pg_t *p = static_cast<per_pg_t *>(zrZoneAlloc(PerPgSize(n), f_flags, rawZone));
    if (p == nullptr)
        return nullptr;
    linuxif_memset(p, 0, PerPgSize(n));
    InitNode(&p->plist, p);
    p->npgroups = n;
    return p;
}

void FreePerPg(per_pg_t *f_pgp)
{
    if (f_pgp != nullptr)
        zrZoneFree(f_pgp, PerPgSize(f_pgp->npgroups), rawZone);
}

void init_per_pg(void) {}

void ZrInitExtentTree(zrnode_t *f_zrp) { ZrSplayInit(&f_zrp->zr_extree, ExtentCompare, 2); }

// Treats the extent as the half-open range [e_lstart, e_lend), so a lookup with any offset inside
// it is a match. For [0x4000, 0x8000), the keys 0x4000 and 0x7fff give Equal and 0x8000 gives Gt.
// The assertion requires the tree key to equal e_lstart, which is why ReinitExtent changes both
// together.
ZrSplayResult_t ExtentCompare(uint64_t f_key, uint64_t f_treekey, void *f_info)
{
    const zrExtent_t *exp = static_cast<const zrExtent_t *>(f_info);
    ZR_KASSERT(f_treekey == (uint64_t)exp->e_lstart);
    if (f_key < exp->e_lstart)
        return Lt;
    if (f_key < exp->e_lend)
        return Equal;
    return Gt;
}

// Returns up to f_max_ret bytes from each group's entry, not in total, and 0 means the whole
// entry. With entries 0x3000 and 0x1000 and a limit of 0x2000, it returns 0x2000 and 0x1000 and
// leaves 0x1000 and 0. A caller that computes the limit as a difference must therefore avoid
// calling with a difference of zero.
void zrRetReservedSpace(zrnode_t *f_zrp, per_pg_t *f_pgp, uint64_t f_max_ret, int)
{
    if (f_pgp == nullptr)
        return;
    MountInfo_t *mi = f_zrp->zr_mi;
    for (int32_t i = 0; i < f_pgp->npgroups; i++) {
        if (f_pgp->per_pg[i] == 0)
            continue;
        uint64_t entry = static_cast<uint64_t>(f_pgp->per_pg[i]);
        uint64_t tmp = f_max_ret == 0 ? entry : (f_max_ret < entry ? f_max_ret : entry);
        PartInfo_t *pinfo = static_cast<uint32_t>(i) < mi->mi_npgroups ? mi->mi_ptab[i] : nullptr;
        ZR_KASSERT(pinfo != nullptr);
        linuxif_irqflags_t fl;
        // RelAllExtentsFast can arrive here with zr_spinlock held, so pi_spacelock nests inside
        // zr_spinlock and must not be taken the other way round.
        linuxif_spinlock_irqsave(&pinfo->pi_spacelock, &fl);
        f_pgp->per_pg[i] -= static_cast<int64_t>(tmp);
        // Callers can hold the locks of different groups at the same time, so the total shared by
        // all groups is added to atomically.
        __atomic_add_fetch(&rsv_counters.total_returned, static_cast<int64_t>(tmp), __ATOMIC_RELAXED);
        ZR_KASSERT(tmp <= pinfo->pi_reserve_used);
        pinfo->pi_reserve_used -= tmp;
        linuxif_spinunlock_irqrestore(&pinfo->pi_spacelock, fl);
    }
}

void DebugCheckPgp(zrExtent_t *f_exp)
{
    per_pg_t *pgp = static_cast<per_pg_t *>(f_exp->e_per_pg);
    if (pgp == nullptr)
        return;
    for (int32_t i = 0; i < pgp->npgroups; i++)
        ZR_KASSERT(!pgp->per_pg[i]);
}

void EXP_HOLD(zrExtent_t *f_exp) { f_exp->e_refcnt++; }

// The count is a plain integer, so the caller must hold the node's spinlock; ExtentRele is the
// form for callers that don't. The extent may be gone on return and must not be touched without
// another reference.
void EXP_REL(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    if (--f_exp->e_refcnt <= 0)
        zrRelExtent(f_zrp, f_exp);
}

void ExtentRele(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    if (f_exp == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    EXP_REL(f_zrp, f_exp);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

// Frees an extent whose last reference has gone. One whose flags don't show it as removed is first
// taken out of the tree, so that no node is left pointing at freed memory. DebugCheckPgp asserts
// that every reservation entry is already zero, because freeing the block would otherwise lose the
// space it stands for.
void zrRelExtent(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    ZR_KASSERT(f_exp->e_refcnt == 0);
    ZR_KASSERT(f_exp->e_flags & EXTENT_DEAD);
    if (!(f_exp->e_flags & EXTENT_REMOVED)) {
        int error = ZrSplayDelete(&f_zrp->zr_extree, f_exp->e_lstart, &f_exp->e_splaylink);
        ZR_KASSERT(error == 0);
    }
    if (f_exp->e_per_pg != nullptr) {
        DebugCheckPgp(f_exp);
        FreePerPg(static_cast<per_pg_t *>(f_exp->e_per_pg));
        f_exp->e_per_pg = nullptr;
    }
    zrZoneFree(f_exp, sizeof(zrExtent_t), extentZone);
}

// On success the extent has one reference more, the tree's, and the caller still owns its own. The
// flags are set before the insertion and put back if it fails. The assertion on ZR_EEXIST means
// that a caller must first have cleared away any extent with the same key.
ZrError_t InsertExtent(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    f_exp->e_flags = (f_exp->e_flags & ~EXTENT_BUILT) | EXTENT_INTREE;
    int error = ZrSplayInsert(&f_zrp->zr_extree, f_exp->e_lstart, f_exp, &f_exp->e_splaylink);
    ZR_KASSERT(error != ZR_EEXIST);
    if (error == 0)
        f_exp->e_refcnt++;
    else
        f_exp->e_flags = (f_exp->e_flags & ~EXTENT_INTREE) | EXTENT_BUILT;
    return static_cast<ZrError_t>(error);
}

void TossExtent(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    ZR_KASSERT(f_exp != nullptr);
    f_exp->e_flags = (f_exp->e_flags & ~EXTENT_INTREE) | EXTENT_BUILT;
    int error = ZrSplayDelete(&f_zrp->zr_extree, f_exp->e_lstart, &f_exp->e_splaylink);
    ZR_KASSERT(error == 0);
    // This drops the tree's reference and may free the extent, so the flags and the tree link are
    // dealt with first. Callers that read the extent afterwards must hold a reference of their
    // own.
    EXP_REL(f_zrp, f_exp);
}

uint32_t ZrExtentCount(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t n = f_zrp->zr_extree.r_count;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return n;
}

namespace {

bool junk(const zrExtent_t *f_e) { return !NORMAL_EXTENT(f_e) && !RESERVED_EXTENT(f_e) && !ZEROFILL_EXTENT(f_e); }

void discard(zrnode_t *f_zrp, zrExtent_t *f_e)
{
    // An extent outside the tree has already lost the tree's reference; tossing it again would
    // fail the delete and drop a reference that belongs to someone else.
    if (f_e->e_flags & EXTENT_INTREE)
        TossExtent(f_zrp, f_e);
}

} // namespace

// Looks up the extent covering f_offset and returns it with a reference. The neighbours, when
// asked for, are referenced too, even if the result is an error, so the caller must release them
// in every case. A non-zero f_rsvd returns a cached hole whatever the access, without the write
// and hole-read checks. With LOCK_HELD the caller already has the node's spinlock and keeps it.
ZrError_t FindHoldExtent(zrnode_t *f_zrp, uint64_t f_offset, uint32_t f_iodesc, NeedLock_t f_lockstate,
                         zrExtent_t **f_expp, zrExtent_t **f_lt_expp, zrExtent_t **f_gt_expp, int f_rsvd)
{
    linuxif_irqflags_t fl = 0;
    *f_expp = nullptr;
    if (f_lockstate == LOCK_FREE)
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    void *info = nullptr, *lt = nullptr, *gt = nullptr;
    (void)ZrSplayFind(&f_zrp->zr_extree, nullptr, f_offset, &info, &lt, &gt);
    zrExtent_t *exp = static_cast<zrExtent_t *>(info);
    ZrError_t error = ZR_ENOENT;
    bool hold = false;
    if (exp != nullptr) {
        ZR_KASSERT((f_offset >= exp->e_lstart) && (f_offset < (uint64_t)exp->e_lend));
        if (NORMAL_EXTENT(exp) || RESERVED_EXTENT(exp)) {
            hold = true;
        } else if (ZEROFILL_EXTENT(exp)) {
            if (f_rsvd) {
                hold = true;
            } else if (f_iodesc & ZR_IO_WRITE) {
                // A writer never maps through a cached hole.
                ZRTRACE(extent_log, 0x4, "FindHoldExtent: zrp 0x%p trashing Z.F. exp 0x%p\n",
                        static_cast<void *>(f_zrp), static_cast<void *>(exp));
                discard(f_zrp, exp);
            } else if ((f_iodesc & ZR_IO_READ) && (f_zrp->zr_flags & ZR_HOLEREAD_FAIL) &&
                       !(f_iodesc & ZR_IO_HOLEREAD)) {
                // The hole stays cached but is not handed out: on a node with ZR_HOLEREAD_FAIL, a
                // read needs ZR_IO_HOLEREAD to get it.
                error = ZR_EBADMEDIA;
            } else {
                hold = (exp->e_flags & EXTENT_INTREE) != 0;
            }
        } else {
            ZRTRACE(extent_log, 0x4, "FindHoldExtent: zrp 0x%p exp 0x%p kind %u junk\n", static_cast<void *>(f_zrp),
                    static_cast<void *>(exp), exp->e_fsmflags);
            discard(f_zrp, exp);
        }
    }
    if (hold) {
        exp->e_refcnt++;
        *f_expp = exp;
        error = ZR_OK;
    }
    if (f_lt_expp != nullptr) {
        *f_lt_expp = static_cast<zrExtent_t *>(lt);
        if (lt != nullptr)
            static_cast<zrExtent_t *>(lt)->e_refcnt++;
    }
    if (f_gt_expp != nullptr) {
        *f_gt_expp = static_cast<zrExtent_t *>(gt);
        if (gt != nullptr)
            static_cast<zrExtent_t *>(gt)->e_refcnt++;
    }
    if (f_lockstate == LOCK_FREE)
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    ZRTRACE(extent_log, 0x2, "FindHoldExtent: zrp 0x%p offset 0x%llx error %d\n", static_cast<void *>(f_zrp),
            static_cast<unsigned long long>(f_offset), error);
    return error;
}

// Changes an extent's range in place, without reinserting it in the tree. This is only valid while
// its order among its neighbours stays the same, so overlapping extents must be removed or trimmed
// first. A reserved extent returns space for what it loses. f_per_pg is consumed and freed only
// when the range grows; otherwise it stays with the caller.
void ReinitExtent(zrnode_t *f_zrp, zrExtent_t *f_exp, uint64_t f_start, uint64_t f_end, per_pg_t *f_per_pg)
{
    ZR_KASSERT(f_zrp);
    ZR_KASSERT(f_exp);
    ZR_KASSERT(f_end > f_start);
    if (!(f_exp->e_flags & EXTENT_REMOVED))
        ZR_KASSERT(f_exp->e_splaylink.key == f_exp->e_lstart);
    uint32_t fsbbits = f_zrp->zr_mi->mi_fsbbits;
    per_pg_t *own = static_cast<per_pg_t *>(f_exp->e_per_pg);
    uint64_t s = f_exp->e_lstart, e = f_exp->e_lend;
    uint64_t shrank = 0, grew = 0;
    if (f_start != s) {
        if (f_start > s) {
            if (RESERVED_EXTENT(f_exp)) {
                zrRetReservedSpace(f_zrp, own, f_start - s, 1);
                shrank = f_start - s;
            }
            if (NORMAL_EXTENT(f_exp)) {
                // The physical start moves with the logical one. With 4 KB blocks, moving the
                // start from 0x10000 to 0x14000 takes e_pbaseblk from 0x100 to 0x104.
                f_exp->e_pbaseblk += (f_start - s) >> fsbbits;
                f_exp->e_pbbase += f_start - s;
            }
        } else {
            grew += s - f_start;
            if (NORMAL_EXTENT(f_exp)) {
                ZR_KASSERT(f_exp->e_pbaseblk >= ((f_exp->e_lstart - f_start) >> fsbbits));
                f_exp->e_pbaseblk -= (s - f_start) >> fsbbits;
                f_exp->e_pbbase -= s - f_start;
            }
        }
        f_exp->e_lstart = f_start;
        f_exp->e_splaylink.key = f_start;
        f_exp->e_lblk = f_start >> fsbbits;
    }
    if (f_end != e) {
        if (f_end < e) {
            if (RESERVED_EXTENT(f_exp))
                zrRetReservedSpace(f_zrp, own, e - f_end, 1);
            shrank += RESERVED_EXTENT(f_exp) ? e - f_end : 0;
        } else {
            grew += f_end - e;
        }
        f_exp->e_lend = f_end;
        // e_pendblk names the last block, inclusive, hence the minus one: [0x10000, 0x18000) at
        // block 0x100 with 4 KB blocks gives 7 + 0x100 = 0x107.
        f_exp->e_pendblk = ((f_end - f_start - 1) >> fsbbits) + f_exp->e_pbaseblk;
    }
    if (grew != 0) {
        ZR_KASSERT(!(shrank && grew));
        if (f_per_pg != nullptr) {
            ZR_KASSERT(f_exp->e_per_pg);
            int32_t n = own->npgroups < f_per_pg->npgroups ? own->npgroups : f_per_pg->npgroups;
            for (int32_t i = 0; i < n; i++) {
                // Each group hands over at most the number of bytes gained. Growing [0x4000,
                // 0x8000) to [0x2000, 0x9000) gains 0x3000, so an entry of 0x5000 moves 0x3000,
                // and the other 0x2000 is returned below.
                int64_t mv = f_per_pg->per_pg[i] < static_cast<int64_t>(grew) ? f_per_pg->per_pg[i]
                                                                             : static_cast<int64_t>(grew);
                f_per_pg->per_pg[i] -= mv;
                own->per_pg[i] += mv;
            }
            zrRetReservedSpace(f_zrp, f_per_pg, 0, 1);
            FreePerPg(f_per_pg);
        }
    }
    ZR_KASSERT(f_exp->e_lstart < f_exp->e_lend);
}

// ---- bulk release ----

int FastExtentIterate(ZrSplayNode_t *f_node, void *f_ctl)
{
    // Only collects and leaves the tree alone; the caller removes the extents after the walk. With
    // an offset of 0x8000, [0x4000, 0x8000) is passed over and [0x6000, 0x9000) is taken. An
    // offset of 0 takes every extent that is not empty. The list runs through e_link, so the
    // node's spinlock must be held until it has been used up or the extents have been detached.
    iterate_ctl *ctl = static_cast<iterate_ctl *>(f_ctl);
    zrExtent_t *exp = static_cast<zrExtent_t *>(f_node->info);
    if (junk(exp) || exp->e_lend > ctl->offset) {
        exp->e_link = ctl->list;
        ctl->list = exp;
    }
    return 0;
}

namespace {

// Gives back a reserved extent's whole reservation: min(entry, its length)
// from every group, everything when the length is 0.
void give_back_all(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    if (RESERVED_EXTENT(f_exp))
        zrRetReservedSpace(f_zrp, static_cast<per_pg_t *>(f_exp->e_per_pg), f_exp->e_lend - f_exp->e_lstart, 1);
}

// zr_resextentlock exclusive, retried a second later until it is had.
void take_range_lock(zrnode_t *f_zrp, const char *f_who)
{
    for (;;) {
        ZrError_t err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
        if (err == ZR_OK)
            return;
        ZRTRACE(extent_log, 0x4, "%s zrp/0x%p resextent lock error %d\n", f_who, static_cast<void *>(f_zrp), err);
        (void)ZrWait(1000000);
    }
}

} // namespace

void RelWalkList(iterate_ctl *f_ctl, zrnode_t *f_zrp, uint64_t f_offset, int f_rsvd)
{
    zrExtent_t *next;
    for (zrExtent_t *exp = f_ctl->list; exp != nullptr; exp = next) {
        // The link is read first because discard may free the extent.
        next = exp->e_link;
        exp->e_link = nullptr;
        if (junk(exp)) {
            ZRTRACE(extent_log, 0x4, "RelWalkList: zrp 0x%p exp 0x%p junk\n", static_cast<void *>(f_zrp),
                    static_cast<void *>(exp));
            discard(f_zrp, exp);
        } else if (NORMAL_EXTENT(exp) || ZEROFILL_EXTENT(exp)) {
            // Goes whole even if it starts before f_offset, as a mapping can be fetched again.
            discard(f_zrp, exp);
        } else if (f_rsvd) {
            // A reservation can't be fetched again, so one that crosses the offset is only cut. At
            // 0x8000, [0x4000, 0xC000) becomes [0x4000, 0x8000) and returns up to 0x4000 bytes per
            // group.
            if (exp->e_lstart < f_offset && exp->e_lend > f_offset) {
                ReinitExtent(f_zrp, exp, exp->e_lstart, f_offset, nullptr);
            } else if (exp->e_lstart >= f_offset) {
                // Must come before the discard, which may free the extent and then asserts that
                // its entries are zero. An entry may therefore not be larger than the extent's
                // length.
                give_back_all(f_zrp, exp);
                discard(f_zrp, exp);
            }
        }
    }
    f_ctl->list = nullptr;
}

namespace {

// Collects and releases from a point on until a walk completes; a failed
// walk (no work-list node) is tried again a second later.
void release_from(zrnode_t *f_zrp, uint64_t f_point, int f_rsvd, const char *f_who)
{
    for (;;) {
        take_range_lock(f_zrp, f_who);
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        iterate_ctl ctl = {nullptr, f_point};
        int error = ZrSplayIterate(&f_zrp->zr_extree, FastExtentIterate, &ctl, 0);
        // Runs even when the walk failed, so whatever was collected is released and the next try
        // has less to do. Both locks are dropped before the wait.
        RelWalkList(&ctl, f_zrp, f_point, f_rsvd);
        NodeUnspin(f_zrp, fl);
        zrRelLock(&f_zrp->zr_resextentlock);
        if (error == 0)
            return;
        ZR_KASSERT((error == ZR_EINTR) || (error == ZR_ENOMEM));
        ZRTRACE(extent_log, 0x4, "%s zrp/0x%p ZrSplayIterate error %d\n", f_who, static_cast<void *>(f_zrp), error);
        (void)ZrWait(1000000);
    }
}

} // namespace

void RelRangeExtents(zrnode_t *f_zrp, uint64_t f_offset, int f_rsvd)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Rounds up so that the block holding the last bytes before f_offset is kept: with a mask of
    // 0xFFF, 0x4001 becomes 0x5000 and 0x4000 stays.
    release_from(f_zrp, (f_offset + mi->mi_fsbmask) & ~mi->mi_fsbmask, f_rsvd, "RelRangeExtents");
}

ZrError_t RelAllExtents(zrnode_t *f_zrp, int f_rsvd)
{
    if (f_rsvd)
        return RelAllExtentsFast(f_zrp);
    // Normal, zero-fill and junk extents go; reserved ones stay.
    release_from(f_zrp, 0, 0, "RelAllExtents");
    return ZR_OK;
}

// For extents whose tree has already been reset: the flags are changed by hand and there is no
// tree delete, but the tree's reference still has to be dropped. If someone else holds the extent,
// its memory stays until that reference goes.
void FastExtentFree(zrnode_t *f_zrp, zrExtent_t *f_exp)
{
    give_back_all(f_zrp, f_exp);
    f_exp->e_flags = (f_exp->e_flags & ~EXTENT_INTREE) | EXTENT_BUILT;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    EXP_REL(f_zrp, f_exp);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

ZrError_t RelAllExtentsFast(zrnode_t *f_zrp)
{
    for (;;) {
        take_range_lock(f_zrp, "RelAllExtentsFast");
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        iterate_ctl ctl = {nullptr, 0};
        int error = ZrSplayIterate(&f_zrp->zr_extree, FastExtentIterate, &ctl, 0);
        if (error != 0) {
            // The collected extents leave the tree one by one; reserved ones
            // give their reservation back first, as a free requires.
            bool some = ctl.list != nullptr;
            zrExtent_t *next;
            for (zrExtent_t *exp = ctl.list; exp != nullptr; exp = next) {
                next = exp->e_link;
                exp->e_link = nullptr;
                give_back_all(f_zrp, exp);
                discard(f_zrp, exp);
            }
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            zrRelLock(&f_zrp->zr_resextentlock);
            ZRTRACE(extent_log, 0x4, "RelAllExtentsFast zrp/0x%p ZrSplayIterate error %d\n",
                    static_cast<void *>(f_zrp), error);
            // With something released, the next walk faces a smaller tree and starts at once; with
            // nothing released, it waits first.
            if (!some)
                (void)ZrWait(1000000);
            continue;
        }
        // The walk from offset 0 put every extent on the list, so resetting the tree detaches them
        // all in one step. The frees then run without one long hold of the spinlock, while
        // zr_resextentlock is still held.
        ZrInitExtentTree(f_zrp);
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        zrExtent_t *next;
        for (zrExtent_t *exp = ctl.list; exp != nullptr; exp = next) {
            next = exp->e_link;
            exp->e_link = nullptr;
            FastExtentFree(f_zrp, exp);
        }
        zrRelLock(&f_zrp->zr_resextentlock);
        return ZR_OK;
    }
}
