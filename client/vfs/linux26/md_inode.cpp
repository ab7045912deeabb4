// One kernel inode per node: the layer's find-or-create calls back here to
// match, claim and fill inodes; attributes are copied into the inode.
#include "client/vfs/linux26/md_inode.h"

#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrnodecache.h"

// Binds one kernel inode to one node. zrfs_iget passes a descriptor to linuxif_iget, which calls
// back: zrfs_inode_compare tests a candidate, zrfs_set_locked_inode parks cookie and generation in
// a new inode, and zrfs_read_inode2 puts the node in and copies its attributes. The inode's
// private pointer tells the stage: null, ZRFS_INODE_MARKER while the identity is parked in the
// size and generation fields, then the node.
extern ModuleLogInfo_t md_vnops_log;

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vnops";

// File type to the kernel's mode type bits.
uint32_t type_mode_bits(uint8_t f_type)
{
    switch (f_type) {
    case VOP_FILETYPE_REG:
    case VOP_FILETYPE_DATA:
        return 0100000;
    case VOP_FILETYPE_DIR:
        return 0040000;
    case VOP_FILETYPE_BLK:
        return 0060000;
    case VOP_FILETYPE_CHR:
        return 0020000;
    case VOP_FILETYPE_LNK:
        return 0120000;
    case VOP_FILETYPE_FIFO:
        return 0010000;
    case VOP_FILETYPE_SOCK:
        return 0140000;
    default:
        // A type without mode bits gives 0, which trips the assertion at the end of ZrAttrtoIattr.
        return 0;
    }
}
constexpr uint32_t kModeTypeMask = 0170000;

// Only the wanted side may be the wildcard: a node whose own generation is 255 does not match a
// request for 7.
bool gen_matches(uint32_t f_have, uint32_t f_want) { return f_want == 255 || f_have == f_want; }
} // namespace

int zrfs_compare_races = 0;
int zrfs_compare_bad = 0;

linuxif_inode *zrfs_iget(MountInfo_t *f_mi, uint64_t, igetdesc_t *f_desc)
{
    // The kernel's table is keyed by the whole cookie, so a new incarnation
    // of a file never meets the inode of the one before; the number
    // applications see is set apart (ZrAttrtoIattr).
    ZrCookie_t cookie;
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    bool took = false;
    // A node in the descriptor wins over a cookie when both flags are set.
    if (f_desc->i_flags & IGET_ZRP) {
        cookie = f_desc->i_info.iu_zrp->zr_cookie;
    } else if ((f_desc->i_flags & IGET_COOKIE) && fc != nullptr) {
        // A node made from the manager's attributes: node changes from the
        // manager wait until it is in the cache.
        cookie = f_desc->i_info.iu_cookie;
        took = zrAcqReadLock(&fc->fc_node_chg_lock, ZR_LOCK_NOINTR) == ZR_OK;
        if (!took)
            return nullptr;
    } else {
        // Also reached for a cookie when the mount has no manager connection.
        return nullptr;
    }
    linuxif_inode *ip = linuxif_iget(f_mi->mi_machdep.milinux_sb, cookie, f_desc);
    // Released only after linuxif_iget returns, since zrfs_read_inode2 runs inside that call and
    // relies on the lock.
    if (took)
        zrRelLock(&fc->fc_node_chg_lock);
    return ip;
}

void zrfs_inode_name_invalidate(linuxif_inode *f_ip)
{
    if (f_ip != nullptr)
        linuxif_d_invalidate_aliases(f_ip);
}

int zrfs_inode_compare(linuxif_inode *f_ip, void *f_descp)
{
    const igetdesc_t *desc = static_cast<const igetdesc_t *>(f_descp);
    ZrCookie_t want;
    uint32_t wantgen;
    if (desc->i_flags & IGET_ZRP) {
        want = desc->i_info.iu_zrp->zr_cookie;
        wantgen = desc->i_info.iu_zrp->zr_attr.gen;
    } else {
        want = desc->i_info.iu_cookie;
        wantgen = desc->i_gen;
    }
    void *p = linuxif_get_inode_generic_ip(f_ip);
    if (p == nullptr)
        return 0;
    if (p == ZRFS_INODE_MARKER) {
        ZrCookie_t parked = linuxif_get_i_size(f_ip);
        uint32_t parkedgen = linuxif_get_i_generation(f_ip);
        linuxif_read_barrier();
        // The pointer is read again after the parked values. If it is still the marker, they were
        // the identity; if a node has replaced it, the size field may already hold a real file
        // size, so the node is compared instead.
        p = linuxif_get_inode_generic_ip(f_ip);
        if (p == ZRFS_INODE_MARKER)
            return parked == want && gen_matches(parkedgen, wantgen);
        __atomic_add_fetch(&zrfs_compare_races, 1, __ATOMIC_RELAXED);
        if (p == nullptr)
            return 0;
    }
    zrnode_t *zrp = static_cast<zrnode_t *>(p);
    // Guards against a pointer that does not lead to a live node; such an inode is counted and
    // never matches.
    if (zrp->zr_magic != ZR_MAGIC) {
        __atomic_add_fetch(&zrfs_compare_bad, 1, __ATOMIC_RELAXED);
        return 0;
    }
    if (zrp->zr_cookie != want)
        return 0;
    if (gen_matches(zrp->zr_attr.gen, wantgen))
        return 1;
    // Same cookie but another generation is another file: counted, and no match.
    __atomic_add_fetch(&zrfs_compare_bad, 1, __ATOMIC_RELAXED);
    return 0;
}

int zrfs_set_locked_inode(linuxif_inode *f_ip, void *f_descp)
{
    const igetdesc_t *desc = static_cast<const igetdesc_t *>(f_descp);
    bool node = desc->i_flags & IGET_ZRP;
    linuxif_set_i_size(f_ip, node ? desc->i_info.iu_zrp->zr_cookie : desc->i_info.iu_cookie);
    linuxif_set_i_generation(f_ip, node ? desc->i_info.iu_zrp->zr_attr.gen : desc->i_gen);
    // The identity must be visible before the marker, because zrfs_inode_compare trusts these
    // fields as soon as it sees it.
    linuxif_write_barrier();
    linuxif_set_inode_generic_ip(f_ip, ZRFS_INODE_MARKER);
    return 0;
}

void zrfs_read_inode2(linuxif_inode *f_ip, void *f_descp)
{
    igetdesc_t *desc = static_cast<igetdesc_t *>(f_descp);
    // Stands when there is no descriptor or it carries neither flag.
    ZrError_t err = ZR_EINVAL;
    zrnode_t *zrp = nullptr;
    uint32_t lockmode = 0;
    if (desc != nullptr && (desc->i_flags & IGET_ZRP)) {
        zrp = desc->i_info.iu_zrp;
        lockmode = desc->i_lockmode;
        err = LockZrnode(zrp, &lockmode);
    } else if (desc != nullptr && (desc->i_flags & IGET_COOKIE)) {
        // zrfs_iget holds the node-change lock for reading.
        MountInfo_t *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(linuxif_get_i_sb(f_ip)));
        lockmode = desc->i_lockmode;
        err = AddZrnode(mi, desc->i_info.iu_cookie, &zrp, &lockmode, ZRLK_LOCKNODE | ZRLK_NODECHG);
        if (err == ZR_OK) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
            bool going = (zrp->zr_flags & (ZR_DEAD | ZR_DYING)) != 0;
            // Another generation is another file: this inode must not take
            // over the node of the one cached (its inode stays bound).
            bool other = !gen_matches(zrp->zr_attr.gen, desc->i_gen);
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
            if (going || other) {
                // AddZrnode returned the node locked, so it is unlocked before the failure path. A
                // node on its way out gives ZR_ENOENT even if its generation differs as well.
                zrRelLock(&zrp->zr_rwlock);
                err = going ? ZR_ENOENT : ZR_ESTALE;
            }
        }
    }
    if (err == ZR_OK) {
        ZR_KASSERT(lockmode & LOCKED_ACCESS);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        // One reference stands for the binding: a node that already had an inode keeps that
        // reference and only changes its pointer.
        if (zrp->zr_ip == nullptr)
            ZrHoldZrp(zrp, 1, zr_srcfile, __LINE__);   // the inode's reference
        zrp->zr_ip = f_ip;
        // A node found again after the kernel let go of its inode is bound
        // to the new one, which must be let go of in its turn.
        zrp->zr_flags &= ~ZR_RECLAIMED;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        linuxif_write_barrier();
        // This replaces the marker before ZrAttrtoIattr overwrites the parked cookie with the
        // size, the order that the second read in zrfs_inode_compare depends on.
        linuxif_set_inode_generic_ip(f_ip, zrp);
        ZrAttrtoIattr(zrp, f_ip, 1);
        // The node is left locked on success, and the caller learns the mode from here.
        desc->i_lockmode = lockmode;
        return;
    }
    ZRTRACE(md_vnops_log, 0x10, "zrfs_read_inode2: ip 0x%p error %d\n", static_cast<void *>(f_ip), err);
    linuxif_make_bad_inode(f_ip);
    // With a null pointer zrfs_inode_compare can never match this failed inode.
    linuxif_set_inode_generic_ip(f_ip, nullptr);
}

void zrfs_iput(linuxif_inode *f_ip) { linuxif_iput_real(f_ip); }

void ZrAttrtoIattr(zrnode_t *f_zrp, linuxif_inode *f_ip, int f_new)
{
    if (f_ip == nullptr)
        return;
    MountInfo_t *mi = f_zrp->zr_mi;
    const VopGetattrV4D_t &a = f_zrp->zr_attr;
    // A directory with mode 0755 becomes 0040755.
    uint32_t mode = type_mode_bits(a.filetype) | (a.mode & 07777);
    if (f_new) {
        uint32_t flags = ((mi->mi_stat_flags & MI_STAT_INODE_OPS) ? 0x1u : 0) |
                         ((mi->mi_mnt_opt & MI_OPT_INODE_OPS) ? 0x2u : 0);
        linuxif_set_inode_ops(f_ip, mode, flags, a.affinity);
        linuxif_set_i_blksize(f_ip, mi->mi_io_blksize);
        // With MI_COMPAT32 the number is the low 32 bits of the cookie.
        linuxif_set_inum(f_ip, (mi->mi_flags & MI_COMPAT32) ? (f_zrp->zr_cookie & 0xffffffffu)
                                                             : FSMINODE(f_zrp->zr_cookie));
    } else {
        linuxif_set_i_mode(f_ip, mode);
    }
    bool dir = a.filetype == VOP_FILETYPE_DIR;
    // A directory counting 5 subdirectories reports 5 links; below 2 the count in nchildren is
    // used.
    linuxif_set_i_nlink(f_ip, dir && a.nsubdirs >= 2 ? a.nsubdirs : a.nchildren);
    linuxif_set_i_uid(f_ip, a.uid);
    linuxif_set_i_gid(f_ip, a.gid);
    // A directory's size also carries the low 16 bits of its generation: size 4096 with zr_dirgen
    // 65537 gives 4097.
    linuxif_set_i_size(f_ip, dir ? a.size + static_cast<uint16_t>(f_zrp->zr_dirgen) : a.size);
    linuxif_set_i_atime(f_ip, a.atime.tv_sec, a.atime.tv_nsec);
    linuxif_set_i_mtime(f_ip, a.mtime.tv_sec, a.mtime.tv_nsec);
    linuxif_set_i_ctime(f_ip, a.ctime.tv_sec, a.ctime.tv_nsec);
    linuxif_set_i_blocks(f_ip, a.blocks);
    linuxif_set_i_generation(f_ip, a.gen);
    ZR_KASSERT(linuxif_get_i_mode(f_ip) & kModeTypeMask);
}

// Copies the plain size, without the directory addend of ZrAttrtoIattr; a node with no inode is
// left alone.
void ZrSizeToInodeSize(zrnode_t *f_zrp)
{
    if (f_zrp->zr_ip != nullptr)
        linuxif_set_i_size(f_zrp->zr_ip, f_zrp->zr_attr.size);
}

uint32_t md_type_mode_bits(uint8_t f_type) { return type_mode_bits(f_type); }
