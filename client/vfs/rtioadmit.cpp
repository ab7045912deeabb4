// Around the real-time state machine: admission of non-real-time I/O while
// the client holds a token (at most pi_nrtioslimit starts a second, in
// arrival order), the chime that refills the slots every second, the
// periodic token check, group set-up, the loss and return of the manager
// connection with the re-acquisition of what was held, unmount, the
// release of a file's reservation at last close with its background
// retry, and the callback drop switch.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrrtio.h"
#include "client/vfs/zrsupport.h"

// Each group's slot count, waiter queue and token state are shared under pi_spinlock, and control
// moves by handing that lock on: RtioAdmit, ZrStartRtio and RtFsdDispatchLocked are entered with
// it held and release it themselves. An I/O without a slot sleeps on a queued descriptor until the
// chime grants one, a cancel wakes it empty-handed, or its wait ends. Events of the connection and
// of reservations go to the state machine group by group. Giving back a reservation is one attempt
// in ClearRtio, repeated by a daemon until it succeeds or waiting makes no more sense.
extern ModuleLogInfo_t rtio_log;

namespace {
const char zr_srcfile[] = "client/vfs/rtio";

constexpr int kAdmitWaitUs = 10000000;
constexpr uint32_t kReacquireDelayUs = 2000000;
constexpr uint32_t kClearRetryUs = 5000000;

// One I/O waiting for a slot.
typedef struct _rtiodesc {
    // Signalled by whoever takes the descriptor off pi_iolist, under pi_spinlock.
    bcastlock_t r_wait;
    Link_t r_link;
} RtioDesc_t;

void lock(PartInfo_t *f_pi, linuxif_irqflags_t *f_s) { linuxif_spinlock_irqsave(&f_pi->pi_spinlock, f_s); }
void unlock(PartInfo_t *f_pi, linuxif_irqflags_t f_s) { linuxif_spinunlock_irqrestore(&f_pi->pi_spinlock, f_s); }

const char *fsname(MountInfo_t *f_mi) { return f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : ""; }

// The I/O behind a platform buffer holds a slot.
void mark_counted(void *f_arg)
{
    auto *bp = static_cast<zr_buf_t *>(f_arg);
    if (bp != nullptr && bp->zrb_ioptr != nullptr)
        bp->zrb_ioptr->io_desc |= zrRTCOUNTED;
}

void free_desc(RtioDesc_t *f_d)
{
    ZrBcastDestroy(&f_d->r_wait);
    zrZoneFree(f_d, sizeof *f_d, noZone);
}

// Tests whichever bit the caller names, so it serves for shutdown as well as for connection.
// Without a connection object the answer is false for both.
bool connected(MountInfo_t *f_mi, uint64_t f_bit)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    if (fc == nullptr)
        return false;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool set = (fc->fc_flags & f_bit) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return set;
}

PartInfo_t *group(MountInfo_t *f_mi, uint32_t f_sg)
{
    return (f_mi->mi_ptab != nullptr && f_sg < f_mi->mi_npgroups) ? f_mi->mi_ptab[f_sg] : nullptr;
}

// Every group with a record, one after another.
template <typename F> void each_group(MountInfo_t *f_mi, F f_fn)
{
    if (f_mi->mi_ptab == nullptr)
        return;
    for (uint32_t g = 0; g < f_mi->mi_npgroups; g++)
        if (f_mi->mi_ptab[g] != nullptr)
            f_fn(f_mi->mi_ptab[g]);
}

// The background release's body, on a daemon of mi_dmonq.
void clear_rtio_dmon(void *f_mip, void *f_amountp, void *f_sgp)
{
    auto *f_mi = static_cast<MountInfo_t *>(f_mip);
    auto f_amount = reinterpret_cast<uintptr_t>(f_amountp), f_sg = reinterpret_cast<uintptr_t>(f_sgp);
    int32_t amount = static_cast<int32_t>(static_cast<uint32_t>(f_amount));
    PartInfo_t *pi = nullptr;
    if (!connected(f_mi, FC_ZRFS_SHUTDOWN)) {
        pi = group(f_mi, static_cast<uint32_t>(f_sg));
        if (pi == nullptr)
            ZRTRACE(rtio_log, 0x4, "ClearRtioDmon mi 0x%p sg %u: no group, error %d", static_cast<void *>(f_mi),
                    static_cast<unsigned>(f_sg), ZR_EINVAL);
    }
    bool run = pi != nullptr;
    linuxif_irqflags_t fl;
    if (run) {
        lock(pi, &fl);
        // A nonzero pi_reconclear marks a group that already has a daemon at work, so a second
        // request is folded into it instead of competing with it.
        if (pi->pi_reconclear != 0) {
            // A release already runs for the group: it gives this back too.
            pi->pi_reconclear += amount;
            run = false;
            unlock(pi, fl);
            // Clearing pi keeps the final reset below away from pi_reconclear, which belongs to
            // the other daemon.
            pi = nullptr;
        } else {
            pi->pi_reconclear = amount;
            unlock(pi, fl);
        }
    }
    while (run) {
        if (ClearRtio(f_mi, amount, static_cast<int32_t>(f_sg)) == ZR_OK)
            break;
        if (connected(f_mi, FC_ZRFS_SHUTDOWN))
            break;
        // Only a wait that ran its full five seconds leads to another try; any other ending is
        // taken as a reason to give up.
        if (ZrWait(kClearRetryUs) != ZR_ETIME)
            break;
        lock(pi, &fl);
        // Requests may have been folded in during the wait. If 100 failed and 50 was added, the
        // next try asks for 150.
        amount = pi->pi_reconclear;
        unlock(pi, fl);
    }
    if (pi != nullptr) {
        lock(pi, &fl);
        pi->pi_reconclear = 0;
        unlock(pi, fl);
    }
    // All paths arrive here, including shutdown, an unknown group and a folded request, so the
    // count drops exactly once for a daemon run.
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    f_mi->mi_rtioclear--;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
}
} // namespace

// Entered with pi_spinlock held and f_s as its saved interrupt state; the lock is released on all
// paths. ZR_OK means that a slot was used, or is whatever the state machine answered after a
// change of state.
ZrError_t RtioAdmit(MountInfo_t *f_mi, PartInfo_t *f_pi, ZrError_t f_error, void *f_arg, linuxif_irqflags_t f_s)
{
    f_pi->pi_nrtiolastio = ZrGetCurSecs(nullptr);
    // Taking a free slot does not overtake waiters: ZrStartRtio leaves slots over only when the
    // queue is empty, and an I/O queues only when there are none.
    if (f_pi->pi_nrtioscur >= 1) {
        f_pi->pi_nrtioscur--;
        unlock(f_pi, f_s);
        mark_counted(f_arg);
        return ZR_OK;
    }
    // With a limit of zero the chime has no slots to hand out, so waiting would be pointless.
    if (f_pi->pi_nrtioslimit == 0) {
        unlock(f_pi, f_s);
        return ZR_EBUSY;
    }
    // The allocation is made without the spin lock, as it may take time.
    unlock(f_pi, f_s);
    auto *d = static_cast<RtioDesc_t *>(zrZoneAlloc(sizeof(RtioDesc_t), ALLOC_NORM, noZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    ZrBcastInit(&d->r_wait);
    InitNode(&d->r_link, d);
    lock(f_pi, &f_s);
    // The chime may have refilled the slots while the lock was free. Queuing without this second
    // look would leave the I/O asleep beside a free slot.
    if (f_pi->pi_nrtioscur >= 1) {
        f_pi->pi_nrtioscur--;
        unlock(f_pi, f_s);
        mark_counted(f_arg);
        free_desc(d);
        return ZR_OK;
    }
    AppendNode(&f_pi->pi_iolist, &d->r_link);
    // The wait gives up the lock while sleeping, and it is taken again right after. Since wakers
    // signal with the lock held, getting it back also means that they have finished with the
    // descriptor before it is freed.
    ZrError_t w = ZrBcastWait(&d->r_wait, kAdmitWaitUs, &f_pi->pi_spinlock, f_s, 1);
    lock(f_pi, &f_s);
    // After a timeout the descriptor may already have been taken off by a waker that got the lock
    // first, so membership is checked before unlinking it.
    if (w != ZR_OK && MemberNodeHdr(&f_pi->pi_iolist, &d->r_link))
        RemoveNode(&f_pi->pi_iolist, &d->r_link);
    // A cancelled waiter is woken without a slot, so the state decides first. If the token state
    // is gone, the I/O goes through the state machine as a new request, which also takes over the
    // lock.
    if (f_pi->pi_state != TokenState) {
        free_desc(d);
        return RtFsdDispatchLocked(f_mi, f_pi, IoReqEvt, f_error, f_arg, f_s);
    }
    int32_t limit = f_pi->pi_nrtioslimit;
    unlock(f_pi, f_s);
    free_desc(d);
    if (w != ZR_OK)
        return w;
    if (limit == 0)
        return ZR_EBUSY;
    // No slot is subtracted here, because ZrStartRtio already did so on behalf of this waiter
    // before waking it.
    mark_counted(f_arg);
    return ZR_OK;
}

// Takes over the caller's lock and releases it. Slots are charged before the wake-up, so a
// newcomer cannot grab one first: with 4 slots and 6 waiters, the oldest four start and two stay
// queued.
void ZrStartRtio(PartInfo_t *f_pi, linuxif_irqflags_t f_s)
{
    while (f_pi->pi_nrtioscur > 0 && !EmptyList(&f_pi->pi_iolist)) {
        auto *d = static_cast<RtioDesc_t *>(RemoveFirstNode(&f_pi->pi_iolist));
        f_pi->pi_nrtioscur--;
        ZrBcastSignal(&d->r_wait);
    }
    unlock(f_pi, f_s);
}

// Takes no lock itself, so the caller must hold pi_spinlock, which guards the queue elsewhere. No
// slots are charged; the woken I/Os look at the state and limit to learn what to do.
void ZrCancelRtio(PartInfo_t *f_pi)
{
    while (!EmptyList(&f_pi->pi_iolist)) {
        auto *d = static_cast<RtioDesc_t *>(RemoveFirstNode(&f_pi->pi_iolist));
        ZrBcastSignal(&d->r_wait);
    }
}

void ZrRtioChime(PartInfo_t *f_pi)
{
    linuxif_irqflags_t fl;
    lock(f_pi, &fl);
    // The count is set, not added to, so slots unused in one second do not pile up into a burst in
    // the next.
    f_pi->pi_nrtioscur = f_pi->pi_nrtioslimit;
    ZrStartRtio(f_pi, fl);
}

ZrError_t CheckNrtioToken(MountInfo_t *f_mi, PartInfo_t *f_pi)
{
    uint32_t now = ZrGetCurSecs(nullptr);
    // The hold time must be exceeded, not just reached: with the last I/O at 1000 and a hold of
    // 60, 1060 still gives ZR_OK and 1061 gives ZR_ETIME.
    return now > f_pi->pi_nrtiolastio + f_mi->mi_nrtiotokenhold ? ZR_ETIME : ZR_OK;
}

// Mounts with the reserved option skip the idle check altogether, so their tokens are not given up
// through it.
void RtTokenCheck(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool reserved = (f_mi->mi_mountoptions & MI_MOUNTOPT_NRTIO_RESERVED) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    if (reserved)
        return;
    each_group(f_mi, [&](PartInfo_t *pi) { (void)RtFsdDispatch(f_mi, pi, TokenCheckEvt, ZR_OK, nullptr); });
}

ZrError_t InitPiRtio(MountInfo_t *f_mi, PartInfo_t *f_pi)
{
    linuxif_irqflags_t fl;
    lock(f_pi, &fl);
    if (f_pi->pi_fsmflags & PI_FSM_REALTIME) {
        // The state is set before the chime starts, under the same hold of the lock.
        // StartRtioChime is handed the lock state, and nothing here unlocks after it.
        f_pi->pi_state = RtioState;
        (void)StartRtioChime(f_pi, fl);
        sLog(7, "Stripe group '%s' (%d) in filesystem '%s' now realtime. ", f_pi->pi_partname,
             static_cast<int>(f_pi->pi_ordinal), fsname(f_mi));
    } else {
        f_pi->pi_state = NrtioState;
        unlock(f_pi, fl);
    }
    return ZR_OK;
}

void RtioDiscon(MountInfo_t *f_mi)
{
    each_group(f_mi, [](PartInfo_t *pi) {
        linuxif_irqflags_t fl;
        lock(pi, &fl);
        // The old state is saved before it is overwritten, in the same locked step, so that it is
        // still known after the connection is lost.
        pi->pi_prevstate = pi->pi_state;
        pi->pi_state = DisconState;
        StopRtioChime(pi);
        unlock(pi, fl);
    });
}

void RtioRecon(MountInfo_t *f_mi)
{
    // The groups handle the reconnection before the mount's own reservation is requested again.
    each_group(f_mi, [&](PartInfo_t *pi) { (void)RtFsdDispatch(f_mi, pi, ReconEvt, ZR_OK, nullptr); });
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool reserved = (f_mi->mi_mountoptions & MI_MOUNTOPT_NRTIO_RESERVED) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    if (reserved)
        (void)StartQoSRequest(f_mi);
}

// Sleeps for two seconds before doing anything, so it must run where blocking is allowed and
// without a spin lock held.
void ReAcquireRtio(MountInfo_t *f_mi, PartInfo_t *f_pi)
{
    (void)ZrWait(kReacquireDelayUs);
    auto *req = static_cast<RtioReqH_t *>(zrZoneAlloc(sizeof(RtioReqH_t), ALLOC_NORM, noZone));
    linuxif_irqflags_t fl;
    if (req == nullptr) {
        lock(f_pi, &fl);
        f_pi->pi_state = NrtioState;
        unlock(f_pi, fl);
        sLog(2, "Failed to restart daemon to reacquire RTIO after recon");
        return;
    }
    linuxif_memset(req, 0, sizeof *req);
    lock(f_pi, &fl);
    // The amount is saved because the field is zeroed before the request goes out. Left at 200, a
    // renewed grant of 200 would be counted as 400.
    int32_t amount = f_pi->pi_rtiolocal;
    if (amount == 0) {
        unlock(f_pi, fl);
        zrZoneFree(req, sizeof *req, noZone);
        return;
    }
    req->h_rtios = amount;
    req->h_flags = uint32_t{RTIO_FLAG_ACQUIRE} | RTIO_FLAG_RECON;
    req->h_sg = f_pi->pi_ordinal;
    // The response adds back what the manager grants.
    f_pi->pi_rtiolocal = 0;
    ZrError_t err = RtFsdDispatchLocked(f_mi, f_pi, ReconRtioReqEvt, ZR_OK, req, fl);
    zrZoneFree(req, sizeof *req, noZone);
    if (err != ZR_OK) {
        sLog(2, "Can not re-acquire %d realtime IOs/sec on stripe group '%s' for filesystem '%s', error '%s' (%d)",
             amount, f_pi->pi_partname, fsname(f_mi), ZrErrStr(err), err);
        return;
    }
    lock(f_pi, &fl);
    // What is now held can differ from what was asked for, so the field is read again for the
    // message.
    int32_t held = f_pi->pi_rtiolocal;
    unlock(f_pi, fl);
    if (held != 0)
        sLog(7, "Re-acquired %d realtime IOs/sec on stripe group '%s' on filesystem '%s'", held, f_pi->pi_partname,
             fsname(f_mi));
}

void RtioTerminate(MountInfo_t *f_mi)
{
    each_group(f_mi, [](PartInfo_t *pi) {
        linuxif_irqflags_t fl;
        lock(pi, &fl);
        StopRtioChime(pi);
        // The state turns invalid before the releases, within one hold of the lock, so a woken
        // thread that takes the lock finds InvalState.
        pi->pi_state = InvalState;
        ZrBcastRelease(&pi->pi_req);
        ZrBcastRelease(&pi->pi_rtiorecon);
        unlock(pi, fl);
    });
}

// Returns ZR_OK when nothing is held as well, which lets the daemon stop. Other results, such as a
// missing connection or no memory, make it try again later.
ZrError_t ClearRtio(MountInfo_t *f_mi, int32_t f_amount, int32_t f_sg)
{
    if (f_sg < 0 || static_cast<uint32_t>(f_sg) >= f_mi->mi_npgroups)
        return ZR_EINVAL;
    if (!connected(f_mi, FC_CONNECTED))
        return ZR_ENOTCONN;
    PartInfo_t *pi = group(f_mi, static_cast<uint32_t>(f_sg));
    if (pi == nullptr)
        return ZR_EINVAL;
    linuxif_irqflags_t fl;
    lock(pi, &fl);
    // Never asks to release more than the group holds: a request for 300 with 200 held becomes
    // 200. This also makes folded or repeated requests harmless once the reservation is gone.
    int32_t n = f_amount < pi->pi_rtiolocal ? f_amount : pi->pi_rtiolocal;
    unlock(pi, fl);
    if (n < 0)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "f_rtios >= 0");
    if (n == 0)
        return ZR_OK;
    auto *req = static_cast<RtioReqH_t *>(zrZoneAlloc(sizeof(RtioReqH_t), ALLOC_NORM, noZone));
    if (req == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(req, 0, sizeof *req);
    req->h_rtios = n;
    req->h_sg = static_cast<uint32_t>(f_sg);
    req->h_flags = RTIO_FLAG_RELEASE;
    ZrError_t err = RtFsdDispatch(f_mi, pi, RtioReqEvt, ZR_OK, req);
    // The request can be freed at once, as the dispatch has returned and its result is all that is
    // needed.
    zrZoneFree(req, sizeof *req, noZone);
    return err;
}

// The result tells only whether the work was queued, not whether the reservation was released. The
// casts go through 32 unsigned bits so that a negative number is not sign-extended;
// clear_rtio_dmon undoes them.
ZrError_t ClearRtioDmon(MountInfo_t *f_mi, int32_t f_amount, int32_t f_sg)
{
    return _DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(clear_rtio_dmon), "ClearRtioDmon", 3,
                            f_mi, reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(f_amount))),
                            reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(f_sg))), nullptr);
}

ZrError_t SetRtCbFail(MountInfo_t *f_mi, uint32_t f_sg, uint32_t f_flags)
{
    if (f_sg >= f_mi->mi_npgroups)
        return ZR_EINVAL;
    PartInfo_t *pi = group(f_mi, f_sg);
    if (pi == nullptr)
        return ZR_EINVAL;
    linuxif_irqflags_t fl;
    lock(pi, &fl);
    // Only bit 0 counts: set turns the drop switch on, clear turns it off, and other bits are
    // ignored.
    if (f_flags & 0x1)
        pi->pi_status |= PI_STATUS_RTIO_NOCALLBACK;
    else
        pi->pi_status &= ~PI_STATUS_RTIO_NOCALLBACK;
    unlock(pi, fl);
    return ZR_OK;
}
