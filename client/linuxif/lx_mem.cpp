// Object caches, general allocation, pages, virtual memory and user copies,
// all over the C heap, with the fault points tests arm.
#include "client/linuxif/lx_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Objects handed out, counted in per-thread shards so that threads on
// different processors do not write one cache line.
constexpr int kShards = 16;
struct alignas(64) LiveShard {
    long n;                    // atomic
};

struct linuxif_kmem_cache {
    char kc_name[32];
    size_t kc_size;
    uint64_t kc_id;            // never reused: tags the per-thread magazines
    LiveShard kc_live[kShards];
    uint32_t kc_fail_skip;     // guarded by g_mem_lock
    uint32_t kc_fail_count;
    int kc_fail_armed;         // atomic fast-path test
    linuxif_kmem_cache *kc_next;
    // Free objects any thread takes before the heap, as a kernel's slab
    // hands a freed object to whichever processor asks next: the heap
    // keeps one arena per thread, so an object freed on one thread and
    // left there would make every other thread's next allocation fresh
    // memory, and the cache would grow with every thread that ever
    // allocated. Bounded by the cache's highest population.
    pthread_mutex_t kc_depot_lock;
    void *kc_depot;            // linked through each object's first word
};

namespace {

pthread_mutex_t g_mem_lock = PTHREAD_MUTEX_INITIALIZER;
linuxif_kmem_cache *g_caches = nullptr;
int g_fail_nosleep = 0;

struct FaultPoint {
    uint32_t skip;
    uint32_t count;
    uint32_t hits;
};
FaultPoint g_faults[LINUXIF_FAULT_NPOINTS];
int g_faults_armed = 0;      // atomic: number of armed points

struct Range {
    uintptr_t lo;
    uintptr_t hi;
};
constexpr int kRanges = 4;
Range g_fault_ranges[kRanges];
int g_nranges = 0;           // atomic

int my_shard()
{
    static int next = 0;
    thread_local int shard = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % kShards;
    return shard;
}

long live_total(linuxif_kmem_cache *c)
{
    long n = 0;
    for (LiveShard &s : c->kc_live)
        n += __atomic_load_n(&s.n, __ATOMIC_RELAXED);
    return n;
}

// Per-thread magazines of free objects, like a kernel's per-processor
// caches: a free keeps up to kMagObjs objects of a cache for the thread's
// next allocations. Direct-mapped by cache id; an object left for a
// destroyed cache is returned to the heap when its slot is reused or the
// thread ends. Off under AddressSanitizer, so reuse after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMagazines = false;
#else
constexpr bool kMagazines = true;
#endif
constexpr int kMagSlots = 8;
constexpr int kMagObjs = 128;
// Objects a magazine that ran dry takes from its cache's depot at once.
constexpr int kMagRefill = 32;
struct Magazines {
    uint64_t id[kMagSlots] = {};
    int count[kMagSlots] = {};
    void *obj[kMagSlots][kMagObjs];
    void flush(int s)
    {
        for (int i = 0; i < count[s]; i++)
            free(obj[s][i]);
        count[s] = 0;
    }
    ~Magazines()
    {
        for (int s = 0; s < kMagSlots; s++)
            flush(s);
    }
};
thread_local Magazines tls_mag;
uint64_t g_next_cache_id = 1;

bool fault_fire(int point)
{
    if (__atomic_load_n(&g_faults_armed, __ATOMIC_ACQUIRE) == 0)
        return false;
    bool fire = false;
    pthread_mutex_lock(&g_mem_lock);
    FaultPoint &f = g_faults[point];
    if (f.count != 0) {
        if (f.skip != 0) {
            f.skip--;
        } else {
            f.count--;
            f.hits++;
            fire = true;
            if (f.count == 0)
                __atomic_sub_fetch(&g_faults_armed, 1, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g_mem_lock);
    return fire;
}

} // namespace

bool lx_fault_fire(int point) { return fault_fire(point); }

bool lx_faults_armed(void) { return __atomic_load_n(&g_faults_armed, __ATOMIC_ACQUIRE) != 0; }

namespace {

bool nosleep_fails(unsigned mask)
{
    return (mask & LINUXIF_GFP_WAIT) == 0 && __atomic_load_n(&g_fail_nosleep, __ATOMIC_ACQUIRE);
}

bool cache_fault(linuxif_kmem_cache *c)
{
    if (!__atomic_load_n(&c->kc_fail_armed, __ATOMIC_ACQUIRE))
        return false;
    bool fire = false;
    pthread_mutex_lock(&g_mem_lock);
    if (c->kc_fail_count != 0) {
        if (c->kc_fail_skip != 0) {
            c->kc_fail_skip--;
        } else {
            c->kc_fail_count--;
            fire = true;
            if (c->kc_fail_count == 0)
                __atomic_store_n(&c->kc_fail_armed, 0, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g_mem_lock);
    return fire;
}

// A magazine that ran dry (or belongs to another cache) takes a batch from
// the depot: one object for the caller, the rest for the magazine.
void *depot_take(linuxif_kmem_cache *c, int s)
{
    if (__atomic_load_n(&c->kc_depot, __ATOMIC_RELAXED) == nullptr)
        return nullptr;
    void *got[kMagRefill];
    int n = 0;
    pthread_mutex_lock(&c->kc_depot_lock);
    while (n < kMagRefill && c->kc_depot != nullptr) {
        got[n] = c->kc_depot;
        // Stored atomically: the empty test above reads it unlocked.
        __atomic_store_n(&c->kc_depot, *static_cast<void **>(got[n]), __ATOMIC_RELAXED);
        n++;
    }
    pthread_mutex_unlock(&c->kc_depot_lock);
    if (n == 0)
        return nullptr;
    if (tls_mag.id[s] != c->kc_id) {
        tls_mag.flush(s);
        tls_mag.id[s] = c->kc_id;
    }
    for (int i = 1; i < n; i++)
        tls_mag.obj[s][tls_mag.count[s]++] = got[i];
    return got[0];
}

// A full magazine goes to the depot whole, linked outside the lock.
void depot_give(linuxif_kmem_cache *c, int s)
{
    int n = tls_mag.count[s];
    void **objs = tls_mag.obj[s];
    for (int i = 0; i + 1 < n; i++)
        *static_cast<void **>(objs[i]) = objs[i + 1];
    pthread_mutex_lock(&c->kc_depot_lock);
    *static_cast<void **>(objs[n - 1]) = c->kc_depot;
    __atomic_store_n(&c->kc_depot, objs[0], __ATOMIC_RELAXED);
    pthread_mutex_unlock(&c->kc_depot_lock);
    tls_mag.count[s] = 0;
}

bool user_faults(const void *addr, size_t len)
{
    int n = __atomic_load_n(&g_nranges, __ATOMIC_ACQUIRE);
    if (n == 0)
        return false;
    uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    uintptr_t hi = lo + len;
    bool hit = false;
    pthread_mutex_lock(&g_mem_lock);
    for (int i = 0; i < g_nranges; i++)
        if (lo < g_fault_ranges[i].hi && g_fault_ranges[i].lo < hi)
            hit = true;
    pthread_mutex_unlock(&g_mem_lock);
    return hit;
}

} // namespace

bool lx_user_faults(const void *addr, size_t len) { return user_faults(addr, len); }

bool lx_user_copy_plain(void)
{
    return __atomic_load_n(&g_faults_armed, __ATOMIC_ACQUIRE) == 0 &&
           __atomic_load_n(&g_nranges, __ATOMIC_ACQUIRE) == 0 && linuxif_current()->t_user_pid == 0;
}

linuxif_kmem_cache *linuxif_kmem_cache_create(const char *name, size_t size, size_t align,
                                              unsigned long flags)
{
    (void)align;
    (void)flags;
    if (name == nullptr || size == 0 || fault_fire(LINUXIF_FAULT_CACHE_CREATE))
        return nullptr;
    size_t bytes = (sizeof(linuxif_kmem_cache) + 63) & ~static_cast<size_t>(63);
    linuxif_kmem_cache *c = static_cast<linuxif_kmem_cache *>(aligned_alloc(alignof(linuxif_kmem_cache), bytes));
    if (c == nullptr)
        return nullptr;
    memset(c, 0, bytes);
    snprintf(c->kc_name, sizeof c->kc_name, "%s", name);
    // Room for the depot's link in every object.
    c->kc_size = size < sizeof(void *) ? sizeof(void *) : size;
    c->kc_id = __atomic_fetch_add(&g_next_cache_id, 1, __ATOMIC_RELAXED);
    pthread_mutex_init(&c->kc_depot_lock, nullptr);
    pthread_mutex_lock(&g_mem_lock);
    c->kc_next = g_caches;
    g_caches = c;
    pthread_mutex_unlock(&g_mem_lock);
    return c;
}

void *linuxif_kmem_cache_alloc(linuxif_kmem_cache *c, unsigned mask)
{
    if (nosleep_fails(mask) || fault_fire(LINUXIF_FAULT_CACHE_ALLOC) || cache_fault(c))
        return nullptr;
    void *p = nullptr;
    int s = static_cast<int>(c->kc_id % kMagSlots);
    if (kMagazines && tls_mag.id[s] == c->kc_id && tls_mag.count[s] > 0)
        p = tls_mag.obj[s][--tls_mag.count[s]];
    else if (kMagazines)
        p = depot_take(c, s);
    if (p == nullptr)
        p = malloc(c->kc_size);
    if (p != nullptr)
        __atomic_add_fetch(&c->kc_live[my_shard()].n, 1, __ATOMIC_RELAXED);
    return p;
}

void linuxif_kmem_cache_free(linuxif_kmem_cache *c, void *obj)
{
    if (obj == nullptr)
        return;
    __atomic_sub_fetch(&c->kc_live[my_shard()].n, 1, __ATOMIC_RELAXED);
    if (!kMagazines) {
        free(obj);
        return;
    }
    int s = static_cast<int>(c->kc_id % kMagSlots);
    if (tls_mag.id[s] != c->kc_id) {
        tls_mag.flush(s);
        tls_mag.id[s] = c->kc_id;
    }
    if (tls_mag.count[s] == kMagObjs)
        depot_give(c, s);
    tls_mag.obj[s][tls_mag.count[s]++] = obj;
}

int linuxif_kmem_cache_destroy(linuxif_kmem_cache *c)
{
    if (c == nullptr)
        return 0;
    pthread_mutex_lock(&g_mem_lock);
    linuxif_kmem_cache **pp = &g_caches;
    while (*pp != nullptr && *pp != c)
        pp = &(*pp)->kc_next;
    if (*pp == c)
        *pp = c->kc_next;
    pthread_mutex_unlock(&g_mem_lock);
    int busy = live_total(c) != 0;
    if (kMagazines) {
        int s = static_cast<int>(c->kc_id % kMagSlots);
        if (tls_mag.id[s] == c->kc_id)
            tls_mag.flush(s);
    }
    for (void *p = c->kc_depot; p != nullptr;) {
        void *next = *static_cast<void **>(p);
        free(p);
        p = next;
    }
    pthread_mutex_destroy(&c->kc_depot_lock);
    free(c);
    return busy;
}

void *linuxif_kmalloc(size_t size, unsigned mask)
{
    if (nosleep_fails(mask) || fault_fire(LINUXIF_FAULT_KMALLOC))
        return nullptr;
    // The kernel's allocator serves sizes from caches of powers of two
    // whose objects are aligned to their size, up to a page: callers that
    // move such a buffer to a device rely on it (a bounce buffer of 64 KiB
    // must meet the device's memory alignment).
    if (size <= 256)
        return malloc(size == 0 ? 1 : size);
    size_t align = 512;
    while (align < size && align < 4096)
        align *= 2;
    return aligned_alloc(align, (size + align - 1) & ~(align - 1));
}

void linuxif_kfree(const void *p) { free(const_cast<void *>(p)); }

void *linuxif_get_pages(size_t size, unsigned mask)
{
    if (nosleep_fails(mask) || fault_fire(LINUXIF_FAULT_GET_PAGES))
        return nullptr;
    size_t rounded = (size + 4095) & ~static_cast<size_t>(4095);
    return aligned_alloc(4096, rounded == 0 ? 4096 : rounded);
}

void linuxif_free_pages(void *p, size_t size)
{
    (void)size;
    free(p);
}

void *linuxif_vmalloc(size_t size)
{
    if (size == 0 || fault_fire(LINUXIF_FAULT_VMALLOC))
        return nullptr;
    return malloc(size);
}

void linuxif_vfree(void *p) { free(p); }

int linuxif_copy_to_user(void *to, const void *from, size_t len)
{
    if (len == 0)
        return 0;
    if (to == nullptr || user_faults(to, len) || fault_fire(LINUXIF_FAULT_COPY_TO_USER))
        return 1;
    if (int32_t pid = linuxif_current()->t_user_pid)
        return lx_copy_remote(pid, to, from, len, true);
    memcpy(to, from, len);
    return 0;
}

int linuxif_copy_from_user(void *to, const void *from, size_t len)
{
    if (len == 0)
        return 0;
    if (from == nullptr || user_faults(from, len) || fault_fire(LINUXIF_FAULT_COPY_FROM_USER))
        return 1;
    if (int32_t pid = linuxif_current()->t_user_pid)
        return lx_copy_remote(pid, to, from, len, false);
    memcpy(to, from, len);
    return 0;
}

// ---------------------------------------------------------------------------

void linuxif_test_fault_arm(int point, uint32_t skip, uint32_t count)
{
    if (point < 0 || point >= LINUXIF_FAULT_NPOINTS)
        return;
    pthread_mutex_lock(&g_mem_lock);
    FaultPoint &f = g_faults[point];
    bool was = f.count != 0;
    f.skip = skip;
    f.count = count;
    f.hits = 0;
    if (was && count == 0)
        __atomic_sub_fetch(&g_faults_armed, 1, __ATOMIC_RELEASE);
    else if (!was && count != 0)
        __atomic_add_fetch(&g_faults_armed, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_mem_lock);
}

uint32_t linuxif_test_fault_hits(int point)
{
    if (point < 0 || point >= LINUXIF_FAULT_NPOINTS)
        return 0;
    pthread_mutex_lock(&g_mem_lock);
    uint32_t h = g_faults[point].hits;
    pthread_mutex_unlock(&g_mem_lock);
    return h;
}

int linuxif_test_cache_fail(const char *name, uint32_t skip, uint32_t count)
{
    int rc = -1;
    pthread_mutex_lock(&g_mem_lock);
    for (linuxif_kmem_cache *c = g_caches; c != nullptr; c = c->kc_next) {
        if (strcmp(c->kc_name, name) == 0) {
            c->kc_fail_skip = skip;
            c->kc_fail_count = count;
            __atomic_store_n(&c->kc_fail_armed, count != 0, __ATOMIC_RELEASE);
            rc = 0;
        }
    }
    pthread_mutex_unlock(&g_mem_lock);
    return rc;
}

long linuxif_test_cache_live(const char *name)
{
    long live = -1;
    pthread_mutex_lock(&g_mem_lock);
    for (linuxif_kmem_cache *c = g_caches; c != nullptr; c = c->kc_next)
        if (strcmp(c->kc_name, name) == 0)
            live = live_total(c);
    pthread_mutex_unlock(&g_mem_lock);
    return live;
}

void linuxif_test_fail_nosleep(int on) { __atomic_store_n(&g_fail_nosleep, on, __ATOMIC_RELEASE); }

void linuxif_test_user_fault(const void *addr, size_t len)
{
    pthread_mutex_lock(&g_mem_lock);
    if (g_nranges < kRanges) {
        uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
        g_fault_ranges[g_nranges] = Range{lo, lo + len};
        __atomic_store_n(&g_nranges, g_nranges + 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_mem_lock);
}

void linuxif_test_user_fault_clear(void)
{
    pthread_mutex_lock(&g_mem_lock);
    __atomic_store_n(&g_nranges, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_mem_lock);
}

void lx_mem_test_reset(void)
{
    pthread_mutex_lock(&g_mem_lock);
    memset(g_faults, 0, sizeof g_faults);
    __atomic_store_n(&g_faults_armed, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_nranges, 0, __ATOMIC_RELEASE);
    for (linuxif_kmem_cache *c = g_caches; c != nullptr; c = c->kc_next) {
        c->kc_fail_count = 0;
        __atomic_store_n(&c->kc_fail_armed, 0, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_mem_lock);
    __atomic_store_n(&g_fail_nosleep, 0, __ATOMIC_RELEASE);
}
