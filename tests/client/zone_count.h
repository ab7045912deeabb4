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
        n += zrZoneInUse(z);
        // A chunk zone's per-processor caches are the zone's, not a caller's.
        if (__atomic_load_n(&zrZones[z].z_cache, __ATOMIC_ACQUIRE) != nullptr)
            n--;
    }
    return n;
}

} // namespace kt
