// A manager request built as a client sends one, for tests and benchmarks
// that talk to the stand-in manager on a raw connection of their own.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

// A node request of a header record and room for len - hdr bytes after it
// (hdr alone by default); empty when it cannot be encoded.
template <typename Fields, typename Q>
std::vector<uint8_t> RawNodeRequest(uint16_t subtype, Fields fields, const Q &q, size_t hdr, size_t len = 0)
{
    std::vector<uint8_t> m(len > hdr ? len : hdr, 0);
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(m.size());
    h.msgclass = MSGCLASS_FSM;
    h.type = FSM_MSGTYPE_VOP;
    h.subtype = subtype;
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK || zrfsmsg_put_body(fields, q, m.data(), m.size(), hdr) != 0)
        return {};
    return m;
}

// A node request of a header record and a name after it (case kept),
// padded to 8 bytes; empty when it cannot be encoded.
template <typename Fields, typename Q>
std::vector<uint8_t> RawNamedRequest(uint16_t subtype, Fields fields, const Q &q, size_t hdr, const char *name)
{
    const size_t len = hdr + strlen(name) + 1;
    std::vector<uint8_t> m = RawNodeRequest(subtype, fields, q, hdr, (len + 7) & ~size_t{7});
    if (!m.empty())
        memcpy(m.data() + hdr, name, strlen(name) + 1);
    return m;
}

// A lookup of name in directory dir.
inline std::vector<uint8_t> RawLookupRequest(uint64_t dir, const char *name)
{
    VopLookupH_t q = {dir, 5u, 0u};
    return RawNamedRequest(VOP_LOOKUP, VopLookupHFields, q, VOP_LOOKUP_H_SIZE, name);
}

// A removal of the file name in directory dir (version 1: no node named).
inline std::vector<uint8_t> RawRemoveRequest(uint64_t dir, const char *name)
{
    VopRemoveH_t q = {};
    q.parent_cookie = dir;
    q.version = 1;
    return RawNamedRequest(VOP_REMOVE, VopRemoveHFields, q, VOP_REMOVE_H_SIZE, name);
}

// An open of the file cookie for writing.
inline std::vector<uint8_t> RawOpenForWriteRequest(uint64_t cookie)
{
    VopOpenH_t q = {};
    q.file_cookie = cookie;
    q.flags = 0x1;
    return RawNodeRequest(VOP_OPEN, VopOpenHFields, q, VOP_OPEN_H_SIZE);
}

// A close of the file cookie.
inline std::vector<uint8_t> RawCloseRequest(uint64_t cookie)
{
    VopCloseH_t q = {};
    q.file_cookie = cookie;
    return RawNodeRequest(VOP_CLOSE, VopCloseV2HFields, q, VOP_CLOSE_H_SIZE);
}
