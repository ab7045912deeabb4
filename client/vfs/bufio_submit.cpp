// Submission of buffer I/O to the block layer: one piece of a buffer's
// request becomes one or more bios over the buffer's pages. The data
// path's descriptor trees take this over; until then a mapper says where a
// file range lives.
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"

namespace {

constexpr uint32_t kPage = 4096;

struct bufbio {
    zrfsBC_t *pbch;
    uint32_t word;
    uint32_t len;
};

// No mapping of file ranges to disks yet: no usable path.
ZrError_t no_mapping(zrnode_t *, uint64_t, uint32_t, int, linuxif_bdev **, uint64_t *, uint32_t *)
{
    return ZR_ENODEV;
}

zrbufmap_fn g_mapper = no_mapping;

void buf_endio(void *f_priv, int f_error, int64_t f_bytes)
{
    auto *b = static_cast<bufbio *>(f_priv);
    zrfsBC_t *pbch = b->pbch;
    uint32_t word = b->word, len = b->len;
    zrZoneFree(b, sizeof *b, noZone);
    int err = f_error != 0 || f_bytes < static_cast<int64_t>(len) ? ZR_EIO : ZR_OK;
    zrBufIoDone_core(pbch, word, static_cast<int>(len), err);
}

void install_endio()
{
    static int installed;
    if (__atomic_exchange_n(&installed, 1, __ATOMIC_ACQ_REL) == 0)
        (void)linuxif_bio_set_endio(buf_endio);
}

} // namespace

zrbufmap_fn zrBufSetMapper(zrbufmap_fn f_fn)
{
    zrbufmap_fn prev = __atomic_exchange_n(&g_mapper, f_fn != nullptr ? f_fn : no_mapping, __ATOMIC_ACQ_REL);
    return prev;
}

ZrError_t zrBufSubmit(zrnode_t *f_zrp, zrfsBC_t *f_pbch, uint32_t f_bufoff, uint64_t f_fileoff, uint32_t f_len,
                      uint32_t f_iodesc)
{
    const int write = (f_iodesc & zrWRITE) != 0;
    if (f_iodesc & zrZEROIO) {
        // Files of the test affinity move no data.
        if (!write)
            ZrZeroBuf(f_pbch, f_bufoff, f_len);
        zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len), ZR_OK);
        return ZR_OK;
    }
    install_endio();
    zrbufmap_fn map = __atomic_load_n(&g_mapper, __ATOMIC_ACQUIRE);
    uint32_t done = 0;
    while (done < f_len) {
        linuxif_bdev *bdev = nullptr;
        uint64_t sector = 0;
        uint32_t contig = 0;
        ZrError_t err = map(f_zrp, f_fileoff + done, f_len - done, write, &bdev, &sector, &contig);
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
        int npages = static_cast<int>((inpage + n + kPage - 1) / kPage);
        auto *rec = static_cast<bufbio *>(zrZoneAlloc(sizeof(bufbio), ALLOC_NOSLEEP, noZone));
        linuxif_bio *bio = rec != nullptr ? linuxif_bio_alloc(npages, bdev, sector, rec) : nullptr;
        if (bio == nullptr) {
            if (rec != nullptr)
                zrZoneFree(rec, sizeof *rec, noZone);
            if (write) {
                // A flush is never dropped for lack of memory.
                (void)ZrWait(500000);
                continue;
            }
            zrBufIoDone_core(f_pbch, f_iodesc, static_cast<int>(f_len - done), ZR_ENOMEM);
            return ZR_ENOMEM;
        }
        rec->pbch = f_pbch;
        rec->word = f_iodesc;
        rec->len = n;
        uint32_t added = 0;
        while (added < n) {
            char *p = addr + added;
            uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & (kPage - 1));
            uint32_t piece = kPage - off < n - added ? kPage - off : n - added;
            uint32_t got = linuxif_bio_add_page(bio, p - off, piece, off);
            if (got == 0)
                break;
            added += got;
        }
        rec->len = added;
        linuxif_submit_bio(write, bio);
        done += added;
    }
    return ZR_OK;
}
