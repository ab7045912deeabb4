// What the stand-in port mapper answers a proxy client's probe of one
// proxy-server address (type 0x21), and what the stand-in manager keeps of
// proxy servers' registrations (class 0, type 21, subtype 1): the rows of
// sim_pxsrv.cpp's tables. Test and demo tools only; never installed.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <vector>

// One scripted probe answer, for the address it names.
struct SimPxProbeRule {
    in6_addr addr{};
    uint32_t port = 0;              // 0: any data port
    uint16_t status = 0;            // non-zero refuses the address
    uint32_t flags = 0x6;           // unique and tested
    int new_ndx = -1;               // the position to assign; -1 keeps the one sent
    uint16_t server_id = 0;
};

struct SimPxProbe {
    std::vector<SimPxProbeRule> rules;  // the first matching rule answers
    uint32_t default_flags = 0x6;       // addresses without a rule
    uint16_t server_count = 1;
    // Each probe as received: pass number and address's data port.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};
