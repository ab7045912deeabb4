// Zone allocate/free against malloc/free of the same sizes, 1, 2, 4 and 8
// threads (no more than this machine's processors). Every thread takes a
// batch of 64 elements and gives them back, over and over; each contender
// runs alone in its round (see bench_common.h). The client library is the
// kernel-flag build. Targets: x_malloc at least 1 for cache zones, at least
// 0.5 for chunk zones.
#include <cstdlib>
#include <mutex>
#include "bench/bench_common.h"
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemalloc.h"

namespace {

constexpr int kBatch = 64;
constexpr int kOpsPerRound = 1 << 18;     // allocations (and as many frees)

void init_zones()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (zrZoneInit() != ZR_OK)
            abort();
    });
}

template <typename Alloc, typename Free>
double round(int threads, Alloc a, Free f)
{
    int batches = kOpsPerRound / kBatch / threads;
    return qvbench::run_threads(
        threads, [](int) { (void)linuxif_current(); },
        [&](int) {
            void *held[kBatch];
            for (int b = 0; b < batches; b++) {
                for (int i = 0; i < kBatch; i++)
                    held[i] = a();
                benchmark::DoNotOptimize(held);
                for (int i = 0; i < kBatch; i++)
                    f(held[i]);
            }
        });
}

void run(benchmark::State &state, int zone, uint32_t size)
{
    init_zones();
    int threads = static_cast<int>(state.range(0));
    qvbench::compare(
        state, kOpsPerRound, 7,
        {{"zone", [&] {
              return round(
                  threads, [&] { return zrZoneAlloc(size, ALLOC_NORM, zone); },
                  [&](void *p) { zrZoneFree(p, size, zone); });
          }},
         {"malloc", [&] { return round(threads, [&] { return malloc(size); }, [](void *p) { free(p); }); }}});
}

void BM_CacheZone256(benchmark::State &state) { run(state, FsmReqZone, 256); }
void BM_ChunkZone512(benchmark::State &state) { run(state, nozoneSmall, 512); }
void BM_RawZone1024(benchmark::State &state) { run(state, rawZone, 1024); }

BENCHMARK(BM_CacheZone256)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ChunkZone512)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawZone1024)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
