// Platform back end of the memory zones: OS object caches and the general
// allocator. A request that may sleep is retried without limit, sleeping
// 1 s, 2 s, 3 s ... between attempts; a no-sleep request is one attempt.
#include "client/misclib/zrmemzone.h"
#include "client/vfs/debuglog.h"

namespace {

// Largest request served by the small-object allocator; larger ones take pages.
constexpr int kSmallMax = 131072;

unsigned mask_of(int flags)
{
    return (flags & ALLOC_NOSLEEP) ? LINUXIF_GFP_ATOMIC_NOWARN : LINUXIF_GFP_KERNEL_NOWARN;
}

} // namespace

namespace {

constexpr int kCountShards = 64;
struct alignas(64) CountShard {
    uint64_t allocs;
    uint64_t frees;
};
CountShard g_counts[kCountShards];

CountShard &my_counts() { return g_counts[linuxif_smp_processor_id() & (kCountShards - 1)]; }

} // namespace

uint64_t MdOsAllocs(void)
{
    uint64_t n = 0;
    for (const CountShard &c : g_counts)
        n += __atomic_load_n(&c.allocs, __ATOMIC_RELAXED);
    return n;
}

uint64_t MdOsFrees(void)
{
    uint64_t n = 0;
    for (const CountShard &c : g_counts)
        n += __atomic_load_n(&c.frees, __ATOMIC_RELAXED);
    return n;
}

ZrError_t MdOsZoneInit(zrZone_t *zone)
{
    zone->z_mdos_zone = linuxif_kmem_cache_create(zone->z_name, zone->z_allocsize, 0, 0);
    if (zone->z_mdos_zone == nullptr) {
        // Module start undoes what it did and fails, rather than stopping
        // the kernel over a cache it could not create.
        sLog(3, "Can not create <%s> cached zone!", zone->z_name);
        return ZR_ENOMEM;
    }
    return ZR_OK;
}

void *MdOsZoneAlloc(zrZone_t *zone, int flags, const char *func, int line)
{
    if (flags & ALLOC_NOSLEEP)
        return linuxif_kmem_cache_alloc(zone->z_mdos_zone, LINUXIF_GFP_ATOMIC_NOWARN);
    for (uint64_t n = 1;; n++) {
        void *p = linuxif_kmem_cache_alloc(zone->z_mdos_zone, LINUXIF_GFP_KERNEL_NOWARN);
        if (p != nullptr)
            return p;
        ZRTRACE(md_memalloc_log, 4, "MdOsZoneAlloc: zone %s attempt %lu failed (%s:%d)\n", zone->z_name,
                static_cast<unsigned long>(n), func, line);
        MdOsSleep(n * 1000000);
    }
}

void MdOsZoneFree(zrZone_t *zone, void *buf, const char *func, int line)
{
    (void)func;
    (void)line;
    linuxif_kmem_cache_free(zone->z_mdos_zone, buf);
}

void MdOsZoneDestroy(zrZone_t *zone)
{
    if (zone->z_mdos_zone == nullptr)
        return;
    if (linuxif_kmem_cache_destroy(zone->z_mdos_zone) != 0)
        linuxif_printk("<3>MdOsZoneDestroy: not all of <%s> freed\n", zone->z_name);
    zone->z_mdos_zone = nullptr;
}

void *MdOsAlloc(int size, int flags, const char *func, int line)
{
    size_t sz = size < 0 ? 0 : static_cast<size_t>(size);
    unsigned mask = mask_of(flags);
    for (uint64_t n = 1;; n++) {
        void *p = size <= kSmallMax ? linuxif_kmalloc(sz, mask) : linuxif_get_pages(sz, mask);
        if (p != nullptr) {
            __atomic_add_fetch(&my_counts().allocs, 1, __ATOMIC_RELAXED);
            return p;
        }
        if (flags & ALLOC_NOSLEEP)
            return nullptr;
        ZRTRACE(md_memalloc_log, 4, "MdOsAlloc: %d bytes attempt %lu failed (%s:%d)\n", size,
                static_cast<unsigned long>(n), func, line);
        MdOsSleep(n * 1000000);
    }
}

void MdOsFree(void *buf, int size, int flags, const char *func, int line)
{
    (void)flags;
    (void)func;
    (void)line;
    if (size > kSmallMax)
        linuxif_free_pages(buf, static_cast<size_t>(size));
    else
        linuxif_kfree(buf);
    __atomic_add_fetch(&my_counts().frees, 1, __ATOMIC_RELAXED);
}

void MdOsSleep(uint64_t usecs)
{
    linuxif_lock_ossleep_mutex();
    linuxif_set_current_state(LINUXIF_TASK_INTERRUPTIBLE);
    (void)linuxif_schedule_timeout(usecs);
    linuxif_set_current_state(LINUXIF_TASK_RUNNING);
    linuxif_unlock_ossleep_mutex();
}
