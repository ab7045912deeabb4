// The per-file data-management target's seeds replayed through its body on
// the mount it sets up: each seed must reach what it was built for; then
// random requests from the seeds, mutated, must keep the target's checks.
#include <gtest/gtest.h>
#include <climits>
#include <random>
#include <string>
#include "fuzz/harness_dmfile.h"

TEST(FuzzDmFileSeeds, EachSeedReachesWhatItWasBuiltFor)
{
    ASSERT_TRUE(FuzzDmigFileBegin());
    std::vector<FuzzSeed> all;
    for (const FuzzTarget &t : FuzzDmFileTargets()) {
        std::vector<FuzzSeed> seeds = t.seeds();
        EXPECT_FALSE(seeds.empty()) << t.name;
        for (const FuzzSeed &s : seeds) {
            SCOPED_TRACE(std::string(t.name) + "/" + s.name);
            EXPECT_EQ(t.run(s.bytes.data(), s.bytes.size()), s.expect);
            all.push_back(s);
        }
    }
    // A fixed sequence of mutations: a few bytes of a seed changed, its
    // length cut or grown. A broken check stops the program.
    std::mt19937 rng(56);
    for (int i = 0; i < 2000 && !all.empty(); i++) {
        std::vector<uint8_t> b = all[rng() % all.size()].bytes;
        size_t n = b.size() + rng() % 64;
        b.resize(std::max<size_t>(4, n > 32 ? n - 32 : 0));
        for (int k = rng() % 6; k >= 0; k--)
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        (void)FuzzDmFileTargets()[0].run(b.data(), b.size());
    }
    FuzzDmigFileEnd();
}
