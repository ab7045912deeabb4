// Submission of buffer I/O: one piece of a buffer's request becomes a
// descriptor tree over the buffer's memory, which maps the file range
// through the extent cache (converting reserved space before a write),
// cuts it by stripe unit, picks the paths and retries failed transfers.
// A test may install a mapper instead; its pieces then go to the block
// layer as bios straight from the buffer's pages.
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrbiohook.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMemoryWait = 500000;

// Travels with one transfer as its completion argument. Whichever callback ends the transfer
// copies the fields out and frees the record, so each descriptor or bio needs one of its own.
struct bufbio {
    uint32_t kind;               // ZR_BIO_BUFCACHE, first
    zrfsBC_t *pbch;
    uint32_t word;
    uint32_t len;
};

zrbufmap_fn g_mapper = nullptr;

// The bits of the buffer's word the descriptor tree reads.
constexpr uint32_t kTreeBits = zrREAD | zrWRITE | zrRTIO | zrLOGERRORS;

// Ends a descriptor tree. The moved count is read before the descriptor is freed. A transfer that
// reports no error but came up short still fails: 4096 bytes moved of 8192 gives ZR_EIO. The full
// length is passed on either way.
void tree_done(iodesc_t *f_io, ZrError_t f_error)
{
    auto *b = static_cast<bufbio *>(f_io->io_end_io_arg);
    uint32_t moved = f_io->io_transferred;
    iodesc_free(f_io);
    zrfsBC_t *pbch = b->pbch;
    uint32_t word = b->word, len = b->len;
    zrZoneFree(b, sizeof *b, noZone);
    ZrError_t err = f_error != ZR_OK ? f_error : (moved < len ? ZR_EIO : ZR_OK);
    zrBufIoDone_core(pbch, word, static_cast<int>(len), err);
}

// Returns null only when f_write is false; with true it waits and tries again until memory turns
// up.
bufbio *new_rec(zrfsBC_t *f_pbch, uint32_t f_word, uint32_t f_len, bool f_write)
{
    for (;;) {
        auto *rec = static_cast<bufbio *>(zrZoneAlloc(sizeof(bufbio), ALLOC_NOSLEEP, noZone));
        if (rec != nullptr) {
            *rec = {ZR_BIO_BUFCACHE, f_pbch, f_word, f_len};
            return rec;
        }
        if (!f_write)
            return nullptr;
        // A flush is never dropped for lack of memory.
        (void)ZrWait(kMemoryWait);
    }
}

// A failure here is both reported through zrBufIoDone_core for the whole piece and returned.
ZrError_t submit_tree(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint32_t f_bufoff, uint64_t f_fileoff, uint32_t f_len,
                      uint32_t f_iodesc)
{
    const bool write = (f_iodesc & zrWRITE) != 0;
    bufbio *rec = new_rec(f_pbch, f_iodesc, f_len, write);
    iodesc_t *io = nullptr;
    // A write keeps its record and retries just the descriptor, so the loop ends without one only
    // for a read.
    while (rec != nullptr) {
        io = alloc_new_iodesc(f_zrp, f_fileoff, f_len, static_cast<char *>(f_pbch->bc_buf) + f_bufoff,
                              (f_iodesc & kTreeBits) | zrKERNELSPACE, tree_done, rec);
        if (io != nullptr || !write)
            break;
        (void)ZrWait(kMemoryWait);
    }
    if (io == nullptr) {
        if (rec != nullptr)
            zrZoneFree(rec, sizeof *rec, noZone);
        zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len), ZR_ENOMEM);
        return ZR_ENOMEM;
    }
    // Flags go on before submission, because tree_done frees the descriptor and it must not be
    // touched afterwards.
    iodesc_set_flags(io, IO_BUFCACHE, 0);
    iodesc_submit_io(io);
    return ZR_OK;
}

// Each round maps what is left, sends one bio and moves on by the bytes that bio took. The lengths
// reported add up to f_len: if 16384 of 65536 bytes are sent and the next mapping fails, the
// remaining 49152 are reported here and the first 16384 by the bio's own completion.
ZrError_t submit_mapped(zrbufmap_fn f_map, zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint32_t f_bufoff, uint64_t f_fileoff,
                        uint32_t f_len, uint32_t f_iodesc)
{
    const int write = (f_iodesc & zrWRITE) != 0;
    zr_bio_hook_install();
    uint32_t done = 0;
    while (done < f_len) {
        linuxif_bdev *bdev = nullptr;
        uint64_t sector = 0;
        uint32_t contig = 0;
        ZrError_t err = f_map(f_zrp, f_fileoff + done, f_len - done, write, &bdev, &sector, &contig);
        // An empty mapping would make no progress, so it counts as an error.
        if (err == ZR_OK && contig == 0)
            err = ZR_ENODEV;
        if (err != ZR_OK) {
            zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len - done), err);
            return err;
        }
        uint32_t n = contig < f_len - done ? contig : f_len - done;
        char *addr = static_cast<char *>(f_pbch->bc_buf) + f_bufoff + done;
        uint32_t inpage = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) & (kPage - 1));
        uint32_t maxbytes = static_cast<uint32_t>(linuxif_max_pages(bdev)) * kPage - inpage;
        if (n > maxbytes)
            n = maxbytes;
        // The offset in the first page counts too: 8192 bytes starting 512 into a page touch (512
        // + 8192 + 4095) / 4096 = 3 pages.
        int npages = static_cast<int>((inpage + n + kPage - 1) / kPage);
        // Passing false even for a write leaves the waiting to the branch below, which then maps
        // the same position again.
        bufbio *rec = new_rec(f_pbch, f_iodesc, n, false);
        linuxif_bio *bio = rec != nullptr ? linuxif_bio_alloc(npages, bdev, sector, rec) : nullptr;
        if (bio == nullptr) {
            if (rec != nullptr)
                zrZoneFree(rec, sizeof *rec, noZone);
            if (write) {
                (void)ZrWait(kMemoryWait);
                continue;
            }
            zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len - done), ZR_ENOMEM);
            return ZR_ENOMEM;
        }
        uint32_t added = 0;
        while (added < n) {
            char *p = addr + added;
            uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & (kPage - 1));
            // No piece crosses a page: 8192 bytes from offset 512 go in as 3584, 4096 and 512.
            uint32_t piece = kPage - off < n - added ? kPage - off : n - added;
            uint32_t got = linuxif_bio_add_page(bio, p - off, piece, off);
            if (got == 0)
                break;
            added += got;
        }
        // The bio may have taken less than planned. The length must be right before submission,
        // since the completion reads and frees the record.
        rec->len = added;
        linuxif_submit_bio(write, bio);
        done += added;
    }
    return ZR_OK;
}

} // namespace

// The bio counterpart of tree_done: any error, or fewer bytes than the record's length, becomes
// ZR_EIO.
void zrBufBioDone(void *f_priv, int f_error, int64_t f_bytes)
{
    auto *b = static_cast<bufbio *>(f_priv);
    zrfsBC_t *pbch = b->pbch;
    uint32_t word = b->word, len = b->len;
    zrZoneFree(b, sizeof *b, noZone);
    int err = f_error != 0 || f_bytes < static_cast<int64_t>(len) ? ZR_EIO : ZR_OK;
    zrBufIoDone_core(pbch, word, static_cast<int>(len), err);
}

// Hands back the previous mapper so a caller can restore it; null selects the descriptor tree.
zrbufmap_fn zrBufSetMapper(zrbufmap_fn f_fn)
{
    return __atomic_exchange_n(&g_mapper, f_fn, __ATOMIC_ACQ_REL);
}

ZrError_t zrBufSubmit(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint32_t f_bufoff, uint64_t f_fileoff, uint32_t f_len,
                      uint32_t f_iodesc)
{
    if (f_iodesc & zrZEROIO) {
        // Files of the test affinity move no data.
        if (!(f_iodesc & zrWRITE))
            ZrZeroBuf(f_pbch, f_bufoff, f_len);
        zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len), ZR_OK);
        return ZR_OK;
    }
    // Loaded once, so a mapper change does not affect a piece already being submitted.
    zrbufmap_fn map = __atomic_load_n(&g_mapper, __ATOMIC_ACQUIRE);
    if (map != nullptr)
        return submit_mapped(map, f_zrp, f_pbch, f_bufoff, f_fileoff, f_len, f_iodesc);
    return submit_tree(f_zrp, f_pbch, f_bufoff, f_fileoff, f_len, f_iodesc);
}
