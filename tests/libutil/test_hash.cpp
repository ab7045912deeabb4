/*
 * Exercises the chained hash tables of libutil through their untyped handles, with string keys,
 * with 64-bit keys that point to heap blocks, and with 64-bit keys whose value space lies inside
 * the entry. The fixture swaps the process-wide log function for one that records into a shared
 * vector, so tests can check messages as well as return values. A test typically creates a table,
 * changes and queries it, and destroys it at the end, which also releases what the table still
 * owns. One test reads the bucket structure directly, and the last compares random operations with
 * a simple model.
 */
#include <gtest/gtest.h>
#include "libutil/zrlog.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "libutil/zrhash.h"


namespace {

std::vector<std::pair<int, std::string>> g_log;

// Formats at once, because the arguments are gone after the call. Text beyond 511 characters is
// cut by vsnprintf.
void CaptureLog(int level, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_log.emplace_back(level, buf);
}

struct HashTest : testing::Test {
    zrfs_logfunc_t saved = nullptr;
    void SetUp() override
    {
        // The old function is kept for TearDown, since the pointer outlives the test. Clearing
        // g_log lets g_log[0] mean the first message of the running test.
        saved = __zrfs_logfn;
        __zrfs_logfn = CaptureLog;
        g_log.clear();
    }
    void TearDown() override { __zrfs_logfn = saved; }
};

TEST(QvNameHash, KnownValues)
{
    // The values follow h = h * 65599 + c in 32 bits, starting at 0: "ab" gives 97 * 65599 + 98 =
    // 6363201. A byte of 0xff adds -1, not 255.
    struct {
        const char *key;
        uint32_t want;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97u * 65599u + 98u},
        {"\x80", 0xFFFFFF80u},  // bytes count as signed
        {"a\xff", 97u * 65599u - 1u},
    };
    for (auto &c : cases)
        EXPECT_EQ(qv_name_hash(c.key), c.want) << c.key;
}

TEST_F(HashTest, CreationRefusesNoChainsAndOverflowingSizes)
{
    EXPECT_EQ(qv_hash_create(0), nullptr);
    EXPECT_EQ(qv_hash_create(-5), nullptr);
    EXPECT_EQ(qv_hash_create_uint64(0), nullptr);
    EXPECT_EQ(qv_hash_create_uint64_val(0, 8), nullptr);
    // Adding an entry header to SIZE_MAX would wrap to a small size, so the request has to be
    // refused before such a sum is used.
    EXPECT_EQ(qv_hash_create_uint64_val(4, SIZE_MAX), nullptr);
    EXPECT_EQ(qv_hash_create_uint64_val(4, UINT32_MAX), nullptr);  // entry size beyond 32 bits
    // Indexing an empty vector is undefined, so this must stop the test rather than only record a
    // failure.
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log[0].first, 3);

    void *h = qv_hash_create_uint64_val(1, 0);  // one chain, empty values: fine
    ASSERT_NE(h, nullptr);
    EXPECT_NE(qv_hash_insert_uint64_val(h, 1), nullptr);
    EXPECT_EQ(qv_hash_count(h), 1u);
    qv_hash_destroy(h);
}

TEST_F(HashTest, StringKeysShadowAndOwnTheirCopies)
{
    void *h = qv_hash_create(7);
    ASSERT_NE(h, nullptr);
    int first = 1, second = 2;
    char key[] = "volume";
    // Insertion returns the entry itself. pvalue is the caller's pointer, not a copy, so first and
    // second must outlive the table's use of them.
    hash_val_t *v = qv_hash_insert(h, key, &first);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->pvalue, &first);
    key[0] = 'V';  // the table keeps its own copy
    EXPECT_EQ(qv_hash_search(h, "volume"), &first);
    EXPECT_EQ(qv_hash_search(h, "Volume"), nullptr);
    // A duplicate key is neither an error nor a replacement: a second entry is added in front of
    // the first, and the count rises to 2.
    ASSERT_NE(qv_hash_insert(h, "volume", &second), nullptr);
    EXPECT_EQ(qv_hash_count(h), 2u);
    EXPECT_EQ(qv_hash_search(h, "volume"), &second);
    EXPECT_EQ(qv_hash_delete(h, "volume"), 0);
    EXPECT_EQ(qv_hash_count(h), 1u);
    EXPECT_EQ(qv_hash_search(h, "volume"), &first);  // the first insertion shows again
    EXPECT_EQ(qv_hash_delete(h, "nothing"), 1);
    ASSERT_NE(qv_hash_insert(h, "", &second), nullptr);
    EXPECT_EQ(qv_hash_search(h, ""), &second);
    qv_hash_destroy(h);  // frees remaining entries and key copies
}

TEST_F(HashTest, Uint64TablesOwnTheirValueBlocks)
{
    void *h = qv_hash_create_uint64(16);
    ASSERT_NE(h, nullptr);
    // Low and high word are equal, so their xor is 0 for each key and all 100 entries share one
    // chain. Searches and deletes therefore have to walk a long chain.
    for (uint64_t k = 0; k < 100; k++) {
        void *block = malloc(24);
        ASSERT_NE(qv_hash_insert_uint64(h, k << 32 | k, block), nullptr);
    }
    EXPECT_EQ(qv_hash_count(h), 100u);
    EXPECT_NE(qv_hash_search_uint64(h, 5ULL << 32 | 5), nullptr);
    // Key 5 has the same low word as a stored key but a zero high word, so it must not match.
    EXPECT_EQ(qv_hash_search_uint64(h, 5), nullptr);
    EXPECT_EQ(qv_hash_delete_uint64(h, 5ULL << 32 | 5), 0);  // frees the block
    EXPECT_EQ(qv_hash_delete_uint64(h, 5ULL << 32 | 5), 1);
    EXPECT_EQ(qv_hash_count(h), 99u);
    qv_hash_destroy(h);  // frees the other 99 blocks: the leak checker watches
}

struct Rec {
    uint64_t a;
    char name[20];
};

// Runs inside the iteration and removes the entry being visited, so the iterator must fetch the
// next entry before calling. The value is read first because deletion ends its life. One handle
// carries both the table and the result map.
void CollectAndDeleteOdd(void *handle, uint64_t key, void *value)
{
    auto *ctx = static_cast<std::pair<void *, std::map<uint64_t, uint64_t> *> *>(handle);
    (*ctx->second)[key] = static_cast<Rec *>(value)->a;
    if (key % 2) {
        EXPECT_EQ(qv_hash_delete_uint64_val(ctx->first, key), 0);
    }
}

TEST_F(HashTest, InlineValuesAreZeroedAndIterationMayDelete)
{
    void *h = qv_hash_create_uint64_val(5, sizeof(Rec));
    ASSERT_NE(h, nullptr);
    for (uint64_t k = 0; k < 40; k++) {
        auto *r = static_cast<Rec *>(qv_hash_insert_uint64_val(h, k));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->a, 0u);
        // The last byte of the array shows that clearing reaches the end of the text.
        EXPECT_EQ(r->name[19], 0);
        r->a = k * 10;
        snprintf(r->name, sizeof r->name, "rec %llu", static_cast<unsigned long long>(k));
    }
    auto *r = static_cast<Rec *>(qv_hash_search_uint64_val(h, 17));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "rec 17");

    std::map<uint64_t, uint64_t> seen;
    std::pair<void *, std::map<uint64_t, uint64_t> *> ctx{h, &seen};
    qv_hash_iterate_uint64_val(h, &ctx, CollectAndDeleteOdd);
    // All 40 keys must have been visited although 20 were deleted on the way; a skipped neighbour
    // would show here.
    ASSERT_EQ(seen.size(), 40u);
    for (auto &kv : seen)
        EXPECT_EQ(kv.second, kv.first * 10);
    EXPECT_EQ(qv_hash_count(h), 20u);
    EXPECT_EQ(qv_hash_search_uint64_val(h, 17), nullptr);
    EXPECT_NE(qv_hash_search_uint64_val(h, 18), nullptr);
    qv_hash_destroy(h);
}

TEST_F(HashTest, InfoReportsChainStatistics)
{
    void *h = qv_hash_create_uint64_val(4, 8);
    ASSERT_NE(h, nullptr);
    // uint64 hash: low word xor high word; chain = hash % 4.
    for (uint64_t k : {0ULL, 4ULL, 8ULL, 1ULL, 1ULL << 32 | 2})  // chains 0,0,0,1,3
        ASSERT_NE(qv_hash_insert_uint64_val(h, k), nullptr);
    // Drops earlier messages so that the size check counts only what qv_hash_info writes.
    g_log.clear();
    qv_hash_info(h);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].first, 1);
    // Five entries on four chains: chain 2 is empty, chain 0 holds three, and 5 / 4 is cut to 1.
    EXPECT_EQ(g_log[0].second, "4 buckets, min 0, max 3, avg 1\n");
    qv_hash_destroy(h);
}

TEST_F(HashTest, MoveToFrontReordersTheChain)
{
    // A single chain makes the order of entries visible through the bucket head.
    auto *h = static_cast<hash_t *>(qv_hash_create_uint64_val(1, 8));
    ASSERT_NE(h, nullptr);
    for (uint64_t k = 1; k <= 3; k++)
        ASSERT_NE(qv_hash_insert_uint64_val(h, k), nullptr);
    EXPECT_EQ(h->buckets[0].bucket->h_u.hu_uint64_key, 3u);  // newest first
    ASSERT_NE(qv_hash_search_uint64_val(h, 1), nullptr);
    EXPECT_EQ(h->buckets[0].bucket->h_u.hu_uint64_key, 3u);  // off by default
    h->hash_flags = HASH_MOVE_TO_FRONT;
    ASSERT_NE(qv_hash_search_uint64_val(h, 1), nullptr);
    EXPECT_EQ(h->buckets[0].bucket->h_u.hu_uint64_key, 1u);
    EXPECT_EQ(h->buckets[0].depth, 3u);
    // Relinking the head must not lose the other entries, so both are looked up again.
    EXPECT_NE(qv_hash_search_uint64_val(h, 2), nullptr);
    EXPECT_NE(qv_hash_search_uint64_val(h, 3), nullptr);
    qv_hash_destroy(h);
}

TEST_F(HashTest, HandleOfAnotherTypeFindsNothing)
{
    void *names = qv_hash_create(3);
    void *nums = qv_hash_create_uint64_val(3, 4);
    ASSERT_NE(qv_hash_insert(names, "x", nullptr), nullptr);
    ASSERT_NE(qv_hash_insert_uint64_val(nums, 7), nullptr);
    EXPECT_EQ(qv_hash_search_uint64_val(names, 7), nullptr);
    // Both table kinds use 64-bit keys, yet they are not interchangeable: one stores a pointer,
    // the other holds the value inside the entry.
    EXPECT_EQ(qv_hash_insert_uint64(nums, 7, nullptr), nullptr);
    EXPECT_EQ(qv_hash_search(nums, "x"), nullptr);
    EXPECT_EQ(qv_hash_delete(nums, "x"), 1);
    EXPECT_EQ(qv_hash_count(nums), 1u);
    qv_hash_destroy(names);
    qv_hash_destroy(nums);
    qv_hash_destroy(nullptr);
}

// Random insert/search/delete against a model of per-key stacks (a newer
// insertion shadows an older one until deleted).
TEST_F(HashTest, MatchesModelWithShadowing)
{
    void *h = qv_hash_create_uint64_val(13, sizeof(uint64_t));
    ASSERT_NE(h, nullptr);
    std::map<uint64_t, std::vector<uint64_t>> model;
    std::mt19937_64 rng(3);
    uint32_t count = 0;
    for (int step = 0; step < 20000; step++) {
        // Gives 64 low parts times 3 high parts, 192 keys in all, so that repeats, and with them
        // shadowing, are frequent.
        uint64_t key = rng() % 64 | (rng() % 3) << 40;
        switch (rng() % 3) {
        case 0: {
            auto *v = static_cast<uint64_t *>(qv_hash_insert_uint64_val(h, key));
            ASSERT_NE(v, nullptr);
            *v = step;
            model[key].push_back(step);
            count++;
            break;
        }
        case 1: {
            auto *v = static_cast<uint64_t *>(qv_hash_search_uint64_val(h, key));
            auto it = model.find(key);
            // A key whose insertions were all deleted stays in the map with an empty vector, so
            // both conditions mean absent.
            if (it == model.end() || it->second.empty()) {
                EXPECT_EQ(v, nullptr);
            } else {
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(*v, it->second.back());
            }
            break;
        }
        default: {
            auto it = model.find(key);
            bool present = it != model.end() && !it->second.empty();
            EXPECT_EQ(qv_hash_delete_uint64_val(h, key), present ? 0 : 1);
            if (present) {
                it->second.pop_back();
                count--;
            }
            break;
        }
        }
        // Comparing after each step stops the run at the first operation that goes wrong.
        ASSERT_EQ(qv_hash_count(h), count);
    }
    qv_hash_destroy(h);
}

}  // namespace
