// Big-endian field access for SCSI replies and CDBs. Callers check that the
// field lies inside the bytes received before reading it.
// TODO(merge): replace with the shared codec in include/bytecodec.h.
#pragma once
#include <cstdint>

namespace fsm_be {
inline uint32_t get16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t get24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
inline uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }
inline void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}
inline void put64(uint8_t *p, uint64_t v) { put32(p, (uint32_t)(v >> 32)); put32(p + 4, (uint32_t)v); }
// Little-endian, for the MD superblock and the GPT form of the volume label.
inline uint32_t getle16(const uint8_t *p) { return (uint32_t)p[1] << 8 | p[0]; }
inline uint32_t getle32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
inline uint64_t getle64(const uint8_t *p) { return (uint64_t)getle32(p + 4) << 32 | getle32(p); }
inline void putle16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void putle32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
inline void putle64(uint8_t *p, uint64_t v) { putle32(p, (uint32_t)v); putle32(p + 4, (uint32_t)(v >> 32)); }
}  // namespace fsm_be
