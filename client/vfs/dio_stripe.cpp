// The stripe geometry around a file offset, for back ends that size their
// requests themselves: whether a range sits in one extent, the stripe
// breadth, and the bytes to the end of the offset's stripe unit.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"

namespace {
const char zr_srcfile[] = "client/vfs/dio_stripe";
} // namespace

ZrError_t zrAlignToStripeBreadth(zrnode_t *f_zrp, MountInfo_t *f_mi, uint64_t f_offset, uint64_t f_len,
                                 uint32_t *f_flags, uint64_t *f_stripebreadth, uint64_t *f_roundup)
{
    *f_flags = 0;
    *f_stripebreadth = 0;
    *f_roundup = 0;
    zrExtent_t *exp = nullptr;
    ZrError_t err = zrMapExtent(f_zrp, f_offset, f_len, &exp);
    if (err != ZR_OK)
        return err;
    // Space not allocated yet has no place in a stripe: all stays 0.
    if (!RESERVED_EXTENT(exp) && !ZEROFILL_EXTENT(exp)) {
        if (exp->e_lstart <= f_offset && f_offset + f_len <= exp->e_lend)
            *f_flags |= ZR_STRIPE_ONE_EXTENT;
        uint32_t sg = EXT_PG_ORDINAL(exp->e_partgroup);
        ZR_KASSERT(sg < f_mi->mi_npgroups);
        PartInfo_t *pi = f_mi->mi_ptab[sg];
        if (!(pi->pi_fsmflags & PI_STATE_UP) || !(pi->pi_status & PI_UP)) {
            sLog(5, "I/O attempt on DOWN/OFFLINE stripe group %d", static_cast<int>(sg));
            err = ZR_EIO;
        } else {
            uint64_t breadth = pi->pi_breadth;
            uint32_t bits = f_mi->mi_fsbbits;
            *f_stripebreadth = breadth << bits;
            if (EXT_PG_DEPTH(exp->e_partgroup) >= 2) {
                uint64_t fsoffset = f_offset + exp->e_pbbase - exp->e_lstart;
                uint64_t block = fsoffset >> bits;
                uint64_t to_unit_end = (breadth - block % breadth) << bits;
                uint64_t into_block = fsoffset - (block << bits);
                ZR_KASSERT(to_unit_end >= into_block);
                *f_roundup = to_unit_end - into_block;
            }
        }
    }
    ExtentRele(f_zrp, exp);
    zrRelLock(&f_zrp->zr_resextentlock);
    return err;
}
