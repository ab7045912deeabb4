// The node record of a file (zrnode) and the attribute record the manager
// sends for it. The record grows with the code that uses its fields; the
// field order follows the node cache's declaration.
#pragma once
#include <cstddef>
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/zrerror.h"
#include "include/zrtmspec.h"

typedef uint64_t ZrCookie_t;
// The node's number towards the kernel and in data-management handles.
#define FSMINODE(cookie) ((cookie) & 0x7f807fffffffffffULL)
#define ZR_MAGIC 0xfeedbeefu

// Node attributes (120 bytes; the wire form is big-endian and decoded field
// by field into this host record).
typedef struct {
    uint8_t filetype;
    uint8_t fsid;
    uint8_t attr_flags;
    uint8_t misc_flags;
    uint32_t events;
    uint32_t nchildren;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t blocks;
    uint64_t seqno;
    tmspec_t atime;
    tmspec_t ctime;
    tmspec_t mtime;
    uint32_t gen;
    uint32_t user_flags;
    uint64_t nt_sd_key;
    uint64_t affinity;
    uint64_t owner_zruuid;
    uint64_t project_zruuid;
    uint32_t nsubdirs;
    uint32_t crttime;
} VopGetattrV4D_t;
static_assert(sizeof(VopGetattrV4D_t) == 120, "attribute record is 120 bytes");
static_assert(offsetof(VopGetattrV4D_t, size) == 24 && offsetof(VopGetattrV4D_t, atime) == 48 &&
                  offsetof(VopGetattrV4D_t, gen) == 72 && offsetof(VopGetattrV4D_t, nsubdirs) == 112,
              "attribute record offsets");

// File types.
enum {
    VOP_FILETYPE_REG = 1,
    VOP_FILETYPE_DIR = 2,
    VOP_FILETYPE_BLK = 3,
    VOP_FILETYPE_CHR = 4,
    VOP_FILETYPE_LNK = 5,
    VOP_FILETYPE_FIFO = 6,
    VOP_FILETYPE_SOCK = 8,
    VOP_FILETYPE_DATA = 9,     // data-bearing object ordinary lookups skip
};

// zr_flags
#define ZRATTR_CACHED 0x1u
#define ZR_DEAD 0x2u
#define ZR_DYING 0x4u
#define ZR_UNHASHED 0x20000u
#define ZR_MMAP_WAITING 0x80000u       // a thread waits for the page-cache invalidation
#define ZR_BURYING 0x800000u
#define ZR_RECLAIMED 0x2000000u        // the kernel inode let go of the node
#define ZR_MMAP_INVALIDATING 0x20000000u
// zr_flags2
#define ZR_FSM_OPEN_MASK 0x200031u     // open at the manager
#define ZR_MMAP_REINVAL 0x8000000u     // another invalidation was asked for meanwhile
#define ZR_EIO_PENDING 0x10000000u     // an asynchronous I/O error is pending (the error name ZR_EIO is taken)

// Lock modes.
#define NO_ACCESS 0x1u
#define READ_ACCESS 0x2u
#define WRITE_ACCESS 0x4u
#define LOCKED_ACCESS 0x40u

struct _MountInfo;

// One of a mount's 1024 node hash buckets (a cookie's bucket is its low ten
// bits).
typedef struct _zrhash {
    zrRwlock_t h_lock;
    ZrSplayTree_t h_tree;
    uint32_t h_treegen;
    uint32_t h_pad;
    ListHdr_t h_zrlru;
    ListHdr_t h_zrdead;
    ListHdr_t h_flushlist;
    zrspinlock_t h_spinlock;
} ZrHash_t;

typedef struct _zrnode {
    uint32_t zr_magic;
    zrRwlock_t zr_rwlock;
    zrspinlock_t zr_spinlock;      // flag words, counters
    ZrCookie_t zr_cookie;
    struct _MountInfo *zr_mi;
    VopGetattrV4D_t zr_attr;
    uint32_t zr_flags;
    uint32_t zr_flags2;
    int32_t zr_opencnt;            // local opens
    int32_t zr_refcnt;             // holds; never negative
    uint32_t zr_dirgen;
    uint32_t zr_errtime;
    int32_t zr_errcnt;
    linuxif_inode *zr_ip;          // the bound kernel inode, or none
    bcastlock_t zr_mmap_flinv;     // page-cache invalidation waiters
} zrnode_t;
typedef zrnode_t ZrNode_t;
#define ZRCOOKIE(zrp) ((zrp)->zr_cookie)

// References and the node lock.
void ZrHoldZrp(zrnode_t *f_zrp, int caller_locked, const char *filename, int linenum);
void ZrReleZrp(zrnode_t *f_zrp, int caller_locked, const char *filename, int linenum);
#define ZR_HOLD(zrp) ZrHoldZrp((zrp), 0, zr_srcfile, __LINE__)
#define ZR_RELE(zrp) ZrReleZrp((zrp), 0, zr_srcfile, __LINE__)
// Takes the node lock (read when the attributes are cached and the mode
// asks for reading, else write), then drops the caller's lookup reference.
// 0 with LOCKED_ACCESS set, 28 for a node that died meanwhile, or the
// lock's error.
[[nodiscard]] ZrError_t LockZrnode(zrnode_t *f_zrp, uint32_t *f_reqlockmode);

// Checks a node and locks it for use (mode 0x1 verify only; 0x1 or 0x2 read;
// else write). f_canwait 0 only tries the lock (18 when busy).
struct _ZrCred;
[[nodiscard]] ZrError_t VerifyZrp(zrnode_t *f_zrp, int f_mode, int f_canwait, struct _ZrCred *f_credp);
