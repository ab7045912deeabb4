// Stripe mapping of a stripe group's byte space onto its units.
#include "client/vfs/zrstripe.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"

// Maps a byte offset to a unit and a byte offset on that unit, and returns how many bytes one
// transfer may cover. With breadth 16 and depth 3, block 53 is block 5 of stripe 3, so it lies on
// unit 0 at block 1 * 16 + 5 = 21. The length is capped by both device limits and rounded down to
// whole sectors. It also stops at the stripe's end, except at depth 1 without MI_STAT_PROXY_ONLY,
// where successive stripes adjoin on the unit.
uint32_t calc_disk_locations(MountInfo_t *f_mi, uint32_t f_group, uint64_t f_fsoffset, uint32_t f_len,
                             uint32_t f_depth, uint64_t *f_blkno, uint32_t *f_unit)
{
    const uint32_t B = f_mi->mi_fsbbits;
    const uint32_t S = f_mi->mi_sectorbits;
    const uint64_t W = f_mi->mi_ptab[f_group]->pi_breadth;
    const uint64_t D = f_depth;
    const uint64_t n = f_fsoffset >> B;
    const uint64_t s = n / W;
    const uint64_t k = n % W;
    const uint64_t r = f_fsoffset - (n << B);
    *f_unit = static_cast<uint32_t>(s % D);
    *f_blkno = (((s / D) * W + k) << B) + r;
    uint64_t c = f_len;
    if (f_mi->mi_machdep.milinux_max_dma < c)
        c = f_mi->mi_machdep.milinux_max_dma;
    if (f_mi->mi_machdep.milinux_max_dev < c)
        c = f_mi->mi_machdep.milinux_max_dev;
    c >>= S;
    if (D == 1 && (f_mi->mi_stat_flags & MI_STAT_PROXY_ONLY) == 0)
        return static_cast<uint32_t>(c << S);
    const uint64_t t = (((W - k) << B) - r) >> S;
    return static_cast<uint32_t>((c < t ? c : t) << S);
}
