// What the stand-in port mapper and manager answer a kernel client: its
// registration, disk-list pages, interface addresses and RAS events on the
// port-mapper connection, and on the manager connection the connect
// handshake, statistics by version, stripe groups and the rest of the
// requests about the whole file system. The fixtures live in the servers'
// state (SimPortMapper::State::kclient, SimAdminFixtures::kclient); the
// answers are the rows of sim_kclient.cpp's tables. Records go through
// include/fsmpmrec.h and include/fsmfsrec.h, as the client's do.
// Test and demo tools only; never installed.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "include/fsmfsrec.h"
#include "include/fsmpmrec.h"
#include "sim/sim_pxsrv.h"

struct SimKcPortMapper {
    uint16_t reg_status = 0;            // status of the registration reply
    int8_t checked_mode = 0;            // consistency-check mode it carries
    bool reg_short = false;             // the reply stops before the mode's byte
    // Hardware address -> IP address; others are answered with status 1.
    std::vector<std::pair<std::string, in6_addr>> nics;
    // Disk-list pages: at most this many records each (0: as many as the
    // client's room holds); the list changes (its generation moves) before
    // page bump_at; page empty_at comes without records; the count
    // announces count_extra disks that are not there.
    uint32_t page_records = 0;
    int bump_at = -1;
    int empty_at = -1;
    uint32_t count_extra = 0;
    uint16_t ras_status = 0;
    // Counted as they come: disk-list pages of the current listing, and
    // requests that asked for a rescan.
    int pages = 0;
    int rescans = 0;
    SimPxProbe pxprobe;                 // proxy-server address probes (sim_pxsrv.h)
};

// Key of a scripted failure: class, type and subtype of the request.
constexpr uint32_t SimKcKey(uint8_t msgclass, uint8_t type, uint16_t subtype)
{
    return uint32_t{msgclass} << 24 | uint32_t{type} << 16 | subtype;
}

struct SimKcManager {
    uint64_t caps = (1ull << 0) | (1ull << 13) | (1ull << 32) | (1ull << 36) | (1ull << 39) | (1ull << 40);
    uint32_t release = 0x00070201;      // the manager's release code
    uint64_t root_cookie = 0x1000000002ull;
    uint32_t inode_stripe_breadth = 16;
    // The statistics of versions 3 and 4; version 1 carries its fields.
    // Before the connect, version 1 is the administrative reply (fsstat).
    VfsFsStatV3RD_t stat{};
    bool know_v4 = true;                // otherwise answered with 14
    bool know_v3 = true;
    std::vector<VfsFsPartStatRD_t> groups;
    // The proxy negotiation's answer.
    uint32_t proxy_nego_result = 0;
    uint32_t client_table_size = 0;
    // Requests answered with this extended error (SimKcKey).
    std::map<uint32_t, uint16_t> fail;
};

// A stripe group as a kernel client's mount is told of it: 16-block stripe
// units on one disk, up, holding data and metadata.
VfsFsPartStatRD_t SimKcGroup(const char *name, uint64_t total_blocks, uint64_t free_blocks);
