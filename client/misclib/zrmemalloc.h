// Memory zones of the kernel client: fixed-purpose allocators with usage
// accounting. Every block is returned with the size and zone it was taken with.
#pragma once
#include <cstdint>

// Allocation flags.
#define ALLOC_NORM 0      // may sleep until memory is available; does not fail
#define ALLOC_NOSLEEP 2   // must not sleep; may return null

// Zone numbers. rawZone takes its blocks straight from the general allocator.
enum { rawZone = 28 };

void *zrZoneAlloc(uint32_t size, int flags, int zone);
void zrZoneFree(void *block, uint32_t size, int zone);
