// The stand-in manager's count of the requests it answered, by kind, kept
// in a file of 64-bit counters (sim_fsmd --counts) that a test or a
// benchmark reads while the manager runs. A request is counted before its
// answer leaves, so once a caller has its answer the count includes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

namespace simcounts {

// Node operations by subtype, the manager's other file-system requests by
// type, then every other class together.
constexpr size_t kVop = 0;
constexpr size_t kFsm = 256;
constexpr size_t kOther = 512;
constexpr size_t kSlots = 513;
constexpr size_t kBytes = kSlots * sizeof(uint64_t);

inline size_t Slot(uint8_t msgclass, uint8_t type, uint16_t subtype)
{
    if (msgclass != MSGCLASS_FSM)
        return kOther;
    if (type != FSM_MSGTYPE_VOP)
        return kFsm + type;
    return subtype < kFsm ? kVop + subtype : kOther;
}

}  // namespace simcounts
