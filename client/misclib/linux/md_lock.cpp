// Platform back end of the broadcast waits: the layer's wait queues, whose
// sleep releases the caller's spin lock only once the waiter is registered,
// so a wake-up between the caller's test and the sleep is never lost.
#include "client/misclib/zrlock.h"

void ZrBcastInit(bcastlock_t *f_bcast) { linuxif_init_waitqueue_head(f_bcast); }
// Nothing is queued on a destroyed object; the layer's queue lock goes.
void ZrBcastDestroy(bcastlock_t *f_bcast) { linuxif_destroy_waitqueue_head(f_bcast); }

namespace {

ZrError_t bcast_result(int f_rc)
{
    if (f_rc == LINUXIF_ETIME)
        return ZR_ETIME;
    if (f_rc == LINUXIF_EINTR)
        return ZR_EINTR;
    return ZR_OK;
}

} // namespace

ZrError_t ZrBcastWait(bcastlock_t *f_bcast, int f_usecs, zrspinlock_t *f_lock, linuxif_irqflags_t f_flags, int f_intr)
{
    uint64_t usecs = f_usecs > 0 ? static_cast<uint64_t>(f_usecs) : 0;
    int rc = linuxif_sleepwait(f_bcast, f_intr, usecs != 0, usecs, f_lock, f_flags);
    linuxif_spinunlock_irqrestore(f_lock, f_flags);
    return bcast_result(rc);
}

ZrError_t ZrBcastWaitBrief(bcastlock_t *f_bcast, int f_usecs, zrspinlock_t *f_lock, linuxif_irqflags_t f_flags,
                           int f_intr)
{
    uint64_t usecs = f_usecs > 0 ? static_cast<uint64_t>(f_usecs) : 0;
    int rc = linuxif_sleepwait_brief(f_bcast, f_intr, usecs != 0, usecs, f_lock, f_flags);
    linuxif_spinunlock_irqrestore(f_lock, f_flags);
    return bcast_result(rc);
}

ZrError_t MdOsWait(zrsemalock_t *f_wq, zrspinlock_t *f_lock, linuxif_irqflags_t f_flags, int f_intr)
{
    int rc = linuxif_sleepwait(f_wq, f_intr, 0, 0, f_lock, f_flags);
    linuxif_spinunlock_irqrestore(f_lock, f_flags);
    return rc == LINUXIF_EINTR ? ZR_EINTR : ZR_OK;
}

void ZrBcastSignal(bcastlock_t *f_bcast) { linuxif_wake_up(f_bcast); }
void ZrBcastSignalPrio(bcastlock_t *f_bcast) { linuxif_wake_up(f_bcast); }
void ZrBcastRelease(bcastlock_t *f_bcast) { linuxif_wake_up_all(f_bcast); }
