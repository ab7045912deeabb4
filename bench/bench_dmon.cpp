// Enqueue-to-run latency of a daemon queue against a raw condition-variable
// hand-off between two threads, measured in the same run. One daemon serves
// the queue; each sample enqueues a request that stamps the time it started
// and waits for it to finish, then does the same through a bare pthread
// condition variable. Reported: p50 and p99 of each and the p50 ratio.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"

namespace {

using clk = std::chrono::steady_clock;

std::atomic<int64_t> g_ran_at{0};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

void stamp() { g_ran_at.store(now_ns(), std::memory_order_release); }

struct CvPair {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    int pending = 0;
    bool stop = false;
};

double pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_EnqueueToRun(benchmark::State &state)
{
    if (zrZoneInit() != ZR_OK)
        abort();
    static dmonReqQ_t q;
    InitDmonQueue(&q, "benchq");
    if (MdCreateDmons(1, "zrfsbench", 0) != ZR_OK || ReleaseDmons(&q, 1, DMON_RELEASE_BIND) != ZR_OK)
        abort();

    CvPair cp;
    std::thread server([&] {
        pthread_mutex_lock(&cp.mu);
        for (;;) {
            while (cp.pending == 0 && !cp.stop)
                pthread_cond_wait(&cp.cv, &cp.mu);
            if (cp.stop)
                break;
            cp.pending--;
            pthread_mutex_unlock(&cp.mu);
            stamp();
            pthread_mutex_lock(&cp.mu);
        }
        pthread_mutex_unlock(&cp.mu);
    });

    std::vector<double> dq, cv;
    for (auto _ : state) {
        g_ran_at = 0;
        int64_t t0 = now_ns();
        if (_DebugDmonEnqReq(&q, reinterpret_cast<dmonfunc_t>(stamp), "stamp", 0, nullptr, nullptr, nullptr,
                             nullptr) != ZR_OK)
            abort();
        while (g_ran_at.load(std::memory_order_acquire) == 0) {
        }
        dq.push_back(static_cast<double>(g_ran_at.load() - t0) / 1000.0);

        g_ran_at = 0;
        t0 = now_ns();
        pthread_mutex_lock(&cp.mu);
        cp.pending++;
        pthread_cond_signal(&cp.cv);
        pthread_mutex_unlock(&cp.mu);
        while (g_ran_at.load(std::memory_order_acquire) == 0) {
        }
        cv.push_back(static_cast<double>(g_ran_at.load() - t0) / 1000.0);
    }
    pthread_mutex_lock(&cp.mu);
    cp.stop = true;
    pthread_cond_signal(&cp.cv);
    pthread_mutex_unlock(&cp.mu);
    server.join();
    StopDmons(&q, 0);
    linuxif_test_join_threads();
    DestroyDmonQueue(&q);
    zrZoneDestroyAll();

    state.counters["dmon_p50_us"] = pct(dq, 0.5);
    state.counters["dmon_p99_us"] = pct(dq, 0.99);
    state.counters["condvar_p50_us"] = pct(cv, 0.5);
    state.counters["condvar_p99_us"] = pct(cv, 0.99);
    state.counters["ratio_p50"] = pct(dq, 0.5) / pct(cv, 0.5);
}

BENCHMARK(BM_EnqueueToRun)->Iterations(2000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
