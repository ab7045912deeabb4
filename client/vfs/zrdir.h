// Directories: the host-wide directory block cache (shared/sh_dircache.cpp),
// the per-mount duplicate-key maps that turn manager keys into readdir
// positions (shared/sh_dirmap.cpp), the block scanners that check every
// record before use (shared/sh_dirscan.cpp) and the directory readers of the
// three request versions (shared/sh_readdir.cpp).
//
// Locks: FsList.fi_dirbuflock (always for writing) guards the whole block
// cache; a reader holds a block only through d_refcnt. mi_dirduplock (spin,
// leaf) guards a mount's map chains and dd_lasttime; a map's dd_rwlock
// (write only) its entries. The cache lock is taken inside a directory
// node's lock, never the other way round.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "common/zrlist.h"
#include "include/zrdirrec.h"
#include "include/zrerror.h"
#include "include/zrtmspec.h"

// ---------------------------------------------------------------------------
// Read request.

// A formatted entry (one scratch record per call).
typedef struct {
    uint64_t dir_inode;         // big-endian: the cookie as stored in the block
    uint16_t dir_reclen;        // big-endian: (namlen + 20) & 0x1f8
    uint8_t dir_type;           // 0..8
    uint8_t dir_namlen;
    char dir_name[256];
} fsmdir_t;
static_assert(sizeof(fsmdir_t) == 272, "fsmdir_t");

// The kernel's fill callback: 0 when the entry was taken.
typedef int (*filldir_t)(void *f_dst, const char *f_name, int f_namlen, int64_t f_offset, uint64_t f_ino,
                         unsigned f_dtype);
// The platform's formatting callback: the record length when the entry was
// taken, 0 when the caller's buffer is full.
typedef int (*dirformat_t)(MountInfo_t *f_mi, fsmdir_t *f_src, void *f_dst, int64_t f_resid, int64_t f_offset,
                           filldir_t f_filldir);
typedef struct {
    dirformat_t linuxdb_formatfunc;
    filldir_t linuxdb_fillfunc;
} linuxdirblkreq_t;

// db_flags
#define DB_EOF 0x1u                 // set by the reader at the end of the directory
#define DB_MORE 0x2u                // the caller wants more blocks (cleared when full)
#define DB_ONE 0x4u                 // a single entry
#define DB_BOUNDED 0x8u             // the caller's buffer bounds the read

typedef struct _dirblkreq {
    void *db_ccb;
    zrnode_t *db_zrdp;
    void *db_buf;
    int64_t db_buflen;
    int64_t db_offset;
    int64_t db_copied;
    uint32_t db_flags;
    linuxdirblkreq_t db_machdep;
} dirblkreq_t;

// Mount capability bits that choose the reader.
#define MI_CAP_READDIR3 0x400000ull
#define MI_CAP_READDIR2 0x1ull
// zr_flags2: the directory's version-2 blocks are not cached.
#define ZR_DIR_NOCACHE 0x4000000u

// 0, a node-operation error, or 22: the block gave no entry while the
// directory goes on (db_offset names the next block; call again).
[[nodiscard]] ZrError_t ReadDir(MountInfo_t *f_mi, dirblkreq_t *f_blkreqp);
[[nodiscard]] ZrError_t ReadDirBlk(dirblkreq_t *f_blkreq);
[[nodiscard]] ZrError_t ReadDirBlkN(dirblkreq_t *f_blkreq, uint32_t f_blksize, uint16_t f_msg_type);
[[nodiscard]] ZrError_t ReadDirBlk3(dirblkreq_t *f_blkreq, uint32_t f_blksize, uint16_t f_msg_type);
int zrDirFormat(MountInfo_t *f_mi, fsmdir_t *f_src, void *f_dst, int64_t f_resid, int64_t f_offset,
                filldir_t f_filldir);
ZrError_t zrMkDirent(MountInfo_t *f_mi, fsmdir_t *f_fsmdir, dirblkreq_t *f_blkreq, int64_t f_oblkoffset,
                     int64_t f_nblkoffset, int64_t f_resid, void *f_userbuf, int64_t *f_nbytes);
void chk_clear_more(dirblkreq_t *f_blkreq, int64_t f_reqlen, int64_t f_bytescopied);
void ReadDirSetBuf(dirblkreq_t *f_reqp, uint32_t f_user_resid);
// The entry points' single-entry fill callback (they own it:
// linux26/md_export.cpp).
int zrfs_filldir_one(void *f_dst, const char *f_name, int f_namlen, int64_t f_offset, uint64_t f_ino,
                     unsigned f_dtype);
// Block entry type to the kernel's directory-entry type (0 for 9 and up).
unsigned zrfs_fsmtype(uint8_t f_type);

// ---------------------------------------------------------------------------
// Block scanners. Each first checks the block as a whole (signature, entry
// count, every key record's offset and length within the data, names of 1 to
// 255 bytes, the type suffix) and answers ZR_EBADMSG for a block that breaks
// the format; then it delivers one entry per call: 1 with the entry, 0 when
// the block has none left.

typedef struct {
    uint64_t cookie;            // as stored (big-endian bytes)
    uint8_t type;               // 0..8
    uint32_t namelen;
    char name[DIR_NAMEMAX + 1]; // NUL-terminated, converted when asked
} dirscan_ent_t;

// The byte-positioned and 32-bit key blocks: 0 or 40.
[[nodiscard]] ZrError_t zrbt_check_block(const uint8_t *f_buf, uint32_t f_len);
// The 64-bit key leaf: 0 or 40 (a block that is not a leaf has no entries).
[[nodiscard]] ZrError_t qvbt_check_block(const uint8_t *f_buf, uint32_t f_len);

// Version 1: the entry at byte index *f_index (0 the first); on 1 *f_next
// is the following entry's index, or f_dirblksize after the last.
int zrBtDataScan(const uint8_t *f_buf, uint32_t f_len, uint32_t f_index, uint32_t *f_next, dirscan_ent_t *f_ent,
                 uint32_t f_dirblksize, int f_iso8859);

// Version 2 state of one block walk.
typedef struct {
    uint32_t key;               // position key (in), resume key of the following entry (out)
    uint32_t keylen;            // the position key's name, 0 none
    const char *keyname;
    uint32_t nkey;              // the block's next key (replaced when translated)
    uint32_t nkeylen;
    const char *nkeyname;
    uint32_t drflags;
    int idx;                    // key record last returned, -1 before the first
} dirscan2_t;
// 1 entry, 0 none left, -1 translation error (*f_error).
int zrBtDataScan2(zrnode_t *f_zrdp, const uint8_t *f_buf, uint32_t f_len, dirscan2_t *f_st, dirscan_ent_t *f_ent,
                  int f_iso8859, ZrError_t *f_error);
// Whether two neighbouring key records share a key (the block holds 2 or more).
bool zrbt_block_has_dups(const uint8_t *f_buf, uint32_t f_len);

typedef struct {
    uint64_t key;
    uint64_t nkey;
    int idx;
    int compat;                 // positions through the 32-bit maps
} dirscan3_t;
int qvbt_scan(zrnode_t *f_zrdp, MountInfo_t *f_mi, const uint8_t *f_buf, uint32_t f_len, dirscan3_t *f_st,
              dirscan_ent_t *f_ent, int f_iso8859, ZrError_t *f_error);

// ---------------------------------------------------------------------------
// Directory block cache.

#define DC_MAGIC 0xdeadfeedull

typedef struct _zrFsmDirBlock zrFsmDirBlock_t;
typedef struct _dir_cache_hash {
    uint64_t dc_magic;
    MountInfo_t *dc_mi;
    uint64_t dc_cookie;
    tmspec_t dc_bufmtime;
    uint64_t dc_bufseqno;
    Link_t dc_cachelink;
    ListHdr_t dc_blocks;
    uint32_t dc_hash;
    uint32_t dc_ents;
    uint32_t dc_data_ents;
    // A stale flag in its own right: marking never has to forge a time.
    uint32_t dc_stale;
    uint64_t dc_eof_offset;
    zrFsmDirBlock_t *dc_lastblock;
} dir_cache_hash_t;

struct _zrFsmDirBlock {
    zrnode_t *d_zrp;
    MountInfo_t *d_mi;
    uint64_t d_fsmoffset;
    uint64_t d_dirent_cookie;
    uint32_t d_nkeylen;
    uint32_t d_flags;
    char *d_nkeyname;
    int32_t d_eofset;
    int32_t d_msglen;
    Link_t d_dchlink;
    Link_t d_lrulink;
    Link_t d_lhashlink;
    uint8_t *d_fsmdirblk;
    dir_cache_hash_t *d_hashp;
    uint64_t d_cookie;
    int32_t d_refcnt;
};

#define DIRBUF_SIZE 4096u

// Set-up for a mount's buffer count (0 nothing); 0, ZR_ENOMEM, or the lock's
// error.
[[nodiscard]] ZrError_t InitDcache(int32_t f_maxdirbufs);
[[nodiscard]] ZrError_t AllocDcacheHash(int32_t f_maxdirbufs, int f_old_hashsize);
[[nodiscard]] int UpdateDcacheHash(int32_t f_maxdirbufs);
void LogDirCacheSize(int f_resized);
// The bucket count for a buffer count.
uint32_t DcacheHashSize(int32_t f_maxdirbufs);
zrFsmDirBlock_t *zrdir_get_dblk(MountInfo_t *f_mi, zrnode_t *f_zrdp, uint64_t f_fsmoffset, int *f_eofsetp);
void zrdir_save_dblk(MountInfo_t *f_mi, zrFsmDirBlock_t *f_dblkp, const uint8_t *f_replydata);
void zrdir_put_dblk(zrFsmDirBlock_t *f_dblkp);
void zrdir_inval_cache(zrnode_t *f_zrdp, int f_check_zrp);
[[nodiscard]] ZrError_t zrdir_delete_dircache(zrnode_t *f_zrp);
void FreeDcacheMi(MountInfo_t *f_mi);
void FreeDcache(void);
// A block record from its zone, zeroed (NULL when none).
zrFsmDirBlock_t *zrdir_alloc_dblk(void);
void zrdir_free_dbp(zrFsmDirBlock_t *f_dbp);

// Module state the tests and statistics read.
extern uint32_t DHashEnts, DHashNpages, DHashPgArrayAllocSz;
extern int dir_cache_initted;
extern int zrdirhash_allocs, zrdirhash_frees, fi_nkeyname_allocs, fi_nkeyname_frees;

// ---------------------------------------------------------------------------
// Duplicate-key maps.

#define DD_CHUNK_ENTS 230u
#define DD_FIRST_INDEX 33u
#define DIR_DUP_CREATE 0x1u
#define DIR_DUP_REMOVE 0x2u
#define DIR_DUP_64 0x4u

typedef union {
    struct {
        uint32_t d0_key;
        uint32_t d0_keylen;
        char *d0_keyname;
    } keys32;
    struct {
        uint64_t d1_key64;
        uint64_t d1_pad;
    } keys64;
} keys_t;
static_assert(sizeof(keys_t) == 16, "keys_t");

typedef struct _dd_chunk {
    keys_t ddc_key_maps[DD_CHUNK_ENTS];
    struct _dd_chunk *ddc_next;
} dd_chunk_t;

typedef struct dir_dups {
    uint64_t dd_cookie;
    tmspec_t dd_lasttime;
    zrRwlock_t dd_rwlock;
    uint32_t dd_dups;
    uint32_t dd_vers;
    // Users between mi_dirgetslot and the release (under mi_dirduplock):
    // cleaning passes over a record in use.
    int32_t dd_users;
    dd_chunk_t dd_chunk;
    struct dir_dups *dd_next;
} dir_dups_t;

dir_dups_t *mi_dirgetslot(MountInfo_t *f_mi, uint64_t f_cookie, uint32_t f_flags, ZrError_t *f_error);
// Releases a record mi_dirgetslot returned.
void mi_dirputslot(MountInfo_t *f_mi, dir_dups_t *f_dip);
// The key name is copied into f_keyname (DIR_NAMEMAX + 1 bytes) while the
// map is held: a map marked for discarding may go once it is released.
uint32_t dirmap_utod(zrnode_t *f_zrdp, int64_t f_uoff, char *f_keyname, uint32_t *f_keylen, ZrError_t *f_error);
uint32_t dirmap_dtou(zrnode_t *f_zrdp, uint32_t f_key, uint32_t f_keylen, const char *f_keyname, int f_is_dup,
                     ZrError_t *f_error);
uint64_t dirmap_utod64(zrnode_t *f_zrdp, uint64_t f_uoff, ZrError_t *f_error);
uint64_t dirmap_dtou64(zrnode_t *f_zrdp, uint64_t f_key, ZrError_t *f_error);
uint32_t dirmap_findkey(dir_dups_t *f_dip, uint32_t f_key, uint32_t f_keylen, const char *f_keyname);
uint32_t dirmap_findkey64(dir_dups_t *f_dip, uint64_t f_key);
void mi_dirgarbclean(MountInfo_t *f_mi);
void dirmap_free_dip(dir_dups_t *f_dip);
// Unmount: every record of every slot freed, the slots cleared.
void FreeDirDupChains(MountInfo_t *f_mi);
// Node creation: ZR_DIR_DUPS for a directory whose 32-bit key map exists.
void dirmap_mark_new_node(zrnode_t *f_zrp);

extern int dupallocs, dupfrees, chunkallocs, chunkfrees, dup_name_allocs, dup_name_frees, dirs_removed,
    hit_gen_cleared;
