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
    int conn = -1;         // the client connection that asked (-1: set by a test)
    uint64_t lost_us = 0;  // when that connection ended (0: it has not)
};

struct SimBrlState {
    std::vector<SimBrlLock> locks;
    std::vector<SimBrlLock> waiters;   // blocked set-and-wait requests
    std::vector<uint16_t> seen;        // subtypes, in arrival order
    int busy_next = 0;                 // answer this many requests "busy"
    // How long the locks of a client whose connection ended are kept for it
    // to restore them when it comes back; then they go and the blocked
    // requests they held back are told. The file system's default.
    uint64_t resync_us = 20000000;
};
