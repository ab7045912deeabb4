// Zone allocate/free against malloc/free of the same sizes, 1 to 16 threads.
// Each iteration runs a batch through the zone and the same batch through
// malloc, alternating which goes first, and reports both rates and their
// ratio (zone / malloc; >= 1 means the zone is cheaper).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemalloc.h"

namespace {

constexpr int kBatch = 64;

void init_zones()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (zrZoneInit() != ZR_OK)
            abort();
    });
}

double zone_batch(int zone, uint32_t size)
{
    void *held[kBatch];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++)
        held[i] = zrZoneAlloc(size, ALLOC_NORM, zone);
    benchmark::DoNotOptimize(held);
    for (int i = 0; i < kBatch; i++)
        zrZoneFree(held[i], size, zone);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double malloc_batch(uint32_t size)
{
    void *held[kBatch];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++)
        held[i] = malloc(size);
    benchmark::DoNotOptimize(held);
    for (int i = 0; i < kBatch; i++)
        free(held[i]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State &state, int zone, uint32_t size)
{
    init_zones();
    double zt = 0, mt = 0;
    bool zone_first = (state.thread_index() & 1) == 0;
    for (auto _ : state) {
        if (zone_first) {
            zt += zone_batch(zone, size);
            mt += malloc_batch(size);
        } else {
            mt += malloc_batch(size);
            zt += zone_batch(zone, size);
        }
        zone_first = !zone_first;
    }
    double ops = static_cast<double>(state.iterations()) * kBatch;
    // Per-thread rates, averaged over threads.
    state.counters["zone_Mops"] = benchmark::Counter(ops / zt / 1e6, benchmark::Counter::kAvgThreads);
    state.counters["malloc_Mops"] = benchmark::Counter(ops / mt / 1e6, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(mt / zt, benchmark::Counter::kAvgThreads);
}

void BM_CacheZone256(benchmark::State &state) { run(state, FsmReqZone, 256); }
void BM_ChunkZone512(benchmark::State &state) { run(state, nozoneSmall, 512); }
void BM_RawZone1024(benchmark::State &state) { run(state, rawZone, 1024); }

BENCHMARK(BM_CacheZone256)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ChunkZone512)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_RawZone1024)->ThreadRange(1, 16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
