// The host-wide directory block cache: blocks keyed by (mount, directory,
// block position) in two paged hashes sized from a prime table, one data
// buffer per block up to the mounts' limits, the least recently used
// unreferenced buffer taken over when full, lazy invalidation and the
// directory's end remembered. Everything runs under FsList.fi_dirbuflock
// taken for writing.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"

// Serves directory reads from memory: a caller asks zrdir_get_dblk for a block at an offset, hands
// it back through zrdir_put_dblk, and on a miss fills a record from zrdir_alloc_dblk and gives it
// to zrdir_save_dblk. A listed block sits on its directory's block list and in the lookup hash,
// and on the LRU list as well if it owns a data buffer, so unlisting must undo each of these and
// keep the counters in step. A directory record lives only while it has blocks, so any call that
// removes blocks or searches a directory bucket may free records. InitDcache must succeed before
// lookups or saves do anything, and FreeDcache returns the cache to that uninitialised state.
extern ModuleLogInfo_t zrdir_log;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_dircache";

static_assert(sizeof(dir_cache_hash_t) <= 120, "directory record fits its zone");
static_assert(sizeof(zrFsmDirBlock_t) <= 184, "block record fits its zone");

constexpr uint32_t kPageBits = 8;
constexpr uint32_t kHeadsPerPage = 256;
static_assert(kHeadsPerPage * sizeof(ListHdr_t) == ALLOC_PAGESIZE, "a page holds 256 bucket heads");

// Must stay in ascending order, because DcacheHashSize finds its entry by binary search.
const uint32_t hash_prime[] = {
    2,      3,      5,      7,       11,      13,      17,      19,      23,       29,       31,       37,
    41,     43,     47,     53,      59,      61,      67,      71,      73,       79,       83,       89,
    97,     101,    103,    107,     109,     113,     127,     131,     137,      139,      149,      151,
    157,    163,    167,    173,     179,     181,     191,     193,     197,      199,      211,      223,
    227,    229,    233,    239,     241,     251,     293,     397,     499,      509,      599,      691,
    743,    797,    887,    997,     1021,    1097,    1499,    1999,    2039,     2503,     3989,     4093,
    4999,   7499,   8191,   9973,    16381,   32749,   65521,   131071,  262139,   524269,   1048573,  2096483,
    4193633, 8388617, 16777259, 33554467, 67108879, 268435459, 536870923, 1073741827,
};

ListHdr_t **fi_dir_cache_hash;
ListHdr_t **fi_dir_lookup_hash;
uint32_t DHashPageBits = kPageBits;
uint32_t DHashHeadersPerPage = kHeadsPerPage;

// Adds the high and low halves modulo 2^32, so 0x0000000100000002 folds to 3 and high bits still
// affect the bucket.
uint32_t fold(uint64_t f_v) { return static_cast<uint32_t>(f_v) + static_cast<uint32_t>(f_v >> 32); }
uint32_t mi_fold(const MountInfo_t *f_mi) { return fold(reinterpret_cast<uintptr_t>(f_mi)); }

uint32_t zrdir_cache_hash(const MountInfo_t *f_mi, uint64_t f_cookie, uint32_t f_ents)
{
    return (fold(f_cookie) + mi_fold(f_mi)) % f_ents;
}
// The three folds are simply added, so different keys can easily share a bucket; a search must
// compare mount, cookie and position itself, as zrdir_get_dblk does.
uint32_t zrdir_lookup_hash(const MountInfo_t *f_mi, uint64_t f_cookie, uint64_t f_pos, uint32_t f_ents)
{
    return (fold(f_cookie) + fold(f_pos) + mi_fold(f_mi)) % f_ents;
}
// The upper bits of the hash choose the page and the low eight the head within it: hash 600 is
// page 2, slot 88. The page array is a parameter so that a resize can address the old tables while
// the globals already point to the new ones.
ListHdr_t *bucket(ListHdr_t **f_pages, uint32_t f_h) { return &f_pages[f_h >> kPageBits][f_h & (kHeadsPerPage - 1)]; }
ListHdr_t *zrdir_cache_hash_bucket(const MountInfo_t *f_mi, uint64_t f_cookie)
{
    return bucket(fi_dir_cache_hash, zrdir_cache_hash(f_mi, f_cookie, DHashEnts));
}
ListHdr_t *zrdir_lookup(const MountInfo_t *f_mi, uint64_t f_cookie, uint64_t f_pos)
{
    return bucket(fi_dir_lookup_hash, zrdir_lookup_hash(f_mi, f_cookie, f_pos, DHashEnts));
}

// This form can fail, and the caller must then leave the cache untouched; dirbuf_getlock_nofail is
// for paths that have no way to give up.
ZrError_t dirbuf_getlock(void) { return zrAcqWriteLock(&FsList.fi_dirbuflock, 0); }
void dirbuf_getlock_nofail(void)
{
    while (zrAcqWriteLock(&FsList.fi_dirbuflock, ZR_LOCK_NOINTR) != ZR_OK)
        (void)ZrWait(1000000);
}
void dirbuf_rel(void) { zrRelLock(&FsList.fi_dirbuflock); }

// Accepts a null array and null page slots, which lets AllocDcacheHash use it on half-built
// tables. The array must have been zeroed before its first page was allocated. Heads are freed
// without looking at their lists, so these must already be empty.
void free_pages(ListHdr_t **f_pages, uint32_t f_npages, uint32_t f_arraysz)
{
    if (f_pages == nullptr)
        return;
    for (uint32_t i = 0; i < f_npages; i++)
        if (f_pages[i] != nullptr)
            zrZoneFree(f_pages[i], ALLOC_PAGESIZE, rawZone);
    zrZoneFree(f_pages, f_arraysz, rawZone);
}

// ---------------------------------------------------------------------------
// Freeing.

void zrdir_free_keyname(zrFsmDirBlock_t *f_dbp)
{
    if (f_dbp->d_nkeyname == nullptr)
        return;
    ZR_KASSERT(f_dbp->d_nkeylen != 0);
    // The size includes one byte beyond d_nkeylen, so the name must have been allocated with
    // d_nkeylen + 1 bytes.
    zrZoneFree(f_dbp->d_nkeyname, f_dbp->d_nkeylen + 1, dirnameZone);
    f_dbp->d_nkeyname = nullptr;
    fi_nkeyname_frees++;
}

// The caller must have taken the block off the LRU list first, since a block there is expected to
// own a buffer that zrdir_get_dirbuf can take. Clearing the pointer and lowering fi_dirbufs keeps
// the count equal to the buffers in existence.
void zrdir_free_data(zrFsmDirBlock_t *f_dbp)
{
    zrdir_free_keyname(f_dbp);
    zrZoneFree(f_dbp->d_fsmdirblk, DIRBUF_SIZE, dirbufZone);
    f_dbp->d_fsmdirblk = nullptr;
    FsList.fi_dirbufs--;
}

// Only for a block already off its directory and lookup lists, with no references left; it does
// not touch those links. Owning a buffer is what tells it that the block is also on the LRU list.
void zrdir_free_dblk(zrFsmDirBlock_t *f_dbp)
{
    f_dbp->d_hashp = nullptr;
    f_dbp->d_zrp = nullptr;
    if (f_dbp->d_fsmdirblk != nullptr) {
        RemoveNode(&FsList.fi_dirbuflru, &f_dbp->d_lrulink);
        zrdir_free_data(f_dbp);
    }
    zrdir_free_dbp(f_dbp);
}

void free_dhp(dir_cache_hash_t *f_dhp)
{
    // Clearing the magic lets the DC_MAGIC assertions catch a record used after it was freed.
    f_dhp->dc_magic = 0;
    zrZoneFree(f_dhp, sizeof *f_dhp, dircachehashZone);
}

// ---------------------------------------------------------------------------
// Listing and unlisting.

void zrdir_add_lookup(zrFsmDirBlock_t *f_dbp, MountInfo_t *f_mi, int f_bump_ents)
{
    InsertFirstNode(zrdir_lookup(f_mi, f_dbp->d_cookie, f_dbp->d_fsmoffset), &f_dbp->d_lhashlink);
    if (f_bump_ents)
        FsList.fi_lookup_ents++;
}

void zrdir_rm_lookup(dir_cache_hash_t *f_dhp, zrFsmDirBlock_t *f_dbp)
{
    // The list is found from the node itself, so no hash has to be recomputed here.
    ListHdr_t *b = HdrNode(&f_dbp->d_lhashlink);
    ZR_KASSERT(b != nullptr && !EmptyList(b));
    RemoveNode(b, &f_dbp->d_lhashlink);
    FsList.fi_lookup_ents--;
    // dc_lastblock must never point to an unlisted block, as zrdir_get_dblk dereferences it before
    // searching the hash.
    if (f_dhp->dc_lastblock == f_dbp)
        f_dhp->dc_lastblock = nullptr;
}

// Takes one block off its directory; the directory record goes with its
// last block.
void zrdir_rm_dhp_dblk(dir_cache_hash_t *f_dhp, zrFsmDirBlock_t *f_dbp, int f_clear_zeros)
{
    ZR_KASSERT(f_dhp->dc_magic == DC_MAGIC && f_dhp->dc_ents > 0);
    RemoveNode(&f_dhp->dc_blocks, &f_dbp->d_dchlink);
    zrdir_rm_lookup(f_dhp, f_dbp);
    f_dhp->dc_ents--;
    f_dbp->d_hashp = nullptr;
    // This reads the buffer pointer, so a caller that moves the buffer elsewhere must do so after
    // this call, or dc_data_ents stays too high.
    if (f_dbp->d_fsmdirblk != nullptr)
        f_dhp->dc_data_ents--;
    if (f_clear_zeros && f_dhp->dc_data_ents == 0) {
        // Dataless siblings cannot answer a read on their own.
        while (!EmptyList(&f_dhp->dc_blocks)) {
            auto *z = static_cast<zrFsmDirBlock_t *>(RemoveFirstNode(&f_dhp->dc_blocks));
            ZR_KASSERT(z->d_fsmdirblk == nullptr);
            zrdir_rm_lookup(f_dhp, z);
            f_dhp->dc_ents--;
            // A sibling that is still referenced survives unlisted; the null d_hashp tells
            // zrdir_put_dblk to free it on the last release.
            z->d_hashp = nullptr;
            if (z->d_refcnt == 0)
                zrdir_free_dblk(z);
        }
        ZR_KASSERT(f_dhp->dc_ents == 0);
    }
    if (f_dhp->dc_ents > 0) {
        // If the removed block was the remembered one, zrdir_rm_lookup cleared the pointer, and
        // the tail of the block list takes its place.
        if (f_dhp->dc_lastblock == nullptr)
            f_dhp->dc_lastblock = static_cast<zrFsmDirBlock_t *>(f_dhp->dc_blocks.h_last->n_data);
        return;
    }
    ListHdr_t *b = HdrNode(&f_dhp->dc_cachelink);
    ZR_KASSERT(b != nullptr && !EmptyList(b) && f_dhp->dc_lastblock == nullptr);
    RemoveNode(b, &f_dhp->dc_cachelink);
    free_dhp(f_dhp);
    zrdirhash_frees++;
}

// Unlists every block of a directory; a block a reader holds is freed by
// that reader's release.
void zrdir_inval_dblks(dir_cache_hash_t *f_dhp)
{
    FsList.fi_cleardirbs++;
    Link_t *l = f_dhp->dc_blocks.h_first;
    while (l != nullptr) {
        // The successor and the end test are taken before the removal, because that call unlinks
        // this node and, for the last block, frees the record holding the list.
        Link_t *next = l->n_next;
        auto *dbp = static_cast<zrFsmDirBlock_t *>(l->n_data);
        bool last = next == nullptr;
        zrdir_rm_dhp_dblk(f_dhp, dbp, 0);
        if (dbp->d_refcnt == 0)
            zrdir_free_dblk(dbp);
        if (last)
            break;  // the directory record is gone with its last block
        l = next;
    }
}

// More than a search: on the way to a match it frees other directories in the bucket that have no
// data buffers, so record pointers obtained earlier may be dead afterwards. The match itself is
// returned even if it has no buffers. The caller must hold the lock.
dir_cache_hash_t *zrdir_get_cachep(MountInfo_t *f_mi, uint64_t f_cookie)
{
    ListHdr_t *b = zrdir_cache_hash_bucket(f_mi, f_cookie);
    int probes = 0;
    dir_cache_hash_t *found = nullptr;
    Link_t *l = b->h_first;
    while (l != nullptr) {
        // Saved first because zrdir_inval_dblks below frees the record that contains this node.
        Link_t *next = l->n_next;
        auto *dhp = static_cast<dir_cache_hash_t *>(l->n_data);
        ZR_KASSERT(dhp->dc_magic == DC_MAGIC);
        probes++;
        if (dhp->dc_cookie == f_cookie && dhp->dc_mi == f_mi) {
            found = dhp;
            break;
        }
        // A directory without data buffers only costs searches.
        if (dhp->dc_data_ents == 0)
            zrdir_inval_dblks(dhp);
        l = next;
    }
    if (probes > FsList.fi_dir_ch_probes)
        FsList.fi_dir_ch_probes = probes;
    return found;
}

// The record keeps the modification time the directory had when its first block was saved; any
// difference, earlier or later, makes the blocks old.
bool zrdir_bufs_old(const zrnode_t *f_zrp, const dir_cache_hash_t *f_dhp)
{
    return f_dhp->dc_stale || memcmp(&f_dhp->dc_bufmtime, &f_zrp->zr_attr.mtime, sizeof(tmspec_t)) != 0;
}

// 1 when the offered record was used, or none was offered and one existed.
int zrdir_add_dblk_to_lists(zrnode_t *f_zrp, zrFsmDirBlock_t *f_dbp, dir_cache_hash_t *f_dhp)
{
    MountInfo_t *mi = f_dbp->d_mi;
    dir_cache_hash_t *dhp = zrdir_get_cachep(mi, f_dbp->d_cookie);
    int result = 1;
    if (dhp == nullptr) {
        // With neither an existing nor an offered record the block has not been linked anywhere,
        // so the caller may retry with a record or free the block.
        if (f_dhp == nullptr)
            return 0;
        dhp = f_dhp;
        dhp->dc_magic = DC_MAGIC;
        dhp->dc_mi = mi;
        dhp->dc_cookie = f_dbp->d_cookie;
        dhp->dc_bufmtime = f_zrp->zr_attr.mtime;
        dhp->dc_bufseqno = f_zrp->zr_modify_seqno;
        dhp->dc_ents = 0;
        dhp->dc_data_ents = 0;
        dhp->dc_stale = 0;
        dhp->dc_eof_offset = 0;
        dhp->dc_lastblock = nullptr;
        InitHdr(&dhp->dc_blocks);
        InitNode(&dhp->dc_cachelink, dhp);
        dhp->dc_hash = zrdir_cache_hash(mi, dhp->dc_cookie, DHashEnts);
        InsertFirstNode(bucket(fi_dir_cache_hash, dhp->dc_hash), &dhp->dc_cachelink);
        zrdirhash_allocs++;
    } else if (f_dhp != nullptr) {
        // The block is still listed, under the existing record; 0 here only tells the caller that
        // the offered record remains its own to free.
        result = 0;
    }
    // The cookie after the final entry is where a reader would ask next, so zrdir_get_dblk can
    // report the end at that offset without a block.
    if (f_dbp->d_eofset)
        dhp->dc_eof_offset = f_dbp->d_dirent_cookie;
    f_dbp->d_hashp = dhp;
    AppendNode(&dhp->dc_blocks, &f_dbp->d_dchlink);
    dhp->dc_ents++;
    if (f_dbp->d_fsmdirblk != nullptr)
        dhp->dc_data_ents++;
    zrdir_add_lookup(f_dbp, mi, 1);
    dhp->dc_lastblock = f_dbp;
    return result;
}

// Takes the buffer of the least recently used unreferenced block: 0 or 6.
ZrError_t zrdir_get_dirbuf(zrFsmDirBlock_t *f_dbp)
{
    ZR_KASSERT(!EmptyList(&FsList.fi_dirbuflru));
    for (Link_t *l = FsList.fi_dirbuflru.h_first; l != nullptr; l = l->n_next) {
        auto *victim = static_cast<zrFsmDirBlock_t *>(l->n_data);
        if (victim->d_refcnt != 0)
            continue;
        ZR_KASSERT(victim->d_fsmdirblk != nullptr);
        RemoveNode(&FsList.fi_dirbuflru, &victim->d_lrulink);
        // Must come before the buffer is moved, since the unlisting uses the victim's buffer
        // pointer to correct dc_data_ents.
        if (victim->d_hashp != nullptr)
            zrdir_rm_dhp_dblk(victim->d_hashp, victim, 1);
        f_dbp->d_fsmdirblk = victim->d_fsmdirblk;
        victim->d_fsmdirblk = nullptr;
        zrdir_free_keyname(victim);
        zrdir_free_dbp(victim);
        AppendNode(&FsList.fi_dirbuflru, &f_dbp->d_lrulink);
        return ZR_OK;
    }
    return ZR_EBUSY;
}

// Frees every block of one directory record and the record (teardown).
void teardown_dhp(dir_cache_hash_t *f_dhp)
{
    uint32_t freed = 0;
    while (!EmptyList(&f_dhp->dc_blocks)) {
        auto *dbp = static_cast<zrFsmDirBlock_t *>(RemoveFirstNode(&f_dhp->dc_blocks));
        RemoveNode(HdrNode(&dbp->d_lhashlink), &dbp->d_lhashlink);
        FsList.fi_lookup_ents--;
        if (dbp->d_fsmdirblk != nullptr) {
            ZR_KASSERT(HdrNode(&dbp->d_lrulink) == &FsList.fi_dirbuflru);
            RemoveNode(&FsList.fi_dirbuflru, &dbp->d_lrulink);
            zrdir_free_data(dbp);
        }
        zrdir_free_dbp(dbp);
        freed++;
    }
    ZR_KASSERT(freed == f_dhp->dc_ents);
    free_dhp(f_dhp);
    zrdirhash_frees++;
}

} // namespace

// DHashEnts is the modulus of both hashes, so it may only change together with the tables and a
// rehash of every entry. The page count and array size are kept because free_pages needs them to
// release the tables.
uint32_t DHashEnts, DHashNpages, DHashPgArrayAllocSz;
int dir_cache_initted;
int zrdirhash_allocs, zrdirhash_frees, fi_nkeyname_allocs, fi_nkeyname_frees;

// Aims at eight buckets for each buffer, with a floor of 511. For 100 buffers the target is 800
// and the result 797; for 10 the target rises from 80 to 511 and the result is 509.
uint32_t DcacheHashSize(int32_t f_maxdirbufs)
{
    uint64_t target = uint64_t{8} * static_cast<uint32_t>(f_maxdirbufs);
    if (target < 511)
        target = 511;
    // The search keeps hash_prime[lo] <= target throughout; the floor of 511 guarantees this for
    // the first entry.
    size_t lo = 0, hi = sizeof hash_prime / sizeof hash_prime[0];
    // The last entry not greater than the target.
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (hash_prime[mid] <= target)
            lo = mid;
        else
            hi = mid;
    }
    return hash_prime[lo];
}

// Builds both tables and publishes them in the globals only when complete, so a failure leaves the
// current tables in use. A size no larger than f_old_hashsize is refused with ZR_ENOMEM, which
// also ends the halving during a resize; pass 0 when there is no old table.
ZrError_t AllocDcacheHash(int32_t f_maxdirbufs, int f_old_hashsize)
{
    if (f_maxdirbufs == 0)
        return ZR_OK;
    int32_t count = f_maxdirbufs;
    for (;;) {
        uint32_t ents = DcacheHashSize(count);
        if (ents <= static_cast<uint32_t>(f_old_hashsize))
            return ZR_ENOMEM;
        // Rounded up to whole pages: 797 buckets need 4 pages, of which the last is only partly
        // used.
        uint32_t npages = (ents + kHeadsPerPage - 1) / kHeadsPerPage;
        uint32_t arraysz = npages * static_cast<uint32_t>(sizeof(ListHdr_t *));
        auto **dir = static_cast<ListHdr_t **>(zrZoneAlloc(arraysz, ALLOC_NORM, rawZone));
        auto **look = static_cast<ListHdr_t **>(zrZoneAlloc(arraysz, ALLOC_NORM, rawZone));
        if (dir == nullptr || look == nullptr) {
            if (dir != nullptr)
                zrZoneFree(dir, arraysz, rawZone);
            if (look != nullptr)
                zrZoneFree(look, arraysz, rawZone);
            // Only a page array larger than one page is worth retrying at half the buffer count; a
            // smaller one that cannot be had means memory is really short.
            if (arraysz > ALLOC_PAGESIZE) {
                count >>= 1;
                continue;
            }
            return ZR_ENOMEM;
        }
        // Null slots mark pages not yet allocated, which free_pages relies on if the loop below
        // stops early.
        memset(dir, 0, arraysz);
        memset(look, 0, arraysz);
        bool ok = true;
        for (uint32_t i = 0; i < npages && ok; i++) {
            dir[i] = static_cast<ListHdr_t *>(zrZoneAlloc(ALLOC_PAGESIZE, ALLOC_NORM, rawZone));
            look[i] = static_cast<ListHdr_t *>(zrZoneAlloc(ALLOC_PAGESIZE, ALLOC_NORM, rawZone));
            ok = dir[i] != nullptr && look[i] != nullptr;
            for (uint32_t j = 0; ok && j < kHeadsPerPage; j++) {
                InitHdr(&dir[i][j]);
                InitHdr(&look[i][j]);
            }
        }
        if (!ok) {
            free_pages(dir, npages, arraysz);
            free_pages(look, npages, arraysz);
            return ZR_ENOMEM;
        }
        fi_dir_cache_hash = dir;
        fi_dir_lookup_hash = look;
        DHashEnts = ents;
        DHashPageBits = kPageBits;
        DHashNpages = npages;
        DHashPgArrayAllocSz = arraysz;
        DHashHeadersPerPage = kHeadsPerPage;
        return ZR_OK;
    }
}

// Moves every directory and block from the old tables to larger ones, with the lock held by the
// caller. The records stay where they are in memory and only their hash links move. f_maxdirbufs
// must not be 0, as AllocDcacheHash then reports success without building new tables.
int UpdateDcacheHash(int32_t f_maxdirbufs)
{
    // The old tables and their sizes are saved first because AllocDcacheHash overwrites the
    // globals; from then on DHashEnts and zrdir_lookup refer to the new tables.
    ListHdr_t **odir = fi_dir_cache_hash, **olook = fi_dir_lookup_hash;
    uint32_t oents = DHashEnts, onpages = DHashNpages, oarraysz = DHashPgArrayAllocSz;
    ZrError_t err = AllocDcacheHash(f_maxdirbufs, static_cast<int>(oents));
    if (err != ZR_OK)
        return err;
    for (uint32_t h = 0; h < oents; h++) {
        ListHdr_t *b = bucket(odir, h);
        while (!EmptyList(b)) {
            auto *dhp = static_cast<dir_cache_hash_t *>(RemoveFirstNode(b));
            dhp->dc_hash = zrdir_cache_hash(dhp->dc_mi, dhp->dc_cookie, DHashEnts);
            InsertFirstNode(bucket(fi_dir_cache_hash, dhp->dc_hash), &dhp->dc_cachelink);
        }
        b = bucket(olook, h);
        while (!EmptyList(b)) {
            auto *dbp = static_cast<zrFsmDirBlock_t *>(RemoveFirstNode(b));
            zrdir_add_lookup(dbp, dbp->d_mi, 0);
        }
    }
    free_pages(odir, onpages, oarraysz);
    free_pages(olook, onpages, oarraysz);
    return ZR_OK;
}

void LogDirCacheSize(int f_resized)
{
    sLog(6, "ZRFS: Directory cache%s: count/%d hash size/%d hash page array bytes/%d\n",
         f_resized ? " (resized)" : "", FsList.fi_maxdirbufs, static_cast<int>(DHashEnts),
         static_cast<int>(DHashPgArrayAllocSz));
}

// The first call builds the cache; later ones can only raise the limit. A resize that does not
// happen is not an error, since the old tables still work with longer chains: going from 10 to 60
// buffers gives 509 buckets both times, so the tables stay and only fi_maxdirbufs grows.
ZrError_t InitDcache(int32_t f_maxdirbufs)
{
    if (f_maxdirbufs == 0)
        return ZR_OK;
    ZrError_t err = dirbuf_getlock();
    if (err != ZR_OK)
        return err;
    if (!dir_cache_initted) {
        err = AllocDcacheHash(f_maxdirbufs, 0);
        if (err == ZR_OK) {
            FsList.fi_maxdirbufs = f_maxdirbufs;
            LogDirCacheSize(0);
            dir_cache_initted = 1;
        }
        dirbuf_rel();
        return err;
    }
    int resized = 0;
    if (f_maxdirbufs > FsList.fi_maxdirbufs) {
        resized = UpdateDcacheHash(f_maxdirbufs) == ZR_OK;
        FsList.fi_maxdirbufs = f_maxdirbufs;
    }
    dirbuf_rel();
    LogDirCacheSize(resized);
    return ZR_OK;
}

zrFsmDirBlock_t *zrdir_alloc_dblk(void)
{
    auto *dbp = static_cast<zrFsmDirBlock_t *>(zrZoneAlloc(sizeof(zrFsmDirBlock_t), ALLOC_NORM, dircacheZone));
    // Zeroing gives a null name pointer, so zrdir_free_dbp works on a block whose caller gave up
    // before filling it.
    if (dbp != nullptr)
        memset(dbp, 0, sizeof *dbp);
    return dbp;
}

void zrdir_free_dbp(zrFsmDirBlock_t *f_dbp)
{
    zrdir_free_keyname(f_dbp);
    zrZoneFree(f_dbp, sizeof *f_dbp, dircacheZone);
}

// Returns a referenced block that the caller must give back with zrdir_put_dblk. Null means the
// caller has to read the directory itself, unless *f_eofsetp is 1, which says that the offset is
// the known end. Failing to get the lock looks like a plain miss.
zrFsmDirBlock_t *zrdir_get_dblk(MountInfo_t *f_mi, zrnode_t *f_zrdp, uint64_t f_fsmoffset, int *f_eofsetp)
{
    *f_eofsetp = 0;
    if (dirbuf_getlock() != ZR_OK)
        return nullptr;
    if (!dir_cache_initted) {
        dirbuf_rel();
        return nullptr;
    }
    uint64_t cookie = f_zrdp->zr_cookie;
    zrFsmDirBlock_t *found = nullptr;
    dir_cache_hash_t *dhp = zrdir_get_cachep(f_mi, cookie);
    // This is where invalidation takes effect: zrdir_inval_cache only marks the record, and its
    // blocks are dropped here at the next read. The pointer is then cleared because the record has
    // been freed.
    if (dhp != nullptr && zrdir_bufs_old(f_zrdp, dhp)) {
        zrdir_inval_dblks(dhp);
        dhp = nullptr;
    }
    // A dc_eof_offset of 0 means that the end is not known, so it never counts as a match.
    if (dhp != nullptr && dhp->dc_eof_offset != 0 && dhp->dc_eof_offset == f_fsmoffset) {
        *f_eofsetp = 1;
        FsList.fi_eofhits++;
        FsList.fi_dir_hit++;
        dirbuf_rel();
        return nullptr;
    }
    if (dhp != nullptr) {
        zrFsmDirBlock_t *lb = dhp->dc_lastblock;
        // The remembered block answers any offset inside its range: one that starts at 100 with
        // d_dirent_cookie 140 serves 100 to 139. The hash search below finds a block only by its
        // exact starting offset.
        if (lb != nullptr && lb->d_fsmoffset <= f_fsmoffset && f_fsmoffset < lb->d_dirent_cookie) {
            found = lb;
            FsList.fi_lasthits++;
        } else {
            ListHdr_t *b = zrdir_lookup(f_mi, cookie, f_fsmoffset);
            int probes = 0;
            if (!EmptyList(b))
                FsList.fi_dsearches++;
            for (Link_t *l = b->h_first; l != nullptr; l = l->n_next) {
                auto *dbp = static_cast<zrFsmDirBlock_t *>(l->n_data);
                probes++;
                if (dbp->d_fsmoffset == f_fsmoffset && dbp->d_cookie == cookie && dbp->d_mi == f_mi) {
                    found = dbp;
                    break;
                }
            }
            FsList.fi_totalprobes += probes;
            if (probes > FsList.fi_maxprobes)
                FsList.fi_maxprobes = probes;
        }
    }
    if (found != nullptr) {
        found->d_refcnt++;
        // Only blocks saved with a positive d_msglen own a buffer and are on the LRU list; moving
        // one to the tail makes it the last choice for replacement.
        if (found->d_msglen > 0) {
            RemoveNode(&FsList.fi_dirbuflru, &found->d_lrulink);
            AppendNode(&FsList.fi_dirbuflru, &found->d_lrulink);
        }
        FsList.fi_dir_hit++;
        dhp->dc_lastblock = found;
    } else {
        FsList.fi_dir_miss++;
    }
    dirbuf_rel();
    return found;
}

// Takes over f_dblkp in every case: it is either cached or freed, and the caller must not touch it
// afterwards, since it ends up unreferenced and can be replaced at any time. The caller sets the
// cookie, offsets, message length and d_zrp beforehand. Nothing is reported on failure; the next
// read simply misses.
void zrdir_save_dblk(MountInfo_t *f_mi, zrFsmDirBlock_t *f_dblkp, const uint8_t *f_replydata)
{
    zrFsmDirBlock_t *dbp = f_dblkp;
    dbp->d_fsmdirblk = nullptr;
    dbp->d_hashp = nullptr;
    dbp->d_refcnt = 1;
    dbp->d_mi = f_mi;
    InitNode(&dbp->d_dchlink, dbp);
    InitNode(&dbp->d_lrulink, dbp);
    InitNode(&dbp->d_lhashlink, dbp);
    if (dirbuf_getlock() != ZR_OK) {
        zrdir_free_dbp(dbp);
        return;
    }
    if (!dir_cache_initted) {
        zrdir_free_dbp(dbp);
        dirbuf_rel();
        return;
    }
    if (dbp->d_nkeyname != nullptr)
        fi_nkeyname_allocs++;
    dir_cache_hash_t *fresh = nullptr;
    // The record is allocated before a buffer is sought, so running out of memory here costs no
    // other block its buffer.
    if (zrdir_get_cachep(f_mi, dbp->d_cookie) == nullptr) {
        fresh = static_cast<dir_cache_hash_t *>(zrZoneAlloc(sizeof *fresh, ALLOC_NORM, dircachehashZone));
        if (fresh == nullptr) {
            zrdir_free_dbp(dbp);
            dirbuf_rel();
            return;
        }
        memset(fresh, 0, sizeof *fresh);
        fresh->dc_mi = f_mi;
    }
    if (dbp->d_msglen > 0) {
        bool ok;
        // The host-wide buffer count is compared with this mount's own limit, so a mount with a
        // limit of 50 has to take over an old buffer once 50 exist, whichever mounts own them.
        if (FsList.fi_dirbufs < f_mi->mi_maxdirbufs) {
            FsList.fi_dirbufs++;
            dbp->d_fsmdirblk = static_cast<uint8_t *>(zrZoneAlloc(DIRBUF_SIZE, ALLOC_NORM, dirbufZone));
            ok = dbp->d_fsmdirblk != nullptr;
            if (ok)
                AppendNode(&FsList.fi_dirbuflru, &dbp->d_lrulink);
            else
                FsList.fi_dirbufs--;
        } else {
            ok = !EmptyList(&FsList.fi_dirbuflru) && zrdir_get_dirbuf(dbp) == ZR_OK;
        }
        if (!ok) {
            if (fresh != nullptr)
                free_dhp(fresh);
            zrdir_free_dbp(dbp);
            dirbuf_rel();
            return;
        }
        uint32_t n = static_cast<uint32_t>(dbp->d_msglen);
        ZR_KASSERT(n <= DIRBUF_SIZE);
        linuxif_memcpy(dbp->d_fsmdirblk, f_replydata, n);
    }
    // The buffer replacement may have dropped the directory record that was
    // there a moment ago; the fresh one then takes its place.
    int used = zrdir_add_dblk_to_lists(f_dblkp->d_zrp, dbp, fresh);
    if (fresh != nullptr && !used)
        free_dhp(fresh);
    // Happens when a record existed at the first search, but the takeover above stripped it of its
    // last buffer and freed it. The block was left unlisted, so it can be offered again.
    if (fresh == nullptr && !used) {
        // No directory record any more and none offered: retry with one.
        fresh = static_cast<dir_cache_hash_t *>(zrZoneAlloc(sizeof *fresh, ALLOC_NORM, dircachehashZone));
        if (fresh != nullptr) {
            memset(fresh, 0, sizeof *fresh);
            used = zrdir_add_dblk_to_lists(f_dblkp->d_zrp, dbp, fresh);
        }
        if (!used) {
            if (fresh != nullptr)
                free_dhp(fresh);
            dbp->d_refcnt = 0;
            // Frees the buffer and its LRU link too, which zrdir_free_dbp alone would not do.
            zrdir_free_dblk(dbp);
            dirbuf_rel();
            return;
        }
    }
    ZR_KASSERT(dbp->d_refcnt == 1);
    dbp->d_refcnt = 0;
    dirbuf_rel();
}

void zrdir_put_dblk(zrFsmDirBlock_t *f_dblkp)
{
    if (f_dblkp == nullptr)
        return;
    // A release cannot be abandoned, or the block would stay referenced for good and its buffer
    // could never be reused.
    dirbuf_getlock_nofail();
    ZR_KASSERT(f_dblkp->d_refcnt > 0);
    // A block still listed stays cached at zero references; one whose directory was dropped
    // meanwhile has no other owner and is freed here.
    if (--f_dblkp->d_refcnt == 0 && f_dblkp->d_hashp == nullptr)
        zrdir_free_dblk(f_dblkp);
    dirbuf_rel();
}

// Needs zr_rwlock held for writing. With f_check_zrp set, blocks are kept if the node's sequence
// number is nonzero and equals the one recorded with the directory: 7 against 7 keeps them, 8
// against 7 or a node value of 0 marks them stale. The node's own directory generation advances
// either way.
void zrdir_inval_cache(zrnode_t *f_zrdp, int f_check_zrp)
{
    zrCheckLock(&f_zrdp->zr_rwlock, UIO_WRITE);
    MountInfo_t *mi = f_zrdp->zr_mi;
    bool dir = f_zrdp->zr_attr.filetype == VOP_FILETYPE_DIR;
    if (dir && mi != nullptr && mi->mi_maxdirbufs != 0) {
        dirbuf_getlock_nofail();
        dir_cache_hash_t *dhp = dir_cache_initted ? zrdir_get_cachep(mi, f_zrdp->zr_cookie) : nullptr;
        if (dhp != nullptr &&
            (f_check_zrp == 0 || f_zrdp->zr_modify_seqno == 0 || f_zrdp->zr_modify_seqno != dhp->dc_bufseqno)) {
            // The blocks stay until zrdir_get_dblk next looks at the directory; the known end is
            // forgotten at once.
            dhp->dc_stale = 1;
            dhp->dc_eof_offset = 0;
        }
        dirbuf_rel();
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    if (dir)
        f_zrdp->zr_dirgen++;
    f_zrdp->zr_bufmtime.tv_sec = 1;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
}

// Unlike zrdir_inval_cache, this unlists the blocks immediately. If the lock cannot be taken, the
// error is returned and the cache is unchanged.
ZrError_t zrdir_delete_dircache(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_zrp->zr_attr.filetype != VOP_FILETYPE_DIR || mi == nullptr || mi->mi_maxdirbufs == 0)
        return ZR_OK;
    ZrError_t err = dirbuf_getlock();
    if (err != ZR_OK)
        return err;
    dir_cache_hash_t *dhp = dir_cache_initted ? zrdir_get_cachep(mi, f_zrp->zr_cookie) : nullptr;
    if (dhp != nullptr)
        zrdir_inval_dblks(dhp);
    dirbuf_rel();
    return ZR_OK;
}

void FreeDcacheMi(MountInfo_t *f_mi)
{
    dirbuf_getlock_nofail();
    if (fi_dir_cache_hash != nullptr) {
        // Every bucket has to be visited, because the hash mixes the cookie with the mount and
        // spreads one mount's directories over the whole table.
        for (uint32_t h = 0; h < DHashEnts; h++) {
            ListHdr_t *b = bucket(fi_dir_cache_hash, h);
            Link_t *l = b->h_first;
            while (l != nullptr) {
                Link_t *next = l->n_next;
                auto *dhp = static_cast<dir_cache_hash_t *>(l->n_data);
                if (dhp->dc_mi == f_mi) {
                    // Unlinked before the teardown, which frees the record and with it this node.
                    RemoveNode(b, l);
                    teardown_dhp(dhp);
                }
                l = next;
            }
        }
    }
    dirbuf_rel();
}

void FreeDcache(void)
{
    dirbuf_getlock_nofail();
    if (fi_dir_cache_hash != nullptr) {
        for (uint32_t h = 0; h < DHashEnts; h++) {
            ListHdr_t *b = bucket(fi_dir_cache_hash, h);
            while (!EmptyList(b))
                teardown_dhp(static_cast<dir_cache_hash_t *>(RemoveFirstNode(b)));
        }
        // Each lookup entry belongs to a listed directory, so emptying the directory buckets must
        // have emptied the lookup hash as well; its heads can then be freed.
        ZR_KASSERT(FsList.fi_lookup_ents == 0);
        free_pages(fi_dir_cache_hash, DHashNpages, DHashPgArrayAllocSz);
        free_pages(fi_dir_lookup_hash, DHashNpages, DHashPgArrayAllocSz);
        fi_dir_cache_hash = nullptr;
        fi_dir_lookup_hash = nullptr;
    }
    // Blocks a reader still held when their directory went.
    while (!EmptyList(&FsList.fi_dirbuflru)) {
        auto *dbp = static_cast<zrFsmDirBlock_t *>(RemoveFirstNode(&FsList.fi_dirbuflru));
        ZR_KASSERT(dbp->d_fsmdirblk != nullptr);
        zrdir_free_data(dbp);
        zrdir_free_dbp(dbp);
    }
    // Every counted buffer is on the LRU list whenever the lock is free, so draining that list
    // must bring the count to zero.
    ZR_KASSERT(FsList.fi_dirbufs == 0);
    DHashEnts = 0;
    DHashNpages = 0;
    DHashPgArrayAllocSz = 0;
    FsList.fi_maxdirbufs = 0;
    dir_cache_initted = 0;
    dirbuf_rel();
}
