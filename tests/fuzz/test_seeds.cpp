// Every fuzz target's seed corpus, replayed through the target's body under
// the sanitizers: each seed must reach what it was built for (a seed that
// stops at a size check would leave the fuzzer starting from nothing), and
// every record that decodes must come back the same through its encoder.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <string>
#include "fuzz/seeds.h"

namespace {
// The harness must not meet a secret of this host: a private configuration
// directory, fixed before anything reads it.
const bool conf_dir_private = [] {
    static char dir[] = "/tmp/qvfuzzseeds.XXXXXX";
    if (mkdtemp(dir))
        setenv("ZRFSCONF", dir, 1);
    return true;
}();
}  // namespace

#ifdef FUZZ_SEEDS_KERN
#define SEED_SUITE FuzzKernSeeds
#else
#define SEED_SUITE FuzzSeeds
#endif

TEST(SEED_SUITE, EachSeedReachesWhatItWasBuiltFor)
{
    ASSERT_TRUE(conf_dir_private);
#ifdef FUZZ_SEEDS_KERN
    // The kernel client's targets, in this program of their own.
    const std::vector<FuzzTarget> &targets = FuzzKernTargets();
#else
    const std::vector<FuzzTarget> &targets = FuzzTargets();
#endif
    for (const FuzzTarget &t : targets) {
        std::vector<FuzzSeed> seeds = t.seeds();
        EXPECT_FALSE(seeds.empty()) << t.name;
        for (const FuzzSeed &s : seeds) {
            SCOPED_TRACE(std::string(t.name) + "/" + s.name);
            int got = t.run(s.bytes.data(), s.bytes.size());
            if (s.expect != INT_MIN) {
                EXPECT_EQ(got, s.expect);
            }
        }
    }
}
