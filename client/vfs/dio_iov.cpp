// One caller vector of a direct transfer, cut into pieces: partial sectors
// at the edges and unaligned memory heads through the alignment buffer,
// the aligned middle straight from the caller's memory, or through the
// bounce buffer when memory and file position cannot both be aligned.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"

namespace {
const char zr_srcfile[] = "client/vfs/dio_iov";
constexpr uint32_t kMinBounce = 4096;
} // namespace

extern ModuleLogInfo_t rw_log;

// Allocates the bounce buffer, halving the size after each failure, and stores the size obtained
// for the caller. From 16384 it tries 16384 and 8192 with ALLOC_NOSLEEP, then 4096 with
// ALLOC_NORM. Below kMinBounce it gives up with ZR_ENOMEM.
static ZrError_t get_bounce(uint32_t *f_blkbufsize, void **f_blkbuf, uint64_t f_len)
{
    uint32_t size = *f_blkbufsize;
    int flags = ALLOC_NOSLEEP;
    for (;;) {
        if (size < kMinBounce) {
            ZRTRACE(rw_log, 0x4, "rwzrp_do_iov_dma blkbuf buffer ENOMEM length_this_iov %d\n", static_cast<int>(f_len));
            return ZR_ENOMEM;
        }
        void *p = zrZoneAlloc(size, flags, rawZone);
        if (p != nullptr) {
            *f_blkbuf = p;
            *f_blkbufsize = size;
            return ZR_OK;
        }
        size /= 2;
        *f_blkbufsize = size;
        // Halving has reached the smallest useful size, so the last attempt uses ALLOC_NORM.
        if (size == kMinBounce)
            flags = ALLOC_NORM;
    }
}

// Each pass picks one piece by the alignment of memory, file offset and remaining length, moves it
// and advances all three. The alignment and bounce buffers stay in the caller's pointers for later
// vectors, also after an error, and are not freed here.
ZrError_t rwzrp_do_iov_dma(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uio, iovec_t *f_iov, uint32_t f_iodesc,
                           uint32_t f_sectorsize, uint64_t f_sectormask, int f_alignment, uint32_t f_alignbufsize,
                           void **f_alignbuf, void **f_alignptr, uint32_t *f_blkbufsize, void **f_blkbuf, int f_iovndx,
                           int f_iovcnt, uint64_t *f_file_offset, int64_t *f_bytesleftp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // True only for the first vector of a write that starts at or past the effective size, where
    // there is no old data to preserve.
    bool psectorok = f_iovndx == 0 && (f_iodesc & zrWRITE) && f_zrp->zr_effsize <= *f_file_offset;
    NodeUnspin(f_zrp, fl);
    uint64_t fo = f_uio->uio_offset;
    *f_file_offset = fo;
    char *base = static_cast<char *>(f_iov->iov_base);
    uint64_t len = f_iov->iov_len;
    // The vector may be longer than what is left of the transfer.
    if (static_cast<int64_t>(len) > *f_bytesleftp)
        len = static_cast<uint64_t>(*f_bytesleftp);
    uint64_t maxdma = f_mi->mi_machdep.milinux_max_dma;
    const uint64_t memmask = static_cast<uint64_t>(f_mi->mi_memalignmask);
    const uint64_t memalign = static_cast<uint64_t>(f_mi->mi_memalign);
    bool apart = (f_alignment & ZR_ALIGN_APART) != 0;

    while (len > 0) {
        uint64_t n = 0;
        ZrError_t err = ZR_OK;
        // When memory and file position cannot be aligned together, aligning the memory head gains
        // nothing, so the bounce path takes the middle.
        bool memhead = (reinterpret_cast<uint64_t>(base) & memmask) != 0 && !apart;
        bool edge = memhead || (fo & f_sectormask) != 0 || len < f_sectorsize;
        // Allocated on first need, so fully aligned transfers never pay for it. The usable address
        // is rounded up: 0x1008 with mask 0x1ff becomes 0x1200.
        if (edge && *f_alignbuf == nullptr) {
            ZR_KASSERT(f_sectorsize <= f_alignbufsize);
            void *b = zrZoneAlloc(f_alignbufsize, ALLOC_NORM, rawZone);
            if (b == nullptr)
                return ZR_ENOMEM;
            *f_alignbuf = b;
            *f_alignptr = reinterpret_cast<void *>((reinterpret_cast<uint64_t>(b) + memmask) & ~memmask);
        }
        if (memhead) {
            // Takes enough bytes to align the memory, then extends the piece to a sector end. With
            // 512-byte alignment, 4096-byte sectors and both base and offset 256 past a boundary,
            // 256 grows by 3584 to 3840, and both end aligned.
            n = memalign - (reinterpret_cast<uint64_t>(base) & memmask);
            uint64_t rem = (n + fo) & f_sectormask;
            if (rem != 0) {
                uint64_t add = f_sectorsize - rem;
                ZR_KASSERT((add & memmask) == 0);
                n += add;
            }
            if (n > len)
                n = len;
            uint64_t modulo = fo & f_sectormask;
            uint32_t window = f_sectorsize;
            // Happens when memory alignment exceeds the sector: alignment 1024, sector 512, base
            // and offset both at 256 give 768 bytes ending at 1024, which spans two sectors.
            if (modulo + n > f_sectorsize)
                window = 2 * f_sectorsize;
            ZR_KASSERT(modulo + n <= 2ull * f_sectorsize);
            ZR_KASSERT(window <= f_alignbufsize);
            err = SectorUnalignedIO(f_zrp, *f_alignptr, window, base, static_cast<uint32_t>(modulo),
                                    static_cast<uint32_t>(n), fo - modulo, f_iodesc);
        } else if (fo & f_sectormask) {
            // Memory is aligned or apart here, so only the file offset needs fixing: offset 512 in
            // a 4096-byte sector takes 3584 bytes to reach the boundary.
            uint64_t modulo = fo & f_sectormask;
            n = f_sectorsize - modulo;
            if (n > len)
                n = len;
            err = SectorUnalignedIO(f_zrp, *f_alignptr, f_sectorsize, base, static_cast<uint32_t>(modulo),
                                    static_cast<uint32_t>(n), fo - modulo, f_iodesc);
        } else if (len < f_sectorsize) {
            // The tail starts on a sector boundary but does not fill the sector.
            n = len;
            err = SectorUnalignedIO(f_zrp, *f_alignptr, f_sectorsize, base, 0, static_cast<uint32_t>(n), fo, f_iodesc);
        } else {
            uint64_t m = psectorok ? f_mi->mi_sectormask : f_sectormask;
            // Whole sectors only: 10000 bytes with mask 4095 give 8192, and the other 1808 come
            // round again as a tail.
            uint64_t x = len - (len & m);
            if (apart || (f_iodesc & zrFORCEBUF)) {
                if (*f_blkbuf == nullptr)
                    err = get_bounce(f_blkbufsize, f_blkbuf, len);
                if (err == ZR_OK)
                    err = zrBufUnalignedIO(f_zrp, *f_blkbuf, *f_blkbufsize, base, fo, x, f_iodesc, &n);
            } else {
                // A piece larger than the device limit is split; the loop sends the rest.
                n = x < maxdma ? x : maxdma;
                uint32_t word = f_iodesc | zrDEFERUNPLUG;
                // Requests of the last vector go without the deferral, as no later vector follows
                // to end it.
                if (f_iovndx >= f_iovcnt - 1)
                    word &= ~zrDEFERUNPLUG;
                err = AlignedIO(f_zrp, f_uio, base, n, fo, word);
            }
        }
        // The stored offset and bytes left then count only the pieces that finished.
        if (err != ZR_OK)
            return err;
        fo += n;
        *f_file_offset = fo;
        *f_bytesleftp -= static_cast<int64_t>(n);
        len -= n;
        base += n;
        // Direct requests need aligned memory, so a piece that ends off alignment with data still
        // to move stops the transfer.
        if (len > 0 && !apart && (reinterpret_cast<uint64_t>(base) & memmask) != 0) {
            ZRTRACE(rw_log, 0x4,
                    "rwzrp_do_iov_dma Not CacheAligned base 0x%p file_offset 0x%llx length_this_iov 0x%llx memalign "
                    "0x%p @ line # %d\n",
                    static_cast<void *>(base), static_cast<unsigned long long>(fo),
                    static_cast<unsigned long long>(len), reinterpret_cast<void *>(f_mi->mi_memalign), __LINE__);
            return ZR_EFAULT;
        }
        NodeSpin(f_zrp, &fl);
        if (f_zrp->zr_effsize < fo)
            f_zrp->zr_effsize = fo;
        NodeUnspin(f_zrp, fl);
        // The relaxed mask applies to the first piece only.
        psectorok = false;
    }
    return ZR_OK;
}
