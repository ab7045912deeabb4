// Deferred frees: a port-mapper connection or a mount record whose daemons
// may still be running is freed by the last daemon leaving its queue, after
// every request queued before; with no daemon left it is freed at once.
#include "client/misclib/zrdmon.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"

namespace {

void free_pmcon(void *f_conn) { FreeFsmCon(static_cast<FsmConnection_t *>(f_conn)); }

// Makes the queue's last daemon run f_hook(f_arg); false when the queue has
// no daemon (the caller frees at once). The count and the hook change under
// the queue's lock, so the last daemon to leave sees the hook.
bool defer_to_last_daemon(dmonReqQ_t *f_queue, freefunc_t f_hook, void *f_arg)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    bool served = f_queue->q_ndmons > 0;
    if (served) {
        f_queue->q_freefunc = f_hook;
        f_queue->q_freearg = f_arg;
    }
    linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
    return served;
}

} // namespace

void SetPmconNuke(FsmConnection_t *f_conn)
{
    // The port-mapper connection's threads serve the global queue.
    if (!defer_to_last_daemon(&FsList.fi_dmonq, free_pmcon, f_conn))
        FreeFsmCon(f_conn);
}

void SetMiNuke(MountInfo_t *f_mi)
{
    // A queue that was never set up, or was destroyed, has no daemons and
    // its lock is not to be taken.
    if (f_mi->mi_dmonq.q_magic == DMONQ_MAGIC && defer_to_last_daemon(&f_mi->mi_dmonq, NukeMiFromDmon, f_mi))
        return;
    NukeMi(f_mi);
}
