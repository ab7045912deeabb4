// A time as the file system keeps it: seconds and nanoseconds, two 32-bit
// fields. Shared by the kernel client's node record and the per-file request
// records that carry times.
#pragma once
#include <cstdint>

typedef struct {
    uint32_t tv_sec;
    uint32_t tv_nsec;
} tmspec_t;
static_assert(sizeof(tmspec_t) == 8, "tmspec_t");
