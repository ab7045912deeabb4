// The stored bytes of an event attribute with a key and flags.
#pragma once
#include <cstdint>
#include <vector>
#include "qvpolicy/lib/qvpoldm.h"

inline std::vector<uint8_t> bfst(uint64_t key, uint16_t flags)
{
    event_attr_t a{};
    a.blk_key = key;
    a.blk_flags = flags;
    std::vector<uint8_t> v(EVENT_ATTR_SIZE);
    event_attr_encode(&a, v.data());
    return v;
}
