// Platform node glue.
#include "client/vfs/linux26/md_node.h"

#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_inode.h"

// Ties the client's node to the Linux inode of the same cookie in both directions: zr_ip points at
// the inode, and the inode's private pointer back at the node. MdAllocOsNode makes the tie and
// gives the inode a node reference, MdVerifyOsNode checks it when a known node is used again, and
// MdRemoveOsNode cuts it and drops that reference. Here the tie and the ZR_MMAP flags change under
// zr_spinlock, while zr_rwlock is let go around page flushes. Through those flags zrfs_wait_inval
// sleeps until a running invalidation has ended. Opening and closing the block devices of disk
// paths stands apart from all this.
extern ModuleLogInfo_t md_vnops_log;

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vnops";

// The descriptor carries the request in and the answer out: callers test i_lockmode for
// LOCKED_ACCESS afterwards to learn whether the node came back locked. Clearing it first keeps
// stack garbage out of the fields not set here.
linuxif_inode *iget_node(zrnode_t *f_zrp, uint32_t f_lockmode, igetdesc_t *f_desc)
{
    linuxif_memset(f_desc, 0, sizeof *f_desc);
    f_desc->i_info.iu_zrp = f_zrp;
    f_desc->i_gen = f_zrp->zr_attr.gen;
    f_desc->i_flags = IGET_ZRP;
    f_desc->i_lockmode = f_lockmode;
    return zrfs_iget(f_zrp->zr_mi, f_zrp->zr_cookie, f_desc);
}

// A node with zr_opencnt 0 still counts as open while a ZR_FSM_OPEN_MASK bit is set.
bool open_somewhere(const zrnode_t *f_zrp) { return f_zrp->zr_opencnt > 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK); }
} // namespace

ZrError_t MdAllocOsNode(zrnode_t *f_zrp, ZrOsNodeCtx_t *)
{
    ZR_HOLD(f_zrp);   // the reference LockZrnode drops
    igetdesc_t desc;
    linuxif_inode *ip = iget_node(f_zrp, WRITE_ACCESS, &desc);
    if (ip == nullptr) {
        ZR_RELE(f_zrp);
        return ZR_ENOENT;
    }
    // A bad inode still comes with a reference, so it is put before the failure is reported. The
    // node reference taken at the top goes back as well, since LockZrnode was not reached to drop
    // it.
    if (linuxif_is_bad_inode(ip)) {
        zrfs_iput(ip);
        ZR_RELE(f_zrp);
        return ZR_ENOENT;
    }
    void *owner = linuxif_get_inode_generic_ip(ip);
    if (owner != f_zrp) {
        zrfs_iput(ip);
        ZR_RELE(f_zrp);
        return ZR_EEXIST;
    }
    if (desc.i_lockmode & LOCKED_ACCESS) {
        // Created and filled for this node: bound and locked already.
        ZR_KASSERT(f_zrp->zr_ip == ip);
        return ZR_OK;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // Tested under the spinlock so that the inode's reference is taken once: with zr_ip already
    // set, a second hold would have no match, as MdRemoveOsNode releases just one.
    if (f_zrp->zr_ip == nullptr) {
        ZrHoldZrp(f_zrp, 1, zr_srcfile, __LINE__);   // the inode's reference
        f_zrp->zr_ip = ip;
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    uint32_t lockmode = WRITE_ACCESS;
    ZrError_t err = LockZrnode(f_zrp, &lockmode);
    if (err != ZR_OK) {
        zrfs_iput(ip);
        ZR_RELE(f_zrp);
    }
    return err;
}

ZrError_t MdVerifyOsNode(zrnode_t *f_zrp, uint32_t *f_lockmode)
{
    ZR_KASSERT(!(*f_lockmode & NO_ACCESS));
    igetdesc_t desc;
    linuxif_inode *ip = iget_node(f_zrp, *f_lockmode, &desc);
    if (ip == nullptr)
        return ZR_ENOENT;
    bool locked = desc.i_lockmode & LOCKED_ACCESS;
    if (linuxif_is_bad_inode(ip)) {
        ZR_KASSERT(!locked);
        zrfs_iput(ip);
        return ZR_ENOENT;
    }
    // After MdRemoveOsNode zr_ip is null, so a detached node also ends here, even when the kernel
    // supplied a usable inode for its cookie.
    if (ip != f_zrp->zr_ip) {
        if (locked) {
            // Give back what the fill took: the caller still owns its lookup
            // reference and no lock.
            ZR_HOLD(f_zrp);
            zrRelLock(&f_zrp->zr_rwlock);
        }
        zrfs_iput(ip);
        return ZR_ENOENT;
    }
    if (locked) {
        *f_lockmode |= LOCKED_ACCESS;
        return ZR_OK;
    }
    ZrError_t err = LockZrnode(f_zrp, f_lockmode);
    if (err != ZR_OK)
        zrfs_iput(ip);
    return err;
}

void MdRelOsNode(zrnode_t *f_zrp)
{
    if (f_zrp->zr_ip != nullptr)
        zrfs_iput(f_zrp->zr_ip);
}

void MdRemoveOsNode(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    linuxif_inode *ip = f_zrp->zr_ip;
    // ZR_RECLAIMED makes this a one-time step: a second call finds the flag set and leaves the
    // reference count alone. Both pointers are cleared within one hold of the spinlock, so whoever
    // takes that lock sees the tie whole or gone.
    if (!(f_zrp->zr_flags & ZR_RECLAIMED) && ip != nullptr) {
        f_zrp->zr_flags |= ZR_RECLAIMED;
        ZR_KASSERT(linuxif_get_inode_generic_ip(ip) == f_zrp);
        f_zrp->zr_ip = nullptr;
        linuxif_set_inode_generic_ip(ip, nullptr);
        ZrReleZrp(f_zrp, 1, zr_srcfile, __LINE__);
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

ZrError_t MdRemove(zrnode_t *f_zrp, zrnode_t *, const char *)
{
    // Read first, because the node may not be touched once its reference and lock are given up.
    // The inode is put last, with zr_rwlock free, since a final put can call back into the file
    // system.
    linuxif_inode *ip = f_zrp->zr_ip;
    ZR_RELE(f_zrp);
    zrRelLock(&f_zrp->zr_rwlock);
    if (ip != nullptr)
        zrfs_iput(ip);
    return ZR_OK;
}

ZrError_t MdTryInactive(zrnode_t *f_zrp, linuxif_irqflags_t *f_s, ZrHash_t *f_hashlist)
{
    linuxif_inode *ip = f_zrp->zr_ip;
    if (ip == nullptr) {
        sLog(7, "MdTryInactive: NULL ip for 0x%p", static_cast<void *>(f_zrp));
        return ZR_EINVAL;
    }
    // A count of 1 is the inode's own reference; anything above it is another user. The root node
    // is refused whatever its count.
    if (f_zrp == f_zrp->zr_mi->mi_rootzrp || open_somewhere(f_zrp) || f_zrp->zr_refcnt > 1)
        return ZR_EBUSY;
    // Pruning dentries can sleep, which is not allowed under a spinlock with interrupts off.
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, *f_s);
    // Releasing the inode calls back into the file system on this thread,
    // which then takes the bucket and node locks its caller holds.
    ZrSetLockOverride(&f_hashlist->h_lock);
    ZrSetLockOverride(&f_zrp->zr_rwlock);
    linuxif_d_prune_aliases(ip);
    ZrClearLockOverride(&f_zrp->zr_rwlock);
    ZrClearLockOverride(&f_hashlist->h_lock);
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, f_s);
    // The node may have been opened or referenced while the spinlock was free, so the earlier test
    // is repeated. If it is idle, ZR_RECLAIMED tells whether the pruning got as far as
    // MdRemoveOsNode.
    if (open_somewhere(f_zrp) || f_zrp->zr_refcnt > 1)
        return ZR_EBUSY;
    if (f_zrp->zr_flags & ZR_RECLAIMED)
        return ZR_OK;
    // Still bound: the inode is alive, whatever its users.
    return ZR_EBUSY;
}

// The result is that of taking the node lock again; a write-back error reaches only the trace.
ZrError_t MdFlushRemoveBufs(zrnode_t *f_zrp, int f_rw, int f_inval)
{
    linuxif_inode *ip = f_zrp->zr_ip;
    if (ip == nullptr || !linuxif_inode_mapped(ip))
        return ZR_OK;
    linuxif_irqflags_t fl;
    if (f_inval) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        // One thread invalidates at a time. A later caller leaves ZR_MMAP_REINVAL behind and
        // returns at once, without waiting for the extra pass.
        if (f_zrp->zr_flags & ZR_MMAP_INVALIDATING) {
            // The running invalidation goes round once more.
            f_zrp->zr_flags2 |= ZR_MMAP_REINVAL;
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            return ZR_OK;
        }
        f_zrp->zr_flags |= ZR_MMAP_INVALIDATING;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    // Keeps the node in memory while zr_rwlock is free.
    ZR_HOLD(f_zrp);
    for (;;) {
        // I/O ownership follows the lock: it is given up before the release and restored after the
        // lock is back, and only if this thread had it.
        int owner = CheckOwner(f_zrp);
        if (owner)
            ClearOwner(f_zrp);
        zrRelLock(&f_zrp->zr_rwlock);
        int rc = linuxif_flush_inode_pages(ip);
        if (rc != 0)
            ZRTRACE(md_vnops_log, 0x10, "MdFlushRemoveBufs: zrp 0x%p write-back error %d\n",
                    static_cast<void *>(f_zrp), rc);
        if (f_inval)
            linuxif_truncate_pages_cond(ip);
        // The caller entered holding the lock and counts on it again.
        ZrError_t err = f_rw == 2 ? zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR)
                                  : zrAcqReadLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        if (owner)
            SaveOwner(f_zrp);
        if (!f_inval) {
            ZR_RELE(f_zrp);
            return err;
        }
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        // Thread A is flushing when B asks for an invalidation: B sets ZR_MMAP_REINVAL, A finds it
        // here, clears it and makes a second pass. ZR_MMAP_INVALIDATING stays set throughout, so
        // waiters sleep through both. Another pass needs the node lock to release, hence the test
        // of err.
        if (err == ZR_OK && (f_zrp->zr_flags2 & ZR_MMAP_REINVAL)) {
            f_zrp->zr_flags2 &= ~ZR_MMAP_REINVAL;
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            continue;
        }
        f_zrp->zr_flags2 &= ~ZR_MMAP_REINVAL;
        // The broadcast may precede the clearing of ZR_MMAP_INVALIDATING because waiters take this
        // same spinlock before they test the flag again.
        if (f_zrp->zr_flags & ZR_MMAP_WAITING) {
            f_zrp->zr_flags &= ~ZR_MMAP_WAITING;
            ZrBcastRelease(&f_zrp->zr_mmap_flinv);
        }
        f_zrp->zr_flags &= ~ZR_MMAP_INVALIDATING;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        ZR_RELE(f_zrp);
        return err;
    }
}

ZrError_t MdRemoveBufs(zrnode_t *f_zrp) { return MdFlushRemoveBufs(f_zrp, 2, 1); }
ZrError_t MdFlushBufs(zrnode_t *f_zrp) { return MdFlushRemoveBufs(f_zrp, 1, 0); }

ZrError_t MdFlushNodes(MountInfo_t *, zrnode_t *f_zrp, ZrHash_t *)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // A bound inode accounts for one reference: a count of 1 is idle with an inode but busy
    // without one.
    int32_t inode_ref = (f_zrp->zr_ip != nullptr && !(f_zrp->zr_flags & ZR_RECLAIMED)) ? 1 : 0;
    bool busy = f_zrp->zr_refcnt > inode_ref || open_somewhere(f_zrp);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return busy ? ZR_EBUSY : ZR_OK;
}

// The four mutex helpers use zr_ip without a null test, so the node must still be bound when they
// are called.
void MdLockFile(zrnode_t *f_zrp) { linuxif_lock_i_mutex(f_zrp->zr_ip); }
void MdUnlockFile(zrnode_t *f_zrp) { linuxif_unlock_i_mutex(f_zrp->zr_ip); }
void MdLockDir(zrnode_t *f_zrp) { linuxif_lock_i_mutex(f_zrp->zr_ip); }

void MdUnlockDir(zrnode_t *f_zrp)
{
    zrCheckLock(&f_zrp->zr_rwlock, UIO_READ);
    linuxif_unlock_i_mutex(f_zrp->zr_ip);
}

ZrError_t MdOpenOnePath(DiskPath_t *f_path, MountInfo_t *f_mi)
{
    const char *name = f_path->d_info.path_blkdevname;
    // The name arrives from the port mapper: it must end inside its field.
    size_t n = 0;
    while (n < sizeof f_path->d_info.path_blkdevname && name[n] != '\0')
        n++;
    // A count equal to the field size means that no terminator was found. This and an empty name
    // are refused before the name is used as a string.
    if (n == 0 || n == sizeof f_path->d_info.path_blkdevname)
        return ZR_EINVAL;
    int rdonly = (f_mi->mi_mnt_opt & MI_OPT_RDONLY) != 0;
    void *holder = (f_mi->mi_mnt_opt & MI_OPT_SHARED_DEV) ? nullptr : f_mi;
    linuxif_bdev *bdev = nullptr;
    int rc = linuxif_bdev_open(name, rdonly, holder, &bdev);
    if (rc != 0)
        return LinuxErrtoVop(rc);
    // The prefix matches /dev/ram0 as well as /dev/ram12; for these the block size is not set.
    if (linuxif_strncmp(name, "/dev/ram", 8) != 0) {
        rc = linuxif_set_blocksize(bdev, static_cast<int>(f_mi->mi_sectorsize));
        if (rc != 0) {
            linuxif_bdev_close(bdev);
            return LinuxErrtoVop(rc);
        }
    }
    // Stored only after full success; the failure branches leave d_rdev as it was, so MdClosePath
    // is not handed a device closed above.
    f_path->d_rdev = bdev;
    return ZR_OK;
}

int MdClosePath(DiskPath_t *f_path)
{
    // Clearing the pointer makes a second call do nothing.
    if (f_path->d_rdev != nullptr) {
        linuxif_bdev_close(f_path->d_rdev);
        f_path->d_rdev = nullptr;
    }
    return 0;
}

int zrfs_wait_inval(linuxif_inode *f_inode)
{
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(f_inode));
    // A thread that owns the node's I/O passes straight through, neither taking the node lock nor
    // sleeping.
    if (CheckOwner(zrp))
        return 0;
    ZrError_t err = VerifyZrp(zrp, WRITE_ACCESS, 1, nullptr);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    while (zrp->zr_flags & ZR_MMAP_INVALIDATING) {
        zrp->zr_flags |= ZR_MMAP_WAITING;
        // The flusher must retake zr_rwlock before it can clear ZR_MMAP_INVALIDATING, so sleeping
        // with it held would block both threads. The spinlock goes into the wait still held, which
        // leaves no gap between testing the flag and sleeping. After waking, the node is verified
        // afresh.
        zrRelLock(&zrp->zr_rwlock);
        (void)ZrBcastWait(&zrp->zr_mmap_flinv, 0, &zrp->zr_spinlock, fl, 0);
        err = VerifyZrp(zrp, WRITE_ACCESS, 1, nullptr);
        if (err != ZR_OK)
            return err;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    zrRelLock(&zrp->zr_rwlock);
    return 0;
}

int zrfs_send_event(linuxif_inode *f_inode, int f_rw, uint64_t f_start, uint64_t f_end)
{
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(f_inode));
    MountInfo_t *mi = zrp->zr_mi;
    if (!(mi->mi_stat_flags & MI_STAT_DMAPI))
        return 0;
    ZrError_t err = VerifyZrp(zrp, READ_ACCESS, 1, nullptr);
    if (err != ZR_OK)
        return err;
    int filelocked = 1;
    // The layer gives the last byte of the range; the events take a length.
    uint64_t length = f_end >= f_start ? f_end - f_start + 1 : 0;
    // The call can give up the node lock and says so through filelocked, so the lock is released
    // below only if still held. A range from 4096 to 8191 is passed as length 4096.
    err = rwzrp_events(mi, zrp, f_rw, f_start, length, &filelocked, nullptr);
    if (filelocked)
        zrRelLock(&zrp->zr_rwlock);
    return err;
}

int zrfs_managed(linuxif_dentry *f_dentry)
{
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(linuxif_dentry_inode(f_dentry)));
    // Yields the flag bit itself, not 1, so test the result only against zero.
    return static_cast<int>(zrp->zr_mi->mi_stat_flags & MI_STAT_DMAPI);
}

