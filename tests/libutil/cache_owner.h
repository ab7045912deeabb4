// A block-cache owner for tests: 8-byte keys, heap buffers that remember the
// key they were filled for, plain mutexes as buffer locks, and switches to
// refuse evictions, fail fills or fail allocations. Every call is counted.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>
#include "libutil/zrcache.h"

struct TestBuf {
    uint64_t key;
    uint64_t fills;
};

struct TestOwner {
    std::mutex mu;                     // guards the members below
    std::set<TestBuf *> live;
    std::set<uint64_t> refuse;         // keys whose eviction is refused when asked
    std::vector<std::pair<uint64_t, int>> evicts;  // (key, mode)
    uint64_t allocs = 0, frees = 0, fills = 0;
    bool fail_alloc = false;
    bool fail_fill = false;
    bool refuse_all = false;

    static TestOwner *of(void *h) { return (TestOwner *)h; }
    static uint64_t key(const void *k)
    {
        uint64_t v;
        memcpy(&v, k, sizeof v);
        return v;
    }

    static uint32_t hash(const void *k)
    {
        uint64_t v = key(k) * 0x9e3779b97f4a7c15ull;
        return (uint32_t)(v >> 32);
    }
    static int compare(const void *a, const void *b) { return memcmp(a, b, sizeof(uint64_t)); }
    static int evict(void *h, void *buffer, const void *k, int mode)
    {
        TestOwner *o = of(h);
        std::lock_guard<std::mutex> g(o->mu);
        o->evicts.emplace_back(key(k), mode);
        return !(mode == CACHE_EVICT_ASK && (o->refuse_all || o->refuse.count(key(k)) != 0));
    }
    static int populate(void *h, void *buffer, const void *k, int flags)
    {
        TestOwner *o = of(h);
        std::lock_guard<std::mutex> g(o->mu);
        if (o->fail_fill)
            return -1;
        TestBuf *b = (TestBuf *)buffer;
        if (o->live.count(b) == 0)
            return -1;  // not a buffer of ours: the test fails on the missing record
        if (b->key != key(k)) {
            b->key = key(k);
            b->fills++;
            o->fills++;
        }
        return 0;
    }
    static void *allocate(void *h, lru_rec_t *, const void *, int)
    {
        TestOwner *o = of(h);
        std::lock_guard<std::mutex> g(o->mu);
        if (o->fail_alloc)
            return nullptr;
        TestBuf *b = new TestBuf{~0ull, 0};
        o->live.insert(b);
        o->allocs++;
        return b;
    }
    static void release(void *h, void *buffer)
    {
        TestOwner *o = of(h);
        std::lock_guard<std::mutex> g(o->mu);
        o->live.erase((TestBuf *)buffer);
        o->frees++;
        delete (TestBuf *)buffer;
    }
    static void lock(void *, void *, thread_mutex_t *m) { pthread_mutex_lock(&m->mutex); }
    static int trylock(void *, void *, thread_mutex_t *m) { return pthread_mutex_trylock(&m->mutex) == 0; }
    static void unlock(void *, void *, thread_mutex_t *m) { pthread_mutex_unlock(&m->mutex); }

    static const cache_fn_vec_t *fns()
    {
        static const cache_fn_vec_t v = {hash, compare, evict, populate, allocate, release, lock, trylock, unlock};
        return &v;
    }
};

// Keys on one list of the cache, newest first.
inline std::vector<uint64_t> cache_list_keys(cache_t *c, int li)
{
    std::vector<uint64_t> out;
    for (Link_t *n = c->c_lists[li].lru_queue.h_first; n != nullptr; n = n->n_next)
        out.push_back(TestOwner::key(((lru_rec_t *)n->n_data)->rec_addr));
    return out;
}

inline uint64_t cache_records_on_lists(cache_t *c)
{
    uint64_t n = 0;
    for (int i = 0; i < LRU_LIST_COUNT; i++)
        n += c->c_lists[i].lru_len;
    return n;
}
