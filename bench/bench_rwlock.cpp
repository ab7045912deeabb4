// The sleeping reader/writer lock against pthread_rwlock, default and
// writer-preferring, on the same mix: every thread works on one shared lock,
// one write in eight, a one-word critical section. 1, 2, 4 and 8 threads
// (no more than this machine's processors). Each contender runs alone in its
// round (see bench_common.h). Targets: x_pthread_wpref at least 0.67 with one
// thread, at least 0.5 contended.
#include <pthread.h>
#include <cstdlib>
#include "bench/bench_common.h"
#include "client/misclib/zrlock.h"

namespace {

constexpr int kOpsPerRound = 1 << 17;

volatile uint64_t g_shared = 0;

struct Zr {
    zrRwlock_t l;
    Zr() { zrInitRwlock(&l); }
    void rd()
    {
        if (zrAcqReadLock(&l, 0) != ZR_OK)
            abort();
    }
    void wr()
    {
        if (zrAcqWriteLock(&l, 0) != ZR_OK)
            abort();
    }
    void un() { _zrRelLock(&l, 0); }
};

struct Px {
    pthread_rwlock_t l;
    explicit Px(bool writer_pref)
    {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        if (writer_pref)
            pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l, &a);
        pthread_rwlockattr_destroy(&a);
    }
    ~Px() { pthread_rwlock_destroy(&l); }
    void rd() { pthread_rwlock_rdlock(&l); }
    void wr() { pthread_rwlock_wrlock(&l); }
    void un() { pthread_rwlock_unlock(&l); }
};

// write_every 0: reads only; 1: writes only; 8: one write in eight.
template <typename L>
double round(L &lock, int threads, int write_every)
{
    int per = kOpsPerRound / threads;
    return qvbench::run_threads(
        threads, [](int) { (void)linuxif_current(); },
        [&](int t) {
            for (int i = 0; i < per; i++) {
                bool w = write_every != 0 && (i + t) % write_every == 0;
                if (w) {
                    lock.wr();
                    g_shared = g_shared + 1;
                } else {
                    lock.rd();
                    benchmark::DoNotOptimize(g_shared);
                }
                lock.un();
            }
        });
}

void run(benchmark::State &state, int write_every)
{
    int threads = static_cast<int>(state.range(0));
    Zr zr;
    Px def(false), wpref(true);
    qvbench::compare(state, kOpsPerRound, 7,
                     {{"zr", [&] { return round(zr, threads, write_every); }},
                      {"pthread", [&] { return round(def, threads, write_every); }},
                      {"pthread_wpref", [&] { return round(wpref, threads, write_every); }}});
}

void BM_Mix1in8(benchmark::State &state) { run(state, 8); }
void BM_ReadOnly(benchmark::State &state) { run(state, 0); }
void BM_WriteOnly(benchmark::State &state) { run(state, 1); }

BENCHMARK(BM_Mix1in8)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadOnly)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriteOnly)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
