// Test stand-in for the kernel client's side of the platform under the code
// built twice (common/zrplatform.h): memory, checks and the log, with books
// the tests read. The client's own side is tested with the client.
#pragma once
#include <cstdint>

struct KernZoneBooks {
    long live;                // blocks taken and not yet given back
    long taken_nosleep;       // allocations with ALLOC_NOSLEEP
    long taken_sleep;         // allocations that may sleep
    long fail_nosleep_after;  // >= 0: that many more no-sleep allocations succeed, then all fail
    long bad_frees;           // frees with a wrong size, or of an unknown block
};

extern KernZoneBooks g_kern_zone;
// The last log line of the kernel build and its priority (-1: none yet).
extern char g_kern_log_last[256];
extern int g_kern_log_priority;

// Clears the books; every test starts with no live blocks.
void KernZoneReset();
