// Zone records and the platform back end of the memory zones.
#pragma once
#include "client/linuxif/linuxif.h"
#include "common/zrlist.h"
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"

// One zone. z_spinlock guards the chunk lists, z_inuse and z_allocthread.
typedef struct zrzone {
    uint32_t z_valid;           // ZONE_VALID while usable
    uint32_t z_allocsize;       // element size; 0 marks a spare slot
    uint32_t z_alloctype;       // flags a dynamic zone was created with
    uint32_t z_flags;           // bit 0: OS object cache; clear: chunks
    uint32_t z_nelem;
    char z_tag[4];              // no terminator
    linuxif_task *z_allocthread; // thread adding a chunk, or NULL
    uint32_t z_inuse;
    uint32_t z_refcount;        // creators of a dynamic zone (DynListLock)
    uint32_t z_memused;
    linuxif_spinlock_t z_spinlock;
    // Threads waiting while another adds a chunk.
    bcastlock_t z_alloclock;
    ListHdr_t z_chunklist;
    Link_t z_link;              // DynamicZoneList
    char z_name[24];
    linuxif_kmem_cache *z_mdos_zone;
    int z_setup;                // locks and lists initialised
    // Chunk zones, under z_spinlock: no chunk before z_firstavail has a free
    // element (NULL: look from the first chunk); the chunk a free last went
    // to; the number of chunks added, which numbers them in list order.
    struct memchunk *z_firstavail;
    struct memchunk *z_lastfree;
    uint32_t z_nchunks;
    // Chunk zones: per-processor caches of free elements, made the first
    // time two threads meet on z_spinlock (NULL until then; set under
    // z_spinlock, never cleared before the zone is destroyed). Elements in
    // a cache count in z_inuse: the chunks handed them out.
    struct zrzonecache *z_cache;
    void *z_cacheblk;           // the allocation z_cache lies in
    uint32_t z_cacheslots;
    uint32_t z_cachemax;        // elements one cache holds at most
    // Elements taken out of the caches since the last chunk was added
    // (added to atomically, cleared under z_spinlock).
    uint32_t z_steals;
} zrZone_t;

// One processor's cache of a chunk zone: a stack of free elements, on a
// cache line of its own. zc_lock is taken before z_spinlock, never after.
#define ZONE_CACHE_MAX 128
typedef struct alignas(64) zrzonecache {
    linuxif_spinlock_t zc_lock;
    uint32_t zc_count;
    void *zc_elem[ZONE_CACHE_MAX];
} zrZoneCache_t;

typedef struct memchunk {
    uint32_t c_refsecs;
    char *c_base;               // the ALLOC_SIZE block
    ListHdr_t c_avail;
    ListHdr_t c_inuse;
    Link_t c_link;
    // Descriptor of element i at index i, so a free finds its descriptor
    // without walking c_inuse.
    struct memdesc **c_descs;
    uint32_t c_ndescs;
    uint32_t c_seq;             // position in z_chunklist
} memchunk_t;

typedef struct memdesc {
    char *md_buf;
    uint32_t md_size;           // requested size; 0 while never handed out
    Link_t md_link;
} memdesc_t;

extern zrZone_t zrZones[lastZone];
// Elements of a chunk zone held by callers (z_inuse less what the caches
// hold); exact while no allocation or free of the zone is under way.
uint32_t zrZoneInUse(int zone);
// General-allocator allocations and frees, counted per processor so that
// the hot path writes no shared cache line; read as sums.
uint64_t MdOsAllocs(void);
uint64_t MdOsFrees(void);

// Failure state (read by tests and the cache-information request).
extern int memalloc_failures;
extern int memalloc_reported;
extern uint32_t memalloc_failsize;
extern int memalloc_failzone;
extern int memalloc_failflags;
extern uint32_t memalloc_ts;
extern uint32_t perf_degraded_ts;
extern uint64_t alloc_success_streak;

// Platform back end.
[[nodiscard]] ZrError_t MdOsZoneInit(zrZone_t *zone);
void *MdOsZoneAlloc(zrZone_t *zone, int flags, const char *func, int line);
void MdOsZoneFree(zrZone_t *zone, void *buf, const char *func, int line);
void MdOsZoneDestroy(zrZone_t *zone);
void *MdOsAlloc(int size, int flags, const char *func, int line);
void MdOsFree(void *buf, int size, int flags, const char *func, int line);
void MdOsSleep(uint64_t usecs);
