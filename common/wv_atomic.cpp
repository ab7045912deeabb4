// Atomic counters. Plain loads and stores go through the relaxed atomic
// builtins: on x86-64 they are the same aligned moves, and the race checker
// then sees them as the atomic accesses they are meant to be.
#include "common/wv_atomic.h"

namespace {
// The value is read in one piece, but a caller that needs other memory to be visible with it must
// order that itself.
template <typename T> T ld(volatile T *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
template <typename T> void st(volatile T *v, T x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
// Returns the value after the addition; overflow wraps around. The add and decrement functions
// below all go through here and differ in whether they pass the result on.
template <typename T> T addf(volatile T *v, T x) { return __atomic_add_fetch(v, x, __ATOMIC_SEQ_CST); }
} // namespace

ZR_COMMON_NS_BEGIN

void wv_atomic_initialise32(p_atomic32_t p, int32_t value) { st(&p->wvatomicf_value, value); }
// The store ignores the old value, so an addition made by another thread just before it is lost.
void wv_atomic_set32(p_atomic32_t p, int32_t value) { st(&p->wvatomicf_value, value); }
// Nothing to release: the counter is a plain integer inside the caller's record.
void wv_atomic_finalise32(p_atomic32_t) {}
int32_t wv_atomic_get32(p_atomic32_t p) { return ld(&p->wvatomicf_value); }
void wv_atomic_add32(p_atomic32_t p, int32_t increment) { (void)addf(&p->wvatomicf_value, increment); }
int32_t wv_atomic_add_and_fetch32(p_atomic32_t p, int32_t increment) { return addf(&p->wvatomicf_value, increment); }
void wv_atomic_decrement32(p_atomic32_t p) { (void)addf(&p->wvatomicf_value, int32_t{-1}); }
// The result belongs to this call's own decrement: when two threads take a count of 2 down, one
// gets 1 and the other 0. Reading with wv_atomic_get32 after wv_atomic_decrement32 could show 0 to
// both.
int32_t wv_atomic_decrement_and_fetch32(p_atomic32_t p) { return addf(&p->wvatomicf_value, int32_t{-1}); }

void wv_atomic_initialise64(p_atomic64_t p, int64_t value) { st(&p->wvatomicf_value, value); }
void wv_atomic_set64(p_atomic64_t p, int64_t value) { st(&p->wvatomicf_value, value); }
void wv_atomic_finalise64(p_atomic64_t) {}
int64_t wv_atomic_get64(p_atomic64_t p) { return ld(&p->wvatomicf_value); }
void wv_atomic_add64(p_atomic64_t p, int64_t increment) { (void)addf(&p->wvatomicf_value, increment); }
int64_t wv_atomic_add_and_fetch64(p_atomic64_t p, int64_t increment) { return addf(&p->wvatomicf_value, increment); }
void wv_atomic_decrement64(p_atomic64_t p) { (void)addf(&p->wvatomicf_value, int64_t{-1}); }
int64_t wv_atomic_decrement_and_fetch64(p_atomic64_t p) { return addf(&p->wvatomicf_value, int64_t{-1}); }

// The native functions work on the same record as the 64-bit ones, so both kinds can be used on
// one counter.
void wv_atomic_initialise_native(p_atomic64_t p, int64_t value) { st(&p->wvatomicf_value, value); }
int64_t wv_atomic_get_native(p_atomic64_t p) { return ld(&p->wvatomicf_value); }
void wv_atomic_add_native(p_atomic64_t p, int64_t increment) { (void)addf(&p->wvatomicf_value, increment); }
// Unsigned arithmetic: subtracting INT64_MIN must not overflow.
void wv_atomic_sub_native(p_atomic64_t p, int64_t decrement)
{
    (void)addf(&p->wvatomicf_value, static_cast<int64_t>(0 - static_cast<uint64_t>(decrement)));
}

ZR_COMMON_NS_END
