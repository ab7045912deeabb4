// Opens and closes at the manager, the deferred close, the kernel's last
// reference to a node and fsync. A data file is open locally (zr_opencnt)
// and at the manager (ZR_READ_OPEN / ZR_WRITE_OPEN); a last local close may
// leave the manager's open in place for a while (the deferred-close marks)
// so that the next open costs no request.
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmtoken.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrras.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrpath.h"
#include "client/vfs/zrrw.h"

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_open";

// Either bit makes ZrClose refuse a deferred close, and lets a share-mode change in ZrOpen reach
// the manager although the file is already open there.
constexpr uint32_t kShared = ZR_SHARED | ZR_SHARED_WRITE;
// ZrOpen keeps at most one of these when it succeeds: a write open replaces the read bit, and a
// later read open leaves the write bit alone.
constexpr uint32_t kOpenBits = ZR_READ_OPEN | ZR_WRITE_OPEN;
constexpr uint32_t kHighFlags = 0x4000000u | 0x8000000u;   // concurrent writes, hole reads fail
constexpr uint32_t kResvdUsed = 0x4000u;                    // zr_flags2: client reserved space used

// Decides whether the manager is involved at all: for other types ZrOpen and ZrClose only keep the
// local count and flags, and send no open or close request.
bool data_file(zrnode_t *f_zrp)
{
    uint8_t t = f_zrp->zr_attr.filetype;
    return t == VOP_FILETYPE_REG || t == VOP_FILETYPE_DATA;
}

// Recognises the server's threads by the name of the calling process, so the answer depends on who
// calls, not on the node.
bool nfs_server(void)
{
    char name[16];
    linuxif_get_procname(name, sizeof name);
    return linuxif_strcmp(name, "nfsd") == 0 || linuxif_strcmp(name, "nfsd4") == 0;
}

void panic_unless(bool f_ok, int f_line, const char *f_expr)
{
    if (!f_ok)
        ZrPanic(1, 0, f_line, zr_srcfile, "%s", f_expr);
}

// Takes a node off the continuous-modification queue: 1 when it was on it.
int cm_dequeue(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bool was;
    {
        linuxif_irqflags_t q, s;
        // Lock order is the mount's queue lock, then the node's spinlock. Holding both keeps the
        // list and ZR3_CM_QUEUED in step, so two callers cannot both remove the node.
        linuxif_spinlock_irqsave(&mi->mi_cm_spinlock, &q);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &s);
        was = (f_zrp->zr_flags3 & ZR3_CM_QUEUED) != 0;
        if (was) {
            RemoveNode(&mi->mi_cm_nodes, &f_zrp->zr_cm_next);
            f_zrp->zr_flags3 &= ~ZR3_CM_QUEUED;
            f_zrp->zr_flags2 &= ~ZR_CONTENT_MOD;
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, s);
        linuxif_spinunlock_irqrestore(&mi->mi_cm_spinlock, q);
    }
    // Dropped only after both spinlocks are released, and only by the caller that found the node
    // queued, so the queue's single reference goes back once.
    if (was)
        ZR_RELE(f_zrp);     // the queue's reference
    return was ? 1 : 0;
}

// At most one warning a day per file system about a file of too many
// extents.
void fragmentation_warning(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t v = mi->mi_attr.extent_threshold;
    // Bit 0x8000 switches the unit to 1024 extents: 0x8002 gives 2 * 1024 = 2048, while 0x0002
    // gives plain 2. A result of 0 or 1 turns the warning off.
    uint64_t threshold = (v & 0x8000u) ? uint64_t{v & 0x7fffu} * 1024u : v;
    if (threshold <= 1)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint64_t count = f_zrp->zr_extree.r_count;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (count < threshold)
        return;
    FsmConnection_t *fc = mi->mi_fsmcon;
    const char *fs = fc != nullptr ? fc->fc_fsname : "";
    const char *evt = "KX_EVT_SYS_RES_WARN";
    // The interval is in nanoseconds: 86400 seconds times 10^9. The event is marked as sent before
    // the path lookup, so the day's one warning is used up whichever message form follows.
    if (FsRasSentTimeout(fs, evt, 86400000000000ull))
        return;
    SetFsRasSent(fs, evt);
    unsigned long long ino = static_cast<unsigned long long>(f_zrp->zr_cookie);
    // The decimal inode number is the low 32 bits of the cookie; the hexadecimal one shows the
    // whole value.
    long long dec = static_cast<long long>(f_zrp->zr_cookie & 0xffffffffull);
    char *path = nullptr;
    if ((mi->mi_stat_flags & MI_STAT_RPL) && GetZrpPathname(f_zrp, 1, &path, nullptr) == ZR_OK) {
        (void)RasEvent(evt, "fs '%s': Excessive fragmentation detected in file '%s', inode 0x%llx (decimal inum %lld)",
                       fs, path, ino, dec);
        FreeZrpPathname(path);
    } else if (!(mi->mi_stat_flags & MI_STAT_RPL) && f_zrp->basename != nullptr) {
        (void)RasEvent(evt,
                       "fs '%s': Excessive fragmentation detected in file '%s', inode 0x%llx (decimal inum = %lld)", fs,
                       f_zrp->basename, ino, dec);
    } else {
        (void)RasEvent(evt, "fs '%s': Excessive fragmentation detected in inode 0x%llx (decimal inum %lld)", fs, ino,
                       dec);
    }
}

// The bandwidth zone and real-time rate held through the file go back.
void release_resources(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // Zone and rate are copied and zeroed under one hold of the spinlock, so a second caller finds
    // zeros and does not release them again. The requests go out after the lock is dropped,
    // because they may wait.
    uint32_t zone = f_zrp->zr_bwmzone;
    f_zrp->zr_bwmzone = 0;
    f_zrp->zr_flags &= ~ZR_REALTIME;
    if (f_zrp->zr_flags & ZR_SHARED_WRITE)
        f_zrp->zr_flags2 &= ~kResvdUsed;
    int32_t rate = f_zrp->zr_rtio, sg = f_zrp->zr_rtiosg;
    f_zrp->zr_rtio = 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (zone != 0) {
        ZrError_t e;
        do {
            // Sent again only on ZR_EAGAIN. Other errors are dropped, since the node no longer
            // records the zone.
            e = FsmBwmZone(fc, f_zrp->zr_cookie, 0, 0, 0);
        } while (ZrNsResend(e, false));
    }
    if (rate != 0 && f_zrp != mi->mi_rootzrp && ClearRtio(mi, rate, sg) != ZR_OK) {
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        // The count goes up before the release is queued, so the daemon cannot finish the work
        // before it is counted. When queueing fails the increment is taken back, and the rate is
        // only logged.
        mi->mi_rtioclear++;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        if (ClearRtioDmon(mi, rate, sg) != ZR_OK) {
            linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
            mi->mi_rtioclear--;
            linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
            if (f_zrp->basename != nullptr)
                sLog(4, "No daemons available to release RealTime IO for file '%s' inode 0x%llx", f_zrp->basename,
                     static_cast<unsigned long long>(f_zrp->zr_cookie));
            else
                sLog(4, "No daemons available to release RealTime IO for file inode 0x%llx",
                     static_cast<unsigned long long>(f_zrp->zr_cookie));
        }
    }
}
} // namespace

// Counts a local open and asks the manager only when the open it already holds is not enough. A
// node with ZR_READ_OPEN and opencnt 1, opened for writing, sends a request and ends with opencnt
// 2 and ZR_WRITE_OPEN alone; another read open then just makes the count 3. The caller has to keep
// other opens and closes of the node out, since the spinlock is dropped during the request.
ZrError_t ZrOpen(zrnode_t *f_zrp, uint32_t f_mode, int f_sharemode_chg)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t saved2 = f_zrp->zr_flags2;
    // A node waiting for its deferred close is in use again, so the mark goes first. The old flag
    // word stays in saved2, both to choose the path below and to restore the mark if the request
    // fails.
    f_zrp->zr_flags2 &= ~ZR_DEFER_CLOSE;
    ZRTRACE(vnops_log, 0x1, "ZrOpen zrp 0x%p opencnt %d flags 0x%x flags2 0x%x mode 0x%x wantwrite 0x%x sharemode_chg %d",
            static_cast<void *>(f_zrp), f_zrp->zr_opencnt, f_zrp->zr_flags, saved2, f_mode, f_mode & WRITE_ACCESS,
            f_sharemode_chg);
    bool upgrade = false;
    uint32_t openflags = 0;
    if (!data_file(f_zrp)) {
        f_zrp->zr_opencnt++;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        ZRTRACE(vnops_log, 0x2, "ZrOpen zrp 0x%p ZRTYPE %d: non-reg return error 0", static_cast<void *>(f_zrp),
                f_zrp->zr_attr.filetype);
        ZrNsStatEnd(mi, KELSTAT_VNOPS_OPEN, &timer);
        return ZR_OK;
    }
    if (saved2 & kOpenBits) {
        if ((f_mode & WRITE_ACCESS) && !(saved2 & ZR_WRITE_OPEN)) {
            // The read open at the manager does not cover writing, so a request is needed although
            // the node is open.
            upgrade = true;
        } else if (!f_sharemode_chg || !(f_zrp->zr_flags & kShared)) {
            f_zrp->zr_opencnt++;
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            ZRTRACE(vnops_log, 0x2, "ZrOpen already open zrp 0x%p opencnt %d flags/0x%x flags2/0x%x return error/0",
                    static_cast<void *>(f_zrp), f_zrp->zr_opencnt, f_zrp->zr_flags, saved2);
            ZrNsStatEnd(mi, KELSTAT_VNOPS_OPEN, &timer);
            return ZR_OK;
        } else {
            upgrade = true;
            // The access is already sufficient, but the share mode changes on a node that has a
            // shared flag, so the manager must be told. 0x40 is passed only in this case.
            openflags = 0x40;
        }
    }
    // The request can wait a second or more in the resend loop, which must not happen under a
    // spinlock.
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    ZrError_t err;
    do {
        err = FsmOpen(mi->mi_fsmcon, f_zrp, f_mode, FSM_PENDOK, openflags);
    } while (ZrNsResend(err, true));
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    if (err == ZR_OK) {
        // An upgrade may start from a count of 0, when only a deferred close kept the manager's
        // open alive. A first open must find exactly 0, because local opens without an open at the
        // manager break the node's accounting.
        if (upgrade) {
            panic_unless(f_zrp->zr_opencnt >= 0, __LINE__, "f_zrp->zr_opencnt >= 0");
            f_zrp->zr_opencnt++;
        } else {
            panic_unless(f_zrp->zr_opencnt == 0, __LINE__, "f_zrp->zr_opencnt == 0");
            f_zrp->zr_opencnt = 1;
        }
        if (f_mode & WRITE_ACCESS)
            f_zrp->zr_flags2 = (f_zrp->zr_flags2 | ZR_WRITE_OPEN) & ~ZR_READ_OPEN;
        else if (!(f_zrp->zr_flags2 & ZR_WRITE_OPEN))
            f_zrp->zr_flags2 |= ZR_READ_OPEN;
    } else if ((saved2 & ZR_DEFER_CLOSE) && f_zrp->zr_opencnt == 0 && (f_zrp->zr_flags2 & kOpenBits)) {
        // The failed request left the earlier manager open in place with no local user. Putting
        // the mark back keeps it known as a close still owed; it is skipped if the node has since
        // gained an open or lost its manager bits.
        f_zrp->zr_flags2 |= ZR_DEFER_CLOSE;
    }
    ZRTRACE(vnops_log, 0x2, "ZrOpen: zrp 0x%p flags 0x%x flags2 0x%x opencnt %d error %d", static_cast<void *>(f_zrp),
            f_zrp->zr_flags, f_zrp->zr_flags2, f_zrp->zr_opencnt, err);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    ZrNsStatEnd(mi, KELSTAT_VNOPS_OPEN, &timer);
    return err;
}

ZrError_t open_zrp(zrnode_t *f_zrp, int f_mode, ZrCred_t *f_credp)
{
    // Returns with the node's rwlock held for writing, which is why every later path ends at the
    // release below while a failure here returns directly.
    ZrError_t err = VerifyZrp(f_zrp, WRITE_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    MountInfo_t *mi = f_zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // Noted before the open because the request may itself change the sharing flags. The
    // comparison afterwards finds the moment the node moves from private to concurrent or shared
    // writing.
    bool had = (f_zrp->zr_flags & (ZR_CONCWRITE | ZR_SHARED_WRITE)) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    uint32_t mode = (f_mode & WRITE_ACCESS) ? WRITE_ACCESS : READ_ACCESS;
    int filelocked = 1;
    err = ZrOpen(f_zrp, mode, 0);
    if (err == ZR_OK) {
        // The open stands even when the refresh fails: the caller's close
        // gives it back.
        ZrError_t e = CheckZrattrCached(f_zrp, f_credp, FSM_PENDOK, &filelocked);
        if (e != ZR_OK)
            ZRTRACE(vnops_log, 0x4, "open_zrp zrp 0x%p error %d from CheckZrattrCached", static_cast<void *>(f_zrp), e);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (mi->mi_mnt_opt & MI_OPT_CONCWRITE)
            f_zrp->zr_flags |= ZR_CONCWRITE;
        bool now = (f_zrp->zr_flags & (ZR_CONCWRITE | ZR_SHARED_WRITE)) != 0;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        // Buffers cached while the node was private cannot be relied on once others may write, so
        // they are dropped on that transition. This needs the rwlock, hence the filelocked test.
        if (!had && now && filelocked)
            zrRemoveBufs(f_zrp, 1);
    }
    ZRTRACE(vnops_log, 0x2, "open_zrp zrp 0x%p return %d zr_flags 0x%x", static_cast<void *>(f_zrp), err,
            f_zrp->zr_flags);
    // CheckZrattrCached can come back with the lock already let go, reported as filelocked 0;
    // releasing it again would unbalance it.
    if (filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// Gives back f_howmany local opens and, when none remain, either closes at the manager or marks
// the close as deferred. In f_cflags, 0x1 allows deferral while the node cache has room, 0x2
// allows it regardless, 0x4 ends a content-modified state when other opens remain, and 0x8 leaves
// out the close request. The result is a pending I/O error, else the data flush's error; failures
// of the attribute flush and of the close request are not returned.
ZrError_t ZrClose(zrnode_t *f_zrp, uint32_t f_pendflags, int f_howmany, int f_cflags)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZrError_t err = ZR_OK, flusherr = ZR_OK;
    bool closenow = false, stale, deferred = false, notify = false, mustwrite = true;
    bool data = data_file(f_zrp);
    uint16_t closemode = 0;
    int filelocked = 1;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    stale = (f_zrp->zr_flags & ZR_STALE) != 0;
    bool remain = false;
    // A stale node keeps its count and goes through the last-close branch, where the flush and the
    // close request are skipped.
    if (!stale) {
        panic_unless(f_zrp->zr_opencnt >= f_howmany, __LINE__, "f_zrp->zr_opencnt >= f_howmany");
        f_zrp->zr_opencnt -= f_howmany;
        remain = f_zrp->zr_opencnt > 0;
    }
    if (remain) {
        if (f_cflags & 0x4) {
            f_zrp->zr_flags2 &= ~ZR_CONTENT_MOD;
            notify = (mi->mi_mnt_opt & MI_OPT_FSFLAG_4000) != 0;
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (notify) {
            ZrError_t e;
            do {
                e = FsmNotifyContMod(fc, f_zrp->zr_cookie);
            } while (ZrNsResend(e, false));
        }
    } else {
        if (f_zrp->zr_flags2 & ZR_BULK_LISTED)
            f_zrp->zr_flags2 |= ZR_BULK_RELEASED;
        bool defer_ok = false;
        if (f_zrp->zr_flags & kShared) {
            mustwrite = true;
        } else {
            // With no links left the file's contents can never be reached again, so cached data is
            // thrown away and dirty attributes are forgotten instead of written. The server's
            // threads are excepted, and so is a caller whose lock cannot be upgraded.
            if (f_zrp->zr_attr.nchildren == 0 && !nfs_server() && zrUpgradeWriteLock(&f_zrp->zr_rwlock) == 0) {
                if (data) {
                    // Tossing cached data may sleep, so the spinlock is released around it and the
                    // flags are read afresh afterwards.
                    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
                    (void)zrTossFileRange(f_zrp, 0, &filelocked, 0);
                    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
                }
                mustwrite = false;
                f_zrp->zr_flags &= ~ZRATTR_DIRTY;
            }
            if (f_cflags & 0x2) {
                defer_ok = true;
            } else if (f_cflags & 0x1) {
                linuxif_irqflags_t ml;
                linuxif_spinlock_irqsave(&mi->mi_spinlock, &ml);
                const ZrCache_t &cs = mi->mi_zrnodecache;
                // Deferral stops at the midpoint between the cache's two limits: with cs_max 1000
                // and cs_hi 1200, a node is deferred while fewer than 1100 are active.
                defer_ok = cs.cs_activecnt < (cs.cs_max + cs.cs_hi) / 2;
                linuxif_spinunlock_irqrestore(&mi->mi_spinlock, ml);
            }
        }
        ZRTRACE(vnops_log, 0x1, "ZrClose defer_ok/%d zrp/0x%p opencnt/%d flags/0x%x flags2/0x%x howmany/%d",
                defer_ok, static_cast<void *>(f_zrp), f_zrp->zr_opencnt, f_zrp->zr_flags, f_zrp->zr_flags2,
                f_howmany);
        // An access time kept only locally becomes a dirty attribute here, so that the attribute
        // flush below, or the dirty queue on a deferred close, carries it to the manager.
        if (f_zrp->zr_flags & ZR_ATIME_LOCAL) {
            f_zrp->zr_flags &= ~ZR_ATIME_LOCAL;
            f_zrp->zr_flags |= ZR_ATIME_DIRTY;
        }
        bool cmqueue = false;
        if (data && !defer_ok) {
            closenow = true;
            uint32_t f2 = f_zrp->zr_flags2;
            // The mode must be taken before the open bits are cleared a few lines down. A write
            // open gives 1, a read open 2, and a write open with modified content 0x801.
            closemode = (f2 & ZR_WRITE_OPEN) ? 1 : 2;
            if ((f2 & ZR_WRITE_OPEN) && (f2 & ZR_CONTENT_MOD)) {
                f_zrp->zr_flags2 &= ~ZR_CONTENT_MOD;
                closemode = 0x801;
            }
            f_zrp->zr_flags2 &= ~(kOpenBits | ZR_DEFER_CLOSE);
        } else if (data) {
            deferred = true;
            f_zrp->zr_flags2 |= ZR_DEFER_CLOSE;
            // Queued only when the file is open for writing with modified content, and neither on
            // the queue nor being notified already, so it does not get a second entry.
            cmqueue = (f_zrp->zr_flags2 & (ZR_WRITE_OPEN | ZR_CONTENT_MOD)) == (ZR_WRITE_OPEN | ZR_CONTENT_MOD) &&
                      !(f_zrp->zr_flags3 & (ZR3_CM_QUEUED | ZR3_CM_NOTIFYING));
        } else {
            f_zrp->zr_flags2 &= ~(kOpenBits | ZR_DEFER_CLOSE);
        }
        // Read now because release_resources may clear this bit on a shared-write node.
        bool frag = (f_zrp->zr_flags2 & kResvdUsed) != 0;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (deferred) {
            QueueDirty(f_zrp);
            if (cmqueue)
                (void)ZrContModQueue(f_zrp);
        }
        if (frag)
            fragmentation_warning(f_zrp);
        // Data goes out before attributes, and both before FsmClose, while the manager still
        // regards the file as open. A lock lost during the toss rules the flush out.
        if (closenow && !stale && filelocked) {
            if (data && mustwrite)
                flusherr = zrFlushBufs(f_zrp, 2);
            (void)FlushAttrs(f_zrp, FSM_PENDOK | FL_ALL);
        }
        // Runs for deferred closes too: the manager's open may linger, but bandwidth and rate are
        // not held by a file nobody uses.
        release_resources(f_zrp);
        if (closenow && !stale) {
            // A node still on the queue has a modification nobody has reported yet, so the close
            // carries it: mode 1 becomes 0x801.
            if (cm_dequeue(f_zrp))
                closemode |= 0x800;
            if (!(f_cflags & 0x8)) {
                ZrError_t e;
                do {
                    e = FsmClose(fc, f_zrp, 0, closemode, f_pendflags);
                } while (ZrNsResend(e, false));
            }
        }
    }
    bool drop_inode = false;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // Testing and clearing in one hold of the spinlock lets a single closer drop the inode; the
    // release itself runs outside the lock.
    if (f_zrp->zr_flags2 & ZR_BULK_INODE) {
        f_zrp->zr_flags2 &= ~ZR_BULK_INODE;
        drop_inode = true;
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (drop_inode)
        MdRelOsNode(f_zrp);
    // An earlier asynchronous write failure takes precedence over this close's own flush result.
    if (ZrCheckIoErr(f_zrp, &err)) {
        ZRTRACE(vnops_log, 0x4, "ZrClose zrp 0x%p ZR_EIO", static_cast<void *>(f_zrp));
    } else {
        err = flusherr;
    }
    ZRTRACE(vnops_log, 0x2, "ZrClose: zrp/0x%p opencnt/%d return error/%d  flusherror/%d flags/0x%x flags2/0x%x",
            static_cast<void *>(f_zrp), f_zrp->zr_opencnt, err, flusherr, f_zrp->zr_flags, f_zrp->zr_flags2);
    ZrNsStatEnd(mi, KELSTAT_VNOPS_CLOSE, &timer);
    return err;
}

// Closes one local open on behalf of the calling process: takes the rwlock through VerifyZrp,
// releases the process's record locks, then lets ZrClose defer if the cache has room.
ZrError_t close_zrp(zrnode_t *f_zrp, ZrCred_t *f_credp, int f_cflags)
{
    ZrError_t err = VerifyZrp(f_zrp, WRITE_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    MountInfo_t *mi = f_zrp->zr_mi;
    ZRTRACE(vnops_log, 0x4, "close_zrp zrp 0x%p opencnt %d zr_flags 0x%x zr_flags2 0x%x", static_cast<void *>(f_zrp),
            f_zrp->zr_opencnt, f_zrp->zr_flags, f_zrp->zr_flags2);
    // Record locks belong to the process (sh_flock.cpp): a close by any of
    // its threads releases them. A close made for no process (a mount host's
    // release of an open file, after each process's own locks went with its
    // flush) releases none: id 0 would name every owner on the file.
    uint64_t pid = static_cast<uint64_t>(static_cast<int64_t>(linuxif_get_tgid()));
    uint64_t cookie = f_zrp->zr_cookie;
    // A zero from BrlSplay_Empty means this owner has locks on the file, so the request is sent
    // only when there is something to clear. Its failure does not stop the close.
    if (pid != 0 && BrlSplay_Empty(mi, cookie, pid) == 0)
        (void)BrlFsm_clearall(f_zrp, nullptr, pid, &cookie);
    err = ZrClose(f_zrp, FSM_PENDOK, 1, f_cflags | 0x1);
    zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// Settles a node when the kernel lets go of it: leaves it alone if it is still open, otherwise
// finishes the close, writes or discards dirty attributes and clears the remaining record locks.
// Bit 0x2 of f_forceflags forces an open node closed. With f_lockdisp 1 the rwlock is released on
// both return paths; otherwise the caller keeps it.
ZrError_t ZrLastRef(zrnode_t *f_zrp, int f_forceflags, int f_lockdisp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZrError_t err = ZR_OK;
    bool data = data_file(f_zrp);
    int filelocked = 1;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    ZRTRACE(vnops_log, 0x1, "ZrLastRef: zrp 0x%p zrrefcnt %d opencnt %d flags2 0x%x nchildren 0x%x",
            static_cast<void *>(f_zrp), f_zrp->zr_refcnt, f_zrp->zr_opencnt, f_zrp->zr_flags2,
            static_cast<unsigned>(f_zrp->zr_attr.nchildren));
    // An unlinked file that is still open at the manager has nothing worth writing back, so its
    // cached data and dirty marks go before any flush can pick them up.
    if (f_zrp->zr_attr.nchildren == 0 && !(f_zrp->zr_flags & kShared) && (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK)) {
        if (data) {
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            (void)zrTossFileRange(f_zrp, 0, &filelocked, 0);
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        }
        f_zrp->zr_flags &= ~ZRATTR_DIRTY;
    }
    bool stale = (f_zrp->zr_flags & ZR_STALE) != 0;
    bool open = f_zrp->zr_opencnt != 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK);
    // An open by the manager's flags alone counts as open, so a deferred close normally survives
    // this call. A stale node stops here even when forced, with its local count reset, since there
    // is no valid open left to close.
    if (open && (!(f_forceflags & 0x2) || stale)) {
        ZRTRACE(vnops_log, 0x2, "ZrLastRef: zrp 0x%p still open: opencnt %d refcnt %d flags 0x%x flags2 0x%x",
                static_cast<void *>(f_zrp), f_zrp->zr_opencnt, f_zrp->zr_refcnt, f_zrp->zr_flags, f_zrp->zr_flags2);
        if (stale)
            f_zrp->zr_opencnt = 0;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        ZrNsStatEnd(mi, KELSTAT_VNOPS_LASTREF, &timer);
        if (f_lockdisp == 1)
            zrRelLock(&f_zrp->zr_rwlock);
        return ZR_OK;
    }
    // This can be 0 when only a deferred close is pending. ZrClose then subtracts nothing, finds
    // no opens remaining and, as its flags are 0, closes at the manager at once: a leftover
    // ZR_WRITE_OPEN without modified content is sent as mode 1.
    int32_t opens = f_zrp->zr_opencnt;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (open) {
        err = ZrClose(f_zrp, FSM_PENDOK, opens, 0);
        if (err == ZR_OK && f_zrp->zr_opencnt > 0) {
            panic_unless((f_zrp->zr_flags & ZR_REALTIME) == 0, __LINE__, "(zrp->zr_flags & (ZR_REALTIME)) == 0");
            panic_unless(f_zrp->zr_bwmzone == 0, __LINE__, "zrp->zr_bwmzone == ZONE_OFFLINE");
        }
    }
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    bool dying = (f_zrp->zr_flags & ZR_DYING) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (dying) {
        // A dying node leaves the dirty queue before its dirty bits are cleared, and its cached
        // names are purged so that no lookup finds it again.
        DequeueDirty(f_zrp, 0);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_flags &= ~(ZRATTR_DIRTY | kHighFlags);
        if (!(f_zrp->zr_flags & ZR_DEAD)) {
            f_zrp->zr_flags |= ZR_DEAD;
            ZRTRACE(vnops_log, 0x4, "ZrLastRef: zrp 0x%p marked dead", static_cast<void *>(f_zrp));
        }
        _ZrNcPurge(f_zrp, 1);
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    } else {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_flags &= ~kHighFlags;
        uint64_t lsn = f_zrp->zr_lsn;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
        uint64_t synced = mi->mi_attr.last_lsn_synced;
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
        // Only a node whose zr_lsn is beyond the last synced one needs this: with 100 synced, 120
        // goes to TryFsmRecreate while 100 does not. Zero means no value was recorded.
        if (lsn != 0 && lsn > synced)
            err = TryFsmRecreate(f_zrp, 0);
    }
    if (!stale) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        uint32_t dirty = f_zrp->zr_flags & ZRATTR_DIRTY;
        uint32_t links = f_zrp->zr_attr.nchildren;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (dirty) {
            // Attributes are written back only for a file that goes on existing; a dying or
            // unlinked one falls through to the discard below.
            if (!dying && links != 0) {
                err = FlushAttrs(f_zrp, FSM_NOPEND | FL_SIZE | FL_MTIME);
                if (err != ZR_OK)
                    ZRTRACE(vnops_log, 0x4, "ZrLastRef zrp 0x%p flags 0x%x can't flush attributes error-0x%x",
                            static_cast<void *>(f_zrp), f_zrp->zr_flags, err);
            } else {
                ZRTRACE(vnops_log, 0x4, "ZrLastRef zrp 0x%p file dying nchildren 0x%x flags 0x%x",
                        static_cast<void *>(f_zrp), links, f_zrp->zr_flags);
            }
        }
        uint64_t cookie = f_zrp->zr_cookie;
        // Owner id 0 stands for every owner, unlike in close_zrp, because no process should keep a
        // record lock through this node any longer.
        if (BrlSplay_Empty(mi, cookie, 0) == 0)
            err = BrlFsm_clearall(f_zrp, nullptr, 0, &cookie);
    }
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    bool dirty = (f_zrp->zr_flags & ZRATTR_DIRTY) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // Whatever is still dirty, after a failed flush or on an unlinked file, is abandoned here so
    // the node does not stay on the dirty queue.
    if (dirty) {
        DequeueDirty(f_zrp, 0);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_flags &= ~ZRATTR_DIRTY;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    ZrNsStatEnd(mi, KELSTAT_VNOPS_LASTREF, &timer);
    ZRTRACE(vnops_log, 0x2, "ZrLastRef: zrp 0x%p refcnt %d return error %d", static_cast<void *>(f_zrp),
            f_zrp->zr_refcnt, err);
    if (f_lockdisp == 1)
        zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// Writes a node's data, then its attributes, then calls MdSyncAttr, stopping at the first failure.
// Bit 0x4 of f_waitflags limits the attribute part to a changed size and implies 0x2, which asks
// for the attribute flush even when nothing is marked dirty.
ZrError_t ZrFileFlush(zrnode_t *f_zrp, int f_waitflags)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZRTRACE(vnops_log, 0x1, "ZrFileFlush zrp 0x%p", static_cast<void *>(f_zrp));
    bool dataonly = (f_waitflags & 0x4) != 0;
    if (dataonly)
        f_waitflags |= 0x2;
    uint32_t mask = dataonly ? uint32_t{ZR_SIZE_DIRTY} : ZRATTR_DIRTY;
    uint64_t start = zrGetPerfTime();
    ZRTRACE(perf_log, 0x400, "PERF: Fsync start ino 0x%llx", static_cast<unsigned long long>(FSMINODE(f_zrp->zr_cookie)));
    ZrError_t err = ZR_OK;
    // An error left by an earlier write fails the sync before new work starts; this path returns
    // without a timing record.
    if (ZrCheckIoErr(f_zrp, &err)) {
        ZRTRACE(vnops_log, 0x4, "ZrFileFlush 0x%p ZR_EIO", static_cast<void *>(f_zrp));
        return err;
    }
    // Buffers come first, as writing them can change the size and times that the attribute flush
    // then sends.
    if (data_file(f_zrp) && f_zrp->zr_dirtybufs != 0)
        err = zrFlushBufs(f_zrp, f_waitflags);
    {
        // A write that failed while the flush ran or waited, its own or
        // another thread's, fails the sync, and is reported once.
        ZrError_t pending = ZR_OK;
        if (ZrCheckIoErr(f_zrp, &pending) && err == ZR_OK)
            err = pending;
        if (err != ZR_OK)
            goto out;
    }
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        uint32_t dirty = f_zrp->zr_flags & mask;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (f_waitflags & 0x2) {
            // A full sync flushes attributes even if none are dirty, but a data-only sync skips
            // the request when the size is unchanged: an altered modification time alone does not
            // cause one.
            if (!(dataonly && dirty == 0))
                err = FlushAttrs(f_zrp, 0x103ce);
        } else if (dirty != 0) {
            ZRTRACE(vnops_log, 0x4, "ZrFileFlush zrp 0x%p dirty attrs 0x%x", static_cast<void *>(f_zrp), dirty);
            err = FlushAttrs(f_zrp, 0x3ce);
        }
        if (err != ZR_OK)
            goto out;
    }
    err = MdSyncAttr(mi, f_zrp);
    if (err == ZR_OK)
        ZRTRACE(perf_log, 0x400, "PERF: Fsync: (%lldus) ino 0x%llx", static_cast<long long>(zrGetPerfTimeElapsed(start)),
                static_cast<unsigned long long>(FSMINODE(f_zrp->zr_cookie)));
// Failures after the first check also end here, so their time is recorded as well.
out:
    ZrNsStatEnd(mi, KELSTAT_VNOPS_FLUSH, &timer);
    ZRTRACE(vnops_log, 0x4, "ZrFileFlush zrp 0x%p return error %d", static_cast<void *>(f_zrp), err);
    return err;
}
