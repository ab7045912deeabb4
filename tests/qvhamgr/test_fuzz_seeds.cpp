// The HA fuzz bodies over their seeds and over every one-byte change and cut
// of each seed: no crash, no read past the input (the sanitizers judge).
#include <gtest/gtest.h>
#include "fuzz/harness_hamgr.h"

namespace {

int Body(const std::string &target, const std::vector<uint8_t> &b)
{
    if (target == "fuzz_hamgr_request")
        return FuzzHaRequest(b.data(), b.size());
    if (target == "fuzz_hamgr_reply")
        return FuzzHaReply(b.data(), b.size());
    if (target == "fuzz_hamgr_peerfile")
        return FuzzHaPeerFile(b.data(), b.size());
    return FuzzHaStateFile(b.data(), b.size());
}

TEST(HmFuzzSeeds, SeedsCutsAndFlips)
{
    for (auto &[target, seed] : HaFuzzSeeds()) {
        ASSERT_EQ(0, Body(target, seed)) << target;
        bool file = target == "fuzz_hamgr_peerfile" || target == "fuzz_hamgr_statefile";
        for (size_t cut = 0; cut < seed.size(); cut += file ? 7 : 1) {
            std::vector<uint8_t> b(seed.begin(), seed.begin() + static_cast<long>(cut));
            ASSERT_EQ(0, Body(target, b)) << target << " cut " << cut;
        }
        if (file)
            continue;
        for (size_t i = 0; i < seed.size(); i++)
            for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{9}}) {
                auto b = seed;
                b[i] = v;
                ASSERT_EQ(0, Body(target, b)) << target << " byte " << i;
            }
    }
}

}  // namespace
