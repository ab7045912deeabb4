// Daemon queues against a mutex + condition-variable queue (a node
// allocated per request carrying the same request, a function, its argument
// count and eight arguments; one signal per request; consumers run the call
// outside the lock), measured in the same run, each alone in its round (see
// bench_common.h).
// - Throughput: 1, 2, 4 or 7 producers queue no-argument calls served by one
//   daemon (one consumer), so that producers and the daemon stay within this
//   machine's 8 processors; and 4 producers with 4 daemons. A round ends when
//   every call has run. Target: x_condvar at least 1.
// - Enqueue-to-run latency with one idle daemon: p50 and p99 of each.
#include <pthread.h>
#include <cstdlib>
#include <deque>
#include <thread>
#include "bench/bench_common.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"

namespace {

constexpr int kCallsPerRound = 1 << 17;

std::atomic<long> g_ran{0};
void count() { g_ran.fetch_add(1, std::memory_order_relaxed); }

void wait_ran(long n)
{
    while (g_ran.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

// A daemon queue with its daemons, for the whole program.
struct Daemons {
    dmonReqQ_t q;
    explicit Daemons(int n)
    {
        static bool zones = zrZoneInit() == ZR_OK;
        if (!zones)
            abort();
        InitDmonQueue(&q, "benchq");
        if (MdCreateDmons(n, "zrfsbench", 0) != ZR_OK || ReleaseDmons(&q, n, DMON_RELEASE_BIND) != ZR_OK)
            abort();
    }
    ~Daemons()
    {
        StopDmons(&q, 0);
        linuxif_test_join_threads();
        DestroyDmonQueue(&q);
    }
    void enqueue()
    {
        while (_DebugDmonEnqReq(&q, reinterpret_cast<dmonfunc_t>(count), "count", 0, nullptr, nullptr, nullptr,
                                nullptr) != ZR_OK)
            std::this_thread::yield();      // no memory for a no-sleep request: try again
    }
};

// The reference: the queue everyone writes first.
struct CvQueue {
    struct Node {
        void (*fn)();
        int nargs;
        void *args[8];
        Node *next;
    };
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    Node *head = nullptr, *tail = nullptr;
    bool stop = false;
    std::vector<std::thread> consumers;
    explicit CvQueue(int n)
    {
        for (int i = 0; i < n; i++)
            consumers.emplace_back([this] {
                pthread_mutex_lock(&mu);
                for (;;) {
                    while (head == nullptr && !stop)
                        pthread_cond_wait(&cv, &mu);
                    if (head == nullptr)
                        break;
                    Node *x = head;
                    head = x->next;
                    if (head == nullptr)
                        tail = nullptr;
                    pthread_mutex_unlock(&mu);
                    x->fn();
                    free(x);
                    pthread_mutex_lock(&mu);
                }
                pthread_mutex_unlock(&mu);
            });
    }
    ~CvQueue()
    {
        pthread_mutex_lock(&mu);
        stop = true;
        pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mu);
        for (std::thread &t : consumers)
            t.join();
    }
    void enqueue()
    {
        Node *x = static_cast<Node *>(malloc(sizeof(Node)));
        x->fn = count;
        x->nargs = 0;
        x->next = nullptr;
        pthread_mutex_lock(&mu);
        if (tail != nullptr)
            tail->next = x;
        else
            head = x;
        tail = x;
        pthread_cond_signal(&cv);
        pthread_mutex_unlock(&mu);
    }
};

template <typename Q>
double throughput_round(Q &q, int producers)
{
    int per = kCallsPerRound / producers;
    long target = g_ran.load() + static_cast<long>(per) * producers;
    qvbench::clk::time_point t0 = qvbench::clk::now();
    (void)qvbench::run_threads(producers, [](int) { (void)linuxif_current(); },
                               [&](int) {
                                   for (int i = 0; i < per; i++)
                                       q.enqueue();
                               });
    wait_ran(target);
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_Throughput(benchmark::State &state)
{
    int producers = static_cast<int>(state.range(0));
    int consumers = static_cast<int>(state.range(1));
    Daemons d(consumers);
    CvQueue cv(consumers);
    int per = kCallsPerRound / producers;
    qvbench::compare(state, static_cast<double>(per) * producers, 7,
                     {{"dmon", [&] { return throughput_round(d, producers); }},
                      {"condvar", [&] { return throughput_round(cv, producers); }}});
}

// Latency: one call at a time, from the enqueue until the call starts.
std::atomic<int64_t> g_ran_at{0};
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(qvbench::clk::now().time_since_epoch()).count(); }
void stamp() { g_ran_at.store(now_ns(), std::memory_order_release); }

template <typename Enq>
void latency_round(Enq enq, std::vector<double> &out)
{
    for (int i = 0; i < 200; i++) {
        g_ran_at.store(0);
        int64_t t0 = now_ns();
        enq();
        while (g_ran_at.load(std::memory_order_acquire) == 0)
            std::this_thread::yield();
        out.push_back(static_cast<double>(g_ran_at.load() - t0) / 1000.0);
        // Let the consumer go back to sleep: the case measured is an idle one.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_EnqueueToRun(benchmark::State &state)
{
    Daemons d(1);
    CvQueue cv(1);
    std::vector<double> dl, cl;
    auto dq = [&] {
        if (_DebugDmonEnqReq(&d.q, reinterpret_cast<dmonfunc_t>(stamp), "stamp", 0, nullptr, nullptr, nullptr,
                             nullptr) != ZR_OK)
            abort();
    };
    auto cq = [&] {
        CvQueue::Node *x = static_cast<CvQueue::Node *>(malloc(sizeof(CvQueue::Node)));
        x->fn = stamp;
        x->nargs = 0;
        x->next = nullptr;
        pthread_mutex_lock(&cv.mu);
        cv.head = cv.tail = x;
        pthread_cond_signal(&cv.cv);
        pthread_mutex_unlock(&cv.mu);
    };
    for (auto _ : state)
        for (int r = 0; r < 10; r++) {
            if (r % 2 == 0) {
                latency_round(dq, dl);
                latency_round(cq, cl);
            } else {
                latency_round(cq, cl);
                latency_round(dq, dl);
            }
        }
    state.counters["dmon_p50_us"] = qvbench::pct(dl, 0.5);
    state.counters["dmon_p99_us"] = qvbench::pct(dl, 0.99);
    state.counters["condvar_p50_us"] = qvbench::pct(cl, 0.5);
    state.counters["condvar_p99_us"] = qvbench::pct(cl, 0.99);
    state.counters["p50_over_condvar"] = qvbench::pct(dl, 0.5) / qvbench::pct(cl, 0.5);
}

BENCHMARK(BM_Throughput)
    ->ArgNames({"producers", "daemons"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({7, 1})
    ->Args({4, 4})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_EnqueueToRun)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
