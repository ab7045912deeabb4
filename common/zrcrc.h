// CRC-32 (IEEE 802.3) and CRC-32C (Castagnoli) for the on-disk formats.
// Also compiled into the kernel client (ZR_KERNEL_BUILD): table-driven only,
// no exceptions, no standard containers. User space hands the work to ISA-L
// (vectorised for the processor it runs on) once a start-up check has shown
// that it gives the tables' results; the tables remain the fallback.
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

// The implementations behind the two checksums, one by one, so tests and
// benchmarks can hold them side by side. Each is the bare register update
// (no preset, no final inversion; len 0 leaves the register as it is):
// Crc32(buf, len) is crc32_sliced(0xFFFFFFFF, buf, len) ^ 0xFFFFFFFF.
// Slicing-by-8 over the tables, in both builds:
uint32_t crc32_sliced(uint32_t reg, const void *buf, size_t len);
uint32_t crc32c_sliced(uint32_t reg, const void *buf, size_t len);

#ifndef ZR_KERNEL_BUILD
// 1 when the build has ISA-L and its start-up check agreed with the tables;
// only then do the checksums use it. The two updates below call the library
// whenever the build has it (and are the tables otherwise).
int isal_crc_enabled(void);
uint32_t isal_crc32(uint32_t reg, const void *buf, size_t len);
uint32_t isal_crc32c(uint32_t reg, const void *buf, size_t len);
#endif

ZR_COMMON_NS_END
