// The per-node cache of named attribute values: at most four entries,
// most recently used first, negative entries remembering names the manager
// does not have. Every caller holds the node lock exclusively.
#include "client/vfs/zrxattr.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrfsinfo.h"

namespace {
const char zr_srcfile[] = "client/vfs/xattr";

constexpr int kZone = 0;

// The counter is named by a pointer to member, so one helper serves all of them. FsList is shared
// by every mount and a node lock does not protect it, hence fi_perflock around the addition.
void count(int32_t fsInfo_t::*f_counter, int32_t f_n = 1)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_perflock, &fl);
    FsList.*f_counter += f_n;
    linuxif_spinunlock_irqrestore(&FsList.fi_perflock, fl);
}

// Header and value share one allocation. The size is recomputed from xattr_len when the entry is
// freed, so xattr_len must not change once the entry is built.
uint32_t entry_size(const Xattr_Cache_Entry_t *f_e) { return sizeof(Xattr_Cache_Entry_t) + f_e->xattr_len; }
uint8_t *value_of(Xattr_Cache_Entry_t *f_e) { return reinterpret_cast<uint8_t *>(f_e + 1); }

// The key type is a bit mask and one common bit is enough: a search with 0x3 finds entries stored
// with 0x1 or 0x2. Lengths are compared first, so memcmp stays inside both names and f_name needs
// no terminator.
bool matches(const Xattr_Cache_Entry_t *f_e, const char *f_name, uint32_t f_namelen, int f_keytype)
{
    return (f_e->xattr_keytype & static_cast<uint32_t>(f_keytype)) != 0 && f_e->xattr_namelen == f_namelen &&
           memcmp(f_e->xattr_name, f_name, f_namelen) == 0;
}

Xattr_Cache_Entry_t *find(Xattr_Cache_t *f_c, const char *f_name, uint32_t f_namelen, int f_keytype)
{
    for (Link_t *l = f_c->xattr_list.h_first; l != nullptr; l = l->n_next) {
        Xattr_Cache_Entry_t *e = static_cast<Xattr_Cache_Entry_t *>(l->n_data);
        if (matches(e, f_name, f_namelen, f_keytype))
            return e;
    }
    return nullptr;
}

void remove_entry(Xattr_Cache_t *f_c, Xattr_Cache_Entry_t *f_e)
{
    RemoveNode(&f_c->xattr_list, &f_e->xattr_link);
    f_c->xattr_count--;
    // The name goes first because its length, and the entry's own size, are read from the entry.
    zrZoneFree(f_e->xattr_name, f_e->xattr_namelen + 1, kZone);
    zrZoneFree(f_e, entry_size(f_e), kZone);
}

// The entry for the name, made most recently used; none on a miss (the
// counters record which).
Xattr_Cache_Entry_t *hit(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype)
{
    Xattr_Cache_t *c = f_zrp->zr_xattr_cache;
    if (c == nullptr) {
        count(&fsInfo_t::fi_xcnocache);
        return nullptr;
    }
    Xattr_Cache_Entry_t *e = find(c, f_name, f_namelen, f_keytype);
    if (e == nullptr) {
        count(&fsInfo_t::fi_xcmisses);
        return nullptr;
    }
    // Moving the entry to the front keeps the list in order of use, which makes the last node the
    // one to evict. Negative entries move too.
    RemoveNode(&c->xattr_list, &e->xattr_link);
    InsertFirstNode(&c->xattr_list, &e->xattr_link);
    count(e->xattr_isneg ? &fsInfo_t::fi_xcneghits : &fsInfo_t::fi_xchits);
    return e;
}
}  // namespace

// ZR_ENOENT means the cache knows nothing about the name; ZR_ENOATTR means it knows that the
// attribute does not exist.
int zrfs_xattr_cache_lookup(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype)
{
    Xattr_Cache_Entry_t *e = hit(f_zrp, f_name, f_namelen, f_keytype);
    if (e == nullptr)
        return ZR_ENOENT;
    return e->xattr_isneg ? ZR_ENOATTR : ZR_OK;
}

// Returns the value's length or a negated error. With f_bufsize 0 only the length is reported and
// f_buf is not touched: for a 10-byte value, size 0 gives 10, size 4 gives -ZR_E2BIG with nothing
// copied.
int zrfs_xattr_cache_get(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype, void *f_buf,
                         size_t f_bufsize)
{
    Xattr_Cache_Entry_t *e = hit(f_zrp, f_name, f_namelen, f_keytype);
    if (e == nullptr)
        return -ZR_ENOENT;
    if (e->xattr_isneg)
        return -ZR_ENOATTR;
    if (f_bufsize != 0) {
        if (f_bufsize < e->xattr_len)
            return -ZR_E2BIG;
        linuxif_memcpy(f_buf, value_of(e), e->xattr_len);
    }
    return static_cast<int>(e->xattr_len);
}

int zrfs_xattr_cache_set(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype, const void *f_value,
                         uint32_t f_len)
{
    // A null value asks for a negative entry, which carries no bytes.
    if (f_value == nullptr)
        f_len = 0;
    if (f_len > XATTR_CACHE_MAX_VALUE) {
        count(&fsInfo_t::fi_xcsettoobig);
        // The value is not cached, but an older one under this name must go, or later reads would
        // return it.
        zrfs_xattr_cache_invalidate(f_zrp, f_name, f_namelen, f_keytype);
        return ZR_OK;
    }
    Xattr_Cache_t *c = f_zrp->zr_xattr_cache;
    if (c == nullptr) {
        c = static_cast<Xattr_Cache_t *>(zrZoneAlloc(sizeof *c, ALLOC_NORM, kZone));
        if (c == nullptr) {
            count(&fsInfo_t::fi_xccreatefail);
            return ZR_ENOMEM;
        }
        InitHdr(&c->xattr_list);
        c->xattr_count = 0;
        // Attached while still empty; if the entry allocation below fails, the cache stays with
        // the node until zrfs_xattr_cache_free.
        f_zrp->zr_xattr_cache = c;
    }
    uint32_t size = static_cast<uint32_t>(sizeof(Xattr_Cache_Entry_t)) + f_len;
    Xattr_Cache_Entry_t *e = static_cast<Xattr_Cache_Entry_t *>(zrZoneAlloc(size, ALLOC_NORM, kZone));
    char *name = static_cast<char *>(zrZoneAlloc(f_namelen + 1, ALLOC_NORM, kZone));
    if (e == nullptr || name == nullptr) {
        count(&fsInfo_t::fi_xcsetnomem);
        // Either allocation may have succeeded alone. The old entry is dropped as well, since it
        // no longer reflects the value being set; the caller still gets ZR_OK.
        if (e != nullptr)
            zrZoneFree(e, size, kZone);
        if (name != nullptr)
            zrZoneFree(name, f_namelen + 1, kZone);
        zrfs_xattr_cache_invalidate(f_zrp, f_name, f_namelen, f_keytype);
        return ZR_OK;
    }
    linuxif_memcpy(name, f_name, f_namelen);
    name[f_namelen] = '\0';
    InitNode(&e->xattr_link, e);
    e->xattr_name = name;
    e->xattr_namelen = f_namelen;
    e->xattr_keytype = static_cast<uint32_t>(f_keytype) & 0xff;
    e->xattr_len = f_len;
    // Tells a missing attribute from one with an empty value, as both have length 0.
    e->xattr_isneg = f_value == nullptr ? 1 : 0;
    if (f_len != 0)
        linuxif_memcpy(value_of(e), f_value, f_len);
    // Replacing an entry frees its own slot, so a full cache goes from 4 to 3 and back to 4
    // without evicting another name.
    Xattr_Cache_Entry_t *old = find(c, f_name, f_namelen, f_keytype);
    if (old != nullptr) {
        remove_entry(c, old);
        count(&fsInfo_t::fi_xcoverwrites);
    } else if (c->xattr_count >= XATTR_CACHE_MAX_ENTRIES) {
        // Only a new name in a full cache evicts, and the least recently used entry at the tail
        // goes.
        remove_entry(c, static_cast<Xattr_Cache_Entry_t *>(c->xattr_list.h_last->n_data));
        count(&fsInfo_t::fi_xcreplacements);
    }
    InsertFirstNode(&c->xattr_list, &e->xattr_link);
    c->xattr_count++;
    return ZR_OK;
}

// A null name empties the cache but leaves it attached to the node; otherwise the name must be
// non-empty and the key type non-zero.
void zrfs_xattr_cache_invalidate(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype)
{
    Xattr_Cache_t *c = f_zrp->zr_xattr_cache;
    if (f_name == nullptr) {
        count(&fsInfo_t::fi_xcinvalidateall);
        if (c != nullptr)
            while (!EmptyList(&c->xattr_list))
                remove_entry(c, static_cast<Xattr_Cache_Entry_t *>(c->xattr_list.h_first->n_data));
        return;
    }
    if (f_namelen == 0)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "f_namelen != 0");
    if (f_keytype == 0)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "f_keytype != 0");
    count(&fsInfo_t::fi_xcinvalidateone);
    if (c == nullptr)
        return;
    int32_t removed = 0;
    Link_t *l = c->xattr_list.h_first;
    // The walk does not stop at the first match, because a key type with several bits can match
    // more than one entry.
    while (l != nullptr) {
        // Read before the removal, which frees the entry and the link inside it.
        Link_t *next = l->n_next;
        Xattr_Cache_Entry_t *e = static_cast<Xattr_Cache_Entry_t *>(l->n_data);
        if (matches(e, f_name, f_namelen, f_keytype)) {
            remove_entry(c, e);
            removed++;
        }
        l = next;
    }
    if (removed != 0)
        count(&fsInfo_t::fi_xcinvalidateonehits, removed);
}

// Releases the entries and the cache itself. The node's pointer is cleared, so a second call does
// nothing and a later set builds a new cache.
void zrfs_xattr_cache_free(zrnode_t *f_zrp)
{
    Xattr_Cache_t *c = f_zrp->zr_xattr_cache;
    if (c == nullptr)
        return;
    while (!EmptyList(&c->xattr_list))
        remove_entry(c, static_cast<Xattr_Cache_Entry_t *>(c->xattr_list.h_first->n_data));
    f_zrp->zr_xattr_cache = nullptr;
    zrZoneFree(c, sizeof *c, kZone);
}
