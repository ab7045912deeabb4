// Memory zones of the kernel client.
//
// Most zones are OS object caches, one per record kind; four (and dynamic
// zones made without a cache) carve their elements from ALLOC_SIZE chunks;
// noZone and rawZone go straight to the general allocator; DynamicZone picks
// a zone made at run time by exact element size. A sleeping allocation from
// an OS-backed zone never returns NULL (the back end retries); a failed
// sleeping allocation switches the buffer cache's write-back off until
// memory has been available for more than 5000 sleeping allocations in a row.
#include <cstdio>
#include <cstring>
#include "client/misclib/zrmemzone.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"

// Serves sized memory requests for the client by zone number. zrZoneAlloc and zrZoneFree pick the
// route from the zone number and the size, so a block must be freed with the zone and size it was
// allocated with. A chunk-backed zone starts with one spinlock over its chunks and moves to
// per-processor caches once a trylock on that lock fails; cache locks are then taken before the
// zone lock. The outcome of a sleeping allocation feeds the failure accounting and the timed
// reports. zrZoneInit must succeed before any zone is used, and zrZoneDestroyAll ends their life.
static const char zr_srcfile[] = "client/misclib/memalloc";

zrZone_t zrZones[lastZone];
// Counts bytes held in ALLOC_SIZE chunks only: AllocChunk adds a chunk's size and FreeChunks takes
// it off. Descriptors, cache blocks and raw allocations are not included.
uint32_t ZrMemSize = 0;
// 0 leaves write-back on and 1 means it was switched off by a failed allocation. Any other value
// is reported as an I/O error and is never cleared by the success streak, which acts on 1 alone.
int force_sync_io = 0;
// Loaded with acquire order in ras(); while it is null, events are dropped.
zr_ras_hook_t ZrRasHook = nullptr;

// Failure state. Updated without a lock (relaxed atomics): a lost count only
// moves a report earlier or later.
int memalloc_failures = 0;
// The value memalloc_failures had at the last report. The two differ exactly when there are
// failures still to be reported.
int memalloc_reported = 0;
// Size, zone and flags of the latest failure are stored one by one, so a report written during
// another failure can mix values of the two.
uint32_t memalloc_failsize = 0;
int memalloc_failzone = 0;
int memalloc_failflags = 0;
uint32_t memalloc_ts = 0;
// Time of the last degraded report in seconds. It is set back to 0 when write-back is switched
// off, so a new outage is reported without waiting out the day of the previous one.
uint32_t perf_degraded_ts = 0;
uint64_t alloc_success_streak = 0;

namespace {

// Guards DynamicZoneList and the dynamic zones' reference counts; never held
// while a zone is set up or destroyed.
linuxif_spinlock_t DynListLock = LINUXIF_SPINLOCK_INITIALIZER;
ListHdr_t DynamicZoneList;
// Turns 1 at the first failure after zrZoneInit, which limits the detailed log line in account()
// to one per initialization.
int memalloc_first_logged = 0;

// One row of the start-up table; zrZoneInit copies it field by field into the zone at index
// zd_zone.
struct ZoneDef {
    int zd_zone;
    const char *zd_name;
    uint32_t zd_size;
    uint32_t zd_flags;      // 1: OS cache
    uint32_t zd_nelem;
    const char *zd_tag;
};

// Rows are found by their zd_zone value, so their order here is free. A zone without a row, such
// as sockioIrpZone or widepathZone, keeps element size 0 and fails the size assertion on
// allocation until ZrInitializeZone gives it a size.
const ZoneDef kZoneTable[] = {
    {FsmReqZone, "zrfs_fsm_req", 256, 1, 64, "FsRq"},
    {FsmCallbackZone, "zrfs_fsm_callback", 1048, 1, 64, "clbk"},
    {ReqDataZone, "zrfs_req_data", 1360, 1, 64, "RqDa"},
    {ReplyDataZone, "zrfs_reply_data", 4448, 1, 64, "RpDa"},
    {ReqNoDataZone, "zrfs_req_nodata", 328, 1, 64, "RqND"},
    {ReplyNoDataZone, "zrfs_reply_nodata", 248, 1, 64, "RpND"},
    {miscZone, "zrfs_misc", 248, 1, 128, "msc2"},
    {dmonZone, "zrfs_dmon", 112, 1, 128, "dmon"},
    {name32Zone, "zrfs_name32", 168, 1, 512, "nm32"},
    {nameMaxZone, "zrfs_name_max", 392, 1, 512, "nmMx"},
    {pathnameZone, "zrfs_pathname", 1024, 1, 512, "ptnm"},
    {zrnodeZone, "zrfs_zrnode", 1240, 1, 28672, "zrnd"},
    {extentZone, "zrfs_extent", 120, 1, 128, "exte"},
    {buftZone, "zrfs_buft", 440, 1, 16, "BufT"},
    {bufZone, "zrfs_buf", 560, 1, 1, "Pbch"},
    {dmigsessZone, "zrfs_dmigsess", 584, 1, 64, "dmGS"},
    {dmigmsghZone, "zrfs_dmigmsgh", 320, 1, 64, "dmGM"},
    {DmigReqZone, "zrfs_dmigreq", 1600, 1, 64, "DmRq"},
    {nozoneSmall, "zrfs_nozone_small", 512, 0, 0, "nzsm"},
    {nozoneMed, "zrfs_nozone_med", 1536, 0, 0, "nzmd"},
    {nozoneBig, "zrfs_nozone_big", 8192, 0, 0, "nzbg"},
    {nozoneLarge, "zrfs_nozone_large", 65536, 0, 0, "nzlg"},
    {dircacheZone, "zrfs_dircache", 184, 1, 512, "dirc"},
    {dirbufZone, "zrfs_dirbuf", 4096, 1, 512, "drbf"},
    {dircachehashZone, "zrfs_dirchash", 120, 1, 512, "DrCh"},
    {dirdupZone, "zrfs_dirdup", 3840, 1, 512, "drdu"},
    {dirchnkZone, "zrfs_dirchnk", 3688, 1, 512, "drdc"},
    {dirnameZone, "zrfs_dirname", 256, 1, 512, "DrNm"},
    {brlZone, "zrfs_brl", 64, 1, 128, "brl0"},
    {brlraZone, "zrfs_brlra", 80, 1, 128, "brlr"},
};

// Indexed by zone number in ZrDumpMemSizes, so the order must follow the zone numbering, and a new
// zone needs its name at the matching place.
const char *const kZoneNames[lastZone] = {
    "noZone", "FsmReqZone", "FsmCallbackZone", "ReqDataZone", "ReplyDataZone", "ReqNoDataZone",
    "ReplyNoDataZone", "miscZone", "dmonZone", "sockioIrpZone", "name32Zone", "nameMaxZone",
    "nameWideZone", "pathnameZone", "widepathZone", "zrnodeZone", "extentZone", "buftZone",
    "blkbufZone", "bufZone", "dmigsessZone", "dmigmsghZone", "DmigReqZone", "nozoneSmall",
    "nozoneMed", "nozoneBig", "nozoneLarge", "DynamicZone", "rawZone", "dircacheZone", "dirbufZone",
    "dircachehashZone", "dirdupZone", "dirchnkZone", "dirnameZone", "brlZone", "brlraZone",
};

// Zone numbers in the order ZrPopulateZones tries them. They are plain numbers, so renumbering the
// zones means revising this list too. Each entry needs a nonzero element size, because an
// allocation of size 0 returns NULL and would be taken for a failure.
const int kPopulateOrder[] = {1, 3, 5, 4, 6, 21, 20, 22, 16, 8, 7, 36, 35, 2, 10, 11, 13};

const char kDisabledText[] =
    "Quelvorn client buffer cache writeback has been disabled due to failed memory allocation.  "
    "Write performance will be degraded.  Buffer cache writeback will be re-enabled when memory "
    "availability stabilizes or the file system driver is reloaded.\n";
const char kDegradedAllocText[] =
    "Quelvorn client buffer cache writeback has been disabled due to failed memory allocation. "
    "Write performance will be degraded. Buffer cache writeback will be re-enabled when memory "
    "availability stabilizes or the file system driver is reloaded.\n";
const char kDegradedIoText[] =
    "Quelvorn client buffer cache writeback has been disabled due to an unrecoverable I/O error. "
    "Write performance will be degraded. Buffer cache writeback will be re-enabled when the file "
    "system driver is reloaded.\n";

// Relaxed order makes single loads and stores atomic but orders nothing around them. It suits
// counters and flags, not publishing a structure; z_cache uses acquire and release for that.
template <typename T> T load(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> void store(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Copies at most dstlen - 1 characters and fills the rest with zeros, so the result is terminated
// whenever dstlen is not 0. A null source gives an empty name.
void copy_name(char *dst, size_t dstlen, const char *src)
{
    size_t i = 0;
    if (src != nullptr)
        for (; i + 1 < dstlen && src[i] != '\0'; i++)
            dst[i] = src[i];
    for (; i < dstlen; i++)
        dst[i] = '\0';
}

// A tag is exactly four bytes with no terminator: "FsRq" fills all four, a shorter tag is padded
// with zeros, and a null tag clears the field. Code that prints it must limit the length to four.
void copy_tag(char *dst, const char *tag)
{
    size_t i = 0;
    if (tag != nullptr)
        for (; i < 4 && tag[i] != '\0'; i++)
            dst[i] = tag[i];
    for (; i < 4; i++)
        dst[i] = '\0';
}

// Table step 2 for one zone: everything but the OS cache.
void zone_setup(zrZone_t *zone, void *owner)
{
    zone->z_allocthread = nullptr;
    zone->z_inuse = 0;
    zone->z_memused = 0;
    zone->z_valid = ZONE_VALID;
    linuxif_spinlock_init(&zone->z_spinlock);
    ZrBcastInit(&zone->z_alloclock);
    InitHdr(&zone->z_chunklist);
    // The node carries its owner, which is how find_dynamic gets from a list link back to the
    // zone.
    InitNode(&zone->z_link, owner);
    zone->z_firstavail = nullptr;
    zone->z_lastfree = nullptr;
    zone->z_nchunks = 0;
    zone->z_cache = nullptr;
    zone->z_cacheblk = nullptr;
    zone->z_cacheslots = 0;
    zone->z_cachemax = 0;
    zone->z_steals = 0;
    // Records that the lock and the broadcast object exist, so that zone_teardown destroys them
    // once and skips zones that were never set up.
    zone->z_setup = 1;
}

// Declared early because zone_teardown needs it before its definition.
void stop_caches(zrZone_t *zone);

// Releases every chunk with its descriptors, whether their elements are free or still in use.
// Pieces in use are logged and freed all the same, so pointers into the zone are dead afterwards.
// It takes no lock and therefore needs the zone to itself. The element size must still be set,
// since the expected count per chunk is derived from it.
void FreeChunks(zrZone_t *zone)
{
    if (zone->z_valid != ZONE_VALID || zone->z_allocsize == 0)
        return;
    uint32_t per_chunk = ALLOC_SIZE / zone->z_allocsize;
    memchunk_t *chunk;
    while ((chunk = static_cast<memchunk_t *>(RemoveFirstNode(&zone->z_chunklist))) != nullptr) {
        uint32_t freed = 0;
        memdesc_t *md;
        while ((md = static_cast<memdesc_t *>(RemoveFirstNode(&chunk->c_avail))) != nullptr) {
            zrZoneFree(md, sizeof(memdesc_t), rawZone);
            freed++;
        }
        while ((md = static_cast<memdesc_t *>(RemoveFirstNode(&chunk->c_inuse))) != nullptr) {
            // Addresses go to the trace ring only, never to the kernel log.
            linuxif_printk("FreeChunks: Freeing in use piece size/%d\n", static_cast<int>(md->md_size));
            ZRTRACE(memalloc_log, 0x20, "FreeChunks: Freeing in use piece 0x%p buf 0x%p size/%d\n",
                    static_cast<void *>(md), static_cast<void *>(md->md_buf), static_cast<int>(md->md_size));
            zrZoneFree(md, sizeof(memdesc_t), rawZone);
            freed++;
        }
        // Each descriptor sits on either the free or the in-use list, so the two together must
        // give the number AllocChunk created. A different count means a list was damaged.
        if (freed != per_chunk)
            linuxif_printk("FreeChunks: Too few chunks %d, should be %d.\n", static_cast<int>(freed),
                           static_cast<int>(per_chunk));
        // The base address is saved first because the chunk record holding it is freed before the
        // memory it points to.
        char *allocptr = chunk->c_base;
        ZR_KASSERT(allocptr);
        zrZoneFree(chunk->c_descs, chunk->c_ndescs * static_cast<uint32_t>(sizeof(memdesc_t *)), rawZone);
        zrZoneFree(chunk, sizeof(memchunk_t), rawZone);
        MdOsFree(allocptr, ALLOC_SIZE, 8, __func__, __LINE__);
        __atomic_sub_fetch(&ZrMemSize, ALLOC_SIZE, __ATOMIC_RELAXED);
    }
    zone->z_firstavail = nullptr;
    zone->z_lastfree = nullptr;
    zone->z_nchunks = 0;
}

// Destroys a zone's storage and clears its identity.
void zone_teardown(zrZone_t *zone)
{
    // An OS-backed zone is destroyed only when its size is nonzero; callers set the size to 0 when
    // the OS cache was never made. For chunk zones the caches go first, so that cached elements
    // return to the free lists and are not logged as pieces in use.
    if (zone->z_flags & 1) {
        if (zone->z_allocsize != 0)
            MdOsZoneDestroy(zone);
    } else if (zone->z_valid == ZONE_VALID) {
        stop_caches(zone);
        FreeChunks(zone);
    }
    // Flags, size and validity are cleared only now because the branches above depend on them.
    // Once cleared, a second teardown of the same zone does nothing, so the init error path and
    // zrZoneDestroyAll may both cover it.
    zone->z_valid = 0;
    zone->z_allocsize = 0;
    zone->z_alloctype = 0;
    zone->z_flags = 0;
    zone->z_nelem = 0;
    copy_tag(zone->z_tag, nullptr);
    zone->z_name[0] = '\0';
    if (zone->z_setup) {
        ZrBcastDestroy(&zone->z_alloclock);
        linuxif_spinlock_destroy(&zone->z_spinlock);
        zone->z_setup = 0;
    }
}

// The caller must hold DynListLock. The match is on exact size, not best fit: a zone for 100 bytes
// does not serve a request for 96. The lock protects the search only, so the caller's reference
// from CreateMemZone must keep the zone alive while it is in use.
zrZone_t *find_dynamic(uint32_t size)
{
    for (Link_t *l = DynamicZoneList.h_first; l != nullptr; l = l->n_next) {
        zrZone_t *z = static_cast<zrZone_t *>(l->n_data);
        if (z->z_allocsize == size)
            return z;
    }
    return nullptr;
}

// Builds a complete chunk without the zone lock, since the allocations may sleep, and links it in
// at the end under the lock, so no other thread sees a half-built one. Every failure undoes what
// was allocated so far and returns ZR_ENOMEM with the zone unchanged. The bookkeeping comes from
// rawZone, which keeps this from calling back into a chunk zone.
ZrError_t AllocChunk(zrZone_t *f_zone, int flags)
{
    ZR_KASSERT(f_zone->z_allocsize <= ALLOC_SIZE);
    // The 8 added to the flags here is matched by the 8 in each MdOsFree of a chunk; keep the two
    // in step.
    char *base = static_cast<char *>(MdOsAlloc(ALLOC_SIZE, flags | 8, __func__, __LINE__));
    if (base == nullptr)
        return ZR_ENOMEM;
    memchunk_t *chunk = static_cast<memchunk_t *>(zrZoneAlloc(sizeof(memchunk_t), flags, rawZone));
    if (chunk == nullptr) {
        MdOsFree(base, ALLOC_SIZE, 8, __func__, __LINE__);
        return ZR_ENOMEM;
    }
    memset(chunk, 0, sizeof *chunk);
    chunk->c_base = base;
    InitHdr(&chunk->c_avail);
    InitHdr(&chunk->c_inuse);
    InitNode(&chunk->c_link, chunk);
    // Whole elements only; what remains at the end of the chunk stays unused. With 1536-byte
    // elements, a remainder of up to 1535 bytes is left over.
    uint32_t n = ALLOC_SIZE / f_zone->z_allocsize;
    uint32_t descbytes = n * static_cast<uint32_t>(sizeof(memdesc_t *));
    chunk->c_descs = static_cast<memdesc_t **>(zrZoneAlloc(descbytes, flags, rawZone));
    if (chunk->c_descs == nullptr) {
        zrZoneFree(chunk, sizeof(memchunk_t), rawZone);
        MdOsFree(base, ALLOC_SIZE, 8, __func__, __LINE__);
        return ZR_ENOMEM;
    }
    chunk->c_ndescs = n;
    for (uint32_t i = 0; i < n; i++) {
        char *ptr = base + static_cast<size_t>(i) * f_zone->z_allocsize;
        ZR_KASSERT(ptr <= (chunk->c_base + ALLOC_SIZE));
        memdesc_t *md = static_cast<memdesc_t *>(zrZoneAlloc(sizeof(memdesc_t), flags, rawZone));
        if (md == nullptr) {
            while ((md = static_cast<memdesc_t *>(RemoveFirstNode(&chunk->c_avail))) != nullptr)
                zrZoneFree(md, sizeof(memdesc_t), rawZone);
            zrZoneFree(chunk->c_descs, descbytes, rawZone);
            zrZoneFree(chunk, sizeof(memchunk_t), rawZone);
            MdOsFree(base, ALLOC_SIZE, 8, __func__, __LINE__);
            return ZR_ENOMEM;
        }
        md->md_buf = ptr;
        md->md_size = 0;
        InitNode(&md->md_link, md);
        AppendNode(&chunk->c_avail, &md->md_link);
        // Entry i describes the element at offset i times the element size. give_back relies on
        // this to find a descriptor by division instead of a search.
        chunk->c_descs[i] = md;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zone->z_spinlock, &fl);
    // Chunks are appended and never removed singly, so sequence numbers rise along the list.
    // Comparing two of them tells which chunk comes first.
    chunk->c_seq = f_zone->z_nchunks++;
    AppendNode(&f_zone->z_chunklist, &chunk->c_link);
    linuxif_spinunlock_irqrestore(&f_zone->z_spinlock, fl);
    __atomic_add_fetch(&ZrMemSize, ALLOC_SIZE, __ATOMIC_RELAXED);
    ZRTRACE(memalloc_log, 4, "AllocChunk: zone %s element %u count %u\n", f_zone->z_name,
            f_zone->z_allocsize, n);
    return ZR_OK;
}

// Under z_spinlock: the next free element, from the oldest chunk that has
// one and within it in free order; NULL when every chunk is full.
void *take_free(zrZone_t *zone, uint32_t f_size, uint32_t now)
{
    // The walk starts where the first free element can be; chunks before it
    // are full.
    Link_t *l = zone->z_firstavail != nullptr ? &zone->z_firstavail->c_link : zone->z_chunklist.h_first;
    for (; l != nullptr; l = l->n_next) {
        memchunk_t *chunk = static_cast<memchunk_t *>(l->n_data);
        // The hint moves along with the walk. When every chunk is full it rests on the last one,
        // so a chunk appended later is still reached through n_next.
        zone->z_firstavail = chunk;
        memdesc_t *md = static_cast<memdesc_t *>(RemoveFirstNode(&chunk->c_avail));
        if (md != nullptr) {
            AppendNode(&chunk->c_inuse, &md->md_link);
            // Keeps the requested size, which may be below the element size, for the message
            // FreeChunks prints about pieces still in use.
            md->md_size = f_size;
            zone->z_inuse++;
            chunk->c_refsecs = now;
            return md->md_buf;
        }
    }
    return nullptr;
}

// Under z_spinlock: an element goes back to the end of its chunk's free list.
void give_back(zrZone_t *zone, void *block)
{
    char *buf = static_cast<char *>(block);
    ZR_KASSERT(zone->z_inuse > 0);
    zone->z_inuse--;
    // Frees tend to hit the same chunk in a row, so the last one is tried before the list is
    // searched by address range.
    memchunk_t *chunk = zone->z_lastfree;
    if (chunk == nullptr || buf < chunk->c_base || buf >= chunk->c_base + ALLOC_SIZE) {
        chunk = nullptr;
        for (Link_t *l = zone->z_chunklist.h_first; l != nullptr; l = l->n_next) {
            memchunk_t *c = static_cast<memchunk_t *>(l->n_data);
            if (buf >= c->c_base && buf < c->c_base + ALLOC_SIZE) {
                chunk = c;
                break;
            }
        }
    }
    ZR_KASSERT(chunk);
    zone->z_lastfree = chunk;
    memdesc_t *found = nullptr;
    // The division rounds down, so an address inside an element gives a valid index too; the
    // comparison with md_buf catches that. With 512-byte elements, offset 1024 gives index 2 and
    // matches, while offset 1100 also gives index 2 but fails. The check against the in-use list
    // catches an element that is already free.
    uint32_t idx = static_cast<uint32_t>(buf - chunk->c_base) / zone->z_allocsize;
    if (idx < chunk->c_ndescs) {
        memdesc_t *md = chunk->c_descs[idx];
        if (md->md_buf == buf && MemberNodeHdr(&chunk->c_inuse, &md->md_link))
            found = md;
    }
    ZR_KASSERT(found);
    RemoveNode(&chunk->c_inuse, &found->md_link);
    AppendNode(&chunk->c_avail, &found->md_link);
    // The hint must never lie past a chunk with a free element, or take_free would miss it. If the
    // hint is at sequence 5 and an element returns to chunk 2, it moves back to 2.
    if (zone->z_firstavail != nullptr && chunk->c_seq < zone->z_firstavail->c_seq)
        zone->z_firstavail = chunk;
}

// Pairs with the release store in start_caches: whoever sees the pointer also sees z_cacheslots,
// z_cachemax and the initialized locks.
zrZoneCache_t *cache_of(zrZone_t *zone)
{
    return __atomic_load_n(&zone->z_cache, __ATOMIC_ACQUIRE);
}

// The calling processor's cache.
zrZoneCache_t *my_cache(zrZone_t *zone, zrZoneCache_t *cache)
{
    // The processor number only spreads the load. A thread that moves to another processor after
    // this is still correct, because each cache has its own lock. With 64 slots, processors 3 and
    // 67 share slot 3.
    return &cache[static_cast<uint32_t>(linuxif_smp_processor_id()) % zone->z_cacheslots];
}

// One free element out of any processor's cache, or NULL.
void *steal(zrZone_t *zone, zrZoneCache_t *cache)
{
    // Holds one cache lock at a time, so two threads stealing at once cannot block each other for
    // good. The element is already counted as in use by its chunk, as cached ones are, so no zone
    // count changes here.
    for (uint32_t i = 0; i < zone->z_cacheslots; i++) {
        zrZoneCache_t *c = &cache[i];
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&c->zc_lock, &fl);
        void *p = c->zc_count > 0 ? c->zc_elem[--c->zc_count] : nullptr;
        linuxif_spinunlock_irqrestore(&c->zc_lock, fl);
        if (p != nullptr)
            return p;
    }
    return nullptr;
}

// Caches the zone's free elements per processor from now on, once threads
// have met on its lock. Without memory for them the zone goes on as it was.
zrZoneCache_t *start_caches(zrZone_t *zone)
{
    uint32_t slots = static_cast<uint32_t>(linuxif_smp_num_cpus());
    if (slots > 64)
        slots = 64;
    // The extra 64 bytes leave room to round the start up to a multiple of 64. A block at 0x1010
    // gives 0x104f after adding 63 and 0x1040 after masking, which skips 48 bytes.
    uint32_t bytes = slots * static_cast<uint32_t>(sizeof(zrZoneCache_t)) + 64;
    void *blk = zrZoneAlloc(bytes, ALLOC_NORM, rawZone);
    if (blk == nullptr)
        return nullptr;
    memset(blk, 0, bytes);
    zrZoneCache_t *cache =
        reinterpret_cast<zrZoneCache_t *>((reinterpret_cast<uintptr_t>(blk) + 63) & ~static_cast<uintptr_t>(63));
    for (uint32_t i = 0; i < slots; i++)
        linuxif_spinlock_init(&cache[i].zc_lock);
    // A cache holds at most one chunk's worth of elements, capped by the array size
    // ZONE_CACHE_MAX. With 10 elements per chunk and a larger ZONE_CACHE_MAX, the limit is 10.
    uint32_t max = ALLOC_SIZE / zone->z_allocsize;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
    // Several threads may get here together, since the block is allocated without the lock. The
    // first one installs its caches; the others free their own block and use the installed one.
    zrZoneCache_t *have = zone->z_cache;
    if (have == nullptr) {
        zone->z_cacheblk = blk;
        zone->z_cacheslots = slots;
        zone->z_cachemax = max < ZONE_CACHE_MAX ? max : ZONE_CACHE_MAX;
        // Stored last and with release order, because readers without the lock take a non-null
        // pointer as proof that the fields above are set.
        __atomic_store_n(&zone->z_cache, cache, __ATOMIC_RELEASE);
    }
    linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
    if (have == nullptr)
        return cache;
    zrZoneFree(blk, bytes, rawZone);
    return have;
}

// Every cache's elements back to their chunks and the caches gone (the zone
// is being destroyed: nothing else runs on it).
void stop_caches(zrZone_t *zone)
{
    zrZoneCache_t *cache = zone->z_cache;
    if (cache == nullptr)
        return;
    for (uint32_t i = 0; i < zone->z_cacheslots; i++)
        while (cache[i].zc_count > 0)
            give_back(zone, cache[i].zc_elem[--cache[i].zc_count]);
    // Must be the same formula as in start_caches, and the block to free is z_cacheblk, since
    // z_cache may have been rounded up from it.
    uint32_t bytes = zone->z_cacheslots * static_cast<uint32_t>(sizeof(zrZoneCache_t)) + 64;
    zrZoneFree(zone->z_cacheblk, bytes, rawZone);
    zone->z_cache = nullptr;
    zone->z_cacheblk = nullptr;
    zone->z_cacheslots = 0;
    zone->z_cachemax = 0;
    zone->z_steals = 0;
}

// No free element in the chunks: one from a cache, or a new chunk. Only one
// thread adds a chunk at a time; the others wait for it and look again, so
// a burst of allocations adds one chunk, not one per thread. A chunk is
// added when the caches have no free element either, or when a cache's
// worth has been taken out of them since the last chunk: processors that
// hold more than the zone has would otherwise pass single elements between
// their caches for good, each allocation of one short of them taking
// another's cache lock.
void *chunk_slow(zrZone_t *zone, int zoneno, uint32_t f_size, int f_flags, uint32_t now)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
    // Each pass starts again with the chunks, because any wait or unlocked stretch may have
    // changed them. looked is true only when the caches were just found empty; it sends the next
    // pass on to adding a chunk if the chunks are still empty as well.
    for (bool looked = false;;) {
        void *p = take_free(zone, f_size, now);
        if (p != nullptr) {
            linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
            return p;
        }
        // ZrBcastWait is handed the held lock and its saved flags, and the lock is taken anew
        // afterwards. The free list is then checked again, since other waiters may have used up
        // the new chunk or the adding thread may have failed.
        if (zone->z_allocthread != nullptr) {
            (void)ZrBcastWait(&zone->z_alloclock, 0, &zone->z_spinlock, fl, 1);
            linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
            looked = false;
            continue;
        }
        zrZoneCache_t *cache = zone->z_cache;
        // With z_cachemax 8, eight steals are allowed after the last chunk; the next thread to
        // find the chunks empty sees a count of 8, skips the caches and adds a chunk.
        if (cache != nullptr && !looked && __atomic_load_n(&zone->z_steals, __ATOMIC_RELAXED) < zone->z_cachemax) {
            // Caches are taken before the zone's lock, never after.
            linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
            p = steal(zone, cache);
            if (p != nullptr) {
                __atomic_add_fetch(&zone->z_steals, 1, __ATOMIC_RELAXED);
                return p;
            }
            linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
            looked = true;
            continue;
        }
        // Marks this thread as the one adding a chunk before the lock is dropped, so later
        // arrivals wait instead of allocating their own.
        zone->z_allocthread = ZrGetThreadId();
        linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
        ZrError_t err = AllocChunk(zone, f_flags);
        linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
        ZR_KASSERT(zone->z_allocthread == ZrGetThreadId());
        zone->z_allocthread = nullptr;
        // Waiters are released on failure too. Each then finds z_allocthread null and makes its
        // own attempt; otherwise they would wait for a chunk that is not coming.
        ZrBcastRelease(&zone->z_alloclock);
        if (err == ZR_OK)
            __atomic_store_n(&zone->z_steals, 0u, __ATOMIC_RELAXED);
        looked = false;
        if (err != ZR_OK) {
            linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
            sLog(5, "Can not allocate memory size %d for zone %d zrfs error '%s' (%d)", static_cast<int>(f_size),
                 zoneno, ZrErrStr(err), static_cast<int>(err));
            return nullptr;
        }
    }
}

// From this processor's cache; an empty cache takes half its size from the
// chunks at once, in the chunks' order.
void *cache_alloc(zrZone_t *zone, zrZoneCache_t *cache, int zoneno, uint32_t f_size, int f_flags, uint32_t *now,
                  bool *have_now)
{
    zrZoneCache_t *c = my_cache(zone, cache);
    linuxif_irqflags_t fl, zfl;
    linuxif_spinlock_irqsave(&c->zc_lock, &fl);
    if (c->zc_count > 0) {
        void *p = c->zc_elem[--c->zc_count];
        linuxif_spinunlock_irqrestore(&c->zc_lock, fl);
        return p;
    }
    // The clock is read only when elements are taken from chunks, which stamp it in c_refsecs. A
    // hit in the cache skips it, and have_now tells report() whether it still has to read the
    // time.
    if (!*have_now) {
        *now = linuxif_get_seconds();
        *have_now = true;
    }
    uint32_t batch = zone->z_cachemax > 1 ? zone->z_cachemax / 2 : 1;
    void *got[ZONE_CACHE_MAX];
    uint32_t n = 0;
    // The zone lock is taken inside the cache lock, the order used wherever both are held.
    // Elements taken here count as in use by the zone even while they lie in the cache.
    linuxif_spinlock_irqsave(&zone->z_spinlock, &zfl);
    while (n < batch) {
        void *p = take_free(zone, f_size, *now);
        if (p == nullptr)
            break;
        got[n++] = p;
    }
    linuxif_spinunlock_irqrestore(&zone->z_spinlock, zfl);
    // The first taken is handed out; the rest go on the stack so that they
    // come off it in the order taken.
    for (uint32_t i = n; i > 1; i--)
        c->zc_elem[c->zc_count++] = got[i - 1];
    // The cache lock must be released before chunk_slow, which may go through all caches in
    // steal(), this one included.
    linuxif_spinunlock_irqrestore(&c->zc_lock, fl);
    if (n > 0)
        return got[0];
    return chunk_slow(zone, zoneno, f_size, f_flags, *now);
}

// Onto this processor's cache; a full cache gives its older half back to
// the chunks.
void cache_free(zrZone_t *zone, zrZoneCache_t *cache, void *block)
{
    zrZoneCache_t *c = my_cache(zone, cache);
    linuxif_irqflags_t fl, zfl;
    linuxif_spinlock_irqsave(&c->zc_lock, &fl);
    // With z_cachemax 8 and a full cache, elements 0 to 3 return to their chunks, 4 to 7 move down
    // to 0 to 3, and the freed block lands at index 4, leaving a count of 5. Giving back half at
    // once spares the zone lock on the next few frees. A limit of 1 makes the batch 1.
    if (c->zc_count >= zone->z_cachemax) {
        uint32_t batch = zone->z_cachemax > 1 ? zone->z_cachemax / 2 : 1;
        linuxif_spinlock_irqsave(&zone->z_spinlock, &zfl);
        for (uint32_t i = 0; i < batch; i++)
            give_back(zone, c->zc_elem[i]);
        linuxif_spinunlock_irqrestore(&zone->z_spinlock, zfl);
        c->zc_count -= batch;
        for (uint32_t i = 0; i < c->zc_count; i++)
            c->zc_elem[i] = c->zc_elem[i + batch];
    }
    c->zc_elem[c->zc_count++] = block;
    linuxif_spinunlock_irqrestore(&c->zc_lock, fl);
}

// Oldest chunk with a free element first; within a chunk, in free order.
// Once threads meet on the zone's lock, elements go through per-processor
// caches in front of the chunks instead.
void *chunk_alloc(zrZone_t *zone, int zoneno, uint32_t f_size, int f_flags, uint32_t *now, bool *have_now)
{
    // Adding a chunk or waiting for another thread to add one can sleep, so chunk-backed zones
    // accept sleeping calls only.
    ZR_KASSERT((f_flags & ALLOC_NOSLEEP) == 0);
    zrZoneCache_t *cache = cache_of(zone);
    if (cache == nullptr) {
        *now = linuxif_get_seconds();
        *have_now = true;
        linuxif_irqflags_t fl;
        // A failed trylock is the sign that threads compete for this zone, and it is what starts
        // the caches. After a successful one z_cache is read again, because another thread may
        // have installed caches since cache_of looked; the request then goes through them.
        if (linuxif_spintrylock_irqsave(&zone->z_spinlock, &fl)) {
            cache = zone->z_cache;
            void *p = cache == nullptr ? take_free(zone, f_size, *now) : nullptr;
            linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
            if (p != nullptr)
                return p;
            if (cache == nullptr)
                return chunk_slow(zone, zoneno, f_size, f_flags, *now);
        } else if ((cache = start_caches(zone)) == nullptr) {
            return chunk_slow(zone, zoneno, f_size, f_flags, *now);
        }
    }
    return cache_alloc(zone, cache, zoneno, f_size, f_flags, now, have_now);
}

// Copies the hook into a local once, so the pointer tested is the one called even if ZrRasHook
// changes in between.
void ras(const char *event, const char *text)
{
    zr_ras_hook_t h = __atomic_load_n(&ZrRasHook, __ATOMIC_ACQUIRE);
    if (h != nullptr)
        h(event, text);
}

// Failure accounting and the write-back switch (sleeping calls, size > 0).
void account(bool ok, uint32_t f_size, int f_zonetype, int f_flags)
{
    if (ok) {
        // The streak only matters while write-back is off for memory; a
        // failure restarts it, so counting only then gives the same result.
        if (load(&force_sync_io) != 1)
            return;
        uint64_t streak = __atomic_add_fetch(&alloc_success_streak, 1, __ATOMIC_RELAXED);
        // The 5001st success since the last failure switches write-back on again. The flag is
        // tested again under fi_spinlock so that only one of several threads passing the limit
        // makes the change and logs it, and the message is written after the lock is dropped.
        if (streak > 5000) {
            bool enabled = false;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
            if (load(&force_sync_io) == 1) {
                store(&force_sync_io, 0);
                enabled = true;
            }
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
            if (enabled)
                sLog(6, "Quelvorn client buffer cache writeback has been re-enabled due to memory availability "
                        "stabilization\n");
        }
        return;
    }
    // Only the change from 0 to 1 is made here. If write-back is already off for an I/O error,
    // that reason stays, and the failure is still counted below.
    if (load(&force_sync_io) == 0) {
        bool disabled = false;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        if (load(&force_sync_io) == 0) {
            store(&force_sync_io, 1);
            store(&perf_degraded_ts, 0u);
            disabled = true;
        }
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        if (disabled)
            sLog(4, "%s", kDisabledText);
    }
    // Any failed sleeping allocation starts the count again: after 4000 successes and one failure,
    // another 5001 are needed.
    store(&alloc_success_streak, static_cast<uint64_t>(0));
    if (__atomic_exchange_n(&memalloc_first_logged, 1, __ATOMIC_RELAXED) == 0)
        sLog(2, "Memory allocation of %d bytes failed zone type %d flags 0x%x.", static_cast<int>(f_size),
             f_zonetype, static_cast<unsigned>(f_flags));
    // The count is raised before the details are stored, and report() compares it with
    // memalloc_reported to decide whether anything is new.
    __atomic_add_fetch(&memalloc_failures, 1, __ATOMIC_RELAXED);
    store(&memalloc_failsize, f_size);
    store(&memalloc_failzone, f_zonetype);
    store(&memalloc_failflags, f_flags);
}

// Hourly failure report and daily degraded report (sleeping calls).
void report(uint32_t now, bool have_now)
{
    int failures = load(&memalloc_failures);
    int force = load(&force_sync_io);
    // The usual case, with nothing new to report and write-back on, ends here without reading the
    // clock, as this runs on every sleeping allocation that reaches the end of zrZoneAlloc.
    if (failures == load(&memalloc_reported) && force == 0)
        return;
    if (!have_now)
        now = linuxif_get_seconds();
    // The limit is strict: after a report at second 10000, the next can come at 13601. Failures in
    // between leave the two counts different, so the first sleeping allocation to get here after
    // the hour reports them, even if it succeeds itself.
    if (failures != load(&memalloc_reported) && load(&memalloc_ts) + 3600 < now) {
        store(&memalloc_ts, now);
        store(&memalloc_reported, failures);
        char text[256];
        snprintf(text, sizeof text,
                 "Memory allocation of %d bytes failed zone type %d flags 0x%x.  Further memory failures for "
                 "this client will not be reported for one hour.",
                 static_cast<int>(load(&memalloc_failsize)), load(&memalloc_failzone),
                 static_cast<unsigned>(load(&memalloc_failflags)));
        ras("KX_EVT_SYS_RES_FAIL", text);
    }
    // Repeats while write-back stays off, at most once in 86400 seconds, and the text follows the
    // reason held in force_sync_io.
    if (force != 0 && load(&perf_degraded_ts) + 86400 < now) {
        store(&perf_degraded_ts, now);
        ras("KX_EVT_PERF_DEGRADED", force == 1 ? kDegradedAllocText : kDegradedIoText);
    }
}

} // namespace

// Fills in sizes and flags from the table first and then sets up every slot, including those
// without a row, so that their locks exist. It clears the zone array without freeing anything, so
// it must not run while zones hold memory. Returns ZR_ENOMEM if an OS cache cannot be made.
ZrError_t zrZoneInit(void)
{
    memset(zrZones, 0, sizeof zrZones);
    store(&memalloc_failures, 0);
    store(&memalloc_reported, 0);
    store(&memalloc_ts, 0u);
    store(&perf_degraded_ts, 0u);
    store(&alloc_success_streak, static_cast<uint64_t>(0));
    store(&memalloc_first_logged, 0);
    for (const ZoneDef &d : kZoneTable) {
        zrZone_t *z = &zrZones[d.zd_zone];
        z->z_allocsize = d.zd_size;
        z->z_alloctype = 0;
        z->z_flags = d.zd_flags;
        z->z_nelem = d.zd_nelem;
        copy_tag(z->z_tag, d.zd_tag);
        copy_name(z->z_name, sizeof z->z_name, d.zd_name);
    }
    for (int i = 0; i < lastZone; i++) {
        zrZone_t *z = &zrZones[i];
        zone_setup(z, z);
        if ((z->z_flags & 1) && z->z_allocsize != 0 && MdOsZoneInit(z) != ZR_OK) {
            // Undo the zones set up so far; module start fails with 20.
            for (int j = 0; j <= i; j++)
                zone_teardown(&zrZones[j]);
            return ZR_ENOMEM;
        }
    }
    // The dynamic list becomes usable only here, so CreateMemZone must wait until this function
    // has succeeded.
    InitHdr(&DynamicZoneList);
    linuxif_spinlock_init(&DynListLock);
    return ZR_OK;
}

// Returns NULL for size 0, which does not count as a failure, and for any request that cannot be
// met. A nonzero request larger than ALLOC_SIZE goes to the general allocator whatever its zone,
// so the size check against the zone does not apply to it. Non-sleeping calls take no part in the
// accounting or the reports.
void *zrZoneAlloc(uint32_t size, int flags, int zoneno)
{
    uint32_t f_size = size;
    int f_flags = flags;
    uint32_t f_zonetype = static_cast<uint32_t>(zoneno);
    bool sleeping = (f_flags & ALLOC_NOSLEEP) == 0;
    uint32_t now = 0;
    bool have_now = false;
    void *ret = nullptr;

    if (f_size != 0) {
        ZR_KASSERT(f_zonetype < lastZone);
        if (f_zonetype == rawZone || f_zonetype == noZone || f_size > ALLOC_SIZE) {
            // Sizes beyond the back end's int are refused, not wrapped.
            if (f_size <= 0x7fffffffu)
                ret = MdOsAlloc(static_cast<int>(f_size), f_flags & ALLOC_NOSLEEP, __func__, __LINE__);
            // A successful general allocation leaves at once: it neither adds to the success
            // streak nor triggers a report. A failed one goes on to account() like any other.
            if (ret != nullptr)
                return ret;
        } else {
            zrZone_t *z = nullptr;
            if (f_zonetype == DynamicZone) {
                linuxif_irqflags_t fl;
                linuxif_spinlock_irqsave(&DynListLock, &fl);
                z = find_dynamic(f_size);
                linuxif_spinunlock_irqrestore(&DynListLock, fl);
                // A missing zone leaves ret NULL, so for a sleeping call it is counted as a failed
                // allocation and can switch write-back off. CreateMemZone must have been called
                // for this exact size.
                if (z == nullptr)
                    sLog(4, "The memory zone for size %d was not found.", static_cast<int>(f_size));
            } else {
                z = &zrZones[f_zonetype];
            }
            if (z != nullptr) {
                zrZone_t *zone = z;
                ZR_KASSERT(f_size <= zone->z_allocsize);
                ZR_KASSERT(zone->z_valid == ZONE_VALID);
                if (zone->z_flags & 1) {
                    ret = MdOsZoneAlloc(zone, f_flags, __func__, __LINE__);
                } else {
                    ret = chunk_alloc(zone, static_cast<int>(f_zonetype), f_size, f_flags, &now, &have_now);
                }
            }
        }
        if (sleeping)
            account(ret != nullptr, f_size, static_cast<int>(f_zonetype), f_flags);
    }
    if (sleeping)
        report(now, have_now);
    return ret;
}

// The size chooses the route just as in zrZoneAlloc, so it must be the size requested, not the
// element size. For DynamicZone it is also the search key; if no zone has that size, the block is
// not freed and only a message is logged.
void zrZoneFree(void *block, uint32_t size, int zoneno)
{
    uint32_t f_size = size;
    uint32_t f_zonetype = static_cast<uint32_t>(zoneno);
    ZR_KASSERT(f_zonetype < lastZone);
    if (f_zonetype == rawZone || f_zonetype == noZone || f_size > ALLOC_SIZE) {
        ZR_KASSERT(f_size);
        MdOsFree(block, static_cast<int>(f_size > 0x7fffffffu ? 0x7fffffffu : f_size), 0, __func__, __LINE__);
        return;
    }
    zrZone_t *zone_p;
    if (f_zonetype == DynamicZone) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&DynListLock, &fl);
        zone_p = find_dynamic(f_size);
        linuxif_spinunlock_irqrestore(&DynListLock, fl);
        if (zone_p == nullptr) {
            sLog(4, "The memory zone for size 0x%x was not found.", f_size);
            return;
        }
    } else {
        zone_p = &zrZones[f_zonetype];
    }
    zrZone_t *zone = zone_p;
    ZR_KASSERT(f_size <= zone->z_allocsize);
    if (zone->z_flags & 1) {
        MdOsZoneFree(zone, block, __func__, __LINE__);
        return;
    }
    zrZoneCache_t *cache = cache_of(zone);
    if (cache != nullptr) {
        cache_free(zone, cache, block);
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
    // Caches may have been started since the check without the lock, so the pointer is read again.
    // If they now exist, the zone lock is dropped first and cache_free takes the locks in the
    // proper order, cache before zone.
    cache = zone->z_cache;
    if (cache == nullptr)
        give_back(zone, block);
    linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
    if (cache != nullptr)
        cache_free(zone, cache, block);
}

// z_inuse counts elements taken from the chunks, including those lying free in processor caches,
// so the caches' contents are subtracted. If 20 are taken and the caches hold 6, the result is 14.
// The locks are taken one after another, so the figure is exact only while the zone is quiet.
uint32_t zrZoneInUse(int zoneno)
{
    uint32_t f_zonetype = static_cast<uint32_t>(zoneno);
    ZR_KASSERT(f_zonetype < lastZone);
    zrZone_t *zone = &zrZones[f_zonetype];
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zone->z_spinlock, &fl);
    uint32_t n = zone->z_inuse;
    zrZoneCache_t *cache = zone->z_cache;
    linuxif_spinunlock_irqrestore(&zone->z_spinlock, fl);
    if (cache != nullptr)
        for (uint32_t i = 0; i < zone->z_cacheslots; i++) {
            linuxif_spinlock_irqsave(&cache[i].zc_lock, &fl);
            n -= cache[i].zc_count;
            linuxif_spinunlock_irqrestore(&cache[i].zc_lock, fl);
        }
    return n;
}

uint32_t zrZoneSize(int zone)
{
    uint32_t f_zonetype = static_cast<uint32_t>(zone);
    ZR_KASSERT(f_zonetype < lastZone);
    return zrZones[f_zonetype].z_allocsize;
}

// Lets a caller test a size before allocating, where zrZoneAlloc would assert. rawZone has no
// element size and accepts every size; noZone must not be asked about.
ZrError_t zrZoneCheckSize(uint32_t size, int zone)
{
    uint32_t f_zonetype = static_cast<uint32_t>(zone);
    ZR_KASSERT((f_zonetype < lastZone) && (f_zonetype != noZone));
    if (f_zonetype == rawZone)
        return ZR_OK;
    return size <= zrZones[f_zonetype].z_allocsize ? ZR_OK : ZR_E2BIG;
}

// Tears down a built-in slot, which has size 0 afterwards, so ZrInitializeZone can fill it again.
// Nothing may be using the zone at that point.
void ZrDeleteZone(int zone)
{
    uint32_t f_zonetype = static_cast<uint32_t>(zone);
    ZR_KASSERT(f_zonetype < lastZone);
    zone_teardown(&zrZones[f_zonetype]);
}

// Fills a spare slot at run time. A zone that already has a size is left as it is without any
// error, as is noZone, so a caller who needs to know must check with zrZoneSize.
void ZrInitializeZone(int zone, uint32_t size, uint32_t alloctype, uint32_t flags, uint32_t nelem,
                      const char *tag, const char *name)
{
    uint32_t f_zonetype = static_cast<uint32_t>(zone);
    ZR_KASSERT(f_zonetype < lastZone);
    zrZone_t *z = &zrZones[f_zonetype];
    if (f_zonetype == noZone || z->z_allocsize != 0)
        return;
    // zrZoneInit sets up the spare slots as well, so the old lock and broadcast object are
    // destroyed before zone_setup makes new ones.
    if (z->z_setup)
        zone_teardown(z);
    z->z_allocsize = size;
    z->z_alloctype = alloctype;
    z->z_flags = flags;
    z->z_nelem = nelem;
    copy_tag(z->z_tag, tag);
    copy_name(z->z_name, sizeof z->z_name, name);
    zone_setup(z, z);
    if ((z->z_flags & 1) && z->z_allocsize != 0 && MdOsZoneInit(z) != ZR_OK)
        z->z_allocsize = 0;     // stays a spare slot: allocations fail the size check
}

// Makes a zone for one exact size or adds a reference to an existing one, in which case alloctype
// and name are ignored. Each success must be matched by one DeleteMemZone of the same size. The
// zone record comes from rawZone.
ZrError_t CreateMemZone(uint32_t size, uint32_t alloctype, const char *name)
{
    int aflags = (alloctype & ALLOC_NOSLEEP) ? ALLOC_NOSLEEP : ALLOC_NORM;
    zrZone_t *z = static_cast<zrZone_t *>(zrZoneAlloc(sizeof(zrZone_t), aflags, rawZone));
    if (z == nullptr)
        return ZR_ENOMEM;
    memset(z, 0, sizeof *z);
    z->z_alloctype = alloctype;
    z->z_allocsize = size;
    z->z_refcount = 1;
    // Bit 4 of alloctype asks for an OS cache; without it the zone carves its elements from
    // chunks.
    if (alloctype & 4) {
        z->z_flags = 1;
        z->z_nelem = 1048;
    }
    copy_name(z->z_name, sizeof z->z_name, name);
    copy_tag(z->z_tag, "CrMZ");
    bool inited = false;
    // Takes up to two passes. The first finds no zone, drops the lock and sets up the new one; the
    // second searches again, because another thread may have added the same size meanwhile. If so,
    // that zone gains a reference and this one is torn down, so the list never holds two zones of
    // one size.
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&DynListLock, &fl);
        zrZone_t *found = find_dynamic(size);
        if (found != nullptr) {
            found->z_refcount++;
            linuxif_spinunlock_irqrestore(&DynListLock, fl);
            if (inited)
                zone_teardown(z);
            zrZoneFree(z, sizeof(zrZone_t), rawZone);
            return ZR_OK;
        }
        if (!inited) {
            linuxif_spinunlock_irqrestore(&DynListLock, fl);
            zone_setup(z, z);
            if ((z->z_flags & 1) && MdOsZoneInit(z) != ZR_OK) {
                // No OS cache exists to destroy, so flags and size are cleared and zone_teardown
                // only removes the lock and the broadcast object.
                z->z_flags = 0;
                z->z_allocsize = 0;
                zone_teardown(z);
                zrZoneFree(z, sizeof(zrZone_t), rawZone);
                return ZR_ENOMEM;
            }
            inited = true;
            continue;
        }
        AppendNode(&DynamicZoneList, &z->z_link);
        linuxif_spinunlock_irqrestore(&DynListLock, fl);
        return ZR_OK;
    }
}

// Drops one reference and destroys the zone with the last. It is unlinked under the lock, so no
// new search can find it, and torn down after the lock is released. Elements of that size must
// have been freed by then. Returns ZR_ENOENT for an unknown size.
ZrError_t DeleteMemZone(uint32_t size)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&DynListLock, &fl);
    zrZone_t *zone = find_dynamic(size);
    if (zone == nullptr) {
        linuxif_spinunlock_irqrestore(&DynListLock, fl);
        return ZR_ENOENT;
    }
    ZR_KASSERT(zone->z_refcount);
    zone->z_refcount--;
    bool last = zone->z_refcount == 0;
    if (last)
        RemoveNode(&DynamicZoneList, &zone->z_link);
    linuxif_spinunlock_irqrestore(&DynListLock, fl);
    if (last) {
        zone_teardown(zone);
        zrZoneFree(zone, sizeof(zrZone_t), rawZone);
    }
    return ZR_OK;
}

void zrZoneDestroyAll(void)
{
    Link_t *l = DynamicZoneList.h_first;
    while (l != nullptr) {
        // Read before the call, because dropping the last reference frees the zone that holds this
        // link.
        Link_t *next = l->n_next;
        (void)DeleteMemZone(static_cast<zrZone_t *>(l->n_data)->z_allocsize);
        l = next;
    }
    for (int i = 0; i < lastZone; i++)
        zone_teardown(&zrZones[i]);
    // Compared only after all teardowns, when chunks and descriptors have gone back; a difference
    // points to blocks that were allocated and not freed.
    uint64_t allocs = MdOsAllocs();
    uint64_t frees = MdOsFrees();
    if (allocs != frees)
        sLog(4, "zrZoneDestroyAll: %d MdOsAllocs not freed.", static_cast<int>(allocs - frees));
}

// Allocates and frees one element in each listed zone, so a lack of memory shows here instead of
// at first use. It stops at the first failure; the zones before it need no undoing, since their
// element was already returned.
ZrError_t ZrPopulateZones(void)
{
    for (int z : kPopulateOrder) {
        uint32_t size = zrZoneSize(z);
        void *p = zrZoneAlloc(size, ALLOC_NORM, z);
        if (p == nullptr)
            return ZR_ENOMEM;
        zrZoneFree(p, size, z);
    }
    return ZR_OK;
}

void ZrDumpMemSizes(void)
{
    // Leaves early when trace level 4 is off, which spares the walk over all the zones.
    if ((load(&memalloc_log.m_level) & 4) == 0)
        return;
    ZRTRACE(memalloc_log, 4, "zrZone_t/%lu\n", static_cast<unsigned long>(sizeof(zrZone_t)));
    ZRTRACE(memalloc_log, 4, "memchunk_t/%lu\n", static_cast<unsigned long>(sizeof(memchunk_t)));
    ZRTRACE(memalloc_log, 4, "memdesc_t/%lu\n", static_cast<unsigned long>(sizeof(memdesc_t)));
    ZRTRACE(memalloc_log, 4, "ALLOC_SIZE/%lu ALLOC_PAGESIZE/%lu\n", static_cast<unsigned long>(ALLOC_SIZE),
            static_cast<unsigned long>(ALLOC_PAGESIZE));
    for (int i = 0; i < lastZone; i++)
        ZRTRACE(memalloc_log, 4, "%s(%d)/%lu\n", kZoneNames[i], i,
                static_cast<unsigned long>(zrZones[i].z_allocsize));
}
