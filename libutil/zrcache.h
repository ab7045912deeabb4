// Block cache with adaptive replacement between recently and frequently used
// buffers. The cache keeps the keys, the lists and the hash; the buffers, their
// locking and their filling belong to the owner through a function table.
//
// Lock order: a record's buffer lock, then c_lru_lock, then a bucket's
// h_lock. Buffer locks are taken through the owner's functions; under
// c_lru_lock or h_lock they are only tried. The cache waits for a buffer lock
// only while it holds no other lock of its own (the waiting eviction pass
// drops c_lru_lock, a ghost being revived is let go while a victim is found).
// A record moves between lists, and its key changes, only while its buffer
// lock is held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "common/zrlist.h"
#include "libutil/zrthread.h"

typedef struct lru_rec lru_rec_t;

typedef uint32_t (*cache_hash_fn_t)(const void *key);
typedef int (*cache_compare_fn_t)(const void *a, const void *b);        // 0 when equal
typedef int (*cache_evict_fn_t)(void *handle, void *buffer, const void *key, int mode);
typedef int (*cache_populate_fn_t)(void *handle, void *buffer, const void *key, int populate_flags);
typedef void *(*cache_allocate_fn_t)(void *handle, lru_rec_t *rec, const void *key, int new_record);
typedef void (*cache_free_fn_t)(void *handle, void *buffer);
typedef void (*cache_lock_fn_t)(void *owner, void *buffer, thread_mutex_t *lock);
typedef int (*cache_trylock_fn_t)(void *owner, void *buffer, thread_mutex_t *lock);
typedef void (*cache_unlock_fn_t)(void *owner, void *buffer, thread_mutex_t *lock);

typedef struct cache_fn_vec {
    cache_hash_fn_t c_hash_fn;
    cache_compare_fn_t c_compare_fn;
    cache_evict_fn_t c_evict_fn;
    cache_populate_fn_t c_populate_fn;
    cache_allocate_fn_t c_allocate_fn;
    cache_free_fn_t c_free_fn;
    cache_lock_fn_t c_lock_fn;
    cache_trylock_fn_t c_trylock_fn;
    cache_unlock_fn_t c_unlock_fn;
} cache_fn_vec_t;

// Modes of c_evict_fn.
enum { CACHE_EVICT_DROP = 0, CACHE_EVICT_FLUSH = 2, CACHE_EVICT_ASK = 3 };

// List indexes; a record is on at most one list, newest at the head.
enum {
    LRU_RECENT = 0,          // used once since it entered; has a buffer
    LRU_RECENT_GHOST = 1,    // key of a buffer evicted from LRU_RECENT
    LRU_FREQUENT = 2,        // used at least twice; has a buffer
    LRU_FREQUENT_GHOST = 3,  // key of a buffer evicted from LRU_FREQUENT
    LRU_FREE = 4,            // not in the hash
    LRU_NONE = 5,
    LRU_LIST_COUNT = 5,
};

struct lru_rec {
    int rec_list;                       // LRU_* index, LRU_NONE while on none
    std::atomic<int> rec_ref;           // lookups in progress
    Link_t rec_lru;                     // on c_lists[rec_list].lru_queue
    Link_t rec_hash;                    // on a bucket's h_list
    thread_mutex_t rec_mutex;           // the buffer lock, used through the owner's functions
    std::atomic<void *> rec_buffer;     // none for ghosts and free records
    std::atomic<const void *> rec_holder;   // the thread holding it through a find, none otherwise
    unsigned char rec_addr[];           // the key, c_addr_size bytes
};

typedef struct lru_list {
    // protected by c_lru_lock
    uint32_t lru_len;
    int lru_next_list;                  // where an evicted record goes
    uint64_t lru_inserts;
    uint64_t lru_removes;
    uint64_t lru_evict_fail;            // evictions that found no victim
    ListHdr_t lru_queue;
} lru_list_t;

typedef struct hbucket {
    // protected by h_lock
    ListHdr_t h_list;
    uint32_t h_depth;
    uint32_t h_gen;                     // grows on every insertion
    thread_mutex_t h_lock;
} hbucket_t;

typedef struct cache {
    hbucket_t *c_buckets;
    uint32_t c_bucket_cnt;
    uint32_t c_entries;                 // capacity c
    thread_mutex_t c_lru_lock;
    // protected by c_lru_lock
    uint32_t c_target;                  // adaptive target size p of LRU_RECENT
    uint64_t c_cache_hit;
    uint64_t c_ghost_hit;
    uint64_t c_cache_miss;
    lru_list_t c_lists[LRU_LIST_COUNT];
    // fixed after cache_init
    size_t c_addr_size;
    unsigned char *lru_records;         // 2c records in one block
    size_t lru_record_size;
    cache_fn_vec_t c_functions;
    void *c_handle;
} cache_t;

// A new cache of `entries` buffers keyed by `addr_size` bytes; none when
// memory cannot be had or an argument is zero.
cache_t *cache_init(uint32_t entries, void *handle, size_t addr_size, const cache_fn_vec_t *functions);
// The record holding the key's buffer, locked for `ptr` and filled; none when
// `trylock` was asked and the buffer is busy, when filling failed, or when no
// buffer can be had without going beyond the cache's records.
lru_rec_t *cache_buffer_find(cache_t *cache, const void *addr, void *ptr, int trylock, int populate_flags);
void *cache_data_ptr(lru_rec_t *rec);
void cache_buffer_unlock(cache_t *cache, lru_rec_t *rec, void *ptr);
// Drops the key's buffer (a ghost key too), flushing it first when `flush`.
void cache_buffer_discard(cache_t *cache, const void *addr, int flush);
// Flushes and frees every buffer, then the cache. No call may be in progress.
void cache_destroy(cache_t *cache);
