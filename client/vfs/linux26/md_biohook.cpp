// The client's one completion hook of the block layer: dispatch by the kind
// word at the head of the bio's private record.
#include "client/vfs/zrbiohook.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/zriodesc.h"

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_biohook";

void bio_dispatch(void *f_priv, int f_error, int64_t f_bytes)
{
    uint32_t kind = *static_cast<const uint32_t *>(f_priv);
    if (kind == ZR_BIO_LEAF) {
        zrfs_buf_iodone(f_priv, f_error, f_bytes);
        return;
    }
    ZR_KASSERT(kind == ZR_BIO_BUFCACHE);
    zrBufBioDone(f_priv, f_error, f_bytes);
}
} // namespace

void zr_bio_hook_install(void) { (void)linuxif_bio_set_endio(bio_dispatch); }
