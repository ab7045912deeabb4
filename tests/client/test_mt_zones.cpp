// Concurrency: zones under many threads, one chunk per burst, wait queues
// without lost wake-ups, trace writers racing with a resize.
#include <gtest/gtest.h>
#include <sched.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/vfs/debuglog.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

class MtZones : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        ASSERT_EQ(CreateMemZone(700, 0, "dyn700"), ZR_OK);
    }
    void TearDown() override
    {
        (void)DeleteMemZone(700);
        zrZoneDestroyAll();
        linuxif_test_join_threads();
        linuxif_test_reset();
    }
};

TEST_F(MtZones, ManyThreadsAllocateAndFree)
{
    const int zones[] = {nozoneSmall, nozoneMed, FsmReqZone, extentZone, rawZone, DynamicZone};
    const uint32_t sizes[] = {512, 1536, 256, 120, 3000, 700};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++) {
        th.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            struct Held {
                void *p;
                int zi;
            };
            std::vector<Held> held;
            for (int i = 0; i < 4000; i++) {
                if (held.size() > 50 || (!held.empty() && rng() % 3 == 0)) {
                    size_t k = rng() % held.size();
                    Held h = held[k];
                    held[k] = held.back();
                    held.pop_back();
                    ASSERT_EQ(*static_cast<unsigned char *>(h.p), static_cast<unsigned char>(t));
                    zrZoneFree(h.p, sizes[h.zi], zones[h.zi]);
                } else {
                    int zi = static_cast<int>(rng() % 6);
                    void *p = zrZoneAlloc(sizes[zi], ALLOC_NORM, zones[zi]);
                    ASSERT_NE(p, nullptr);
                    memset(p, t, sizes[zi]);
                    held.push_back({p, zi});
                }
            }
            for (Held &h : held)
                zrZoneFree(h.p, sizes[h.zi], zones[h.zi]);
        });
    }
    for (std::thread &t : th)
        t.join();
    EXPECT_EQ(zrZoneInUse(nozoneSmall), 0u);
    EXPECT_EQ(zrZoneInUse(nozoneMed), 0u);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_fsm_req"), 0);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_extent"), 0);
    EXPECT_EQ(memalloc_failures, 0);
}

TEST_F(MtZones, BurstBuildsOneChunk)
{
    // nozoneBig holds 8 elements per chunk; 8 threads ask at once.
    uint32_t mem0 = ZrMemSize;
    std::atomic<int> ready{0};
    std::vector<void *> got(8);
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            ready++;
            while (ready.load() < 8)
                std::this_thread::yield();
            got[t] = zrZoneAlloc(8192, ALLOC_NORM, nozoneBig);
        });
    for (std::thread &t : th)
        t.join();
    EXPECT_EQ(ZrMemSize, mem0 + ALLOC_SIZE);
    EXPECT_EQ(zrZoneInUse(nozoneBig), 8u);
    for (void *p : got) {
        ASSERT_NE(p, nullptr);
        zrZoneFree(p, 8192, nozoneBig);
    }
}

// Threads that meet on a chunk zone's lock get per-processor caches in
// front of it. Elements freed on other threads than took them, a burst
// that empties the chunks and the zone's destruction: no element is handed
// out twice, the count of elements held is exact, the caches keep no more
// than their room beyond what is in use, and destruction gives everything
// back.
TEST_F(MtZones, CachedChunkZoneKeepsCountsAndLimits)
{
    uint32_t mem0 = ZrMemSize;
    uint64_t os0 = MdOsAllocs() - MdOsFrees();
    constexpr int kThreads = 8;
    std::vector<std::vector<void *>> passed(kThreads);   // freed by the next thread
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t + 11));
            std::vector<void *> held;
            for (int i = 0; i < 20000; i++) {
                if (held.size() < 64 && (held.empty() || rng() % 2 == 0)) {
                    void *p = zrZoneAlloc(512, ALLOC_NORM, nozoneSmall);
                    ASSERT_NE(p, nullptr);
                    memset(p, t + 1, 512);
                    held.push_back(p);
                } else {
                    size_t k = rng() % held.size();
                    unsigned char *p = static_cast<unsigned char *>(held[k]);
                    ASSERT_EQ(p[0], t + 1);
                    ASSERT_EQ(p[511], t + 1);
                    held[k] = held.back();
                    held.pop_back();
                    zrZoneFree(p, 512, nozoneSmall);
                }
            }
            passed[(t + 1) % kThreads] = held;
        });
    for (std::thread &t : th)
        t.join();
    th.clear();
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            for (void *p : passed[t])
                zrZoneFree(p, 0, nozoneSmall);
        });
    for (std::thread &t : th)
        t.join();
    EXPECT_EQ(zrZoneInUse(nozoneSmall), 0u);
    // At most 64 held per thread; beyond them only the caches' room and the
    // last chunk's remainder.
    const zrZone_t &zone = zrZones[nozoneSmall];
    const uint32_t per_chunk = ALLOC_SIZE / 512;
    const uint32_t room = zone.z_cacheslots * zone.z_cachemax;
    EXPECT_LE((ZrMemSize - mem0) / ALLOC_SIZE * per_chunk, kThreads * 64 + room + per_chunk);
    // As many elements as the zone has, on one thread: each one once.
    uint32_t all = (ZrMemSize - mem0) / ALLOC_SIZE * per_chunk;
    std::vector<void *> every;
    for (uint32_t i = 0; i < all; i++)
        every.push_back(zrZoneAlloc(512, ALLOC_NORM, nozoneSmall));
    EXPECT_EQ(zrZoneInUse(nozoneSmall), all);
    EXPECT_LE((ZrMemSize - mem0) / ALLOC_SIZE * per_chunk, all + room + per_chunk);
    std::sort(every.begin(), every.end());
    EXPECT_EQ(std::adjacent_find(every.begin(), every.end()), every.end());
    for (void *p : every)
        zrZoneFree(p, 512, nozoneSmall);
    EXPECT_EQ(zrZoneInUse(nozoneSmall), 0u);
    ZrDeleteZone(nozoneSmall);
    EXPECT_EQ(ZrMemSize, mem0);
    EXPECT_EQ(kt::count_log("FreeChunks"), 0);
    EXPECT_EQ(MdOsAllocs() - MdOsFrees(), os0);
}

// Runs fn on a thread bound to one processor.
template <typename Fn> void OnCpu(int cpu, Fn fn)
{
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        fn();
    }).join();
}

// Two processors that take turns, each needing more than its share of
// what the zone has: the zone grows until each lives on its own cache and
// the chunks. Taken one element at a time out of the other's cache, the
// shortfall went round between them for good (no chunk was added while a
// cache held one), and on eight threads every allocation of a processor
// short of elements took another's cache lock.
TEST_F(MtZones, ProcessorsShortOfElementsGrowTheZone)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && c < linuxif_smp_num_cpus() && cpus.size() < 2; c++)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two processors";
    zrZone_t &zone = zrZones[nozoneSmall];
    // The caches start when a thread finds the zone's lock taken: held here
    // until the first processor's allocation waits for it.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zone.z_spinlock, &fl);
    std::thread starter([&] {
        OnCpu(cpus[0], [] { zrZoneFree(zrZoneAlloc(512, ALLOC_NORM, nozoneSmall), 512, nozoneSmall); });
    });
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&zone.z_spinlock.sl_word, __ATOMIC_RELAXED) > 1; },
                           kWaitBound, "the allocation waiting for the zone's lock"));
    linuxif_spinunlock_irqrestore(&zone.z_spinlock, fl);
    starter.join();
    ASSERT_NE(zone.z_cache, nullptr);
    const uint32_t mem = ZrMemSize;
    const uint32_t need = zone.z_cachemax * 3 / 4;      // each, more than half of one chunk
    // Elements in the other processor's cache when a round starts.
    auto others = [&](int cpu) {
        const zrZoneCache_t &c = zone.z_cache[static_cast<uint32_t>(cpu) % zone.z_cacheslots];
        return std::set<void *>(c.zc_elem, c.zc_elem + c.zc_count);
    };
    size_t taken_late = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; round++) {
        int me = cpus[round % 2], other = cpus[(round + 1) % 2];
        OnCpu(me, [&] {
            std::set<void *> theirs = others(other);
            std::vector<void *> got;
            for (uint32_t i = 0; i < need; i++)
                got.push_back(zrZoneAlloc(512, ALLOC_NORM, nozoneSmall));
            for (void *p : got) {
                if (round >= kRounds - 4)
                    taken_late += theirs.count(p);
                zrZoneFree(p, 512, nozoneSmall);
            }
        });
    }
    EXPECT_GT(ZrMemSize, mem) << "no chunk added";
    EXPECT_EQ(taken_late, 0u) << "elements still taken out of the other processor's cache";
    EXPECT_EQ(zrZoneInUse(nozoneSmall), 0u);
}

// Producer/consumer over one wait queue: every item is seen, nobody hangs.
struct Queue {
    linuxif_spinlock_t lock = LINUXIF_SPINLOCK_INITIALIZER;
    linuxif_waitq_t wq;
    int items = 0;
    int taken = 0;
    int done = 0;
};

int consumer(void *arg)
{
    Queue *q = static_cast<Queue *>(arg);
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&q->lock, &fl);
        while (q->items == 0 && !q->done)
            (void)linuxif_sleepwait(&q->wq, 0, 0, 0, &q->lock, fl);
        if (q->items == 0 && q->done) {
            linuxif_spinunlock_irqrestore(&q->lock, fl);
            return 0;
        }
        q->items--;
        q->taken++;
        linuxif_spinunlock_irqrestore(&q->lock, fl);
    }
}

// Node records are made on the threads that serve creates and freed by the
// purge on a daemon's: the next creates, on whichever thread, get them back.
// Left to the freeing thread's heap, every thread that created files would
// grow a heap of its own, and the host with it, while nodes come and go.
TEST_F(MtZones, ElementsFreedOnOneThreadServeAnother)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "freed elements go straight back to the heap under AddressSanitizer";
#endif
    constexpr size_t kN = 4096;
    const uint32_t size = zrZoneSize(zrnodeZone);
    const long live0 = linuxif_test_cache_live("zrfs_zrnode");
    std::vector<void *> made(kN);
    for (void *&p : made)
        ASSERT_NE(p = zrZoneAlloc(size, ALLOC_NORM, zrnodeZone), nullptr);
    std::thread([&] {
        for (void *p : made)
            zrZoneFree(p, size, zrnodeZone);
    }).join();
    const std::set<void *> freed(made.begin(), made.end());
    std::vector<void *> again(kN);
    std::thread([&] {
        for (void *&p : again)
            p = zrZoneAlloc(size, ALLOC_NORM, zrnodeZone);
    }).join();
    size_t reused = 0;
    for (void *p : again) {
        ASSERT_NE(p, nullptr);
        reused += freed.count(p);
    }
    // All but the few the freeing thread kept at hand when it ended.
    EXPECT_GE(reused, kN * 15 / 16);
    EXPECT_EQ(std::set<void *>(again.begin(), again.end()).size(), kN) << "an element handed out twice";
    for (void *p : again)
        zrZoneFree(p, size, zrnodeZone);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_zrnode"), live0);
}

TEST_F(MtZones, WaitQueueLosesNoWakeUps)
{
    Queue q;
    linuxif_init_waitqueue_head(&q.wq);
    for (int i = 0; i < 4; i++)
        ASSERT_GT(linuxif_kernel_thread(consumer, &q, 0, "consumer"), 0);
    for (int i = 0; i < 20000; i++) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&q.lock, &fl);
        q.items++;
        linuxif_wake_up(&q.wq);
        linuxif_spinunlock_irqrestore(&q.lock, fl);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&q.lock, &fl);
    q.done = 1;
    linuxif_wake_up_all(&q.wq);
    linuxif_spinunlock_irqrestore(&q.lock, fl);
    linuxif_test_join_threads();
    EXPECT_EQ(q.taken, 20000);
    linuxif_destroy_waitqueue_head(&q.wq);
}

ModuleLogInfo_t g_mtmod = {"mtmod", ~0ull};

TEST_F(MtZones, TraceWritersWithResizeKeepRecordsWhole)
{
    InitDebugLog(65536);
    ASSERT_EQ(AddLogModule(&g_mtmod), ZR_OK);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int i = 0; !stop.load(); i++) {
                ZRTRACE(g_mtmod, 1, "writer %d item %d end\n", t, i);
                written++;
            }
        });
    // Writers keep writing while the ring is resized under them.
    auto fifty_more = [&] {
        int w0 = written.load();
        return wait_until([&] { return written.load() >= w0 + 50; });
    };
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(fifty_more());
        uint32_t sz = (i % 2) ? 32768 : 49152;
        ASSERT_EQ(ZrDebugLogSize(&sz), ZR_OK);
    }
    ASSERT_TRUE(fifty_more());
    stop = true;
    for (std::thread &t : th)
        t.join();
    std::vector<char> buf(65536);
    uint32_t len = 0;
    ASSERT_EQ(GetMsgLog(buf.data(), static_cast<uint32_t>(buf.size()), &len, 0), ZR_OK);
    std::regex rx("<[0-9]+:[0-9]+-[^:]*:[0-9]+\\.[0-9]{6}> writer [0-3] item [0-9]+ end\n");
    std::string all(buf.data(), len);
    size_t s = 0;
    int n = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == '\0') {
            std::string rec = all.substr(s, i - s);
            s = i + 1;
            if (rec == "@@")
                continue;
            EXPECT_TRUE(std::regex_match(rec, rx)) << rec;
            n++;
        }
    EXPECT_GT(n, 0);
    (void)RemoveLogModule(&g_mtmod);
    UnInitDebugLog();
}

} // namespace
