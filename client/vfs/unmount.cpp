// Unmount: write back, make sure the file system is idle, tear down the
// root, the proxy, the real-time state, the connection and the threads,
// and hand the record to the final release. An unmount that is not forced
// refuses a busy file system and puts everything back; a forced one waits
// (about a second per obstacle, about 128 seconds in all) and then breaks
// through.
#include "client/vfs/unmount.h"

#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"

// Takes one file system down through ZrUnmount, or each one on FsList through ZrUnmountAll.
// ZrUnmount first switches the connection to teardown behaviour, then quiesce flushes the nodes
// and collects locks, noting them in Held. An error from quiesce leads to the failed label, which
// releases those locks and restores the connection flags; after quiesce succeeds nothing goes
// there any more. The root is then freed, the connection closed and the threads stopped, in that
// order, before FreeMi gets the record. The retries of a forced unmount all draw on the one count
// kept in ZrRetryCount.
extern ModuleLogInfo_t vfsops_log;

// One budget for the whole unmount, not one per obstacle: ZrUnmount sets it to 0 and each
// ZrRetryWait that gets past the reinitialise test uses up one.
int32_t ZrRetryCount = 0;

namespace {
const char zr_srcfile[] = "client/vfs/unmount";

constexpr int32_t kRetryLimit = 128;

// The locks quiesce has really acquired, so that the failure path releases just those. A list lock
// that was broken with NukeSlpLock is not noted here and is therefore not released later.
struct Held {
    bool list = false;
    bool bucket = false;
    bool root = false;
};

bool reinitialised(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool r = (f_mi->mi_flags & MI_REINIT) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return r;
}

// The data-management unmount event, when the file system or its root
// asks for it.
void dmig_unmount_event(MountInfo_t *f_mi, zrnode_t *f_root, ZrError_t f_result)
{
    // The event is sent on the root node, so without a root there is nothing to send it on. This
    // is also why the teardown calls here before it frees the root.
    if (f_root == nullptr)
        return;
    // The statfs daemon may still be refreshing the event set.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t fs_events = f_mi->mi_attr.fs_eventset;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    // Bit 0x8 in either the file system's set or the root's own is enough.
    if (!((fs_events & 0x8) || (f_root->zr_attr.events & 0x8)))
        return;
    // The outcome is only traced; it cannot stop or undo the unmount.
    ZrError_t err = FsmDmigEventUnMount(f_root, 0, f_result, 3);
    ZRTRACE(vfsops_log, 0x4, "ZrUnmount: FsmDmigEventUnMount err %d", static_cast<int>(err));
}

// Steps up to the point of no return: dirty attributes written back, the
// node list locked, every node but the root flushed, the root locked and
// checked. 0 to go on; else the error of an unmount that is not forced.
ZrError_t quiesce(MountInfo_t *f_mi, zrnode_t *f_root, ZrHash_t *f_hl, bool f_forced, const char *f_name, Held &f_held)
{
    ZrError_t err = ZR_OK;
    linuxif_irqflags_t fl;
    for (;;) {
        err = ZrSyncAttr(f_mi, 0x22);
        if (err == ZR_OK)
            break;
        ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p ZrSyncAttr error %d", static_cast<void *>(f_mi),
                static_cast<int>(err));
        if (!f_forced)
            return err;
        // Nonzero means the retries are used up or pointless, and a forced unmount then goes on as
        // if the write-back had succeeded.
        if (ZrRetryWait(f_mi) != 0) {
            err = ZR_OK;
            break;
        }
    }

    for (;;) {
        // First of up to three locks, taken in the order list, bucket, root; the failure path lets
        // them go in reverse.
        err = zrAcqWriteLock(&f_mi->mi_listlock, 0);
        if (err == ZR_OK) {
            f_held.list = true;
            break;
        }
        ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p zrlist_wrtlock error %d", static_cast<void *>(f_mi),
                static_cast<int>(err));
        if (!f_forced)
            return err;
        if (ZrRetryWait(f_mi) != 0) {
            (void)NukeSlpLock(&f_mi->mi_listlock);
            err = ZR_OK;
            break;
        }
    }

    // The name hooks (ZrNcPurgeNegatives, ZrNcPurgeMount) have nothing to
    // do here: the kernel's own name cache serves.
    {
        ZrError_t last = ZR_OK;
        // Up to two early passes, ended as soon as at most one node is active, the root being the
        // one that stays. Their result decides only whether to pause; the flush in the next loop
        // is the one that counts.
        for (int pass = 1; pass <= 2 && f_mi->mi_zrnodecache.cs_activecnt > 1; pass++) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p flush # %d", static_cast<void *>(f_mi), pass);
            last = FlushZrnodes(f_mi);
        }
        ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p last flush", static_cast<void *>(f_mi));
        if (last != ZR_OK) {
            // A node that was busy a moment ago may be let go within the second, which saves an
            // unforced unmount from being refused for it.
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount: Last was busy so wait a sec");
            (void)ZrWait(1000000);
        }
    }

    for (;;) {
        err = FlushZrnodes(f_mi);
        if (err != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p FlushZrnodes error %d", static_cast<void *>(f_mi),
                    static_cast<int>(err));
            if (!f_forced)
                return err;
            if (ZrRetryWait(f_mi) == 0)
                continue;
            err = ZR_OK;
        }
        ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p activecnt %d bulkcnt %d", static_cast<void *>(f_mi),
                static_cast<int>(f_mi->mi_zrnodecache.cs_activecnt), static_cast<int>(f_mi->mi_batcount));
        // The root itself counts as active, so 1 is the idle value: a count of 2 means some other
        // node is still in use. Outstanding batches must be down to none as well.
        bool idle = f_mi->mi_zrnodecache.cs_activecnt <= 1 && f_mi->mi_batcount < 1;
        if (!idle) {
            if (!f_forced) {
                err = ZR_EBUSY;
                return err;
            }
            // Each retry goes back to the flush, as nodes freed in the meantime may now be flushed
            // out. On a reinitialised mount waiting is skipped and the teardown goes on with the
            // file system still busy.
            if (!reinitialised(f_mi) && ZrRetryWait(f_mi) == 0)
                continue;
        }
        if (f_root == nullptr)
            break;
        // From here on the loop is not repeated: each path below either breaks out or returns.
        if (!f_held.bucket) {
            ZR_KASSERT(zrAcqWriteLock(&f_hl->h_lock, ZR_LOCK_NOINTR) == ZR_OK);
            f_held.bucket = true;
        }
        // A busy file system gets this far only when forced, since an unforced one was refused
        // above.
        if (!idle || f_forced) {
            // Forced: the root's lock with retries, then broken; no busy checks.
            while (zrAcqWriteLock(&f_root->zr_rwlock, 0) != ZR_OK) {
                if (ZrRetryWait(f_mi) != 0) {
                    (void)NukeSlpLock(&f_root->zr_rwlock);
                    break;
                }
            }
            f_held.root = true;
            zrdir_inval_cache(f_root, 0);
            break;
        }
        // Here a single attempt is made, and an error returns with the bucket lock still noted in
        // Held for the failure path.
        err = zrAcqWriteLock(&f_root->zr_rwlock, 0);
        if (err != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount zrp 0x%p AcquireWriteLock error %d", static_cast<void *>(f_root),
                    static_cast<int>(err));
            return err;
        }
        f_held.root = true;
        zrdir_inval_cache(f_root, 0);
        linuxif_spinlock_irqsave(&f_root->zr_spinlock, &fl);
        int32_t opencnt = f_root->zr_opencnt;
        int32_t refcnt = f_root->zr_refcnt;
        linuxif_spinunlock_irqrestore(&f_root->zr_spinlock, fl);
        // One open and two references are the most an idle root may have: the mount's own hold and
        // the dirty listing's. A third reference belongs to somebody still using it.
        if (opencnt >= 2 || refcnt >= 3) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p zrp 0x%p opencnt %d refcnt %d", static_cast<void *>(f_mi),
                    static_cast<void *>(f_root), static_cast<int>(opencnt), static_cast<int>(refcnt));
            err = ZR_EBUSY;
            return err;
        }
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        int32_t rtioclear = f_mi->mi_rtioclear;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        if (rtioclear != 0) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p mi_rtioclear %d", static_cast<void *>(f_mi),
                    static_cast<int>(rtioclear));
            sLog(4, "Cannot unmount filesystem '%s', realtime daemons active", f_name);
            err = ZR_EBUSY;
            return err;
        }
        break;
    }

    return ZR_OK;
}

// Threads that found the root before it left the cache (a change notice
// being applied, a lookup) may wait on its lock, each with a reference:
// freed under them, the root's memory would be theirs to wake on. Shut the
// lock so they leave, and let their references go before the root does.
// What stays is the mount's own hold and the dirty listing's; a reference
// kept past the bound (a caller stuck elsewhere) is logged and the forced
// teardown goes on.
void drain_root(zrnode_t *f_root)
{
    constexpr int kDrainSteps = 5000;   // 1 ms each
    (void)NukeSlpLock(&f_root->zr_rwlock);
    int32_t refs = 0;
    // Recomputed on each step, because the root can join or leave the dirty list while waiting: 2
    // references are fine when it is listed, but one too many when it is not.
    int32_t idle = 0;
    // 5001 checks with 5000 waits between them, so about 5 seconds at most and no wait after the
    // last check.
    for (int step = 0; step <= kDrainSteps; step++) {
        bool waiters = (zrLockState(&f_root->zr_rwlock) & RW_WANT) != 0;
        {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f_root->zr_spinlock, &fl);
            refs = f_root->zr_refcnt;
            idle = 1 + (HdrNode(&f_root->zr_dirtylink) != nullptr ? 1 : 0);
            linuxif_spinunlock_irqrestore(&f_root->zr_spinlock, fl);
        }
        // Both conditions are needed: a thread may be queued on the lock, or may have left the
        // queue and still hold its reference.
        if (!waiters && refs <= idle)
            return;
        if (step < kDrainSteps)
            (void)ZrWait(1000);
    }
    sLog(4, "ZrUnmount: root zrp 0x%p still has %d references (%d expected)", static_cast<void *>(f_root),
         static_cast<int>(refs), static_cast<int>(idle));
}

} // namespace

// Returns 0 after a full second's wait, meaning try again, and nonzero when the caller should stop
// trying and break through.
int ZrRetryWait(MountInfo_t *f_mi)
{
    if (reinitialised(f_mi))
        return 1;
    sLog(4, "QVFS trying to unmount. Make sure networks and meta-data server are accessible.\n");
    // The value before the increment is tested, so calls that find 0 to 127 wait and the one that
    // finds 128 gives up at once: 128 waits in all.
    int32_t before = __atomic_fetch_add(&ZrRetryCount, 1, __ATOMIC_RELAXED);
    if (before >= kRetryLimit)
        return 1;
    // Only a wait that ran its full time allows another try; one ended early for some other reason
    // stops the retries.
    return ZrWait(1000000) == ZR_ETIME ? 0 : 1;
}

// MI_CCTL_RDONLY adds a restriction when set, while MI_CCTL_SUID and MI_CCTL_EXEC are permissions
// whose absence adds one. A mask with only MI_CCTL_RDONLY gives 0x1 | 0x2 | 0x8 = 0xb, an empty
// mask gives 0xa, and MI_CCTL_ANY overrides the rest with 0.
uint32_t ZrCctlMountFlags(MountInfo_t *f_mi)
{
    uint64_t m = f_mi->mi_cctl_masks;
    if (m & MI_CCTL_ANY)
        return 0;
    uint32_t flags = 0;
    if (m & MI_CCTL_RDONLY)
        flags |= 0x1;
    if (!(m & MI_CCTL_SUID))
        flags |= 0x2;
    if (!(m & MI_CCTL_EXEC))
        flags |= 0x8;
    return flags;
}

// Waits without a bound of its own until the sync side has set FC_SYNC_DONE and no buffer I/O
// threads remain. ZrUnmount calls it after setting FC_ZRFS_SHUTDOWN and before FreeMi, since these
// threads use the mount record.
void StopFlushers(MountInfo_t *f_mi)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // The signal is repeated on each turn and the flag tested again after each wake, so a wake
    // without progress only costs another turn. ZrBcastWait comes back with the spinlock released,
    // hence the lock call at the end of the body; the second loop works the same way.
    while (!(fc->fc_flags & FC_SYNC_DONE)) {
        ZrBcastSignal(&f_mi->mi_bcsyncdone);
        ZRTRACE(vfsops_log, 0x4, "ZrStopFlushers: fsmcon 0x%p fc_flags 0x%llx", static_cast<void *>(fc),
                static_cast<unsigned long long>(fc->fc_flags));
        (void)ZrBcastWait(&f_mi->mi_bcsyncdone, 0, &fc->fc_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
    while (f_mi->mi_buffercache_iods > 0) {
        ZrBcastRelease(&f_mi->mi_bufio_req_lock);
        (void)ZrBcastWait(&f_mi->mi_bcdone, 0, &f_mi->mi_iorspinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
}

ZrError_t ZrUnmount(MountInfo_t *f_mi, int f_unmountflag, int)
{
    MountInfo_t *mi = f_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    zrnode_t *root = mi->mi_rootzrp;
    const bool forced = (f_unmountflag & ZRUMNT_FORCE) != 0;
    ZrRetryCount = 0;
    ZRTRACE(vfsops_log, 0x1, "ZrUnmount: mi 0x%p active %d unmountflag 0x%x", static_cast<void *>(mi),
            static_cast<int>(mi->mi_zrnodecache.cs_activecnt), static_cast<unsigned>(f_unmountflag));
    (void)BrlFsm_unmount(mi);

    // Local copies, because the closing messages and ClearFsRasSent need the name and address
    // after FreeMi has had the record. strncpy leaves a source that fills the buffer unterminated,
    // so the last byte is set by hand.
    char name[256];
    char addr[46];
    uint64_t saved_flags;
    uint32_t saved_retrans;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    linuxif_strncpy(name, fc->fc_fsname, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    linuxif_strncpy(addr, fc->fc_ipaddr, sizeof addr - 1);
    addr[sizeof addr - 1] = '\0';
    // Saved before the changes below, for the failure path to restore from.
    saved_flags = fc->fc_flags;
    saved_retrans = fc->fc_retrans;
    // A forced unmount uses FC_SOFT even on a hard mount; an unforced one keeps to the mount's own
    // choice. One of the two bits is cleared whenever the other is set.
    if (forced || !(saved_flags & FC_MNT_HARD))
        fc->fc_flags = (fc->fc_flags | FC_SOFT) & ~FC_HARD;
    else
        fc->fc_flags = (fc->fc_flags | FC_HARD) & ~FC_SOFT;
    fc->fc_flags |= FC_TEARDOWN;
    fc->fc_retrans = fc->fc_mntretrans;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    Held held;
    bool alive = false;
    // Null exactly when there is no root; quiesce takes the bucket lock only when there is one, so
    // held.bucket implies a valid hl.
    ZrHash_t *hl = root != nullptr ? ZrHashOf(mi, root->zr_cookie) : nullptr;
    ZrError_t err = ZR_OK;

    err = quiesce(mi, root, hl, forced, name, held);
    if (err != ZR_OK)
        goto failed;

    // Teardown: no way back from here.
    StopSyncTimer(mi);
    ZrContModPushStop(mi);
    if (root != nullptr) {
        _ZrNcPurge(root, 0);
        (void)MdZrUnmount(mi, hl, static_cast<uint32_t>(f_unmountflag), 0, nullptr);
        // The bucket stays locked until MdZrUnmount has returned, and is released before the steps
        // that follow.
        zrRelLock(&hl->h_lock);
        held.bucket = false;
    }
    PxMountShutdown(mi);
    if (held.list) {
        zrRelLock(&mi->mi_listlock);
        held.list = false;
    }
    dmig_unmount_event(mi, root, ZR_OK);
    if (root != nullptr) {
        // Cleared before the drain, so a thread that reads the mount's root pointer from now on
        // gets null and adds no new reference.
        mi->mi_rootzrp = nullptr;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        // The root was the one node that the idle test allowed for; its count is taken off here,
        // under the mount's spinlock.
        mi->mi_zrnodecache.cs_activecnt--;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        drain_root(root);
        FreeZrnode(root);   // releases the node lock taken above
    }
    if (mi->mi_ptab != nullptr)
        RtioTerminate(mi);

    WaitStatVfsIdle(mi);
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (fc->fc_flags & FC_CONNECTED) {
        // The spinlock is let go for the disconnect and the log messages, and taken again before
        // the flag changes. A failed disconnect does not stop the teardown; FC_CONNECTED is
        // cleared either way.
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        ZrError_t derr = FsmDisconnect(fc, 1);
        if (f_unmountflag & ZRUMNT_REPORT) {
            if (derr == ZR_OK)
                sLog(5, "Disconnected %s from FSS host %s", name, addr);
            else
                sLog(4, "Cannot contact FSS on host %s for disconnect zrfs error '%s' (0x%x)", addr, ZrErrStr(derr),
                     static_cast<unsigned>(derr));
        }
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags &= ~FC_CONNECTED;
    }
    // Set before the signal and under the same lock, so that the woken daemon finds the flag.
    // Requests still waiting are ended with ZR_ENOTCONN.
    fc->fc_flags |= FC_ZRFS_SHUTDOWN;
    ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi/0x%p signaling daemon", static_cast<void *>(mi));
    ZrBcastSignal(&fc->fc_reconsync);
    WakeupFsmReq(fc, ZR_ENOTCONN);
    // Read while the lock is still held, as ZrSockClose is called without it.
    alive = (fc->fc_flags & FC_SOCK_ALIVE) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    if (alive && !(f_unmountflag & ZRUMNT_STOP)) {
        if (ZrSockClose(fc) != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p can't shut down socket", static_cast<void *>(mi));
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
            fc->fc_flags &= ~FC_SOCK_ALIVE;
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        }
    }
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // Removal is done only for a record that is on the list. The test and the removal share the
    // list's spinlock, so no other thread can unlink it in between.
    if (MemberNodeHdr(&FsList.fi_mi, &mi->mi_link))
        RemoveNode(&FsList.fi_mi, &mi->mi_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);

    // With ZRUMNT_STOP the threads are not stopped here and the record is not passed to FreeMi, so
    // mi still exists when ZrUnmountAll gets control back.
    if (f_unmountflag & ZRUMNT_STOP) {
        ZRTRACE(vfsops_log, 0x4, "ZrUnmount mi 0x%p giving up", static_cast<void *>(mi));
    } else {
        // Flushers first, then each daemon queue is stopped before it is destroyed, so no daemon
        // is left working on a queue that is gone.
        StopFlushers(mi);
        StopDmons(&mi->mi_dmonq, 0);
        DestroyDmonQueue(&mi->mi_dmonq);
        StopDmons(&mi->mi_unsolicitq, 0);
        DestroyDmonQueue(&mi->mi_unsolicitq);
        if (mi->mi_nnfsdmons != 0) {
            StopDmons(&mi->mi_nfsReadQueue, 0);
            DestroyDmonQueue(&mi->mi_nfsReadQueue);
            // The flush wants the node list to itself, as above.
            if (zrAcqWriteLock(&mi->mi_listlock, ZR_LOCK_NOINTR) == ZR_OK) {
                (void)FlushZrnodes(mi);
                zrRelLock(&mi->mi_listlock);
            }
        }
        // ZRUMNT_STOP is already ruled out in this branch, so ZRUMNT_RELEASE decides. When it is
        // given, mi is not touched after FreeMi; otherwise MI_FINISHED marks the record as done.
        bool keep = !(f_unmountflag & (ZRUMNT_STOP | ZRUMNT_RELEASE));
        FreeMi(mi, f_unmountflag);
        if (keep) {
            linuxif_irqflags_t mfl;
            linuxif_spinlock_irqsave(&mi->mi_spinlock, &mfl);
            mi->mi_flags |= MI_FINISHED;
            linuxif_spinunlock_irqrestore(&mi->mi_spinlock, mfl);
        }
    }
    ClearFsRasSent(name, "KX_EVT_SYS_RES_WARN");
    sLog(6, "Un-mounted filesystem %s from FSM on host %s", name, addr);
    return ZR_OK;

failed:
    // Only an unforced unmount gets here, as quiesce returns no error for a forced one.
    if (held.root)
        zrRelLock(&root->zr_rwlock);
    if (held.bucket)
        zrRelLock(&hl->h_lock);
    if (held.list)
        zrRelLock(&mi->mi_listlock);
    // Sent after the locks are released, and with the error, so the listener learns that the
    // unmount did not happen.
    dmig_unmount_event(mi, root, err);
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // Only these bits are put back, instead of writing saved_flags over the whole word, so that
    // changes made to other flags in the meantime survive.
    fc->fc_flags &= ~(FC_TEARDOWN | FC_ZRFS_SHUTDOWN | FC_HARD | FC_SOFT);
    fc->fc_flags |= (saved_flags & FC_HARD) ? FC_HARD : FC_SOFT;
    fc->fc_retrans = saved_retrans;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    // Runs over the groups again and skips empty slots; the table itself may be null, which the
    // loop condition covers.
    for (uint32_t g = 0; mi->mi_ptab != nullptr && g < mi->mi_npgroups; g++)
        if (mi->mi_ptab[g] != nullptr)
            (void)InitPiRtio(mi, mi->mi_ptab[g]);
    ClearFsRasSent(name, "KX_EVT_SYS_RES_WARN");
    ZRTRACE(vfsops_log, 0x2, "ZrUnmount mi 0x%p return error %d", static_cast<void *>(mi), static_cast<int>(err));
    return err;
}

// Tries each file system even after one has failed, and returns the first error met. The flags
// passed in are added to the list and to each connection before its unmount starts.
ZrError_t ZrUnmountAll(uint32_t f_fi_flags, uint32_t f_fc_flags, uint32_t)
{
    linuxif_irqflags_t fl;
    if (f_fi_flags != 0) {
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags |= f_fi_flags;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }
    if (zrAcqWriteLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return ZR_OK;
    ZrError_t first = ZR_OK;
    Link_t *next = nullptr;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = next) {
        // Fetched before the unmount, which takes this record's link off the list.
        next = l->n_next;
        MountInfo_t *mi = static_cast<MountInfo_t *>(l->n_data);
        if (f_fc_flags != 0) {
            FsmConnection_t *fc = mi->mi_fsmcon;
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
            fc->fc_flags |= f_fc_flags;
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        }
        // Without ZRUMNT_FORCE a busy file system is refused and stays on the list, while the loop
        // goes on to the next.
        ZrError_t err = ZrUnmount(mi, ZRUMNT_STOP, 0);
        if (err != ZR_OK && first == ZR_OK)
            first = err;
    }
    zrRelLock(&FsList.fi_rwlock);
    return first;
}
