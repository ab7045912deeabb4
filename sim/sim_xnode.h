// The stand-in manager's extended node state: extended attributes,
// security descriptors by key, external representations, affinities, and
// the answers to the extended node requests (class 0, type 9) that keep no
// extents: each a row of the table in sim_xnode.cpp, records through
// include/zrvopext.h. Move and swap requests are the allocator's
// (sim_alloc.cpp). Test and demo tool only.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct SimExtRep {
    uint64_t offset = 0, length = 0, data_offset = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> data;
};

class SimXnode {
public:
    std::mutex mu;      // guards everything below
    std::map<uint64_t, std::map<std::string, std::vector<uint8_t>>> xattrs;
    std::map<uint64_t, std::vector<uint8_t>> descriptors;    // by key
    std::map<uint64_t, std::map<std::string, std::vector<SimExtRep>>> extreps;   // by cookie and key name
    std::map<uint64_t, uint64_t> affinities;
    std::vector<uint64_t> affinity_list;
    // The next extended-attribute reply carries this status (255 with the
    // error) over its whole record.
    uint16_t xattr_status_next = 0;
    // Bulk creates answer every new file (not directory) as opened for the
    // client.
    bool bulk_open = false;
};
