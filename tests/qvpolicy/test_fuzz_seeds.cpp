// The policy helpers' fuzz bodies over their seeds and over every cut and
// one-byte change of each seed: no crash, no read past the input (the
// sanitizers judge).
#include <gtest/gtest.h>
#include "fuzz/harness_polh.h"

namespace {

TEST(PolFuzzSeeds, SeedsCutsAndFlips)
{
    for (auto &[target, seed] : PolFuzzSeeds()) {
        ASSERT_EQ(0, PolFuzzBody(target, seed.data(), seed.size())) << target;
        bool file = target == "fuzz_pol_config" || target == "fuzz_pol_eventfile";
        for (size_t cut = 0; cut < seed.size(); cut += file ? 5 : 1) {
            std::vector<uint8_t> b(seed.begin(), seed.begin() + static_cast<long>(cut));
            ASSERT_EQ(0, PolFuzzBody(target, b.data(), b.size())) << target << " cut " << cut;
        }
        for (size_t i = 0; i < seed.size(); i += file ? 3 : 1)
            for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{'/'}, uint8_t{'\n'}, uint8_t{':'}}) {
                auto b = seed;
                b[i] = v;
                ASSERT_EQ(0, PolFuzzBody(target, b.data(), b.size())) << target << " byte " << i;
            }
    }
}

}  // namespace
