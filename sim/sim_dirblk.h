// The stand-in manager's directory blocks: the three read-directory
// requests answered from its namespace, in the byte-positioned, the 32-bit
// key and the 64-bit key formats (include/zrdirrec.h). A directory's layout
// is made from its names when it changed since the last request: names are
// ordered by a hash key (narrowed on request, so that tests get names that
// share a key). Test and demo tool only.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "sim/sim_namespace.h"

struct SimDirblkOptions {
    uint32_t key_mask = 0xffffffffu;    // bits of the name hash kept in a key
    uint32_t v1_blksize = 2048;         // byte-positioned blocks
    // The next `edit_times` directory replies are handed to edit first.
    std::function<void(std::vector<uint8_t> &)> edit;
    int edit_times = 0;
};

void SimDirblkSet(SimNamespace &ns, const SimDirblkOptions &o);

// A name's keys: the 32-bit key (above 0x100000) and the 64-bit one
// (the same value in both halves, or a shared key with bit 30 and the
// name's rank among those sharing it, from 1).
uint32_t SimDirKey32(const std::string &name, uint32_t mask);
uint32_t SimDirHalf64(const std::string &name, uint32_t mask);

// One entry as a block carries it: 8-byte cookie, type byte of the block
// formats (1 directory, 2 regular, ...), name.
struct SimDirLayoutEnt {
    std::string name;
    uint64_t cookie;
    uint8_t type;
    uint32_t key32;
    uint64_t key64;
};
struct SimDirblkState {
    std::mutex mu;
    SimDirblkOptions opt;
    struct Layout {
        uint64_t seq = 0;
        std::vector<SimDirLayoutEnt> by32;     // by (32-bit key, name)
        std::vector<SimDirLayoutEnt> by64;     // by 64-bit key
        std::vector<size_t> v1_starts;          // first entry of each byte-positioned block
        bool dups32 = false;
    };
    std::map<uint64_t, Layout> dirs;
};

// The blocks themselves, as the manager sends them (tests and fuzz seeds).
std::vector<uint8_t> SimZrbtBlock(const std::vector<SimDirLayoutEnt> &ents, size_t first, size_t count,
                                  uint32_t blksize);
std::vector<uint8_t> SimQvbtBlock(const std::vector<SimDirLayoutEnt> &ents, size_t first, size_t count);
// How many entries from `first` fit one block of each format.
size_t SimZrbtFit(const std::vector<SimDirLayoutEnt> &ents, size_t first, uint32_t blksize);
size_t SimQvbtFit(const std::vector<SimDirLayoutEnt> &ents, size_t first);
