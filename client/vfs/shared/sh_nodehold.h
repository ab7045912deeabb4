// Small helpers of the node code: a spin lock held for a scope, and the
// manager connection's reconnect state read in one hold of its lock.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/net/fsmcom.h"

struct ZrSpinHold {
    zrspinlock_t *l;
    linuxif_irqflags_t fl = 0;
    explicit ZrSpinHold(zrspinlock_t *f_l) : l(f_l) { linuxif_spinlock_irqsave(l, &fl); }
    ~ZrSpinHold() { linuxif_spinunlock_irqrestore(l, fl); }
    ZrSpinHold(const ZrSpinHold &) = delete;
    ZrSpinHold &operator=(const ZrSpinHold &) = delete;
};

// fc_rgen, and fc_open_rgen and fc_flags when asked; all 0 before the mount
// has a connection (nothing can have reconnected yet).
inline uint32_t ZrConnRgen(FsmConnection_t *fc, uint32_t *f_open_rgen = nullptr, uint64_t *f_flags = nullptr)
{
    uint32_t rgen = 0, open_rgen = 0;
    uint64_t flags = 0;
    if (fc != nullptr) {
        ZrSpinHold s(&fc->fc_spinlock);
        rgen = fc->fc_rgen;
        open_rgen = fc->fc_open_rgen;
        flags = fc->fc_flags;
    }
    if (f_open_rgen != nullptr)
        *f_open_rgen = open_rgen;
    if (f_flags != nullptr)
        *f_flags = flags;
    return rgen;
}
