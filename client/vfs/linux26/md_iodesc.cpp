// The platform buffer of a block transfer and its submission as bios of
// the kernel interface layer; copies between caller memory and a
// descriptor's memory.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbiohook.h"

namespace {
// Turns a leaf descriptor's block transfer into bios, and copies bytes between caller memory and a
// descriptor's memory. zr_buf_get makes the platform buffer, zr_buf_set_path gives it its devices,
// md_io_strat finds the pages and submits the bios, and zr_buf_put returns pages and buffer. The
// parts still under way are counted in b_ioremain under b_spinlock: one share for the submitter
// and one per bio, so the transfer cannot finish while bios are still being built.
const char zr_srcfile[] = "client/vfs/linux26/md_iodesc";
constexpr uint32_t kPage = 4096;
} // namespace

static_assert(sizeof(zr_buf_t) <= 440, "a platform buffer fits its zone");

zr_buf_t *zr_buf_get(MountInfo_t *, uint32_t)
{
    zr_buf_t *bp = static_cast<zr_buf_t *>(zrZoneAlloc(sizeof(zr_buf_t), ALLOC_NORM, buftZone));
    if (bp == nullptr)
        return nullptr;
    linuxif_memset(bp, 0, sizeof *bp);
    bp->b_biokind = ZR_BIO_LEAF;
    // zr_buf_put hands this size back to zrZoneFree, so it must stay what was allocated.
    bp->zrb_allocsize = sizeof(zr_buf_t);
    linuxif_spinlock_init(&bp->b_spinlock);
    bp->zrb_bp = bp;
    return bp;
}

void zr_buf_put(zr_buf_t *f_zrbp)
{
    ZR_KASSERT(f_zrbp);
    if (f_zrbp->b_page_array != nullptr) {
        // A page container's array (B_PAGELIST) stays with its owner.
        if (!(f_zrbp->b_flags & B_PAGELIST)) {
            // User pages were obtained through linuxif_get_user_pages and are given back together
            // with their array; for kernel memory only the array is freed.
            if (!(f_zrbp->zrb_iodesc & zrKERNELSPACE))
                linuxif_put_user_pages(f_zrbp->b_page_array, static_cast<int>(f_zrbp->b_page_cnt),
                                       (f_zrbp->zrb_iodesc & zrREAD) ? 0 : 1);
            else
                linuxif_kfree(f_zrbp->b_page_array);
        }
        f_zrbp->b_page_array = nullptr;
    }
    if (f_zrbp->zrb_flags & 0x40u) {
        ZR_KASSERT((f_zrbp->zrb_flags & ZRB_B_PREALLOC) == 0);
        f_zrbp->zrb_flags &= ~0x40u;
    }
    zrZoneFree(f_zrbp, f_zrbp->zrb_allocsize, buftZone);
}

void zr_buf_set_path(zr_buf_t *f_bp, DiskPath_t *f_path)
{
    ZR_KASSERT(f_path);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    // A proxy path leaves the device fields as they were. In a fresh buffer they are null, and
    // md_io_strat then answers ZR_ENODEV.
    if (!(f_path->d_info.path_state & PATH_PROXY)) {
        f_bp->b_edev = f_path->d_dev;
        f_bp->b_rdev = f_path->d_rdev;
    }
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
}

ZrError_t zr_buf_geterror(zr_buf_t *f_zrbp) { return LinuxErrtoVop(f_zrbp->b_error); }

// True when the leaf is the only transfer of a tree that a caller waits
// for (no end-of-I/O callback) and it is a first attempt: its one bio may
// then be carried out in this thread by an idle device, with nothing of the
// request left to overlap with it (a deferred unplug asks for batching and
// is left to the device threads).
static bool waited_alone(iodesc_t *f_io)
{
    iodesc_t *root = f_io;
    for (; root->io_parent != nullptr; root = root->io_parent) {
        // At each level the descriptor must be its parent's first child and have no next sibling,
        // that is, be the only one.
        if (root->io_parent->io_children != root || root->io_next != nullptr)
            return false;
    }
    if (root->io_end_io != nullptr)
        return false;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    bool retried = (f_io->io_flags & IO_RETRIED) != 0;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    return !retried;
}

ZrError_t md_io_strat(iodesc_t *f_io)
{
    // A leaf may be its own master, whose waiter changes its flags meanwhile.
    const uint32_t flags = iodesc_flags(f_io);
    ZR_KASSERT(flags & IO_BUF_ALLOC);
    ZR_KASSERT(f_io->io_buffer);
    zr_buf_t *bp = f_io->io_buffer;
    if (bp->b_rdev == nullptr) {
        // No bio exists and b_ioremain is not set up yet, so the descriptor is completed directly
        // and not through zrfs_buf_iodone.
        iodesc_completion_interrupt(f_io, 0, ZR_ENODEV, IO_RETRY);
        return ZR_ENODEV;
    }
    zr_bio_hook_install();
    bool pages_io = (iodesc_master_flags(f_io) & IO_PAGES) != 0;
    uint32_t first = 0;
    uint32_t inpage = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bp->b_dmaaddr) % kPage);
    // An array from an earlier attempt or a page container is reused; only a buffer with neither
    // an array nor held pages obtains them below.
    if (bp->b_page_array != nullptr) {
        if (pages_io)
            bp->b_page_cnt = get_pages_cnts(f_io, static_cast<uint32_t>(bp->b_bcount), &first, &inpage);
        else
            first = bp->b_first_page, inpage = bp->b_first_offset;
    } else if (bp->b_flags & B_PAGESHELD) {
        first = bp->b_first_page;
        inpage = bp->b_first_offset;
    } else {
        void **pages = nullptr;
        int n;
        if (bp->zrb_iodesc & zrKERNELSPACE) {
            ZR_KASSERT(!pages_io);
            n = linuxif_get_kern_pages(bp->b_dmaaddr, static_cast<size_t>(bp->b_bcount), &pages);
        } else {
            n = linuxif_get_user_pages((flags & IO_WRITE) ? 1 : 0, bp->b_dmaaddr,
                                       static_cast<size_t>(bp->b_bcount), &pages);
        }
        if (n < 0) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&bp->b_spinlock, &fl);
            // One share is set up so that the single zrfs_buf_iodone call below finishes the
            // transfer with the error.
            bp->b_ioremain = 1;
            bp->b_nbytes = 0;
            linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
            zrfs_buf_iodone(bp, n, 0);
            return LinuxErrtoVop(n);
        }
        bp->b_page_array = pages;
        bp->b_page_cnt = static_cast<uint32_t>(n);
        // Kept with the array so that a second submission starts at the same byte of the same
        // page.
        bp->b_first_page = 0;
        bp->b_first_offset = inpage;
        bp->b_flags |= B_PAGESHELD;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&bp->b_spinlock, &fl);
    bp->b_flags &= ~B_ERROR;
    // This is the submitter's own share. Without it a quick first bio could bring the count to
    // zero while later ones are still to come.
    bp->b_ioremain = 1;
    bp->b_nbytes = 0;
    bp->b_error = 0;
    linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
    int direction = (flags & IO_WRITE) ? 1 : 0;
    uint64_t position = static_cast<uint64_t>(bp->b_blkno) * 512;
    uint64_t remaining = static_cast<uint64_t>(bp->b_bcount);
    int max = linuxif_max_pages(bp->b_rdev);
    uint32_t index = first;
    bool alone = !(bp->zrb_iodesc & zrDEFERUNPLUG) && waited_alone(f_io);
    while (remaining > 0) {
        uint32_t pages = bp->b_page_cnt - index;
        uint64_t len = remaining;
        // With 300 pages left and a limit of 256, this bio gets 256 pages and at most 1048576
        // bytes; the next turn takes the rest.
        if (static_cast<uint32_t>(max) < pages) {
            pages = static_cast<uint32_t>(max);
            uint64_t cap = static_cast<uint64_t>(max) * kPage;
            len = remaining < cap ? remaining : cap;
        }
        linuxif_bio *bio = linuxif_bio_alloc(static_cast<int>(pages), bp->b_rdev, position / 512, bp);
        if (bio == nullptr) {
            // Gives up the submitter's share with the error; bios already submitted still hold
            // theirs.
            zrfs_buf_iodone(bp, -LINUXIF_ENOMEM, 0);
            return ZR_ENOMEM;
        }
        uint64_t moved = 0;
        while (len > 0 && pages > 0) {
            // Only the first page can start inside: from offset 512 it gives 3584 bytes, and the
            // following pages begin at 0.
            uint32_t n = kPage - inpage;
            if (n > len)
                n = static_cast<uint32_t>(len);
            // The bio takes no more. The index and offset have not moved, so the next bio starts
            // with this same page.
            if (linuxif_bio_add_page(bio, bp->b_page_array[index], n, inpage) < n)
                break;
            index++;
            inpage = 0;
            len -= n;
            moved += n;
            pages--;
        }
        // Only a bio that covers the whole request, from its first block to its last byte, may be
        // marked.
        if (alone && moved == remaining && position == static_cast<uint64_t>(bp->b_blkno) * 512)
            linuxif_bio_set_sync(bio);   // the request's one bio
        linuxif_spinlock_irqsave(&bp->b_spinlock, &fl);
        // Counted before the submit, since the bio may complete before that call returns.
        bp->b_ioremain += 1;
        linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
        linuxif_submit_bio(direction, bio);
        remaining -= moved;
        position += moved;
    }
    if (!(bp->zrb_iodesc & zrDEFERUNPLUG))
        zr_run_buffer(bp);
    // The submitter's share goes last. The transfer may finish in this call, so the buffer is not
    // touched afterwards.
    zrfs_buf_iodone(bp, 0, 0);
    return ZR_OK;
}

// Must be entered with io_lock held, its saved state in *f_s. The lock is dropped while the queue
// runs and taken again, so what the caller read under it may have changed. The device is fetched
// before the drop.
void md_io_trigger(iodesc_t *f_io, linuxif_irqflags_t *f_s)
{
    DiskPath_t *p = f_io->io_path;
    if (p == nullptr || p->d_rdev == nullptr)
        return;
    linuxif_bdev *d = p->d_rdev;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, *f_s);
    linuxif_run_blk_queue(d);
    linuxif_spinlock_irqsave(&f_io->io_lock, f_s);
}

void zr_run_buffer(zr_buf_t *f_bp)
{
    if (f_bp == nullptr || f_bp->b_rdev == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bp->b_spinlock, &fl);
    int remain = f_bp->b_ioremain;
    linuxif_spinunlock_irqrestore(&f_bp->b_spinlock, fl);
    // A count of zero means nothing is outstanding and the queue need not be run.
    if (remain != 0)
        linuxif_run_blk_queue(f_bp->b_rdev);
}

ZrError_t md_iodesc_move_memory(iodesc_t *f_io, uint64_t f_offset, int64_t f_count, void *f_addr,
                                uint32_t f_addr_iodesc)
{
    ZR_KASSERT(f_count > 0);
    iodesc_t *m = f_io->io_master;
    // For a master starting at 65536, file offset 70000 is byte 4464 of its memory. The difference
    // is unsigned, so f_offset must not lie before io_loffset.
    uint64_t buf_offset = f_offset - m->io_loffset;
    // One side has to be kernel memory, as the copy routines below cross the boundary only once.
    if ((f_addr_iodesc & zrUSERSPACE) && (f_io->io_desc & zrUSERSPACE))
        return ZR_EINVAL;
    // zrWRITE describes the caller's side: its bytes go into the descriptor's memory.
    bool into = (f_addr_iodesc & zrWRITE) != 0;
    const uint32_t mflags = iodesc_flags(m);
    if (mflags & IO_MEMORY) {
        char *mem = static_cast<char *>(m->io_container) + buf_offset;
        size_t n = static_cast<size_t>(f_count);
        if (f_addr_iodesc & zrUSERSPACE) {
            int r = into ? linuxif_copy_from_user(mem, f_addr, n) : linuxif_copy_to_user(f_addr, mem, n);
            if (r != 0)
                return ZR_EFAULT;
        } else if (into) {
            // memmove allows the two kernel ranges to overlap.
            linuxif_memmove(mem, f_addr, n);
        } else {
            linuxif_memmove(f_addr, mem, n);
        }
        return ZR_OK;
    }
    // Buffer-backed descriptors get ZR_ENOTSUPP, so a caller can tell them from a kind that is
    // simply wrong here.
    if (mflags & IO_BUFFER)
        return ZR_ENOTSUPP;
    return ZR_EINVAL;
}
