// Allocations of the kernel client not given back: the platform allocator's
// and every zone's, for tests that check a release leaves nothing behind.
#pragma once
#include <cstdint>
#include "client/misclib/zrmemalloc.h"
#include "client/misclib/zrmemzone.h"

namespace kt {

inline int64_t live_allocations()
{
    int64_t n = static_cast<int64_t>(MdOsAllocs() - MdOsFrees());
    for (int z = 1; z < lastZone; z++) {
        if (z == rawZone || zrZones[z].z_valid != ZONE_VALID)
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrZones[z].z_spinlock, &fl);
        n += zrZones[z].z_inuse;
        linuxif_spinunlock_irqrestore(&zrZones[z].z_spinlock, fl);
    }
    return n;
}

} // namespace kt
