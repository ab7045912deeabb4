// Helpers shared by the benchmarks, so that every figure is measured the same
// honest way:
// - glibc takes cheaper paths in its locks and in malloc while a process has
//   only ever had one thread; one thread is started and joined before main,
//   so single-thread figures are not flattered;
// - the code measured and its reference never run at the same time: each
//   round runs one contender alone on its threads, then the next, and the
//   order rotates from round to round so drift on a shared machine hits all
//   alike;
// - figures are medians over the rounds, reported with their spread.
#pragma once
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

namespace qvbench {

inline const bool g_threaded = [] {
    std::thread([] {}).join();
    return true;
}();

using clk = std::chrono::steady_clock;

inline double seconds(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sorted copy's element at fraction p (0.5: median).
inline double pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Runs setup(t) on n threads, then releases them together into body(t);
// returns the seconds from the release until the last body returned.
template <typename Setup, typename Body>
double run_threads(int n, Setup setup, Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<clk::time_point> ends(static_cast<size_t>(n));
    std::vector<std::thread> th;
    for (int t = 0; t < n; t++)
        th.emplace_back([&, t] {
            setup(t);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            body(t);
            ends[static_cast<size_t>(t)] = clk::now();
        });
    while (ready.load() != n)
        std::this_thread::yield();
    clk::time_point t0 = clk::now();
    go.store(true, std::memory_order_release);
    for (std::thread &x : th)
        x.join();
    return seconds(t0, *std::max_element(ends.begin(), ends.end()));
}

template <typename Body>
double run_threads(int n, Body body)
{
    return run_threads(n, [](int) {}, body);
}

// One contender: a name and one timed round (seconds for `ops` operations).
struct Contender {
    std::string name;
    std::function<double()> round;
};

// Runs `rounds` rounds of every contender, each alone, rotating the order.
// The first contender is the code measured; for it and for each reference
// the counters give million operations per second (median over rounds), and
// for each reference "x_<name>" is the median of the per-round throughput
// ratios measured/reference (1 = as fast, 0.5 = half as fast), with
// "x_<name>_lo" and "x_<name>_hi" the lowest and highest round. The
// rounds' seconds, by contender, go to *f_secs when given (for ratios
// against references made of several contenders).
inline void compare(benchmark::State &state, double ops, int rounds, const std::vector<Contender> &cs,
                    std::vector<std::vector<double>> *f_secs = nullptr)
{
    size_t n = cs.size();
    std::vector<std::vector<double>> local(n);
    std::vector<std::vector<double>> &secs = f_secs != nullptr ? *f_secs : local;
    secs.assign(n, {});
    for (auto _ : state) {
        for (int r = 0; r < rounds; r++)
            for (size_t k = 0; k < n; k++) {
                size_t i = (k + static_cast<size_t>(r)) % n;
                secs[i].push_back(cs[i].round());
            }
    }
    for (size_t i = 0; i < n; i++)
        state.counters[cs[i].name + "_Mops"] = ops / pct(secs[i], 0.5) / 1e6;
    for (size_t i = 1; i < n; i++) {
        std::vector<double> ratio;
        for (size_t r = 0; r < secs[0].size(); r++)
            ratio.push_back(secs[i][r] / secs[0][r]);
        state.counters["x_" + cs[i].name] = pct(ratio, 0.5);
        state.counters["x_" + cs[i].name + "_lo"] = pct(ratio, 0);
        state.counters["x_" + cs[i].name + "_hi"] = pct(ratio, 1);
    }
}

// The machine's one-minute load beside a figure: these benchmarks share
// the machine, and a ratio means little without it.
// Reads exactly n bytes from a socket; false on an error or its end.
inline bool read_full(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_WAITALL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline void load_counter(benchmark::State &state)
{
    double l = 0;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1)
            l = 0;
        fclose(f);
    }
    state.counters["load1"] = l;
}

// main() of a benchmark whose rig (servers, mounts) is set up once for all
// its cases: a rig that fails to come up leaves the reason in `why`, and each
// case skips with it.
template <class Rig> int run_with_rig(int argc, char **argv, const char *name, Rig **global)
{
    benchmark::Initialize(&argc, argv);
    auto rig = std::make_unique<Rig>();
    *global = rig.get();
    if (!rig->Up())
        fprintf(stderr, "%s: %s\n", name, rig->why.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig->Down();
    return 0;
}

} // namespace qvbench
