// Fixed-offset field access of the label code through the shared byte codec.
// The callers have checked that the whole field lies in the image (the
// reader against its buffer length, the builders against their fixed-size
// images); each access is still bounded to the field's own bytes.
#pragma once
#include <cstdint>
#include "include/bytecodec.h"
#include "common/zrlabel.h"

namespace lblbytes {
inline uint32_t get16(const uint8_t *p) { return ZrByteReader(p, 2).be16(); }
inline uint32_t get32(const uint8_t *p) { return ZrByteReader(p, 4).be32(); }
inline uint64_t get64(const uint8_t *p) { return ZrByteReader(p, 8).be64(); }
inline uint32_t getle16(const uint8_t *p) { return ZrByteReader(p, 2).le16(); }
inline uint32_t getle32(const uint8_t *p) { return ZrByteReader(p, 4).le32(); }
inline uint64_t getle64(const uint8_t *p) { return ZrByteReader(p, 8).le64(); }
inline void put16(uint8_t *p, uint32_t v) { ZrByteWriter(p, 2).be16((uint16_t)v); }
inline void put32(uint8_t *p, uint32_t v) { ZrByteWriter(p, 4).be32(v); }
inline void putle16(uint8_t *p, uint32_t v) { ZrByteWriter(p, 2).le16((uint16_t)v); }
inline void putle32(uint8_t *p, uint32_t v) { ZrByteWriter(p, 4).le32(v); }
inline void putle64(uint8_t *p, uint64_t v) { ZrByteWriter(p, 8).le64(v); }

// Whether [off, off + len) lies within buflen, without overflow.
inline bool within(uint64_t off, uint64_t len, uint64_t buflen) { return off <= buflen && len <= buflen - off; }
// Whether a whole label record lies at off and its word sum is 0.
inline bool record_ok(const uint8_t *buffer, uint64_t buflen, uint64_t off)
{
    return within(off, ZRFSLABEL_SIZE, buflen) && do_sum(buffer + off, ZRFSLABEL_SIZE) == 0;
}
}  // namespace lblbytes
