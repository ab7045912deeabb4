// File operation entry points: open and close, reads and writes through
// the caller's vectors, page transfers, flush and sync, control requests,
// preallocation, whole-file locks and the staging of an executable.
#include "client/vfs/linux26/md_fileops.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"

namespace {
// Adapts the layer's per-inode calls to the portable node code: an entry finds the node behind the
// inode, calls the portable routine and turns its ZrError_t into a negative errno. Reads and
// writes meet in rw_entry; page transfers pass from zrfs_rwpages through ZrRwPages and page_run to
// ZrRwPagedIO. Where the node lock is needed, VerifyZrp takes it and the entry releases zr_rwlock
// itself. A filelocked flag travels down by pointer, and its value on return tells whether the
// lock is still there to release.
const char zr_srcfile[] = "client/vfs/linux26/md_fileops";
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPagedIoFlags = 0xD1C;
constexpr uint32_t kKernelBuffers = 0x800;
constexpr uint32_t kCredCaller = 0x5a5a;

// The private pointer is taken as a node untested, so the inode must already be bound: during
// set-up md_inode.cpp keeps a marker there, and after a failed fill a null.
zrnode_t *node_of(linuxif_inode *f_ip) { return static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(f_ip)); }

// Opens and closes of the kernel NFS server are not tracked unless the
// mount asked for it.
bool untracked_nfs(zrnode_t *f_zrp)
{
    // zrfs_open and zrfs_close ask this same question, so an open skipped here is matched by a
    // skipped close_zrp when the same process does both.
    return !(f_zrp->zr_mi->mi_mnt_opt & MI_OPT_NFSOPEN) &&
           (linuxif_is_procname("nfsd") || linuxif_is_procname("nfsd4"));
}

void unlock_if(zrnode_t *f_zrp, int f_filelocked)
{
    // Zero means a callee came back without the lock; releasing it then would undo a lock this
    // thread no longer has.
    if (f_filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
}
} // namespace

extern ModuleLogInfo_t md_vnops_log;

int zrfs_open(linuxif_inode *f_ip, int f_mode)
{
    zrnode_t *zrp = node_of(f_ip);
    if (untracked_nfs(zrp))
        return 0;
    ZrCred_t cred = {kCredCaller};
    // Bit 0x2 alone decides: mode 3 opens for WRITE_ACCESS, mode 1 for READ_ACCESS.
    return VopErrtoLinux(open_zrp(zrp, (f_mode & 0x2) ? WRITE_ACCESS : READ_ACCESS, &cred));
}

int zrfs_close(linuxif_inode *f_ip, int, int)
{
    zrnode_t *zrp = node_of(f_ip);
    if (untracked_nfs(zrp))
        return 0;
    ZrCred_t cred = {kCredCaller};
    linuxif_sigset_t saved;
    // Signals stay suspended over both the write-out and close_zrp; the set saved here must go
    // back through the resume call below, which runs whether or not the close failed.
    zrfs_suspend_signals_noint(&saved, nullptr);
    (void)linuxif_write_inode_now(f_ip, 1);
    ZrError_t err = close_zrp(zrp, &cred, 0);
    zrfs_resume_signals_noint(&saved, nullptr);
    return VopErrtoLinux(err);
}

// The count of a transfer is the residual before it minus the residual
// after it: an append starts at the file's size, wherever the caller's
// offset stood. A transfer that fails after moving part of the data reports
// the part: the caller's offset moves past it and the count is returned.
static long rw_entry(linuxif_inode *f_ip, int f_space, int f_fflags, int f_ioflags, const linuxif_iovec_t *f_iov,
                     int f_iovcnt, uint64_t *f_offset, bool f_write)
{
    zrnode_t *zrp = node_of(f_ip);
    ZrCred_t cred = {kCredCaller};
    zr_uio_local_t local;
    // Once this succeeds, every path below must pass zr_uio_release, which is why a failed addiov
    // only sets err and does not return.
    zr_uio_t *uio =
        zr_uio_get(&local, f_iovcnt, static_cast<short>(f_space), f_write ? UIO_WRITE : UIO_READ, *f_offset);
    if (uio == nullptr)
        return -LINUXIF_ENOMEM;
    ZrError_t err = ZR_OK;
    for (int i = 0; i < f_iovcnt && err == ZR_OK; i++) {
        // Only caller memory is loaded ahead of the transfer. The last argument is 1 for a read,
        // which stores into that memory, and 0 for a write, which only fetches from it.
        if (f_space == UIO_USERSPACE)
            linuxif_load_pages(f_ip, f_iov[i].iov_base, f_iov[i].iov_len, f_write ? 0 : 1);
        err = zr_uio_addiov(uio, f_iov[i].iov_base, f_iov[i].iov_len);
    }
    uint32_t ioflags = static_cast<uint32_t>(f_ioflags);
    // The vectors are kernel addresses in this case, and the flag is how read_zrp and write_zrp
    // are told.
    if (f_space == UIO_SYSSPACE)
        ioflags |= kKernelBuffers;
    // Taken after the vectors are added, since it is they that make up the residual. If adding one
    // failed, no transfer runs, the residual stays equal and the error is returned.
    const int64_t resid = uio->uio_resid;
    if (err == ZR_OK)
        err = f_write ? write_zrp(zrp, uio, static_cast<uint32_t>(f_fflags), ioflags, &cred)
                      : read_zrp(zrp, uio, static_cast<uint32_t>(f_fflags), ioflags, &cred);
    // With 8192 bytes asked for and 3000 left over, 5192 were moved.
    long moved = uio->uio_resid < resid ? static_cast<long>(resid - uio->uio_resid) : 0;
    // Must be read before the release below, after which the descriptor may not be used.
    const uint64_t end = uio->uio_offset;
    zr_uio_release(uio);
    // Nothing moved, so the caller's offset is left as it was and the error itself is the answer.
    if (err != ZR_OK && moved == 0)
        return VopErrtoLinux(err);
    // The caller sees only the short count, so the trace is the one place where this error shows.
    if (err != ZR_OK)
        ZRTRACE(md_vnops_log, 0x4, "zrfs_%s: zrp 0x%p partial %ld error %d\n", f_write ? "write" : "read",
                static_cast<void *>(zrp), moved, err);
    *f_offset = end;
    return moved;
}

long zrfs_read(linuxif_inode *f_ip, int f_space, int f_fflags, int f_ioflags, const linuxif_iovec_t *f_iov,
               int f_iovcnt, uint64_t *f_offset)
{
    return rw_entry(f_ip, f_space, f_fflags, f_ioflags, f_iov, f_iovcnt, f_offset, false);
}

long zrfs_write(linuxif_inode *f_ip, int f_space, int f_fflags, int f_ioflags, const linuxif_iovec_t *f_iov,
                int f_iovcnt, uint64_t *f_offset)
{
    return rw_entry(f_ip, f_space, f_fflags, f_ioflags, f_iov, f_iovcnt, f_offset, true);
}

// Repeats one transfer until rwzrp answers something other than ZR_EAGAIN, calling
// CheckZrattrCached between tries. f_uio must describe exactly f_length bytes starting at
// f_offset, because those two values restart it.
ZrError_t ZrRwPagedIO(zrnode_t *f_zrp, zr_uio_t *f_uio, uint64_t f_length, uint64_t f_offset, int f_direction,
                      ZrCred_t *f_credp, int *f_filelocked)
{
    ZrError_t err;
    for (;;) {
        err = rwzrp(f_zrp, f_uio, f_direction, 0, kPagedIoFlags, f_credp, f_filelocked, nullptr);
        if (err != ZR_EAGAIN)
            break;
        // This call may give up the node lock, which it reports through f_filelocked; on failure
        // the function leaves without touching the timestamps.
        err = CheckZrattrCached(f_zrp, f_credp, 512, f_filelocked);
        if (err != ZR_OK)
            return err;
        // The try that ended in ZR_EAGAIN may have advanced these, and the next one has to cover
        // the same range.
        f_uio->uio_resid = static_cast<int64_t>(f_length);
        f_uio->uio_offset = f_offset;
    }
    // Timestamps are updated only while the node lock is still held. A write marks modify and
    // change time; a read marks access time, or a separate bit when the mount has
    // MI_OPT_ATIMEDELAY.
    if (*f_filelocked) {
        MountInfo_t *mi = f_zrp->zr_mi;
        uint64_t what = f_direction ? (ZR_AT_MTIME | ZR_AT_CTIME)
                                    : ((mi->mi_mnt_opt & MI_OPT_ATIMEDELAY) ? 0x40000000u : ZR_AT_ATIME);
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        int changed = UpdateTimestamps(f_zrp, what);
        NodeUnspin(f_zrp, fl);
        // Queued only after the spinlock is dropped, and only if a timestamp really changed.
        if (changed)
            QueueDirty(f_zrp);
    }
    return err;
}

// One run of pages with consecutive offsets as one transfer.
static ZrError_t page_run(zrnode_t *f_zrp, linuxif_page **f_pages, int f_first, int f_n, int f_count,
                          int f_direction, ZrCred_t *f_credp, int *f_filelocked)
{
    uint64_t off = linuxif_page_offset(f_pages[f_first]);
    // Room is made for f_count vectors, the pages of the whole call, which is an upper bound for
    // any run of it.
    zr_uio_t *uio = zr_uio_allocate(f_count, UIO_SYSSPACE, f_direction ? UIO_WRITE : UIO_READ, off);
    if (uio == nullptr)
        return ZR_ENOMEM;
    ZrError_t err = ZR_OK;
    int mapped = 0;
    // The step mapped++ runs before err is tested again, so a page that was mapped but refused by
    // zr_uio_addiov is counted too. If the third page of five fails, mapped is 3 and the loop
    // below unmaps three.
    for (int i = f_first; i < f_first + f_n && err == ZR_OK; i++, mapped++)
        err = zr_uio_addiov(uio, linuxif_kmap(f_pages[i]), kPage);
    if (err == ZR_OK)
        err = ZrRwPagedIO(f_zrp, uio, static_cast<uint64_t>(f_n) * kPage, off, f_direction, f_credp, f_filelocked);
    for (int i = f_first; i < f_first + mapped; i++)
        linuxif_kunmap(f_pages[i]);
    zr_uio_free(uio);
    return err;
}

ZrError_t ZrRwPages(zrnode_t *f_zrp, linuxif_page **f_pages, int f_count, int f_direction, ZrCred_t *f_credp,
                    int *f_filelocked)
{
    ZrError_t result = ZR_OK;
    int first = 0;
    // The index goes one past the last page so that the final run is closed as well. Offsets 0,
    // 4096 and 12288 give a run of two pages at i = 2 and a run of one at i = 3. With no pages
    // nothing is transferred.
    for (int i = 1; i <= f_count; i++) {
        if (i < f_count && linuxif_page_offset(f_pages[i]) == linuxif_page_offset(f_pages[i - 1]) + kPage)
            continue;
        ZrError_t err = page_run(f_zrp, f_pages, first, i - first, f_count, f_direction, f_credp, f_filelocked);
        // Later runs are still tried after a failure; the first error is the one kept.
        if (result == ZR_OK)
            result = err;
        first = i;
    }
    // After a good read, the part of the last page behind the end of the file is cleared, so no
    // stale bytes show there. The size is read under the node's spinlock.
    if (result == ZR_OK && !f_direction) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        for (int i = 0; i < f_count; i++) {
            uint64_t po = linuxif_page_offset(f_pages[i]);
            // With a size of 5000, the page at 4096 is cleared from its byte 904 on, 3192 bytes. A
            // size exactly at the page's start clears the whole page.
            if (size >= po && size < po + kPage)
                linuxif_memset(static_cast<char *>(linuxif_page_address(f_pages[i])) + (size - po), 0,
                               po + kPage - size);
        }
    }
    // No page is marked good after a failed transfer.
    for (int i = 0; i < f_count; i++)
        linuxif_page_io_done(f_pages[i], result);
    return result;
}

int zrfs_rwpages(linuxif_inode *f_ip, linuxif_page **f_pages, int f_count, int f_direction)
{
    zrnode_t *zrp = node_of(f_ip);
    ZrCred_t cred = {kCredCaller};
    int filelocked = 1;
    bool took = false;
    // A thread that already owns the node lock may come back in here; it must neither take the
    // lock again nor lose it on return.
    if (!CheckOwner(zrp)) {
        ZrError_t err = VerifyZrp(zrp, WRITE_ACCESS, 1, &cred);
        if (err != ZR_OK) {
            // ZrRwPages, which normally completes the pages, is not reached, so they are completed
            // here with the error; otherwise a waiter would never hear of them.
            for (int i = 0; i < f_count; i++)
                linuxif_page_io_done(f_pages[i], err);
            return VopErrtoLinux(err);
        }
        took = true;
    }
    // The hold keeps the node in place for the transfer, during which the lock may be dropped.
    ZR_HOLD(zrp);
    ZrError_t err = ZrRwPages(zrp, f_pages, f_count, f_direction, &cred, &filelocked);
    ZR_RELE(zrp);
    if (took)
        unlock_if(zrp, filelocked);
    return VopErrtoLinux(err);
}

// Starts no write of its own; it only passes on an error that ZrCheckIoErr finds for the node.
int zrfs_flush(linuxif_inode *f_ip)
{
    ZrError_t err = ZR_OK;
    if (ZrCheckIoErr(node_of(f_ip), &err))
        return VopErrtoLinux(err);
    return 0;
}

int zrfs_fsync(linuxif_file *, linuxif_dentry *f_dentry, int f_datasync)
{
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    zrnode_t *zrp = node_of(ip);
    ZrCred_t cred = {kCredCaller};
    (void)linuxif_write_inode_now(ip, 1);
    ZrError_t err = VerifyZrp(zrp, WRITE_ACCESS, 1, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    // The second argument is 4 for a data-only sync and 2 for a full one. The lock is released
    // whatever the result.
    err = ZrFileFlush(zrp, f_datasync ? 4 : 2);
    zrRelLock(&zrp->zr_rwlock);
    return VopErrtoLinux(err);
}

// The result goes back unconverted because it is the layer's own int, not a ZrError_t.
int zrfs_data_sync(linuxif_inode *f_ip) { return linuxif_write_inode_now(f_ip, 1); }

// A directory is read without its node lock, under a hold: lookups go on
// meanwhile, and the reading mark tells them a read is under way.
int zrfs_readdir(linuxif_inode *f_dir, void *f_dirctx, linuxif_filldir_t f_fill, int64_t *f_offset, int f_flags)
{
    zrnode_t *zrp = node_of(f_dir);
    ZrCred_t cred = {kCredCaller};
    linuxif_irqflags_t fl;
    ZrError_t err = VerifyZrp(zrp, READ_ACCESS, 1, &cred);
    if (err != ZR_OK) {
        NodeSpin(zrp, &fl);
        zrp->zr_flags2 &= ~ZR_DIR_READING;
        NodeUnspin(zrp, fl);
        return VopErrtoLinux(err);
    }
    // The hold comes before the unlock, so the node is at no moment without protection.
    ZR_HOLD(zrp);
    zrRelLock(&zrp->zr_rwlock);
    dirblkreq_t req = {};
    req.db_zrdp = zrp;
    req.db_buf = f_dirctx;
    req.db_buflen = INT64_MAX;
    req.db_offset = *f_offset;
    req.db_machdep.linuxdb_formatfunc = zrDirFormat;
    req.db_machdep.linuxdb_fillfunc = f_fill;
    NodeSpin(zrp, &fl);
    zrp->zr_flags2 |= ZR_DIR_READING;
    NodeUnspin(zrp, fl);
    for (;;) {
        // DB_MORE is set anew for each block. If ReadDir leaves it set without DB_EOF, the loop
        // goes on from the offset in the request; otherwise the loop ends.
        req.db_flags |= DB_MORE | DB_BOUNDED;
        req.db_copied = 0;
        err = ReadDir(zrp->zr_mi, &req);
        if (err == ZR_EAGAIN) {
            // The block could not be read with what is cached. The node lock is taken just for
            // CheckZrattrCached, released if still held, and the same request is tried again.
            err = VerifyZrp(zrp, WRITE_ACCESS, 1, &cred);
            if (err != ZR_OK)
                break;
            int filelocked = 1;
            err = CheckZrattrCached(zrp, &cred, 512, &filelocked);
            if (filelocked)
                zrRelLock(&zrp->zr_rwlock);
            if (err != ZR_OK)
                break;
            continue;
        }
        // More wanted and the end not met: the next block.
        if ((err == ZR_OK || err == ZR_E2BIG) && (req.db_flags & (DB_EOF | DB_MORE)) == DB_MORE)
            continue;
        break;
    }
    NodeSpin(zrp, &fl);
    zrp->zr_flags2 &= ~ZR_DIR_READING;
    int changed = 0;
    // Bit 0x40000 in the caller's flags leaves the access time alone.
    if (!(f_flags & 0x40000))
        changed = UpdateTimestamps(zrp, ZR_AT_ATIME);
    NodeUnspin(zrp, fl);
    if (changed)
        QueueDirty(zrp);
    // After an error the caller's offset stays put, so a new call starts from the same entry.
    if (err == ZR_OK)
        *f_offset = req.db_offset;
    ZR_RELE(zrp);
    return VopErrtoLinux(err);
}

int zrfs_ioctl(linuxif_inode *f_ip, linuxif_file *f_file, unsigned int f_cmd, unsigned long f_arg)
{
    ZrCred_t cred = {kCredCaller};
    return VopErrtoLinux(ZrShFcntl(node_of(f_ip), f_cmd, f_arg, f_file, &cred));
}

// The holes of a preallocated range inside the file get zeros written
// before the range is allocated: the blocks they are given may hold another
// file's bytes. The range is allocated in whole blocks, and reserved space
// is taken in whole buffers from the start of the buffer holding the
// offset, so the head of that first unit counts too: a range that starts
// past the end, in the unit holding the end, takes that unit's part inside
// the file, and no buffer writes it when the reservation is allocated. What
// lies past the end is zeroed when the file grows over it.
static ZrError_t zero_holes_inside(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length, int f_reserved,
                                   ZrCred_t *f_credp, int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Both masks are a unit's size less one, so clearing their bits rounds down to the unit's
    // start.
    uint64_t unit = f_reserved && mi->mi_buff_cache != nullptr ? mi->mi_buff_cache->bi_bufmask : mi->mi_fsbmask;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    NodeUnspin(f_zrp, fl);
    uint64_t start = f_offset & ~unit;
    uint64_t end = f_offset + f_length < size ? f_offset + f_length : size;
    // With mask 0x3ffff, size 100000 and a range of 10000 bytes at 150000, start is 0 and end is
    // 100000, so holes in that whole stretch are zeroed. If start is not below end, no part lies
    // inside the file.
    return start < end ? ZeroRangeHoles(f_zrp, start, end, f_credp, f_filelocked) : ZR_OK;
}

int zrfs_fallocate(linuxif_inode *f_ip, int f_keepsize, uint64_t f_offset, uint64_t f_length)
{
    zrnode_t *zrp = node_of(f_ip);
    ZrCred_t cred = {kCredCaller};
    int filelocked = 1;
    ZrError_t err = VerifyZrp(zrp, WRITE_ACCESS, 1, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    int allow_reserved = 0;
    // Besides checking quota, this sets allow_reserved, which chooses the rounding unit for the
    // zeroing and is then handed to VerifyAlloc. It must therefore run first.
    err = QuotaCheckNewAlloc(zrp, static_cast<int64_t>(f_length), &cred, &allow_reserved);
    if (err == ZR_OK)
        err = zero_holes_inside(zrp, f_offset, f_length, allow_reserved, &cred, &filelocked);
    if (err == ZR_OK)
        err = VerifyAlloc(zrp, f_offset, f_length, allow_reserved, zrWRITE, nullptr, nullptr, 0);
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        NodeSpin(zrp, &fl);
        // The size is compared and the flag set under one spinlock hold. For a size of 10000, a
        // range of 4096 bytes at 8192 ends at 12288 and is not within the file.
        bool within = f_offset + f_length <= zrp->zr_attr.size;
        if (f_keepsize || within)
            zrp->zr_flags3 |= ZR3_RSVD_CONVERT;
        NodeUnspin(zrp, fl);
        if (f_keepsize || within) {
            QueueDirty(zrp);
        } else {
            // Only a range that ends past the file, without f_keepsize, grows it. The flag and
            // times are set after the truncate succeeds, and FlushAttrs has the last word on the
            // result.
            err = ZrFileTruncate(zrp, f_offset + f_length, &cred, 5, &filelocked);
            if (err == ZR_OK) {
                NodeSpin(zrp, &fl);
                (void)UpdateTimestamps(zrp, ZR_AT_MTIME | ZR_AT_CTIME);
                zrp->zr_flags3 |= ZR3_RSVD_CONVERT;
                NodeUnspin(zrp, fl);
                QueueDirty(zrp);
                err = FlushAttrs(zrp, 0x4200);
            }
        }
    }
    unlock_if(zrp, filelocked);
    return VopErrtoLinux(err);
}

int zrfs_flock(linuxif_inode *f_ip, int f_cmd, linuxif_file_lock *f_lock)
{
    // The owner is the process id when bit 0x1 is set in the lock's flags, otherwise the address
    // of the open file.
    uint64_t owner = (linuxif_file_lock_flags(f_lock) & 0x1)
                         ? static_cast<uint64_t>(linuxif_file_lock_pid(f_lock))
                         : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(linuxif_file_lock_file(f_lock)));
    ZrError_t err = ZrShFlockOp(f_lock, node_of(f_ip), f_cmd, 0, owner);
    // A conflicting lock is answered with EAGAIN, the usual errno for a lock that cannot be had at
    // once, instead of the general mapping of ZR_EBUSY.
    if (err == ZR_EBUSY)
        return -LINUXIF_EAGAIN;
    return VopErrtoLinux(err);
}

int zrfs_prefetch_executable(linuxif_inode *f_ip)
{
    ZrCred_t cred = {kCredCaller};
    return VopErrtoLinux(prefetch_file(node_of(f_ip), &cred));
}
