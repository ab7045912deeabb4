// The stand-in manager's byte-range locks: the locks every client holds by
// file, the blocked set-and-wait requests, and the order requests came in.
// Test and demo tool only.
#pragma once
#include <cstdint>
#include <vector>

struct SimBrlLock {
    uint64_t cookie = 0;
    uint64_t pid = 0;
    uint32_t type = 0;     // 1 shared, 2 exclusive
    uint64_t start = 0;
    uint64_t end = 0;      // inclusive
};

struct SimBrlState {
    std::vector<SimBrlLock> locks;
    std::vector<SimBrlLock> waiters;   // blocked set-and-wait requests
    std::vector<uint16_t> seen;        // subtypes, in arrival order
    int busy_next = 0;                 // answer this many requests "busy"
};
