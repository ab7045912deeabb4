// Stand-ins for what the connections call in code that is built later: the
// reconnect code, the LAN proxy, the handlers of the manager's notices, what
// the token requests need of the buffer cache and the attribute cache, and
// what a stripe group needs of the data I/O and real-time code. Each is a
// weak definition with the owner's contract in its simplest safe form; the
// owner's definition replaces it (and this file loses the entry).
#include "client/net/fsmrecords.h"
#include "client/net/fsmrtio.h"
#include "client/net/fsmtoken.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

extern ModuleLogInfo_t recon_log;

#define ZR_STANDIN __attribute__((weak))

const FsmReconHooks_t *FsmReconTestHooks = nullptr;

namespace {
const FsmReconHooks_t *recon_hooks() { return __atomic_load_n(&FsmReconTestHooks, __ATOMIC_ACQUIRE); }
} // namespace

// Without reconnection a torn-down socket stays down: the request whose
// reply was being read is finished as a retry, waiting requests are told
// the reconnect failed, and the input thread ends.
ZR_STANDIN void NukeConnection(FsmConnection_t *fsmcon)
{
    const FsmReconHooks_t *h = recon_hooks();
    if (h != nullptr && h->rh_nuke != nullptr) {
        h->rh_nuke(fsmcon);
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    fsmcon->fc_flags &= ~(FC_CONNECTED | FC_FSM_RECONFAILED);
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    (void)ZrSockClose(fsmcon);
    FinishCurrentInput(fsmcon, ZR_EAGAIN);
}

ZR_STANDIN ZrError_t HandleReconnect(FsmConnection_t *fsmcon)
{
    const FsmReconHooks_t *h = recon_hooks();
    if (h != nullptr && h->rh_reconnect != nullptr)
        return h->rh_reconnect(fsmcon);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    bool shut = (fsmcon->fc_flags & FC_ZRFS_SHUTDOWN) != 0;
    fsmcon->fc_flags |= FC_FSM_RECONFAILED;
    ZrBcastRelease(&fsmcon->fc_reconwait);
    WakeupFsmReq(fsmcon, ZR_EINTR);
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    ZRTRACE(recon_log, 0x1, "HandleReconnect 0x%p: no reconnection\n", static_cast<void *>(fsmcon));
    return shut ? ZR_EINTR : ZR_ENOTCONN;
}

ZR_STANDIN void WaitReconReq(FsmConnection_t *fsmcon, bcastlock_t *startsema)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    fsmcon->fc_flags &= ~FC_THREAD_STARTING;
    fsmcon->fc_flags |= FC_RECON_RUNNING;
    ZrBcastSignal(startsema);
    bool pm = (fsmcon->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    MdSetCurThreadName(pm ? "zrfs_reconpm" : "zrfs_reconfsm");
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    while (fsmcon->fc_flags & FC_SOCKIN_RUNNING) {
        ZrError_t w = ZrBcastWait(&fsmcon->fc_recondmon, 0, &fsmcon->fc_spinlock, fl, 1);
        linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
        if (w != ZR_OK && w != ZR_ETIME)
            break;
    }
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    FsmConThreadExit(fsmcon, FC_RECON_RUNNING);
}

// No proxy connection exists without the LAN proxy, so no backlog does.
ZR_STANDIN void FreePxBacklog(FsmConnection_t *) {}
ZR_STANDIN void FreePxCon(void *) {}

ZR_STANDIN ZrError_t AllocPxFsmCon(MountInfo_t *mi, const char *name, const ProxyNicArgs_t *nicargs,
                                   FsmConnection_t **fsmconp)
{
    ZrError_t err = AllocFsmCon(nullptr, fsmconp);
    if (err != ZR_OK)
        return err;
    FsmConnection_t *fc = *fsmconp;
    fc->fc_timeoutus = nicargs->pn_xfertimeout;
    fc->fc_mi = mi;
    linuxif_strncpy(fc->fc_fsname, name, sizeof fc->fc_fsname - 1);
    if (mi != nullptr)
        fc->fc_flags |= (mi->mi_mnt_opt & 0x20000000ull) ? FC_PXCLNTCON : FC_PXSRVCON;
    return ZR_OK;
}

// Without the real-time state machine a group's state takes no event: each
// handler only lets the group's lock go.
namespace {
ZrError_t rtio_state_standin(MountInfo_t *, PartInfo_t *pinfo, int, ZrError_t, void *, linuxif_irqflags_t irq)
{
    linuxif_spinunlock_irqrestore(&pinfo->pi_spinlock, irq);
    return ZR_OK;
}
} // namespace
ZR_STANDIN RtFsdStateFunc_t RtFsdStateVector[RTIO_NSTATES] = {
    rtio_state_standin, rtio_state_standin, rtio_state_standin, rtio_state_standin,
    rtio_state_standin, rtio_state_standin, rtio_state_standin, rtio_state_standin,
    rtio_state_standin, rtio_state_standin, rtio_state_standin,
};

// The buffer pool of a stripe group: nothing to set up but the mark and
// the cluster limit.
ZR_STANDIN ZrError_t InitBpZone(MountInfo_t *, PartInfo_t *pinfo, uint32_t clusters)
{
    pinfo->pi_bpsize = 1;
    if (clusters != 0 && pinfo->pi_clusters > clusters)
        pinfo->pi_clusters = clusters;
    return ZR_OK;
}
ZR_STANDIN ZrError_t DeleteBpZone(PartInfo_t *) { return ZR_OK; }

// Without real-time I/O no group enters a real-time state.
ZR_STANDIN ZrError_t InitPiRtio(MountInfo_t *, PartInfo_t *pinfo)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pinfo->pi_spinlock, &fl);
    pinfo->pi_state = 0;
    linuxif_spinunlock_irqrestore(&pinfo->pi_spinlock, fl);
    return ZR_OK;
}

// The buffer cache holds no reserved space until it is built.
ZR_STANDIN uint64_t zrReservedSpace(struct buff_info *, MountInfo_t *) { return 0; }

// The data I/O code's completion daemons on the global queue: none yet.
ZR_STANDIN int io_completion_num_daemons = 0;
