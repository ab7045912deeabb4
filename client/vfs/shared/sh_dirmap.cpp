// Per-mount duplicate-key maps: small numbers (from 33 on) handed to
// applications as readdir positions where the manager's key alone is
// ambiguous (32-bit keys several names share) or too wide (64-bit keys
// under the 32-bit compatibility option). Entries are only appended, so an
// index names the same key for the life of its map.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrsupport.h"

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_dirmap";

// The map record embeds its first chunk, so raising DD_CHUNK_ENTS grows both structures. These two
// checks stop the build before either one outgrows the zone it is allocated from.
static_assert(sizeof(dd_chunk_t) <= 3688, "chunk fits its zone");
static_assert(sizeof(dir_dups_t) <= 3840, "map record fits its zone");

constexpr uint32_t kSlots = 128;
constexpr uint32_t kMargin = 100;
constexpr uint32_t kIdleSecs = 5000;
// The mask drops bit 63 and bits 47 to 54 of a cookie; cookies equal in the remaining bits count
// as incarnations of one directory. The low 7 bits survive the mask, so both incarnations hash to
// the same slot and one chain walk finds the older.
constexpr uint64_t kGenMask = 0x7f807fffffffffffull;

dir_dups_t **slot_of(MountInfo_t *f_mi, uint64_t f_cookie)
{
    // The low 7 bits of the cookie pick the slot: cookie 0x1234 goes to 0x34, slot 52. kSlots must
    // stay a power of two for this mask to reach all the slots.
    return reinterpret_cast<dir_dups_t **>(&f_mi->mi_dir_dups[f_cookie & (kSlots - 1)]);
}

// Statistics counters, bumped without a lock by concurrent translations.
void count(int *f_c, int f_by = 1) { __atomic_fetch_add(f_c, f_by, __ATOMIC_RELAXED); }

tmspec_t now_tm()
{
    zrtimespec_t t;
    ZrGetCurTime(&t);
    return tmspec_t{static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

// The entry of an index, or none when its chunk does not exist.
keys_t *entry_of(dir_dups_t *f_dip, uint32_t f_idx)
{
    // The first chunk lives inside the record and the others follow by link. If a chunk held 100
    // entries, index 250 would follow two links and take entry 50. An index above dd_dups can
    // still land in an existing chunk and then yields a zeroed entry.
    dd_chunk_t *c = &f_dip->dd_chunk;
    for (uint32_t n = f_idx / DD_CHUNK_ENTS; n > 0 && c != nullptr; n--)
        c = c->ddc_next;
    return c != nullptr ? &c->ddc_key_maps[f_idx % DD_CHUNK_ENTS] : nullptr;
}

// Appends an entry: its index, or 0 with *err ZR_ENOMEM (the index is not
// used up).
uint32_t append(dir_dups_t *f_dip, const keys_t &f_k, ZrError_t *f_err)
{
    // dd_dups is the highest index in use and is raised as the last step, so an append that fails
    // leaves this number for the next attempt.
    uint32_t idx = f_dip->dd_dups + 1;
    if (idx % DD_CHUNK_ENTS == 0) {
        dd_chunk_t *prev = &f_dip->dd_chunk;
        for (uint32_t n = idx / DD_CHUNK_ENTS; n > 1; n--)
            prev = prev->ddc_next;
        // The chunk can already be linked here: an earlier append may have added it and then
        // failed on the name, leaving dd_dups unchanged.
        if (prev->ddc_next == nullptr) {
            auto *c = static_cast<dd_chunk_t *>(zrZoneAlloc(sizeof(dd_chunk_t), ALLOC_NORM, dirchnkZone));
            if (c == nullptr) {
                *f_err = ZR_ENOMEM;
                return 0;
            }
            memset(c, 0, sizeof *c);
            count(&chunkallocs);
            prev->ddc_next = c;
        }
    }
    keys_t *e = entry_of(f_dip, idx);
    ZR_KASSERT(e != nullptr);
    *e = f_k;
    // The copied entry still points at the caller's name buffer, so a 32-bit map replaces it with
    // a terminated copy of its own. If that allocation fails, the entry is zeroed so that no
    // pointer to the caller's memory stays in the map.
    if (f_dip->dd_vers == 1 && f_k.keys32.d0_keylen != 0) {
        uint32_t len = f_k.keys32.d0_keylen;
        auto *name = static_cast<char *>(zrZoneAlloc(len + 1, ALLOC_NORM, noZone));
        if (name == nullptr) {
            memset(e, 0, sizeof *e);
            *f_err = ZR_ENOMEM;
            return 0;
        }
        linuxif_memcpy(name, f_k.keys32.d0_keyname, len);
        name[len] = 0;
        e->keys32.d0_keyname = name;
        count(&dup_name_allocs);
    }
    f_dip->dd_dups = idx;
    return idx;
}

// This flag switches translation on for 32-bit keys; dirmap_dtou and dirmap_utod both test it, so
// the two directions agree on whether a position may be an index.
bool node_has_dups(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    bool d = (f_zrp->zr_flags2 & ZR_DIR_DUPS) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return d;
}

// Locks a record found in a chain; the caller counted itself in dd_users.
dir_dups_t *lock_record(MountInfo_t *f_mi, dir_dups_t *f_dip, ZrError_t *f_err)
{
    ZrError_t e = zrAcqWriteLock(&f_dip->dd_rwlock, ZR_LOCK_NOINTR);
    if (e == ZR_OK)
        return f_dip;
    *f_err = e;
    // The caller's count is taken back on failure; left in place, it would keep mi_dirgarbclean
    // from ever freeing the record.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_dirduplock, &fl);
    f_dip->dd_users--;
    linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
    return nullptr;
}

} // namespace

int dupallocs, dupfrees, chunkallocs, chunkfrees, dup_name_allocs, dup_name_frees, dirs_removed, hit_gen_cleared;

// A record comes back write-locked with dd_users raised, and the caller must return it through
// mi_dirputslot. Null with ZR_OK means the cookie has no map and none was asked for, or that a
// removal was handled; null with an error means that memory or the lock could not be had.
dir_dups_t *mi_dirgetslot(MountInfo_t *f_mi, uint64_t f_cookie, uint32_t f_flags, ZrError_t *f_error)
{
    ZR_KASSERT((f_flags & (DIR_DUP_CREATE | DIR_DUP_REMOVE)) != (DIR_DUP_CREATE | DIR_DUP_REMOVE));
    *f_error = ZR_OK;
    dir_dups_t **slot = slot_of(f_mi, f_cookie);
    tmspec_t now = now_tm();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_dirduplock, &fl);
    dir_dups_t *dip = *slot;
    while (dip != nullptr && dip->dd_cookie != f_cookie)
        dip = dip->dd_next;
    if (dip != nullptr) {
        if (f_flags & DIR_DUP_REMOVE) {
            // Removal just backdates the record, since other threads may be using it. A time of 0
            // puts it past the idle limit, and dirs_removed makes the next mi_dirgarbclean pass
            // walk the chains.
            dip->dd_lasttime.tv_sec = 0;
            count(&dirs_removed);
            linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
            return nullptr;
        }
        dip->dd_lasttime = now;
        dip->dd_users++;
        linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
        return lock_record(f_mi, dip, f_error);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
    if (!(f_flags & DIR_DUP_CREATE))
        return nullptr;

    // The record is allocated with the spinlock dropped, so another thread can insert the same
    // cookie in between. That is why the chain is walked a second time before linking.
    auto *fresh = static_cast<dir_dups_t *>(zrZoneAlloc(sizeof(dir_dups_t), ALLOC_NORM, dirdupZone));
    if (fresh == nullptr) {
        *f_error = ZR_ENOMEM;
        return nullptr;
    }
    memset(fresh, 0, sizeof *fresh);
    zrInitRwlock(&fresh->dd_rwlock);
    count(&dupallocs);
    linuxif_spinlock_irqsave(&f_mi->mi_dirduplock, &fl);
    for (dip = *slot; dip != nullptr; dip = dip->dd_next) {
        if (dip->dd_cookie == f_cookie)
            break;
        // An older incarnation of the same directory.
        if ((dip->dd_cookie & kGenMask) == (f_cookie & kGenMask)) {
            dip->dd_lasttime.tv_sec = 0;
            count(&hit_gen_cleared);
        }
    }
    if (dip != nullptr) {
        // Another thread made it meanwhile.
        count(&dupfrees);
        // The loser joins the record already in the chain and discards its own; dupfrees was
        // raised to keep the count of live maps right.
        dip->dd_users++;
        linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
        zrDelRwlock(&fresh->dd_rwlock);
        zrZoneFree(fresh, sizeof *fresh, dirdupZone);
        return lock_record(f_mi, dip, f_error);
    }
    fresh->dd_cookie = f_cookie;
    fresh->dd_lasttime = now;
    // Numbering starts at DD_FIRST_INDEX. The entries below it stay zeroed and match no lookup,
    // because the translators look up nonzero keys.
    fresh->dd_dups = DD_FIRST_INDEX - 1;
    fresh->dd_vers = (f_flags & DIR_DUP_64) ? 2 : 1;
    // The record is born with one user, so it cannot be collected between becoming visible in the
    // chain and being locked below.
    fresh->dd_users = 1;
    fresh->dd_next = *slot;
    *slot = fresh;
    linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
    return lock_record(f_mi, fresh, f_error);
}

void mi_dirputslot(MountInfo_t *f_mi, dir_dups_t *f_dip)
{
    // The lock is released before the count drops. In the other order the collector could free the
    // record while its lock was still held.
    zrRelLock(&f_dip->dd_rwlock);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_dirduplock, &fl);
    f_dip->dd_users--;
    linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
}

// An entry matches on key, length and name together. Without a name it matches an entry stored
// without one, so a nameless and a named entry with the same key keep separate indices. The result
// 0 means not found; index 0 is never assigned.
uint32_t dirmap_findkey(dir_dups_t *f_dip, uint32_t f_key, uint32_t f_keylen, const char *f_keyname)
{
    dd_chunk_t *c = &f_dip->dd_chunk;
    for (uint32_t i = 1; i <= f_dip->dd_dups; i++) {
        if (i % DD_CHUNK_ENTS == 0 && i != 0)
            c = c->ddc_next;
        const keys_t &e = c->ddc_key_maps[i % DD_CHUNK_ENTS];
        if (e.keys32.d0_key != f_key || e.keys32.d0_keylen != f_keylen)
            continue;
        if (f_keyname != nullptr && f_keylen != 0) {
            if (e.keys32.d0_keyname != nullptr && linuxif_strncmp(e.keys32.d0_keyname, f_keyname, f_keylen) == 0)
                return i;
        } else if (e.keys32.d0_keyname == nullptr) {
            return i;
        }
    }
    return 0;
}

uint32_t dirmap_findkey64(dir_dups_t *f_dip, uint64_t f_key)
{
    dd_chunk_t *c = &f_dip->dd_chunk;
    for (uint32_t i = 1; i <= f_dip->dd_dups; i++) {
        if (i % DD_CHUNK_ENTS == 0)
            c = c->ddc_next;
        if (c->ddc_key_maps[i % DD_CHUNK_ENTS].keys64.d1_key64 == f_key)
            return i;
    }
    return 0;
}

uint32_t dirmap_dtou(zrnode_t *f_zrdp, uint32_t f_key, uint32_t f_keylen, const char *f_keyname, int f_is_dup,
                     ZrError_t *f_error)
{
    *f_error = ZR_OK;
    bool dups = node_has_dups(f_zrdp);
    if (!((f_is_dup || dups) && f_key > 32))
        return f_key;
    // The directory must carry ZR_DIR_DUPS before a shared key is translated, otherwise
    // dirmap_utod would hand the index back as if it were a key.
    ZR_KASSERT_CHECKED(!(f_is_dup && !dups));
    MountInfo_t *mi = f_zrdp->zr_mi;
    dir_dups_t *dip = mi_dirgetslot(mi, f_zrdp->zr_cookie, DIR_DUP_CREATE, f_error);
    if (dip == nullptr)
        return f_key;
    // The key stays its own position unless it is shared or falls in the range that dirmap_utod
    // reads as indices. With dd_dups at 40 that range ends at 140: an unshared key 100 gets an
    // index, while 5000 is returned unchanged.
    uint32_t pos = f_key;
    // A key this far above the indices can never be taken for one.
    if (f_is_dup || f_key <= dip->dd_dups + kMargin) {
        if (f_keyname == nullptr)
            f_keylen = 0;
        pos = dirmap_findkey(dip, f_key, f_keylen, f_keyname);
        if (pos == 0) {
            keys_t k = {};
            k.keys32.d0_key = f_key;
            k.keys32.d0_keylen = f_keylen;
            k.keys32.d0_keyname = const_cast<char *>(f_keyname);
            pos = append(dip, k, f_error);
        }
    }
    mi_dirputslot(mi, dip);
    return pos;
}

// f_keyname must have room for the longest stored name and its NUL. The name is returned with the
// key so that a scan can find the right entry among several that share the key.
uint32_t dirmap_utod(zrnode_t *f_zrdp, int64_t f_uoff, char *f_keyname, uint32_t *f_keylen, ZrError_t *f_error)
{
    *f_error = ZR_OK;
    *f_keylen = 0;
    f_keyname[0] = 0;
    uint32_t key = static_cast<uint32_t>(f_uoff);
    if (key <= 32 || !node_has_dups(f_zrdp))
        return key;
    MountInfo_t *mi = f_zrdp->zr_mi;
    dir_dups_t *dip = mi_dirgetslot(mi, f_zrdp->zr_cookie, 0, f_error);
    if (dip == nullptr)
        return key;
    if (key <= dip->dd_dups + kMargin) {
        keys_t *e = entry_of(dip, key);
        if (e != nullptr) {
            // An index never assigned reads as the start of the directory.
            key = e->keys32.d0_key;
            if (e->keys32.d0_keylen != 0 && e->keys32.d0_keyname != nullptr) {
                *f_keylen = e->keys32.d0_keylen;
                linuxif_memcpy(f_keyname, e->keys32.d0_keyname, *f_keylen);
                f_keyname[*f_keylen] = 0;
            }
        } else {
            ZR_KASSERT_CHECKED(key > dip->dd_dups);
        }
    }
    mi_dirputslot(mi, dip);
    return key;
}

uint64_t dirmap_dtou64(zrnode_t *f_zrdp, uint64_t f_key, ZrError_t *f_error)
{
    *f_error = ZR_OK;
    // A wide key with equal halves above 0x1000000 shrinks to one half: 0x1234567812345678 becomes
    // 0x12345678, and dirmap_utod64 doubles it again. 0x0000000100000002 has unequal halves and
    // gets an index instead.
    uint32_t hi = static_cast<uint32_t>(f_key >> 32), lo = static_cast<uint32_t>(f_key);
    bool shared = (f_key & QVBT_DUP_KEY) && f_key > 32;
    // A wide key whose halves differ, or whose half could be taken for an
    // index, has no 32-bit form of its own: it goes through the map too.
    bool odd = f_key > 0xffffffffull && (hi != lo || lo <= 0x1000000u);
    if (!shared && !odd)
        return f_key <= 0xffffffffull ? f_key : lo;
    MountInfo_t *mi = f_zrdp->zr_mi;
    dir_dups_t *dip = mi_dirgetslot(mi, f_zrdp->zr_cookie, DIR_DUP_CREATE | DIR_DUP_64, f_error);
    if (dip == nullptr)
        return f_key;
    uint64_t pos = dirmap_findkey64(dip, f_key);
    if (pos == 0) {
        keys_t k = {};
        k.keys64.d1_key64 = f_key;
        pos = append(dip, k, f_error);
    }
    mi_dirputslot(mi, dip);
    return pos;
}

uint64_t dirmap_utod64(zrnode_t *f_zrdp, uint64_t f_uoff, ZrError_t *f_error)
{
    *f_error = ZR_OK;
    if (f_uoff > 0x1000000ull && f_uoff <= 0xffffffffull)
        return f_uoff << 32 | f_uoff;
    if (f_uoff < 33 || f_uoff > 0x1000000ull)
        return f_uoff;
    MountInfo_t *mi = f_zrdp->zr_mi;
    dir_dups_t *dip = mi_dirgetslot(mi, f_zrdp->zr_cookie, 0, f_error);
    if (dip == nullptr)
        return f_uoff;
    uint64_t key = f_uoff;
    // The sum is made in 64 bits so that it cannot wrap for a large dd_dups.
    if (f_uoff <= uint64_t{dip->dd_dups} + kMargin) {
        keys_t *e = entry_of(dip, static_cast<uint32_t>(f_uoff));
        if (e != nullptr)
            key = e->keys64.d1_key64;
        else
            ZR_KASSERT_CHECKED(f_uoff > dip->dd_dups);
    }
    mi_dirputslot(mi, dip);
    return key;
}

// The record must already be out of its chain, or the whole chain must be going away, with no user
// left; no lock is taken here.
void dirmap_free_dip(dir_dups_t *f_dip)
{
    dd_chunk_t *c = &f_dip->dd_chunk;
    bool first = true;
    while (c != nullptr) {
        if (f_dip->dd_vers == 1) {
            // Entry 0 of the first chunk belongs to index 0 and is skipped. In later chunks entry
            // 0 is an ordinary index and may own a name.
            for (uint32_t i = first ? 1 : 0; i < DD_CHUNK_ENTS; i++) {
                keys_t &e = c->ddc_key_maps[i];
                if (e.keys32.d0_keylen != 0) {
                    ZR_KASSERT(e.keys32.d0_keyname != nullptr);
                    zrZoneFree(e.keys32.d0_keyname, e.keys32.d0_keylen + 1, noZone);
                    count(&dup_name_frees);
                }
                memset(&e, 0, sizeof e);
            }
        }
        dd_chunk_t *next = c->ddc_next;
        // The first chunk is part of the record and goes with it at the end; freeing it here would
        // pass the zone a pointer into the middle of another allocation.
        if (!first) {
            zrZoneFree(c, sizeof *c, dirchnkZone);
            count(&chunkfrees);
        }
        first = false;
        c = next;
    }
    zrDelRwlock(&f_dip->dd_rwlock);
    zrZoneFree(f_dip, sizeof *f_dip, dirdupZone);
    count(&dupfrees);
}

void mi_dirgarbclean(MountInfo_t *f_mi)
{
    tmspec_t now = now_tm();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_dirduplock, &fl);
    // The chains are walked once 100 maps are live or a directory was removed. At time 20000 a
    // record last used at 14999 is freed and one from 15000 stays.
    int live = __atomic_load_n(&dupallocs, __ATOMIC_RELAXED) - __atomic_load_n(&dupfrees, __ATOMIC_RELAXED);
    if (live >= 100 || __atomic_load_n(&dirs_removed, __ATOMIC_RELAXED) != 0) {
        for (uint32_t s = 0; s < kSlots; s++) {
            dir_dups_t **pp = reinterpret_cast<dir_dups_t **>(&f_mi->mi_dir_dups[s]);
            while (*pp != nullptr) {
                dir_dups_t *dip = *pp;
                // A record in use stays for the next pass.
                if (dip->dd_users == 0 && dip->dd_lasttime.tv_sec + kIdleSecs < now.tv_sec) {
                    *pp = dip->dd_next;
                    dirmap_free_dip(dip);
                } else {
                    pp = &dip->dd_next;
                }
            }
        }
        __atomic_store_n(&dirs_removed, 0, __ATOMIC_RELAXED);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_dirduplock, fl);
}

void FreeDirDupChains(MountInfo_t *f_mi)
{
    // The chains are walked without mi_dirduplock, so the caller must make sure that nothing else
    // can still reach this mount's maps.
    for (uint32_t s = 0; s < kSlots; s++) {
        auto *dip = static_cast<dir_dups_t *>(f_mi->mi_dir_dups[s]);
        while (dip != nullptr) {
            dir_dups_t *next = dip->dd_next;
            dirmap_free_dip(dip);
            dip = next;
        }
        f_mi->mi_dir_dups[s] = nullptr;
    }
}

// The duplicate flag lives in the node but the map lives in the mount, so a node set up again for
// the same cookie regains the flag from a surviving 32-bit map. Without it, positions given out
// earlier would be read as plain keys.
void dirmap_mark_new_node(zrnode_t *f_zrp)
{
    ZrError_t err;
    MountInfo_t *mi = f_zrp->zr_mi;
    dir_dups_t *dip = mi_dirgetslot(mi, f_zrp->zr_cookie, 0, &err);
    if (dip == nullptr)
        return;
    if (dip->dd_dups != 0 && dip->dd_vers == 1) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_flags2 |= ZR_DIR_DUPS;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    mi_dirputslot(mi, dip);
}
