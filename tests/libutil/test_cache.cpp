// Block cache: replacement checked step by step against a model of the
// published adaptive replacement cache, the record bound, and the owner's
// hooks (eviction consent, fill and allocation failures, locks, discards).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include "cache_owner.h"
#include "tests/support/wait_until.h"

namespace {

// The adaptive replacement cache as published (Megiddo and Modha, 2003),
// written over plain key lists; front = most recent. Discards drop a key
// from whichever list holds it.
struct ArcModel {
    enum Outcome { HIT, GHOST_HIT, MISS };
    size_t c;
    size_t p = 0;
    std::list<uint64_t> t1, b1, t2, b2;

    explicit ArcModel(size_t cap) : c(cap) {}

    static bool take(std::list<uint64_t> &l, uint64_t x)
    {
        auto it = std::find(l.begin(), l.end(), x);
        if (it == l.end())
            return false;
        l.erase(it);
        return true;
    }
    void replace(bool in_b2)
    {
        if (!t1.empty() && (t1.size() > p || (in_b2 && t1.size() == p))) {
            b1.push_front(t1.back());
            t1.pop_back();
        } else if (!t2.empty()) {
            b2.push_front(t2.back());
            t2.pop_back();
        }
    }
    Outcome access(uint64_t x)
    {
        if (take(t1, x) || take(t2, x)) {
            t2.push_front(x);
            return HIT;
        }
        if (take(b1, x)) {
            size_t d = b1.size() + 1 >= b2.size() ? 1 : b2.size() / (b1.size() + 1);
            p = std::min(p + d, c);
            replace(false);
            t2.push_front(x);
            return GHOST_HIT;
        }
        if (take(b2, x)) {
            size_t d = b2.size() + 1 >= b1.size() ? 1 : b1.size() / (b2.size() + 1);
            p = p > d ? p - d : 0;
            replace(true);
            t2.push_front(x);
            return GHOST_HIT;
        }
        size_t l1 = t1.size() + b1.size(), all = l1 + t2.size() + b2.size();
        if (l1 == c) {
            if (t1.size() < c) {
                b1.pop_back();
                replace(false);
            } else {
                t1.pop_back();  // the page leaves the cache, key and all
            }
        } else if (l1 < c && all >= c) {
            if (all == 2 * c)
                b2.pop_back();
            replace(false);
        }
        t1.push_front(x);
        return MISS;
    }
    void discard(uint64_t x) { take(t1, x) || take(t2, x) || take(b1, x) || take(b2, x); }
};

struct CacheFixture {
    TestOwner owner;
    cache_t *c;
    explicit CacheFixture(uint32_t entries) : c(cache_init(entries, &owner, sizeof(uint64_t), TestOwner::fns())) {}
    ~CacheFixture()
    {
        cache_destroy(c);
        EXPECT_EQ(owner.allocs, owner.frees) << "buffers left with the owner";
        EXPECT_TRUE(owner.live.empty());
    }
    // Finds and unlocks; returns the record's buffer key, or ~0 for none.
    uint64_t find(uint64_t k, int trylock = 0)
    {
        lru_rec_t *r = cache_buffer_find(c, &k, nullptr, trylock, 0);
        if (r == nullptr)
            return ~0ull;
        uint64_t got = ((TestBuf *)cache_data_ptr(r))->key;
        cache_buffer_unlock(c, r, nullptr);
        return got;
    }
    uint64_t hits() const { return c->c_cache_hit; }
    uint64_t ghosts() const { return c->c_ghost_hit; }
    uint64_t misses() const { return c->c_cache_miss; }
};

std::vector<uint64_t> keys_of(const std::list<uint64_t> &l) { return std::vector<uint64_t>(l.begin(), l.end()); }

// Runs a trace ("d" entries discard) against the cache and the model and
// compares outcome, target, every list in order, and the record and buffer
// bounds after each step.
void run_trace(uint32_t cap, const std::vector<std::pair<char, uint64_t>> &trace, const std::string &name)
{
    CacheFixture f(cap);
    ASSERT_NE(f.c, nullptr);
    ArcModel m(cap);
    for (size_t i = 0; i < trace.size(); i++) {
        auto [op, k] = trace[i];
        std::string where = name + " step " + std::to_string(i) + " key " + std::to_string(k);
        if (op == 'd') {
            cache_buffer_discard(f.c, &k, 0);
            m.discard(k);
        } else {
            uint64_t h = f.hits(), g = f.ghosts(), mi = f.misses();
            ASSERT_EQ(f.find(k), k) << where;
            ArcModel::Outcome want = m.access(k);
            ASSERT_EQ(f.hits() - h, want == ArcModel::HIT ? 1u : 0u) << where;
            ASSERT_EQ(f.ghosts() - g, want == ArcModel::GHOST_HIT ? 1u : 0u) << where;
            ASSERT_EQ(f.misses() - mi, want == ArcModel::MISS ? 1u : 0u) << where;
        }
        ASSERT_EQ(f.c->c_target, m.p) << where;
        ASSERT_EQ(cache_list_keys(f.c, LRU_RECENT), keys_of(m.t1)) << where;
        ASSERT_EQ(cache_list_keys(f.c, LRU_RECENT_GHOST), keys_of(m.b1)) << where;
        ASSERT_EQ(cache_list_keys(f.c, LRU_FREQUENT), keys_of(m.t2)) << where;
        ASSERT_EQ(cache_list_keys(f.c, LRU_FREQUENT_GHOST), keys_of(m.b2)) << where;
        ASSERT_EQ(cache_records_on_lists(f.c), 2ull * cap) << where;
        ASSERT_LE(f.c->c_lists[LRU_RECENT].lru_len + f.c->c_lists[LRU_RECENT_GHOST].lru_len, cap) << where;
        ASSERT_EQ(f.owner.live.size(), f.c->c_lists[LRU_RECENT].lru_len + f.c->c_lists[LRU_FREQUENT].lru_len)
            << where;
        ASSERT_LE(f.owner.live.size(), cap) << where;
    }
    // Without discards the cache stays full, so a victim is always there;
    // discards can leave the list the rule picks empty.
    bool discards = std::any_of(trace.begin(), trace.end(), [](auto &e) { return e.first == 'd'; });
    for (int li = 0; li < LRU_LIST_COUNT && !discards; li++)
        EXPECT_EQ(f.c->c_lists[li].lru_evict_fail, 0u) << name << " list " << li;
}

std::vector<std::pair<char, uint64_t>> parse(const char *s)
{
    std::vector<std::pair<char, uint64_t>> out;
    std::string tok;
    std::istringstream in(s);
    while (in >> tok)
        out.emplace_back(tok[0] == 'd' ? 'd' : 'f', std::stoull(tok[0] == 'd' ? tok.substr(1) : tok));
    return out;
}

} // namespace

// Hand-written traces for each case of the rule, capacity 4, with the
// outcomes they are meant to produce (M miss, H hit, G ghost hit).
TEST(CacheModel, RecordedTraces)
{
    const struct {
        const char *name;
        const char *trace;
        const char *outcomes;
    } cases[] = {
        // Four misses fill the recent list; the fifth pushes the oldest key
        // out altogether, so finding it again is a plain miss.
        {"recent list full", "1 2 3 4 5 1 2", "MMMMMMM"},
        // With a frequent buffer present the oldest recent key becomes a
        // ghost; finding it again raises the target and makes it frequent.
        {"recent ghost hit", "1 1 2 3 4 5 2", "MHMMMMG"},
        // Frequent ghosts come back and lower the target; at 2c keys the
        // oldest frequent ghost is dropped.
        {"frequent ghost hit", "1 1 2 2 3 3 4 4 5 5 6 6 1 2 7 8 9 3", "MHMHMHMHMHMHGGMMMM"},
        // A scan after a frequent working set drops the oldest recent ghosts.
        {"recent ghosts dropped", "1 1 2 2 3 3 4 4 5 6 7 8 9 10 1 2", "MHMHMHMHMMMMMMGH"},
        // Discarded buffers and ghosts leave holes the rule must live with.
        {"discards", "1 1 2 2 3 4 5 6 d5 3 7 d2 1 8 4 d7 d8 3 9", "MHMHMMMMGMGMGGM"},
        // A hit moves a recent buffer to the frequent list.
        {"hits", "1 2 1 3 2 4 1 5 6 1", "MMHMHMHMMH"},
    };
    for (const auto &tc : cases) {
        auto trace = parse(tc.trace);
        run_trace(4, trace, tc.name);
        std::string got;
        ArcModel m(4);
        for (auto [op, k] : trace) {
            if (op == 'd')
                m.discard(k);
            else
                got += "HGM"[m.access(k)];
        }
        EXPECT_EQ(got, tc.outcomes) << tc.name;
    }
}

// Generated traces over several capacities and access patterns.
TEST(CacheModel, GeneratedTraces)
{
    const uint32_t caps[] = {1, 2, 3, 8, 50};
    const char *patterns[] = {"uniform", "skewed", "loop", "scan+hot", "discards"};
    for (uint32_t cap : caps) {
        for (const char *pat : patterns) {
            std::mt19937_64 rng(cap * 131 + pat[0]);
            std::vector<std::pair<char, uint64_t>> t;
            std::string p = pat;
            for (int i = 0; i < 3000; i++) {
                uint64_t k;
                if (p == "uniform") {
                    k = rng() % (3 * cap + 1);
                } else if (p == "skewed") {
                    // Most accesses go to a small hot set.
                    k = rng() % 10 < 8 ? rng() % (cap / 2 + 1) : rng() % (4 * cap + 4);
                } else if (p == "loop") {
                    k = (uint64_t)i % (cap + 2);
                } else if (p == "scan+hot") {
                    k = i % 3 == 0 ? rng() % (cap + 1) : 1000 + (uint64_t)i;
                } else {
                    k = rng() % (2 * cap + 2);
                    if (rng() % 7 == 0) {
                        t.emplace_back('d', k);
                        continue;
                    }
                }
                t.emplace_back('f', k);
            }
            run_trace(cap, t, "cap " + std::to_string(cap) + " " + pat);
        }
    }
}

// A long scan of distinct keys is the case that would run the recent side
// past its c keys; every find must still get a buffer from the 2c records.
TEST(Cache, ScanOfDistinctKeysStaysWithinTheRecords)
{
    const uint32_t cap = 16;
    CacheFixture f(cap);
    for (uint64_t k = 0; k < 10 * cap; k++)
        ASSERT_EQ(f.find(k), k) << k;
    EXPECT_EQ(f.c->c_lists[LRU_RECENT].lru_len, cap);
    EXPECT_EQ(f.c->c_lists[LRU_RECENT_GHOST].lru_len, 0u);
    EXPECT_EQ(f.c->c_lists[LRU_FREE].lru_len, cap);
    EXPECT_EQ(f.owner.allocs, cap) << "evicted buffers are reused";
    EXPECT_EQ(f.find(0), 0u);
    EXPECT_EQ(f.ghosts(), 0u) << "a key pushed out of a full recent list leaves no ghost";
}

TEST(Cache, BucketCountsAndRecords)
{
    const struct {
        uint32_t entries, buckets;
    } cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 3}, {100, 97}, {252, 251}, {300, 293}, {2047, 2039}, {100000, 2039}};
    for (const auto &tc : cases) {
        TestOwner o;
        cache_t *c = cache_init(tc.entries, &o, sizeof(uint64_t), TestOwner::fns());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->c_bucket_cnt, tc.buckets) << tc.entries;
        EXPECT_EQ(c->c_lists[LRU_FREE].lru_len, 2ull * tc.entries) << tc.entries;
        EXPECT_EQ(cache_records_on_lists(c), 2ull * tc.entries);
        cache_destroy(c);
    }
    TestOwner o;
    EXPECT_EQ(cache_init(0, &o, 8, TestOwner::fns()), nullptr);
    EXPECT_EQ(cache_init(4, &o, 0, TestOwner::fns()), nullptr);
}

TEST(Cache, HitsAllocateNothingAndGhostsReuseTheEvictedBuffer)
{
    CacheFixture f(4);
    for (uint64_t k : {1, 1, 2, 3, 4})
        f.find(k);
    EXPECT_EQ(f.owner.allocs, 4u);
    EXPECT_EQ(f.find(1), 1u);
    EXPECT_EQ(f.owner.allocs, 4u) << "a hit allocates nothing";

    // Key 5 pushes key 2, the oldest recent buffer, to the recent ghosts.
    f.find(5);
    EXPECT_EQ(cache_list_keys(f.c, LRU_RECENT_GHOST), std::vector<uint64_t>{2});
    EXPECT_EQ(f.owner.allocs, 4u) << "a miss reuses the evicted buffer";

    uint64_t target = f.c->c_target;
    EXPECT_EQ(f.find(2), 2u);
    EXPECT_EQ(f.ghosts(), 1u);
    EXPECT_GE(f.c->c_target, target + 1);
    EXPECT_EQ(cache_list_keys(f.c, LRU_FREQUENT).front(), 2u);
    EXPECT_EQ(f.owner.allocs, 4u) << "the ghost takes the buffer evicted for it";
}

TEST(Cache, EvictionAsksTheOwnerThenTakesTheOldest)
{
    {
        // The oldest buffer is refused: the next one goes.
        CacheFixture f(2);
        f.find(1);
        f.find(2);
        f.owner.refuse.insert(1);
        f.owner.evicts.clear();
        f.find(3);
        EXPECT_EQ(cache_list_keys(f.c, LRU_RECENT), (std::vector<uint64_t>{3, 1}));
        EXPECT_EQ(f.owner.evicts,
                  (std::vector<std::pair<uint64_t, int>>{{1, CACHE_EVICT_ASK}, {2, CACHE_EVICT_ASK}}));
    }
    {
        // Everything refused: the oldest goes without asking again.
        CacheFixture f(2);
        f.find(1);
        f.find(2);
        f.owner.refuse_all = true;
        f.owner.evicts.clear();
        EXPECT_EQ(f.find(3), 3u);
        EXPECT_EQ(cache_list_keys(f.c, LRU_RECENT), (std::vector<uint64_t>{3, 2}));
        EXPECT_EQ(f.owner.evicts.size(), 2u);
        f.owner.refuse_all = false;
    }
    {
        // A buffer busy with another owner is passed over without asking.
        CacheFixture f(2);
        f.find(1);
        f.find(2);
        lru_rec_t *oldest = (lru_rec_t *)f.c->c_lists[LRU_RECENT].lru_queue.h_last->n_data;
        pthread_mutex_lock(&oldest->rec_mutex.mutex);
        f.owner.evicts.clear();
        EXPECT_EQ(f.find(3), 3u);
        pthread_mutex_unlock(&oldest->rec_mutex.mutex);
        EXPECT_EQ(cache_list_keys(f.c, LRU_RECENT), (std::vector<uint64_t>{3, 1}));
        EXPECT_EQ(f.owner.evicts, (std::vector<std::pair<uint64_t, int>>{{2, CACHE_EVICT_ASK}}));
    }
}

// Runs fn in a child process: its exit status, or -1 when it did not end
// by itself in time (it is then killed, so a wait that never ends fails
// the test instead of hanging it).
int InChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitBound, "the child to end");
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread that holds buffers and misses on another key never waits for a
// buffer it holds itself: another one goes, and when every record is held
// the miss answers none at once.
TEST(Cache, AThreadHoldingBuffersNeverWaitsForItself)
{
    EXPECT_EQ(0, InChild([] {
        TestOwner o;
        o.refuse_all = true;    // nothing goes in the first pass: the waiting pass runs
        cache_t *c = cache_init(2, &o, sizeof(uint64_t), TestOwner::fns());
        auto find = [&](uint64_t k) { return cache_buffer_find(c, &k, nullptr, 0, 0); };
        lru_rec_t *one = find(1);
        lru_rec_t *two = find(2);
        if (one == nullptr || two == nullptr)
            return 1;
        cache_buffer_unlock(c, two, nullptr);
        lru_rec_t *three = find(3);     // 1 is the oldest, but held: 2 goes
        if (three == nullptr || cache_list_keys(c, LRU_RECENT) != std::vector<uint64_t>{3, 1})
            return 2;
        std::vector<lru_rec_t *> held{one, three};
        for (uint64_t k = 4;; k++) {
            lru_rec_t *r = find(k);
            if (r == nullptr)
                break;
            held.push_back(r);
            if (held.size() > 4)
                return 3;       // more buffers than the cache has records
        }
        if (cache_records_on_lists(c) != 4 || c->c_lists[LRU_FREE].lru_len != 0)
            return 4;
        for (lru_rec_t *r : held)
            cache_buffer_unlock(c, r, nullptr);
        lru_rec_t *after = find(9);
        if (after == nullptr)
            return 5;
        cache_buffer_unlock(c, after, nullptr);
        cache_destroy(c);
        return 0;
    }));
}

TEST(Cache, TrylockOnABusyBufferReturnsAtOnceAndCountsNothing)
{
    CacheFixture f(4);
    uint64_t k = 7;
    lru_rec_t *r = cache_buffer_find(f.c, &k, nullptr, 0, 0);
    ASSERT_NE(r, nullptr);
    uint64_t h = f.hits(), m = f.misses();
    EXPECT_EQ(cache_buffer_find(f.c, &k, nullptr, 1, 0), nullptr);
    EXPECT_EQ(f.hits(), h);
    EXPECT_EQ(f.misses(), m);
    cache_buffer_unlock(f.c, r, nullptr);
    EXPECT_EQ(f.find(7, 1), 7u);
}

TEST(Cache, FailedFillsAndAllocationsLeaveNoKeyBehind)
{
    CacheFixture f(4);
    f.find(1);
    f.owner.fail_fill = true;
    f.owner.evicts.clear();
    EXPECT_EQ(f.find(2), ~0ull);
    EXPECT_EQ(f.find(1), ~0ull) << "a failed fill of a cached key drops it too";
    f.owner.fail_fill = false;
    EXPECT_EQ(f.owner.evicts,
              (std::vector<std::pair<uint64_t, int>>{{2, CACHE_EVICT_DROP}, {1, CACHE_EVICT_DROP}}));
    EXPECT_EQ(cache_records_on_lists(f.c), 8u);
    EXPECT_EQ(f.c->c_lists[LRU_FREE].lru_len, 8u);

    f.owner.fail_alloc = true;
    EXPECT_EQ(f.find(3), ~0ull);
    EXPECT_EQ(f.c->c_lists[LRU_FREE].lru_len, 8u);
    f.owner.fail_alloc = false;
    uint64_t m = f.misses();
    EXPECT_EQ(f.find(3), 3u);
    EXPECT_EQ(f.misses(), m + 1);
}

TEST(Cache, DiscardFlushesOnRequestAndForgetsTheKey)
{
    CacheFixture f(2);
    f.find(1);
    f.find(1);
    f.find(2);
    f.find(3);  // 2 becomes a ghost
    ASSERT_EQ(cache_list_keys(f.c, LRU_RECENT_GHOST), std::vector<uint64_t>{2});
    f.owner.evicts.clear();
    const struct {
        uint64_t key;
        int flush;
        std::vector<std::pair<uint64_t, int>> evicts;
    } cases[] = {
        {1, 1, {{1, CACHE_EVICT_FLUSH}}},
        {3, 0, {{3, CACHE_EVICT_DROP}}},
        {2, 1, {}},   // a ghost has no buffer to flush
        {42, 1, {}},  // unknown key
    };
    for (const auto &tc : cases) {
        f.owner.evicts.clear();
        uint64_t frees = f.owner.frees;
        cache_buffer_discard(f.c, &tc.key, tc.flush);
        EXPECT_EQ(f.owner.evicts, tc.evicts) << tc.key;
        EXPECT_EQ(f.owner.frees - frees, tc.evicts.size()) << tc.key;
    }
    EXPECT_EQ(f.c->c_lists[LRU_FREE].lru_len, 4u);
    uint64_t g = f.ghosts();
    EXPECT_EQ(f.find(2), 2u);
    EXPECT_EQ(f.ghosts(), g) << "a discarded ghost is forgotten";
}

TEST(Cache, DestroyFlushesEveryBuffer)
{
    TestOwner o;
    cache_t *c = cache_init(3, &o, sizeof(uint64_t), TestOwner::fns());
    for (uint64_t k : {1, 2, 2, 3, 4, 5}) {
        lru_rec_t *r = cache_buffer_find(c, &k, nullptr, 0, 0);
        ASSERT_NE(r, nullptr);
        cache_buffer_unlock(c, r, nullptr);
    }
    std::set<uint64_t> resident;
    for (int li : {LRU_RECENT, LRU_FREQUENT})
        for (uint64_t k : cache_list_keys(c, li))
            resident.insert(k);
    o.evicts.clear();
    cache_destroy(c);
    std::set<uint64_t> flushed;
    for (auto [k, mode] : o.evicts) {
        EXPECT_EQ(mode, CACHE_EVICT_FLUSH);
        flushed.insert(k);
    }
    EXPECT_EQ(flushed, resident);
    EXPECT_EQ(o.evicts.size(), resident.size());
    EXPECT_EQ(o.allocs, o.frees);
    EXPECT_TRUE(o.live.empty());
}
