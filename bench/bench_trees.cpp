// Splay tree and red-black tree against std::map, measured in the same run on
// the same keys: insert, find and remove per second on sequential, uniform
// and Zipf-skewed keys. Counters: million operations per second of each
// structure and the ratio to std::map (above 1: faster than std::map).
//
// Workloads over N distinct keys:
//   seq      keys 0..N-1, each phase in ascending order
//   uniform  random 64-bit keys; inserts and removes in random order, finds
//            uniform over the keys
//   zipf     random 64-bit keys; finds drawn Zipf(s = 0.99) over the keys,
//            hot keys scattered; inserts and removes in order of first
//            appearance in a Zipf stream (the rest in random order)
// The splay tree uses caller-embedded nodes (as the kernel caches do); the
// red-black tree allocates its own; the three structures run interleaved,
// rotating which goes first, inside every iteration.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <vector>
#include "common/zrrbtree.h"
#include "common/zrsplay.h"

namespace {

constexpr size_t kKeys = 1 << 16;

enum Dist { kSeq, kUniform, kZipf };
enum Phase { kInsert, kFind, kRemove };
enum Structure { kSplay, kRb, kMap, kStructures };

struct Workload {
    std::vector<uint64_t> insert_order;
    std::vector<uint64_t> find_stream;
    std::vector<uint64_t> remove_order;
};

struct Zipf {
    std::vector<double> cdf;
    explicit Zipf(size_t n, double s) : cdf(n)
    {
        double sum = 0;
        for (size_t i = 0; i < n; i++)
            cdf[i] = sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
        for (double &c : cdf)
            c /= sum;
    }
    size_t operator()(std::mt19937_64 &rng) const
    {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        size_t r = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        return std::min(r, cdf.size() - 1);
    }
};

// Every key once, hot ones first: first appearances in a Zipf stream, then
// the keys the stream never drew.
std::vector<uint64_t> ZipfOrder(const std::vector<uint64_t> &by_rank, const Zipf &z, std::mt19937_64 &rng)
{
    std::vector<bool> taken(by_rank.size(), false);
    std::vector<uint64_t> order;
    for (size_t i = 0; i < 4 * by_rank.size(); i++) {
        size_t r = z(rng);
        if (!taken[r]) {
            taken[r] = true;
            order.push_back(by_rank[r]);
        }
    }
    std::vector<uint64_t> rest;
    for (size_t r = 0; r < by_rank.size(); r++)
        if (!taken[r])
            rest.push_back(by_rank[r]);
    std::shuffle(rest.begin(), rest.end(), rng);
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

Workload MakeWorkload(Dist d)
{
    std::mt19937_64 rng(20 + d);
    Workload w;
    std::vector<uint64_t> keys(kKeys);
    if (d == kSeq) {
        for (size_t i = 0; i < kKeys; i++)
            keys[i] = i;
        w.insert_order = keys;
        w.find_stream = keys;
        w.remove_order = keys;
        return w;
    }
    for (uint64_t &k : keys)
        k = rng();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);  // rank -> key: hot keys scattered
    if (d == kUniform) {
        w.insert_order = keys;
        w.remove_order = keys;
        std::shuffle(w.remove_order.begin(), w.remove_order.end(), rng);
        for (size_t i = 0; i < keys.size(); i++)
            w.find_stream.push_back(keys[rng() % keys.size()]);
        return w;
    }
    Zipf z(keys.size(), 0.99);
    w.insert_order = ZipfOrder(keys, z, rng);
    w.remove_order = ZipfOrder(keys, z, rng);
    for (size_t i = 0; i < keys.size(); i++)
        w.find_stream.push_back(keys[z(rng)]);
    return w;
}

const Workload &GetWorkload(Dist d)
{
    static const Workload w[3] = {MakeWorkload(kSeq), MakeWorkload(kUniform), MakeWorkload(kZipf)};
    return w[d];
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Builds, searches and empties one structure; returns the time of the phase.
double RunSplay(const Workload &w, Phase p, std::vector<ZrSplayNode_t> &nodes)
{
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, 0);
    auto t0 = Clock::now();
    for (size_t i = 0; i < w.insert_order.size(); i++)
        if (ZrSplayInsert(&t, w.insert_order[i], &nodes[i], &nodes[i]) != 0)
            abort();
    auto t1 = Clock::now();
    void *info = nullptr;
    for (uint64_t k : w.find_stream) {
        if (ZrSplayFind(&t, nullptr, k, &info, nullptr, nullptr) != 0)
            abort();
        benchmark::DoNotOptimize(info);
    }
    auto t2 = Clock::now();
    for (uint64_t k : w.remove_order)
        if (ZrSplayDelete(&t, k, nullptr) != 0)
            abort();
    auto t3 = Clock::now();
    return p == kInsert ? Seconds(t0, t1) : p == kFind ? Seconds(t1, t2) : Seconds(t2, t3);
}

double RunRb(const Workload &w, Phase p)
{
    RbTree_t t;
    if (RbtCreate(&t, nullptr, 0) != 0)
        abort();
    auto t0 = Clock::now();
    for (uint64_t k : w.insert_order)
        if (RbtInsert(&t, k, &t) != 0)
            abort();
    auto t1 = Clock::now();
    void *info = nullptr;
    for (uint64_t k : w.find_stream) {
        if (RbtFind(&t, nullptr, k, &info, nullptr) != 0)
            abort();
        benchmark::DoNotOptimize(info);
    }
    auto t2 = Clock::now();
    for (uint64_t k : w.remove_order)
        if (RbtDelete(&t, k) != 0)
            abort();
    auto t3 = Clock::now();
    RbtDestroy(&t);
    return p == kInsert ? Seconds(t0, t1) : p == kFind ? Seconds(t1, t2) : Seconds(t2, t3);
}

double RunMap(const Workload &w, Phase p)
{
    std::map<uint64_t, void *> m;
    auto t0 = Clock::now();
    for (uint64_t k : w.insert_order)
        m.emplace(k, &m);
    auto t1 = Clock::now();
    for (uint64_t k : w.find_stream) {
        auto it = m.find(k);
        if (it == m.end())
            abort();
        benchmark::DoNotOptimize(it->second);
    }
    auto t2 = Clock::now();
    for (uint64_t k : w.remove_order)
        m.erase(k);
    auto t3 = Clock::now();
    return p == kInsert ? Seconds(t0, t1) : p == kFind ? Seconds(t1, t2) : Seconds(t2, t3);
}

void BM_Trees(benchmark::State &state, Dist d, Phase p)
{
    const Workload &w = GetWorkload(d);
    const size_t ops = p == kInsert ? w.insert_order.size() : p == kFind ? w.find_stream.size() : w.remove_order.size();
    std::vector<ZrSplayNode_t> nodes(w.insert_order.size());
    double spent[kStructures] = {0, 0, 0};
    int round = 0;
    for (auto _ : state) {
        double total = 0;
        for (int j = 0; j < kStructures; j++) {
            int s = (round + j) % kStructures;
            double t = s == kSplay ? RunSplay(w, p, nodes) : s == kRb ? RunRb(w, p) : RunMap(w, p);
            spent[s] += t;
            total += t;
        }
        round++;
        state.SetIterationTime(total);
    }
    double n = static_cast<double>(ops) * static_cast<double>(round);
    double rate[kStructures];
    for (int s = 0; s < kStructures; s++)
        rate[s] = n / spent[s];
    state.counters["splay_Mops"] = rate[kSplay] / 1e6;
    state.counters["rb_Mops"] = rate[kRb] / 1e6;
    state.counters["map_Mops"] = rate[kMap] / 1e6;
    state.counters["splay_vs_map"] = rate[kSplay] / rate[kMap];
    state.counters["rb_vs_map"] = rate[kRb] / rate[kMap];
}

#define TREE_BENCH(name, dist, phase)                                                       \
    BENCHMARK_CAPTURE(BM_Trees, name, dist, phase)->UseManualTime()->MinTime(0.2)->Unit( \
        benchmark::kMillisecond)

TREE_BENCH(seq_insert, kSeq, kInsert);
TREE_BENCH(seq_find, kSeq, kFind);
TREE_BENCH(seq_remove, kSeq, kRemove);
TREE_BENCH(uniform_insert, kUniform, kInsert);
TREE_BENCH(uniform_find, kUniform, kFind);
TREE_BENCH(uniform_remove, kUniform, kRemove);
TREE_BENCH(zipf_insert, kZipf, kInsert);
TREE_BENCH(zipf_find, kZipf, kFind);
TREE_BENCH(zipf_remove, kZipf, kRemove);

}  // namespace

BENCHMARK_MAIN();
