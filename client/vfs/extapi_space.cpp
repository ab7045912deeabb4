// Per-file requests about a file's allocation: preallocation, making sure a
// range is allocated, loading a range's extents, finding allocated data,
// listing extents, freeing a range, and the perfect-fit status. Requests
// that change the allocation drop the node's cached buffers and extents
// first, so that no stale mapping of the changed range survives.
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrphysloc.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"

// Turns each request's record at f_arg into work on one node. The handlers copy the request in, do
// the job through the manager or the node's extent code, and write any reply over the same
// address. Inside, extents are counted in blocks of 1 << mi_fsbbits bytes, while callers deal in
// bytes, so extent_out converts on the way out. The node's flags, size and block count are touched
// under its spinlock, and the mount's free count under the mount's own. Handlers that allocate or
// free space first write a zeroed reply, so a bad address fails before the file is changed.
extern ModuleLogInfo_t extapi_log;

namespace {

// aq_flags of F_ALLOCSPACE.
constexpr uint32_t AQ_RETURN_EXTENT = 0x2, AQ_AFFINITY = 0x8;


// Converts an extent from blocks to bytes. e_pendblk names the last block itself, so the end is
// that block's last byte: with 18 block bits, physical blocks 2 to 3 give base 524288 and end
// 1048575.
void extent_out(MountInfo_t *f_mi, const zrExtent_t *f_e, ZrExternalExtent_t *f_x)
{
    uint32_t s = f_mi->mi_fsbbits;
    uint64_t b = uint64_t{1} << s;
    f_x->ex_frbase = f_e->e_lblk << s;
    f_x->ex_base = f_e->e_pbaseblk << s;
    f_x->ex_end = (f_e->e_pendblk << s) + b - 1;
    f_x->ex_sg = EXT_PG_ORDINAL(f_e->e_partgroup);
    f_x->ex_depth = EXT_PG_DEPTH(f_e->e_partgroup);
}

// Samples the flag under the spinlock. The lock is released before the return, so the answer
// describes that moment and must be read again under the lock where it matters.
bool concurrent(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    bool c = (f_zrp->zr_flags & ZR_CONCWRITE) != 0;
    NodeUnspin(f_zrp, fl);
    return c;
}

} // namespace

ZrError_t ExtApiAllocSpace(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    AllocSpaceReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    AllocSpaceReply_t r = {0, 0};
    // Writes zeros before anything is allocated: an address that cannot be written ends the
    // request here, and a later failure leaves the caller zeros in place of its own request bytes.
    if (err == ZR_OK)
        err = ExtApiCopyOut(f_arg, &r, sizeof r);
    if (err != ZR_OK)
        return err;
    // These two request bits exclude each other, and the pair is refused before any cached state
    // is dropped.
    if ((q.aq_flags & 0x10) && (q.aq_flags & 0x40))
        return ZR_EINVAL;
    // Splits the request bits over the two flag words the manager takes. For example aq_flags
    // 0x2A, which is 0x2, 0x8 and 0x20, gives ctl 0x6 and alloc 0x8. Bits without a row are
    // ignored.
    static const struct {
        uint32_t api;
        uint16_t ctl, alloc;
    } kMap[] = {{0x1, 0x1, 0}, {AQ_RETURN_EXTENT, 0x4, 0}, {0x4, 0, 0x4}, {AQ_AFFINITY, 0x2, 0},
                {0x10, 0x10, 0}, {0x20, 0, 0x8}, {0x40, 0, 0x2}};
    uint16_t ctl = 0, alloc = 0;
    for (const auto &m : kMap)
        if (q.aq_flags & m.api) {
            ctl |= m.ctl;
            alloc |= m.alloc;
        }
    // The key counts only with its flag; otherwise zero is sent, whatever the caller left in the
    // field.
    uint64_t key = (q.aq_flags & AQ_AFFINITY) ? q.aq_affinitykey : 0;
    uint64_t oldsize = 0;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // A locally changed size the manager may not know yet goes along as oldsize, with ctl bit 0x8
    // marking it as filled in. Under concurrent write the local size is not sent, and oldsize
    // stays 0.
    if ((f_zrp->zr_flags & (ZR_CONCWRITE | ZR_SIZE_DIRTY)) == ZR_SIZE_DIRTY) {
        oldsize = f_zrp->zr_attr.size;
        ctl |= 0x8;
    }
    NodeUnspin(f_zrp, fl);
    // A node in concurrent write keeps its buffers and extents here; for other nodes both are
    // dropped before the manager is asked.
    if (!concurrent(f_zrp)) {
        zrRemoveBufs(f_zrp, 1);
        (void)RelAllExtents(f_zrp, 0);
    }
    uint64_t size = q.aq_size, offset = q.aq_offset, allocd = 0, nblks = 0, fsfree = 0;
    zrExtent_t ext;
    linuxif_memset(&ext, 0, sizeof ext);
    err = ExtApiRetry(1, [&] {
        // The call gets size and offset by pointer and may overwrite them, so each attempt starts
        // again from the request's values.
        size = q.aq_size;
        offset = q.aq_offset;
        return FsmAllocSpaceApi(f_zrp, &size, &allocd, &offset, key, alloc, ctl,
                                (ctl & 0x4) ? &ext : nullptr, oldsize, &nblks, &fsfree, f_credp);
    });
    if (err == ZR_OK) {
        NodeSpin(f_zrp, &fl);
        // Under concurrent write the cached size may already have moved past the reply. With 8 MiB
        // cached and 4 MiB answered, size, block count and dirty flag all stay as they are;
        // otherwise the three are updated together.
        if (!((f_zrp->zr_flags & ZR_CONCWRITE) && f_zrp->zr_attr.size >= size)) {
            f_zrp->zr_flags &= ~ZR_SIZE_DIRTY;
            f_zrp->zr_attr.size = size;
            f_zrp->zr_attr.blocks = nblks;
        }
        NodeUnspin(f_zrp, fl);
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        mi->mi_attr.blocks_free = fsfree;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        if (ctl & 0x4) {
            // The returned extent is added only if the node has none at that offset already. A
            // found extent comes back held, so it has to be released here.
            zrExtent_t *have = nullptr;
            if (FindHoldExtent(f_zrp, offset, ZR_IO_WRITE, LOCK_FREE, &have, nullptr, nullptr, 0) == ZR_OK) {
                ZRTRACE(extapi_log, 0x4, "ExtApiAllocSpace zrp 0x%p offset 0x%llx exists", static_cast<void *>(f_zrp),
                        static_cast<unsigned long long>(offset));
                ExtentRele(f_zrp, have);
            } else {
                (void)AddExtent(f_zrp, &ext, nullptr, ZR_IO_WRITE);
            }
        }
        r.ar_size = allocd;
        r.ar_offset = offset;
    }
    // The reply goes out on failure too, still zero, and the allocation's error takes precedence
    // over a copy error.
    ZrError_t cerr = ExtApiCopyOut(f_arg, &r, sizeof r);
    return err != ZR_OK ? err : cerr;
}

ZrError_t ExtApiVerifyAlloc(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    VerifyAllocReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    // A size of zero succeeds without doing anything.
    if (err != ZR_OK || q.vq_size == 0)
        return err;
    uint32_t flags = ExtApiConvertAllocFlags(q.vq_flags);
    uint32_t io = ZR_IO_WRITE;
    // Bit 0x100 asks for a check alone: the verify-only flag is added and the intent becomes read
    // instead of write.
    if (q.vq_flags & 0x100) {
        flags |= ALLOCSPACE_VERIFYONLY;
        io = ZR_IO_READ;
    }
    // Quota is checked before any space is taken, with the whole vq_size as the amount. Without
    // credentials, or with quotas off, the check is skipped.
    if (f_credp != nullptr && ZrQuotasEnabled(f_zrp->zr_mi)) {
        err = QuotaCheckNewAlloc(f_zrp, static_cast<int64_t>(q.vq_size), f_credp, nullptr);
        if (err != ZR_OK)
            return err;
    }
    return VerifyAlloc(f_zrp, q.vq_offset, q.vq_size, 0, io, nullptr, nullptr, flags);
}

ZrError_t ExtApiLoadExtents(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    LoadExtReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    NodeUnspin(f_zrp, fl);
    // Refusing an offset past the end also keeps size - lq_offset below from wrapping.
    if (q.lq_offset > size)
        return ZR_EINVAL;
    // Zero means up to the end of the file, and longer requests are cut there. With size 1000 and
    // offset 600, a length of 0 or 500 becomes 400; an offset equal to the size leaves 0, which
    // succeeds with nothing to load.
    uint64_t len = q.lq_size == 0 ? size : q.lq_size;
    if (len > size - q.lq_offset)
        len = size - q.lq_offset;
    if (len == 0)
        return ZR_OK;
    return VerifyAlloc(f_zrp, q.lq_offset, len, 0, ZR_IO_READ | ZR_IO_HOLEREAD, nullptr, nullptr, 0);
}

ZrError_t ExtApiGetAllocatedRange(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    GetAllocatedRangeReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    // A size of zero returns success here and writes no reply.
    if (err != ZR_OK || r.req.aq_size == 0)
        return err;
    // A length past what a signed count holds searches to the end.
    int64_t len = r.req.aq_size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(r.req.aq_size);
    uint64_t offset = 0, length = 0;
    int more = 0;
    err = GetAllocatedRange(f_zrp, r.req.aq_offset, len, r.req.aq_flags, &offset, &length, &more);
    if (err != ZR_OK)
        return err;
    GetAllocatedRangeReply_t out;
    linuxif_memset(&out, 0, sizeof out);
    out.ar_size = length;
    out.ar_offset = offset;
    out.ar_more = more ? 1 : 0;
    return ExtApiCopyOut(f_arg, &out, sizeof out);
}

// Fetches extents in batches of GETEXT_TEMPLATES and copies them one by one to gq_buf, until the
// caller's slots are full, a batch comes back short or the manager reports no more.
ZrError_t ExtApiGetExtlist(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    GetExtListReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err != ZR_OK)
        return err;
    GetExtListReq_t q = r.req;
    if (q.gq_numbufs == 0)
        return ZR_EINVAL;
    const uint32_t room = GETEXT_TEMPLATES * sizeof(zrExtent_t);
    auto *buf = static_cast<zrExtent_t *>(zrZoneAlloc(room, ALLOC_NOSLEEP, rawZone));
    if (buf == nullptr)
        return ZR_ENOMEM;
    uint64_t offset = q.gq_startfrbase;
    uint32_t i = 0;
    bool more = true;
    while (err == ZR_OK && more && i < q.gq_numbufs) {
        int n = 0;
        err = ExtApiRetry(0, [&] {
            // Cleared on each attempt, so entries left by an earlier batch cannot be taken for new
            // ones.
            linuxif_memset(buf, 0, room);
            n = GETEXT_TEMPLATES;
            return FsmGetExtentList(f_zrp, offset, buf, &n);
        });
        if (err != ZR_OK)
            break;
        // Keeps the loop below inside the buffer, whatever count came back.
        if (n < 0 || n > GETEXT_TEMPLATES)
            n = GETEXT_TEMPLATES;
        for (int k = 0; k < n && i < q.gq_numbufs && err == ZR_OK; k++) {
            ZrExternalExtent_t x;
            extent_out(mi, &buf[k], &x);
            err = ExtApiCopyOut(q.gq_buf + static_cast<uint64_t>(i) * sizeof x, &x, sizeof x);
            i++;
            // Start of the first block after this extent: logical block 10 with physical blocks
            // 100 to 103 gives block 14, then shifted to bytes.
            uint64_t next = (buf[k].e_lblk + buf[k].e_pendblk - buf[k].e_pbaseblk + 1) << mi->mi_fsbbits;
            // A manager that answers an extent behind the offset would make
            // this loop forever: stop there.
            if (next <= offset)
                more = false;
            offset = next;
        }
        if (n < GETEXT_TEMPLATES)
            more = false;
    }
    // Running out after at least one extent is the normal end of the list. With none found,
    // ZR_ENOENT goes back to the caller.
    if (err == ZR_ENOENT && i > 0)
        err = ZR_OK;
    ZrExternalExtent_t zero;
    linuxif_memset(&zero, 0, sizeof zero);
    // Unused slots are zeroed, also when nothing was found, so old contents of the caller's array
    // cannot pass for extents.
    for (uint32_t k = i; k < q.gq_numbufs && (err == ZR_OK || err == ZR_ENOENT); k++) {
        ZrError_t cerr = ExtApiCopyOut(q.gq_buf + static_cast<uint64_t>(k) * sizeof zero, &zero, sizeof zero);
        if (cerr != ZR_OK)
            err = cerr;
    }
    zrZoneFree(buf, room, rawZone);
    GetExtListReply_t out = {i, 0};
    ZrError_t cerr = ExtApiCopyOut(f_arg, &out, sizeof out);
    return err != ZR_OK ? err : cerr;
}

ZrError_t ExtApiPunchHole(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    PunchHoleReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    PunchHoleReq_t q = r.req;
    PunchHoleReply_t out;
    linuxif_memset(&out, 0, sizeof out);
    if (err == ZR_OK)
        err = ExtApiCopyOut(f_arg, &out, sizeof out);
    // Write access is checked before buffers or extents are dropped, so a refused caller leaves
    // the node's cache alone.
    if (err == ZR_OK)
        err = _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0);
    if (err != ZR_OK)
        return err;
    zrRemoveBufs(f_zrp, 1);
    (void)RelAllExtents(f_zrp, 0);
    // Start and end are passed by pointer, and the reply reports them as they stand after the
    // call, which may differ from the request.
    uint64_t start = q.pq_start, end = q.pq_end, nblks = 0, freed = 0, fsfree = 0;
    err = FsmPunchHoleApi(f_zrp, &start, &end, &nblks, &freed, &fsfree);
    if (err != ZR_OK)
        return err;
    out.pr_start = start;
    out.pr_end = end;
    out.pr_nblks = nblks;
    out.pr_blksfreed = freed;
    return ExtApiCopyOut(f_arg, &out, sizeof out);
}

// The dispatcher's lock flag goes to the attribute refresh, which may give
// the node lock up: a private flag would leave the dispatcher releasing a
// lock it no longer holds.
ZrError_t ExtApiGetPhysLoc(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    PhysLocReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err != ZR_OK)
        return err;
    auto *gpl = static_cast<GetPhysLocation_t *>(zrZoneAlloc(sizeof(GetPhysLocation_t), ALLOC_NORM, rawZone));
    if (gpl == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(gpl, 0, sizeof *gpl);
    gpl->gpl_offset = r.req.pq_offset;
    err = ZrGetPhysLocation(f_zrp, gpl, WRITE_ACCESS, f_credp, f_filelocked, 1);
    if (err == ZR_OK) {
        PhysLocReply_t out;
        linuxif_memset(&out, 0, sizeof out);
        // A temporary extent lets extent_out do the same byte conversion as for the extent list.
        zrExtent_t e;
        linuxif_memset(&e, 0, sizeof e);
        e.e_lblk = gpl->gpl_e_lblk;
        e.e_pbaseblk = gpl->gpl_e_pbaseblk;
        e.e_pendblk = gpl->gpl_e_pendblk;
        // Packs the 7-bit depth above bit 8 beside the ordinal, the form extent_out takes apart:
        // ordinal 5 with depth 2 gives 0x405.
        e.e_partgroup = EXT_PG_ORDINAL(gpl->gpl_e_partgroup) | ((gpl->gpl_e_partdepth & 0x7fu) << 9);
        extent_out(mi, &e, &out.pr_extent);
        out.pr_breadth = gpl->gpl_pi_breadth;
        out.pr_depth = gpl->gpl_pi_depth;
        // The volume offset counts 512-byte sectors, so 8 becomes byte 4096.
        out.pr_voloffset = gpl->gpl_d_voloffset * 512;
        // gpl_blkno is already a byte address on the disk.
        out.pr_blkoffset = gpl->gpl_blkno;
        out.pr_edev = gpl->gpl_b_edev;
        err = ExtApiCopyOut(f_arg, &out, sizeof out);
    }
    zrZoneFree(gpl, sizeof *gpl, rawZone);
    return err;
}

// The older request hands the caller's whole record to the lookup.
ZrError_t ExtApiGetPhysLocV4(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    // Passes f_arg itself with a last argument of 0, where ExtApiGetPhysLoc passes its own zeroed
    // record with 1. Nothing is copied in or out here.
    return ZrGetPhysLocation(f_zrp, reinterpret_cast<void *>(f_arg), WRITE_ACCESS, f_credp, f_filelocked, 0);
}

ZrError_t ExtApiSetPerfectFitStatus(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    SetPerfectFitStatusReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        return err;
    return ExtApiRetry(0, [&] { return FsmSetPerfectFitStatus(f_zrp, q.pq_status); });
}

ZrError_t ExtApiGetPerfectFitStatus(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    int status = 0;
    ZrError_t err = ExtApiRetry(0, [&] { return FsmGetPerfectFitStatus(f_zrp, &status); });
    // The reply is written even when the manager fails, with status 0. Here a copy error comes
    // before the manager's error, the reverse of ExtApiAllocSpace.
    GetPerfectFitStatusReply_t r = {err == ZR_OK ? static_cast<uint32_t>(status) : 0u, 0};
    ZrError_t cerr = ExtApiCopyOut(f_arg, &r, sizeof r);
    return cerr != ZR_OK ? cerr : err;
}
