// Bringing extents into a node's cache: insertion with overlap resolution
// and merging, the fetch from the manager's data token, loading a range,
// finding allocated data and zeroing the allocated parts of a range.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"

// Fills a node's extent cache from the manager's answers and uses it to tell allocated space from
// holes. _GetExtent fetches templates in block numbers, checks them and passes them to AddExtent,
// which builds an extent for InsertHoldExtent. That computes the byte range, settles overlaps with
// SwallowOthers and joins normal neighbours with MergeExtents, all in one hold of the node's
// spinlock. GetallExtents repeats this over a range without taking zr_resextentlock itself; the
// functions after it take that lock exclusively around their loading. Extents come back from
// lookups with a reference that the receiver must release.
extern ModuleLogInfo_t extent_log;

namespace {
const char zr_srcfile[] = "client/vfs/extentget";

// Byte range of a template from its block fields; false when it cannot be
// (the end before the start or past 2^64).
bool template_range(uint32_t f_bits, const zrExtent_t *f_t, uint64_t *f_start, uint64_t *f_end, uint64_t *f_pbbase)
{
    if (f_t->e_pendblk < f_t->e_pbaseblk)
        return false;
    // Both block numbers are inclusive, so 0x200 to 0x203 is 4 blocks. With e_lblk 0x10 and 12
    // bits the range is [0x10000, 0x14000) and the physical base is 0x200000. The count wraps to 0
    // for blocks 0 to 2^64 - 1, which the next test rejects.
    uint64_t nblk = f_t->e_pendblk - f_t->e_pbaseblk + 1;
    // The top f_bits bits must be clear, or the left shifts below would silently drop them. f_bits
    // has to be 1 to 63 for these shifts to be defined, which ZrCheckExtentTemplate checks before
    // it calls.
    if (nblk == 0 || (f_t->e_lblk >> (64 - f_bits)) != 0 || (nblk >> (64 - f_bits)) != 0 ||
        (f_t->e_pbaseblk >> (64 - f_bits)) != 0)
        return false;
    uint64_t s = f_t->e_lblk << f_bits, len = nblk << f_bits;
    if (s + len < s)
        return false;
    *f_start = s;
    *f_end = s + len;
    *f_pbbase = f_t->e_pbaseblk << f_bits;
    return true;
}


// Clears the pointer as well, so a later release of the same variable does nothing. It uses
// EXP_REL, so the node's spinlock must be held.
void rel_held(zrnode_t *f_zrp, zrExtent_t **f_exp)
{
    if (*f_exp != nullptr)
        EXP_REL(f_zrp, *f_exp);
    *f_exp = nullptr;
}

} // namespace

// Accepts only normal and zero-fill templates, so a reservation, which the client makes for
// itself, is refused here. For a hole the range is all that is checked.
ZrError_t ZrCheckExtentTemplate(MountInfo_t *f_mi, const zrExtent_t *f_tmpl)
{
    uint64_t s, e, pb;
    if (!NORMAL_EXTENT(f_tmpl) && !ZEROFILL_EXTENT(f_tmpl))
        return ZR_EGENERIC;
    if (f_mi->mi_fsbbits == 0 || f_mi->mi_fsbbits >= 64 || !template_range(f_mi->mi_fsbbits, f_tmpl, &s, &e, &pb))
        return ZR_EGENERIC;
    if (!NORMAL_EXTENT(f_tmpl))
        return ZR_OK;
    // The ordinal is compared with mi_npgroups before it indexes mi_ptab. A group beyond the
    // mount's count gives ZR_EPERM, and the other failures give ZR_EGENERIC.
    uint32_t sg = EXT_PG_ORDINAL(f_tmpl->e_partgroup);
    if (sg >= f_mi->mi_npgroups)
        return ZR_EPERM;
    const PartInfo_t *p = f_mi->mi_ptab != nullptr ? f_mi->mi_ptab[sg] : nullptr;
    uint32_t depth = EXT_PG_DEPTH(f_tmpl->e_partgroup);
    if (p == nullptr || p->pi_breadth == 0 || depth < 1 || depth > p->pi_depth)
        return ZR_EGENERIC;
    return ZR_OK;
}

// Fills in the block fields only; InsertHoldExtent derives the byte range from them. With 4 KB
// blocks, offset 0x5000 and length 0x2001 give e_lblk 5 and e_pendblk 2, three blocks covering
// [0x5000, 0x8000). The block count comes from f_len alone, so f_offset is expected on a block
// boundary. EXT_PG_CLIENT makes AddExtent skip the check meant for the manager's templates.
void zrInitExtent(zrnode_t *f_zrp, zrExtent_t *f_exp, uint64_t f_offset, uint64_t f_len, uint32_t f_flags)
{
    ZR_KASSERT(f_len);
    uint32_t bits = f_zrp->zr_mi->mi_fsbbits;
    linuxif_memset(f_exp, 0, sizeof *f_exp);
    f_exp->e_fsmflags = f_flags;
    f_exp->e_partgroup = EXT_PG_CLIENT;
    f_exp->e_lblk = f_offset >> bits;
    f_exp->e_pbaseblk = 0;
    f_exp->e_pendblk = (f_len - 1) >> bits;
}

ZrError_t zrCreateExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, uint32_t f_flags, per_pg_t *f_per_pg)
{
    zrExtent_t t;
    zrInitExtent(f_zrp, &t, f_offset, f_len, f_flags);
    // The template can live on the stack because AddExtent copies its fields into an extent of its
    // own.
    return AddExtent(f_zrp, &t, f_per_pg, ZR_IO_WRITE);
}

ZrError_t AddExtent(zrnode_t *f_zrp, zrExtent_t *f_tmpl, per_pg_t *f_per_pg, uint32_t f_iodesc)
{
    // What the manager sends is checked before anything is cached; the
    // client's own templates are made right.
    if (f_tmpl->e_partgroup != EXT_PG_CLIENT) {
        ZrError_t bad = ZrCheckExtentTemplate(f_zrp->zr_mi, f_tmpl);
        if (bad != ZR_OK) {
            ZRTRACE(extent_log, 0x4, "AddExtent zrp 0x%p bad extent kind %u pg 0x%x lblk 0x%llx error %d\n",
                    static_cast<void *>(f_zrp), f_tmpl->e_fsmflags, f_tmpl->e_partgroup,
                    static_cast<unsigned long long>(f_tmpl->e_lblk), bad);
            return bad;
        }
    }
    // From here on the new extent carries f_per_pg, but the failure paths below free only the
    // extent. Unless the extent went into the tree, f_per_pg has not been taken over.
    zrExtent_t *exp = static_cast<zrExtent_t *>(zrZoneAlloc(sizeof(zrExtent_t), ALLOC_NORM, extentZone));
    if (exp == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(exp, 0, sizeof *exp);
    exp->e_refcnt = 1;
    exp->e_flags = EXTENT_BUILT;
    exp->e_fsmflags = f_tmpl->e_fsmflags;
    exp->e_partgroup = f_tmpl->e_partgroup;
    exp->e_lblk = f_tmpl->e_lblk;
    exp->e_pbaseblk = f_tmpl->e_pbaseblk;
    exp->e_pendblk = f_tmpl->e_pendblk;
    exp->e_per_pg = f_per_pg;
    // Inserting as a writer makes FindHoldExtent throw out a cached hole at the start of the new
    // extent, so the new mapping replaces it. A request with ZR_IO_HOLEREAD keeps its own access
    // bits, and the cached hole is then found and compared with the new extent.
    uint32_t w = (f_iodesc & ZR_IO_HOLEREAD) ? f_iodesc : ZR_IO_WRITE;
    zrExtent_t *found = nullptr;
    ZrError_t err = InsertHoldExtent(f_zrp, w, exp, &found);
    if (err == ZR_OK) {
        // The tree now has its own reference, so the one set at creation is dropped.
        ExtentRele(f_zrp, exp);
    } else if (err == ZR_EEXIST) {
        ZR_KASSERT(found);
        ZRTRACE(extent_log, 0x4, "AddExtent zrp 0x%p exp 0x%p exists\n", static_cast<void *>(f_zrp),
                static_cast<void *>(found));
        // The new extent never entered the tree and nobody else knows it, so it is freed directly
        // instead of through its reference count.
        zrZoneFree(exp, sizeof(zrExtent_t), extentZone);
        ExtentRele(f_zrp, found);
        // For a normal or zero-fill template, a range that is already covered counts as success. A
        // reservation passes ZR_EEXIST on, which tells the caller that its reservation was not put
        // in the cache.
        if (!RESERVED_EXTENT(f_tmpl))
            err = ZR_OK;
    } else {
        zrZoneFree(exp, sizeof(zrExtent_t), extentZone);
    }
    return err;
}

// Clears the way for f_exp by dealing with each cached extent that starts inside its range; the
// one covering its first byte is left to InsertHoldExtent. Every round removes the next extent,
// moves its start to f_exp's end, or shortens f_exp, so the loop ends. f_exp may come back
// shorter. The references in f_lt_exp and f_gt_exp are replaced by current ones, which the caller
// releases.
void SwallowOthers(zrnode_t *f_zrp, zrExtent_t *f_exp, zrExtent_t **f_lt_exp, zrExtent_t **f_gt_exp, uint32_t f_iodesc)
{
    zrExtent_t *lt = *f_lt_exp, *gt = *f_gt_exp;
    for (;;) {
        if (lt != nullptr)
            ZR_KASSERT((uint64_t)lt->e_lend <= (uint64_t)f_exp->e_lstart);
        if (gt == nullptr || gt->e_lstart >= f_exp->e_lend)
            break;
        ZR_KASSERT(gt->e_lstart > f_exp->e_lstart);
        if (RESERVED_EXTENT(gt) && ZEROFILL_EXTENT(f_exp)) {
            // A hole never covers a reservation.
            ReinitExtent(f_zrp, f_exp, f_exp->e_lstart, gt->e_lstart, nullptr);
        } else if (RESERVED_EXTENT(gt)) {
            if (f_exp->e_lend < gt->e_lend) {
                // For a new [0x4000, 0x8000) and a reservation [0x6000, 0xA000), the reservation
                // becomes [0x8000, 0xA000) and returns up to 0x2000 bytes per group. Changing its
                // key in place keeps the tree in order, because the next extent starts at 0xA000
                // or later.
                ReinitExtent(f_zrp, gt, f_exp->e_lend, gt->e_lend, nullptr);
            } else {
                // The space goes back before the toss, since the last release asserts that no
                // entry is left.
                zrRetReservedSpace(f_zrp, static_cast<per_pg_t *>(gt->e_per_pg), gt->e_lend - gt->e_lstart, 1);
                TossExtent(f_zrp, gt);
            }
        } else if (ZEROFILL_EXTENT(gt) && NORMAL_EXTENT(f_exp) && f_exp->e_lend < gt->e_lend) {
            // What is left of a hole still reads as a hole, so its tail can stay cached.
            ReinitExtent(f_zrp, gt, f_exp->e_lend, gt->e_lend, nullptr);
        } else {
            // Also the part beyond the new extent: a dropped normal extent
            // is fetched again when needed.
            TossExtent(f_zrp, gt);
        }
        // A tossed neighbour has lost only the tree's reference and stayed readable through this
        // one. Both neighbours are looked up again because the set of extents has changed.
        rel_held(f_zrp, &lt);
        rel_held(f_zrp, &gt);
        zrExtent_t *found = nullptr;
        (void)FindHoldExtent(f_zrp, f_exp->e_lstart, f_iodesc, LOCK_HELD, &found, &lt, &gt, 0);
        if (found != nullptr) {
            // This is the extent covering the start of f_exp. The tree and InsertHoldExtent both
            // hold it, so dropping the extra reference here can't free it.
            ZR_KASSERT(found->e_refcnt > 1);
            EXP_REL(f_zrp, found);
        }
    }
    *f_lt_exp = lt;
    *f_gt_exp = gt;
}

// Joins the extent at f_offset with its neighbours if they are of the same kind and group and
// continue it both logically and physically. The caller must hold the node's spinlock.
ZrError_t MergeExtents(zrnode_t *f_zrp, uint64_t f_offset)
{
    zrExtent_t *x = nullptr, *l = nullptr, *r = nullptr;
    ZrError_t err = FindHoldExtent(f_zrp, f_offset, ZR_IO_READ, LOCK_HELD, &x, &l, &r, 0);
    if (err == ZR_OK) {
        // The last test asks for the same distance between file offset and physical address. [0,
        // 0x4000) at 0x100000 and [0x4000, 0x8000) at 0x104000 join, since 0x4000 + 0x100000 - 0 =
        // 0x104000.
        bool lm = l != nullptr && l->e_partgroup == x->e_partgroup && l->e_fsmflags == x->e_fsmflags &&
                  l->e_lend == x->e_lstart && x->e_lstart + l->e_pbbase - l->e_lstart == x->e_pbbase;
        bool rm = r != nullptr && r->e_partgroup == x->e_partgroup && r->e_fsmflags == x->e_fsmflags &&
                  x->e_lend == r->e_lstart && r->e_lstart + x->e_pbbase - x->e_lstart == r->e_pbbase;
        // The neighbours leave the tree before x grows, because x may take over the left one's key
        // and would otherwise overlap them. The references from the lookup keep their bounds
        // readable for ReinitExtent.
        if (lm)
            TossExtent(f_zrp, l);
        if (rm)
            TossExtent(f_zrp, r);
        if (lm || rm)
            ReinitExtent(f_zrp, x, lm ? l->e_lstart : x->e_lstart, rm ? r->e_lend : x->e_lend, nullptr);
    }
    rel_held(f_zrp, &l);
    rel_held(f_zrp, &r);
    rel_held(f_zrp, &x);
    return err;
}

// Puts f_exp in the cache or finds that a cached extent serves instead. On ZR_OK f_exp is in the
// tree and *f_expfound is null. On ZR_EEXIST f_exp was not inserted, and *f_expfound is the cached
// extent with a reference for the caller. Other errors leave f_exp with the caller and outside the
// tree. f_exp may be shortened on the way to avoid an overlap.
ZrError_t InsertHoldExtent(zrnode_t *f_zrp, uint32_t f_iodesc, zrExtent_t *f_exp, zrExtent_t **f_expfound)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t bits = mi->mi_fsbbits;
    bool merge = false;
    *f_expfound = nullptr;
    if (NORMAL_EXTENT(f_exp)) {
        if (EXT_PG_ORDINAL(f_exp->e_partgroup) >= mi->mi_npgroups) {
            ZRTRACE(extent_log, 0x4, "InsertHoldExtent zrp/0x%p pgrp/ %d exceeds accessible partgroups/%d.\n",
                    static_cast<void *>(f_zrp), EXT_PG_ORDINAL(f_exp->e_partgroup), mi->mi_npgroups);
            return ZR_EPERM;
        }
        merge = true;
    }
    linuxif_irqflags_t fl;
    // A plain read on a node with ZR_HOLEREAD_FAIL gets the error at once, and the hole is not
    // cached.
    if (ZEROFILL_EXTENT(f_exp) && (f_iodesc & ZR_IO_READ) && !(f_iodesc & ZR_IO_HOLEREAD)) {
        NodeSpin(f_zrp, &fl);
        bool refuse = (f_zrp->zr_flags & ZR_HOLEREAD_FAIL) != 0;
        NodeUnspin(f_zrp, fl);
        if (refuse)
            return ZR_EBADMEDIA;
    }
    f_exp->e_lstart = f_exp->e_lblk << bits;
    f_exp->e_pbbase = f_exp->e_pbaseblk << bits;
    // e_pendblk is inclusive, hence the plus one. With 4 KB blocks, e_lblk 0x10 and blocks 0x200
    // to 0x203 give 0x10000 + 0x204000 - 0x200000 = 0x14000.
    f_exp->e_lend = f_exp->e_lstart + ((f_exp->e_pendblk + 1) << bits) - (f_exp->e_pbaseblk << bits);

    NodeSpin(f_zrp, &fl);
    zrExtent_t *lt = nullptr, *gt = nullptr;
    ZrError_t err = FindHoldExtent(f_zrp, f_exp->e_lstart, f_iodesc, LOCK_HELD, f_expfound, &lt, &gt, 0);
    // Nothing covers the first byte, so once the extents further on are out of the way the new one
    // can go in as it is.
    if (err == ZR_ENOENT) {
        SwallowOthers(f_zrp, f_exp, &lt, &gt, f_iodesc);
        err = InsertExtent(f_zrp, f_exp);
    } else if (err == ZR_OK) {
        zrExtent_t *f = *f_expfound;
        // Comes before the cases below, so they only have to settle f against f_exp and can extend
        // f or insert f_exp without running into a later extent.
        SwallowOthers(f_zrp, f_exp, &lt, &gt, f_iodesc);
        if (RESERVED_EXTENT(f) && NORMAL_EXTENT(f_exp)) {
            ZRTRACE(extent_log, 0x4, "InsertHoldExtent: convertrsv 0x%p from 0x%x to 0x%x space 0x%llx\n",
                    static_cast<void *>(f), f->e_fsmflags, f_exp->e_fsmflags,
                    static_cast<unsigned long long>(f_exp->e_lend - f_exp->e_lstart));
            // With a reservation [0x4000, 0xC000), a new [0x8000, 0xC000) leaves [0x4000, 0x8000)
            // reserved. A new [0x4000, 0x8000) moves the reservation's start to 0x8000, which
            // frees the key 0x4000 for the insertion. ReinitExtent returns the space for the part
            // that was cut off.
            if (f->e_lstart < f_exp->e_lstart || f_exp->e_lend < f->e_lend) {
                // The manager allocated part of the reservation: the rest
                // stays reserved.
                if (f->e_lstart < f_exp->e_lstart)
                    ReinitExtent(f_zrp, f, f->e_lstart, f_exp->e_lstart, nullptr);
                else
                    ReinitExtent(f_zrp, f, f_exp->e_lend, f->e_lend, nullptr);
                // ZR_OK goes with a null *f_expfound, so the reference is dropped before
                // inserting.
                rel_held(f_zrp, f_expfound);
                err = InsertExtent(f_zrp, f_exp);
            } else {
                // The new extent covers the whole reservation, so the cached one is converted in
                // place and existing holders see the new mapping. The range is changed while the
                // extent is still marked reserved, because ReinitExtent would otherwise shift
                // physical block numbers that are only copied in afterwards.
                ReinitExtent(f_zrp, f, f_exp->e_lstart, f_exp->e_lend, nullptr);
                ZR_KASSERT(f_exp->e_lblk == (*f_expfound)->e_lblk);
                f->e_fsmflags = f_exp->e_fsmflags;
                f->e_pbaseblk = f_exp->e_pbaseblk;
                f->e_pbbase = f_exp->e_pbbase;
                f->e_partgroup = f_exp->e_partgroup;
                f->e_pendblk = f_exp->e_pendblk;
                per_pg_t *pgp = static_cast<per_pg_t *>(f->e_per_pg);
                // A limit of 0 returns all that is left in every group, so the entries are zero
                // when the block is freed.
                zrRetReservedSpace(f_zrp, pgp, 0, 0);
                f->e_per_pg = nullptr;
                if (pgp != nullptr) {
                    for (int32_t i = 0; i < pgp->npgroups; i++)
                        ZR_KASSERT(!pgp->per_pg[i]);
                    FreePerPg(pgp);
                }
                err = ZR_EEXIST;
            }
        } else if (RESERVED_EXTENT(f_exp)) {
            // A reservation never covers allocated space.
            ZR_KASSERT(NORMAL_EXTENT(*f_expfound));
            ZR_KASSERT((*f_expfound)->e_lstart < f_exp->e_lstart);
            ZR_KASSERT((*f_expfound)->e_lend > f_exp->e_lstart);
            // Only the part behind the allocated extent stays reserved. With f at [0, 0x6000), a
            // new [0x4000, 0x8000) becomes [0x6000, 0x8000) and returns up to 0x2000 bytes per
            // group. A reservation that lies wholly inside f is not inserted.
            if (f_exp->e_lend > f->e_lend) {
                ReinitExtent(f_zrp, f_exp, f->e_lend, f_exp->e_lend, nullptr);
                rel_held(f_zrp, f_expfound);
                err = InsertExtent(f_zrp, f_exp);
            } else {
                err = ZR_EEXIST;
            }
        } else if (RESERVED_EXTENT(f) && ZEROFILL_EXTENT(f_exp)) {
            ZRTRACE(extent_log, 0x4,
                    "InsertHoldExtent: reserved 0x%p overlaps/cover incoming zerofill 0x%p lstart/0x%llx "
                    "lend/0x%llx lstart/0x%llx lend/0x%llx\n",
                    static_cast<void *>(f), static_cast<void *>(f_exp), static_cast<unsigned long long>(f->e_lstart),
                    static_cast<unsigned long long>(f->e_lend), static_cast<unsigned long long>(f_exp->e_lstart),
                    static_cast<unsigned long long>(f_exp->e_lend));
            // The hole may begin only where the reservation ends; a hole that does not reach past
            // it adds nothing.
            if (f_exp->e_lend > f->e_lend) {
                ReinitExtent(f_zrp, f_exp, f->e_lend, f_exp->e_lend, nullptr);
                rel_held(f_zrp, f_expfound);
                err = InsertExtent(f_zrp, f_exp);
            } else {
                err = ZR_EEXIST;
            }
        } else {
            // The cached extent grows over the new one only when both map
            // the same way (same kind and group, and for blocks, the new
            // ones continuing the cached ones); otherwise the manager's
            // answer wins and the cached extent is cut at its start.
            bool same = f->e_fsmflags == f_exp->e_fsmflags && f->e_partgroup == f_exp->e_partgroup &&
                        (ZEROFILL_EXTENT(f) || f->e_pbbase + (f_exp->e_lstart - f->e_lstart) == f_exp->e_pbbase);
            if (same) {
                f->e_lend = f_exp->e_lend;
                f->e_pendblk = f_exp->e_pendblk;
                err = ZR_EEXIST;
            } else {
                // Cutting f at the new start also drops whatever it had beyond the new end. With f
                // at [0, 0x8000) and a new [0x4000, 0x6000), f keeps [0, 0x4000), and [0x6000,
                // 0x8000) has to be fetched again. If both start at the same offset f goes
                // entirely, as two extents can't share a key.
                if (f->e_lstart < f_exp->e_lstart)
                    ReinitExtent(f_zrp, f, f->e_lstart, f_exp->e_lstart, nullptr);
                else
                    TossExtent(f_zrp, f);
                rel_held(f_zrp, f_expfound);
                err = InsertExtent(f_zrp, f_exp);
            }
        }
    }
    // Its result is ignored because a merge that doesn't happen only leaves neighbouring extents
    // separate. f_exp still belongs to the caller, so its start is readable on ZR_EEXIST too.
    if (merge && (err == ZR_OK || err == ZR_EEXIST))
        (void)MergeExtents(f_zrp, f_exp->e_lstart < f_exp->e_lend ? f_exp->e_lstart : 0);
    // These are released before the unlock, since rel_held needs the spinlock.
    rel_held(f_zrp, &lt);
    rel_held(f_zrp, &gt);
    NodeUnspin(f_zrp, fl);
    ZR_KASSERT(err != ZR_EEXIST || (f_expfound && *f_expfound));
    return err;
}

// Asks the manager for f_offset onwards, caches the answer and returns the extent covering
// f_offset with a reference, or releases it at once if f_extpp is null. The first hole in the
// answer is reported through f_hole_start and f_hole_end, and both are 0 if there was none. With
// GETEXT_VERIFY holes are reported but not cached, and an f_offset inside one gives ZR_ENOENT.
ZrError_t _GetExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, uint32_t f_iodesc, zrExtent_t **f_extpp,
                     uint64_t *f_nblks, uint16_t f_allocflags, uint32_t f_flags, uint64_t *f_hole_start,
                     uint64_t *f_hole_end)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t hs = 0, he = 0;
    zrExtent_t *held = nullptr;
    const uint32_t tsize = GETEXT_TEMPLATES * static_cast<uint32_t>(sizeof(zrExtent_t));
    zrExtent_t *tmpl = static_cast<zrExtent_t *>(zrZoneAlloc(tsize, ALLOC_NORM, rawZone));
    ZrError_t err = ZR_ENOMEM;
    // If the template buffer could not be allocated the loop is skipped, and err keeps its initial
    // ZR_ENOMEM.
    for (int ask = 0; tmpl != nullptr && ask < 2; ask++) {
        int count;
        uint64_t nblks = 0;
        for (;;) {
            count = GETEXT_TEMPLATES;
            // The buffer and the count are reset for each try, so nothing from an earlier answer
            // is taken for a template.
            linuxif_memset(tmpl, 0, tsize);
            err = FsmDataToken(f_zrp, f_offset, f_len, tmpl, f_iodesc, &count, &nblks, f_allocflags);
            if (!ZrNsResend(err, true))
                break;
        }
        if (err != ZR_OK)
            break;
        if (f_nblks != nullptr)
            *f_nblks = nblks;
        if (f_iodesc & ZR_IO_WRITE) {
            linuxif_irqflags_t fl;
            NodeSpin(f_zrp, &fl);
            if (nblks != f_zrp->zr_attr.blocks && !(f_zrp->zr_flags2 & ZR_ALLOC_CHANGED))
                f_zrp->zr_flags2 |= ZR_ALLOC_CHANGED;
            NodeUnspin(f_zrp, fl);
        }
        // Nothing of an answer is cached unless all of it can be.
        for (int i = 0; i < count && err == ZR_OK; i++)
            err = ZrCheckExtentTemplate(mi, &tmpl[i]);
        if (err != ZR_OK) {
            ZRTRACE(extent_log, 0x4, "GetExtent: zrp/0x%p bad extent from the manager error/%d\n",
                    static_cast<void *>(f_zrp), err);
            break;
        }
        bool in_hole = false;
        for (int i = 0; i < count; i++) {
            zrExtent_t *t = &tmpl[i];
            if (ZEROFILL_EXTENT(t)) {
                uint64_t s = 0, e = 0, pb = 0;     // the templates were checked above
                (void)template_range(mi->mi_fsbbits, t, &s, &e, &pb);
                // Only the first hole of the answer is kept, and 0/0 stands for none so far.
                if (hs == 0 && he == 0) {
                    hs = s;
                    he = e;
                    ZRTRACE(extent_log, 0x4, "GetExtent: zrp/0x%p found hole %lld/%lld\n", static_cast<void *>(f_zrp),
                            static_cast<long long>(hs), static_cast<long long>(he));
                }
                // The first hole ends a verify-only request with ZR_ENOENT; extents that came
                // before it in the answer are already cached.
                if (f_allocflags & ALLOCSPACE_VERIFYONLY) {
                    ZRTRACE(extent_log, 0x4, "GetExtent: zrp/0x%p verify detected ZF extent\n",
                            static_cast<void *>(f_zrp));
                    err = ZR_ENOENT;
                    break;
                }
                if (f_flags & GETEXT_VERIFY) {
                    in_hole = in_hole || (s <= f_offset && f_offset < e);
                    continue;
                }
            }
            err = AddExtent(f_zrp, t, nullptr, f_iodesc);
            if (err != ZR_OK) {
                ZRTRACE(extent_log, 0x4, "GetExtent: zrp/0x%p error/%d\n", static_cast<void *>(f_zrp), err);
                break;
            }
        }
        // Decided only after the loop, so the allocated extents of the same answer are cached even
        // though f_offset itself lies in a hole.
        if (err == ZR_OK && in_hole)
            err = ZR_ENOENT;
        if (err != ZR_OK)
            break;
        err = FindHoldExtent(f_zrp, f_offset, f_iodesc, LOCK_FREE, &held, nullptr, nullptr, 0);
        // A writer that finds nothing asks once more.
        if (err != ZR_ENOENT || !(f_iodesc & ZR_IO_WRITE))
            break;
    }
    if (err != ZR_OK && err != ZR_ENOMEM)
        ZRTRACE(extent_log, 0x4, "GetExtent/Insert: zrp 0x%p error %d\n", static_cast<void *>(f_zrp), err);
    if (tmpl != nullptr)
        zrZoneFree(tmpl, tsize, rawZone);
    if (f_extpp != nullptr)
        *f_extpp = held;
    else
        ExtentRele(f_zrp, held);
    if (f_hole_start != nullptr)
        *f_hole_start = hs;
    if (f_hole_end != nullptr)
        *f_hole_end = he;
    return err;
}

// Makes sure that every byte from f_start to f_end is covered by the cache, fetching what is
// missing. An f_end of 0 means up to the end of the file. The attribute check runs only when a
// credential is passed.
ZrError_t GetallExtents(zrnode_t *f_zrp, uint32_t f_iodesc, uint64_t f_start, uint64_t f_end, struct _ZrCred *f_credp,
                        int *f_filelocked, uint64_t *f_nblks, uint16_t f_flags)
{
    if (f_credp != nullptr) {
        ZrError_t e = CheckZrattrCached(f_zrp, f_credp, 512, f_filelocked);
        if (e != ZR_OK)
            return e;
    }
    ZR_KASSERT(!f_end || f_start < f_end);
    uint64_t len;
    if (f_end != 0) {
        len = f_end - f_start;
    } else {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        uint64_t mask = f_zrp->zr_mi->mi_fsbmask;
        // Rounds the size up to a whole block, or to the last block boundary if the sum wraps.
        // With a size of 0x4801 and a mask of 0xFFF the top is 0x5000, so a start of 0x2000 leaves
        // 0x3000 bytes.
        uint64_t top = size + mask < size ? ~mask : (size + mask) & ~mask;
        len = top > f_start ? top - f_start : 0;
    }
    uint64_t off = f_start;
    while (len > 0) {
        zrExtent_t *e = nullptr;
        ZrError_t err = FindHoldExtent(f_zrp, off, f_iodesc, LOCK_FREE, &e, nullptr, nullptr, 0);
        if (err == ZR_OK && !NORMAL_EXTENT(e) && (f_iodesc & ZR_IO_WRITE)) {
            // A writer needs real allocations.
            ExtentRele(f_zrp, e);
            e = nullptr;
            err = ZR_ENOENT;
        }
        if (err == ZR_ENOENT)
            err = _GetExtent(f_zrp, off, len, f_iodesc, &e, f_nblks, f_flags, 0, nullptr, nullptr);
        if (err != ZR_OK)
            return err;
        // The extent covers off, so this is above zero and each round makes progress. It has to be
        // read before the release, after which the extent may be gone.
        uint64_t adv = e->e_lend - off;
        ExtentRele(f_zrp, e);
        off += adv;
        // An extent can reach past the range: with 0x3000 bytes left and an advance of 0x6000, a
        // plain subtraction would wrap around.
        len = adv >= len ? 0 : len - adv;
    }
    return ZR_OK;
}

// Finds the first run of allocated bytes within f_len bytes from f_offset. Holes before the run
// are skipped, the first hole after it ends it, and *f_more tells whether the range goes on beyond
// that hole. The outputs are written only on ZR_OK, and ZR_ENOENT means nothing allocated was
// found. zr_resextentlock is held throughout, so the run is gathered under one hold of it.
ZrError_t GetAllocatedRange(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, uint32_t, uint64_t *f_allocated_offset,
                            uint64_t *f_allocated_len, int *f_more)
{
    ZrError_t err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    if (err != ZR_OK)
        return err;
    if (f_len < 1) {
        zrRelLock(&f_zrp->zr_resextentlock);
        return ZR_ENOENT;
    }
    uint64_t probe = f_offset, found_off = 0, found_len = 0;
    int64_t remaining = f_len;
    int more = 0;
    for (;;) {
        uint64_t hs = 0, he = 0;
        zrExtent_t *e = nullptr;
        // The final 1 makes the lookup return cached holes as well, which are needed here for
        // their bounds.
        err = FindHoldExtent(f_zrp, probe, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 1);
        if (err == ZR_ENOENT) {
            err = _GetExtent(f_zrp, probe, static_cast<uint64_t>(remaining), ZR_IO_READ, &e, nullptr, 0, GETEXT_VERIFY,
                             &hs, &he);
            // Without a hole to report, ZR_ENOENT means nothing more is known from the probe on.
            // The search ends with what it has gathered.
            if (err == ZR_ENOENT && hs == 0 && he == 0) {
                err = ZR_OK;
                break;
            }
            if (err != ZR_OK && err != ZR_ENOENT)
                break;
            err = ZR_OK;
        } else if (err != ZR_OK) {
            break;
        }
        // A reservation has no blocks yet, so it counts as a hole here, just like a zero-fill
        // extent.
        if (e != nullptr && !NORMAL_EXTENT(e)) {
            hs = e->e_lstart;
            he = e->e_lend;
            ExtentRele(f_zrp, e);
            e = nullptr;
        }
        if (e != nullptr) {
            uint64_t room = e->e_lend - probe;
            int64_t delta = static_cast<uint64_t>(remaining) < room ? remaining : static_cast<int64_t>(room);
            if (found_len == 0)
                found_off = probe;
            found_len += static_cast<uint64_t>(delta);
            ExtentRele(f_zrp, e);
            remaining -= delta;
            if (remaining <= 0) {
                more = 0;
                break;
            }
            probe += static_cast<uint64_t>(delta);
            // Goes on unless the same answer showed a hole starting right behind this extent, in
            // which case another lookup isn't needed.
            if (probe != hs || (hs == 0 && he == 0))
                continue;
            // Take a range of 0x10000 bytes from 0 with holes at [0, 0x2000) and [0x6000, 0x8000)
            // and the rest allocated. The run is 0x4000 bytes at 0x2000, and more is 1 because the
            // second hole ends before 0x10000.
            more = he < probe + static_cast<uint64_t>(remaining) ? 1 : 0;
            break;
        }
        // A hole [hs, he) at the probe.
        if (found_len == 0) {
            ZR_KASSERT(probe < he);
            // This goes to zero or below when the hole reaches the end of the range, so the
            // remainder is kept signed.
            remaining -= static_cast<int64_t>(he - probe);
            probe = he;
            if (remaining <= 0)
                break;
            continue;
        }
        more = he < probe + static_cast<uint64_t>(remaining) ? 1 : 0;
        break;
    }
    zrRelLock(&f_zrp->zr_resextentlock);
    if (err != ZR_OK)
        return err;
    if (found_len == 0)
        return ZR_ENOENT;
    *f_allocated_offset = found_off;
    *f_allocated_len = found_len;
    *f_more = more;
    return ZR_OK;
}

// Calls ZrZeroFile for the normal and reserved parts of the range and passes over the holes. The
// caller must come in with *f_filelocked set, and f_need_open selects whether this function does
// the iostart and ioend itself.
ZrError_t ZeroRangeExtents(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end, struct _ZrCred *f_credp,
                           int *f_filelocked, int f_need_open)
{
    ZR_KASSERT(f_start < f_end);
    ZR_KASSERT(*f_filelocked);
    ZrError_t err;
    if (f_need_open) {
        err = iostart(f_zrp, WRITE_ACCESS, f_filelocked);
        if (err != ZR_OK)
            return err;
    }
    err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    // Loading first lets the walk below tell holes from space that was merely not cached. The lock
    // is dropped before any ZrZeroFile call.
    if (err == ZR_OK) {
        err = GetallExtents(f_zrp, ZR_IO_READ, f_start, f_end, nullptr, f_filelocked, nullptr, 0);
        zrRelLock(&f_zrp->zr_resextentlock);
    }
    uint64_t off = f_start;
    while (err == ZR_OK && off < f_end) {
        zrExtent_t *e = nullptr, *gt = nullptr;
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        (void)FindHoldExtent(f_zrp, off, ZR_IO_READ | ZR_IO_HOLEREAD, LOCK_HELD, &e, nullptr, &gt, 1);
        NodeUnspin(f_zrp, fl);
        if (e != nullptr && (NORMAL_EXTENT(e) || RESERVED_EXTENT(e))) {
            uint64_t stop = e->e_lend < f_end ? e->e_lend : f_end;
            err = ZrZeroFile(f_zrp, stop - off, off, f_credp, f_filelocked, 0);
        }
        // Read before the releases, as gt may be freed by them. For [0x1000, 0x9000) with normal
        // extents [0, 0x4000) and [0x6000, 0xA000) around a hole, 0x3000 bytes are zeroed at
        // 0x1000, the hole is passed over, and 0x3000 more are zeroed at 0x6000.
        uint64_t next = gt != nullptr ? gt->e_lstart : f_end;
        ExtentRele(f_zrp, e);
        ExtentRele(f_zrp, gt);
        if (gt == nullptr || next > f_end || next <= off)
            break;
        off = next;
    }
    // Reached on every path after a successful iostart, including a failed load, so the two stay
    // paired.
    if (f_need_open)
        ioend(f_zrp, WRITE_ACCESS, *f_filelocked);
    ZR_KASSERT(err || *f_filelocked);
    return err;
}

// The counterpart of ZeroRangeExtents: ZrZeroFile is called for the holes, while normal and
// reserved parts are passed over. It runs iostart and ioend itself in every case.
ZrError_t ZeroRangeHoles(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end, struct _ZrCred *f_credp, int *f_filelocked)
{
    ZR_KASSERT(f_start < f_end);
    ZR_KASSERT(*f_filelocked);
    ZrError_t err = iostart(f_zrp, WRITE_ACCESS, f_filelocked);
    if (err != ZR_OK)
        return err;
    err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    if (err == ZR_OK) {
        err = GetallExtents(f_zrp, ZR_IO_READ, f_start, f_end, nullptr, f_filelocked, nullptr, 0);
        zrRelLock(&f_zrp->zr_resextentlock);
    }
    uint64_t off = f_start;
    while (err == ZR_OK && off < f_end && *f_filelocked) {
        zrExtent_t *e = nullptr, *gt = nullptr;
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        (void)FindHoldExtent(f_zrp, off, ZR_IO_READ | ZR_IO_HOLEREAD, LOCK_HELD, &e, nullptr, &gt, 1);
        NodeUnspin(f_zrp, fl);
        // Nothing known at the offset after the load is a hole as well.
        bool hole = e == nullptr || ZEROFILL_EXTENT(e);
        // A known extent gives its own end; an unknown gap runs to the next extent, or to the end
        // of the range if there is none.
        uint64_t stop = e != nullptr ? e->e_lend : gt != nullptr ? gt->e_lstart : f_end;
        ExtentRele(f_zrp, e);
        ExtentRele(f_zrp, gt);
        // The clamp keeps the work inside the range and makes sure that off moves forward. For
        // [0x1000, 0x9000) with a hole at [0x4000, 0x6000) between normal extents, the stops are
        // 0x4000, 0x6000 and 0x9000, and only the middle 0x2000 bytes are zeroed.
        if (stop > f_end || stop <= off)
            stop = f_end;
        if (hole)
            err = ZrZeroFile(f_zrp, stop - off, off, f_credp, f_filelocked, 0);
        off = stop;
    }
    ioend(f_zrp, WRITE_ACCESS, *f_filelocked);
    ZR_KASSERT(err || *f_filelocked);
    return err;
}
