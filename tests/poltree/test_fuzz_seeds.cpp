// The report and data-tag check fuzz bodies over their seeds and over every
// cut and one-byte change of each seed: no crash, no read past what was
// answered (the sanitizers judge), and the check's own invariant holds.
#include <gtest/gtest.h>
#include "fuzz/harness_poltree.h"

namespace {

TEST(PolTreeFuzzSeeds, SeedsCutsAndFlips)
{
    for (auto &[target, seed] : PolTreeFuzzSeeds()) {
        ASSERT_EQ(0, PolTreeFuzzBody(target, seed.data(), seed.size())) << target;
        for (size_t cut = 0; cut < seed.size(); cut++) {
            std::vector<uint8_t> b(seed.begin(), seed.begin() + static_cast<long>(cut));
            ASSERT_EQ(0, PolTreeFuzzBody(target, b.data(), b.size())) << target << " cut " << cut;
        }
        for (size_t i = 0; i < seed.size(); i++)
            for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{0x04}, uint8_t{0x80}}) {
                auto b = seed;
                b[i] = v;
                ASSERT_EQ(0, PolTreeFuzzBody(target, b.data(), b.size())) << target << " byte " << i;
            }
    }
}

}  // namespace
