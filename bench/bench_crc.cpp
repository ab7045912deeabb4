// CRC-32C throughput of the instruction path and the table path, each beside
// a memcpy of the same buffer measured in the same iteration.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/zrcrc.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

uint32_t TableCrc(uint32_t crc, const void *p, size_t len)
{
    int saved = cpu_has_hw_crc32c;
    cpu_has_hw_crc32c = 0;
    uint32_t r = calculate_crc32c(crc, p, len);
    cpu_has_hw_crc32c = saved;
    return r;
}

// One iteration times memcpy, the instruction path and the table path in
// turn over the same buffer (small buffers repeated so each timing spans
// tens of microseconds); the reported time is the instruction path's.
void BM_Crc32c(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0);
    const int reps = (int)std::max<size_t>(1, (256 * 1024) / size);
    std::vector<unsigned char> src(size), dst(size);
    for (size_t i = 0; i < size; i++)
        src[i] = (unsigned char)(i * 131 + 7);
    memset(dst.data(), 0, size);
    const bool hw = hw_crc32c_enabled() != 0;

    double tMemcpy = 0, tHw = 0, tTable = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int r = 0; r < reps; r++) {
            memcpy(dst.data(), src.data(), size);
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        uint32_t c = 0xFFFFFFFFu;
        if (hw)
            for (int r = 0; r < reps; r++)
                benchmark::DoNotOptimize(c = hwcrc32c(c, src.data(), size));
        auto t2 = Clock::now();
        for (int r = 0; r < reps; r++)
            benchmark::DoNotOptimize(c = TableCrc(c, src.data(), size));
        auto t3 = Clock::now();
        tMemcpy += Seconds(t0, t1);
        tHw += Seconds(t1, t2);
        tTable += Seconds(t2, t3);
        state.SetIterationTime(hw ? Seconds(t1, t2) : Seconds(t2, t3));
    }
    const double bytes = (double)size * reps * (double)state.iterations();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["memcpy_GBps"] = bytes / tMemcpy / 1e9;
    state.counters["table_GBps"] = bytes / tTable / 1e9;
    if (hw) {
        state.counters["hw_GBps"] = bytes / tHw / 1e9;
        state.counters["hw_vs_memcpy"] = tMemcpy / tHw;     // target >= 0.33
        state.counters["table_vs_hw"] = tHw / tTable;
    }
    state.SetLabel(hw ? "instruction path" : "no instruction: table path only");
}

}  // namespace

BENCHMARK(BM_Crc32c)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->UseManualTime();

BENCHMARK_MAIN();
