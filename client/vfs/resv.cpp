// Reserved space and reserved extents: the per-group pools, the making of
// reserved extents after the end of a file or out of a cached hole, their
// conversion into real allocations and the question whether a file still
// has any.
#include "client/vfs/zrresv.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

// Reservations start with a charge against the group pools, kept per group in a per_pg_t record,
// and end as an extent in the file's cache that carries that record. GetReservedExtent picks the
// route: an extent already there, a piece cut from a hole by SplitZero, or new space past the end
// of the file. Both building routes go through zrGetReservedSpace and then BuildReservedExtent,
// and the record stays the caller's to free until the build succeeds. ConvertExtent later replaces
// a reserved extent with what GetallExtents obtains for writing. GetReservedExtent and the two
// whole-file walks rely on zr_resextentlock held for writing.
extern ModuleLogInfo_t extent_log;
extern kelstat_tbl_t kelstat_tbl_bcache;

namespace {
const char zr_srcfile[] = "client/vfs/resv";

constexpr uint32_t kDiskLockWait = 1000000;
// zr_flags: the allocation-changed flag is not to be set.
constexpr uint32_t kNoAllocChanged = 0x4000u;

// Both status bits must be set together, and at least one odd-numbered bit among the low sixteen
// device flags. A null group is simply not eligible, which lets SearchPgroups pass in a missing
// table entry.
bool eligible(const PartInfo_t *f_pi)
{
    return f_pi != nullptr && (f_pi->pi_status & (PI_TOKEN_KNOWN | PI_UP)) == (PI_TOKEN_KNOWN | PI_UP) &&
           (f_pi->pi_device_flags & 0xaaaau) != 0;
}

// The walk stops at pi_num_keys or at the end of the chain, whichever comes first, so a count
// larger than the list does no harm. SearchPgroups calls this under pi_spacelock.
bool has_key(const PartInfo_t *f_pi, uint64_t f_key)
{
    const nativekey_t *k = f_pi->pi_native_keys;
    for (uint32_t i = 0; i < f_pi->pi_num_keys && k != nullptr; i++, k = k->next)
        if (k->nativekey == f_key)
            return true;
    return false;
}

// The result is a low-bits mask: callers clear those bits to round down, or add it first to round
// up. Without a buffer cache the unit falls back to the file system block.
uint64_t buf_mask(MountInfo_t *f_mi)
{
    bufinfo_t *bip = f_mi->mi_buff_cache;
    return bip != nullptr ? bip->bi_bufmask : f_mi->mi_fsbmask;
}

void note_blocks(zrnode_t *f_zrp, uint64_t f_nblks)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags |= ZR_NEWEXTENT;
    f_zrp->zr_attr.blocks = f_nblks;
    NodeUnspin(f_zrp, fl);
}

// Clearing the pointer along with the reference lets a later FindHoldExtent refill the same
// variable without a stale extent being released twice.
void drop(zrnode_t *f_zrp, zrExtent_t **f_exp)
{
    ExtentRele(f_zrp, *f_exp);
    *f_exp = nullptr;
}

} // namespace

// Charges one group and returns the larger of its grant and the best so far, so the result is a
// maximum over groups, not a sum. The caller must hold pi_spacelock, as the check and the charge
// have to be one step.
int64_t CheckUpdatePinfo(PartInfo_t *f_pinfo, int64_t f_space_found, int64_t f_req_space, int64_t *f_entry)
{
    // Signed arithmetic matters: with more used than reserved the difference goes negative and the
    // group is passed over, where unsigned values would wrap to a huge amount of free space.
    int64_t free = static_cast<int64_t>(f_pinfo->pi_reserve_space) - static_cast<int64_t>(f_pinfo->pi_reserve_used);
    if (free <= 0)
        return f_space_found;
    // With 100 reserved, 70 used and 50 wanted, free is 30, so 30 is charged and recorded in the
    // group's entry. A partial grant like this is still charged, and must be given back if the
    // request fails as a whole.
    int64_t take = free < f_req_space ? free : f_req_space;
    f_pinfo->pi_reserve_used += static_cast<uint64_t>(take);
    *f_entry = take;
    __atomic_add_fetch(&rsv_counters.total_given, take, __ATOMIC_RELAXED);
    bufinfo_t *bip = f_pinfo->pi_mi != nullptr ? f_pinfo->pi_mi->mi_buff_cache : nullptr;
    if (bip != nullptr) {
        // Statistics only: racing groups may lose an update.
        if (free > __atomic_load_n(&bip->bi_rsvd_max, __ATOMIC_RELAXED))
            __atomic_store_n(&bip->bi_rsvd_max, free, __ATOMIC_RELAXED);
        // Zero stands for no minimum recorded yet. It cannot clash with a real value, because free
        // is above zero by this point.
        int64_t mn = __atomic_load_n(&bip->bi_rsvd_min, __ATOMIC_RELAXED);
        if (mn == 0 || free < mn)
            __atomic_store_n(&bip->bi_rsvd_min, free, __ATOMIC_RELAXED);
    }
    return take > f_space_found ? take : f_space_found;
}

// Asks the groups in turn for the full amount instead of dividing it between them, so several may
// be charged for the same request. The record remembers what was taken from which group, which is
// what a later return needs.
int64_t SearchPgroups(MountInfo_t *f_mi, int64_t f_req_space, per_pg_t *f_per_pg, uint64_t f_key)
{
    int64_t found = 0;
    for (int32_t i = 0; i < f_per_pg->npgroups; i++) {
        // Clearing the entry before any test means skipped groups read as zero and nothing is
        // given back to them later. Indexes past mi_npgroups are covered too, since they get a
        // null group.
        f_per_pg->per_pg[i] = 0;
        PartInfo_t *pi = static_cast<uint32_t>(i) < f_mi->mi_npgroups ? f_mi->mi_ptab[i] : nullptr;
        if (!eligible(pi))
            continue;
        // A request without a key stays off groups that carry flag 0x400 together with keys or an
        // allocation type mask.
        if (f_key == 0 && (pi->pi_fsmflags & 0x400u) && (pi->pi_num_keys != 0 || pi->pi_alloc_type_mask != 0))
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pi->pi_spacelock, &fl);
        // A nonzero key restricts the search to groups that list it; a zero key needs no match
        // here.
        if (f_key == 0 || has_key(pi, f_key))
            found = CheckUpdatePinfo(pi, found, f_req_space, &f_per_pg->per_pg[i]);
        linuxif_spinunlock_irqrestore(&pi->pi_spacelock, fl);
    }
    bufinfo_t *bip = f_mi->mi_buff_cache;
    if (bip != nullptr) {
        if (found != 0) {
            __atomic_add_fetch(&bip->bi_rsvd_got, 1, __ATOMIC_RELAXED);
            kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_RESVD_ASK, f_req_space);
        } else {
            __atomic_add_fetch(&bip->bi_rsvd_failed, 1, __ATOMIC_RELAXED);
            kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_RESVD_FAILED);
        }
    }
    return found;
}

// Returns the reserved length and moves *f_offp to its start, or returns 0 with *f_offp unchanged
// and nothing left charged. The start may lie before the offset asked for, so callers must use the
// returned value.
int64_t zrGetReservedSpace(zrnode_t *f_zrp, uint64_t *f_offp, per_pg_t *f_per_pg, int64_t f_len, uint64_t f_left_end)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Without this the clamp below could push the start past the caller's offset, leaving the
    // first bytes uncovered.
    ZR_KASSERT(f_left_end <= *f_offp);
    const uint64_t m = buf_mask(mi);
    const uint64_t fsb = uint64_t{1} << mi->mi_fsbbits;
    // The start is rounded down to the buffer unit, but not into the left neighbour. With mask
    // 0xffff, offset 0x12345 gives 0x10000; a left end of 0x11000 raises that to 0x11000.
    uint64_t req_offset = *f_offp & ~m;
    if (req_offset < f_left_end)
        req_offset = f_left_end;
    // The length runs from the rounded start to the end of the request, then up to whole blocks.
    // Offset 0x12345, length 0x100 and start 0x10000 give 0x2445, which becomes 0x3000 with
    // 0x1000-byte blocks.
    int64_t req_space = static_cast<int64_t>(*f_offp + static_cast<uint64_t>(f_len) - req_offset);
    if (req_space > 0)
        req_space = static_cast<int64_t>((static_cast<uint64_t>(req_space) + fsb - 1) & ~(fsb - 1));
    linuxif_irqflags_t fl;
    // Size and key are read under one hold of the node lock, so they belong together. The affinity
    // takes precedence, and zr_sestype serves as the key when it is zero.
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    uint64_t key = f_zrp->zr_attr.affinity != 0 ? f_zrp->zr_attr.affinity : f_zrp->zr_sestype;
    NodeUnspin(f_zrp, fl);
    // Inside the file the end is also rounded up to the buffer unit. Continuing the example with
    // mask 0xffff, the end 0x13000 becomes 0x20000 and the length 0x10000. A request reaching the
    // file size keeps its block-rounded length.
    if (req_space > 0 && req_offset + static_cast<uint64_t>(req_space) < size)
        req_space = static_cast<int64_t>(((req_offset + static_cast<uint64_t>(req_space) + m) & ~m) - req_offset);
    if (req_space <= 0) {
        ZRTRACE(extent_log, 0x4,
                "zrGetReservedSpace: zrp 0x%p non-pos req_space (0x%llx) f_len = 0x%llx, *f_offp = 0x%llx, "
                "req_offset = 0x%llx, fsbsize = %d, fsbbits = %d\n",
                static_cast<void *>(f_zrp), static_cast<unsigned long long>(req_space),
                static_cast<unsigned long long>(f_len), static_cast<unsigned long long>(*f_offp),
                static_cast<unsigned long long>(req_offset), static_cast<int>(fsb), static_cast<int>(mi->mi_fsbbits));
        return 0;
    }
    // Failure to get the lock is not passed on to the caller; the loop waits and tries again until
    // it is held.
    while (zrAcqReadLock(&mi->mi_disk_rwlock, ZR_LOCK_NOINTR) != ZR_OK)
        (void)ZrWait(kDiskLockWait);
    int64_t found = SearchPgroups(mi, req_space, f_per_pg, key);
    zrRelLock(&mi->mi_disk_rwlock);
    // A grant is capped at req_space, so a smaller maximum means no single group could take the
    // whole request. The partial grants already charged must go back before returning.
    if (found < req_space) {
        zrRetReservedSpace(f_zrp, f_per_pg, 0, 0);
        return 0;
    }
    *f_offp = req_offset;
    NodeSpin(f_zrp, &fl);
    if (!(f_zrp->zr_flags & kNoAllocChanged))
        f_zrp->zr_flags2 |= ZR_ALLOC_CHANGED;
    NodeUnspin(f_zrp, fl);
    return found;
}

// On success the record has gone into an extent and *f_extpp holds a reference. On failure the
// space has been returned but the record has not been freed; that is left to the caller.
ZrError_t BuildReservedExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, zrExtent_t *f_lexp,
                              zrExtent_t *f_rexp, zrExtent_t **f_extpp, per_pg_t *f_per_pg)
{
    ZR_KASSERT(f_per_pg);
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // A reserved left neighbour that touches or overlaps the new range is extended instead of
    // gaining a second extent. The right one must begin exactly where the range ends.
    bool left = f_lexp != nullptr && RESERVED_EXTENT(f_lexp) && f_lexp->e_lend >= f_offset;
    if (left)
        ZR_KASSERT(f_offset >= f_lexp->e_lstart);
    bool right = f_rexp != nullptr && RESERVED_EXTENT(f_rexp) && f_rexp->e_lstart == f_offset + f_len;
    ZRTRACE(extent_log, 0x4,
            "BuildReservedExtent: zrp 0x%p f_offset 0x%llx f_len 0x%llx left_match %d right_match %d\n",
            static_cast<void *>(f_zrp), static_cast<unsigned long long>(f_offset),
            static_cast<unsigned long long>(f_len), left ? 1 : 0, right ? 1 : 0);
    ZrError_t error = ZR_OK;
    if (left && !right) {
        ReinitExtent(f_zrp, f_lexp, f_lexp->e_lstart, f_offset + f_len, f_per_pg);
        NodeUnspin(f_zrp, fl);
    } else if (right && !left) {
        ReinitExtent(f_zrp, f_rexp, f_offset, f_rexp->e_lend, f_per_pg);
        NodeUnspin(f_zrp, fl);
    } else if (left && right) {
        // The new range closes the gap between two reserved extents. With left 0 to 64K, new 64K
        // to 128K and right 128K to 192K, the left extent grows to 128K with the new record, then
        // to 192K with the right one's.
        uint64_t rstart = f_rexp->e_lstart, rend = f_rexp->e_lend;
        per_pg_t *rrec = static_cast<per_pg_t *>(f_rexp->e_per_pg);
        // Detaching the record first keeps it out of the toss, since its charges are still needed
        // for the merged extent.
        f_rexp->e_per_pg = nullptr;
        TossExtent(f_zrp, f_rexp);
        ReinitExtent(f_zrp, f_lexp, f_lexp->e_lstart, rstart, f_per_pg);
        if (rrec != nullptr)
            ReinitExtent(f_zrp, f_lexp, f_lexp->e_lstart, rend, rrec);
        else
            ReinitExtent(f_zrp, f_lexp, f_lexp->e_lstart, rend, nullptr);
        NodeUnspin(f_zrp, fl);
    } else {
        // Creating an extent is done without the node lock, unlike the changes to existing extents
        // above.
        NodeUnspin(f_zrp, fl);
        error = zrCreateExtent(f_zrp, f_offset, f_len, EXT_RESERVED, f_per_pg);
    }
    if (error != ZR_OK) {
        zrRetReservedSpace(f_zrp, f_per_pg, 0, 0);
        return error;
    }
    // The lookup gives the caller its own reference to whichever extent now covers the offset,
    // merged or new. It has just been put in place, so failure here would mean a broken cache.
    error = FindHoldExtent(f_zrp, f_offset, ZR_IO_READ, LOCK_FREE, f_extpp, nullptr, nullptr, 0);
    ZR_KASSERT(!error);
    return ZR_OK;
}

// Consumes the caller's reference to the hole once space has been obtained, and puts the reserved
// extent in *f_expp. If there is no space, it returns ZR_ENOENT with the hole and that reference
// untouched.
ZrError_t SplitZero(zrnode_t *f_zrp, zrExtent_t **f_expp, zrExtent_t *f_lexp, zrExtent_t *f_rexp, uint64_t f_offset,
                    int64_t f_len)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    zrExtent_t *zero_exp = *f_expp;
    ZR_KASSERT(ZEROFILL_EXTENT(zero_exp));
    ZR_KASSERT(zero_exp->e_lstart <= f_offset);
    ZR_KASSERT(zero_exp->e_lend > f_offset);
    per_pg_t *rec = AllocPerPg(mi, ALLOC_NORM);
    if (rec == nullptr)
        return ZR_ENOMEM;
    uint64_t block_offset = f_offset;
    // A left neighbour counts only if it ends at or before the offset, which keeps the
    // precondition of zrGetReservedSpace.
    uint64_t left_end = f_lexp != nullptr && f_lexp->e_lend <= f_offset ? f_lexp->e_lend : 0;
    int64_t rsv_space = zrGetReservedSpace(f_zrp, &block_offset, rec, f_len, left_end);
    ZrError_t error = ZR_OK;
    if (rsv_space > 0) {
        ZR_KASSERT(zero_exp->e_lend > block_offset);
        uint64_t end = block_offset + static_cast<uint64_t>(rsv_space);
        // Rounding can carry the end past the hole. If the reservation ends at 0x20000 and the
        // hole at 0x18000, the surplus 0x8000 goes back to the pools and the extent is cut to
        // match.
        if (end > zero_exp->e_lend) {
            uint64_t shrink = end - zero_exp->e_lend;
            ZR_KASSERT(static_cast<uint64_t>(rsv_space) > shrink);
            rsv_space -= static_cast<int64_t>(shrink);
            zrRetReservedSpace(f_zrp, rec, shrink, 0);
        }
    }
    if (rsv_space <= 0) {
        FreePerPg(rec);
        return ZR_ENOENT;
    }
    uint64_t end = block_offset + static_cast<uint64_t>(rsv_space);
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // One reference is the caller's and at least one more must remain, because zero_exp is still
    // read and changed after the release below.
    ZR_KASSERT(zero_exp->e_refcnt >= 2);
    EXP_REL(f_zrp, zero_exp);
    *f_expp = nullptr;
    uint64_t zstart = zero_exp->e_lstart, zend = zero_exp->e_lend;
    // The front of the hole keeps the existing extent and a new one is made for any tail. For a
    // hole of 0 to 0x100000 and a reservation of 0x10000 to 0x20000, the old extent ends at
    // 0x10000 and the new hole starts at 0x20000.
    if (zstart < block_offset) {
        ReinitExtent(f_zrp, zero_exp, zstart, block_offset, nullptr);
        NodeUnspin(f_zrp, fl);
        if (end < zend)
            error = zrCreateExtent(f_zrp, end, zend - end, EXT_ZEROFILL, nullptr);
    } else {
        // With nothing left in front, the old extent can serve as the tail, or is tossed if the
        // reservation used up the whole hole.
        if (end < zend)
            ReinitExtent(f_zrp, zero_exp, end, zend, nullptr);
        else
            TossExtent(f_zrp, zero_exp);
        NodeUnspin(f_zrp, fl);
    }
    // BuildReservedExtent returns the space itself when it fails, so only a failed tail creation
    // needs the return here. Either way the record is freed below.
    if (error == ZR_OK)
        error = BuildReservedExtent(f_zrp, block_offset, static_cast<uint64_t>(rsv_space), f_lexp, f_rexp, f_expp,
                                    rec);
    else
        zrRetReservedSpace(f_zrp, rec, 0, 0);
    if (error != ZR_OK) {
        FreePerPg(rec);
        ZRTRACE(extent_log, 0x4, "SplitZero: zero_exp/0x%p error %d\n", static_cast<void *>(zero_exp), error);
    }
    return error;
}

// The three pointers are both input and output: the neighbours may be released and looked up
// again, so the caller must not keep copies of them across the call.
ZrError_t GetReservedExtent(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, zrExtent_t **f_extpp,
                            zrExtent_t **f_lexpp, zrExtent_t **f_rexpp)
{
    // The choice made from the caller's lookup and the building that follows are several steps,
    // and hold together only under this write lock.
    zrCheckLock(&f_zrp->zr_resextentlock, UIO_WRITE);
    if (*f_extpp != nullptr) {
        if (!ZEROFILL_EXTENT(*f_extpp))
            return ZR_OK;
        return SplitZero(f_zrp, f_extpp, *f_lexpp, *f_rexpp, f_offset, f_len);
    }
    // Past this check the left neighbour ends at or before the offset, as zrGetReservedSpace
    // demands of the left end passed to it further down.
    if (*f_lexpp != nullptr && f_offset < (*f_lexpp)->e_lend)
        return ZR_EEXIST;
    ZR_KASSERT(!*f_rexpp || f_offset < (*f_rexpp)->e_lstart);
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    NodeUnspin(f_zrp, fl);
    // Within the file size an uncached offset says nothing about what is on disk, so the gap
    // between the neighbours is fetched first. Only a range that turns out to be a hole gets
    // reserved.
    if (f_offset < size) {
        uint64_t from = *f_lexpp != nullptr ? (*f_lexpp)->e_lend : 0;
        uint64_t to = *f_rexpp != nullptr ? (*f_rexpp)->e_lstart : 0;
        // The bounds were copied above because the fetch may change the cached neighbours, and the
        // lookup after it fills both pointers anew.
        drop(f_zrp, f_lexpp);
        drop(f_zrp, f_rexpp);
        ZrError_t error = GetallExtents(f_zrp, ZR_IO_READ, from, to, nullptr, nullptr, nullptr, 0);
        if (error != ZR_OK)
            return error;
        error = FindHoldExtent(f_zrp, f_offset, ZR_IO_READ, LOCK_FREE, f_extpp, f_lexpp, f_rexpp, 1);
        if (error != ZR_OK)
            return error;
        if (ZEROFILL_EXTENT(*f_extpp))
            return SplitZero(f_zrp, f_extpp, *f_lexpp, *f_rexpp, f_offset, f_len);
        return ZR_OK;
    }
    if (*f_rexpp != nullptr) {
        ZRTRACE(extent_log, 0x4, "GetReservedExtent: zrp 0x%p beyond EOF but f_rexp\n", static_cast<void *>(f_zrp));
        return ZR_EEXIST;
    }
    per_pg_t *rec = AllocPerPg(f_zrp->zr_mi, ALLOC_NORM);
    if (rec == nullptr)
        return ZR_ENOMEM;
    uint64_t off = f_offset;
    int64_t got = zrGetReservedSpace(f_zrp, &off, rec, f_len, *f_lexpp != nullptr ? (*f_lexpp)->e_lend : 0);
    if (got == 0) {
        FreePerPg(rec);
        return ZR_ENOENT;
    }
    ZrError_t error = BuildReservedExtent(f_zrp, off, static_cast<uint64_t>(got), *f_lexpp, nullptr, f_extpp, rec);
    if (error != ZR_OK)
        FreePerPg(rec);
    return error;
}

// Consumes the reference in *f_extpp whatever the outcome: success replaces it with one on the
// extent now covering f_offset, failure leaves a null pointer.
ZrError_t ConvertExtent(zrnode_t *f_zrp, uint64_t f_offset, zrExtent_t **f_extpp, uint64_t *f_nblks)
{
    zrExtent_t *r = *f_extpp;
    ZR_KASSERT(r != nullptr);
    ZR_KASSERT(r->e_lend > r->e_lstart);
    uint64_t nblks = 0;
    ZrError_t error = GetallExtents(f_zrp, ZR_IO_WRITE, r->e_lstart, r->e_lend, nullptr, nullptr, &nblks, 0x40);
    zrExtent_t *exp = nullptr;
    if (error == ZR_OK)
        error = FindHoldExtent(f_zrp, f_offset, ZR_IO_WRITE, LOCK_FREE, &exp, nullptr, nullptr, 0);
    if (error != ZR_OK) {
        ExtentRele(f_zrp, r);
        *f_extpp = nullptr;
        ZRTRACE(extent_log, 0x4, "ConvertExtent: error/%d\n", error);
        return error;
    }
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // The lookup may return the same object, now converted. Two references are then held on it,
    // and dropping the old one must leave the new one valid.
    if (exp == r)
        ZR_KASSERT(exp->e_refcnt > 1);
    EXP_REL(f_zrp, r);
    NodeUnspin(f_zrp, fl);
    *f_extpp = exp;
    if (f_nblks != nullptr)
        *f_nblks = nblks;
    ZRTRACE(extent_log, 0x4, "ConvertExtent: exp 0x%p lbk 0x%llx start 0x%llx end 0x%llx error %d\n",
            static_cast<void *>(exp), static_cast<unsigned long long>(exp->e_lblk),
            static_cast<unsigned long long>(exp->e_lstart), static_cast<unsigned long long>(exp->e_lend), error);
    return ZR_OK;
}

namespace {

// Walks the file's cached extents from offset 0, handing each reserved one
// to f_fn (which consumes the reference); f_fn answering true ends the walk.
template <typename F> void walk_reserved(zrnode_t *f_zrp, int f_rsvd, F f_fn)
{
    uint64_t off = 0;
    for (;;) {
        zrExtent_t *exp = nullptr, *gt = nullptr;
        ZrError_t err = FindHoldExtent(f_zrp, off, ZR_IO_READ, LOCK_FREE, &exp, nullptr, &gt, f_rsvd);
        // ZR_ENOENT only means that nothing covers this offset; a later extent may still have been
        // returned in gt.
        if (err != ZR_OK && err != ZR_ENOENT) {
            ExtentRele(f_zrp, gt);
            return;
        }
        // The next start is copied before the reference goes. Afterwards gt is only compared with
        // null, not followed.
        uint64_t next = gt != nullptr ? gt->e_lstart : 0;
        ExtentRele(f_zrp, gt);
        if (exp != nullptr && RESERVED_EXTENT(exp)) {
            // The end has to be read before f_fn runs, as f_fn gives up the reference.
            uint64_t end = exp->e_lend;
            if (f_fn(exp))
                return;
            if (next < end)
                next = end;
        } else {
            ExtentRele(f_zrp, exp);
        }
        // Progress is required: without a later extent, or with a position that does not advance,
        // the walk would repeat the same lookup forever.
        if (gt == nullptr || next <= off)
            return;
        off = next;
    }
}

} // namespace

// Failed conversions do not stop the walk; the remaining reserved extents are still tried.
void ConvertAllRsvdExtents(zrnode_t *f_zrp)
{
    if (zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR) != ZR_OK)
        return;
    walk_reserved(f_zrp, 0, [&](zrExtent_t *f_exp) {
        uint64_t nblks = 0;
        zrExtent_t *exp = f_exp;
        // ConvertExtent has already dropped the reference when it fails, so only the success path
        // has one to release.
        if (ConvertExtent(f_zrp, f_exp->e_lstart, &exp, &nblks) == ZR_OK) {
            note_blocks(f_zrp, nblks);
            ExtentRele(f_zrp, exp);
        }
        return false;
    });
    zrRelLock(&f_zrp->zr_resextentlock);
}

// The answer is also false when the lock cannot be taken. The first reserved extent found ends the
// walk.
bool HasRsvdExtents(zrnode_t *f_zrp)
{
    if (zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR) != ZR_OK)
        return false;
    bool found = false;
    walk_reserved(f_zrp, 1, [&](zrExtent_t *f_exp) {
        ZRTRACE(extent_log, 0x4, "HasRsvdExtents: found one.\n");
        ExtentRele(f_zrp, f_exp);
        found = true;
        return true;
    });
    zrRelLock(&f_zrp->zr_resextentlock);
    return found;
}
