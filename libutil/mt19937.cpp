// MT19937 of Matsumoto and Nishimura: period 2^19937 - 1.
#include "libutil/zrrandom.h"

namespace {

// Produces pseudo-random numbers from one block of 624 state words that the whole process shares
// without a lock, so calls must not overlap. init_genrand or init_by_array fills the state and
// must run before the first draw when a chosen sequence is wanted. genrand_int32 renews the block
// once it is used up and hands out one word per call; the other genrand functions scale its
// result.
constexpr int N = 624;
constexpr int M = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

// Process-wide by design: callers share one sequence.
uint32_t mt[N];
int mti = N + 1;  // N + 1: never seeded

}  // namespace

void init_genrand(uint32_t s)
{
    mt[0] = s;
    // Adding mti keeps a seed of 0 from giving an all-zero state.
    for (mti = 1; mti < N; mti++)
        mt[mti] = 1812433253u * (mt[mti - 1] ^ (mt[mti - 1] >> 30)) + (uint32_t)mti;
}

void init_by_array(const uint32_t init_key[], int key_length)
{
    init_genrand(19650218u);
    if (key_length < 1)
        return;  // the reference divides by the length; nothing to mix in
    int i = 1, j = 0;
    // Runs for the longer of state and key, so a long key is used in full; a 3-word key is gone
    // through 208 times.
    for (int k = (N > key_length ? N : key_length); k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + init_key[j] + (uint32_t)j;
        i++;
        j++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= key_length)
            j = 0;
    }
    for (int k = N - 1; k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - (uint32_t)i;
        i++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;  // non-zero initial array
}

uint32_t genrand_int32(void)
{
    static const uint32_t mag01[2] = {0u, kMatrixA};
    uint32_t y;
    if (mti >= N) {
        if (mti == N + 1)
            init_genrand(5489u);
        int kk;
        for (kk = 0; kk < N - M; kk++) {
            y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
            mt[kk] = mt[kk + M] ^ (y >> 1) ^ mag01[y & 1u];
        }
        // From here kk + M would pass the end, so the index wraps to words already renewed in this
        // pass.
        for (; kk < N - 1; kk++) {
            y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
            mt[kk] = mt[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 1u];
        }
        y = (mt[N - 1] & kUpperMask) | (mt[0] & kLowerMask);
        mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ mag01[y & 1u];
        mti = 0;
    }
    y = mt[mti++];
    // These steps change the output, not the stored word, which the next renewal needs as it is.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= (y >> 18);
    return y;
}

int32_t genrand_int31(void) { return (int32_t)(genrand_int32() >> 1); }

double genrand_real1(void) { return genrand_int32() * (1.0 / 4294967295.0); }

double genrand_real2(void) { return genrand_int32() * (1.0 / 4294967296.0); }

double genrand_real3(void) { return ((double)genrand_int32() + 0.5) * (1.0 / 4294967296.0); }

double genrand_res53(void)
{
    // 27 and 26 bits from two draws join into a 53-bit fraction, the precision of a double.
    uint32_t a = genrand_int32() >> 5, b = genrand_int32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}
