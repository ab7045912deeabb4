// Block cache: adaptive replacement (recent, frequent and their ghost lists)
// over 2c records allocated once; buffers belong to the owner.
#include "libutil/zrcache.h"
#include "libutil/zrpanic.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Bucket counts: the largest entry not above min(c, 2048).
const uint32_t kPrimes[] = {
    2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,   53,   59,   61,   67,   71,
    73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149,  151,  157,  163,  167,  173,
    179, 181, 191, 193, 197, 199, 211, 223, 227, 241, 251, 293, 397, 499, 509,  599,  691,  743,  797,  887,
    997, 1021, 1097, 1499, 1999, 2039, 2503,
};
const uint32_t kMaxBucketBase = 2048;

uint32_t bucket_count(uint32_t entries)
{
    uint32_t cap = entries < kMaxBucketBase ? entries : kMaxBucketBase;
    uint32_t best = kPrimes[0];
    for (uint32_t p : kPrimes)
        if (p <= cap)
            best = p;
    return best;
}

// Names the calling thread in rec_holder: a thread that holds a buffer
// must never wait for that buffer's lock itself.
thread_local const char this_thread_mark = 0;
inline const void *self() { return &this_thread_mark; }
inline bool held_by_caller(const lru_rec_t *r) { return r->rec_holder.load(std::memory_order_relaxed) == self(); }

inline lru_rec_t *rec_at(cache_t *c, size_t i) { return (lru_rec_t *)(c->lru_records + i * c->lru_record_size); }
inline lru_rec_t *rec_of(Link_t *l) { return (lru_rec_t *)l->n_data; }
inline void *buf_of(lru_rec_t *r) { return r->rec_buffer.load(std::memory_order_relaxed); }

inline void rec_lock(cache_t *c, void *owner, lru_rec_t *r)
{
    c->c_functions.c_lock_fn(owner, buf_of(r), &r->rec_mutex);
}
inline bool rec_trylock(cache_t *c, void *owner, lru_rec_t *r)
{
    return c->c_functions.c_trylock_fn(owner, buf_of(r), &r->rec_mutex) != 0;
}
inline void rec_unlock(cache_t *c, void *owner, lru_rec_t *r, void *buffer)
{
    c->c_functions.c_unlock_fn(owner, buffer, &r->rec_mutex);
}
inline int key_cmp(cache_t *c, const void *a, const void *b) { return c->c_functions.c_compare_fn(a, b); }
inline hbucket_t *bucket_of(cache_t *c, const void *key)
{
    return &c->c_buckets[c->c_functions.c_hash_fn(key) % c->c_bucket_cnt];
}

// Moves r to the head of list `to` (c_lru_lock held).
void list_move(cache_t *c, lru_rec_t *r, int to)
{
    if (r->rec_list != LRU_NONE) {
        lru_list_t *from = &c->c_lists[r->rec_list];
        RemoveNode(&from->lru_queue, &r->rec_lru);
        from->lru_len--;
        from->lru_removes++;
    }
    r->rec_list = to;
    if (to != LRU_NONE) {
        lru_list_t *l = &c->c_lists[to];
        InsertFirstNode(&l->lru_queue, &r->rec_lru);
        l->lru_len++;
        l->lru_inserts++;
    }
}

lru_rec_t *chain_find(cache_t *c, hbucket_t *b, const void *key)
{
    for (Link_t *n = b->h_list.h_first; n != nullptr; n = n->n_next)
        if (key_cmp(c, key, rec_of(n)->rec_addr) == 0)
            return rec_of(n);
    return nullptr;
}

void hash_remove(cache_t *c, lru_rec_t *r)
{
    hbucket_t *b = bucket_of(c, r->rec_addr);
    thread_mutex_lock(&b->h_lock);
    RemoveNode(&b->h_list, &r->rec_hash);
    b->h_depth--;
    thread_mutex_unlock(&b->h_lock);
}

// Finds the key's record and takes its buffer lock for `owner`. None when the
// key is not there (then *gen is the bucket generation of that search), or
// when `trylock` was asked and the buffer is busy (*busy set).
lru_rec_t *lookup(cache_t *c, const void *addr, void *owner, int trylock, bool *busy, uint32_t *gen)
{
    hbucket_t *b = bucket_of(c, addr);
    *busy = false;
    thread_mutex_lock(&b->h_lock);
    for (;;) {
        *gen = b->h_gen;
        lru_rec_t *r = chain_find(c, b, addr);
        if (r == nullptr) {
            thread_mutex_unlock(&b->h_lock);
            return nullptr;
        }
        // The reference keeps evictions away while we wait for the buffer.
        r->rec_ref.fetch_add(1);
        if (rec_trylock(c, owner, r)) {
            if (key_cmp(c, addr, r->rec_addr) != 0)
                DoPanic("ASSERT failed ", "CACHE_COMPARE(cache, addr, match->rec_addr) == 0", 1, __FILE__,
                        __LINE__);
            r->rec_ref.fetch_sub(1);
            thread_mutex_unlock(&b->h_lock);
            return r;
        }
        if (trylock) {
            r->rec_ref.fetch_sub(1);
            thread_mutex_unlock(&b->h_lock);
            *busy = true;
            return nullptr;
        }
        thread_mutex_unlock(&b->h_lock);
        rec_lock(c, owner, r);
        thread_mutex_lock(&b->h_lock);
        if (MemberNodeHdr(&b->h_list, &r->rec_hash) && key_cmp(c, addr, r->rec_addr) == 0) {
            r->rec_ref.fetch_sub(1);
            thread_mutex_unlock(&b->h_lock);
            return r;
        }
        // Reused for another key while we waited.
        rec_unlock(c, owner, r, buf_of(r));
        r->rec_ref.fetch_sub(1);
    }
}

// Holds a key copy for the waiting eviction pass; small keys stay on the stack.
struct KeyCopy {
    unsigned char small[64];
    unsigned char *p;
    KeyCopy(const void *key, size_t n) : p(n <= sizeof small ? small : (unsigned char *)malloc(n))
    {
        if (p != nullptr)
            memcpy(p, key, n);
    }
    ~KeyCopy()
    {
        if (p != small)
            free(p);
    }
};

// Chooses a victim on list `li`, oldest first (c_lru_lock held; the waiting
// pass drops and retakes it). The victim comes back on `li`, locked with
// owner 0. None when the list is empty or every record stays referenced.
lru_rec_t *evict_lru_entry(cache_t *c, int li)
{
    lru_list_t *l = &c->c_lists[li];
    for (Link_t *n = l->lru_queue.h_last; n != nullptr; n = n->n_prev) {
        lru_rec_t *r = rec_of(n);
        if (r->rec_ref.load() != 0 || !rec_trylock(c, nullptr, r))
            continue;
        void *b = buf_of(r);
        if (b == nullptr || c->c_functions.c_evict_fn(c->c_handle, b, r->rec_addr, CACHE_EVICT_ASK) != 0)
            return r;
        rec_unlock(c, nullptr, r, b);
    }
    // Nothing could go at once: wait for the oldest buffers in turn, without
    // asking the owner again; never for one the caller holds itself (that
    // wait would not end). With none left, there is no victim.
    uint32_t tries = l->lru_len;
    for (uint32_t k = 0; k < tries; k++) {
        Link_t *n = l->lru_queue.h_last;
        for (uint32_t i = 0; i < k && n != nullptr; i++)
            n = n->n_prev;
        if (n == nullptr)
            break;
        if (held_by_caller(rec_of(n)))
            continue;
        KeyCopy key(rec_of(n)->rec_addr, c->c_addr_size);
        if (key.p == nullptr)
            break;
        thread_mutex_unlock(&c->c_lru_lock);
        bool busy;
        uint32_t gen;
        lru_rec_t *r = lookup(c, key.p, nullptr, 0, &busy, &gen);
        thread_mutex_lock(&c->c_lru_lock);
        if (r == nullptr)
            continue;
        if (r->rec_list == li && r->rec_ref.load() == 0)
            return r;
        rec_unlock(c, nullptr, r, buf_of(r));
    }
    l->lru_evict_fail++;
    return nullptr;
}

// A detached buffer waiting for a record; a second one goes back to the owner.
void keep_detached(cache_t *c, void **detached, void *b)
{
    if (b == nullptr)
        return;
    if (*detached == nullptr)
        *detached = b;
    else
        c->c_functions.c_free_fn(c->c_handle, b);
}

// Moves a locked victim to list `to` (its ghost list, or the free list, where
// it also leaves the hash), detaches its buffer and unlocks it.
void evict_to(cache_t *c, lru_rec_t *victim, int to, void **detached)
{
    void *b = buf_of(victim);
    victim->rec_buffer.store(nullptr, std::memory_order_relaxed);
    if (to == LRU_FREE)
        hash_remove(c, victim);
    list_move(c, victim, to);
    rec_unlock(c, nullptr, victim, b);
    keep_detached(c, detached, b);
}

void evict_cache_entry(cache_t *c, lru_rec_t *victim, void **detached)
{
    evict_to(c, victim, c->c_lists[victim->rec_list].lru_next_list, detached);
}

// Evicts from the recent list when it holds more than the target (or exactly
// the target on a hit in the frequent ghost list), else from the frequent list.
void replace(cache_t *c, bool frequent_ghost_hit, void **detached)
{
    uint32_t t1 = c->c_lists[LRU_RECENT].lru_len;
    uint32_t p = c->c_target;
    int from = (t1 > 0 && (p < t1 || (frequent_ghost_hit && p == t1))) ? LRU_RECENT : LRU_FREQUENT;
    lru_rec_t *v = evict_lru_entry(c, from);
    if (v != nullptr)
        evict_cache_entry(c, v, detached);
}

// Removes the oldest removable record of `li` from the cache entirely.
bool drop_oldest(cache_t *c, int li, void **detached)
{
    lru_rec_t *v = evict_lru_entry(c, li);
    if (v == nullptr)
        return false;
    evict_to(c, v, LRU_FREE, detached);
    return true;
}

// A free record nobody waits on, locked with owner 0; it stays on the free list.
lru_rec_t *take_free(cache_t *c)
{
    for (Link_t *n = c->c_lists[LRU_FREE].lru_queue.h_first; n != nullptr; n = n->n_next) {
        lru_rec_t *r = rec_of(n);
        if (r->rec_ref.load() == 0 && rec_trylock(c, nullptr, r))
            return r;
    }
    return nullptr;
}

// Makes room for a missed key (c_lru_lock held). The recent side (list 0 and
// its ghosts) never holds more than c keys and the cache never more than 2c:
// with list 0 alone at c, its oldest buffer leaves together with its key.
void make_room_for_miss(cache_t *c, void **detached)
{
    uint32_t cap = c->c_entries;
    uint32_t t1 = c->c_lists[LRU_RECENT].lru_len, b1 = c->c_lists[LRU_RECENT_GHOST].lru_len;
    uint32_t t2 = c->c_lists[LRU_FREQUENT].lru_len, b2 = c->c_lists[LRU_FREQUENT_GHOST].lru_len;
    if (t1 + b1 >= cap) {
        if (t1 < cap) {
            drop_oldest(c, LRU_RECENT_GHOST, detached);
            replace(c, false, detached);
        } else {
            drop_oldest(c, LRU_RECENT, detached);
        }
    } else if (t1 + b1 + t2 + b2 >= cap) {
        if (t1 + b1 + t2 + b2 >= 2 * cap)
            drop_oldest(c, LRU_FREQUENT_GHOST, detached);
        replace(c, false, detached);
    }
}

// A record for a missed key when the rule above left none free (evictions
// that found every candidate busy): ghosts go first, then buffers.
lru_rec_t *take_free_or_reclaim(cache_t *c, void **detached)
{
    lru_rec_t *r = take_free(c);
    static const int order[] = {LRU_RECENT_GHOST, LRU_FREQUENT_GHOST, LRU_RECENT, LRU_FREQUENT};
    for (int li : order) {
        if (r != nullptr)
            break;
        if (drop_oldest(c, li, detached))
            r = take_free(c);
    }
    return r;
}

void discard_entry(cache_t *c, lru_rec_t *r, void *owner, int flush)
{
    void *b = buf_of(r);
    if (b != nullptr)
        c->c_functions.c_evict_fn(c->c_handle, b, r->rec_addr, flush ? CACHE_EVICT_FLUSH : CACHE_EVICT_DROP);
    thread_mutex_lock(&c->c_lru_lock);
    r->rec_buffer.store(nullptr, std::memory_order_relaxed);
    r->rec_holder.store(nullptr, std::memory_order_relaxed);
    hash_remove(c, r);
    list_move(c, r, LRU_FREE);
    // Unlocked before the buffer goes back, so the owner's unlock still sees
    // a live buffer; a waiter finds the record out of the hash and looks again.
    rec_unlock(c, owner, r, b);
    thread_mutex_unlock(&c->c_lru_lock);
    if (b != nullptr)
        c->c_functions.c_free_fn(c->c_handle, b);
}

void free_cache(cache_t *c, uint32_t buckets_made, size_t records_made, bool lru_lock_made)
{
    for (size_t i = 0; i < records_made; i++)
        thread_mutex_destroy(&rec_at(c, i)->rec_mutex);
    free(c->lru_records);
    for (uint32_t i = 0; i < buckets_made; i++)
        thread_mutex_destroy(&c->c_buckets[i].h_lock);
    free(c->c_buckets);
    if (lru_lock_made)
        thread_mutex_destroy(&c->c_lru_lock);
    free(c);
}

} // namespace

cache_t *cache_init(uint32_t entries, void *handle, size_t addr_size, const cache_fn_vec_t *functions)
{
    if (entries == 0 || addr_size == 0 || functions == nullptr || entries > UINT32_MAX / 2)
        return nullptr;
    cache_t *c = (cache_t *)calloc(1, sizeof *c);
    if (c == nullptr)
        return nullptr;
    c->c_entries = entries;
    c->c_addr_size = addr_size;
    c->c_handle = handle;
    c->c_functions = *functions;
    if (pthread_mutex_init(&c->c_lru_lock.mutex, nullptr) != 0) {
        free_cache(c, 0, 0, false);
        return nullptr;
    }
    static const int next[LRU_LIST_COUNT] = {LRU_RECENT_GHOST, LRU_FREE, LRU_FREQUENT_GHOST, LRU_FREE, LRU_NONE};
    for (int i = 0; i < LRU_LIST_COUNT; i++) {
        c->c_lists[i].lru_next_list = next[i];
        InitHdr(&c->c_lists[i].lru_queue);
    }
    c->c_bucket_cnt = bucket_count(entries);
    c->c_buckets = (hbucket_t *)calloc(c->c_bucket_cnt, sizeof *c->c_buckets);
    if (c->c_buckets == nullptr) {
        free_cache(c, 0, 0, true);
        return nullptr;
    }
    for (uint32_t i = 0; i < c->c_bucket_cnt; i++) {
        if (pthread_mutex_init(&c->c_buckets[i].h_lock.mutex, nullptr) != 0) {
            free_cache(c, i, 0, true);
            return nullptr;
        }
        InitHdr(&c->c_buckets[i].h_list);
    }
    size_t align = alignof(lru_rec_t);
    c->lru_record_size = (offsetof(lru_rec_t, rec_addr) + addr_size + align - 1) / align * align;
    size_t nrec = 2 * (size_t)entries;
    c->lru_records = (unsigned char *)calloc(nrec, c->lru_record_size);
    if (c->lru_records == nullptr) {
        free_cache(c, c->c_bucket_cnt, 0, true);
        return nullptr;
    }
    for (size_t i = 0; i < nrec; i++) {
        lru_rec_t *r = rec_at(c, i);
        new (&r->rec_ref) std::atomic<int>(0);
        new (&r->rec_buffer) std::atomic<void *>(nullptr);
        new (&r->rec_holder) std::atomic<const void *>(nullptr);
        if (pthread_mutex_init(&r->rec_mutex.mutex, nullptr) != 0) {
            free_cache(c, c->c_bucket_cnt, i, true);
            return nullptr;
        }
        InitNode(&r->rec_lru, r);
        InitNode(&r->rec_hash, r);
        r->rec_list = LRU_NONE;
        list_move(c, r, LRU_FREE);
    }
    return c;
}

lru_rec_t *cache_buffer_find(cache_t *c, const void *addr, void *ptr, int trylock, int populate_flags)
{
    for (;;) {
        bool busy;
        uint32_t gen;
        lru_rec_t *r = lookup(c, addr, ptr, trylock, &busy, &gen);
        if (r == nullptr && busy)
            return nullptr;
        void *detached = nullptr;
        void *owner = ptr;
        thread_mutex_lock(&c->c_lru_lock);
        if (r != nullptr && (r->rec_list == LRU_RECENT || r->rec_list == LRU_FREQUENT)) {
            c->c_cache_hit++;
        } else if (r != nullptr) {
            c->c_ghost_hit++;
            uint32_t b1 = c->c_lists[LRU_RECENT_GHOST].lru_len, b2 = c->c_lists[LRU_FREQUENT_GHOST].lru_len;
            bool frequent_ghost = r->rec_list == LRU_FREQUENT_GHOST;
            if (!frequent_ghost) {
                uint32_t d = b2 / b1 > 1 ? b2 / b1 : 1;
                c->c_target = c->c_target + d < c->c_entries ? c->c_target + d : c->c_entries;
            } else {
                uint32_t d = b1 / b2 > 1 ? b1 / b2 : 1;
                c->c_target = c->c_target > d ? c->c_target - d : 0;
            }
            // The ghost's lock is let go while a victim is found: a thread
            // that waits for one buffer while holding another can deadlock
            // with a thread doing the same. The reference keeps the ghost
            // from being dropped or reused meanwhile; a discard may still
            // take it, and then the key is looked up afresh.
            r->rec_ref.fetch_add(1);
            rec_unlock(c, ptr, r, nullptr);
            replace(c, frequent_ghost, &detached);
            thread_mutex_unlock(&c->c_lru_lock);
            rec_lock(c, ptr, r);
            thread_mutex_lock(&c->c_lru_lock);
            r->rec_ref.fetch_sub(1);
            if (r->rec_list == LRU_FREE || key_cmp(c, addr, r->rec_addr) != 0) {
                rec_unlock(c, ptr, r, buf_of(r));
                thread_mutex_unlock(&c->c_lru_lock);
                if (detached != nullptr)
                    c->c_functions.c_free_fn(c->c_handle, detached);
                continue;
            }
        } else {
            c->c_cache_miss++;
            make_room_for_miss(c, &detached);
            r = take_free_or_reclaim(c, &detached);
            if (r == nullptr) {
                thread_mutex_unlock(&c->c_lru_lock);
                if (detached != nullptr)
                    c->c_functions.c_free_fn(c->c_handle, detached);
                return nullptr;
            }
            owner = nullptr;
            memcpy(r->rec_addr, addr, c->c_addr_size);
        }

        bool is_new = r->rec_list == LRU_FREE;
        if (buf_of(r) == nullptr) {
            void *b = detached;
            detached = nullptr;
            if (b == nullptr)
                b = c->c_functions.c_allocate_fn(c->c_handle, r, r->rec_addr, is_new ? 1 : 0);
            if (b == nullptr) {
                // A ghost stays a ghost, a new record stays free.
                rec_unlock(c, owner, r, nullptr);
                thread_mutex_unlock(&c->c_lru_lock);
                return nullptr;
            }
            r->rec_buffer.store(b, std::memory_order_relaxed);
        } else if (detached != nullptr) {
            c->c_functions.c_free_fn(c->c_handle, detached);
        }

        if (is_new) {
            hbucket_t *b = bucket_of(c, r->rec_addr);
            thread_mutex_lock(&b->h_lock);
            if (b->h_gen != gen && chain_find(c, b, r->rec_addr) != nullptr) {
                // Another thread entered the key meanwhile: use its record.
                thread_mutex_unlock(&b->h_lock);
                void *nb = buf_of(r);
                r->rec_buffer.store(nullptr, std::memory_order_relaxed);
                rec_unlock(c, owner, r, nb);
                thread_mutex_unlock(&c->c_lru_lock);
                c->c_functions.c_free_fn(c->c_handle, nb);
                continue;
            }
            InsertFirstNode(&b->h_list, &r->rec_hash);
            b->h_depth++;
            b->h_gen++;
            thread_mutex_unlock(&b->h_lock);
            list_move(c, r, LRU_RECENT);
        } else {
            list_move(c, r, LRU_FREQUENT);
        }
        thread_mutex_unlock(&c->c_lru_lock);

        if (c->c_functions.c_populate_fn(c->c_handle, buf_of(r), r->rec_addr, populate_flags) < 0) {
            discard_entry(c, r, owner, 0);
            return nullptr;
        }
        r->rec_holder.store(self(), std::memory_order_relaxed);
        return r;
    }
}

void *cache_data_ptr(lru_rec_t *rec) { return buf_of(rec); }

void cache_buffer_unlock(cache_t *c, lru_rec_t *rec, void *ptr)
{
    rec->rec_holder.store(nullptr, std::memory_order_relaxed);
    rec_unlock(c, ptr, rec, buf_of(rec));
}

void cache_buffer_discard(cache_t *c, const void *addr, int flush)
{
    bool busy;
    uint32_t gen;
    lru_rec_t *r = lookup(c, addr, nullptr, 0, &busy, &gen);
    if (r != nullptr)
        discard_entry(c, r, nullptr, flush);
}

void cache_destroy(cache_t *c)
{
    if (c == nullptr)
        return;
    for (int li : {LRU_RECENT, LRU_FREQUENT}) {
        for (Link_t *n = c->c_lists[li].lru_queue.h_first; n != nullptr; n = n->n_next) {
            lru_rec_t *r = rec_of(n);
            void *b = buf_of(r);
            if (b == nullptr)
                continue;
            c->c_functions.c_evict_fn(c->c_handle, b, r->rec_addr, CACHE_EVICT_FLUSH);
            c->c_functions.c_free_fn(c->c_handle, b);
            r->rec_buffer.store(nullptr, std::memory_order_relaxed);
        }
    }
    free_cache(c, c->c_bucket_cnt, 2 * (size_t)c->c_entries, true);
}
