// Where one byte of a file lies: its extent, stripe group, stripe unit,
// disk and sector, and the disk's label name.
#include "client/misclib/zrmemzone.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrphysloc.h"
#include "client/vfs/zrsgroup.h"

namespace {
// fill_disk copies this with linuxif_strcpy, so gpl_fsmname must keep room for its 10 characters
// and the NUL.
const char kDownDevice[] = "DownDevice";
// A unit-map entry with this value is treated as having no disk behind it.
constexpr uint32_t kNoDisk = 0xfffff;

// Hands the error back unchanged, so a caller can log the line and keep the code in one
// assignment.
ZrError_t bail(zrnode_t *f_zrp, int f_line, ZrError_t f_err)
{
    ZRTRACE(sh_vnops_log, 0x4, "ZrGetPhysLocation: zrp 0x%p bailing @ line # %d, error/%d", static_cast<void *>(f_zrp),
            f_line, f_err);
    return f_err;
}

// Tries the extents already known first and takes the extent write lock only when that lookup
// answers ZR_ENOENT; other errors go straight back. On success the caller owns a hold on *f_exp
// and must drop it with ExtentRele.
ZrError_t hold_extent(zrnode_t *f_zrp, uint64_t f_offset, zrExtent_t **f_exp)
{
    ZrError_t err = FindHoldExtent(f_zrp, f_offset, ZR_IO_READ, LOCK_FREE, f_exp, nullptr, nullptr, 0);
    if (err != ZR_ENOENT)
        return err;
    ZRTRACE(sh_vnops_log, 0x2, "ZrGetPhysLocation: !FindHoldExtent.2, zrp 0x%p", static_cast<void *>(f_zrp));
    err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    if (err != ZR_OK) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrGetPhysLocation: zrp 0x%p cannot acquire extent lock error %d",
                static_cast<void *>(f_zrp), err);
        return err;
    }
    uint64_t nblks = 0;
    // Asks for a single file-system block at the offset, enough to cover the one byte being
    // located.
    err = _GetExtent(f_zrp, f_offset, f_zrp->zr_mi->mi_attr.fsblocksize, ZR_IO_READ, f_exp, &nblks, 0, 0, nullptr,
                     nullptr);
    zrRelLock(&f_zrp->zr_resextentlock);
    return err;
}

// The disk behind stripe unit gpl_unit, from the installed table; a table,
// a unit map or a disk that is missing leaves the device fields 0 and the
// name "DownDevice".
void fill_disk(MountInfo_t *f_mi, PartInfo_t *f_pi, GetPhysLocation_t *f_gpl)
{
    // The table reference is kept until the disk's fields and name have been copied out, because d
    // points into that table.
    mi_disktab_t *t = GetDiskReference(f_mi);
    DiskInfo_t *d = nullptr;
    // gpl_unit was computed with the extent's depth, which can exceed the group's, so it is
    // checked against pi_depth before it indexes the map.
    if (t != nullptr && t->mi_di != nullptr && f_pi->pi_unitmap != nullptr && f_gpl->gpl_unit < f_pi->pi_depth) {
        uint32_t di = f_pi->pi_unitmap[f_gpl->gpl_unit];
        if (di != kNoDisk && di < t->mi_ndisks && t->mi_di[di] != nullptr) {
            d = t->mi_di[di];
            f_gpl->gpl_di_unit = di;
        }
    }
    if (d != nullptr) {
        uint32_t vol = (f_mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN) ? d->d_voloffset_stripealigned : d->d_voloffset;
        f_gpl->gpl_d_voloffset = vol;
        // Both values count 512-byte sectors, so fill_location must have set gpl_b_blkno before
        // this call.
        f_gpl->gpl_b_blkno += vol;
        f_gpl->gpl_b_edev = (d->d_npaths > 0 && d->d_paths != nullptr) ? d->d_paths[0].d_dev : 0;
        // The copy leaves the last byte untouched; it is 0 because ZrGetPhysLocation cleared the
        // structure.
        linuxif_strncpy(f_gpl->gpl_fsmname, d->d_fsmname, sizeof f_gpl->gpl_fsmname - 1);
    } else {
        f_gpl->gpl_di_unit = 0;
        f_gpl->gpl_d_voloffset = 0;
        f_gpl->gpl_b_blkno = 0;
        f_gpl->gpl_b_edev = 0;
        linuxif_strcpy(f_gpl->gpl_fsmname, kDownDevice);
    }
    if (t != nullptr)
        DropDiskReference(t);
}

// The stripe arithmetic for an allocated extent: 0, or 11 for a shape that
// has no location (no breadth or depth, a group the mount lacks).
ZrError_t fill_location(MountInfo_t *f_mi, const zrExtent_t *f_exp, GetPhysLocation_t *f_gpl)
{
    uint32_t g = f_gpl->gpl_e_partgroup;
    PartInfo_t *pi = (g < f_mi->mi_npgroups && f_mi->mi_ptab != nullptr) ? f_mi->mi_ptab[g] : nullptr;
    uint64_t w = pi != nullptr ? pi->pi_breadth : 0;
    uint64_t depth = f_gpl->gpl_e_partdepth;
    if (pi == nullptr || w == 0 || depth == 0)
        return ZR_EINVAL;
    uint64_t fsb = f_mi->mi_attr.fsblocksize;
    f_gpl->gpl_pi_breadth = w;
    f_gpl->gpl_pi_depth = pi->pi_depth;
    f_gpl->gpl_pi_mirrors = 1;
    f_gpl->gpl_pi_mirrorflags = pi->pi_device_flags;
    // Distance into the extent added to the extent's base: offset 0x5000 in an extent with
    // e_lstart 0x4000 and e_pbbase 0x100000 gives 0x101000.
    f_gpl->gpl_fsoffset = f_gpl->gpl_offset + f_exp->e_pbbase - f_exp->e_lstart;
    f_gpl->gpl_fsblkno = f_gpl->gpl_fsoffset >> f_mi->mi_fsbbits;
    // With block 100, breadth 16 and depth 4, q is 6 and the offset in the stripe unit is 4. That
    // gives stripe 1 on unit 2, and block 1 * 16 + 4 = 20 on that disk.
    uint64_t q = f_gpl->gpl_fsblkno / w;
    f_gpl->gpl_stripeblkoff = f_gpl->gpl_fsblkno % w;
    // The extent's own depth divides, not the group's.
    f_gpl->gpl_stripeblknum = q / depth;
    f_gpl->gpl_unit = q % depth;
    f_gpl->gpl_blkno = (f_gpl->gpl_stripeblknum * w + f_gpl->gpl_stripeblkoff) * fsb;
    // Bytes to 512-byte sectors, rounded up; 20 blocks of 4096 bytes are 81920 bytes, or sector
    // 160.
    f_gpl->gpl_b_blkno = static_cast<uint64_t>((static_cast<int64_t>(f_gpl->gpl_blkno) + 511) >> 9);
    fill_disk(f_mi, pi, f_gpl);
    return ZR_OK;
}
} // namespace

// Only gpl_offset is read from f_arg; the rest is output. The work is done on a private copy:
// check access, hold the extent, fill in its fields and location, release it, copy out. Each step
// runs only while err is ZR_OK, so an earlier failure leaves f_arg untouched, and all paths after
// the allocation reach the one free at the end.
ZrError_t ZrGetPhysLocation(zrnode_t *f_zrp, void *f_arg, int f_access_mode, ZrCred_t *f_credp, int *f_filelocked,
                            int f_bufloc)
{
    (void)f_access_mode;
    MountInfo_t *mi = f_zrp->zr_mi;
    bool kernel = (f_bufloc & 0xffff) != 0;
    ZRTRACE(sh_vnops_log, 0x1, "ZrGetPhysLocation");
    GetPhysLocation_t *gpl = static_cast<GetPhysLocation_t *>(zrZoneAlloc(sizeof(GetPhysLocation_t), ALLOC_NORM, rawZone));
    if (gpl == nullptr)
        return ZR_ENOMEM;
    ZrError_t err = ZR_OK;
    zrExtent_t *exp = nullptr;
    if (kernel) {
        linuxif_memcpy(gpl, f_arg, sizeof *gpl);
    } else if (linuxif_copy_from_user(gpl, f_arg, sizeof *gpl) != 0) {
        ZRTRACE(sh_vnops_log, 0x2, "ZrGetPhysLocation: EFAULT f_arg/0x%p", f_arg);
        err = ZR_EFAULT;
    }
    uint64_t offset = gpl->gpl_offset;
    if (err == ZR_OK) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrGetPhysLocation: offset/0x%llx", static_cast<unsigned long long>(offset));
        err = CheckZrattrCached(f_zrp, f_credp, 0x200, f_filelocked);
        if (err != ZR_OK)
            err = bail(f_zrp, __LINE__, err);
    }
    if (err == ZR_OK) {
        // Clears what the caller sent, so fields that are not set later go back as 0.
        linuxif_memset(gpl, 0, sizeof *gpl);
        gpl->gpl_offset = offset;
        err = hold_extent(f_zrp, offset, &exp);
        if (err != ZR_OK)
            err = bail(f_zrp, __LINE__, err);
    }
    if (err == ZR_OK) {
        gpl->gpl_e_flags = exp->e_flags;
        gpl->gpl_e_fsmflags = exp->e_fsmflags;
        // The low 9 bits are the group and the next 7 the depth: 0x0803 means group 3 with depth
        // 4.
        gpl->gpl_e_partgroup = exp->e_partgroup & 0x1ff;
        gpl->gpl_e_partdepth = (exp->e_partgroup & 0xfe00) >> 9;
        gpl->gpl_e_lblk = exp->e_lblk;
        gpl->gpl_e_lstart = exp->e_lstart;
        gpl->gpl_e_lend = exp->e_lend;
        gpl->gpl_e_pbaseblk = exp->e_pbaseblk;
        gpl->gpl_e_pendblk = exp->e_pendblk;
        gpl->gpl_e_pbbase = exp->e_pbbase;
        gpl->gpl_fsbsize = mi->mi_attr.fsblocksize;
        // Other extents have no stripe location; they still succeed, with the location fields left
        // at 0.
        if (NORMAL_EXTENT(exp)) {
            err = fill_location(mi, exp, gpl);
            if (err != ZR_OK)
                err = bail(f_zrp, __LINE__, err);
        }
        // Placed after the location step, so the hold is dropped whether or not that step failed.
        ExtentRele(f_zrp, exp);
    }
    if (err == ZR_OK) {
        if (kernel) {
            linuxif_memcpy(f_arg, gpl, sizeof *gpl);
        } else if (linuxif_copy_to_user(f_arg, gpl, sizeof *gpl) != 0) {
            ZRTRACE(sh_vnops_log, 0x1, "ZrGetPhysLocation: EFAULT f_arg/0x%p", f_arg);
            err = ZR_EFAULT;
        }
    }
    zrZoneFree(gpl, sizeof *gpl, rawZone);
    return err;
}
