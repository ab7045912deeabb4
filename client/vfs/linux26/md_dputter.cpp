// The per-mount deferred inode release.
#include "client/vfs/linux26/md_dputter.h"

#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_inode.h"

// Moves the final release of an inode out of the path that drops a directory entry and into a
// per-mount daemon. zrfs_dentry_iput queues the node, zrfs_dputter takes queued nodes in batches
// and drops their inode references, and zrfs_start_unmount asks the daemon to drain and waits for
// it. The list and its count are guarded by milinux_dputlock, the running and end bits by the
// connection's fc_spinlock. Where both are needed, fc_spinlock is taken first.
extern ModuleLogInfo_t md_vfsops_log;

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_dputter";

// Shared by every mount: the atomic exchange lets one caller see 0, so the lock failure is logged
// once and not for each node.
int lock_error_logged = 0;

// The answer is a snapshot, since mi_dirtylock is let go before the caller acts on it.
bool on_dirty_list(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
    bool on = MemberNodeHdr(&mi->mi_dirtyzrps, &f_zrp->zr_dirtylink);
    linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
    return on;
}

// Drops the one inode reference that was queued with the node. The daemon calls it with
// mi_listlock held and no spinlock, because the release may block.
void release_one(MountInfo_t *f_mi, zrnode_t *f_zrp)
{
    linuxif_inode *ip = f_zrp->zr_ip;
    if (ip == nullptr) {
        sLog(4, "zrfs_dputter: inode expected for %p\n", static_cast<void *>(f_zrp));
        return;
    }
    // A node off the dirty list needs no node-change lock; a dirty one is released with that lock
    // held for writing.
    if (!on_dirty_list(f_zrp)) {
        zrfs_iput(ip);
        return;
    }
    zrRwlock_t *chg = &f_mi->mi_fsmcon->fc_node_chg_lock;
    ZrError_t err = zrAcqWriteLock(chg, ZR_LOCK_NOINTR);
    if (err != ZR_OK) {
        if (__atomic_exchange_n(&lock_error_logged, 1, __ATOMIC_RELAXED) == 0)
            sLog(4, "zrfs_dputter: error %d acquiring node change lock", static_cast<int>(err));
        // The reference is dropped even without the lock; returning early would leave the inode
        // pinned, as the node has already left the queue.
        zrfs_iput(ip);
        return;
    }
    zrfs_iput(ip);
    zrRelLock(chg);
}

// milinux_dputlock held.
void queue_locked(zrnode_t *f_zrp, linuxmi_t *f_md)
{
    // Counts nodes still on the list, not those the daemon has already moved to its batch.
    f_md->milinux_dputs++;
    AppendNode(&f_md->milinux_dputlist, &f_zrp->zr_dlink);
    ZrBcastSignal(&f_md->milinux_dputwait);
}

} // namespace

// Tests neither the daemon's bits nor the reference count, so the caller must know that the node
// holds a reference to give up and that the daemon will still take it.
void zrfs_queue_dputter(zrnode_t *f_zrp, MountInfo_t *f_mi)
{
    linuxmi_t *md = &f_mi->mi_machdep;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&md->milinux_dputlock, &fl);
    queue_locked(f_zrp, md);
    linuxif_spinunlock_irqrestore(&md->milinux_dputlock, fl);
}

void zrfs_dentry_iput(linuxif_dentry *f_dentry, linuxif_inode *f_inode)
{
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(f_inode));
    ZR_KASSERT(zrp != nullptr);
    MountInfo_t *mi = zrp->zr_mi;
    ZR_KASSERT(mi != nullptr);
    ZRTRACE(md_vfsops_log, 0x1, "zrfs_dentry_iput dentry/0x%p ip/0x%p icnt/%d flags/0x%x",
            static_cast<void *>(f_dentry), static_cast<void *>(f_inode), linuxif_get_i_count(f_inode), 0);
    ZR_KASSERT(linuxif_get_i_count(f_inode) > 0);
    // Decided and queued under both locks, which the daemon's end bit is
    // written under: a node queued here is one the daemon still takes.
    FsmConnection_t *fc = mi->mi_fsmcon;
    linuxmi_t *md = &mi->mi_machdep;
    linuxif_irqflags_t fl, dfl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    linuxif_spinlock_irqsave(&md->milinux_dputlock, &dfl);
    uint64_t f = fc->fc_flags;
    // Both bits matter. With the end bit set but the daemon still running, the node is queued and
    // drained; with neither set, it waits on the list for the daemon to start.
    bool ended = (f & FC_DPUTTER_END) && !(f & FC_DPUTTER_RUNNING);
    // A count of 1 is the last reference and is queued; a count of 2 is dropped here at once. The
    // zr_ip test is needed because the daemon releases zr_ip, not the inode passed in.
    bool queued = !ended && linuxif_get_i_count(f_inode) < 2 && zrp->zr_ip == f_inode;
    if (queued)
        queue_locked(zrp, md);
    linuxif_spinunlock_irqrestore(&md->milinux_dputlock, dfl);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    // Done after both spinlocks are released, since dropping an inode can sleep.
    if (!queued)
        zrfs_iput(f_inode);
    ZRTRACE(md_vfsops_log, 0x2, "zrfs_dentry_iput done dentry/0x%p ip/0x%p", static_cast<void *>(f_dentry),
            static_cast<void *>(f_inode));
}

void zrfs_dputter(void *f_mi)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(f_mi);
    linuxif_set_dmon_fields("zrfs_dputter");
    linuxif_block_sig();
    ZR_KASSERT(mi != nullptr);
    FsmConnection_t *fc = mi->mi_fsmcon;
    ZR_KASSERT(fc != nullptr);
    linuxmi_t *md = &mi->mi_machdep;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // From here until the bit is cleared, zrfs_start_unmount waits for this daemon.
    fc->fc_flags |= FC_DPUTTER_RUNNING;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    // Tells the orderly end, which clears the running bit itself, from an exit on a failed wait,
    // which leaves that to the code after the loop.
    bool ended = false;
    for (;;) {
        // The end bit is written with both locks held, so holding both
        // here no wake-up is lost once fc_spinlock is let go for the sleep.
        linuxif_irqflags_t dfl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        linuxif_spinlock_irqsave(&md->milinux_dputlock, &dfl);
        uint64_t f = fc->fc_flags;
        if (EmptyList(&md->milinux_dputlist)) {
            // Looked at only when the list is empty, so an end request still lets everything
            // queued be released first.
            if (f & FC_DPUTTER_END) {
                ZR_KASSERT(md->milinux_dputs == 0);
                // Stopped under the same two locks as the list was found
                // empty: a reference dropped meanwhile was queued before
                // this, or sees the daemon ended and goes at once.
                fc->fc_flags &= ~FC_DPUTTER_RUNNING;
                ZrBcastRelease(&md->milinux_dpwaitdone);
                linuxif_spinunlock_irqrestore(&md->milinux_dputlock, dfl);
                linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
                ended = true;
                break;
            }
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
            ZRTRACE(md_vfsops_log, 0x4, "zrfs_dputter: sleeping mi/0x%p dputs/%d fc_flags 0x%llx",
                    static_cast<void *>(mi), md->milinux_dputs, static_cast<unsigned long long>(f));
            // The wait gives up milinux_dputlock while asleep. The loop takes both locks again at
            // its top, so it relies on the wait returning with that lock released.
            ZrError_t w = ZrBcastWait(&md->milinux_dputwait, 0, &md->milinux_dputlock, dfl, 1);
            // A timeout is treated like a wake-up: the list and the end bit are simply looked at
            // again.
            if (w != ZR_OK && w != ZR_ETIME) {
                ZRTRACE(md_vfsops_log, 0x4, "zrfs_dputter: BCAST_WAIT returned error %d, exiting",
                        static_cast<int>(w));
                break;
            }
            continue;
        }
        linuxif_spinunlock_irqrestore(&md->milinux_dputlock, dfl);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

        // Acquired with both spinlocks released, as it may wait, and held until the whole batch is
        // done.
        ZR_KASSERT(zrAcqWriteLock(&mi->mi_listlock, ZR_LOCK_NOINTR) == ZR_OK);
        ListHdr_t batch;
        InitHdr(&batch);
        linuxif_spinlock_irqsave(&md->milinux_dputlock, &fl);
        // With 2500 nodes queued, the rounds take 1024, 1024 and 452, and mi_listlock is let go
        // between them.
        for (int n = 0; n < ZRFS_DPUT_BATCH && !EmptyList(&md->milinux_dputlist); n++) {
            zrnode_t *zrp = static_cast<zrnode_t *>(RemoveFirstNode(&md->milinux_dputlist));
            md->milinux_dputs--;
            // The same zr_dlink serves both lists, so the node must leave the mount's list before
            // it joins the batch.
            AppendNode(&batch, &zrp->zr_dlink);
        }
        linuxif_spinunlock_irqrestore(&md->milinux_dputlock, fl);
        // The batch is private to this thread, so it is walked without milinux_dputlock and each
        // release is free to block.
        while (!EmptyList(&batch)) {
            zrnode_t *zrp = static_cast<zrnode_t *>(RemoveFirstNode(&batch));
            release_one(mi, zrp);
        }
        zrRelLock(&mi->mi_listlock);
    }

    // After a failed wait the running bit is still set; clearing it and waking the waiter keeps an
    // unmount from sleeping forever.
    if (!ended) {
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags &= ~FC_DPUTTER_RUNNING;
        ZrBcastRelease(&md->milinux_dpwaitdone);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    }
    ZRTRACE(md_vfsops_log, 0x2, "zrfs_dputter: done mi/0x%p fsmcon/0x%p", static_cast<void *>(mi),
            static_cast<void *>(fc));
}

void zrfs_start_unmount(MountInfo_t *f_mi)
{
    if (f_mi == nullptr || f_mi->mi_fsmcon == nullptr)
        return;
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    linuxmi_t *md = &f_mi->mi_machdep;
    ZRTRACE(md_vfsops_log, 0x1, "zrfs_start_unmount started 0x%p fc_flags 0x%llx", static_cast<void *>(f_mi),
            static_cast<unsigned long long>(FsmConFlags(fc)));
    linuxif_irqflags_t fl, dfl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    linuxif_spinlock_irqsave(&md->milinux_dputlock, &dfl);
    fc->fc_flags = (fc->fc_flags & ~FC_HARD) | FC_SOFT | FC_DPUTTER_END | FC_UNMOUNTING;
    // Rechecked after every wake-up, and skipped altogether if no daemon is running.
    while (fc->fc_flags & FC_DPUTTER_RUNNING) {
        ZrBcastSignal(&md->milinux_dputwait);
        // fc_spinlock stays held into the wait. The daemon clears its bit and signals under that
        // lock, so the signal cannot fall between the test and the sleep.
        linuxif_spinunlock_irqrestore(&md->milinux_dputlock, dfl);
        (void)ZrBcastWait(&md->milinux_dpwaitdone, 0, &fc->fc_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        linuxif_spinlock_irqsave(&md->milinux_dputlock, &dfl);
    }
    uint64_t f = fc->fc_flags;
    linuxif_spinunlock_irqrestore(&md->milinux_dputlock, dfl);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    ZRTRACE(md_vfsops_log, 0x2, "zrfs_start_unmount done 0x%p fc_flags 0x%llx", static_cast<void *>(f_mi),
            static_cast<unsigned long long>(f));
}
