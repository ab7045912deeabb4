// Per-file requests that exchange allocation between two files without
// copying data: the manager rewires the extents, the client drops what it
// had cached of them.
#include "client/net/fsmextvops.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrrw.h"

// Handles the swap and move requests by checking the caller, having the manager rewire the extents
// and then bringing the cached nodes into line. The two swaps share one permission rule for the
// caller's file and a second one for the file named by handle, judged on attributes asked of the
// manager. The move instead wants root and both files open for writing, and it keeps a second
// node, found by handle, until its last lines. Open counts, sizes and block counts are read or set
// under the node spinlock, which is released before a manager call.
extern ModuleLogInfo_t extapi_log;

namespace {
constexpr uint32_t MR_APPEND = 0x2;


// The flag word is shared, so setting one bit is a read-modify-write that needs the node spinlock;
// without it a concurrent change to another bit could be lost.
void mark_stale(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags2 |= ZR_ATTRS_STALE;
    NodeUnspin(f_zrp, fl);
}

void stamp_mtime(zrnode_t *f_zrp)
{
    if (UpdateTimestamps(f_zrp, ZR_AT_MTIME))
        QueueDirty(f_zrp);
}

// Buffers and extents both have to go: after a rewiring, a kept extent would still map file
// offsets to blocks that may now belong to the other file.
void drop_cached(zrnode_t *f_zrp)
{
    zrRemoveBufs(f_zrp, 1);
    (void)RelAllExtents(f_zrp, 0);
}

// The count and the write bit are read in one hold of the spinlock, so they belong together, but
// the answer can be out of date once the lock is released.
bool open_for_writing(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    bool w = f_zrp->zr_opencnt > 0 && (f_zrp->zr_flags2 & ZR_WRITE_OPEN);
    NodeUnspin(f_zrp, fl);
    return w;
}

// The same rule for the other file of a swap, on its attributes as the
// manager has them: a caller may not trade away the blocks of a file it
// could not swap from that file's side.
ZrError_t other_file_right(MountInfo_t *f_mi, ZrCookie_t f_cookie)
{
    VopGetattrV4D_t a;
    linuxif_memset(&a, 0, sizeof a);
    ZrError_t err = ExtApiRetry(0, [&] { return FsmGetAttr(f_mi->mi_fsmcon, f_cookie, &a, FSM_PENDOK, 0); });
    if (err != ZR_OK)
        return err;
    uint32_t uid = linuxif_get_fsuid();
    if (uid != a.uid && !(uid == 0 && ExtApiGlobalSuperuser(f_mi)))
        return ZR_EPERM;
    return ZR_OK;
}

} // namespace

// The swap requests' rule: the file's owner, or the superuser where the
// file system allows it; with f_check_opens, the caller's must be the only
// open of the file.
ZrError_t ExtApiSwapExtents_permcheck(zrnode_t *f_zrp, ZrCred_t *, int f_check_opens)
{
    uint32_t uid = linuxif_get_fsuid();
    if (uid != f_zrp->zr_attr.uid && !(uid == 0 && ExtApiGlobalSuperuser(f_zrp->zr_mi)))
        return ZR_EPERM;
    if (f_check_opens) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        int32_t opens = f_zrp->zr_opencnt;
        NodeUnspin(f_zrp, fl);
        // The caller's own open accounts for the 1. A second open makes it 2 and gives ZR_EBUSY.
        if (opens != 1) {
            ZRTRACE(extapi_log, 0x4, "ExtApiSwapExtents_permcheck: opencnt is %d, expected 1, returning VOP_EBUSY\n",
                    opens);
            return ZR_EBUSY;
        }
    }
    return ZR_OK;
}

ZrError_t ExtApiSwapExtents(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    ZrError_t err = ExtApiSwapExtents_permcheck(f_zrp, f_credp, 1);
    if (err != ZR_OK)
        return err;
    SwapExtReq_t q;
    err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err == ZR_OK)
        err = other_file_right(f_zrp->zr_mi, q.sq_targhandle);
    if (err != ZR_OK)
        return err;
    uint64_t nblks = 0;
    uint32_t uid = linuxif_get_fsuid(), gid = linuxif_get_fsgid();
    err = ExtApiRetry(1, [&] { return FsmSwapExtents(f_zrp, q.sq_targhandle, q.sq_msec, uid, gid, &nblks); });
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        // Only success touches the node. The new block count and the stale mark are set in one
        // hold of the spinlock, so nobody taking that lock sees the count without the mark.
        f_zrp->zr_attr.blocks = nblks;
        f_zrp->zr_flags2 |= ZR_ATTRS_STALE;
        NodeUnspin(f_zrp, fl);
    }
    return err;
}

ZrError_t ExtApiSwapRange(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    SwapRangeReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err != ZR_OK)
        return err;
    SwapRangeReq_t q = r.req;
    // Bit 0 of the request's flags asks for the sole-open test; without it other opens are
    // tolerated.
    err = ExtApiSwapExtents_permcheck(f_zrp, f_credp, (q.sr_flags & 0x1) ? 1 : 0);
    if (err == ZR_OK)
        err = other_file_right(f_zrp->zr_mi, q.sr_srchandle);
    if (err != ZR_OK)
        return err;
    drop_cached(f_zrp);
    err = iostart(f_zrp, WRITE_ACCESS, f_filelocked);
    if (err != ZR_OK)
        return err;
    uint64_t next = 0, nblks = 0;
    uint32_t uid = linuxif_get_fsuid(), gid = linuxif_get_fsgid();
    err = ExtApiRetry(1, [&] {
        return FsmSwapRange(f_zrp, q.sr_srchandle, q.sr_froffset, q.sr_length, q.sr_msec, q.sr_flags, uid, gid, &next,
                            &nblks);
    });
    // Runs before err is looked at, so a failed swap also ends the I/O that iostart began. The
    // lock flag is read here because iostart was given its address and may have changed it.
    ioend(f_zrp, WRITE_ACCESS, *f_filelocked);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_attr.blocks = nblks;
    NodeUnspin(f_zrp, fl);
    ZRTRACE(extapi_log, 0x4, "ExtApiSwapRange zrp 0x%p next_offset/0x%llx", static_cast<void *>(f_zrp),
            static_cast<unsigned long long>(next));
    SwapRangeReply_t out = {next};
    return ExtApiCopyOut(f_arg, &out, sizeof out);
}

namespace {

// The request's ranges against both files (block mask m): 11 for any that
// does not hold.
ZrError_t check_move(const MoveRangeReq_t &f_q, uint64_t f_mask, uint64_t f_srcsize, uint64_t f_tgtsize)
{
    bool append = (f_q.mr_flags & MR_APPEND) != 0;
    // The sum can wrap: offset 2^64 - 4096 with length 8192 ends at 4096, below its start. The
    // later comparisons with the source size rely on this having been refused.
    uint64_t end = f_q.mr_source_froffset + f_q.mr_length;
    if (end < f_q.mr_source_froffset)
        return ZR_EINVAL;
    if (!append && ((f_q.mr_source_froffset & f_mask) || f_q.mr_source_froffset >= f_srcsize))
        return ZR_EINVAL;
    if (f_q.mr_target_froffset & f_mask)
        return ZR_EINVAL;
    // An append must start exactly at the target's end, which the test above also requires to be
    // block aligned, but its length may be odd. With mask 4095, source size 5000 and target size
    // 8192, moving 5000 bytes from 0 to 8192 passes; without the append flag it fails, since 5000
    // & 4095 is 904.
    if (append && (f_q.mr_target_froffset != f_tgtsize || end > f_srcsize))
        return ZR_EINVAL;
    if (!append && ((f_q.mr_length & f_mask) || end > f_srcsize))
        return ZR_EINVAL;
    if (f_q.mr_source_msec.tv_sec || f_q.mr_source_msec.tv_nsec || f_q.mr_target_msec.tv_sec ||
        f_q.mr_target_msec.tv_nsec)
        return ZR_EINVAL;
    if (f_q.mr_flags & ~MR_APPEND)
        return ZR_EINVAL;
    return ZR_OK;
}

} // namespace

ZrError_t ExtApiMoveRange(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *f_srclocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    MoveRangeReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err != ZR_OK) {
        ZRTRACE(extapi_log, 0x4, "ExtApiMoveRange: EFAULT!");
        return err;
    }
    MoveRangeReq_t q = r.req;
    if (!ExtApiGlobalSuperuser(mi)) {
        ZRTRACE(extapi_log, 0x4, "ExtApiMoveRange: EPERM - GlobalSuperUser disabled!");
        return ZR_EPERM;
    }
    uint32_t uid = linuxif_get_fsuid(), gid = linuxif_get_fsgid();
    if (uid != 0) {
        ZRTRACE(extapi_log, 0x4, "ExtApiMoveRange: EPERM - cr_uid = %d (non-root)", uid);
        return ZR_EPERM;
    }
    if (!open_for_writing(f_zrp))
        return ZR_EBADF;
    if (q.mr_targhandle == 0)
        return ZR_EINVAL;
    zrnode_t *tzrp = nullptr;
    int tlocked = 0;
    // Both lock flags are passed by address, so the lock state must be read from them afterwards.
    // Once this has succeeded, failures go through err to the end of the function, where the
    // target's lock is given back; an early return would leak it.
    err = zrFindSecondZrp(mi, f_zrp, f_srclocked, q.mr_targhandle, &tlocked, &tzrp);
    if (err != ZR_OK)
        return err;
    if (!open_for_writing(tzrp))
        err = ZR_EBADF;
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        uint64_t srcsize = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        NodeSpin(tzrp, &fl);
        uint64_t tgtsize = tzrp->zr_attr.size;
        NodeUnspin(tzrp, fl);
        err = check_move(q, mi->mi_fsbmask, srcsize, tgtsize);
    }
    if (err == ZR_OK) {
        drop_cached(f_zrp);
        drop_cached(tzrp);
        VopGetattrV4D_t sattr, tattr;
        linuxif_memset(&sattr, 0, sizeof sattr);
        linuxif_memset(&tattr, 0, sizeof tattr);
        uint64_t next = 0;
        err = ExtApiRetry(0, [&] {
            return FsmMoveRange(f_zrp, q.mr_targhandle, q.mr_source_froffset, q.mr_target_froffset, q.mr_length,
                                q.mr_source_msec, q.mr_target_msec, q.mr_flags, uid, gid, &next, &sattr, &tattr);
        });
        // An error does not prove that nothing moved, so both files get a new mtime and have their
        // cached attributes marked stale.
        if (err != ZR_OK) {
            stamp_mtime(f_zrp);
            stamp_mtime(tzrp);
            mark_stale(f_zrp);
            mark_stale(tzrp);
        } else {
            // The records were zeroed before the call, so a sequence number of 0 means no
            // attributes came back and there is nothing to apply.
            if (sattr.seqno != 0)
                NodeChange(f_zrp, sattr.seqno, 0x8A0, &sattr, 0, f_srclocked, 0);
            // An append passes the bits 0x4008 on top of the 0x8A0 used otherwise.
            if (tattr.seqno != 0)
                NodeChange(tzrp, tattr.seqno, (q.mr_flags & MR_APPEND) ? 0x48A8 : 0x8A0, &tattr, 0, &tlocked, 0);
            if (*f_srclocked)
                stamp_mtime(f_zrp);
            if (tlocked)
                stamp_mtime(tzrp);
            MoveRangeReply_t out = {next};
            err = ExtApiCopyOut(f_arg, &out, sizeof out);
        }
    }
    // The target is kept by its lock alone (the search gives back its hold).
    if (tlocked)
        zrRelLock(&tzrp->zr_rwlock);
    return err;
}
