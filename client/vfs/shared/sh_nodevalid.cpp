// Node validation: the check before a node is used, a manager descriptor
// applied to a node, the bulk-created node list and small node helpers.
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"

// Decides whether a cached node's attributes can still be used, seeds or updates them from a
// manager descriptor, and trims the per-mount list of bulk-created nodes. VerifyZrp and
// ValidateFsmDesc share one staleness test, the node's zr_rgen against the connection's value plus
// ZR_ATTRS_STALE, and hand a failing node to CheckZrattrCached. Flags and attributes are read and
// changed under zr_spinlock, while zr_rwlock is the longer lock that VerifyZrp may leave held for
// its caller. ZrScanBulkList walks mi_batlist under mi_batspinlock and lets go of it around inode
// release and flushing.
extern ModuleLogInfo_t zrsubr_log;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_nodevalid";

using Spin = ZrSpinHold;

uint32_t conn_rgen(MountInfo_t *f_mi) { return ZrConnRgen(f_mi->mi_fsmcon); }

ZrError_t take(zrnode_t *f_zrp, bool f_read, bool f_wait)
{
    if (f_wait)
        return f_read ? zrAcqReadLock(&f_zrp->zr_rwlock, 0) : zrAcqWriteLock(&f_zrp->zr_rwlock, 0);
    return f_read ? zrTryReadLock(&f_zrp->zr_rwlock) : zrTryWriteLock(&f_zrp->zr_rwlock);
}

} // namespace

// The low mode bits pick the lock: 0x1 or 0x2 takes zr_rwlock for reading, neither takes it for
// writing. On success the lock stays held for the caller unless 0x1 is set; on failure it is not
// held. Mode 0x2 thus returns ZR_OK with a read lock to release, mode 0x1 with none.
ZrError_t VerifyZrp(zrnode_t *f_zrp, int f_mode, int f_canwait, ZrCred_t *f_credp)
{
    const bool rd = (f_mode & 0x3) != 0;
    int locked = 0;
    // A try-lock first, even when waiting is allowed, so the common case never sleeps. The magic
    // is tested before the lock inside the node is touched.
    if (f_zrp != nullptr && f_zrp->zr_magic == ZR_MAGIC && take(f_zrp, rd, false) == ZR_OK) {
        locked = 1;
        // The common case: checked on this connection, nothing stale.
        uint32_t rgen = conn_rgen(f_zrp->zr_mi);
        bool fast;
        {
            Spin s(&f_zrp->zr_spinlock);
            // Masking both flags and comparing with ZRATTR_CACHED tests cached and not dead at
            // once.
            fast = f_zrp->zr_rgen == rgen && !(f_zrp->zr_flags2 & ZR_ATTRS_STALE) &&
                   (f_zrp->zr_flags & (ZRATTR_CACHED | ZR_DEAD)) == ZRATTR_CACHED;
            if (fast)
                f_zrp->zr_attr.attr_flags &= ~0xc0u;
        }
        if (fast) {
            if (f_mode & 0x1)
                zrRelLock(&f_zrp->zr_rwlock);
            return ZR_OK;
        }
    }
    if (f_zrp == nullptr || f_zrp->zr_magic != ZR_MAGIC)
        return ZR_ENOENT;
    if (!locked) {
        // Reached when the first try failed. Without f_canwait this is a second try, and its
        // failure is reported as ZR_EWOULDBLOCK whatever the lock returned.
        ZrError_t err = take(f_zrp, rd, f_canwait != 0);
        if (err != ZR_OK)
            return f_canwait ? err : ZR_EWOULDBLOCK;
        locked = 1;
    }
    int pend = (f_mode & 0x20) ? FSM_NOPEND : FSM_PENDOK;
    if (!f_canwait)
        pend |= FSM_NOWAIT;
    // The lock state goes in by address because the call can change it; from here on, locked and
    // not the earlier acquisition says whether there is something to release.
    ZrError_t err = CheckZrattrCached(f_zrp, f_credp, pend, &locked);
    if (err != ZR_OK && (f_mode & 0x30)) {
        uint32_t fl;
        {
            Spin s(&f_zrp->zr_spinlock);
            fl = f_zrp->zr_flags;
        }
        // With 0x10 or 0x20 in the mode, a failed check is forgiven for the mount's root and for
        // dead or stale nodes, but only while the lock is still held, since success promises the
        // lock.
        if (f_zrp == f_zrp->zr_mi->mi_rootzrp || (fl & (ZR_DEAD | ZR_STALE))) {
            ZRTRACE(zrsubr_log, 0x4, "VerifyZrp: f_zrp 0x%p zr_flags 0x%x stale node\n", static_cast<void *>(f_zrp),
                    fl);
            if (locked)
                err = ZR_OK;
        }
    }
    if (err == ZR_OK) {
        ZR_KASSERT(locked);
        if (f_mode & 0x1)
            zrRelLock(&f_zrp->zr_rwlock);
        return ZR_OK;
    }
    if (locked)
        zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// Dead or dying nodes give ZR_ENOENT. Otherwise the descriptor seeds a node without cached
// attributes or updates one that has them.
ZrError_t ValidateFsmDesc(zrnode_t *f_zrp, FsmDesc_t *f_srvrattr, ZrCred_t *f_credp, int f_attr_stale,
                          int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZrError_t err = ZR_OK;
    bool cached = false, check = false;
    {
        Spin s(&f_zrp->zr_spinlock);
        if (f_zrp->zr_flags & (ZR_DEAD | ZR_DYING))
            err = ZR_ENOENT;
    }
    if (err == ZR_OK) {
        uint32_t rgen = conn_rgen(mi);
        Spin s(&f_zrp->zr_spinlock);
        check = f_zrp->zr_rgen != rgen || (f_zrp->zr_flags2 & ZR_ATTRS_STALE);
    }
    // The node failed the staleness test, so the descriptor is not applied and the full check
    // decides the result.
    if (err == ZR_OK && check)
        return CheckZrattrCached(f_zrp, f_credp, FSM_PENDOK, f_filelocked);
    if (err == ZR_OK) {
        {
            Spin s(&f_zrp->zr_spinlock);
            cached = f_zrp->zr_flags & ZRATTR_CACHED;
            if (!cached) {
                const VopGetattrV4D_t &a = f_srvrattr->fd_attr;
                // A node keeps its file type for life as far as this path goes; a descriptor of
                // another type trips the assertion.
                ZR_KASSERT(f_zrp->zr_attr.filetype == a.filetype);
                f_zrp->zr_attr = a;
                f_zrp->zr_attr.owner_zruuid = 0;
                f_zrp->zr_attr.project_zruuid = 0;
                f_zrp->zr_crttime.tv_sec = (mi->mi_mnt_opt & MI_OPT_BULK_CRTTIME) ? a.crttime : a.ctime.tv_sec;
                f_zrp->zr_crttime.tv_nsec = 0;
                f_zrp->zr_flags |= ZRATTR_CACHED;
                // Both sequence numbers start from the descriptor's, so attributes and size begin
                // at the same point.
                f_zrp->zr_attr_seqno = a.seqno;
                f_zrp->zr_size_seqno = a.seqno;
            }
        }
        // The choice was recorded under the spinlock, because the first branch has just set
        // ZRATTR_CACHED and testing the flag again would send a freshly seeded node here.
        if (cached) {
            err = UpdateAttrs(f_zrp, &f_srvrattr->fd_attr, FL_ALL, 0, VM_ALL, 0);
            // ZR_ESTALE from the update is not a failure for the caller, so it becomes success.
            if (err == ZR_ESTALE)
                err = ZR_OK;
        } else {
            ZrAttrtoIattr(f_zrp, f_zrp->zr_ip, 0);
            uint8_t t = f_zrp->zr_attr.filetype;
            if ((t == VOP_FILETYPE_REG || t == VOP_FILETYPE_DATA) && (f_srvrattr->fd_ext.e_flags & EXT_FROM_FSM)) {
                // For regular and data files the extent that came with the descriptor is added
                // too, if flagged EXT_FROM_FSM; a return of 1 also counts as success.
                err = AddExtent(f_zrp, &f_srvrattr->fd_ext, nullptr, 2);
                if (err == 1)
                    err = ZR_OK;
            }
        }
        if (err == ZR_OK) {
            Spin s(&f_zrp->zr_spinlock);
            f_zrp->zr_attr.attr_flags &= ~0xc0u;
        }
    }
    if (f_attr_stale) {
        Spin s(&f_zrp->zr_spinlock);
        // Makes the next VerifyZrp miss its fast path and go through CheckZrattrCached.
        f_zrp->zr_flags2 |= ZR_ATTRS_STALE;
    }
    return err;
}

// ---------------------------------------------------------------------------
// Bulk-created nodes.

namespace {

// Takes a node off the bulk list (mi_batspinlock held); the caller holds a
// reference of its own.
void unlist(MountInfo_t *f_mi, zrnode_t *f_zrp)
{
    // The flag is tested and cleared under the spinlock, so the count and the list's reference are
    // given up once per listing. That release runs with the spinlock held, which is why it must
    // not be the last one.
    Spin s(&f_zrp->zr_spinlock);
    if (!(f_zrp->zr_flags2 & ZR_BULK_LISTED))
        return;
    RemoveNode(&f_mi->mi_batlist, &f_zrp->zr_tmplink);
    f_mi->mi_batcount--;
    f_zrp->zr_flags2 &= ~ZR_BULK_LISTED;
    ZrReleZrp(f_zrp, 1, zr_srcfile, __LINE__);
}

} // namespace

ZrError_t ZrScanBulkList(MountInfo_t *f_mi, int f_flushbufs, int f_shutdown)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_batspinlock, &fl);
    if (f_mi->mi_batcount == 0) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_batspinlock, fl);
        return ZR_OK;
    }
    // Pass 1 spares open nodes and dirty released ones. Pass 2 runs with f_flushbufs, and pass 3
    // follows when f_shutdown is set as well. A restart keeps the current pass.
    int pass = 1;
    uint32_t now = ZrGetCurSecs(nullptr);
    // Every restart starts again from the head; each restart follows a node
    // leaving the list or giving back its inode, so the scan ends.
    for (;;) {
        bool overmax;
        {
            Spin s(&f_mi->mi_spinlock);
            // Worked out again on each restart, since giving back inodes can bring the active
            // count below the limit.
            overmax = f_mi->mi_zrnodecache.cs_activecnt >= f_mi->mi_zrnodecache.cs_max || f_shutdown;
        }
        bool doflush = overmax || f_flushbufs;
        bool restart = false, endpass = false;
        Link_t *next = nullptr;
        for (Link_t *l = f_mi->mi_batlist.h_first; l != nullptr && !restart && !endpass; l = next) {
            // Saved first, because the body may unlink this node or move it to the tail.
            next = l->n_next;
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            ZR_KASSERT(z->zr_magic == ZR_MAGIC);
            uint32_t fl2, refsecs;
            int32_t opencnt, dirtybufs;
            {
                Spin s(&z->zr_spinlock);
                fl2 = z->zr_flags2;
                refsecs = z->zr_refsecs;
                opencnt = z->zr_opencnt;
                dirtybufs = z->zr_dirtybufs;
            }
            ZR_KASSERT(fl2 & ZR_BULK_LISTED);
            bool keep = false, drop = false, flush = false;
            if (pass == 1 && opencnt > 0) {
                keep = true;
            } else if (fl2 & ZR_BULK_INODE) {
                // A recently used inode is left alone for three seconds unless the cache is full
                // or shutting down: with zr_refsecs 100, it is kept at 102 and given back from
                // 103.
                if (!overmax && now < refsecs + 3) {
                    keep = true;
                } else {
                    bool give = false;
                    {
                        Spin s(&z->zr_spinlock);
                        ZrHoldZrp(z, 1, zr_srcfile, __LINE__);
                        // The earlier snapshot may be out of date, so flag and open count are
                        // tested again under the spinlock. Swapping the flags here also stops
                        // another scan from giving back the same inode.
                        if ((z->zr_flags2 & ZR_BULK_INODE) && z->zr_opencnt == 0) {
                            z->zr_flags2 = (z->zr_flags2 & ~ZR_BULK_INODE) | ZR_BULK_RELEASED;
                            give = true;
                        }
                    }
                    if (give) {
                        // The hold keeps the node alive while the list is unlocked. The list may
                        // change meanwhile, so the saved next pointer is worthless and the walk
                        // restarts.
                        linuxif_spinunlock_irqrestore(&f_mi->mi_batspinlock, fl);
                        DetermineDirty(z);
                        MdRelOsNode(z);
                        ZR_RELE(z);
                        linuxif_spinlock_irqsave(&f_mi->mi_batspinlock, &fl);
                        restart = true;
                        continue;
                    }
                    ZR_RELE(z);
                    fl2 &= ~ZR_BULK_INODE;     // opened meanwhile: judged as below
                }
            }
            if (!keep && !(fl2 & ZR_BULK_INODE)) {
                // A released node leaves once it has no dirty buffers. With 4 dirty buffers it is
                // kept in pass 1, then flushed and dropped in pass 2.
                if (fl2 & ZR_BULK_RELEASED) {
                    if (dirtybufs == 0)
                        drop = true;
                    else if (pass == 1)
                        keep = true;
                    else
                        drop = flush = true;
                } else if (f_shutdown) {
                    drop = true;
                } else {
                    keep = true;
                }
            }
            if (drop) {
                // unlist gives back the list's reference, so the scan needs its own to go on using
                // the node.
                ZR_HOLD(z);
                unlist(f_mi, z);
                if (flush) {
                    linuxif_spinunlock_irqrestore(&f_mi->mi_batspinlock, fl);
                    // Acquiring this lock can sleep, so mi_batspinlock had to be released first;
                    // the node is already off the list, and other scans will not meet it.
                    if (zrAcqWriteLock(&z->zr_rwlock, 0) == ZR_OK) {
                        (void)zrFlushBufs(z, 2);
                        zrRelLock(&z->zr_rwlock);
                    }
                    ZR_RELE(z);
                    linuxif_spinlock_irqsave(&f_mi->mi_batspinlock, &fl);
                    restart = true;
                } else {
                    ZR_RELE(z);
                }
            } else if (keep && !doflush) {
                // A plain scan stops at the first node it keeps. Moving that node to the tail lets
                // the next call begin with a different one.
                RemoveNode(&f_mi->mi_batlist, &z->zr_tmplink);
                AppendNode(&f_mi->mi_batlist, &z->zr_tmplink);
                endpass = true;
            }
        }
        if (restart)
            continue;
        if (pass == 1 && f_flushbufs) {
            pass = 2;
            continue;
        }
        if (pass == 2 && f_shutdown) {
            pass = 3;
            continue;
        }
        break;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_batspinlock, fl);
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Helpers.

void GetCurSize(zrnode_t *f_zrp, int64_t *f_len, FileSizeType_t f_fsizetype)
{
    Spin s(&f_zrp->zr_spinlock);
    // Sizes are meaningful only with cached attributes, so callers must validate the node first.
    // Sizes other than BYTE_FSIZE count 512-byte blocks: 8 blocks give 4096.
    ZR_KASSERT(f_zrp->zr_flags & ZRATTR_CACHED);
    *f_len = f_fsizetype == BYTE_FSIZE ? static_cast<int64_t>(f_zrp->zr_attr.size)
                                       : static_cast<int64_t>(f_zrp->zr_attr.blocks * 512);
}

// Returns 2 for a match, 1 when the key is lower and 3 when it is higher. Only the FSMINODE values
// are compared, so 5 against 9 gives 1, and cookies that differ elsewhere still match.
int ZrnodeDmapiCompare(uint64_t f_key, uint64_t f_treekey, void *f_info)
{
    zrnode_t *z = static_cast<zrnode_t *>(f_info);
    ZR_KASSERT(z != nullptr && z->zr_magic == ZR_MAGIC && z->zr_cookie == f_treekey);
    uint64_t a = FSMINODE(f_key), b = FSMINODE(f_treekey);
    return a == b ? 2 : (a < b ? 1 : 3);
}
