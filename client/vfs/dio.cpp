// Direct I/O: one device request from aligned memory, the read-modify-write
// of partial sectors through the alignment buffer, transfers through the
// bounce buffer, page-array requests of kernel callers, and the mapping of
// a file offset to a held extent.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrresv.h"
#include "client/vfs/zrsupport.h"

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/dio";
constexpr uint32_t kUnalignedBits = 0x33u;    // read, write, user and kernel space
// This wait follows a conversion that left the extent reserved; a conversion that returned an
// error waits ten times as long.
constexpr uint32_t kConvertWait = 100000;
constexpr uint32_t kConvertErrorWait = 1000000;
constexpr int kRmwLocks = 64;

// One table serves all nodes, so taking a lock of it costs no memory per node.
zr_mutex_t g_rmw[kRmwLocks];
int g_rmw_ready = 0;
// Initialized statically because it guards the first setup of g_rmw, which can be reached from any
// first caller.
zrspinlock_t g_rmw_init = LINUXIF_SPINLOCK_INITIALIZER;

// Sets up the mutex table on first use, then hashes the node address to one entry. The acquire
// load pairs with the release store below: whoever reads 1 also sees the initialized mutexes and
// skips the spin lock.
zr_mutex_t *rmw_lock_of(zrnode_t *f_zrp)
{
    if (!__atomic_load_n(&g_rmw_ready, __ATOMIC_ACQUIRE)) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&g_rmw_init, &fl);
        // Tested again under the spin lock, since another CPU may have finished the setup in the
        // meantime; initializing a second time could reset a mutex already held.
        if (!g_rmw_ready) {
            for (zr_mutex_t &m : g_rmw)
                ZrMutexInit(&m);
            __atomic_store_n(&g_rmw_ready, 1, __ATOMIC_RELEASE);
        }
        linuxif_spinunlock_irqrestore(&g_rmw_init, fl);
    }
    // Different nodes can share a mutex: addresses 0x1040 and 0x3000 both give index 1. A thread
    // must therefore not take the lock of a second node while it holds one.
    uintptr_t h = reinterpret_cast<uintptr_t>(f_zrp) >> 6;
    return &g_rmw[(h ^ (h >> 7)) % kRmwLocks];
}
} // namespace

extern ModuleLogInfo_t rw_log;

// Serializes partial-sector writers of a node. It is a mutex rather than a spin lock because
// SectorUnalignedIO holds it across device requests that wait.
void ZrRmwLock(zrnode_t *f_zrp) { ZrMutexLock(rmw_lock_of(f_zrp)); }
void ZrRmwUnlock(zrnode_t *f_zrp) { ZrMutexUnlock(rmw_lock_of(f_zrp)); }

// Returns a snapshot: the size may be raised again as soon as the node's spin lock is dropped.
static uint64_t effsize_of(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t e = f_zrp->zr_effsize;
    NodeUnspin(f_zrp, fl);
    return e;
}

// Copies between the caller's memory and a kernel buffer. zrREAD copies toward the caller,
// anything else from it; f_bufoff applies to the kernel buffer only. A length of zero or less
// succeeds without touching either side.
ZrError_t CopyUnaligned(void *f_tmpbuf, char *f_ubuf, int64_t f_userlen, uint32_t f_bufoff, uint32_t f_iodesc)
{
    if (f_userlen <= 0)
        return ZR_OK;
    char *a = static_cast<char *>(f_tmpbuf) + f_bufoff;
    size_t n = static_cast<size_t>(f_userlen);
    if (f_iodesc & zrUSERSPACE) {
        // A nonzero result of either user copy becomes ZR_EFAULT; how much was copied before the
        // failure is not reported.
        int r = (f_iodesc & zrREAD) ? linuxif_copy_to_user(f_ubuf, a, n) : linuxif_copy_from_user(a, f_ubuf, n);
        return r != 0 ? ZR_EFAULT : ZR_OK;
    }
    if (f_iodesc & zrREAD)
        linuxif_memcpy(f_ubuf, a, n);
    else
        linuxif_memcpy(a, f_ubuf, n);
    return ZR_OK;
}

// Waits for a submitted request; a request that moved fewer bytes than asked
// without an error fails with ZR_EIO, logged once.
static ZrError_t submit_and_wait(iodesc_t *f_io, int f_popup = 1)
{
    iodesc_submit_io(f_io);
    ZrError_t err = iodesc_wait_completion(f_io);
    // A short transfer has no error of its own, so it is turned into one here; otherwise callers
    // would take the whole range as moved. The error is stored in the request before it is logged.
    if (err == ZR_OK && f_io->io_transferred != f_io->io_length) {
        f_io->io_error = ZR_EIO;
        LogRwError(f_io, f_popup);
        err = ZR_EIO;
    }
    return err;
}

// One platform buffer of another back end as one device request.
ZrError_t zrStrategy(zr_buf_t *f_zrbp, zr_buf_t *f_bp, uint64_t f_fileoffset)
{
    iodesc_t *io = alloc_new_iodesc_buf(f_zrbp->zrb_zrp, f_fileoffset, f_bp, f_zrbp->zrb_iodesc, nullptr);
    if (io == nullptr)
        return ZR_ENOMEM;
    // Passes 0 for f_popup, where the other callers in this file use the default of 1.
    ZrError_t err = submit_and_wait(io, 0);
    iodesc_free(io);
    return err;
}

// Sends one request for memory that already meets the mount's alignment and waits for it. The
// length is narrowed to 32 bits for the descriptor, so callers have to pass pieces that fit.
ZrError_t AlignedIO(zrnode_t *f_zrp, zr_uio_t *, char *f_ubuf, uint64_t f_len, uint64_t f_fileoff, uint32_t f_iodesc)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // With a mask of 511, an address ending in 0x200 passes and one ending in 0x210 is refused
    // before anything is allocated.
    if (reinterpret_cast<intptr_t>(f_ubuf) & mi->mi_memalignmask) {
        ZRTRACE(rw_log, 0x4, "AlignedIO NotCacheAligned! ubuf/0x%p bufalign 0x%p at line # %d\n",
                static_cast<void *>(f_ubuf), reinterpret_cast<void *>(mi->mi_memalign), __LINE__);
        return ZR_EFAULT;
    }
    uint32_t word = f_iodesc;
    // When linuxif_kernel_space() holds, a buffer marked as user memory is treated as kernel
    // memory, which also makes the request skip the I/O token below.
    if (linuxif_kernel_space() && (word & zrUSERSPACE))
        word = (word & ~zrUSERSPACE) | zrKERNELSPACE;
    iodesc_t *io = alloc_new_iodesc(f_zrp, f_fileoff, static_cast<uint32_t>(f_len), f_ubuf, word, nullptr, nullptr);
    if (io == nullptr)
        return ZR_ENOMEM;
    ZrError_t err;
    if (!(word & zrKERNELSPACE)) {
        // The token covers the request while it is in flight. It is released with the same length
        // and last argument whether the request succeeds or fails.
        obtain_io_token(mi, static_cast<int64_t>(f_len), 1);
        err = submit_and_wait(io);
        release_io_token(mi, static_cast<int64_t>(f_len), 1);
    } else {
        err = submit_and_wait(io);
    }
    iodesc_free(io);
    return err;
}

// Tells whether the vectors form one run of pages with no gaps: only the first may start inside a
// page and only the last may end inside one. Bases 0x1200 and 0x5000 with lengths 0xe00 and 0x300
// pass, as the first ends at 0x2000. A single vector passes at any offset.
bool UioPagesContiguous(const zr_uio_t *f_uio)
{
    int n = f_uio->uio_iovcnt;
    for (int i = 0; i < n; i++) {
        uintptr_t b = reinterpret_cast<uintptr_t>(f_uio->uio_iov[i].iov_base);
        uint64_t l = f_uio->uio_iov[i].iov_len;
        if (i > 0 && (b & 4095) != 0)
            return false;
        if (i < n - 1 && ((b + l) & 4095) != 0)
            return false;
    }
    return true;
}

// Builds a page array from the vectors and sends it as one request. Only the first page's offset
// is handed on, so the vectors must satisfy UioPagesContiguous, and at least one vector must
// exist.
ZrError_t AlignedIO_Pages(zrnode_t *f_zrp, zr_uio_t *f_uio, int64_t f_len, uint64_t f_fileoff, uint32_t f_iodesc)
{
    static_assert(sizeof(iovec_t) == sizeof(linuxif_iovec_t), "one vector layout");
    void **pages = linuxif_alloc_page_ptr(reinterpret_cast<const linuxif_iovec_t *>(f_uio->uio_iov), f_uio->uio_iovcnt);
    iodesc_t *io = nullptr;
    if (pages != nullptr) {
        // A first base of 0x5200 gives 512, the data's start within the first page.
        uint32_t first = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f_uio->uio_iov[0].iov_base) % 4096);
        io = alloc_new_iodesc_pages(f_zrp, f_fileoff, static_cast<uint32_t>(f_len), pages, f_iodesc, nullptr, nullptr,
                                    first);
    }
    // Stays in force when either the page array or the request could not be allocated.
    ZrError_t err = ZR_ENOMEM;
    if (io != nullptr) {
        err = submit_and_wait(io);
        iodesc_free(io);
    }
    linuxif_free_buf_pages(pages, 0);
    return err;
}

// Moves part of a sector window through f_tmpbuf. f_fileoff is the start of the window and
// f_bufoff the place of the caller's bytes in it. A write fills the window first, lays the
// caller's bytes over it and writes all of it back.
ZrError_t SectorUnalignedIO(zrnode_t *f_zrp, void *f_tmpbuf, uint32_t f_xferlen, char *f_userbuf, uint32_t f_bufoff,
                            uint32_t f_userlen, uint64_t f_fileoff, uint32_t f_iodesc)
{
    char *tmp = static_cast<char *>(f_tmpbuf);
    bool write = (f_iodesc & zrWRITE) != 0;
    // Two writers of one sector would each write back the other's old bytes.
    if (write)
        ZrRmwLock(f_zrp);
    // Read after the lock is taken, so a write sees the size raised by the previous partial-sector
    // writer.
    uint64_t eff = effsize_of(f_zrp);
    ZrError_t err = ZR_OK;
    if (f_fileoff < eff) {
        err = AlignedIO(f_zrp, nullptr, tmp, f_xferlen, f_fileoff, (f_iodesc & ~kUnalignedBits) | 0x21u);
        // Bytes past the effective size are not file data and must not survive from the device.
        // With eff 1000, a window at 512 of 1024 bytes keeps its first 488 bytes and zeroes the
        // other 536.
        if (err == ZR_OK && f_fileoff + f_xferlen > eff)
            linuxif_memset(tmp + (eff - f_fileoff), 0, f_fileoff + f_xferlen - eff);
    } else {
        // The window begins at or past the effective size, so a write needs no device read: it
        // surrounds the caller's bytes with zeros.
        linuxif_memset(tmp, 0, f_bufoff);
        linuxif_memset(tmp + f_bufoff + f_userlen, 0, f_xferlen - f_bufoff - f_userlen);
    }
    if (err == ZR_OK)
        err = CopyUnaligned(tmp, f_userbuf, f_userlen, f_bufoff, f_iodesc);
    if (err == ZR_OK && write)
        err = AlignedIO(f_zrp, nullptr, tmp, f_xferlen, f_fileoff, (f_iodesc & ~kUnalignedBits) | 0x22u);
    if (err == ZR_OK && write) {
        // The next writer of the sector must read these bytes back, not
        // build the sector from zeros: raised before it may look.
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        uint64_t end = f_fileoff + f_bufoff + f_userlen;
        // Raised only, since a larger size may have been set meanwhile. The end counts the
        // caller's bytes, not the padded window: offset 4096, f_bufoff 100 and 50 bytes give 4246.
        if (f_zrp->zr_effsize < end)
            f_zrp->zr_effsize = end;
        NodeUnspin(f_zrp, fl);
    }
    if (write)
        ZrRmwUnlock(f_zrp);
    return err;
}

// Moves one piece through the bounce buffer, at most f_tmpbuflen bytes, and leaves it to the
// caller to loop: 10000 bytes with an 8192-byte buffer store 8192 at f_retlen. That length is
// stored on failure too, so check the result first.
ZrError_t zrBufUnalignedIO(zrnode_t *f_zrp, void *f_tmpbuf, uint32_t f_tmpbuflen, char *f_userbuf, uint64_t f_fileoff,
                           uint64_t f_xferlen, uint32_t f_iodesc, uint64_t *f_retlen)
{
    uint64_t n = f_xferlen < f_tmpbuflen ? f_xferlen : f_tmpbuflen;
    ZrError_t err;
    if (f_iodesc & zrWRITE) {
        // Only the address-space bits are kept from the caller's word, as they describe f_userbuf.
        // The device request does the reverse and replaces them, because it works on the bounce
        // buffer.
        err = CopyUnaligned(f_tmpbuf, f_userbuf, static_cast<int64_t>(n), 0, (f_iodesc & 0x30u) | zrWRITE);
        if (err == ZR_OK)
            err = AlignedIO(f_zrp, nullptr, static_cast<char *>(f_tmpbuf), n, f_fileoff,
                            (f_iodesc & ~kUnalignedBits) | 0x22u);
    } else {
        err = AlignedIO(f_zrp, nullptr, static_cast<char *>(f_tmpbuf), n, f_fileoff,
                        (f_iodesc & ~kUnalignedBits) | 0x21u);
        if (err == ZR_OK)
            err = CopyUnaligned(f_tmpbuf, f_userbuf, static_cast<int64_t>(n), 0, (f_iodesc & 0x30u) | zrREAD);
    }
    *f_retlen = n;
    return err;
}

// Sets the flag and the block count under one hold of the spin lock, so nobody taking that lock
// sees one without the other.
static void note_blocks(zrnode_t *f_zrp, uint64_t f_nblocks)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags |= ZR_NEWEXTENT;
    f_zrp->zr_attr.blocks = f_nblocks;
    NodeUnspin(f_zrp, fl);
}

// Finds or obtains the extent at the offset and, for a write, turns a reserved extent into a real
// one. On ZR_OK the extent is held and zr_resextentlock is still locked, and the caller must
// release both; on an error neither is kept.
ZrError_t zrMapExtent(zrnode_t *f_zrp, uint64_t f_fileoffset, uint64_t f_len, uint32_t f_iodesc, zrExtent_t **f_exp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t waited = 0;
    int retries = 0;
    bool write = (f_iodesc & zrWRITE) != 0;
    for (;;) {
        ZrError_t err = zrAcqWriteLock(&f_zrp->zr_resextentlock, 0x40);
        if (err != ZR_OK)
            return err;
        for (;;) {
            err = FindHoldExtent(f_zrp, f_fileoffset, f_iodesc, LOCK_FREE, f_exp, nullptr, nullptr, 0);
            if (err == ZR_ENOENT) {
                uint64_t nblocks = 0;
                // Only a direct transfer that is not page I/O asks with 0.
                uint16_t allocflags =
                    ((f_iodesc & zrDIRECTXFER) && !(f_iodesc & zrPAGEIO)) ? 0 : static_cast<uint16_t>(0x40);
                err = _GetExtent(f_zrp, f_fileoffset, f_len, f_iodesc, f_exp, &nblocks, allocflags, 0, nullptr,
                                 nullptr);
                if (err != ZR_OK) {
                    zrRelLock(&f_zrp->zr_resextentlock);
                    return err;
                }
                if (write)
                    note_blocks(f_zrp, nblocks);
                return ZR_OK;
            }
            if (err != ZR_OK) {
                zrRelLock(&f_zrp->zr_resextentlock);
                return err;
            }
            // A read may use a reserved extent as it is; only a write needs it converted.
            if (!write || !RESERVED_EXTENT(*f_exp))
                return ZR_OK;
            uint64_t nblocks = 0;
            err = ConvertExtent(f_zrp, f_fileoffset, f_exp, &nblocks);
            if (err != ZR_OK) {
                // Without zrLOGERRORS, or with this mount flag set, the first conversion error
                // goes straight back to the caller.
                if (!(f_iodesc & zrLOGERRORS) || (mi->mi_flags & 0x10000u)) {
                    ExtentRele(f_zrp, *f_exp);
                    zrRelLock(&f_zrp->zr_resextentlock);
                    return err;
                }
                if (err == ZR_EIO) {
                    sLog(2,
                         "ConvertExtent failed with an I/O error on file system '%s' inode 0x%llx offset 0x%llx.  "
                         "Please check file for data integrity.",
                         ZrIoFsName(mi), static_cast<unsigned long long>(f_zrp->zr_cookie) & 0x7f807fffffffffffull,
                         static_cast<unsigned long long>(f_fileoffset));
                    ExtentRele(f_zrp, *f_exp);
                    zrRelLock(&f_zrp->zr_resextentlock);
                    return err;
                }
                // Other errors are retried without a limit. The hold is dropped first because the
                // next pass looks the extent up and holds it again. The wait argument grows each
                // time: 1000000, 2000000 and so on.
                ExtentRele(f_zrp, *f_exp);
                retries += 1;
                waited += kConvertErrorWait;
                (void)ZrWait(waited);
                continue;       // the range lock stays held
            }
            // Tested afresh, because success from ConvertExtent alone does not prove that the
            // extent is real now.
            if (!RESERVED_EXTENT(*f_exp)) {
                if (retries > 0)
                    sLog(5, "zrMapExtent: inode 0x%llx offset 0x%llx len %lld convert succeeded",
                         static_cast<unsigned long long>(f_zrp->zr_cookie) & 0x7f807fffffffffffull,
                         static_cast<unsigned long long>(f_fileoffset), static_cast<long long>(f_len));
                note_blocks(f_zrp, nblocks);
                return ZR_OK;
            }
            break;
        }
        // Still reserved: the manager answered without allocating.
        if (retries > 2 && !(f_iodesc & zrLOGERRORS)) {
            // Without zrLOGERRORS the fourth fruitless conversion ends here, after waits of
            // 100000, 200000 and 300000.
            sLog(4, "zrMapExtent: reserved->real retry count exceeded, returning EIO");
            ExtentRele(f_zrp, *f_exp);
            zrRelLock(&f_zrp->zr_resextentlock);
            return ZR_EIO;
        }
        sLog(5, "zrMapExtent: reserved->real retry.");
        ExtentRele(f_zrp, *f_exp);
        waited += kConvertWait;
        retries += 1;
        // Unlike the error retry above, this path gives up the range lock while it waits, so the
        // outer loop must take it and look up the extent again.
        zrRelLock(&f_zrp->zr_resextentlock);
        (void)ZrWait(waited);
    }
}

// Lookup for callers that only need the geometry. It always asks as a read, so a reserved extent
// comes back unconverted.
ZrError_t zrMapExtent(zrnode_t *f_zrp, uint64_t f_fileoffset, uint64_t f_len, zrExtent_t **f_exp)
{
    ZrError_t err = zrAcqWriteLock(&f_zrp->zr_resextentlock, 0x40);
    if (err != ZR_OK)
        return err;
    err = FindHoldExtent(f_zrp, f_fileoffset, zrREAD, LOCK_FREE, f_exp, nullptr, nullptr, 0);
    if (err == ZR_ENOENT) {
        uint64_t nblocks = 0;
        err = _GetExtent(f_zrp, f_fileoffset, f_len, zrREAD, f_exp, &nblocks, 0x40, 0, nullptr, nullptr);
    }
    // Kept locked on success, as in the longer form; the caller releases the extent and then the
    // lock.
    if (err != ZR_OK)
        zrRelLock(&f_zrp->zr_resextentlock);
    return err;
}
