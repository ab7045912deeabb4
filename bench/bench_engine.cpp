// Manager round trips through the kernel client's request engine, with 1 to
// 64 requesters sharing one connection, against the stand-in manager that
// answers at once; beside them, in the same run, the raw loopback TCP
// ping-pong of the same message size (one connection per requester, a
// blocking send and receive, no engine) against the same stand-in.
// Reported: p50 and p99 round-trip times, requests per second, and the
// engine's p50 and p99 as ratios of the raw ones (target: p50 <= 1.2x,
// p99 <= 1.5x). Engine and raw runs alternate within each repetition and
// never overlap.
// The stand-in serves each connection on one thread of its own: the raw
// requesters have one each, the engine's share one. Beside them, the
// stand-in's own rate on one connection with as many requests in flight as
// there are requesters (one thread sends, one receives, nothing else):
// the most the engine could reach against this stand-in. "eng_x_mgr1" is
// the engine's rate against it, "raw_x_mgr1" the raw one's.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "bench/bench_common.h"
#include "bench/bench_kmount.h"
#include "sim/sim_manager.h"

namespace {

constexpr uint32_t kBody = 64;              // 88-byte requests and replies
constexpr int kTripsPerThread = 400;
constexpr uint8_t kType = 9;

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Stats {
    double p50 = 0, p99 = 0, rps = 0;
};

Stats summarize(std::vector<double> &lat, double wall_us)
{
    Stats s;
    std::sort(lat.begin(), lat.end());
    s.p50 = lat[lat.size() / 2];
    s.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    s.rps = static_cast<double>(lat.size()) / (wall_us / 1e6);
    return s;
}

// One mount's manager connection to the stand-in, set up once.
struct Engine : qvbench::KernMount {
    // One request stub's exchange, timed.
    double Trip()
    {
        auto t0 = Clock::now();
        FsmMsgBuf_t *q, *p;
        if (InitFsmRequest(&q, ZRFSMSG_HDR_SIZE, kBody, ReqNoDataZone, kType, 0) != ZR_OK ||
            InitFsmReply(&p, kBody, ReplyNoDataZone) != ZR_OK)
            abort();
        uint32_t flags = MSG_WAITREPLY;
        if (SendFsmMsg(fc, q, p, &flags) != ZR_OK || get_msgbuf_error(p) != ZR_OK)
            abort();
        cleanup_msgbufs(q, p, flags);
        return us_since(t0);
    }
};

Engine &engine()
{
    static Engine *e = new Engine;   // lives until the process ends
    return *e;
}

// A framed request as the stand-in expects one.
std::vector<uint8_t> raw_request()
{
    std::vector<uint8_t> m(ZRFSMSG_HDR_SIZE + kBody, 0);
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(m.size());
    h.type = kType;
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK)
        abort();
    return m;
}

int raw_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        abort();
    return s;
}

// n threads, each doing its trips; the latencies of all.
template <typename Trip> Stats run(int n, Trip trip)
{
    std::vector<std::vector<double>> lat(static_cast<size_t>(n));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&, i] {
            lat[static_cast<size_t>(i)].reserve(kTripsPerThread);
            auto ctx = trip.open();
            ready++;
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < kTripsPerThread; k++)
                lat[static_cast<size_t>(i)].push_back(trip.once(ctx));
            trip.close(ctx);
        });
    while (ready.load() < n)
        std::this_thread::yield();
    auto t0 = Clock::now();
    go = true;
    for (auto &t : ts)
        t.join();
    double wall = us_since(t0);
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return summarize(all, wall);
}

struct EngineTrip {
    int open() { return 0; }
    double once(int) { return engine().Trip(); }
    void close(int) {}
};

struct RawTrip {
    uint16_t port;
    std::vector<uint8_t> req = raw_request();
    int open() { return raw_connect(port); }
    double once(int fd)
    {
        auto t0 = Clock::now();
        uint8_t buf[ZRFSMSG_HDR_SIZE + kBody];
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !qvbench::read_full(fd, buf, ZRFSMSG_HDR_SIZE) || !qvbench::read_full(fd, buf + ZRFSMSG_HDR_SIZE, kBody))
            abort();
        return us_since(t0);
    }
    void close(int fd) { ::close(fd); }
};

// The stand-in's answers per second on one connection with `inflight`
// requests outstanding.
double one_connection_rps(uint16_t port, int inflight, int total)
{
    int fd = raw_connect(port);
    const std::vector<uint8_t> req = raw_request();
    std::atomic<int> answered{0};
    auto t0 = Clock::now();
    std::thread rx([&] {
        uint8_t buf[ZRFSMSG_HDR_SIZE + kBody];
        for (int i = 0; i < total; i++) {
            if (!qvbench::read_full(fd, buf, ZRFSMSG_HDR_SIZE) ||
                !qvbench::read_full(fd, buf + ZRFSMSG_HDR_SIZE, kBody))
                abort();
            answered.store(i + 1, std::memory_order_release);
        }
    });
    for (int i = 0; i < total; i++) {
        // A short spin first: a yield on a loaded machine gives the
        // processor away for a whole time slice.
        for (int k = 0; i - answered.load(std::memory_order_acquire) >= inflight; k++) {
            if (k < 20000)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            abort();
    }
    rx.join();
    double wall = us_since(t0);
    ::close(fd);
    return total / (wall / 1e6);
}

void BM_ManagerRoundTrip(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    Engine &e = engine();
    // Warm both paths (zones, caches, connections) before measuring.
    run(1, EngineTrip{});
    run(1, RawTrip{e.mgr.Port()});
    Stats eng, raw;
    double mgr1 = 0;
    // Which goes first alternates from one repetition to the next.
    static bool engine_first = true;
    for (auto _ : state) {
        if (engine_first) {
            eng = run(n, EngineTrip{});
            raw = run(n, RawTrip{e.mgr.Port()});
            mgr1 = one_connection_rps(e.mgr.Port(), n, n * kTripsPerThread);
        } else {
            mgr1 = one_connection_rps(e.mgr.Port(), n, n * kTripsPerThread);
            raw = run(n, RawTrip{e.mgr.Port()});
            eng = run(n, EngineTrip{});
        }
        engine_first = !engine_first;
        state.SetIterationTime(1);
    }
    state.counters["eng_p50_us"] = eng.p50;
    state.counters["eng_p99_us"] = eng.p99;
    state.counters["eng_req_s"] = eng.rps;
    state.counters["raw_p50_us"] = raw.p50;
    state.counters["raw_p99_us"] = raw.p99;
    state.counters["raw_req_s"] = raw.rps;
    state.counters["p50_x_raw"] = eng.p50 / raw.p50;
    state.counters["p99_x_raw"] = eng.p99 / raw.p99;
    state.counters["mgr1_req_s"] = mgr1;
    state.counters["eng_x_mgr1"] = eng.rps / mgr1;
    state.counters["raw_x_mgr1"] = raw.rps / mgr1;
    qvbench::load_counter(state);
}

BENCHMARK(BM_ManagerRoundTrip)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)
    ->Iterations(1)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    // Threads before measuring, so the C library takes its multithreaded
    // paths from the start (the engine has threads anyway).
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
