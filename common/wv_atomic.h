// Atomic counters shared by the kernel client and user-space libraries.
// Read-modify-write operations are single indivisible operations with full
// ordering; get and set are plain aligned accesses and order nothing beyond
// the access itself.
#pragma once
#include <cstdint>
#include "common/zrbuild.h"

typedef struct {
    volatile int32_t wvatomicf_value;
} wv_atomic32_t;
typedef struct {
    volatile int64_t wvatomicf_value;
} wv_atomic64_t;
typedef wv_atomic32_t *p_atomic32_t;
typedef wv_atomic64_t *p_atomic64_t;

ZR_COMMON_NS_BEGIN

void wv_atomic_initialise32(p_atomic32_t p, int32_t value);
void wv_atomic_set32(p_atomic32_t p, int32_t value);
void wv_atomic_finalise32(p_atomic32_t p);
int32_t wv_atomic_get32(p_atomic32_t p);
void wv_atomic_add32(p_atomic32_t p, int32_t increment);
int32_t wv_atomic_add_and_fetch32(p_atomic32_t p, int32_t increment);
void wv_atomic_decrement32(p_atomic32_t p);
int32_t wv_atomic_decrement_and_fetch32(p_atomic32_t p);

void wv_atomic_initialise64(p_atomic64_t p, int64_t value);
void wv_atomic_set64(p_atomic64_t p, int64_t value);
void wv_atomic_finalise64(p_atomic64_t p);
int64_t wv_atomic_get64(p_atomic64_t p);
void wv_atomic_add64(p_atomic64_t p, int64_t increment);
int64_t wv_atomic_add_and_fetch64(p_atomic64_t p, int64_t increment);
void wv_atomic_decrement64(p_atomic64_t p);
int64_t wv_atomic_decrement_and_fetch64(p_atomic64_t p);

// Native width (64 bits on this platform).
void wv_atomic_initialise_native(p_atomic64_t p, int64_t value);
int64_t wv_atomic_get_native(p_atomic64_t p);
void wv_atomic_add_native(p_atomic64_t p, int64_t increment);
void wv_atomic_sub_native(p_atomic64_t p, int64_t decrement);

ZR_COMMON_NS_END
