// Blocklet processing: the fence window of written bytes per file and the
// fence events that report it, the hole check before a data-management
// event, and the external API's ingest, fence, event-command and replica
// requests.
//
// The window fields change under the node lock held by the writer; they
// and the window's flag bits are also written under zr_spinlock, which
// every reader of the flags takes.
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmextvops.h"
#include "client/net/fsmingest.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/rwevents.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsdreq.h"
#include "client/vfs/zrxattr.h"
#include "include/fsmingestrec.h"
#include "include/zrextapi.h"

// Two jobs here keep their state in the node's zr_flags2. rwzrp_check_fenceposts merges each
// written range into the node's window and sends a fence event when a write lands too far away,
// the number of whole segments changes or the window grows too old. blocklet_check_event claims a
// check bit, looks for a hole in a range and, when it finds one, leaves the bit set until
// blocklet_event_done clears it. The ExtApi calls run through traced to a handler that copies the
// caller's record in and repeats its request to the manager as long as resend asks for it.
extern ModuleLogInfo_t extapi_log;
extern ModuleLogInfo_t rw_log;

namespace {
const char zr_srcfile[] = "client/vfs/blocklet";

constexpr uint32_t DM_BLOCKLET_FENCE = 11;
constexpr uint32_t kCheckWait = 100000;       // microseconds between looks at a running check
constexpr uint32_t kExtRepSplit = 0x2, kExtRepNoData = 0x8, kExtRepRefused = 0x1 | 0x2;
constexpr uint32_t kExtRepGetMax = 2048;

// The segment test is off with 0 bits (or a bit count from the manager
// that makes no sense).
bool segment_test(int32_t f_segbits) { return f_segbits > 0 && f_segbits < 64; }
// Counts whole segments: with 20 bits, 0x180000 bytes are 1 segment and 0x200000 bytes are 2. With
// the test off the count is 0 for any size, so an old and a new count compare equal.
uint64_t segments(uint64_t f_bytes, int32_t f_segbits) { return segment_test(f_segbits) ? f_bytes >> f_segbits : 0; }

// Turns the window's two ends into a start and a length: 0x1000 and 0x5000 are sent as 0x1000 and
// 0x4000. The callers run it without zr_spinlock held, because it sends a request.
ZrError_t fence_event(zrnode_t *f_zrp, uint64_t f_left, uint64_t f_right)
{
    ZRTRACE(rw_log, 0x4, "rwzrp_check_fenceposts: zrp 0x%p DM_EVENT_BLOCKLET Fence", static_cast<void *>(f_zrp));
    return FsmDmigEventBlockLet(f_zrp, static_cast<int64_t>(f_zrp->zr_cookie), DM_BLOCKLET_FENCE, f_left,
                                f_right - f_left);
}

bool is_root() { return linuxif_get_fsuid() == 0; }

// The kernel's user copy returns the number of bytes it could not copy, so anything but 0 is a
// failure, a partial copy included.
ZrError_t copy_in(void *f_to, unsigned long f_arg, size_t f_len)
{
    return linuxif_copy_from_user(f_to, reinterpret_cast<const void *>(f_arg), f_len) == 0 ? ZR_OK : ZR_EFAULT;
}
ZrError_t copy_out(unsigned long f_arg, const void *f_from, size_t f_len)
{
    return linuxif_copy_to_user(reinterpret_cast<void *>(f_arg), f_from, f_len) == 0 ? ZR_OK : ZR_EFAULT;
}

FsmConnection_t *conn(zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_fsmcon; }

// The caller's record of a superuser-only request: 1 for another caller,
// 19 when it cannot be read.
template <typename T> ZrError_t root_record(unsigned long f_arg, T *f_rec)
{
    // The caller is checked first, so the record of anyone else is not even read and f_rec stays
    // unset.
    return is_root() ? copy_in(f_rec, f_arg, sizeof *f_rec) : ZR_EPERM;
}

// The entry name of a replica record: 0 with its length, or 11 for a name
// that is empty or not terminated inside its field.
ZrError_t key_name(const ExternalRepSet_t &f_rec, uint32_t *f_len)
{
    uint32_t n = 0;
    // The bound is tested before the byte, so a name without a terminator stops at the end of the
    // field with n equal to its size.
    while (n < sizeof f_rec.ext_keyname && f_rec.ext_keyname[n] != '\0')
        n++;
    if (n == 0 || n == sizeof f_rec.ext_keyname)
        return ZR_EINVAL;
    *f_len = n;
    return ZR_OK;
}

// The caller's replica record: 1 for a caller other than the superuser,
// 19 when it cannot be read, 11 for a bad entry name.
ZrError_t extrep_record(unsigned long f_arg, ExternalRepSet_t *f_r, uint32_t *f_namelen)
{
    ZrError_t err = root_record(f_arg, f_r);
    return err != ZR_OK ? err : key_name(*f_r, f_namelen);
}

// Runs the request at least once and repeats it while ZrNsResend says so. The callable must
// therefore be fit to run again, which means setting any in-out argument afresh on each try.
template <typename F> ZrError_t resend(F f_f)
{
    ZrError_t err;
    do
        err = f_f();
    while (ZrNsResend(err, false));
    return err;
}

ZrError_t set_ingest(zrnode_t *f_zrp, unsigned long f_arg)
{
    IngestParamSet_t p;
    ZrError_t err = root_record(f_arg, &p);
    if (err != ZR_OK)
        return err;
    return resend([&] {
        return FsmSetIngestParam(conn(f_zrp), f_zrp, p.ext_ingest_fencepost_gap, p.ext_ingest_max_seg_size,
                                 p.ext_ingest_max_seg_age);
    });
}

ZrError_t set_fenceposts(zrnode_t *f_zrp, unsigned long f_arg)
{
    FencePostParamSet_t p;
    ZrError_t err = root_record(f_arg, &p);
    if (err != ZR_OK)
        return err;
    // A range that ends before it starts would make a window of wrapped size.
    if (p.ext_fencepost_end < p.ext_fencepost_offset)
        return ZR_EINVAL;
    return resend(
        [&] { return rwzrp_check_fenceposts(f_zrp->zr_mi, f_zrp, p.ext_fencepost_offset, p.ext_fencepost_end); });
}

ZrError_t set_extrep(zrnode_t *f_zrp, unsigned long f_arg)
{
    ExternalRepSet_t r;
    uint32_t n = 0;
    ZrError_t err = extrep_record(f_arg, &r, &n);
    if (err != ZR_OK)
        return err;
    // The flag test compares with both bits of kExtRepRefused, so either bit alone passes and the
    // two together are refused.
    if (r.ext_fieldlen < 1 || r.ext_fieldlen > VOP_EXTREP_DATA || r.ext_datalen > VOP_EXTREP_DATA ||
        (r.ext_op_flags & kExtRepRefused) == kExtRepRefused)
        return ZR_EINVAL;
    // Both arrays start as zeros, so the bytes beyond ext_datalen are zeros and not stale stack
    // contents. The same holds for all of them when the caller gives no data.
    uint8_t data[VOP_EXTREP_DATA] = {}, split[VOP_EXTREP_DATA] = {};
    if (r.ext_data != 0) {
        if ((err = copy_in(data, r.ext_data, r.ext_datalen)) != ZR_OK)
            return err;
        // The split data has no length of its own and is read with ext_datalen. When data is
        // given, a missing split pointer is an error only if the split flag is set.
        if (r.ext_split_data != 0) {
            if ((err = copy_in(split, r.ext_split_data, r.ext_datalen)) != ZR_OK)
                return err;
        } else if (r.ext_op_flags & kExtRepSplit) {
            return ZR_EINVAL;
        }
    } else if (!(r.ext_op_flags & kExtRepNoData)) {
        return ZR_EINVAL;
    }
    ZRTRACE(extapi_log, 0x4,
            "ExtApiSetExternalRepCmd zrp 0x%p entry_flags %#x offset 0x%llx length 0x%llx dataoffset 0x%llx op_flags %x",
            static_cast<void *>(f_zrp), r.ext_entry_flags, static_cast<unsigned long long>(r.ext_offset),
            static_cast<unsigned long long>(r.ext_length), static_cast<unsigned long long>(r.ext_dataoffset),
            r.ext_op_flags);
    err = resend([&] {
        return FsmSetExternalRep(conn(f_zrp), f_zrp, 0, r.ext_entry_flags, r.ext_offset, r.ext_length,
                                 r.ext_dataoffset, r.ext_keyname, r.ext_fieldlen, data, r.ext_op_flags, split);
    });
    // Done whatever err is, so a request that failed after taking effect cannot leave the old
    // entry in the cache.
    zrfs_xattr_cache_invalidate(f_zrp, r.ext_keyname, n, XATTR_KEY_DM);
    return err;
}

// An entry as a get returns it covers the request's range.
bool covers(const uint8_t *f_entry, uint32_t f_len, const ExternalRepSet_t &f_r)
{
    // Tested before the header is copied. get_extrep also relies on it when it subtracts the
    // header size from the length.
    if (f_len < sizeof(ea_entry_rep_t))
        return false;
    ea_entry_rep_t h;
    // Copied out because a byte buffer need not be aligned for the header's fields.
    linuxif_memcpy(&h, f_entry, sizeof h);
    // An entry from 0 to 0x10000 covers a request at 0x4000 of length 0x2000, since 0x6000 is not
    // past its end.
    return h.entry_offset <= f_r.ext_offset && h.entry_end >= f_r.ext_offset + f_r.ext_length;
}

// Tries the attribute cache first and asks the manager when the entry is missing or does not cover
// the range. Once the buffer is allocated, each path runs on to the free at the end, so new error
// cases must set err and not return.
ZrError_t get_extrep(zrnode_t *f_zrp, unsigned long f_arg)
{
    ExternalRepSet_t r;
    uint32_t n = 0;
    ZrError_t err = extrep_record(f_arg, &r, &n);
    if (err != ZR_OK)
        return err;
    if (r.ext_datalen > kExtRepGetMax)
        return ZR_EINVAL;
    const uint32_t room = r.ext_datalen;
    uint8_t *buf = nullptr;
    // A caller may pass a length of 0. Then there is no buffer, the cache is skipped and the
    // manager is asked with room for nothing.
    if (room != 0 && (buf = static_cast<uint8_t *>(zrZoneAlloc(room, ALLOC_NORM, rawZone))) == nullptr)
        return ZR_ENOMEM;
    int got = room != 0 ? zrfs_xattr_cache_get(f_zrp, r.ext_keyname, n, XATTR_KEY_DM, buf, room) : -ZR_ENOENT;
    // The cache is looked up by name, not by range, so a hit still has to be checked against the
    // requested range. err is still ZR_OK from reading the record, which is what a hit returns.
    if (got >= 0 && covers(buf, static_cast<uint32_t>(got), r)) {
        r.ext_datalen = static_cast<uint32_t>(got);
        r.ext_fieldlen = static_cast<uint32_t>(got) - static_cast<uint32_t>(sizeof(ea_entry_rep_t));
    } else {
        uint32_t fieldlen = 0, datalen = room;
        err = resend([&] {
            // The call overwrites datalen with the length it got, so each try must offer the full
            // room again.
            datalen = room;
            return FsmGetExternalRep(conn(f_zrp), f_zrp, r.ext_offset, r.ext_length, r.ext_keyname, &fieldlen,
                                     &datalen, buf);
        });
        // Never more than the caller's buffer holds.
        if (err == ZR_OK && datalen > room)
            err = ZR_EGENERIC;
        if (err == ZR_OK) {
            r.ext_fieldlen = fieldlen;
            r.ext_datalen = datalen;
            // A whole entry is the header plus the field rounded up to 8 bytes: a field of 13
            // takes 16. Anything else is handed to the caller but not cached.
            bool whole = uint64_t{datalen} == ((uint64_t{fieldlen} + 7) & ~uint64_t{7}) + sizeof(ea_entry_rep_t);
            if (whole && covers(buf, datalen, r))
                (void)zrfs_xattr_cache_set(f_zrp, r.ext_keyname, n, XATTR_KEY_DM, buf, datalen);
        }
    }
    // The data goes out before the record, so the record's new lengths reach the caller only once
    // the data has arrived.
    if (err == ZR_OK && r.ext_datalen != 0 && copy_out(r.ext_data, buf, r.ext_datalen) != ZR_OK)
        err = ZR_EFAULT;
    if (err == ZR_OK && copy_out(f_arg, &r, sizeof r) != ZR_OK)
        err = ZR_EFAULT;
    if (buf != nullptr)
        zrZoneFree(buf, room, rawZone);
    return err;
}

// Uses the same request as set_extrep, with 1 as its third argument and no data. The cached entry
// is dropped whether or not the request succeeds.
ZrError_t rm_extrep(zrnode_t *f_zrp, unsigned long f_arg)
{
    ExternalRepSet_t r;
    uint32_t n = 0;
    ZrError_t err = extrep_record(f_arg, &r, &n);
    if (err != ZR_OK)
        return err;
    err = resend([&] {
        return FsmSetExternalRep(conn(f_zrp), f_zrp, 1, 0, r.ext_offset, 0, 0, r.ext_keyname, 0, nullptr,
                                 r.ext_op_flags, nullptr);
    });
    zrfs_xattr_cache_invalidate(f_zrp, r.ext_keyname, n, XATTR_KEY_DM);
    return err;
}

ZrError_t event_cmd(zrnode_t *f_zrp, unsigned long f_arg)
{
    EventReq_t q;
    ZrError_t err = root_record(f_arg, &q);
    if (err != ZR_OK)
        return err;
    ZRTRACE(rw_log, 0x4, "run_Event_Cmd %d key 0x%llx\n", static_cast<int>(q.ev_cmd),
            static_cast<unsigned long long>(q.ev_key));
    uint64_t key = q.ev_key;
    uint32_t flags = 0;
    if (q.ev_cmd < EVENTCMD_FIRST || q.ev_cmd > EVENTCMD_LAST)
        return ZR_EINVAL;
    // From command 4 on, the key is this directory's cookie and ev_key carries the flags, cut to
    // 32 bits. Lower commands use ev_key as the key and send flags 0.
    if (q.ev_cmd >= 4) {
        uint8_t type;
        {
            // The inner block ends the spin lock before the request is sent.
            ZrSpinHold s(&f_zrp->zr_spinlock);
            type = f_zrp->zr_attr.filetype;
        }
        if (type != VOP_FILETYPE_DIR)
            return ZR_ENOTDIR;
        key = f_zrp->zr_cookie;
        flags = static_cast<uint32_t>(q.ev_key);
    }
    auto send = [&] { return FsmEventCmd(conn(f_zrp), static_cast<int>(q.ev_cmd), key, flags, q.zr_output_addr); };
    // Command 1 is sent once and its error goes straight back; the others may be repeated.
    err = q.ev_cmd == 1 ? send() : resend(send);
    ZRTRACE(rw_log, 0x2, "run_Event_Cmd zrp error %d\n", err);
    return err;
}

template <typename F> ZrError_t traced(const char *f_name, zrnode_t *f_zrp, F f_f)
{
    ZRTRACE(extapi_log, 0x1, "%s zrp 0x%p", f_name, static_cast<void *>(f_zrp));
    ZrError_t err = f_f();
    ZRTRACE(extapi_log, 0x2, "%s zrp 0x%p error %d", f_name, static_cast<void *>(f_zrp), err);
    return err;
}
}  // namespace

// Merges a written range into the open window or opens a new one, then decides whether to report
// it. Each spin lock hold is short and none spans a fence_event, so the window fields depend on
// the caller's node lock to stay unchanged in between.
ZrError_t rwzrp_check_fenceposts(MountInfo_t *f_mi, zrnode_t *f_zrp, uint64_t f_saved_offset, uint64_t f_saved_end)
{
    int32_t segbits;
    uint32_t agelimit;
    uint64_t gap;
    {
        ZrSpinHold s(&f_mi->mi_spinlock);
        segbits = f_mi->mi_ingest_max_segbits;
        agelimit = f_mi->mi_ingest_max_seg_age;
        gap = f_mi->mi_attr.ingest_fencepost_gap;
    }
    uint32_t now = ZrGetCurSecs(nullptr);
    uint64_t L, R, oldsegs = 0;
    bool open;
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        open = (f_zrp->zr_flags2 & ZR_FENCEPOSTS) != 0;
        L = f_zrp->zr_left_fencepost;
        R = f_zrp->zr_right_fencepost;
    }
    ZRTRACE(rw_log, 0x4,
            "rwzrp_check_fenceposts zrp 0x%p saved_offset %lld saved_end %lld fence left %lld fence right %lld",
            static_cast<void *>(f_zrp), static_cast<long long>(f_saved_offset), static_cast<long long>(f_saved_end),
            static_cast<long long>(L), static_cast<long long>(R));
    if (open) {
        // Counted before the merge, to compare with the count after it. When no window was open it
        // stays 0, so a first range of at least one segment is reported at once.
        oldsegs = segments(R - L, segbits);
        // Each comparison comes before its subtraction, because the unsigned difference would wrap
        // otherwise. The distance must exceed the gap: with a right end of 0x20000 and a gap of
        // 0x10000, a write at 0x30000 still joins and one at 0x30001 does not.
        bool far_right = f_saved_offset > R && f_saved_offset - R > gap;
        bool far_left = f_saved_end < L && L - f_saved_end > gap;
        if (far_right || far_left) {
            // Reports the old window, then starts the next one with the range that was too far
            // away. ZR_FENCEPOSTS stays set, and the switch happens even if the event failed; its
            // error goes to the caller.
            ZrError_t err = fence_event(f_zrp, L, R);
            ZrSpinHold s(&f_zrp->zr_spinlock);
            f_zrp->zr_fencepost_start_time = now;
            f_zrp->zr_flags2 |= ZR_FENCEPOST_GAP;
            f_zrp->zr_left_fencepost = f_saved_offset;
            f_zrp->zr_right_fencepost = f_saved_end;
            return err;
        }
        // The window only grows here, and bytes between it and a nearby write become part of it.
        R = R > f_saved_end ? R : f_saved_end;
        L = L < f_saved_offset ? L : f_saved_offset;
        ZrSpinHold s(&f_zrp->zr_spinlock);
        f_zrp->zr_left_fencepost = L;
        f_zrp->zr_right_fencepost = R;
    } else {
        L = f_saved_offset;
        R = f_saved_end;
        ZrSpinHold s(&f_zrp->zr_spinlock);
        f_zrp->zr_flags2 |= ZR_FENCEPOSTS;
        f_zrp->zr_left_fencepost = L;
        f_zrp->zr_right_fencepost = R;
        f_zrp->zr_fencepost_start_time = now;
    }
    uint64_t newsegs = segments(R - L, segbits);
    uint32_t age = 0;
    if (agelimit != 0) {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        // A clock that went back restarts the window's age.
        if (f_zrp->zr_fencepost_start_time > now)
            f_zrp->zr_fencepost_start_time = now;
        age = now - f_zrp->zr_fencepost_start_time;
    }
    ZRTRACE(rw_log, 0x4, "rwzrp_check_fenceposts: zrp 0x%p old-segs %u new-segs %u max_segbits %d",
            static_cast<void *>(f_zrp), static_cast<unsigned>(oldsegs), static_cast<unsigned>(newsegs), segbits);
    ZRTRACE(rw_log, 0x4, "rwzrp_check_fenceposts: zrp 0x%p age %u age-limit %u", static_cast<void *>(f_zrp), age,
            agelimit);
    // Quiet while the segment count is unchanged, or its test is off, and the age is within the
    // limit. A limit of 0 turns the age test off, since age then stays 0. With 20 bits, growing
    // from 0x180000 to 0x200000 bytes changes 1 to 2 and sends the event.
    if ((newsegs == oldsegs || !segment_test(segbits)) && age <= agelimit)
        return ZR_OK;
    ZrError_t err = fence_event(f_zrp, L, R);
    ZrSpinHold s(&f_zrp->zr_spinlock);
    // Closes the window even if the event failed. The old ends stay in the fields but are
    // overwritten when the next write opens a window.
    f_zrp->zr_flags2 = (f_zrp->zr_flags2 & ~ZR_FENCEPOSTS) | ZR_FENCEPOST_GAP;
    return err;
}

// Expects zr_rwlock to be held and may drop and retake it, so state read under it earlier can be
// out of date on return. ZR_ENOENT means a hole was found: *f_start and *f_len then describe the
// rest of the range from the hole on, and the caller owes a blocklet_event_done.
ZrError_t blocklet_check_event(zrnode_t *f_zrp, uint64_t *f_start, int64_t *f_len, int *f_filelocked)
{
    for (;;) {
        {
            ZrSpinHold s(&f_zrp->zr_spinlock);
            // Test and set happen in one lock hold, so one thread at a time gets past this loop.
            if (!(f_zrp->zr_flags2 & ZR_BLOCKLET_CHECK)) {
                f_zrp->zr_flags2 |= ZR_BLOCKLET_CHECK;
                break;
            }
        }
        // Another thread checks: let it finish its mapping without our lock.
        ZR_HOLD(f_zrp);
        // The extra hold keeps the node in place while its lock is dropped. *f_filelocked follows
        // each step, so after a failed reacquire the caller knows it has nothing to unlock. The
        // check bit belongs to the other thread then and is left alone.
        zrRelLock(&f_zrp->zr_rwlock);
        *f_filelocked = 0;
        (void)ZrWait(kCheckWait);
        ZrError_t err = zrAcqReadLock(&f_zrp->zr_rwlock, 0x40);
        ZR_RELE(f_zrp);
        if (err != ZR_OK)
            return err;
        *f_filelocked = 1;
    }
    ZrError_t err = ZR_OK;
    if (*f_len > 0) {
        uint64_t offset = *f_start, end = *f_start + static_cast<uint64_t>(*f_len);
        uint64_t remaining = static_cast<uint64_t>(*f_len);
        while (remaining > 0) {
            zrExtent_t *exp = nullptr;
            // On success the extent is held and zr_resextentlock is taken; both are released below
            // in each pass. On failure neither release is done.
            err = zrMapExtent(f_zrp, offset, remaining, &exp);
            if (err != ZR_OK)
                break;
            // An extent that ends at or before the offset gives 0 here instead of a wrapped
            // difference, and the loop then stops with an error instead of spinning.
            uint64_t in_extent = exp->e_lend > offset ? exp->e_lend - offset : 0;
            uint64_t bytes = remaining < in_extent ? remaining : in_extent;
            bool hole = ZEROFILL_EXTENT(exp);
            if (hole) {
                // The length runs to the end of the request, not of the hole. For a range from 0
                // to 0x10000 and a hole from 0x4000 to 0x8000, the caller gets start 0x4000 and
                // length 0xc000.
                uint64_t start = offset > exp->e_lstart ? offset : exp->e_lstart;
                *f_start = start;
                *f_len = static_cast<int64_t>(end - start);
                err = ZR_ENOENT;
            }
            ExtentRele(f_zrp, exp);
            zrRelLock(&f_zrp->zr_resextentlock);
            if (hole)
                break;
            if (bytes == 0) {
                err = ZR_EGENERIC;      // an extent that does not hold its offset
                break;
            }
            offset += bytes;
            remaining -= bytes;
        }
    }
    // Without a hole no event follows, so the bit is given back here, after errors as well.
    if (err != ZR_ENOENT)
        blocklet_event_done(f_zrp);
    ZRTRACE(rw_log, 0x4, "blocklet_check_event zrp 0x%p error %d", static_cast<void *>(f_zrp), err);
    return err;
}

// Wakes nobody: a waiting thread sees the cleared bit at its next look, after its kCheckWait
// pause.
void blocklet_event_done(zrnode_t *f_zrp)
{
    ZrSpinHold s(&f_zrp->zr_spinlock);
    f_zrp->zr_flags2 &= ~ZR_BLOCKLET_CHECK;
}

ZrError_t ExtApiSetIngestParamCmd(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return traced("ExtApiSetIngestParamCmd", f_zrp, [&] { return set_ingest(f_zrp, f_arg); });
}

ZrError_t ExtApiSetFenceposts(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return traced("ExtApiSetFenceposts", f_zrp, [&] { return set_fenceposts(f_zrp, f_arg); });
}

ZrError_t ExtApiSetExternalRepCmd(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return traced("ExtApiSetExternalRepCmd", f_zrp, [&] { return set_extrep(f_zrp, f_arg); });
}

ZrError_t ExtApiGetExternalRepCmd(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return traced("ExtApiGetExternalRepCmd", f_zrp, [&] { return get_extrep(f_zrp, f_arg); });
}

ZrError_t ExtApiRmExternalRepCmd(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return traced("ExtApiRmExternalRepCmd", f_zrp, [&] { return rm_extrep(f_zrp, f_arg); });
}

ZrError_t run_Event_Cmd(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    // Does not go through traced, because event_cmd writes its own trace lines.
    return event_cmd(f_zrp, f_arg);
}
