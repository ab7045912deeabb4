// Per-file data-management requests on a file's data-management state and
// data: its event list and managed region (both kept in the node's DM
// word), reads and writes that leave no trace, and hole probing and
// punching.
#include "client/dmiglib/dmig.h"
#include "client/dmiglib/dmigpriv.h"

#include "client/net/fsmcom.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"

// Serves per-file requests that read or change a node's DM word, probe or punch holes, and move
// data with ZR_IOF_INVIS. The word and hole requests run through file_request, which checks the
// caller, holds the node's lock and stages the user's record before the request's own body runs.
// The event list and the managed region are different bits of the same word, zr_attr.events, so
// changes go through change_word, which builds the new word under the spin lock and flushes it
// afterwards. Invisible reads and writes use invisible_io instead and need the node's lock already
// held by the caller.
extern ModuleLogInfo_t dmig_log;

namespace {
using namespace dmigpriv;
const char zr_srcfile[] = "client/dmiglib/dmigregion";

// The region bits 0x70000 are part of this mask but not of kDirEvents. A file's set request may
// therefore name them, and dmig_set_eventlist_fcntl leaves their stored values alone.
constexpr uint32_t kFileEvents = 0x7C9F0000u;
constexpr uint32_t kDirEvents = 0x5C18FFA0u;
constexpr uint32_t kRegionBits = 0x70000u;      // read, write and truncate
// Moves a region's three flag bits to their place in the DM word: flags 5 become 0x50000.
constexpr uint32_t kRegionShift = 16;
constexpr uint32_t kTypeRegular = 1, kTypeDir = 2, kTypeInvisOk = 9;
constexpr uint32_t kIofSync = 0x2u;              // with ZR_IOF_INVIS: the synchronous write
constexpr int kRevalidate = 512;

// dm_get_region / dm_set_region and dm_region.
enum {
    // The get and set records have the same size but not the same layout: offset 12 is the element
    // count in the get record and the exact flag in the set record.
    DM_REGION_REC_SIZE = 24, DM_GR_NELEM = 12, DM_GR_REGBUFP = 16, DM_SR_NELEM = 8, DM_SR_EXACTFLAG = 12,
    DM_SR_REGBUFP = 16, DM_REGION_SIZE = 24, DM_RG_OFFSET = 0, DM_RG_SIZE = 8, DM_RG_FLAGS = 16,
};

void *uaddr(const Staging &r, size_t f_off)
{
    // The result is an address in the caller's space. It may be handed to the user copy routines
    // or to a user-space uio, but not dereferenced here.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(DmGet64(r.p, r.size, f_off)));
}

// Returns a snapshot that may be out of date once the spin lock is released. A change must
// therefore start from the old word that change_word passes in.
uint32_t dm_word(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint32_t w = f_zrp->zr_attr.events;
    NodeUnspin(f_zrp, fl);
    return w;
}

// Stores a new DM word built from the old one; a change is marked and
// flushed to the manager after the spin lock goes.
template <typename Make> ZrError_t change_word(zrnode_t *f_zrp, Make f_make)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // The callback runs with the spin lock held, so it must be a short computation that does not
    // sleep.
    uint32_t old = f_zrp->zr_attr.events, w = f_make(old);
    bool changed = w != old;
    if (changed) {
        f_zrp->zr_attr.events = w;
        f_zrp->zr_flags |= ZR_EVENTS_DIRTY;
    }
    NodeUnspin(f_zrp, fl);
    ZRTRACE(dmig_log, 0x4, "dmig DM word 0x%x -> 0x%x\n", old, w);
    // An unchanged word costs no manager round trip. When the flush fails, its error is returned
    // and the new word stays in the node, still marked dirty.
    return changed ? FlushAttrs(f_zrp, kFlushDmig) : ZR_OK;
}

uint32_t file_type(zrnode_t *f_zrp) { return f_zrp->zr_attr.filetype; }

// The first checks of a changing request: root, read-only, the node's lock.
ZrError_t changing(zrnode_t *f_zrp)
{
    // Root is tested first, so another user gets ZR_EPERM even on a read-only mount.
    if (!is_root())
        return ZR_EPERM;
    return read_only(f_zrp) ? ZR_EROFS : ZR_OK;
}

uint64_t block_size(zrnode_t *f_zrp)
{
    uint32_t bs = f_zrp->zr_mi->mi_attr.fsblocksize;
    // The fallback keeps the value nonzero, as the hole requests divide by it.
    return bs != 0 ? bs : 4096;
}

uint64_t file_size(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    NodeUnspin(f_zrp, fl);
    return size;
}

// The frame of a request on the DM word or on holes: the caller checks,
// the node's lock, the caller's record staged; then the body.
template <typename Body>
ZrError_t file_request(zrnode_t *f_zrp, void *f_ubuf, uint32_t f_size, int f_vmode, struct _ZrCred *f_cred,
                       int f_locked, bool f_changes, Body f_body)
{
    // Permission is settled before the lock is taken or the user's memory is read.
    ZrError_t err = f_changes ? changing(f_zrp) : (is_root() ? ZR_OK : ZR_EPERM);
    if (err != ZR_OK)
        return err;
    // Lives until the body has returned, so flushes and manager calls made by the body run under
    // the node's lock. The record is declared later and is thus freed before the lock is released.
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    Staging r(f_size);
    if ((err = r.in(f_ubuf, r.size)) != ZR_OK)
        return err;
    return f_body(r);
}

} // namespace

ZrError_t dmig_get_eventlist_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_GET_EVENTLIST_SIZE, f_vmode, f_cred, f_locked, false, [&](Staging &r) -> ZrError_t {
        uint32_t nelem = DmGet32(r.p, r.size, DM_GE_NELEM);
        // A larger count is cut, not refused, and the count used is written back for the caller.
        if (nelem > DM_EVENT_MAX)
            nelem = DM_EVENT_MAX;
        DmPut32(r.p, r.size, DM_GE_NELEM, nelem);
        DmPut64(r.p, r.size, DM_GE_EVENTSET, dm_word(f_zrp) & DmEventsBelow(nelem));
        return r.out(f_ubuf);
    });
}

ZrError_t dmig_set_eventlist_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_SET_EVENTLIST_SIZE, f_vmode, f_cred, f_locked, true, [&](Staging &r) -> ZrError_t {
        uint32_t maxevent = DmGet32(r.p, r.size, DM_SE_MAXEVENT);
        if (maxevent < 1 || maxevent > DM_EVENT_MAX)
            return ZR_EINVAL;
        uint64_t below = DmEventsBelow(maxevent);
        uint64_t set = DmGet64(r.p, r.size, DM_SE_EVENTSET) & below;
        uint32_t allowed = file_type(f_zrp) == kTypeDir ? kDirEvents : kFileEvents;
        // The mask is widened before it is inverted. Inverted as 32 bits, it would let events 32
        // and up pass unnoticed and the later cast would drop them.
        if ((set & ~uint64_t{allowed}) != 0)
            return ZR_EINVAL;
        // The region bits and the events at or above maxevent keep their values.
        uint32_t eff = static_cast<uint32_t>(below) & ~kRegionBits;
        // With maxevent 24, eff is 0xF8FFFF. An old word of 0x50000 and a set of 0x100000 then
        // give 0x150000, with the region bits kept.
        return change_word(f_zrp, [&](uint32_t old) { return (static_cast<uint32_t>(set) & eff) | (old & ~eff); });
    });
}

ZrError_t dmig_update_eventlist_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                      int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_UPDATE_EVENTLIST_SIZE, f_vmode, f_cred, f_locked, true, [&](Staging &r) -> ZrError_t {
        uint32_t maxevent = DmGet32(r.p, r.size, DM_UE_MAXEVENT);
        if (maxevent < 1 || maxevent > DM_EVENT_MAX)
            return ZR_EINVAL;
        uint64_t mask = DmEventsBelow(maxevent);
        uint64_t set = DmGet64(r.p, r.size, DM_UE_TO_SET), clear = DmGet64(r.p, r.size, DM_UE_TO_CLEAR);
        if (file_type(f_zrp) == kTypeDir) {
            if (((set | clear) & mask & ~uint64_t{kDirEvents}) != 0)
                return ZR_EINVAL;
        } else if ((set & mask & ~uint64_t{kFileEvents}) != 0) {
            return ZR_EINVAL;
        }
        // Both sets are applied in one step under the spin lock, so a reader of the word does not
        // see the clearing without the setting.
        return change_word(f_zrp, [&](uint32_t old) {
            return static_cast<uint32_t>(set | (old & ~clear & mask));
        });
    });
}

ZrError_t dmig_set_region_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_REGION_REC_SIZE, f_vmode, f_cred, f_locked, true, [&](Staging &r) -> ZrError_t {
        ZrError_t err;
        uint32_t nelem = DmGet32(r.p, r.size, DM_SR_NELEM);
        if (nelem > 1)
            return ZR_E2BIG;
        // These defaults serve a request with no element: the region is removed and the result
        // counts as exact.
        uint32_t bits = 0, exact = 1;
        if (nelem == 1) {
            Staging rg(DM_REGION_SIZE);
            if ((err = rg.in(uaddr(r, DM_SR_REGBUFP), rg.size)) != ZR_OK)
                return err;
            uint32_t flags = DmGet32(rg.p, rg.size, DM_RG_FLAGS);
            // The word has three bits for the region's flags. A larger value would spill into the
            // event bits above them after the shift.
            if (flags > 7)
                return ZR_EINVAL;
            bits = flags << kRegionShift;
            // The one region covers the whole file: a narrower one is not exact.
            if (DmGet64(rg.p, rg.size, DM_RG_OFFSET) != 0 || DmGet64(rg.p, rg.size, DM_RG_SIZE) != 0)
                exact = 0;
        }
        // Replaces the region bits and keeps the event bits, the reverse of what
        // dmig_set_eventlist_fcntl does.
        err = change_word(f_zrp, [&](uint32_t old) { return bits | (old & ~kRegionBits); });
        if (err != ZR_OK)
            return err;
        // The word is already changed by now, so ZR_EFAULT from the copy out does not mean that
        // the region stayed as it was.
        DmPut32(r.p, r.size, DM_SR_EXACTFLAG, exact);
        return r.out(f_ubuf);
    });
}

ZrError_t dmig_get_region_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_REGION_REC_SIZE, f_vmode, f_cred, f_locked, false, [&](Staging &r) -> ZrError_t {
        ZrError_t err;
        uint32_t flags = (dm_word(f_zrp) & kRegionBits) >> kRegionShift;
        // The caller's room is read before the same field is overwritten with the count.
        uint32_t room = DmGet32(r.p, r.size, DM_GR_NELEM), count = flags != 0 ? 1 : 0;
        DmPut32(r.p, r.size, DM_GR_NELEM, count);
        // The count goes out before the room is judged. With flags set and room 0, the caller gets
        // ZR_E2BIG and finds a count of 1 to retry with.
        if ((err = r.out(f_ubuf)) != ZR_OK)
            return err;
        if (room < count)
            return ZR_E2BIG;
        if (count == 0)
            return ZR_OK;
        // Offset and size stay 0, the form that dmig_set_region_fcntl takes as the whole file.
        uint8_t rg[DM_REGION_SIZE] = {};
        DmPut32(rg, sizeof rg, DM_RG_FLAGS, flags);
        return linuxif_copy_to_user(uaddr(r, DM_GR_REGBUFP), rg, sizeof rg) != 0 ? ZR_EFAULT : ZR_OK;
    });
}

ZrError_t dmig_probe_hole_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_PROBE_HOLE_SIZE, f_vmode, f_cred, f_locked, false, [&](Staging &r) -> ZrError_t {
        uint64_t off = DmGet64(r.p, r.size, DM_PRH_OFFSET), bs = block_size(f_zrp);
        if (off > file_size(f_zrp))
            return ZR_E2BIG;
        // Rounds up to a block boundary: offset 5000 with 4096-byte blocks gives 8192. An offset
        // already on a boundary is unchanged.
        DmPut64(r.p, r.size, DM_PRH_OFFSET, (off + bs - 1) / bs * bs);
        DmPut64(r.p, r.size, DM_PRH_LENGTH, 0);
        return r.out(f_ubuf);
    });
}

ZrError_t dmig_punch_hole_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    return file_request(f_zrp, f_ubuf, DM_PROBE_HOLE_SIZE, f_vmode, f_cred, f_locked, true, [&](Staging &r) -> ZrError_t {
        ZrError_t err;
        uint64_t off = DmGet64(r.p, r.size, DM_PRH_OFFSET), len = DmGet64(r.p, r.size, DM_PRH_LENGTH);
        if (off > file_size(f_zrp))
            return ZR_E2BIG;
        // The start must lie on a block boundary. It is refused rather than rounded, and
        // dmig_probe_hole_fcntl gives a suitable offset.
        if (off % block_size(f_zrp) != 0)
            return ZR_EAGAIN;
        // A range that wraps names no part of the file.
        if (len != 0 && off + len - 1 < off)
            return ZR_EINVAL;
        // The end is inclusive: offset 8192 with length 4096 ends at 12287. A length of 0 is
        // passed on as end 0.
        PunchHole_t ph{off, len != 0 ? off + len - 1 : 0};
        (void)RelAllExtents(f_zrp, 0);
        FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
        bool interrupted = false;
        do
            err = FsmPunchHole(fc, f_zrp, &ph);
        while (ZrNsResend(err, true, &interrupted));
        // An interrupted request returns here, before the size and the file system figures are
        // refreshed.
        if (interrupted)
            return ZR_EINTR;
        ZRTRACE(dmig_log, 0x2, "dmig punch hole 0x%llx-0x%llx: %d\n", static_cast<unsigned long long>(ph.p_byte_start),
                static_cast<unsigned long long>(ph.p_byte_end), static_cast<int>(err));
        if (err != ZR_OK)
            return err;
        // Both refreshes run even if the first fails, and the first error is the one returned.
        err = GetFsmSize(f_zrp);
        ZrError_t serr = ZrStatVfs(f_zrp->zr_mi, 1);
        return err != ZR_OK ? err : serr;
    });
}

namespace {

// One invisible transfer: restarted with a fresh description of the caller's
// buffer while the data path answers ZR_EAGAIN and the node's attributes can
// be revalidated.
ZrError_t invisible_io(zrnode_t *f_zrp, void *f_ubuf, int f_write, struct _ZrCred *f_cred, int f_locked)
{
    // The transfer passes this lock on to the data path, so a call without it is treated as a
    // programming error and panics.
    if (!f_locked)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "*filelocked != 0");
    Staging r(DM_READ_INVIS_SIZE);
    ZrError_t err = r.in(f_ubuf, r.size);
    if (err != ZR_OK)
        return err;
    int64_t off = static_cast<int64_t>(DmGet64(r.p, r.size, DM_RW_OFFSET));
    uint64_t len = DmGet64(r.p, r.size, DM_RW_LENGTH);
    uint32_t type = file_type(f_zrp);
    if (off < 0 || (type != kTypeRegular && type != kTypeInvisOk))
        return ZR_EINVAL;
    // A range that wraps, or one no transfer length can carry.
    if (len > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(off))
        return ZR_EINVAL;
    // An empty read is refused, while an empty write goes on to the data path.
    if (!f_write && len == 0)
        return ZR_ENOBUFS;
    void *buf = uaddr(r, DM_RW_BUFP);
    uint32_t ioflags = ZR_IOF_INVIS;
    // Passed by address because the calls below can give the lock up, so it must be tested again
    // after them.
    int filelocked = 1;
    if (f_write) {
        if (DmGet32(r.p, r.size, DM_RW_FLAGS) & 1)
            ioflags |= kIofSync;
        // The outcome is just logged, and the write goes on either way.
        if (off == 0 && VerifyAlloc(f_zrp, 0, len, 0, 0, nullptr, nullptr, 0x4000) != ZR_OK)
            sLog(4, "Detected retrieve to non-preallocated file\n");
        if ((err = iostart(f_zrp, WRITE_ACCESS, &filelocked)) != ZR_OK)
            return err;
    }
    uint64_t done = 0;
    for (;;) {
        // Each attempt starts again at the original offset with the full length, so done holds the
        // last attempt's count and not a sum.
        zr_uio_t *uio = zr_uio_allocate_one(UIO_USERSPACE, f_write ? UIO_WRITE : UIO_READ,
                                            static_cast<uint64_t>(off), buf, len);
        if (uio == nullptr) {
            err = ZR_ENOMEM;
            break;
        }
        err = rwzrp(f_zrp, uio, f_write ? 1 : 0, 0, ioflags, f_cred, &filelocked, nullptr);
        // The residue must be read before the uio is freed.
        done = len - static_cast<uint64_t>(uio->uio_resid);
        zr_uio_free(uio);
        // Another attempt needs the node's lock, so ZR_EAGAIN with the lock lost ends the loop and
        // is returned.
        if (err != ZR_EAGAIN || !filelocked)
            break;
        ZrError_t e = CheckZrattrCached(f_zrp, f_cred, kRevalidate, &filelocked);
        if (e != ZR_OK) {
            err = e;
            break;
        }
    }
    // Pairs with iostart above. Failures inside the loop break out instead of returning so that
    // this call and the relocking below still run.
    if (f_write)
        ioend(f_zrp, WRITE_ACCESS, filelocked);
    // The caller keeps the node's lock across the request.
    if (!filelocked)
        (void)zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
    // An interrupted transfer that moved some bytes counts as a short success: 4096 of 65536 bytes
    // gives ZR_OK with length 4096.
    if (err == ZR_EINTR && done > 0)
        err = ZR_OK;
    ZRTRACE(dmig_log, 0x2, "dmig invisible %s: %llu of %llu bytes, error %d\n", f_write ? "write" : "read",
            static_cast<unsigned long long>(done), static_cast<unsigned long long>(len), static_cast<int>(err));
    if (err != ZR_OK)
        return err;
    DmPut64(r.p, r.size, DM_RW_LENGTH, done);
    return r.out(f_ubuf);
}

} // namespace

ZrError_t dmig_read_invis_fcntl(zrnode_t *f_zrp, void *f_ubuf, int, struct _ZrCred *f_cred, int f_locked)
{
    // A read-only mount is no obstacle to a read, so root is the one condition tested here.
    if (!is_root())
        return ZR_EPERM;
    return invisible_io(f_zrp, f_ubuf, 0, f_cred, f_locked);
}

ZrError_t dmig_write_invis_fcntl(zrnode_t *f_zrp, void *f_ubuf, int, struct _ZrCred *f_cred, int f_locked)
{
    // A write also changes the file, so a read-only mount is refused before the record is copied
    // in.
    ZrError_t err = changing(f_zrp);
    if (err != ZR_OK)
        return err;
    return invisible_io(f_zrp, f_ubuf, 1, f_cred, f_locked);
}
