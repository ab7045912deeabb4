// The read and write entries, one transfer (rwzrp) with its checks, the
// choice between the buffer cache and direct I/O, its clean-up, the
// flush-and-invalidate routine and the deferred preallocation.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrbufrw.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"
#include "client/kelstat/kelstat_qvfs.h"

// Carries a read or write on a file from entry to clean-up. read_zrp and write_zrp lock the node,
// bracket the work with iostart and ioend, and call rwzrp in a loop: on ZR_EAGAIN they put the
// caller's vectors back through UioMark and start over. rwzrp lets rwzrp_initialize check and trim
// the range, asks CheckXfer for the path, runs the buffer cache or the direct route, and ends in
// rwzrp_cleanup after failures too. filelocked follows the node's read-write lock through the
// calls, since some may drop it; flag and size changes go under the node's spin lock.
extern ModuleLogInfo_t rw_log;
extern ModuleLogInfo_t perf_log;

namespace {
const char zr_srcfile[] = "client/vfs/rw";


// Takes the node's spin lock itself, so it must not be called with that lock held. The value is a
// snapshot; code that tests and changes a flag in one step needs its own NodeSpin section.
uint32_t flags_of(zrnode_t *f_zrp, uint32_t zrnode_t::*f_word)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint32_t v = f_zrp->*f_word;
    NodeUnspin(f_zrp, fl);
    return v;
}

bool nfs_server(void)
{
    char name[16];
    // The kernel NFS server is recognised by its thread name, which Linux keeps in 16 bytes
    // including the closing zero.
    linuxif_get_procname(name, sizeof name);
    return linuxif_strcmp(name, "nfsd") == 0 || linuxif_strcmp(name, "nfsd4") == 0;
}

// The start time of a transfer when performance tracing is on, else none.
uint64_t *perf_start(uint64_t *f_start)
{
    if (__atomic_load_n(&ZrLogFlags, __ATOMIC_RELAXED) != 1 ||
        !(__atomic_load_n(&perf_log.m_level, __ATOMIC_RELAXED) & 0x400))
        return nullptr;
    *f_start = zrGetPerfTime();
    return f_start;
}

// realtime argument of FlushInvalBuffers for a transfer.
int realtime_of(zrnode_t *f_zrp, uint32_t f_iodesc)
{
    // A real-time file counts only when the transfer carries zrRTIO; failing that, MI_UNGATED on
    // the mount gives 1 as well.
    if ((flags_of(f_zrp, &zrnode_t::zr_flags) & ZR_REALTIME) && (f_iodesc & zrRTIO))
        return 1;
    return (f_zrp->zr_mi->mi_flags & MI_UNGATED) ? 1 : 0;
}

void stat_end(MountInfo_t *f_mi, int f_rw, kelstat_timer_t *f_timer, int64_t f_bytes)
{
    uint32_t op = f_rw ? KELSTAT_VNOPS_WRITE : KELSTAT_VNOPS_READ;
    uint32_t bytes = f_rw ? KELSTAT_VNOPS_WRITEBYTES : KELSTAT_VNOPS_READBYTES;
    kelstat_tbl_t *tbls[2] = {f_mi->mi_kelstat_tbl_vnops, &kelstat_tbl_vnops};
    for (kelstat_tbl_t *t : tbls) {
        if (t == nullptr)
            continue;
        // Each table ends its own copy of the timer, so the first call cannot disturb the start
        // time the second one needs.
        kelstat_timer_t tm = *f_timer;
        (void)kelstat_rec_time_end(t, op, &tm);
        kelstat_rec_sum(t, bytes, f_bytes);
    }
}

// The caller's vectors as they were at entry. A transfer repeated after 27
// starts again from them: the offset and count alone would not do, as a
// transfer that stopped part-way has already moved the vectors on.
struct UioMark {
    // Up to eight vectors fit here without an allocation.
    iovec_t local[8];
    iovec_t *iov = nullptr;      // copies of the vectors, local or from rawZone
    int n = 0;
    long at = 0;                 // index of the current vector
    int iovcnt = 0;
    uint64_t offset = 0;
    int64_t resid = 0;
    ~UioMark()
    {
        // iov is null when take was not called or could not allocate, and points at local for up
        // to eight vectors; neither may be freed.
        if (iov != nullptr && iov != local)
            zrZoneFree(iov, static_cast<uint32_t>(sizeof(iovec_t)) * static_cast<uint32_t>(n), rawZone);
    }
    [[nodiscard]] ZrError_t take(const zr_uio_t *f_u)
    {
        // The whole array from zru_iov is copied, entries before the current one included, so that
        // rewind can overwrite it in one go.
        n = f_u->zru_added_iovs;
        iov = local;
        if (n > 8) {
            iov = static_cast<iovec_t *>(
                zrZoneAlloc(static_cast<uint32_t>(sizeof(iovec_t)) * static_cast<uint32_t>(n), ALLOC_NORM, rawZone));
            if (iov == nullptr)
                return ZR_ENOMEM;
        }
        if (n > 0)
            linuxif_memcpy(iov, f_u->zru_iov, sizeof(iovec_t) * static_cast<size_t>(n));
        // Kept as an index and turned back into a pointer by rewind.
        at = f_u->uio_iov - f_u->zru_iov;
        iovcnt = f_u->uio_iovcnt;
        offset = f_u->uio_offset;
        resid = f_u->uio_resid;
        return ZR_OK;
    }
    // Undoes what a partial pass altered. After 6144 bytes through two vectors of 4096, the second
    // is half used; copying the array restores its base and length. The residual has to come back
    // as well because rwzrp_initialize trims reads, and the offset because an append moves it.
    void rewind(zr_uio_t *f_u) const
    {
        if (n > 0)
            linuxif_memcpy(f_u->zru_iov, iov, sizeof(iovec_t) * static_cast<size_t>(n));
        f_u->uio_iov = f_u->zru_iov + at;
        f_u->uio_iovcnt = iovcnt;
        f_u->uio_offset = offset;
        f_u->uio_resid = resid;
    }
};

} // namespace

// The null-device test mode: switched on by a control request, never off.
int Devnull_enabled = 0;

uint64_t ZrDevnullAffinity(void)
{
    // "DEVNULL" and a zero byte, read as a big-endian number.
    static const char name[8] = {'D', 'E', 'V', 'N', 'U', 'L', 'L', 0};
    // Each round moves the earlier characters up one byte, so 'D' (0x44) ends in the top byte and
    // the zero in the lowest: 0x4445564e554c4c00. rwzrp_initialize compares a file's affinity with
    // this.
    uint64_t v = 0;
    for (char c : name)
        v = v << 8 | static_cast<uint8_t>(c);
    return v;
}

ZrError_t FlushInvalBuffers(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_end, int f_readlocked, int f_realtime)
{
    ZRTRACE(rw_log, 0x4, "FlushInvalBuffers: zrp 0x%p offset 0x%llx end 0x%llx\n", static_cast<void *>(f_zrp),
            static_cast<unsigned long long>(f_offset), static_cast<unsigned long long>(f_end));
    // A result of 1 means that the upgrade failed with the shared lock still held. That lock is
    // then given up and taken exclusively, so other threads can change the file in between, and
    // the hold keeps the node alive meanwhile. Afterwards the caller owns the write lock; nothing
    // here turns it back into a shared one.
    if (f_readlocked && zrUpgradeWriteLock(&f_zrp->zr_rwlock) == 1) {
        ZR_HOLD(f_zrp);
        zrRelLock(&f_zrp->zr_rwlock);
        // ZR_LOCK_NOINTR keeps a signal from ending the wait. The callers go on to release this
        // lock and have no path for not holding it.
        ZrError_t upgd_error = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(!upgd_error);
        ZR_RELE(f_zrp);
    }
    return zrFlushBufsRange(f_zrp, 1, f_offset, f_end, f_realtime, nullptr);
}

void ZrEffsizeFromSize(zrnode_t *f_zrp, int f_writer)
{
    // f_writer is 1 when the caller counts itself in zr_effwriters. With no other writer the
    // effective size follows the file size, even downwards. With another one it is only raised:
    // 8192 stays over a size of 4096, as that writer may have got so far. The caller holds the
    // node's spin lock.
    if (f_zrp->zr_effwriters <= f_writer || f_zrp->zr_effsize < f_zrp->zr_attr.size)
        f_zrp->zr_effsize = f_zrp->zr_attr.size;
}

ZrError_t rwzrp_do_deferred_preallocate(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uiop)
{
    linuxif_irqflags_t fl;
    if (flags_of(f_zrp, &zrnode_t::zr_flags2) & ZR_PREALLOC_PENDING) {
        NodeSpin(f_zrp, &fl);
        uint64_t blocks = f_zrp->zr_attr.blocks, size = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        // The buffer size less one serves as a mask, so the size has to be a power of two. Without
        // a buffer cache it is 0 and every transfer passes as whole.
        uint64_t bufmask = f_mi->mi_buff_cache != nullptr && f_mi->mi_buff_cache->bi_bufsize != 0
                               ? f_mi->mi_buff_cache->bi_bufsize - 1
                               : 0;
        // The OR tests offset and length together: with 65536-byte buffers, 65536 bytes at 131072
        // are whole, the same length at 4096 is not.
        bool whole = ((f_uiop->uio_offset | static_cast<uint64_t>(f_uiop->uio_resid)) & bufmask) == 0;
        // Space for the entire file size is claimed only while the file has no blocks, and then
        // for a size above 0x8000000 (128 MiB) or a whole-buffer transfer.
        if (blocks == 0 && !(f_mi->mi_mnt_opt & MI_OPT_PROTECT_ALLOC) && (size > 0x8000000 || whole)) {
            ZrError_t err = VerifyAlloc(f_zrp, 0, size, 0, zrWRITE, nullptr, nullptr, 0x20);
            // The pending flag stays set on this return, so the next write tries again.
            if (err != ZR_OK) {
                ZRTRACE(rw_log, 0x4, "rwzrp_do_deferred_preallocate: FAILED zrp 0x%p error %d\n",
                        static_cast<void *>(f_zrp), err);
                return err;
            }
        }
        // Cleared also when no allocation was called for, which settles the question for later
        // writes.
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_flags2 &= ~ZR_PREALLOC_PENDING;
        NodeUnspin(f_zrp, fl);
    }
    if (f_mi->mi_mnt_opt & MI_OPT_FSFLAG_4000) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_flags2 |= ZR_CONTENT_MOD;
        NodeUnspin(f_zrp, fl);
    }
    return ZR_OK;
}

// Turns the open and I/O flags into f_iodescp and checks the request, and may change the uio on
// the way: an append moves the offset and a read is cut at the end of file. A zero-length request
// returns ZR_OK before the descriptor is set, with a total of 0, and rwzrp then skips the
// transfer.
ZrError_t rwzrp_initialize(MountInfo_t *f_mi, zrnode_t *f_zrp, struct _ZrCred *f_credp, zr_uio_t *f_uiop, int f_rw,
                           uint32_t f_fileflags, uint32_t f_ioflags, int *f_filelocked, int64_t *f_eofbytes,
                           int64_t *f_totallen, perfbuf_t *f_perfbufp, uint32_t *f_iodescp, int *f_allow_reserved)
{
    linuxif_irqflags_t fl;
    ZrError_t error = ZR_OK;
    *f_eofbytes = 0;
    *f_totallen = 0;
    if (f_rw && ZrCheckIoErr(f_zrp, &error)) {
        ZRTRACE(rw_log, 0x4, "rwzrp_initialize zrp 0x%p ZR_EIO\n", static_cast<void *>(f_zrp));
        return error;
    }
    if (f_uiop->uio_resid < 0)
        return ZR_EINVAL;
    if (f_uiop->uio_resid == 0)
        return ZR_OK;
    if (f_zrp->zr_attr.filetype != VOP_FILETYPE_REG && f_zrp->zr_attr.filetype != VOP_FILETYPE_DATA)
        return ZR_EINVAL;

    uint32_t iodesc = f_rw ? zrWRITE : zrREAD;
    if (f_uiop->uio_segflg == UIO_USERSPACE)
        iodesc |= zrUSERSPACE;
    else if (f_uiop->uio_segflg == UIO_SYSSPACE)
        iodesc |= zrKERNELSPACE;
    else
        return ZR_EINVAL;
    if ((f_fileflags & ZR_O_NONBLOCK) || (f_ioflags & ZR_IOF_RTIO))
        iodesc |= zrRTIO;
    if (f_ioflags & ZR_IOF_PAGEIO)
        iodesc |= zrPAGEIO;
    if (f_ioflags & ZR_IOF_NOEXTEND)
        iodesc |= zrNOEXTEND;
    if ((f_fileflags & ZR_O_DIRECT) || (f_ioflags & ZR_IOF_DIRECT))
        iodesc |= zrDIRECTIO;
    if (f_fileflags & ZR_O_DSYNC)
        iodesc |= zrSYNCWRITE;
    if (f_ioflags & ZR_IOF_FORCEBUF)
        iodesc |= zrFORCEBUF;
    if (f_ioflags & ZR_IOF_INVIS)
        iodesc |= zrTRACKWAIT;
    // The mode and the file's affinity must both match, so other files keep their ordinary path
    // while the mode is on.
    if (Devnull_enabled && f_zrp->zr_attr.affinity == ZrDevnullAffinity())
        iodesc |= zrZEROIO;
    *f_iodescp = iodesc;

    if (f_rw) {
        uint64_t rfs = ZrGetRfsLimit(f_uiop);
        if (f_mi->mi_mnt_opt & MI_OPT_RDONLY)
            return ZR_EROFS;
        if ((f_fileflags & ZR_O_APPEND) || (f_ioflags & ZR_IOF_APPEND)) {
            // Another client writes the file: its appends reached the
            // manager's size, not ours.
            if (flags_of(f_zrp, &zrnode_t::zr_flags) & ZR_SHARED_WRITE) {
                error = GetFsmSize(f_zrp);
                if (error != ZR_OK)
                    return error;
            }
            NodeSpin(f_zrp, &fl);
            f_uiop->uio_offset = f_zrp->zr_attr.size;
            NodeUnspin(f_zrp, fl);
        }
        // Computed after an append has set its offset, so that appends are held to the limit too.
        // A limit of all ones means none.
        uint64_t end = f_uiop->uio_offset + static_cast<uint64_t>(f_uiop->uio_resid);
        // A range that wraps passes every limit.
        if (end < f_uiop->uio_offset || (rfs != ~uint64_t{0} && rfs < end))
            return ZR_EFBIG;
        // Uses the final offset and length. The f_allow_reserved it may change goes back to rwzrp,
        // which hands it to rwbufzrp.
        if (f_mi->mi_flags & MI_QUOTAS) {
            error = QuotaCheckAlloc(f_zrp, static_cast<int64_t>(f_uiop->uio_offset), f_uiop->uio_resid,
                                    static_cast<ZrCred_t *>(f_credp), f_allow_reserved);
            if (error != ZR_OK)
                return error;
        }
        // Size, flags and the setting of ZR_NOSTRIPEALGN belong to one spin section. With a size
        // of 4096 and a write at 65536, the range from 4096 to 65536 goes to ZeroRangeExtents
        // first. Files with ZR_ZEROFILL or ZR_CONCWRITE skip this, as does a mount without
        // MI_OPT_SPARSE.
        NodeSpin(f_zrp, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        bool gap = size < f_uiop->uio_offset && !(f_zrp->zr_flags & (ZR_ZEROFILL | ZR_CONCWRITE)) &&
                   (f_mi->mi_mnt_opt & MI_OPT_SPARSE);
        if (gap)
            f_zrp->zr_flags2 |= ZR_NOSTRIPEALGN;
        NodeUnspin(f_zrp, fl);
        if (gap) {
            perfbuf_add(f_perfbufp, "Zr", 2);
            ZRTRACE(rw_log, 0x4, "rwzrp_initialize: zrp 0x%p set ZR_NOSTRIPEALGN \n", static_cast<void *>(f_zrp));
            // rwzrp runs rwzrp_cleanup even when this fails, and there ZR_NOSTRIPEALGN is cleared
            // again.
            error = ZeroRangeExtents(f_zrp, size, f_uiop->uio_offset, f_credp, f_filelocked, 0);
            if (error != ZR_OK)
                return error;
        }
    } else {
        NodeSpin(f_zrp, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        // The part beyond the end of file is cut off and remembered: size 1000, offset 600 and
        // length 1000 give 600 cut and 400 to read. A read that starts at or past the end has
        // nothing left and still returns ZR_OK. rwzrp_cleanup adds the cut back, so the caller's
        // residual shows it.
        if (f_uiop->uio_offset >= size) {
            *f_eofbytes = f_uiop->uio_resid;
            f_uiop->uio_resid = 0;
        } else if (f_uiop->uio_offset + static_cast<uint64_t>(f_uiop->uio_resid) > size) {
            *f_eofbytes = static_cast<int64_t>(f_uiop->uio_offset + static_cast<uint64_t>(f_uiop->uio_resid) - size);
            f_uiop->uio_resid -= *f_eofbytes;
        }
        NodeUnspin(f_zrp, fl);
        if (f_uiop->uio_resid == 0)
            perfbuf_add(f_perfbufp, "RdEof", 5);
    }
    *f_totallen = f_uiop->uio_resid;
    return ZR_OK;
}

// Returns the path as flags: ZR_BUFFERED for the buffer cache, otherwise the ZR_ALIGN bits that
// tell the direct path where the range or the memory is off its unit. It also reports that unit
// and a block buffer size. Once decided is set, the more detailed tests are skipped.
int CheckXfer(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_zruiop, int f_rw, uint32_t *f_iodesc,
              uint32_t *f_blkbufsize, uint32_t *f_sectorsize, uint64_t *f_sectormask)
{
    uint64_t offset = f_zruiop->uio_offset;
    uint64_t resid = static_cast<uint64_t>(f_zruiop->uio_resid);
    uint32_t zflags = flags_of(f_zrp, &zrnode_t::zr_flags);
    bool usebc = (f_mi->mi_mnt_opt & MI_OPT_BUFCACHE) != 0;
    int conc = (zflags & ZR_CONCWRITE) ? 1 : 0;
    // A nonzero value asks for direct I/O: a mount without the buffer cache or a real-time or
    // shared-write file here, the caller's direct flag or force_sync_io below.
    uint32_t try_dma = (usebc ? 0 : 1) | (zflags & (ZR_REALTIME | ZR_SHARED_WRITE));
    uint32_t sectorsize;
    uint64_t sectormask;
    if (!f_rw) {
        sectorsize = f_mi->mi_sectorsize;
        sectormask = f_mi->mi_sectormask;
        try_dma |= *f_iodesc & zrDIRECTIO;
    } else {
        try_dma |= (force_sync_io ? 1 : 0) | (*f_iodesc & zrDIRECTIO);
        sectorsize = f_mi->mi_attr.fsblocksize;
        sectormask = f_mi->mi_fsbmask;
        if (try_dma || (*f_iodesc & zrDIRECTIO) || conc) {
            // Writes into allocated space need only whole device sectors.
            zrExtent_t *exp = nullptr;
            if (zrMapExtent(f_zrp, offset, static_cast<uint64_t>(resid), &exp) == ZR_OK && exp != nullptr) {
                // One extent has to reach the end of the range. If it stops short, or is reserved
                // or zero-fill, the file system block stays the unit.
                if (!RESERVED_EXTENT(exp) && !ZEROFILL_EXTENT(exp) && exp->e_lend >= offset + resid) {
                    sectorsize = f_mi->mi_sectorsize;
                    sectormask = f_mi->mi_sectormask;
                    ZRTRACE(rw_log, 0x4, "CheckXfer: zrp 0x%p normal sectorsize used.\n", static_cast<void *>(f_zrp));
                }
                // A mapping that was found leaves a reference on the extent and zr_resextentlock
                // held, so both are given up here, after the last look at exp.
                ExtentRele(f_zrp, exp);
                zrRelLock(&f_zrp->zr_resextentlock);
            }
        }
    }
    int allow_buffered = try_dma == 0;
    uint64_t min = f_rw ? f_mi->mi_auto_dma_write_length : f_mi->mi_auto_dma_read_length;
    int result = 0;
    uint64_t largest = 0;
    bool decided = false;
    if (allow_buffered && resid < min && usebc) {
        result = ZR_BUFFERED;
        decided = true;
    } else if (f_rw && nfs_server()) {
        ZRTRACE(rw_log, 0x4, "CheckXfer: zrp 0x%p forcing NFS write through bufcache\n", static_cast<void *>(f_zrp));
        // Buffers already cached for the range are flushed and dropped first. conc says that a
        // concurrent writer holds its node lock shared.
        if (f_zrp->zr_bufcount != 0)
            (void)FlushInvalBuffers(f_zrp, offset, offset + resid, conc, realtime_of(f_zrp, *f_iodesc));
        if (try_dma)
            *f_iodesc |= zrFORCEBUF;
        result = ZR_BUFFERED;
        // Raised so that the last check does not strip ZR_BUFFERED again; on a mount without the
        // buffer cache it still does.
        allow_buffered = 1;
        decided = true;
    } else if ((*f_iodesc & zrFORCEBUF) && allow_buffered) {
        ZRTRACE(rw_log, 0x4, "CheckXfer: zrFORCEBUF sets ZR_BUFFERED @ line #%d\n", __LINE__);
        result = ZR_BUFFERED;
        decided = true;
    }
    if (!decided) {
        // What remains after the partial sectors at both ends. With 4096-byte sectors, 10000 bytes
        // at offset 1000 lose 3096 to the head and 2808 to the tail, which leaves 4096. If that is
        // below min and buffering is allowed, the cache takes the transfer.
        uint64_t middle = resid;
        if (offset & sectormask) {
            result = ZR_ALIGN_HEAD;
            middle = resid - (sectorsize - (offset & sectormask));
        }
        if ((offset + resid) & sectormask) {
            result |= ZR_ALIGN_TAIL;
            middle -= (offset + resid) & sectormask;
        }
        if (middle < min && allow_buffered && usebc) {
            result |= ZR_BUFFERED;
            decided = true;
        }
    }
    if (!decided) {
        // Follows the file position from vector to vector: a direct transfer needs memory and file
        // to reach their boundaries at the same byte.
        uint64_t cur = offset;
        int big = 0;
        uint64_t amask = static_cast<uint64_t>(f_mi->mi_memalignmask);
        for (int i = 0; i < f_zruiop->uio_iovcnt; i++) {
            uint64_t base = reinterpret_cast<uintptr_t>(f_zruiop->uio_iov[i].iov_base);
            uint64_t len = f_zruiop->uio_iov[i].iov_len;
            largest = len > largest ? len : largest;
            if (len >= min)
                big++;
            if (base & amask) {
                // u bytes bring the memory to its boundary. With both units 4096 and memory 512
                // past a boundary, u is 3584: at file position 512 both meet at 4096, while at
                // position 0 they cannot meet, which is ZR_ALIGN_APART.
                uint64_t u = static_cast<uint64_t>(f_mi->mi_memalign) - (base & amask);
                if ((cur + u) & sectormask)
                    result |= ZR_BUFFERED | ZR_ALIGN_APART;
                if ((len - u) & sectormask)
                    result |= ZR_ALIGN_TAIL;
            } else if (cur & sectormask) {
                // Here the memory is aligned and the file is not; v bytes reach the next sector. A
                // finer memory unit can still fit: with 512 against 4096-byte sectors, position
                // 1024 gives v as 3072, a multiple of 512.
                uint64_t v = sectorsize - (cur & sectormask);
                if ((base + v) & amask)
                    result |= ZR_BUFFERED | ZR_ALIGN_APART;
                if ((len - v) & sectormask)
                    result |= ZR_ALIGN_TAIL;
            }
            cur += len;
        }
        // No single vector reaches min, so a transfer of many small pieces uses the cache even if
        // its total is large. The alignment bits found so far are dropped.
        if (big == 0 && allow_buffered)
            result = ZR_BUFFERED;
    }
    // Doubles from at least 4096 until the longest vector fits, so 100000 gives 131072. The result
    // is then capped by mi_blkbufsize but kept at one sector or more, which rwzrp asserts. If the
    // path was decided early, largest is 0 and nothing is doubled.
    uint64_t bb = sectorsize > 4096 ? sectorsize : 4096;
    // Lengths of 2 GiB and more skip the doubling, which could outgrow the 32-bit result.
    if (largest >= (uint64_t{1} << 31)) {
        bb = 0x7fffffff;
    } else {
        while (bb < largest)
            bb <<= 1;
    }
    if (bb > f_mi->mi_blkbufsize)
        bb = f_mi->mi_blkbufsize;
    if (bb < sectorsize)
        bb = sectorsize;
    // Direct I/O that was demanded, or a missing buffer cache, outweighs the findings above.
    // ZR_ALIGN_APART stays set, so the direct path still knows that memory and file do not line
    // up.
    if ((result & ZR_BUFFERED) && (!allow_buffered || !usebc)) {
        ZRTRACE(rw_log, 0x4,
                "CheckXfer: ZR_BUFFERED set at line #%d OverRidden! USE_BUFCACHE %d try_dma %d return 0x%x\n",
                __LINE__, usebc ? 1 : 0, static_cast<int>(try_dma), result);
        result &= ~ZR_BUFFERED;
    }
    *f_sectorsize = sectorsize;
    *f_sectormask = sectormask;
    *f_blkbufsize = static_cast<uint32_t>(bb);
    return result;
}

// Runs after success and failure alike, on the range as it stood after rwzrp_initialize. The steps
// that keep file and caller in agreement, namely size, residual and buffer flush, can run after an
// error; the event check and the counters need a success.
ZrError_t rwzrp_cleanup(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uiop, int f_rw, uint32_t f_iodesc,
                        ZrError_t f_error, uint64_t f_saved_offset, uint64_t f_saved_end, uint32_t f_ioflags,
                        int f_used_buffers, int64_t f_eofbytes, perfbuf_t *f_perfbufp)
{
    linuxif_irqflags_t fl;
    ZrError_t e = f_error;
    NodeSpin(f_zrp, &fl);
    bool zerofill = (f_zrp->zr_flags & ZR_ZEROFILL) != 0;
    if (!zerofill && (f_zrp->zr_flags2 & ZR_NOSTRIPEALGN)) {
        f_zrp->zr_flags2 &= ~ZR_NOSTRIPEALGN;
        ZRTRACE(rw_log, 0x4, "rwzrp_cleanup: zrp 0x%p clearing ZR_NOSTRIPEALGN\n", static_cast<void *>(f_zrp));
    }
    NodeUnspin(f_zrp, fl);
    // A write that failed part way still extends the file by what it
    // wrote, so that the partial count its caller sees is in the file.
    if (f_rw && (e == ZR_OK || f_uiop->uio_offset > f_saved_offset)) {
        NodeSpin(f_zrp, &fl);
        // uio_offset is the position after the last byte written: with a size of 5000, a write of
        // 4096 bytes at 4096 makes the size 8192. ZR_IOF_NOEXTEND or ZR_ZEROFILL leaves the size
        // alone.
        bool grew = f_zrp->zr_attr.size < f_uiop->uio_offset && !(f_zrp->zr_flags & ZR_ZEROFILL) &&
                    !(f_ioflags & ZR_IOF_NOEXTEND);
        if (grew) {
            f_zrp->zr_flags2 |= ZR_SIZE_CHANGE;
            f_zrp->zr_flags |= ZR_SIZE_DIRTY;
            f_zrp->zr_attr.size = f_uiop->uio_offset;
        }
        NodeUnspin(f_zrp, fl);
        if (grew) {
            // Both calls wait until the spin lock is released and the new size is in place.
            ZrSizeToInodeSize(f_zrp);
            QueueDirty(f_zrp);
        }
    }
    if (e == ZR_OK && f_rw) {
        NodeSpin(f_zrp, &fl);
        uint32_t events = f_zrp->zr_attr.events;
        NodeUnspin(f_zrp, fl);
        // Needs a visible write to a regular file, the FSM capability, and the event set on the
        // file system or the file. The outcome becomes the result of the write.
        if (!(f_ioflags & ZR_IOF_INVIS) && (f_mi->mi_capabilities & FSM_CAP_BLOCKLET_CLOSE) &&
            ((f_mi->mi_attr.fs_eventset | events) & ZR_DM_EVENT_BLOCKLET) && f_zrp->zr_attr.filetype == VOP_FILETYPE_REG)
            e = rwzrp_check_fenceposts(f_mi, f_zrp, f_saved_offset, f_saved_end);
    }
    // After an error too: the residual is what was not read, and a read
    // that failed part way reports the part.
    if (!f_rw) {
        f_uiop->uio_resid += f_eofbytes;
        if (f_eofbytes != 0)
            ZRTRACE(rw_log, 0x4, "rwzrp_cleanup: adjusted eofbytes 0x%llx offset 0x%llx resid 0x%llx\n",
                    static_cast<unsigned long long>(f_eofbytes), static_cast<unsigned long long>(f_uiop->uio_offset),
                    static_cast<unsigned long long>(f_uiop->uio_resid));
    }
    // The cache was used on a real-time or shared-write file, so the range is flushed and
    // invalidated instead of staying there. An error from this counts only if there was none
    // before.
    if (f_used_buffers && (flags_of(f_zrp, &zrnode_t::zr_flags) & (ZR_REALTIME | ZR_SHARED_WRITE))) {
        // Reads and concurrent writers hold the node lock shared, so the flush has to upgrade it.
        int readlocked = !f_rw || (flags_of(f_zrp, &zrnode_t::zr_flags) & ZR_CONCWRITE) ? 1 : 0;
        ZrError_t f = FlushInvalBuffers(f_zrp, f_saved_offset, f_saved_end, readlocked, realtime_of(f_zrp, f_iodesc));
        if (e == ZR_OK)
            e = f;
    }
    if (e == ZR_OK) {
        perfbuf_report(f_perfbufp, f_zrp, f_rw, f_saved_offset, f_saved_end);
        // Concurrent writers share the node lock; the counts take the spin lock their reader takes.
        NodeSpin(f_zrp, &fl);
        if (f_rw) {
            f_zrp->zr_write_bytes += f_saved_end - f_saved_offset;
            f_zrp->zr_write_count += 1;
        } else {
            // f_saved_end already leaves out what was cut at the end of file, so only bytes that
            // exist are counted.
            f_zrp->zr_read_bytes += f_saved_end - f_saved_offset;
            f_zrp->zr_read_count += 1;
        }
        NodeUnspin(f_zrp, fl);
    }
    return e;
}

// Does one pass and hands errors, ZR_EAGAIN included, up to the caller, whose job it is to rewind
// and repeat. *f_filelocked may come back as 0 when a step had to drop the node lock.
ZrError_t rwzrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, int f_rw, uint32_t f_fileflags, uint32_t f_ioflags,
                struct _ZrCred *f_credp, int *f_filelocked, uint64_t *f_perftime)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    int allow_reserved = 1, used_buffers = 0, alignment = 0;
    uint32_t iodesc = 0, sectorsize = 0, blkbufsize = 0, alignbufsize = 0;
    uint64_t sectormask = 0;
    int64_t eofbytes = 0, totallen = 0, bytesleft = 0;
    void *alignbuf = nullptr, *alignptr = nullptr, *blkbuf = nullptr;
    perfbuf_t perfbuf;
    kelstat_timer_t timer;
    linuxif_irqflags_t fl;
    kelstat_rec_time(&timer);
    perfbuf_reset(&perfbuf, f_perftime);

    ZrError_t error = rwzrp_initialize(mi, f_zrp, f_credp, f_zruiop, f_rw, f_fileflags, f_ioflags, f_filelocked,
                                       &eofbytes, &totallen, &perfbuf, &iodesc, &allow_reserved);
    // Taken after rwzrp_initialize, which may have moved an append to the end of file or shortened
    // a read; the flushes, the size update and the counters need the range really used.
    uint64_t saved_offset = f_zruiop->uio_offset;
    uint64_t saved_end = f_zruiop->uio_offset + static_cast<uint64_t>(f_zruiop->uio_resid);
    if (error == ZR_OK && f_zruiop->uio_resid != 0) {
        if (!(f_ioflags & ZR_IOF_PAGEIO))
            ZR_KASSERT(*f_filelocked > 0);
        uint32_t events = f_zrp->zr_attr.events;
        uint32_t rwev = ZR_DM_EVENT_READ | ZR_DM_EVENT_WRITE;
        // Invisible and page I/O raise no event, nor does a transfer when neither file system nor
        // file has read or write events set. The exception is an invisible read of a file that has
        // all bits of ZR_DM_INVIS_READ_EVENTS.
        if ((f_ioflags & (ZR_IOF_INVIS | ZR_IOF_PAGEIO)) || !((mi->mi_attr.fs_eventset | events) & rwev)) {
            if ((f_ioflags & ZR_IOF_INVIS) && !f_rw &&
                (events & ZR_DM_INVIS_READ_EVENTS) == ZR_DM_INVIS_READ_EVENTS)
                error = rwzrp_events_generalized(mi, f_zrp, 0, f_zruiop->uio_offset, f_zruiop->uio_resid,
                                                 f_filelocked, 1, f_credp);
        } else {
            error = rwzrp_events_generalized(mi, f_zrp, f_rw, f_zruiop->uio_offset, f_zruiop->uio_resid, f_filelocked,
                                             0, f_credp);
        }
        // A failed preallocation does not fail the write; its flag stays pending for the next one.
        if (error == ZR_OK && f_rw)
            (void)rwzrp_do_deferred_preallocate(mi, f_zrp, f_zruiop);
    }
    // A write counts from here to its size update in the clean-up.
    const bool counted = error == ZR_OK && f_zruiop->uio_resid != 0 && f_rw;
    // While this write is counted, ZrEffsizeFromSize in another transfer can only raise
    // zr_effsize, so it does not fall below what this write has reached.
    if (counted) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_effwriters++;
        NodeUnspin(f_zrp, fl);
    }
    if (error == ZR_OK && f_zruiop->uio_resid != 0) {
        uint32_t zflags = flags_of(f_zrp, &zrnode_t::zr_flags);
        if (zflags & ZR_SHARED_WRITE)
            perfbuf_add(&perfbuf, "Shr", 3);
        if (zflags & ZR_REALTIME)
            perfbuf_add(&perfbuf, "Rt", 2);
        NodeSpin(f_zrp, &fl);
        bool eof = f_zrp->zr_attr.size < saved_end;
        NodeUnspin(f_zrp, fl);
        if (eof)
            perfbuf_add(&perfbuf, "Eof", 3);
        // CheckXfer may add zrFORCEBUF to iodesc, so it has to run before iodesc is handed on.
        alignment = CheckXfer(mi, f_zrp, f_zruiop, f_rw, &iodesc, &blkbufsize, &sectorsize, &sectormask);
        ZR_KASSERT(blkbufsize >= sectorsize);
        if (alignment & ZR_BUFFERED) {
            perfbuf_add(&perfbuf, "Buf", 3);
            error = rwbufzrp(f_zrp, f_zruiop, iodesc, allow_reserved);
            // Lets rwzrp_cleanup know that the range may have to leave the cache again.
            used_buffers = 1;
        } else {
            perfbuf_add(&perfbuf, "Dma", 3);
            if (!(alignment & (ZR_ALIGN_APART | ZR_ALIGN_TAIL | ZR_ALIGN_HEAD)))
                perfbuf_add(&perfbuf, "Algn", 4);
            // A read of a range with no cached buffer moves nothing a
            // buffer holds, so it keeps its shared lock: direct reads of the
            // file then go to the disks side by side. A buffer that comes
            // there meanwhile belongs to a transfer running beside this one:
            // a buffered read's holds what the disk holds, and a concurrent
            // writer's is one this read may or may not see.
            if (f_zrp->zr_bufcount != 0 && (f_rw || zrRangeMayHaveBufs(f_zrp, saved_offset, saved_end))) {
                // The flush turns a shared lock into an exclusive one. read_zrp and write_zrp
                // release either kind with the same call.
                int readlocked = !f_rw || (zflags & ZR_CONCWRITE) ? 1 : 0;
                (void)FlushInvalBuffers(f_zrp, saved_offset, saved_end, readlocked, realtime_of(f_zrp, iodesc));
            }
            if (!(flags_of(f_zrp, &zrnode_t::zr_flags) & ZR_ZEROFILL))
                iodesc |= zrDIRECTXFER;
            // The largest of 4096, the sector and the memory alignment. Twice that has room for an
            // aligned block of this size wherever the allocation starts: sector 512 and memory
            // alignment 4096 make a buffer of 8192.
            uint32_t a = sectorsize > 4096 ? sectorsize : 4096;
            if (static_cast<uint64_t>(f_zrp->zr_mi->mi_memalign) > a)
                a = static_cast<uint32_t>(f_zrp->zr_mi->mi_memalign);
            alignbufsize = 2 * a;
            NodeSpin(f_zrp, &fl);
            // f_rw is 1 for a write, which has counted itself above and must not take itself for
            // another writer.
            ZrEffsizeFromSize(f_zrp, f_rw);
            NodeUnspin(f_zrp, fl);
            bytesleft = totallen;
            uint64_t file_offset = saved_offset;
            // One request for the whole transfer only when it starts on the
            // granularity too: a write into new space that starts inside a
            // block must build the block's head from zeros.
            if ((f_ioflags & ZR_IOF_KPAGES) && !(alignment & ZR_ALIGN_APART) &&
                (static_cast<uint64_t>(totallen) & sectormask) == 0 && (saved_offset & sectormask) == 0 &&
                sectorsize <= 4096 &&
                UioPagesContiguous(f_zruiop)) {
                // The whole length goes out as one request. If it fails, bytesleft still equals
                // totallen and the caller sees nothing moved.
                error = AlignedIO_Pages(f_zrp, f_zruiop, totallen, saved_offset, iodesc);
                if (error == ZR_OK) {
                    file_offset += static_cast<uint64_t>(totallen);
                    bytesleft = 0;
                    NodeSpin(f_zrp, &fl);
                    // Raised but not lowered here, since a concurrent writer may be further along.
                    if (f_zrp->zr_effsize < file_offset)
                        f_zrp->zr_effsize = file_offset;
                    NodeUnspin(f_zrp, fl);
                }
            } else {
                int iovcnt = f_zruiop->uio_iovcnt;
                for (int i = 0; i < iovcnt && bytesleft > 0 && error == ZR_OK; i++) {
                    // alignbuf and blkbuf are passed by address and carried from vector to vector;
                    // they are freed once, at the end of this function.
                    error = rwzrp_do_iov_dma(mi, f_zrp, f_zruiop, &f_zruiop->uio_iov[i], iodesc, sectorsize,
                                             sectormask, alignment, alignbufsize, &alignbuf, &alignptr, &blkbufsize,
                                             &blkbuf, i, iovcnt, &file_offset, &bytesleft);
                    // Brought up to date after each vector, because rwzrp_cleanup extends the file
                    // to uio_offset even if a later vector fails.
                    f_zruiop->uio_offset = file_offset;
                }
            }
            // Also after an error: the residual tells the caller what moved.
            f_zruiop->uio_resid = bytesleft;
            if (error == ZR_OK)
                f_zruiop->uio_offset = file_offset;
        }
    }
    ZrError_t r = rwzrp_cleanup(mi, f_zrp, f_zruiop, f_rw, iodesc, error, saved_offset, saved_end, f_ioflags,
                                used_buffers, eofbytes, &perfbuf);
    // Only after the clean-up has put the new size into zr_attr.size. Any earlier, another
    // transfer could set zr_effsize back to the old size.
    if (counted) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_effwriters--;
        NodeUnspin(f_zrp, fl);
    }
    // Reached on error paths too. blkbufsize was passed by address as well, so its present value
    // is the one to free with.
    if (blkbuf != nullptr)
        zrZoneFree(blkbuf, blkbufsize, rawZone);
    if (alignbuf != nullptr)
        zrZoneFree(alignbuf, alignbufsize, rawZone);
    stat_end(mi, f_rw, &timer, totallen);
    return r;
}

ZrError_t read_zrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_fileflags, uint32_t f_ioflags,
                   struct _ZrCred *f_credp)
{
    // Starts at 1 because VerifyZrp returns with the node lock held on success. The calls that get
    // its address may clear it, and the lock is released at the end only if it is still set.
    int filelocked = 1;
    uint64_t start = 0, *tp = perf_start(&start);
    ZR_KASSERT(f_zruiop);
    MountInfo_t *mi = f_zrp->zr_mi;
    UioMark saved;
    // Saved before the first pass touches the uio, and before the node lock is taken, so a failure
    // can simply return.
    ZrError_t error = saved.take(f_zruiop);
    if (error != ZR_OK)
        return error;
    error = VerifyZrp(f_zrp, READ_ACCESS, 1, f_credp);
    if (error != ZR_OK)
        return error;
    // A failure here comes with the node lock already gone, as write_zrp shows by clearing
    // filelocked for the same call, so there is nothing to release.
    error = MdFlushRemoveBufs(f_zrp, 1, 0);
    if (error != ZR_OK)
        return error;
    error = iostart(f_zrp, READ_ACCESS, &filelocked);
    if (error == ZR_OK) {
        SaveOwner(f_zrp);
        for (;;) {
            error = rwzrp(f_zrp, f_zruiop, 0, f_fileflags, f_ioflags, f_credp, &filelocked, tp);
            if (error != ZR_EAGAIN)
                break;
            // The attributes are checked again before another pass. This can fail and can lose the
            // lock, which ends the loop with its error.
            ZrError_t e = CheckZrattrCached(f_zrp, f_credp, 0x200, &filelocked);
            if (e != ZR_OK) {
                error = e;
                break;
            }
            saved.rewind(f_zruiop);
            ZRTRACE(rw_log, 0x4, "read zrp 0x%p restarted\n", static_cast<void *>(f_zrp));
        }
        // The access time needs the node lock and a visible read, and is skipped when the mount or
        // the open flags say so. The node is queued only if UpdateTimestamps changed something.
        if (!(mi->mi_stat_flags & MI_STAT_NOATIME) && !(f_ioflags & ZR_IOF_INVIS) &&
            !(f_fileflags & ZR_O_NOATIME) && filelocked) {
            linuxif_irqflags_t fl;
            NodeSpin(f_zrp, &fl);
            int changed = UpdateTimestamps(f_zrp, (mi->mi_mnt_opt & MI_OPT_ATIMEDELAY) ? 0x40000000 : ZR_AT_ATIME);
            NodeUnspin(f_zrp, fl);
            if (changed)
                QueueDirty(f_zrp);
        }
        // Undoes SaveOwner and iostart in reverse order, while the node lock, if still held,
        // protects the node.
        ClearOwner(f_zrp);
        ioend(f_zrp, READ_ACCESS, filelocked);
    }
    if (filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
    return error;
}

// Follows the frame of read_zrp, but handles more ways of losing the node lock, and finishes by
// flushing the attributes while that lock is held.
ZrError_t write_zrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_fileflags, uint32_t f_ioflags,
                    struct _ZrCred *f_credp)
{
    int filelocked = 1;
    uint64_t start = 0, *tp = perf_start(&start);
    ZR_KASSERT(f_zruiop);
    MountInfo_t *mi = f_zrp->zr_mi;
    UioMark saved;
    if (saved.take(f_zruiop) != ZR_OK)
        return ZR_ENOMEM;
    linuxif_irqflags_t fl;
    bool nfsd = nfs_server() && (__atomic_load_n(&FsList.fi_flags, __ATOMIC_RELAXED) & 0x80);
    NodeSpin(f_zrp, &fl);
    // A file open to concurrent writes is locked shared, others exclusively. iostart below still
    // gets WRITE_ACCESS in both cases.
    int lockmode = WRITE_ACCESS;
    if (f_zrp->zr_flags & ZR_CONCWRITE) {
        lockmode = READ_ACCESS;
        ZRTRACE(rw_log, 0x4, "write_zrp zrp 0x%p conc write\n", static_cast<void *>(f_zrp));
    }
    if (nfsd)
        f_zrp->zr_flags2 |= ZR_NFS_WRITTEN;
    NodeUnspin(f_zrp, fl);
    if (mi->mi_mountoptions & 0x40000000000ull)
        rwbuf_check_throttle(mi);
    ZrError_t error = VerifyZrp(f_zrp, lockmode, 1, f_credp);
    if (error != ZR_OK)
        return error;
    error = MdFlushRemoveBufs(f_zrp, 2, 0);
    if (error != ZR_OK)
        return error;
    error = iostart(f_zrp, WRITE_ACCESS, &filelocked);
    if (error != ZR_OK) {
        if (filelocked)
            zrRelLock(&f_zrp->zr_rwlock);
        return error;
    }
    SaveOwner(f_zrp);
    // Tells whether timestamps and attributes may be updated at the end; it turns false once the
    // node lock is lost.
    bool attrs = true;
    for (;;) {
        error = rwzrp(f_zrp, f_zruiop, 1, f_fileflags, f_ioflags, f_credp, &filelocked, tp);
        if (error == ZR_EAGAIN) {
            ZrError_t e = CheckZrattrCached(f_zrp, f_credp, 0x200, &filelocked);
            if (e != ZR_OK) {
                error = e;
                attrs = filelocked != 0;
                break;
            }
            saved.rewind(f_zruiop);
            ZRTRACE(rw_log, 0x4, "write zrp 0x%p restarted\n", static_cast<void *>(f_zrp));
            continue;
        }
        // With the event set on the file system or the file, a lack of space is first reported
        // through FsmDmigEventNoSpace, and its answer decides whether the write goes on.
        if (error == ZR_ENOSPC && filelocked &&
            ((mi->mi_attr.fs_eventset | f_zrp->zr_attr.events) & ZR_DM_EVENT_NOSPACE)) {
            // The node lock is given up during the event, and the hold keeps the node in being
            // until it is locked again.
            ZR_HOLD(f_zrp);
            zrRelLock(&f_zrp->zr_rwlock);
            filelocked = 0;
            ZRTRACE(rw_log, 0x4, "zrfs_write: zrp/0x%p DM_EVENT_NOSPACE\n", static_cast<void *>(f_zrp));
            ZrError_t r = FsmDmigEventNoSpace(f_zrp, 21);
            // Taken exclusively even for a concurrent writer, which began with a shared lock.
            // Should this fail, filelocked is still 0 and no release follows.
            ZrError_t e = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
            ZR_RELE(f_zrp);
            if (e != ZR_OK) {
                error = e;
                attrs = false;
                break;
            }
            filelocked = 1;
            // The event succeeded, so the write starts again from the caller's original vectors.
            if (r == ZR_OK) {
                saved.rewind(f_zruiop);
                continue;
            }
            if (r == ZR_EAGAIN)
                continue;
            // Other answers end the write with r as its error. If this flush fails the lock is
            // gone, so neither an attribute update nor a release may follow.
            if (MdFlushRemoveBufs(f_zrp, 2, 1) != ZR_OK)
                filelocked = 0;
            error = r;
            attrs = filelocked != 0;
            break;
        }
        if (filelocked) {
            // Runs after a failed write too; its own error is reported only if the write had none.
            ZrError_t f = MdFlushRemoveBufs(f_zrp, 2, 1);
            if (f != ZR_OK)
                filelocked = 0;
            if (error == ZR_OK)
                error = f;
            attrs = filelocked != 0;
        } else {
            attrs = false;
        }
        break;
    }
    if (attrs) {
        uint32_t flush_flags = 0x4200;
        NodeSpin(f_zrp, &fl);
        if (!(f_ioflags & ZR_IOF_INVIS))
            (void)UpdateTimestamps(f_zrp, ZR_AT_MTIME | ZR_AT_CTIME);
        bool newext = (f_zrp->zr_flags & ZR_NEWEXTENT) != 0;
        // Tested and cleared in one spin section, so an extent flagged later is left for the next
        // flush.
        if (newext) {
            flush_flags = 0x4240;
            f_zrp->zr_flags &= ~ZR_NEWEXTENT;
        }
        NodeUnspin(f_zrp, fl);
        if (newext)
            ZRTRACE(rw_log, 0x4, "write_zrp zrp 0x%p new extent, flush attrs\n", static_cast<void *>(f_zrp));
        // Synchronous writes use this value in place of either one above; it contains their bits
        // and 0x10000 besides.
        if (f_fileflags & ZR_O_DSYNC)
            flush_flags = 0x14240;
        // An attribute error reaches the caller only when the write itself had none.
        ZrError_t g = FlushAttrs(f_zrp, flush_flags);
        if (error == ZR_OK)
            error = g;
    }
    ClearOwner(f_zrp);
    ioend(f_zrp, WRITE_ACCESS, filelocked);
    if (filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
    return error;
}
