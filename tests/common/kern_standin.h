// Test stand-ins for the kernel client's memory zones and panic, for the
// kernel build of the lists and trees. They keep books the tests read.
#pragma once
#include <cstdint>

struct KernZoneBooks {
    long live;                // blocks taken and not yet given back
    long taken_nosleep;       // allocations with ALLOC_NOSLEEP
    long taken_sleep;         // allocations that may sleep
    long fail_nosleep_after;  // >= 0: that many more no-sleep allocations succeed, then all fail
    long bad_frees;           // frees with a wrong size or zone, or of an unknown block
};

extern KernZoneBooks g_kern_zone;

// Clears the books; every test starts with no live blocks.
void KernZoneReset();
