// Per-CPU counters: threads count without a shared atomic step, more
// threads than slots share one, and threads that end hand their slots to
// new ones; the sum is exact throughout.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include "client/linuxif/linuxif.h"

namespace {

TEST(PcpuCounter, SumIsExactWhateverTheThreadsAndTheirTurnover)
{
    struct Case {
        const char *what;
        int threads;    // at once
        int waves;      // one after another, each ending before the next
        int adds;       // per thread
    };
    const Case cases[] = {
        {"a few threads", 4, 1, 20000},
        {"more threads than slots", LINUXIF_PCPU_SLOTS + 8, 1, 2000},
        {"slots handed on as threads end", 6, 5, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto ctr = std::make_unique<linuxif_pcpu_counter_t>();
        *ctr = {};
        uint64_t want = 0;
        for (int w = 0; w < c.waves; w++) {
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> seen_max{0};
            // A reader sums while the counts go on: never more than the
            // counts made, never going back.
            std::thread reader([&] {
                uint64_t last = 0;
                while (!stop.load()) {
                    uint64_t s = linuxif_pcpu_sum(ctr.get());
                    EXPECT_GE(s, last);
                    last = s;
                }
                seen_max = last;
            });
            std::vector<std::thread> ts;
            for (int t = 0; t < c.threads; t++)
                ts.emplace_back([&, t] {
                    for (int i = 0; i < c.adds; i++)
                        linuxif_pcpu_add(ctr.get(), uint64_t(t % 3) + 1);
                });
            for (auto &t : ts)
                t.join();
            stop = true;
            reader.join();
            for (int t = 0; t < c.threads; t++)
                want += uint64_t(c.adds) * (uint64_t(t % 3) + 1);
            EXPECT_LE(seen_max.load(), want);
            EXPECT_EQ(linuxif_pcpu_sum(ctr.get()), want) << "wave " << w;
        }
    }
}

} // namespace
