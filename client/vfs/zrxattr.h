// Extended attributes: the user namespace's entry points, and the small
// per-node cache of named values in front of the manager that they share
// with the data-management attributes, the external-representation entries
// and the external API's combined attribute set (told apart by key type).
//
// The cache has no lock of its own: every caller holds the node's zr_rwlock
// exclusively (a hit reorders the list), or the node is being destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrnode.h"
#include "common/zrlist.h"
#include "include/zrerror.h"

// Key types: the user namespace; data-management attributes and
// external-representation entries. An entry matches a request whose mask
// shares a bit with its own.
#define XATTR_KEY_USER 0x1
#define XATTR_KEY_DM 0x6

#define MAX_XATTR_SIZE 1024         // largest value through the entry points
#define MAX_XATTR_NAME 117          // longest name through the entry points
#define XATTR_CACHE_ENTRY_MAX 4096  // an entry, header and value, never exceeds this
#define XATTR_CACHE_MAX_ENTRIES 4

// Flags of a set: create only, replace only (no value and size 0 with
// replace: remove).
#define ZRFS_XATTR_CREATE 0x1
#define ZRFS_XATTR_REPLACE 0x2

// One cached value (or negative entry), the value bytes right behind it in
// the same allocation.
typedef struct xattr_cache_entry {
    Link_t xattr_link;              // on xattr_list, most recently used first
    char *xattr_name;               // private copy, NUL-terminated
    uint32_t xattr_namelen;
    uint32_t xattr_isneg : 1;       // negative entry: the name does not exist
    uint32_t xattr_keytype : 8;
    uint32_t xattr_len : 23;        // value bytes
} Xattr_Cache_Entry_t;

// The largest value the cache keeps: what an entry's header leaves.
#define XATTR_CACHE_MAX_VALUE (XATTR_CACHE_ENTRY_MAX - sizeof(Xattr_Cache_Entry_t))
static_assert(sizeof(Xattr_Cache_Entry_t) + XATTR_CACHE_MAX_VALUE <= XATTR_CACHE_ENTRY_MAX, "a cache entry");

typedef struct xattr_cache {
    ListHdr_t xattr_list;
    uint32_t xattr_count;           // at most XATTR_CACHE_MAX_ENTRIES
} Xattr_Cache_t;

// 0 positive hit, 52 negative hit, 2 no entry (or no cache).
[[nodiscard]] int zrfs_xattr_cache_lookup(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype);
// The value length (the value copied when f_bufsize is not 0); -22 when
// f_bufsize is smaller than the value, -52 for a negative entry, -2 for no
// entry.
[[nodiscard]] int zrfs_xattr_cache_get(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype,
                                       void *f_buf, size_t f_bufsize);
// Stores a value (f_value none: a negative entry). 0, or 20 when the cache
// record cannot be made; other allocation failures leave the name uncached.
int zrfs_xattr_cache_set(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype,
                         const void *f_value, uint32_t f_len);
// Drops the entries of the name, or every entry when f_name is none.
void zrfs_xattr_cache_invalidate(zrnode_t *f_zrp, const char *f_name, uint32_t f_namelen, int f_keytype);
// Drops every entry and the cache record (node destruction).
void zrfs_xattr_cache_free(zrnode_t *f_zrp);

// The user namespace's handler (names without the "user." prefix). Byte
// counts, or -errno.
int zrfs_xattr_user_get(linuxif_inode *f_ip, const char *f_name, void *f_buf, size_t f_size);
int zrfs_xattr_user_set(linuxif_inode *f_ip, const char *f_name, const void *f_value, size_t f_size, int f_flags);
int zrfs_xattr_user_list(linuxif_inode *f_ip, char *f_buf, size_t f_size);
extern const linuxif_xattr_ops_t zrfs_xattr_ops;
