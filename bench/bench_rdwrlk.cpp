// The reader/writer lock against pthread_rwlock under the same uncontended
// mix (nine read lock/unlock pairs to one write pair), measured in the same
// run: every iteration times a batch of each, alternating which goes first.
// Counters: nanoseconds per lock/unlock pair of each and the ratio
// (rdwrlk / pthread_rwlock; the target is at most 2).
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"
#include <pthread.h>
#include <chrono>
#include "libutil/rdwrlk.h"

namespace {

constexpr int kBatch = 10000;

template <typename Fn>
double TimeBatch(Fn fn)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++)
        fn(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
}

void BM_RdWrLockMix(benchmark::State &state)
{
    rdwrlk_t l;
    if (_rdwrlk_init(&l, nullptr) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    pthread_rwlock_t p = PTHREAD_RWLOCK_INITIALIZER;
    double ours = 0, theirs = 0;
    long rounds = 0;
    auto mine = [&](int i) {
        if (i % 10 == 9) {
            rdwrlk_wlock(&l);
            rdwrlk_wunlock(&l);
        } else {
            rdwrlk_rlock(&l);
            rdwrlk_runlock(&l);
        }
    };
    auto sys = [&](int i) {
        if (i % 10 == 9) {
            pthread_rwlock_wrlock(&p);
            pthread_rwlock_unlock(&p);
        } else {
            pthread_rwlock_rdlock(&p);
            pthread_rwlock_unlock(&p);
        }
    };
    for (auto _ : state) {
        if (rounds % 2 == 0) {
            ours += TimeBatch(mine);
            theirs += TimeBatch(sys);
        } else {
            theirs += TimeBatch(sys);
            ours += TimeBatch(mine);
        }
        rounds++;
    }
    state.counters["rdwrlk_ns"] = ours / static_cast<double>(rounds);
    state.counters["pthread_rwlock_ns"] = theirs / static_cast<double>(rounds);
    state.counters["ratio"] = ours / theirs;
    rdwrlk_destroy(&l);
    pthread_rwlock_destroy(&p);
}
BENCHMARK(BM_RdWrLockMix)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
