// Reader/writer lock against pthread_rwlock under the same mix, in the same
// run. Uncontended: one thread acquires and releases (read, write). Contended:
// every thread of the run works on one shared lock, one write in eight. Each
// iteration runs a batch through our lock and the same batch through
// pthread_rwlock, alternating which goes first; "ratio" is our time over
// pthread's (target: within 2 uncontended).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <chrono>
#include "client/misclib/zrlock.h"

namespace {

constexpr int kBatch = 256;

zrRwlock_t g_zr = ZR_RWLOCK_INITIALIZER;
pthread_rwlock_t g_px = PTHREAD_RWLOCK_INITIALIZER;
volatile uint64_t g_shared = 0;

using clk = std::chrono::steady_clock;

double zr_batch(zrRwlock_t *l, int write_every)
{
    auto t0 = clk::now();
    for (int i = 0; i < kBatch; i++) {
        bool w = write_every != 0 && i % write_every == 0;
        if ((w ? zrAcqWriteLock(l, 0) : zrAcqReadLock(l, 0)) != ZR_OK)
            abort();
        if (w)
            g_shared = g_shared + 1;
        else
            benchmark::DoNotOptimize(g_shared);
        _zrRelLock(l, 0);
    }
    return std::chrono::duration<double>(clk::now() - t0).count();
}

double px_batch(pthread_rwlock_t *l, int write_every)
{
    auto t0 = clk::now();
    for (int i = 0; i < kBatch; i++) {
        bool w = write_every != 0 && i % write_every == 0;
        if (w)
            pthread_rwlock_wrlock(l);
        else
            pthread_rwlock_rdlock(l);
        if (w)
            g_shared = g_shared + 1;
        else
            benchmark::DoNotOptimize(g_shared);
        pthread_rwlock_unlock(l);
    }
    return std::chrono::duration<double>(clk::now() - t0).count();
}

void run(benchmark::State &state, bool shared, int write_every)
{
    zrRwlock_t own;
    pthread_rwlock_t own_px;
    zrInitRwlock(&own);
    pthread_rwlock_init(&own_px, nullptr);
    zrRwlock_t *zl = shared ? &g_zr : &own;
    pthread_rwlock_t *pl = shared ? &g_px : &own_px;
    double zt = 0, pt = 0;
    bool zr_first = (state.thread_index() & 1) == 0;
    for (auto _ : state) {
        if (zr_first) {
            zt += zr_batch(zl, write_every);
            pt += px_batch(pl, write_every);
        } else {
            pt += px_batch(pl, write_every);
            zt += zr_batch(zl, write_every);
        }
        zr_first = !zr_first;
    }
    double ops = static_cast<double>(state.iterations()) * kBatch;
    state.counters["zr_ns"] = benchmark::Counter(zt / ops * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["pthread_ns"] = benchmark::Counter(pt / ops * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(zt / pt, benchmark::Counter::kAvgThreads);
    pthread_rwlock_destroy(&own_px);
}

void BM_UncontendedRead(benchmark::State &state) { run(state, false, 0); }
void BM_UncontendedWrite(benchmark::State &state) { run(state, false, 1); }
void BM_ContendedMix(benchmark::State &state) { run(state, true, 8); }

BENCHMARK(BM_UncontendedRead)->UseRealTime();
BENCHMARK(BM_UncontendedWrite)->UseRealTime();
BENCHMARK(BM_ContendedMix)->ThreadRange(2, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
