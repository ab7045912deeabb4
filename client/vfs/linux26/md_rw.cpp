// Platform pieces of the data path: the completion of one bio, the page
// set-up of a page-container leaf, the page geometry of a piece and the
// zero fill of a platform buffer.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_rw";
constexpr uint32_t kPage = 4096;
} // namespace

// The descriptor hears of the buffer once, at its last bio, with the bytes
// the bios really moved and the first error: a short device transfer is
// seen as short.
void zrfs_buf_iodone(void *f_bp, int f_error, int64_t f_bytes_done)
{
    zr_buf_t *bp = static_cast<zr_buf_t *>(f_bp);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&bp->b_spinlock, &fl);
    if (f_error == 0) {
        bp->b_nbytes += f_bytes_done;
    } else {
        if (!(bp->b_flags & B_ERROR))
            bp->b_error = f_error;
        bp->b_flags |= B_ERROR;
    }
    bp->b_ioremain -= 1;
    if (bp->b_ioremain != 0) {
        linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
        return;
    }
    int64_t n = bp->b_nbytes;
    int err = bp->b_error;
    iodesc_t *io = bp->zrb_ioptr;
    linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
    iodesc_completion_interrupt(io, static_cast<uint32_t>(n), LinuxErrtoVop(err), IO_RETRY);
}

ZrError_t mdSetupBuffer(iodesc_t *f_io, zr_buf_t *f_bp, uint32_t f_bufoffset)
{
    iodesc_t *iomaster = f_io->io_master;
    const uint32_t mflags = iodesc_flags(iomaster);
    if (mflags & IO_BUFFER) {
        // A buffer container (zrStrategy): the leaf moves its piece of the
        // container's memory, the same memory its zero fill clears.
        zr_buf_t *cb = static_cast<zr_buf_t *>(iomaster->io_container);
        f_bp->b_flags = (mflags & IO_WRITE) ? 0 : B_READ;
        f_bp->b_dmaaddr = cb->b_dmaaddr + f_bufoffset;
        return ZR_OK;
    }
    ZR_KASSERT(mflags & IO_PAGES);
    f_bp->b_flags = B_PAGELIST | ((mflags & IO_WRITE) ? 0 : B_READ);
    f_bp->b_page_array = static_cast<void **>(iomaster->io_container);
    f_bp->b_dmaaddr = nullptr;
    return ZR_OK;
}

uint32_t get_pages_cnts(iodesc_t *f_io, uint32_t f_len, uint32_t *f_first_pgp, uint32_t *f_offset_in_first_pagep)
{
    if (f_io->io_desc & zrPROXYSERVE) {
        *f_first_pgp = 0;
        *f_offset_in_first_pagep = 0;
        return (f_len + kPage - 1) / kPage;
    }
    iodesc_t *m = f_io->io_master;
    uint64_t o = f_io->io_loffset + m->io_container_arg - m->io_loffset;
    *f_first_pgp = static_cast<uint32_t>(o / kPage);
    *f_offset_in_first_pagep = static_cast<uint32_t>(o % kPage);
    return static_cast<uint32_t>((o + f_len + kPage - 1) / kPage);
}

void zrZeroFill(zr_buf_t *f_bp, uint32_t f_bufoffset, uint32_t f_len)
{
    ZR_KASSERT(f_len > 0);
    char *addr = f_bp->b_dmaaddr + f_bufoffset;
    if (f_bp->zrb_iodesc & zrKERNELSPACE)
        linuxif_memset(addr, 0, f_len);
    else
        (void)linuxif_clear_user(addr, f_len);
}
