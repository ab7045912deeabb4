// The profiling switch and its (empty, one-entry) table.
#include "client/misclib/zrnames.h"

#include "client/linuxif/linuxif.h"

// Holds a profiling flag that the two switch functions set atomically, and copies out a constant
// table that stays zeroed.
int ZrProfEnabled = 0;
const ZrProfTab_t ZrProfTab[1] = {};

int zrEnableZrprof(void)
{
    __atomic_store_n(&ZrProfEnabled, 1, __ATOMIC_RELAXED);
    return 0;
}

int zrDisableZrprof(void)
{
    __atomic_store_n(&ZrProfEnabled, 0, __ATOMIC_RELAXED);
    return 0;
}

int GetProfTab(void *f_buf, uint32_t f_bufsize, uint32_t *f_retlen)
{
    // Reports the full table size even when the copy is cut short; f_bufsize 0 copies nothing.
    if (f_retlen != nullptr)
        *f_retlen = sizeof ZrProfTab;
    if (f_bufsize != 0) {
        uint32_t n = f_bufsize < sizeof ZrProfTab ? f_bufsize : static_cast<uint32_t>(sizeof ZrProfTab);
        linuxif_memcpy(f_buf, ZrProfTab, n);
    }
    return 0;
}
