// Fixed-offset field access of the label code through the shared byte codec.
// The callers have checked that the whole field lies in the image (the
// reader against its buffer length, the builders against their fixed-size
// images); each access is still bounded to the field's own bytes.
#pragma once
#include <cstdint>
#include "include/bytecodec.h"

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
}  // namespace lblbytes
