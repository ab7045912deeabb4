// Queued RAS events. The reporter may be deep in an allocation failure,
// holding locks and short of memory: it only copies its event into one of
// a few preallocated slots and asks the global daemon queue to send it.
#include "client/net/zrras.h"

#include "client/misclib/zrdmon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"

extern ModuleLogInfo_t portmap_log;

uint32_t ZrRasDropped = 0;

namespace {

constexpr int kSlots = 8;
struct RasSlot {
    int rs_state;           // 0 free, 1 filled, 2 being sent
    char rs_event[64];
    char rs_text[512];
};
// Host-wide, like the port-mapper connection the events go to.
linuxif_spinlock_t g_raslock = LINUXIF_SPINLOCK_INITIALIZER;   // guards g_slots
RasSlot g_slots[kSlots];

void copy_text(char *f_dst, size_t f_size, const char *f_src)
{
    size_t n = 0;
    if (f_src != nullptr)
        for (; n + 1 < f_size && f_src[n] != '\0'; n++)
            f_dst[n] = f_src[n];
    f_dst[n] = '\0';
}

// On a daemon: sends every filled slot.
void ras_flush()
{
    for (int i = 0; i < kSlots; i++) {
        RasSlot *s = &g_slots[i];
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&g_raslock, &fl);
        bool mine = s->rs_state == 1;
        if (mine)
            s->rs_state = 2;
        linuxif_spinunlock_irqrestore(&g_raslock, fl);
        if (!mine)
            continue;
        ZrError_t err = RasEvent(s->rs_event, "%s", s->rs_text);
        if (err != ZR_OK)
            ZRTRACE(portmap_log, 0x1, "RAS event %s not sent, error %d\n", s->rs_event, static_cast<int>(err));
        linuxif_spinlock_irqsave(&g_raslock, &fl);
        s->rs_state = 0;
        linuxif_spinunlock_irqrestore(&g_raslock, fl);
    }
}

} // namespace

void ZrQueueRasEvent(const char *f_event, const char *f_text)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_raslock, &fl);
    RasSlot *slot = nullptr;
    for (RasSlot &s : g_slots)
        if (s.rs_state == 0) {
            slot = &s;
            break;
        }
    if (slot != nullptr) {
        slot->rs_state = 1;
        copy_text(slot->rs_event, sizeof slot->rs_event, f_event);
        copy_text(slot->rs_text, sizeof slot->rs_text, f_text);
    } else {
        ZrRasDropped++;
    }
    linuxif_spinunlock_irqrestore(&g_raslock, fl);
    // A request that cannot be queued now (no daemon yet, no memory) leaves
    // the slot filled for the next flush.
    (void)_DebugDmonEnqReq(&FsList.fi_dmonq, ras_flush, "RasFlush", 0, nullptr, nullptr, nullptr, nullptr);
}
