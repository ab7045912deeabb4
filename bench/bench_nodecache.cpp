// Cached node lookups against std::unordered_map find of the same cookies,
// 1, 2, 4 and 8 threads: every thread looks up its own shuffled order of
// the cookies over and over; each contender runs alone in its round (see
// bench_common.h). Two spreads of cookies: 16384 over all 1024 buckets, and
// 32 in one bucket (every lookup meets on one bucket lock). Two lookups:
// the read path a cached lookup takes (bucket read-held, node returned
// read-locked, then unlocked) and find-or-create, which holds its bucket
// for writing. The client library is the kernel-flag build. Target: x_umap
// at least 0.5 for the read path. The memory a cached node takes is
// reported with the first case.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>
#include "bench/bench_common.h"
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrnodecache.h"

namespace {

constexpr int kOpsPerRound = 1 << 18;
// Find-or-create holds its bucket for writing: on one bucket every lookup
// waits for the one before, so its rounds are shorter.
constexpr int kOpsFindOrCreate = 1 << 15;

struct Cache {
    MountInfo_t mi{};
    std::vector<ZrCookie_t> cookies;
    std::unordered_map<ZrCookie_t, zrnode_t *> umap;

    explicit Cache(const std::vector<ZrCookie_t> &keys) : cookies(keys)
    {
        static std::once_flag once;
        std::call_once(once, [] {
            if (zrZoneInit() != ZR_OK)
                abort();
        });
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        InitHdr(&mi.mi_sess_types);
        if (ZrInitNodeHash(&mi, nullptr) != ZR_OK)
            abort();
        for (ZrCookie_t c : cookies) {
            zrnode_t *z = nullptr;
            uint32_t lm = WRITE_ACCESS;
            if (GetZrnode(&mi, c, 1, 0, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr) != ZR_OK)
                abort();
            z->zr_flags |= ZRATTR_CACHED;      // cached attributes: lookups may read-lock
            zrRelLock(&z->zr_rwlock);
            umap[c] = z;
        }
    }
    ~Cache()
    {
        if (FlushZrnodes(&mi) != ZR_OK)
            abort();
        ZrFreeNodeHash(&mi);
    }
};

std::vector<ZrCookie_t> spread(int n)
{
    std::vector<ZrCookie_t> v;
    for (int i = 0; i < n; i++)
        v.push_back(0x100000 + static_cast<ZrCookie_t>(i));
    return v;
}

std::vector<ZrCookie_t> one_bucket(int n)
{
    std::vector<ZrCookie_t> v;
    for (int i = 0; i < n; i++)
        v.push_back(0x100000 + 1024 * static_cast<ZrCookie_t>(i));
    return v;
}

template <typename Look> double round(const Cache &c, int threads, int ops, Look look)
{
    int per = ops / threads;
    std::vector<std::vector<ZrCookie_t>> order(static_cast<size_t>(threads), c.cookies);
    return qvbench::run_threads(
        threads,
        [&](int t) {
            (void)linuxif_current();
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            std::shuffle(order[static_cast<size_t>(t)].begin(), order[static_cast<size_t>(t)].end(), rng);
        },
        [&](int t) {
            const std::vector<ZrCookie_t> &o = order[static_cast<size_t>(t)];
            size_t n = o.size(), k = 0;
            for (int i = 0; i < per; i++) {
                look(o[k]);
                if (++k == n)
                    k = 0;
            }
        });
}

void run(benchmark::State &state, const std::vector<ZrCookie_t> &keys, bool find_or_create)
{
    int threads = static_cast<int>(state.range(0));
    Cache c(keys);
    MountInfo_t *mi = &c.mi;
    auto zr = [mi, find_or_create](ZrCookie_t k) {
        zrnode_t *z = nullptr;
        uint32_t lm = READ_ACCESS;
        ZrError_t err = find_or_create
                            ? GetZrnode(mi, k, ZR_ANYGEN, 0, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr,
                                        nullptr)
                            : zrFindZrp(mi, k, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &z);
        if (err != ZR_OK)
            abort();
        zrRelLock(&z->zr_rwlock);
    };
    const std::unordered_map<ZrCookie_t, zrnode_t *> &um = c.umap;
    auto ref = [&um](ZrCookie_t k) {
        auto it = um.find(k);
        benchmark::DoNotOptimize(it->second);
    };
    int ops = find_or_create ? kOpsFindOrCreate : kOpsPerRound;
    qvbench::compare(state, ops, 7,
                     {{"zr", [&] { return round(c, threads, ops, zr); }},
                      {"umap", [&] { return round(c, threads, ops, ref); }}});
    if (threads == 1 && !find_or_create && keys.size() > 1024) {
        // A cached node is its record and its name buffer; each mount adds
        // its 1024 buckets once.
        state.counters["node_record_bytes"] = zrZoneSize(zrnodeZone);
        state.counters["node_name_bytes"] = zrZoneSize(nameMaxZone);
        state.counters["bytes_per_node"] = zrZoneSize(zrnodeZone) + zrZoneSize(nameMaxZone);
        state.counters["mount_bucket_bytes"] = ZR_NHASH * (sizeof(ZrHash_t) + sizeof(ZrHash_t *));
        state.counters["sizeof_zrnode"] = sizeof(zrnode_t);
    }
}

void BM_FindSpread(benchmark::State &state) { run(state, spread(16384), false); }
void BM_FindOneBucket(benchmark::State &state) { run(state, one_bucket(32), false); }
void BM_FindOrCreateSpread(benchmark::State &state) { run(state, spread(16384), true); }
void BM_FindOrCreateOneBucket(benchmark::State &state) { run(state, one_bucket(32), true); }

BENCHMARK(BM_FindSpread)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FindOneBucket)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FindOrCreateSpread)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FindOrCreateOneBucket)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
