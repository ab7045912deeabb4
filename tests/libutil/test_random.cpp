#include "libutil/zrrandom.h"

#include <gtest/gtest.h>

#include <random>

// The generator is process-wide; each test seeds it explicitly except the
// first-use test, which must run before any other seeding in this program.
TEST(Mt19937, DrawsBeforeSeedingUseTheDefaultSeed)
{
    std::mt19937 ref;  // default seed 5489
    for (int i = 0; i < 9999; i++)
        ASSERT_EQ(genrand_int32(), ref()) << i;
    EXPECT_EQ(genrand_int32(), 4123659995u);  // the 10000th value
}

TEST(Mt19937, MatchesTheStandardEngineForSeeds)
{
    for (uint32_t seed : {0u, 1u, 5489u, 19650218u, 0xFFFFFFFFu}) {
        init_genrand(seed);
        std::mt19937 ref(seed);
        for (int i = 0; i < 1500; i++)
            ASSERT_EQ(genrand_int32(), ref()) << "seed " << seed << " draw " << i;
    }
}

TEST(Mt19937, ArraySeedingReference)
{
    const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    init_by_array(key, 4);
    const uint32_t first[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    for (uint32_t v : first)
        EXPECT_EQ(genrand_int32(), v);
    // The reference listing continues after 1000 integers with genrand_real2.
    for (int i = 5; i < 1000; i++)
        genrand_int32();
    EXPECT_NEAR(genrand_real2(), 0.76275443, 1e-8);
    EXPECT_NEAR(genrand_real2(), 0.99000644, 1e-8);
}

TEST(Mt19937, DerivedForms)
{
    init_genrand(42);
    std::mt19937 ref(42);
    EXPECT_EQ(genrand_int31(), (int32_t)(ref() >> 1));
    EXPECT_EQ(genrand_real1(), ref() * (1.0 / 4294967295.0));
    EXPECT_EQ(genrand_real2(), ref() * (1.0 / 4294967296.0));
    EXPECT_EQ(genrand_real3(), (ref() + 0.5) * (1.0 / 4294967296.0));
    uint32_t a = ref() >> 5, b = ref() >> 6;
    EXPECT_EQ(genrand_res53(), (a * 67108864.0 + b) * (1.0 / 9007199254740992.0));
    for (int i = 0; i < 10000; i++) {
        double r3 = genrand_real3();
        ASSERT_GT(r3, 0.0);
        ASSERT_LT(r3, 1.0);
        double r53 = genrand_res53();
        ASSERT_GE(r53, 0.0);
        ASSERT_LT(r53, 1.0);
    }
}
