// CRC-32 (IEEE 802.3) and CRC-32C (Castagnoli) for the on-disk formats.
// Also compiled into the kernel client (ZR_KERNEL_BUILD): table-driven only,
// no exceptions, no standard containers.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/zrbuild.h"

ZR_COMMON_NS_BEGIN

// 1 once the start-up probe found the processor's CRC-32C instruction and it
// agreed with the tables; never set in the kernel build.
extern int cpu_has_hw_crc32c;

// Standard CRC-32: preset all ones, final inversion. 0 when len < 1.
uint32_t Crc32(const void *buf, long len);

// Bare CRC-32C register update: no preset, no final inversion (callers choose).
// 0 when len is 0 or buf is null. Uses the instruction when it was verified.
uint32_t calculate_crc32c(uint32_t crc, const void *buf, size_t len);

// The same update through the SSE4.2 crc32 instruction; call it only when the
// processor has SSE4.2. Not present in the kernel build.
#ifndef ZR_KERNEL_BUILD
uint32_t hwcrc32c(uint32_t crc, const void *buf, size_t len);
#endif

int hw_crc32c_enabled(void);

ZR_COMMON_NS_END
