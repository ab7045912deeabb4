// Block cache under threads: finds, trylocks and discards of overlapping keys
// while buffers are evicted and reused. Each returned buffer must hold its
// key, and afterwards the lists must still account for exactly 2c records.
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include "cache_owner.h"

TEST(CacheThreads, FindsAndDiscardsKeepBuffersAndRecordsConsistent)
{
    const struct {
        uint32_t cap;
        uint64_t keys;
        bool refuse;  // the owner refuses some evictions, so the waiting pass runs
    } cases[] = {{8, 24, false}, {8, 24, true}, {3, 40, false}, {32, 40, true}};
    for (const auto &tc : cases) {
        TestOwner owner;
        if (tc.refuse)
            for (uint64_t k = 0; k < tc.keys; k += 3)
                owner.refuse.insert(k);
        cache_t *c = cache_init(tc.cap, &owner, sizeof(uint64_t), TestOwner::fns());
        ASSERT_NE(c, nullptr);
        std::atomic<int> wrong{0}, found{0}, busy{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; t++) {
            ts.emplace_back([&, t] {
                std::mt19937 rng(t * 7 + tc.cap);
                for (int i = 0; i < 1500; i++) {
                    uint64_t k = rng() % tc.keys;
                    int op = rng() % 10;
                    if (op == 0) {
                        cache_buffer_discard(c, &k, rng() % 2);
                        continue;
                    }
                    int trylock = op == 1;
                    lru_rec_t *r = cache_buffer_find(c, &k, nullptr, trylock, 0);
                    if (r == nullptr) {
                        busy++;
                        continue;
                    }
                    if (((TestBuf *)cache_data_ptr(r))->key != k)
                        wrong++;
                    found++;
                    cache_buffer_unlock(c, r, nullptr);
                }
            });
        }
        for (auto &th : ts)
            th.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_GT(found.load(), 0);
        uint64_t total = 0;
        for (int li = 0; li < LRU_LIST_COUNT; li++)
            total += c->c_lists[li].lru_len;
        EXPECT_EQ(total, 2ull * tc.cap);
        uint64_t resident = c->c_lists[LRU_RECENT].lru_len + c->c_lists[LRU_FREQUENT].lru_len;
        EXPECT_EQ(owner.live.size(), resident);
        EXPECT_LE(c->c_lists[LRU_RECENT].lru_len + c->c_lists[LRU_RECENT_GHOST].lru_len, tc.cap);
        // Every hashed record is on one of the four key lists, and only once.
        uint64_t hashed = 0;
        for (uint32_t b = 0; b < c->c_bucket_cnt; b++)
            hashed += c->c_buckets[b].h_depth;
        EXPECT_EQ(hashed, total - c->c_lists[LRU_FREE].lru_len);
        EXPECT_GE(c->c_cache_hit + c->c_ghost_hit + c->c_cache_miss, (uint64_t)found.load());
        cache_destroy(c);
        EXPECT_EQ(owner.allocs, owner.frees);
    }
}
