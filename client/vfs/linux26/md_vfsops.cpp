// Platform entry points of the mount and unmount: the global file-system
// list lock is held for writing around each, so mounts, unmounts and the
// unmount of all never overlap.
#include "client/vfs/linux26/md_vfsops.h"

#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_dputter.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"

// Connects a kernel super block to a mount and takes it apart again. A mount sets up the mount
// structure, ties it to the super block, mounts it, starts its entry-releasing daemon and installs
// the root inode; a failure is undone according to the step it reached. The super block's generic
// pointer is the link that unmount, remount and statfs follow, and a null there means no mount is
// attached. The option bits changed during a mount are guarded by mi_spinlock, because daemons may
// already be using the structure.
extern ModuleLogInfo_t md_vfsops_log;

// Stays at zero until the first mount or unmount completes.
zrfs_mount_change_time_t zrfs_mount_change_time = {0, 0};

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vfsops";

void note_mount_change()
{
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    zrfs_mount_change_time.mct_sec = tv.tv_sec;
    zrfs_mount_change_time.mct_usec = tv.tv_usec;
}

// The eviction of an inode lets go of its node.
void clear_node(linuxif_inode *f_ip)
{
    // The slot can be empty or hold the marker, which is no node; both must be ruled out before
    // the cast.
    void *p = linuxif_get_inode_generic_ip(f_ip);
    if (p != nullptr && p != ZRFS_INODE_MARKER)
        MdRemoveOsNode(static_cast<zrnode_t *>(p));
}

void umount_begin(linuxif_super_block *f_sb)
{
    // Null once the mount has been undone or unmounted, so a late call finds nothing to start.
    MountInfo_t *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(f_sb));
    if (mi != nullptr)
        zrfs_start_unmount(mi);
}

const linuxif_super_ops_t kZrfsSuperOps = {
    zrfs_inode_compare, zrfs_set_locked_inode, zrfs_read_inode2, zrfs_put_inode, zrfs_delete_inode, clear_node,
    nullptr, zrfs_dentry_iput,
};

// A mount that reached the manager but cannot hand its root over: the
// unmount is forced, as nothing may refuse it here.
void undo_root(linuxif_super_block *f_sb, MountInfo_t *f_mi)
{
    // The link goes first, so a later zrfs_unmount of this super block finds null and does not
    // unmount a second time.
    linuxif_set_superblock_generic_sbp(f_sb, nullptr);
    zrfs_start_unmount(f_mi);
    // The caller already holds FsList.fi_rwlock for writing, so it is not taken here. The unmount
    // is itself the asserted expression: ZR_KASSERT has to evaluate its argument for the mount to
    // be undone.
    ZR_KASSERT(ZrUnmount(f_mi, ZRUMNT_FORCE | ZRUMNT_REPORT | ZRUMNT_RELEASE, 0) == ZR_OK);
}

// With f_bkl set the caller holds the big kernel lock. It is given up while this thread may wait
// for the list lock or for memory, and is taken back on every path before returning, so the caller
// finds it held.
int do_zrfs_fill_super(linuxif_super_block *f_sb, void *f_args, int, int f_bkl)
{
    if (f_args == nullptr)
        return VopErrtoLinux(ZR_EINVAL);
    mntargs_t *args = static_cast<mntargs_t *>(f_args);
    if (f_bkl)
        linuxif_unlock_kernel();
    // The wait can be interrupted; in that case nothing has been allocated yet and only the kernel
    // lock has to be restored.
    if (zrAcqWriteLock(&FsList.fi_rwlock, 0) != ZR_OK) {
        if (f_bkl)
            linuxif_lock_kernel();
        return VopErrtoLinux(ZR_EINTR);
    }
    // The volume record serves this call alone: it is freed at the common exit, whether or not the
    // mount succeeded.
    psvol_t *pvol = static_cast<psvol_t *>(zrZoneAlloc(sizeof(psvol_t), ALLOC_NORM, rawZone));
    if (f_bkl)
        linuxif_lock_kernel();
    if (pvol == nullptr) {
        zrRelLock(&FsList.fi_rwlock);
        return VopErrtoLinux(ZR_ENOMEM);
    }
    linuxif_memset(pvol, 0, sizeof *pvol);

    MountInfo_t *mi = nullptr;
    // The override covers just the setup call, made with the list lock held; it must be cleared
    // before the result is looked at, so that no error path leaves it set.
    ZrSetLockOverride(&FsList.fi_rwlock);
    ZrError_t err = ZrMountSetup(args, pvol, &mi, 1, 1);
    ZrClearLockOverride(&FsList.fi_rwlock);
    if (err == ZR_OK) {
        pvol->pv_drivenum = linuxif_get_s_dev(f_sb);
        // A nonzero answer makes the mount read-only even if the options did not ask for it. This
        // is settled before ZrMount is called.
        if (linuxif_setup_superblock(f_sb, mi, (mi->mi_mnt_opt & MI_OPT_RDONLY) != 0,
                                     (mi->mi_stat_flags & MI_STAT_NOATIME) != 0,
                                     (mi->mi_stat_flags & MI_STAT_NODIRATIME) != 0)) {
            // The mount's daemons already run and read the options.
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
            mi->mi_mnt_opt |= MI_OPT_RDONLY;
            linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        }
        mi->mi_machdep.milinux_sb = f_sb;
        ZrCred_t cred;
        linuxif_memset(&cred, 0, sizeof cred);
        cred.creds = 0x5a5a;
        err = ZrMount(mi, pvol, &cred);
        if (err != ZR_OK) {
            // ZrMount failed, so there is no mount to unmount: the structure is unlinked and freed
            // directly. After this step undo_root is used instead.
            linuxif_set_superblock_generic_sbp(f_sb, nullptr);
            FreeMi(mi, 5);
            mi = nullptr;
        }
    }
    if (err == ZR_OK) {
        err = _DebugDmonEnqReq(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(zrfs_dputter), "zrfs_dputter", 1, mi,
                               nullptr, nullptr, nullptr);
        if (err != ZR_OK) {
            ZRTRACE(md_vfsops_log, 0x4, "zrfs_fill_super failed zrfs_dputter %d", static_cast<int>(err));
            undo_root(f_sb, mi);
        }
    }
    if (err == ZR_OK) {
        zrnode_t *root = mi->mi_rootzrp;
        linuxif_inode *rip = root->zr_ip;
        // The root inode gets its attributes before it is installed as the root of the super
        // block.
        ZrAttrtoIattr(root, rip, 0);
        if (linuxif_set_s_params(f_sb, rip, mi->mi_sectorsize, 0x7fffffffffffffffull) != 0) {
            sLog(5, "Can not allocate root inode entry, not mounted");
            undo_root(f_sb, mi);
            err = ZR_ENOMEM;
        } else if (linuxif_igrab(rip) == nullptr) {
            // Without the hold the unmount would drop a reference it never
            // had: the mount fails instead of going on.
            sLog(5, "Can not hold root dentry");
            // The root entry was installed by the step before, so it is taken off the super block
            // before the unmount lets the root node go.
            linuxif_clear_s_root(f_sb);
            undo_root(f_sb, mi);
            err = ZR_ENOMEM;
        } else {
            ZRTRACE(md_vfsops_log, 0x4, "zrfs_fill_super blocksize %d bits %d",
                    static_cast<int>(linuxif_get_s_blocksize(f_sb)),
                    static_cast<int>(linuxif_get_s_blocksize_bits(f_sb)));
            // The data-management mount handler reads the options on a
            // daemon meanwhile, and a reconnect may set one of them.
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
            // Set last, once the root is installed and held.
            mi->mi_mnt_opt |= MI_OPT_SB_READY;
            linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        }
    }
    // Success and failure meet here; the early returns above do their own release.
    zrZoneFree(pvol, sizeof *pvol, rawZone);
    zrRelLock(&FsList.fi_rwlock);
    if (err == ZR_OK)
        note_mount_change();
    return err == ZR_OK ? 0 : VopErrtoLinux(err);
}

} // namespace

// The registered mount entry is the variant that leaves the kernel lock alone.
const linuxif_fs_type_t zrfs_fs_type = {zrfs_fill_super, umount_begin, zrfs_unmount, &kZrfsSuperOps, &zrfs_fs_ops};

int zrfs_fill_super(linuxif_super_block *f_sb, void *f_args, int f_silent)
{
    return do_zrfs_fill_super(f_sb, f_args, f_silent, 0);
}

// For callers that hold the big kernel lock; they still hold it when this returns.
int zrfs_fill_super_bkl(linuxif_super_block *f_sb, void *f_args, int f_silent)
{
    return do_zrfs_fill_super(f_sb, f_args, f_silent, 1);
}

// The global lock is waited for without interruption: a forced unmount
// never runs beside a mount or the unmount of all.
void zrfs_unmount(linuxif_super_block *f_sb)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(f_sb));
    // A failed mount has cleared the link, so there is nothing to unmount and no change to record.
    if (mi == nullptr)
        return;
    ZR_KASSERT(zrAcqWriteLock(&FsList.fi_rwlock, ZR_LOCK_NOINTR) == ZR_OK);
    ZrError_t err = ZrUnmount(mi, ZRUMNT_FORCE | ZRUMNT_RELEASE | ZRUMNT_REPORT, 0);
    ZR_KASSERT(err == ZR_OK);
    // The mount was released by the call above, so the stale link is removed while the list lock
    // still keeps other mounts and unmounts out.
    linuxif_set_superblock_generic_sbp(f_sb, nullptr);
    zrRelLock(&FsList.fi_rwlock);
    note_mount_change();
}

int zrfs_remount(linuxif_super_block *f_sb, int *f_flags, char *)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(f_sb));
    if (mi != nullptr)
        *f_flags |= static_cast<int>(ZrCctlMountFlags(mi));
    return VopErrtoLinux(ZR_ENOTSUPP);
}

int zrfs_statvfs(linuxif_super_block *f_sb, linuxif_kstatfs *f_statbuf)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(f_sb));
    // Cleared first, so a failed query leaves zeros rather than old memory.
    linuxif_memset(f_statbuf, 0, sizeof *f_statbuf);
    ZrError_t err = ZrStatVfs(mi, 0);
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        // One hold of the lock covers all the fields, so the counts belong to the same moment.
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        uint64_t total = mi->mi_attr.total_blocks;
        // A total above 2^63 is reported in blocks twice as large. With 4096-byte blocks, 2^63 + 2
        // blocks become 2^62 + 1 blocks of 8192 bytes, the same capacity; an odd count loses half
        // a unit.
        int shift = total > (1ull << 63) ? 1 : 0;
        f_statbuf->f_type = 0xbeefdead;
        f_statbuf->f_blocks = total >> shift;
        f_statbuf->f_bsize = static_cast<uint32_t>(mi->mi_attr.fsblocksize << shift);
        f_statbuf->f_bfree = mi->mi_attr.blocks_free >> shift;
        f_statbuf->f_bavail = mi->mi_attr.blocks_free >> shift;
        f_statbuf->f_files = mi->mi_attr.nodes_configured;
        f_statbuf->f_ffree = mi->mi_attr.nodes_free;
        // The 64-bit epoch is split low word first: 0x0000000200000001 gives 1 and 2.
        f_statbuf->f_fsid[0] = static_cast<int32_t>(mi->mi_attr.fstat_epoch & 0xffffffffu);
        f_statbuf->f_fsid[1] = static_cast<int32_t>(mi->mi_attr.fstat_epoch >> 32);
        f_statbuf->f_namelen = 255;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    }
    ZRTRACE(md_vfsops_log, 0x2, "zrfs_statvfs mi 0x%p return error 0x%x", static_cast<void *>(mi),
            static_cast<unsigned>(err));
    return err == ZR_OK ? 0 : VopErrtoLinux(err);
}

ZrError_t MdZrUnmount(MountInfo_t *f_mi, ZrHash_t *f_hashlist, uint32_t, uint32_t, void **)
{
    zrnode_t *root = f_mi->mi_rootzrp;
    // Both overrides must be in place before the inode is released, as dropping it can lead back
    // into the node code through clear_node.
    ZrSetLockOverride(&f_hashlist->h_lock);
    ZrSetLockOverride(&root->zr_rwlock);
    if (root->zr_ip != nullptr)
        zrfs_iput(root->zr_ip);
    ZrClearLockOverride(&root->zr_rwlock);
    ZrClearLockOverride(&f_hashlist->h_lock);
    // Releasing the inode must have reclaimed the root node; only then may it be taken out of the
    // hash list's structures.
    ZR_KASSERT(root->zr_flags & ZR_RECLAIMED);
    (void)ZrnodeSplayRemove(f_hashlist, root);
    // The root may be on neither the dead list nor the LRU list, so membership is tested before
    // each removal.
    if (MemberNodeHdr(&f_hashlist->h_zrdead, &root->zr_deadlink))
        RemoveNode(&f_hashlist->h_zrdead, &root->zr_deadlink);
    if (MemberNodeHdr(&f_hashlist->h_zrlru, &root->zr_lrulink))
        RemoveNode(&f_hashlist->h_zrlru, &root->zr_lrulink);
    return ZR_OK;
}
