// The stand-in manager's allocator: stripe groups whose geometry comes from
// the fixtures (SimKcManager::groups: blocks, breadth, depth, flags), each
// with a map of its free runs; the extents of every file by file block; the
// reserved space granted to clients; and the quota records a kernel client
// asks for and that allocations charge. It answers the data tokens, the
// extent list, the stripe-group token, the space requests, the stripe-group
// I/O grant, the moves and swaps of ranges and extents, and the kernel
// client's quota requests, each a row of the table
// in sim_alloc.cpp; records go through include/zrtokenrec.h and
// include/zrvopext.h. Test and demo tool only.
//
// Allocation: a write token (subtype 23, or a version 4 or 5 token of
// request kind 2) maps every hole of its range, in runs of the stripe
// breadth unless the request asks for no stripe alignment, first fit over
// the groups that are up and hold user data. Extents are merged when they
// follow each other in the file and in the group.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>
#include "include/zrtokenrec.h"

// Quota ids the stand-in gives: the kind's letter in the top byte, the user,
// group or directory number below.
constexpr uint64_t SimQuotaId(uint8_t kind, uint64_t number) { return uint64_t{kind} << 56 | number; }

struct SimExtent {
    uint32_t sg = 0;
    uint64_t base = 0;              // first and last group block
    uint64_t end = 0;
    uint32_t flags = 1;
};

struct SimQuotaRec {
    uint8_t type = 'U';
    uint64_t softlimit = 0;         // blocks (files for 'F')
    uint64_t hardlimit = 0;
    uint64_t usage = 0;
    uint32_t timeout = 0;
    uint32_t timelimit = 0;
};

class SimAlloc {
public:
    // Reserved space granted to a client, per stripe group.
    void SetGranted(uint64_t blocks);
    // A group's unit map and native keys (the default map: 0 .. depth - 1).
    void SetUnits(uint32_t sg, const std::vector<uint32_t> &units);
    void SetKeys(uint32_t sg, const std::vector<uint64_t> &keys);
    // Quota records by id (SimQuotaId); a file's ids are its owner's, its
    // group's, and the 'D' and 'F' ids of its nearest four directories that
    // have records.
    void SetQuota(uint64_t id, const SimQuotaRec &q);
    bool Quota(uint64_t id, SimQuotaRec *out);
    // What a file has, by first file block.
    std::map<uint64_t, SimExtent> Extents(uint64_t cookie);
    // Free blocks of a group (0 until a request has readied the groups).
    uint64_t FreeBlocks(uint32_t sg);
    // Blocks the files hold, over the groups readied so far.
    uint64_t UsedBlocks();
    uint32_t PerfectFit(uint64_t cookie);
    // The next `times` requests of a type and subtype (class 0) are answered
    // with a bare header carrying this extended error.
    void FailNext(uint8_t type, uint16_t subtype, uint16_t err, int times = 1);

    // Handler state (the table rows in sim_alloc.cpp).
    struct Group {
        bool ready = false;
        uint64_t total = 0;
        std::map<uint64_t, uint64_t> free;     // first block -> blocks
    };
    struct File {
        std::map<uint64_t, SimExtent> ext;    // first file block -> extent
        uint64_t size_seqno = 0;
        uint32_t perfect_fit = 0;
    };
    std::mutex mu;      // guards everything below
    uint64_t granted = 0;
    std::map<uint32_t, std::vector<uint32_t>> units;
    std::map<uint32_t, std::vector<uint64_t>> keys;
    std::vector<Group> groups;
    std::map<uint64_t, File> files;
    std::map<uint64_t, SimQuotaRec> quotas;
    struct Failure {
        uint16_t err = 0;
        int times = 0;
    };
    std::map<uint32_t, Failure> fail_next;      // by type << 16 | subtype
};

// A file gone from the namespace (as it was): its blocks go back to their
// groups and to its quota records.
struct SimMgrCall;
struct SimNode;
void SimAllocDropFile(SimMgrCall &c, const SimNode &gone);
