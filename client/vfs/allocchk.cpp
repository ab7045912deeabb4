// Allocation check of a range before data is written into it, and the
// read-before-write list that tells the buffered write path which parts of
// its buffers already hold data and which read as zeros.
#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufrw.h"
#include "client/vfs/zrresv.h"
#include "client/vfs/zrrw.h"

// VerifyAlloc walks a byte range extent by extent under zr_resextentlock. It takes extents from
// the cache, from the reservation or through _GetExtent, and gathers a list of data and no-data
// runs on the way. As long as _GetExtent is not needed, append_extent adds entries one extent at a
// time; the first time it is needed, rb4_populate_all rebuilds the whole list beforehand. Reserved
// extents are split further by rb4_populate_from_reserved, which looks at the cached buffers. An
// extent stays held until drop3, so a pass must read what it needs from it first.
extern ModuleLogInfo_t extent_log;

namespace {
const char zr_srcfile[] = "client/vfs/allocchk";

// Rounds up to a buffer boundary, which relies on bi_bufmask being the buffer size less one. With
// mask 0xffff, 0x11000 becomes 0x20000 and 0x20000 stays as it is. Without a cache the offset
// comes back unchanged.
uint64_t round_buf(const bufinfo_t *f_bip, uint64_t f_off)
{
    return f_bip != nullptr ? (f_off + f_bip->bi_bufmask) & ~f_bip->bi_bufmask : f_off;
}

// Releases up to three extents under one hold of the node lock and clears the caller's pointers,
// so a second call on the same pointers does nothing. VerifyAlloc depends on that: it calls this
// after each pass and once more after the loop.
void drop3(zrnode_t *f_zrp, zrExtent_t **f_x, zrExtent_t **f_l, zrExtent_t **f_r)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    zrExtent_t **held[3] = {f_x, f_l, f_r};
    for (zrExtent_t **p : held) {
        if (*p != nullptr)
            EXP_REL(f_zrp, *p);
        *p = nullptr;
    }
    NodeUnspin(f_zrp, fl);
}

// Does not test the capacity. The callers stop at a full list before they get this far.
void append(zr_rb4w_extent_t *f_rb4p, int *f_count, uint64_t f_start, uint64_t f_end, uint32_t f_flag)
{
    f_rb4p[*f_count] = {f_start, f_end, f_flag};
    *f_count += 1;
}

// Appends the entry of a cached extent (the list has room); false for a
// kind no list entry describes.
bool append_extent(MountInfo_t *f_mi, zrnode_t *f_zrp, zrExtent_t *f_x, zr_rb4w_extent_t *f_rb4p, int *f_count,
                   int f_cap, uint64_t f_from, uint64_t f_to)
{
    // Such an extent has one kind throughout, so a single entry carries its full bounds, even
    // where they reach outside f_from and f_to.
    if (NORMAL_EXTENT(f_x) || ZEROFILL_EXTENT(f_x)) {
        append(f_rb4p, f_count, f_x->e_lstart, f_x->e_lend, NORMAL_EXTENT(f_x) ? RB4_DATA : RB4_NODATA);
        return true;
    }
    if (!RESERVED_EXTENT(f_x))
        return false;
    // A reserved extent can change kind from buffer to buffer, so it is clipped to the wanted
    // range and then split. If nothing is left after clipping, the callee returns without adding
    // an entry.
    uint64_t s = f_from > f_x->e_lstart ? f_from : f_x->e_lstart;
    uint64_t e = f_to < f_x->e_lend ? f_to : f_x->e_lend;
    rb4_populate_from_reserved(f_mi, f_zrp, f_rb4p, f_count, f_cap, s, e);
    return true;
}

} // namespace

// Walks the buffers under the node lock and merges neighbours of the same kind, so a new entry
// starts only where data and no data meet. With 64 KB buffers, a range from 0x18000 to 0x30000, a
// full dirty buffer at 0x10000 and none at 0x20000, it writes 0x18000 to 0x20000 as data and
// 0x20000 to 0x30000 as no data.
void rb4_populate_from_reserved(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_rb4w_extent_t *f_rb4p, int *f_cur_rb4,
                                int f_max_rb4, uint64_t f_start, uint64_t f_end)
{
    bufinfo_t *bip = f_mi->mi_buff_cache;
    ZR_KASSERT(bip);
    const int first = *f_cur_rb4;
    int cur = first;
    if (cur >= f_max_rb4 || f_end <= f_start)
        return;
    // Flag 0 marks an entry whose kind is not known yet. The first call of run gives it one and
    // leaves its start alone.
    f_rb4p[cur] = {f_start, f_end, 0};
    // f_end is exclusive, hence the less one: an end of 0x30000 gives buffer 2 as the last, not
    // buffer 3.
    const uint64_t last = (f_end - 1) >> bip->bi_bufshift;
    const uint32_t bshift = f_mi->mi_fsbbits;
    bool full = false;
    // A run of type f_type from f_at: extends the current entry, or ends it
    // at f_at and starts another (false when the list is full).
    auto run = [&](uint32_t f_type, uint64_t f_at) {
        if (f_rb4p[cur].rb_flag == 0 || f_rb4p[cur].rb_flag == f_type) {
            f_rb4p[cur].rb_flag = f_type;
            return true;
        }
        f_rb4p[cur].rb_end = f_at;
        if (cur + 1 >= f_max_rb4) {
            full = true;
            return false;
        }
        cur++;
        f_rb4p[cur] = {f_at, f_end, f_type};
        return true;
    };
    linuxif_irqflags_t zfl;
    NodeSpin(f_zrp, &zfl);
    if ((f_start >> bip->bi_bufshift) <= last) {
        uint64_t o = f_start;
        for (;;) {
            zrfsBC_t *pbch = ZrBufSearch(bip, f_zrp, o);
            uint64_t bs = 0, be = 0;
            bool data = false;
            if (pbch != nullptr) {
                linuxif_irqflags_t cfl;
                // Flags, block number and length are read in one hold of the buffer's lock so that
                // they belong together. This lock nests inside the node lock.
                linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
                // Both bits must be set. A buffer that is valid but clean counts as no data here.
                data = (pbch->bc_flags & (BC_VALID | BC_DIRTY)) == (BC_VALID | BC_DIRTY);
                bs = pbch->bc_frblock << bshift;
                be = bs + (static_cast<uint64_t>(pbch->bc_len) << bshift);
                linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
            }
            if (!data) {
                ZRTRACE(extent_log, 0x4, "rb4_populate_from_reserved: 0x%p not valid/dirty\n",
                        static_cast<void *>(pbch));
                if (!run(RB4_NODATA, o))
                    break;
            } else {
                if (be > f_end)
                    be = f_end;
                if (o < be) {
                    if (!run(RB4_DATA, bs > o ? bs : o))
                        break;
                    // A buffer filled short of its size, or clipped at f_end, does not reach its
                    // own end. If the range stops there nothing follows; otherwise the rest of the
                    // buffer starts a no-data run at be.
                    if (bs + bip->bi_bufsize != be) {
                        if (be == f_end)
                            break;
                        if (!run(RB4_NODATA, be))
                            break;
                    }
                } else if (!run(RB4_NODATA, be > o ? be : o)) {
                    break;
                }
            }
            if (o == f_end)
                break;
            // Steps to the start of the next buffer, also from an unaligned first offset: 0x18000
            // goes to 0x20000.
            o = (o + bip->bi_bufsize) & ~bip->bi_bufmask;
            if ((o >> bip->bi_bufshift) > last)
                break;
        }
    } else {
        f_rb4p[cur].rb_end = f_end;
    }
    // In a full list the last entry already ends where the run without room began. Stretching it
    // to f_end would give that run the wrong kind.
    if (!full)
        f_rb4p[cur].rb_end = f_end;
    *f_cur_rb4 = cur + 1;
    NodeUnspin(f_zrp, zfl);
    for (int i = first; i <= cur; i++)
        ZRTRACE(extent_log, 0x4, "rb4_populate_from_reserved: rb4 %d start 0x%llx end 0x%llx flag 0x%x\n", i,
                static_cast<unsigned long long>(f_rb4p[i].rb_start),
                static_cast<unsigned long long>(f_rb4p[i].rb_end), f_rb4p[i].rb_flag);
}

// *f_rb4cntp is the capacity on entry and the number of entries after the walk. GetallExtents
// comes first because the walk itself only looks extents up and does not fetch missing ones. A
// length of zero or less gives an empty list and success.
ZrError_t rb4_populate_all(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, int f_rsvd, int *f_rb4cntp,
                           zr_rb4w_extent_t *f_rb4p)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_len > 0) {
        ZrError_t error = GetallExtents(f_zrp, ZR_IO_READ, f_offset, f_offset + static_cast<uint64_t>(f_len), nullptr,
                                        nullptr, nullptr, 0);
        if (error != ZR_OK)
            return error;
    }
    const int cap = *f_rb4cntp;
    int count = 0;
    uint64_t off = f_offset;
    const uint64_t end = f_offset + static_cast<uint64_t>(f_len > 0 ? f_len : 0);
    // Reserved extents are described up to the end of the last buffer, while the walk itself stops
    // at end.
    const uint64_t bufend = round_buf(mi->mi_buff_cache, end);
    while (off < end && count < cap) {
        zrExtent_t *x = nullptr, *l = nullptr, *r = nullptr;
        ZrError_t error = FindHoldExtent(f_zrp, off, ZR_IO_READ, LOCK_FREE, &x, &l, &r, f_rsvd);
        if (error != ZR_OK) {
            drop3(f_zrp, &x, &l, &r);
            *f_rb4cntp = count;
            return error;
        }
        ZR_KASSERT(RESERVED_EXTENT(x) || NORMAL_EXTENT(x) || ZEROFILL_EXTENT(x));
        if (RESERVED_EXTENT(x))
            ZR_KASSERT(mi->mi_buff_cache);
        (void)append_extent(mi, f_zrp, x, f_rb4p, &count, cap, off, bufend);
        // Worked out before drop3, which releases x and clears the pointer.
        uint64_t extentbytes = x->e_lend - off;
        ZR_KASSERT(x->e_lend > off);
        drop3(f_zrp, &x, &l, &r);
        off += extentbytes;
    }
    *f_rb4cntp = count;
    return ZR_OK;
}

// Errors inside the loop leave by break, not return, because zr_resextentlock must be released and
// the held extents dropped below. *f_rb4cntp is written on that path too, so a caller sees a count
// even with an error.
ZrError_t VerifyAlloc(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, int f_rsvd, uint32_t f_iodesc,
                      int *f_rb4cntp, zr_rb4w_extent_t *f_rb4p, uint32_t f_flags)
{
    if ((f_flags & ALLOCSPACE_VERIFYONLY) && (f_iodesc & zrWRITE)) {
        ZRTRACE(extent_log, 0x4, "VerifyAlloc ALLOCSPACE_VERIFYONLY used with zrWRITE iodesc!\n");
        return ZR_EINVAL;
    }
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    ZrError_t error = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    if (error != ZR_OK)
        return error;
    // A list needs both pointers and room for an entry. Otherwise list is null and the range is
    // checked without being described.
    const int cap = f_rb4p != nullptr && f_rb4cntp != nullptr ? *f_rb4cntp : 0;
    zr_rb4w_extent_t *list = cap > 0 ? f_rb4p : nullptr;
    int count = 0;
    bool built = false;
    int reserved = 0;
    zrExtent_t *x = nullptr, *l = nullptr, *r = nullptr;
restart:
    uint64_t probe = f_offset;
    int64_t remaining = static_cast<int64_t>(f_len);
    // Widens the range to whole buffers, but not past the file size. With 64 KB buffers, offset
    // 70000, length 1000 and size 100000, probe becomes 65536, the end 71000 rounds up to 131072
    // and is cut to 100000, so remaining is 34464.
    if ((f_iodesc & zrBUFALIGN) && bip != nullptr) {
        probe = f_offset & ~bip->bi_bufmask;
        remaining = static_cast<int64_t>(f_len + (f_offset - probe));
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        uint64_t end = probe + static_cast<uint64_t>(remaining);
        if (end < size) {
            end = round_buf(bip, end);
            remaining = static_cast<int64_t>((end < size ? end : size) - probe);
        }
    }
    const uint64_t start = probe;
    const int64_t length = remaining;
    while (remaining > 0) {
        // Bytes are left but the list is full, so the caller gets an error instead of a list that
        // stops early.
        if (list != nullptr && !built && count == cap) {
            error = ZR_E2BIG;
            break;
        }
        error = FindHoldExtent(f_zrp, probe, f_iodesc, LOCK_FREE, &x, &l, &r, f_rsvd);
        // A missing extent is no failure yet: x stays null and the code below reserves or fetches
        // one.
        if (error != ZR_OK && error != ZR_ENOENT)
            break;
        error = ZR_OK;
        if (x != nullptr && ZEROFILL_EXTENT(x) && (f_flags & ALLOCSPACE_VERIFYONLY)) {
            error = ZR_ENOENT;
            break;
        }
        bool fetch = false;
        if (f_rsvd && (x == nullptr || ZEROFILL_EXTENT(x))) {
            if (GetReservedExtent(f_zrp, probe, remaining, &x, &l, &r) == ZR_OK && x != nullptr) {
                reserved++;
            } else {
                // The zero-fill extent is taken out of the tree and let go, so that x is null when
                // _GetExtent fills it in. Its tree bit is tested under the same node lock that
                // covers the removal.
                if (x != nullptr) {
                    ZR_KASSERT(ZEROFILL_EXTENT(x));
                    linuxif_irqflags_t fl;
                    NodeSpin(f_zrp, &fl);
                    if (x->e_flags & EXTENT_INTREE)
                        TossExtent(f_zrp, x);
                    EXP_REL(f_zrp, x);
                    NodeUnspin(f_zrp, fl);
                    x = nullptr;
                }
                fetch = true;
            }
        } else if (x == nullptr) {
            fetch = true;
        }
        if (fetch) {
            // The list must describe the range as it was before _GetExtent changes it, so all of
            // it is built first. Later passes see built and add nothing.
            if (list != nullptr && !built) {
                // Passes the capacity in. The rebuild starts at index 0 and overwrites the entries
                // appended so far.
                count = cap;
                error = rb4_populate_all(f_zrp, start, length, f_rsvd, &count, list);
                if (error != ZR_OK)
                    break;
                built = true;
                // A list that is exactly full is accepted when its last entry reaches the end of
                // the range.
                if (count == cap && (count == 0 || list[count - 1].rb_end < start + static_cast<uint64_t>(length))) {
                    error = ZR_E2BIG;
                    break;
                }
                zrCancelRaRange(f_zrp, probe, probe + static_cast<uint64_t>(remaining));
            }
            uint64_t nblks = 0;
            error = _GetExtent(f_zrp, probe, static_cast<uint64_t>(remaining), f_iodesc, &x, &nblks,
                               static_cast<uint16_t>(f_flags), 0, nullptr, nullptr);
            if (error != ZR_OK)
                break;
            if (x == nullptr) {
                error = ZR_ENOENT;
                break;
            }
            linuxif_irqflags_t fl;
            NodeSpin(f_zrp, &fl);
            f_zrp->zr_flags |= ZR_NEWEXTENT;
            f_zrp->zr_attr.blocks = nblks;
            NodeUnspin(f_zrp, fl);
            ZRTRACE(extent_log, 0x4, "VerifyAlloc: zrp/0x%p updating blks/0x%llx\n", static_cast<void *>(f_zrp),
                    static_cast<unsigned long long>(nblks));
        } else if (list != nullptr && !built) {
            if (count > 0) {
                const zr_rb4w_extent_t &p = list[count - 1];
                // Entries must ascend without overlap. If the last one ends at 0x20000 and this
                // extent starts at 0x10000, the extents changed between passes and the list starts
                // over; an extent starting at 0x20000 is fine.
                if ((p.rb_start >= x->e_lstart && p.rb_end <= x->e_lend) || p.rb_end > x->e_lstart) {
                    ZRTRACE(extent_log, 0x4, "VerifyAlloc: overlap/restart rbprev.rb_end(0x%llx) > exp_lstart(0x%llx)\n",
                            static_cast<unsigned long long>(p.rb_end),
                            static_cast<unsigned long long>(x->e_lstart));
                    drop3(f_zrp, &x, &l, &r);
                    count = 0;
                    goto restart;
                }
            }
            bool ok = append_extent(mi, f_zrp, x, list, &count, cap, probe,
                                    round_buf(bip, probe + static_cast<uint64_t>(remaining)));
            ZR_KASSERT(ok);
        }
        // Each pass must move forward; otherwise the subtraction below would wrap.
        ZR_KASSERT(x->e_lend > probe);
        uint64_t extentbytes = x->e_lend - probe;
        probe += extentbytes;
        // Goes negative when the extent reaches past the range, which ends the loop. That is why
        // remaining is signed.
        remaining -= static_cast<int64_t>(extentbytes);
        drop3(f_zrp, &x, &l, &r);
    }
    // Releases what a break left held; after a normal end the pointers are already null.
    drop3(f_zrp, &x, &l, &r);
    if (error == ZR_OK && list != nullptr && reserved > 0)
        for (int i = 0; i < count; i++)
            if (list[i].rb_flag == RB4_NODATA)
                zrCancelRaRange(f_zrp, list[i].rb_start, list[i].rb_end);
    zrRelLock(&f_zrp->zr_resextentlock);
    if (f_rb4cntp != nullptr && f_rb4p != nullptr)
        *f_rb4cntp = count;
    ZRTRACE(extent_log, 0x2, "VerifyAlloc zrp 0x%p rb4cnt %d return error %d\n", static_cast<void *>(f_zrp), count,
            error);
    return error;
}
