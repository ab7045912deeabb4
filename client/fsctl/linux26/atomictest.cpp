// Self-test of the atomic counters, run by the control device: each step
// changes the counter and checks the value it must then have.
#include "client/fsctl/linux26/zrfsctl.h"

#include "common/wv_atomic.h"

namespace {

// Runs two tables of steps, one against a 32-bit counter and one against a 64-bit counter, and
// compares what each step yields with a fixed number. The steps of a table share one counter, so a
// step starts from the value the step before it left, and rows cannot be moved or dropped without
// new expected values. The first wrong value ends the test, and its text goes into the caller's
// buffer, which must hold kErrLen bytes.
constexpr size_t kErrLen = 256;

struct Step32 {
    const char *name;
    int32_t (*op)(wv_atomic32_t *);
    int32_t expect;
};
struct Step64 {
    const char *name;
    int64_t (*op)(wv_atomic64_t *);
    int64_t expect;
};

// The chain runs 999, 1234, 1234 + 256 = 1490, 1490 + 256 = 1746, then 1745 and 1744. The first
// row must stay first, because atomic_test declares the counter without a value.
const Step32 kSteps32[] = {
    {"initialize32", [](wv_atomic32_t *a) { wv_atomic_initialise32(a, 999); return wv_atomic_get32(a); }, 999},
    {"set32", [](wv_atomic32_t *a) { wv_atomic_set32(a, 1234); return wv_atomic_get32(a); }, 1234},
    {"add32", [](wv_atomic32_t *a) { wv_atomic_add32(a, 256); return wv_atomic_get32(a); }, 1490},
    {"wv_atomic_add_and_fetch32", [](wv_atomic32_t *a) { return wv_atomic_add_and_fetch32(a, 256); }, 1746},
    {"wv_atomic_decrement32", [](wv_atomic32_t *a) { wv_atomic_decrement32(a); return wv_atomic_get32(a); }, 1745},
    {"wv_atomic_decrement_and_fetch32", [](wv_atomic32_t *a) { return wv_atomic_decrement_and_fetch32(a); }, 1744},
};

// These values have bit 32 set, so an operation that kept just the low 32 bits would show up:
// 0x1000004D1 would come back as 0x4D1.
const Step64 kSteps64[] = {
    {"initialize64", [](wv_atomic64_t *a) { wv_atomic_initialise64(a, 0x1000003E6ll); return wv_atomic_get64(a); },
     0x1000003E6ll},
    {"set64", [](wv_atomic64_t *a) { wv_atomic_set64(a, 0x1000004D1ll); return wv_atomic_get64(a); }, 0x1000004D1ll},
    {"add64", [](wv_atomic64_t *a) { wv_atomic_add64(a, 256); return wv_atomic_get64(a); }, 0x1000005D1ll},
    {"wv_atomic_add_and_fetch64", [](wv_atomic64_t *a) { return wv_atomic_add_and_fetch64(a, 256); }, 0x1000006D1ll},
    {"wv_atomic_decrement64", [](wv_atomic64_t *a) { wv_atomic_decrement64(a); return wv_atomic_get64(a); },
     0x1000006D0ll},
    {"wv_atomic_decrement_and_fetch64", [](wv_atomic64_t *a) { return wv_atomic_decrement_and_fetch64(a); },
     0x1000006CFll},
};

} // namespace

int atomic_test(char *error_str)
{
    error_str[0] = '\0';
    wv_atomic32_t a32;
    for (const Step32 &s : kSteps32) {
        int32_t got = s.op(&a32);
        if (got != s.expect) {
            linuxif_snprintf(error_str, kErrLen, "wv_atomic_test: %s test failed, expected %d got %d", s.name, s.expect,
                             got);
            return -1;
        }
    }
    wv_atomic64_t a64;
    for (const Step64 &s : kSteps64) {
        int64_t got = s.op(&a64);
        if (got != s.expect) {
            linuxif_snprintf(error_str, kErrLen, "wv_atomic_test: %s test failed, expected %lld got %lld", s.name,
                             static_cast<long long>(s.expect), static_cast<long long>(got));
            return -1;
        }
    }
    return 0;
}
