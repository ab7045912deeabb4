// A mount's statistics refresh (at most one every three seconds unless
// forced, never two at once) and its 5-second sync timer, whose callback
// only queues work: node purges, refreshes, token checks and the check for
// a manager whose heartbeat stopped.
#include "client/vfs/mounttimers.h"

#include "client/misclib/zrdmon.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrtio.h"
#include "client/vfs/zrsupport.h"

// Keeps a mount's periodic work going through two one-shot timers that their callbacks arm again.
// A sync tick passes from ZrSyncDpc to ZrSchedEvents, which puts requests on mi_dmonq, so that
// work which may block runs outside the timer callback. A failover takes two queued steps,
// ZrFastFailOverDetect and then ZrFailOver, and each tests the connection afresh because time
// passes in the queue. Bits in mi_flags under mi_spinlock, and in pi_status under pi_spinlock,
// tell start, stop and callback what the others have done. For an unmount, the connection must be
// in teardown before WaitStatVfsIdle is called.
extern ModuleLogInfo_t vfsops_log;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/mounttimers";

// ZrSchedEvents divides a hold time in seconds by 5 to get ticks, so this period and that divisor
// must change together.
constexpr uint64_t kSyncPeriodUs = 5000000;
constexpr uint64_t kChimePeriodUs = 1000000;
constexpr uint32_t kHeartbeatLate = 3;
constexpr uint32_t kFailoverPushBack = 6;

// A plain read and write, not an atomic one: the caller must hold the lock that guards the word.
// ZrStatVfs holds mi_spinlock for mi_stat_flags.
void set_bit(uint64_t *f_word, uint64_t f_bit, bool f_on)
{
    if (f_on)
        *f_word |= f_bit;
    else
        *f_word &= ~f_bit;
}

// Sets or clears bit; traces the change only.
void flag_change(uint64_t *f_word, uint64_t f_bit, bool f_on, const char *f_on_text, const char *f_off_text)
{
    // The old state has to be read before set_bit overwrites it, or no change could be seen.
    bool was = (*f_word & f_bit) != 0;
    set_bit(f_word, f_bit, f_on);
    if (was != f_on)
        ZRTRACE(vfsops_log, 0x4, "%s", f_on ? f_on_text : f_off_text);
}

// Queues f_fn on the mount's daemon queue with the mount as first argument. f_arg2 matters only
// when f_nargs is 2, as for ZrStatVfs, where it becomes f_force.
ZrError_t enqueue(MountInfo_t *f_mi, dmonfunc_t f_fn, const char *f_name, int f_nargs = 1, uintptr_t f_arg2 = 0)
{
    return _DebugDmonEnqReq(&f_mi->mi_dmonq, f_fn, f_name, f_nargs, f_mi, reinterpret_cast<void *>(f_arg2), nullptr,
                            nullptr);
}

// Call with mi_spinlock held, as StartSyncTimer and ZrSyncDpc do: a callback that fires at once
// then waits for the lock and finds MI_SYNCTIMER already set. The timer fires once, so it is set
// up anew for every tick.
void arm(MountInfo_t *f_mi)
{
    linuxif_init_timer(&f_mi->mi_machdep.milinux_synctimer, ZrSyncDpc, reinterpret_cast<unsigned long>(f_mi));
    linuxif_add_timer(&f_mi->mi_machdep.milinux_synctimer, kSyncPeriodUs);
    f_mi->mi_flags |= MI_SYNCTIMER;
}

// Connected, socket alive, no reconnect under way, and the last heartbeat
// at least three seconds old. Under fc_spinlock.
bool heartbeat_late(FsmConnection_t *f_fc, uint32_t f_now)
{
    uint64_t f = f_fc->fc_flags;
    // With a last heartbeat at second 100, 102 is still in time and 103 is late. FC_CONNECTED must
    // be set here and clear in replay_failed, so one set of flags can't satisfy both tests.
    return (f & FC_CONNECTED) && (f & FC_SOCK_ALIVE) && !(f & (FC_FSM_RECONFAILED | FC_RECON_ACTIVE)) &&
           f_now >= f_fc->fc_lastfsshb + kHeartbeatLate;
}

// A reconnect whose replay failed left the socket open and the connection
// marked failed: nothing else would try again, so the check breaks the
// connection and the input thread reconnects. Not for a mount that must be
// mounted again (its reconnects end at once). Under fc_spinlock.
bool replay_failed(FsmConnection_t *f_fc, bool f_reinit)
{
    uint64_t f = f_fc->fc_flags;
    return !f_reinit && (f & FC_FSM_RECONFAILED) && (f & FC_SOCK_ALIVE) &&
           !(f & (FC_CONNECTED | FC_RECON_ACTIVE | FC_ZRFS_SHUTDOWN | FC_MOUNTING | FC_PMCON));
}

// Takes mi_spinlock itself, so the caller must not hold it. Both callers ask before they take
// fc_spinlock, which keeps the two locks from nesting.
bool must_remount(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool r = (f_mi->mi_flags & MI_REINIT) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return r;
}

} // namespace

ZrError_t ZrStatVfs(MountInfo_t *f_mi, int f_force)
{
    MountInfo_t *mi = f_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // With mi_stattime 100, calls at 100, 101 and 102 are skipped and 103 goes through. A clock
    // that was set back (now below mi_stattime) doesn't block the refresh.
    if (!f_force && now >= mi->mi_stattime && now <= mi->mi_stattime + 2) {
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        ZRTRACE(vfsops_log, 0x4, "ZrStatVfs mi/0x%p ignoring due to timestamps", static_cast<void *>(mi));
        return ZR_OK;
    }
    // Force overrides the time test only. A forced call that meets a running refresh also returns
    // ZR_OK, without waiting for the new values.
    if (mi->mi_flags & MI_STATFS_BUSY) {
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        return ZR_OK;
    }
    // Must be set before the teardown test below. A refresh that finds no teardown has then
    // already shown itself busy, so an unmount that marks the teardown first and waits afterwards
    // can't miss it. Every return from here on has to clear the bit: left set, it would turn away
    // all later refreshes and keep WaitStatVfsIdle looping.
    mi->mi_flags |= MI_STATFS_BUSY;
    // Stamped before the request is sent, so a failed or timed-out attempt also holds off the next
    // unforced one.
    mi->mi_stattime = now;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);

    // Queued by the timer's last round: an unmount under way asks nothing
    // more (the manager must hear nothing after the disconnect; the unmount
    // waits for a refresh already past this test).
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool teardown = (fc->fc_flags & FC_TEARDOWN) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    if (teardown) {
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        mi->mi_flags &= ~MI_STATFS_BUSY;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        return ZR_OK;
    }

    VfsFsStatV4RD_t ans;
    linuxif_memset(&ans, 0, sizeof ans);
    ZrError_t err = FsmStatVfs(fc, &ans, 8, 0);
    if (err != ZR_OK) {
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        mi->mi_flags &= ~MI_STATFS_BUSY;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        return err == ZR_ETIME ? ZR_OK : err;
    }

    if (ans.mbufsize != mi->mi_attr.mbufsize) {
        ZRTRACE(vfsops_log, 0x4, "ZrStatVfs drainbuf/0x%p size changed from %d to %d", fc->fc_drainbuf,
                static_cast<int>(mi->mi_attr.mbufsize), static_cast<int>(ans.mbufsize));
        mi->mi_attr.mbufsize = ans.mbufsize;
        SetFsmMaxMsgSize(fc, ans.mbufsize);
    }

    int quotas_changed;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    if (ans.total_blocks != mi->mi_attr.total_blocks)
        ZRTRACE(vfsops_log, 0x4, "ZrStatVfs total_blocks changed from %lld to %lld",
                static_cast<long long>(mi->mi_attr.total_blocks), static_cast<long long>(ans.total_blocks));
    mi->mi_attr.total_blocks = ans.total_blocks;
    mi->mi_attr.blocks_free = ans.blocks_free;
    mi->mi_attr.ingest_max_seg_size = ans.ingest_max_seg_size;
    mi->mi_attr.nodes_free = ans.nodes_free;
    mi->mi_attr.nodes_configured = ans.nodes_configured;
    mi->mi_attr.fs_eventset = ans.fs_eventset;
    mi->mi_attr.extent_threshold = ans.extent_threshold;
    mi->mi_attr.ingest_fencepost_gap = ans.ingest_fencepost_gap;
    mi->mi_attr.ingest_max_seg_age = ans.ingest_max_seg_age;
    // Values given at mount time win over the manager's, which are still kept in mi_attr. A
    // segment size of 0 yields 0 bits directly, so that 1 is not subtracted from 0.
    if (!(mi->mi_mnt_opt & MI_OPT_INGEST_SIZE_GIVEN))
        mi->mi_ingest_max_segbits =
            ans.ingest_max_seg_size != 0 ? static_cast<int32_t>(InitMiPowerOf2(ans.ingest_max_seg_size - 1)) : 0;
    if (!(mi->mi_mnt_opt & MI_OPT_INGEST_AGE_GIVEN))
        mi->mi_ingest_max_seg_age = mi->mi_attr.ingest_max_seg_age;
    ZRTRACE(vfsops_log, 0x4, "ZrStatVfs mi ingest fencepost_gap 0x%llx segbits %d",
            static_cast<unsigned long long>(mi->mi_attr.ingest_fencepost_gap), mi->mi_ingest_max_segbits);
    ZRTRACE(vfsops_log, 0x4, "ZrStatVfs mi event 0x%llx", static_cast<unsigned long long>(mi->mi_attr.fs_eventset));
    // The masked value converts to bool, so 0x800 counts as on just as 0x1 does. A bit absent from
    // the answer clears the local one.
    set_bit(&mi->mi_stat_flags, MI_STAT_SUOPS, ans.flags & 0x1);
    set_bit(&mi->mi_stat_flags, MI_STAT_DMAPI, ans.flags & 0x800);
    quotas_changed = ZrSetQuotaState(mi, (ans.flags & 0x80) != 0);
    flag_change(&mi->mi_stat_flags, MI_STAT_CLUSTER_BRL, ans.flags & 0x100, "Cluster filelocks (BRLS) enabled",
                "Cluster filelocks (BRLS) disabled");
    flag_change(&mi->mi_stat_flags, MI_STAT_RENAME_TRACK, ans.flags & 0x80000, "Rename_tracking enabled",
                "Rename_tracking disabled");
    flag_change(&mi->mi_stat_flags, MI_STAT_RPL, ans.flags & 0x20000, "Reverse Path Lookup (RPL) enabled",
                "Reverse Path Lookup (RPL) disabled");
    // Read after ZrSetQuotaState and under the same lock hold, so that it belongs to this answer.
    // The quota nodes are freed only after the unlock, and only when the state changed and quotas
    // are now off.
    bool quotas_off = !(mi->mi_flags & MI_QUOTAS);
    mi->mi_flags &= ~MI_STATFS_BUSY;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);

    if (quotas_changed && quotas_off)
        (void)FreeClientQuotaSplayNodes(mi);

    linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
    // Only ever raised: with 50 stored, an answer of 40 changes nothing. The busy bit is already
    // clear here, so a newer refresh may have stored its value first. This field is guarded by
    // mi_dirtylock, not mi_spinlock.
    if (ans.last_lsn_synced > mi->mi_attr.last_lsn_synced)
        mi->mi_attr.last_lsn_synced = ans.last_lsn_synced;
    linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
    ZRTRACE(vfsops_log, 0x2, "ZrStatVfs mi/0x%p return error %d", static_cast<void *>(mi), 0);
    return ZR_OK;
}

// Doesn't test for a timer already pending, so call it only when none is. MI_SYNCTIMER says that a
// timer is pending, MI_SYNCTIMER_REARM that the callback may arm the next one.
void StartSyncTimer(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    arm(f_mi);
    f_mi->mi_flags |= MI_SYNCTIMER | MI_SYNCTIMER_REARM;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
}

// The timer is deleted without waiting: a callback already running only
// queues work, which the unmount drains with the queue, and finds the
// re-arm bit clear.
void StopSyncTimer(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    // Cleared under the lock that ZrSyncDpc takes before it re-arms. The callback either armed
    // already, and that timer is deleted below, or it finds the bit clear and lets the timer end.
    f_mi->mi_flags &= ~MI_SYNCTIMER_REARM;
    if (f_mi->mi_flags & MI_SYNCTIMER) {
        (void)linuxif_del_timer_async(&f_mi->mi_machdep.milinux_synctimer);
        f_mi->mi_flags &= ~MI_SYNCTIMER;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
}

// Polls and sleeps between looks, so it must not be called with a spinlock held or from a timer
// callback.
void WaitStatVfsIdle(MountInfo_t *f_mi)
{
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        bool busy = (f_mi->mi_flags & MI_STATFS_BUSY) != 0;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        if (!busy)
            return;
        // One request's round trip at most; no wait queue is worth it.
        linuxif_set_current_state(LINUXIF_TASK_UNINTERRUPTIBLE);
        (void)linuxif_schedule_timeout(1000);
    }
}

void ZrSyncDpc(unsigned long f_mi)
{
    MountInfo_t *mi = reinterpret_cast<MountInfo_t *>(f_mi);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    uint32_t cnt = mi->mi_timercounter;
    // The timer has fired and is no longer pending, so StopSyncTimer has nothing to delete from
    // here until arm sets the bit again.
    mi->mi_flags &= ~MI_SYNCTIMER;
    mi->mi_timercounter = cnt + 1;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);

    // Called without mi_spinlock, and with the count from before the increment. The next period
    // starts only after this work is queued.
    ZrSchedEvents(mi, cnt);

    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    if (mi->mi_flags & MI_SYNCTIMER_REARM)
        arm(mi);
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
}

void ZrSchedEvents(MountInfo_t *f_mi, uint32_t f_cnt)
{
    MountInfo_t *mi = f_mi;
    // Tested before mi_fsmcon is read, since a callback can still run after StopSyncTimer has
    // returned.
    if (SearchMiList(mi) != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrSchedEvents mi 0x%p not mounted", static_cast<void *>(mi));
        return;
    }
    FsmConnection_t *fc = mi->mi_fsmcon;
    // Takes a fresh copy of the flags under the lock at each call, so a shutdown that begins in
    // the middle of a tick stops the rest of its work.
    auto flags = [fc] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        uint64_t f = fc->fc_flags;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return f;
    };
    if (flags() & (FC_ZRFS_SHUTDOWN | FC_PMCON))
        return;
    if (f_cnt % 3 == 0) {
        (void)enqueue(mi, reinterpret_cast<dmonfunc_t>(PurgeZrnodePrep), "PurgeZrnodePrep", 2, 2);
        if (flags() & FC_ZRFS_SHUTDOWN)
            return;
    }
    // Comes round every 15 seconds, one tick after the purge. Tick 4, for example, queues this
    // refresh and the failover check, but no purge. The second argument 0 leaves the refresh
    // unforced.
    if (f_cnt % 3 == 1)
        (void)enqueue(mi, reinterpret_cast<dmonfunc_t>(ZrStatVfs), "ZrStatVfs", 2, 0);
    if (f_cnt % 3 == 0)
        (void)enqueue(mi, reinterpret_cast<dmonfunc_t>(mi_dirgarbclean), "mi_dirgarbclean");
    if (flags() & FC_ZRFS_SHUTDOWN)
        return;
    // Seconds to ticks, rounded down: a hold of 30 gives every 6th tick, 12 gives every 2nd (10
    // seconds). Below 5 the result is 0, and the test for it avoids a division by zero and queues
    // no check.
    uint32_t every = mi->mi_nrtiotokenhold / 5;
    if (every != 0 && f_cnt % every == 0)
        (void)enqueue(mi, reinterpret_cast<dmonfunc_t>(RtTokenCheck), "RtTokenCheck");
    if (f_cnt % 2 == 0)
        (void)enqueue(mi, reinterpret_cast<dmonfunc_t>(ZrFastFailOverDetect), "ZrFastFailOverDetect");
}

void ZrFastFailOverDetect(MountInfo_t *f_mi)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    uint32_t now = ZrGetCurSecs(nullptr);
    ZRTRACE(vfsops_log, 0x1, "ZrFastFailOverDetect active. fsmcon/0x%p now/0x%x", static_cast<void *>(fc), now);
    bool reinit = must_remount(f_mi);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool failed = replay_failed(fc, reinit);
    // A check that passes at second 100 sets the limit to 106, and one run at 105 returns here.
    // The timer queues checks 10 seconds apart, so this matters when several waited in the queue
    // and run close together.
    if (!(failed || heartbeat_late(fc, now)) || now < fc->fc_nextFailover) {
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return;
    }
    fc->fc_nextFailover = now + kFailoverPushBack;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    ZRTRACE(vfsops_log, 0x4, "ZrFastFailOverDetect: min next FO time %x", now + kFailoverPushBack);
    // Cheapest tests first: the endpoint is verified only when neither of the others has decided,
    // and with fc_spinlock released. Any result other than ZR_ENOTCONN leaves the connection
    // alone.
    if (failed || (f_mi->mi_mnt_opt & MI_OPT_FAST_FAILOVER) || VerifyFsmEndpoint(fc) == ZR_ENOTCONN)
        (void)enqueue(f_mi, reinterpret_cast<dmonfunc_t>(ZrFailOver), "ZrFailOver");
}

void ZrFailOver(MountInfo_t *f_mi)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    bool reinit = must_remount(f_mi);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // This first sample only decides whether the late heartbeat is logged. The test after the log
    // decides whether to act, as a heartbeat or a reconnect may have come in meanwhile.
    uint64_t flags = fc->fc_flags;
    bool failed = replay_failed(fc, reinit);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    if (!failed)
        sLog(4,
             "Heart Beat Timer for FSS %s on host %s not detected for at least %d seconds. Checking if Fail Over "
             "Protocol needed.  Current Flags=0x%llx",
             fc->fc_fsname, peer_text(fc).t, static_cast<int>(kHeartbeatLate), static_cast<unsigned long long>(flags));
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (!heartbeat_late(fc, now) && !replay_failed(fc, reinit)) {
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return;
    }
    // Moves the heartbeat time into the future to give the reconnect room: at second 200 it
    // becomes 206, so without a new heartbeat the connection can't count as late before 209.
    fc->fc_lastfsshb = now + kFailoverPushBack;
    flags = fc->fc_flags;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    sLog(4, "Initiating Fail Over Protocol for FSS %s on host %s. Current Flags 0x%llx", fc->fc_fsname,
         fc->fc_ipaddr, static_cast<unsigned long long>(flags));
    NukeConnection(fc);
}

namespace {
// Call with pi_spinlock held, as both callers do, so that the timer and PI_RTIO_CHIME change
// together.
void arm_chime(PartInfo_t *f_pi)
{
    linuxif_init_timer(&f_pi->pilinux_rtiotimer, ZrRtioDpc, reinterpret_cast<unsigned long>(f_pi));
    linuxif_add_timer(&f_pi->pilinux_rtiotimer, kChimePeriodUs);
    f_pi->pi_status |= PI_RTIO_CHIME;
}
} // namespace

ZrError_t StartRtioChime(PartInfo_t *f_pi, linuxif_irqflags_t f_s)
{
    ZRTRACE(vfsops_log, 0x4, "StartRtioChime pi 0x%p status 0x%x", static_cast<void *>(f_pi),
            static_cast<unsigned>(f_pi->pi_status));
    // A chime already running keeps its timer and its rhythm. The lock is released on both paths,
    // so the caller must not unlock again.
    if (!(f_pi->pi_status & PI_RTIO_CHIME))
        arm_chime(f_pi);
    linuxif_spinunlock_irqrestore(&f_pi->pi_spinlock, f_s);
    return ZR_OK;
}

// Deleted without waiting (the caller holds the lock the callback takes);
// a callback already running re-arms only while the bit is set again.
void StopRtioChime(PartInfo_t *f_pi)
{
    ZRTRACE(vfsops_log, 0x4, "StopRtioChime pi 0x%p status 0x%x", static_cast<void *>(f_pi),
            static_cast<unsigned>(f_pi->pi_status));
    if (f_pi->pi_status & PI_RTIO_CHIME)
        (void)linuxif_del_timer_async(&f_pi->pilinux_rtiotimer);
    f_pi->pi_status &= ~PI_RTIO_CHIME;
    // Runs with pi_spinlock still held, after the chime bit has been cleared.
    ZrCancelRtio(f_pi);
}

void ZrRtioDpc(unsigned long f_pi)
{
    PartInfo_t *pi = reinterpret_cast<PartInfo_t *>(f_pi);
    // Runs before the lock is taken. PI_RTIO_CHIME stays set meanwhile, so a StartRtioChime during
    // the chime does not arm a second timer.
    ZrRtioChime(pi);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
    // Stopped meanwhile: stays stopped.
    if (pi->pi_status & PI_RTIO_CHIME) {
        pi->pi_status &= ~PI_RTIO_CHIME;
        ZRTRACE(vfsops_log, 0x4, "StartRtioChime pi 0x%p status 0x%x", static_cast<void *>(pi),
                static_cast<unsigned>(pi->pi_status));
        arm_chime(pi);
    }
    linuxif_spinunlock_irqrestore(&pi->pi_spinlock, fl);
}

// The reservation of a special non-real-time client, one stripe group at a
// time. The request asks for the pended verdict at once (0x80), so the
// pauses between attempts are taken here, outside the group's lock.
ZrError_t StartQoSRequest(MountInfo_t *f_mi)
{
    ZRTRACE(vfsops_log, 0x4, "Start Bandwidth Reservation Request for Special Non-RealTime clients");
    ZrError_t err = ZR_OK;
    // Without a group table, or with no group that has pi_rvios set, nothing is asked and the
    // result is ZR_OK.
    if (f_mi->mi_ptab == nullptr)
        return err;
    for (uint32_t g = 0; g < f_mi->mi_npgroups; g++) {
        PartInfo_t *pi = f_mi->mi_ptab[g];
        if (pi == nullptr || pi->pi_rvios == 0)
            continue;
        RtioReqH_t h;
        for (int attempt = 1; attempt <= f_mi->mi_rtreqretry; attempt++) {
            // Filled in anew for each attempt, because the state handler gets the request by
            // pointer.
            linuxif_memset(&h, 0, sizeof h);
            h.h_rtios = pi->pi_rvios;
            h.h_sg = pi->pi_ordinal;
            h.h_flags = RTIO_FLAG_NRTIO_RESERVE | RTIO_FLAG_NOPEND | RTIO_FLAG_ACQUIRE;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
            // Read under the lock, so that the handler chosen fits the state. A value outside the
            // table falls back to entry 0, which keeps the index in range.
            uint16_t state = pi->pi_state < RTIO_NSTATES ? pi->pi_state : 0;
            // The handler takes over the held lock together with its saved state fl and releases
            // it; there is no unlock here.
            err = RtFsdStateVector[state](f_mi, pi, 0, ZR_OK, &h, fl);
            ZRTRACE(vfsops_log, 0x4, "Mount Time Bandwidth Reservation: sg %d ios %d flags 0x%x error %d \n",
                    static_cast<int>(g), h.h_rtios, h.h_flags, static_cast<int>(err));
            // Only a pended request is tried again; success or any other error ends this group.
            // With mi_rtreqretry 3 and each attempt pended, three requests go out and err stays
            // ZR_EWOULDBLOCK.
            if (err != ZR_EWOULDBLOCK)
                break;
            sLog(6, "FSM rtio request pended, sg %d, cnt %d, retrying...", static_cast<int>(g), attempt);
            // ZrWait(0) would not end: no pause configured, no pause taken.
            ZrError_t w = f_mi->mi_rtreqtimeout > 0 ? ZrWait(static_cast<uint32_t>(f_mi->mi_rtreqtimeout)) : ZR_ETIME;
            // ZR_ETIME is the normal end of a pause. Any other error from the wait gives up this
            // group's retries, and the loop goes on to the next group.
            if (w != ZR_OK && w != ZR_ETIME)
                break;
        }
    }
    return err;
}
