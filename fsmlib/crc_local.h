// CRC-32 of the runtime library, as the label code calls it.
// TODO(merge): include "libutil/zrcrc.h" once the checksums land, and drop
// this header and fsmlib/standin/crc32_weak.cpp.
#pragma once
#include <cstdint>

// Standard CRC-32 (IEEE 802.3): preset all ones, final inversion. 0 when len < 1.
uint32_t Crc32(const void *buf, long len);
