// MT19937 pseudo-random numbers (the 2002 reference with init_genrand and
// init_by_array). One process-wide state, used by one thread at a time.
#pragma once
#include <cstdint>

void init_genrand(uint32_t s);
void init_by_array(const uint32_t init_key[], int key_length);
uint32_t genrand_int32(void);  // [0, 2^32 - 1]
int32_t genrand_int31(void);   // [0, 2^31 - 1]
double genrand_real1(void);    // [0, 1]
double genrand_real2(void);    // [0, 1)
double genrand_real3(void);    // (0, 1)
double genrand_res53(void);    // [0, 1), 53-bit resolution
