// A manager request built as a client sends one, for tests and benchmarks
// that talk to the stand-in manager on a raw connection of their own.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

// A lookup of name in directory dir (case kept), padded to 8 bytes; empty
// when it cannot be encoded.
inline std::vector<uint8_t> RawLookupRequest(uint64_t dir, const char *name)
{
    const size_t len = VOP_LOOKUP_H_SIZE + strlen(name) + 1;
    std::vector<uint8_t> m((len + 7) & ~size_t{7}, 0);
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(m.size());
    h.msgclass = MSGCLASS_FSM;
    h.type = FSM_MSGTYPE_VOP;
    h.subtype = VOP_LOOKUP;
    VopLookupH_t q = {dir, 5u, 0u};
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK ||
        zrfsmsg_put_body(VopLookupHFields, q, m.data(), m.size(), VOP_LOOKUP_H_SIZE) != 0)
        return {};
    memcpy(m.data() + VOP_LOOKUP_H_SIZE, name, strlen(name) + 1);
    return m;
}

// A removal of the file name in directory dir (version 1: no node named),
// padded to 8 bytes; empty when it cannot be encoded.
inline std::vector<uint8_t> RawRemoveRequest(uint64_t dir, const char *name)
{
    const size_t len = VOP_REMOVE_H_SIZE + strlen(name) + 1;
    std::vector<uint8_t> m((len + 7) & ~size_t{7}, 0);
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(m.size());
    h.msgclass = MSGCLASS_FSM;
    h.type = FSM_MSGTYPE_VOP;
    h.subtype = VOP_REMOVE;
    VopRemoveH_t q = {};
    q.parent_cookie = dir;
    q.version = 1;
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK ||
        zrfsmsg_put_body(VopRemoveHFields, q, m.data(), m.size(), VOP_REMOVE_H_SIZE) != 0)
        return {};
    memcpy(m.data() + VOP_REMOVE_H_SIZE, name, strlen(name) + 1);
    return m;
}
