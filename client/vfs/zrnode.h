// The node record of a file (zrnode), the node hash bucket and the
// node-cache counters (the attribute record is include/zrvoprec.h's). The
// record grows with the code that uses its fields; the field order follows
// the node cache's declaration.
//
// Lock order: FsList.fi_rwlock, the connection's fc_node_chg_lock, a bucket's
// h_lock, a node's zr_rwlock, the node's zr_spinlock. Two node locks are
// taken in increasing cookie order or with a try-lock; a node lock is never
// waited for while a bucket lock is held. h_spinlock, mi_spinlock and
// fc_spinlock are leaves.
#pragma once
#include <cstddef>
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/zrerror.h"
#include "include/zrvoprec.h"

typedef uint64_t ZrCookie_t;
// The node's number towards the kernel and in data-management handles.
#define FSMINODE(cookie) ((cookie) & 0x7f807fffffffffffULL)
#define ZR_MAGIC 0xfeedbeefu

// zr_flags
#define ZRATTR_CACHED 0x1u             // zr_attr holds a manager record; only then may a lookup read-lock
#define ZR_DEAD 0x2u                   // must not be used; a lookup that finds it rescans
#define ZR_DYING 0x4u                  // becomes dead when its last reference goes
// Locally changed attributes, sent back by FlushAttrs.
#define ZR_MTIME_DIRTY 0x8u
#define ZR_ATIME_DIRTY 0x10u
#define ZR_CTIME_DIRTY 0x20u
#define ZR_SIZE_DIRTY 0x40u
#define ZR_AFLAGS_DIRTY 0x80u
#define ZR_UID_DIRTY 0x100u
#define ZR_GID_DIRTY 0x200u
#define ZR_MODE_DIRTY 0x400u
#define ZR_UFLAGS_DIRTY 0x8000u
#define ZR_SDKEY_DIRTY 0x10000u
#define ZR_STALE 0x400000u             // given up on: the manager no longer knows the file
#define ZR_EVENTS_DIRTY 0x1000000u
#define ZRATTR_DIRTY 0x010087f8u       // every dirty bit above
#define ZR_ATIME_LOCAL 0x40000000u     // access time stamped locally, never flushed by itself
#define ZR_BCWRITTEN 0x80000000u       // buffers written since the last sync pass
#define ZR_SHARED 0x2000u              // open elsewhere too
#define ZR_SHARED_WRITE 0x4000u        // open elsewhere for writing
#define ZR_UNHASHED 0x20000u           // not in its bucket's tree (set by every removal, once)
#define ZR_MMAP_WAITING 0x80000u       // a thread waits for the page-cache invalidation
#define ZR_BURYING 0x800000u           // torn down by a final free or a failed creation
#define ZR_RECLAIMED 0x2000000u        // the kernel inode let go of the node
#define ZR_MMAP_INVALIDATING 0x20000000u
// zr_flags2
#define ZR_FSM_OPEN 0x1u               // open at the manager
#define ZR_DEFER_CLOSE 0x200001u       // the deferred-close marks: open at the manager, no local open
#define ZR_BULK_LISTED 0x2u            // on mi_batlist, which holds one reference
#define ZR_BULK_INODE 0x4u             // still holds the inode of its bulk creation
#define ZR_BULK_RELEASED 0x8u          // that inode was given back
#define ZR_READ_OPEN 0x10u             // open at the manager for reading
#define ZR_WRITE_OPEN 0x20u            // open at the manager for writing
#define ZR_SIZE_CHANGE 0x100u          // a size change goes with the next size sent
#define ZR_CLOSE_TRUNC 0x400u          // the write open closes with flags 0x801; also: modified since the open (continuous-modification notice due)
#define ZR_CRTTIME_DIRTY 0x2000u
#define ZR_MTIME_HELD 0x8000u          // local stamps and manager records leave these times alone
#define ZR_ATIME_HELD 0x10000u
#define ZR_CTIME_HELD 0x20000u
#define ZR_OPEN_USED 0x200000u         // the manager-side open was used since the last sync pass
#define ZR_FSM_OPEN_MASK 0x200031u     // open at the manager
#define ZR_NC_PURGE 0x200u             // the kernel's cached names must be purged
#define ZR_FENCEPOST_GAP 0x80000u      // blocklet fence posts pending, range unknown
#define ZR_ATTRS_STALE 0x800000u       // the cached attributes must be fetched again
#define ZR_DIR_DUPS 0x2000000u         // the directory has duplicate hash keys
#define ZR_MMAP_REINVAL 0x8000000u     // another invalidation was asked for meanwhile
#define ZR_EIO_PENDING 0x10000000u     // an asynchronous I/O error is pending (the error name ZR_EIO is taken)
#define ZR_FENCEPOSTS 0x20000000u      // blocklet fence posts pending in zr_left/right_fencepost
#define ZR_BLOCKLET_CHECK 0x40000000u  // a blocklet check runs on the node
// zr_flags3
#define ZR3_RSVD_CONVERT 0x1u          // reserved extents wait to be converted
#define ZR3_CM_QUEUED 0x2u             // on the mount's continuous-modification queue
#define ZR3_CM_NOTIFYING 0x4u          // its continuous-modification notice is being sent

// Lock modes.
#define NO_ACCESS 0x1u
#define READ_ACCESS 0x2u
#define WRITE_ACCESS 0x4u
#define LOCKED_ACCESS 0x40u

struct _MountInfo;

// One thread inside a read or write of a mapped file (o_owner none: a free
// slot). The node embeds the first; more are linked behind it and reused.
typedef struct _owners {
    linuxif_task *o_owner;
    struct _owners *o_next;
} owners_t;

// Whether a callee takes a lock itself (LOCK_FREE) or the caller holds it.
typedef enum { LOCK_HELD = 0, LOCK_FREE = 1 } NeedLock_t;

// One of a mount's 1024 node hash buckets (a cookie's bucket is its low ten
// bits). h_lock guards the tree, the generation and the lists. Searches run
// under a read hold too; a splay search reorganises the tree, so under a
// read hold every search and every list change also takes h_spinlock.
typedef struct _zrhash {
    zrRwlock_t h_lock;
    ZrSplayTree_t h_tree;          // the bucket's nodes by whole cookie
    uint32_t h_treegen;            // bumped (write hold) by insertions and removals
    uint32_t h_pad;
    ListHdr_t h_zrlru;             // nodes in order of last lookup, oldest first
    ListHdr_t h_zrdead;            // nodes waiting for the purge
    ListHdr_t h_flushlist;         // pending cookie flushes
    zrspinlock_t h_spinlock;       // leaf
} ZrHash_t;

// The mount's node-cache counters (mi_zrnodecache), under mi_spinlock.
typedef struct _ZrCache {
    uint32_t cs_flags;             // 0x1 a purge is scheduled, 0x2 one runs
    uint32_t cs_activecnt;         // nodes in the cache
    uint32_t cs_victim;            // bucket where the next purge starts
    uint32_t cs_hi;
    uint32_t cs_lo;
    uint32_t cs_max;
    uint32_t cs_purges;            // purge passes started
    uint32_t cs_timestamp;         // start of the last purge, seconds
    uint32_t cs_purgeholdsecs;     // how long a recently found node is kept
    uint32_t cs_rgen;              // fc_rgen seen by the last purge decision
} ZrCache_t;

typedef struct _zrnode {
    uint32_t zr_magic;             // ZR_MAGIC while live, 0 just before the free
    zrRwlock_t zr_rwlock;          // the node lock
    zrRwlock_t zr_resextentlock;   // the data path's reserved extents
    // Guards the flag words, zr_refcnt, zr_refsecs, the sequence numbers and
    // the list links below.
    zrspinlock_t zr_spinlock;
    ZrCookie_t zr_cookie;          // the cache key
    ZrCookie_t zr_dircookie;       // directory it was created through (0 unknown)
    struct _MountInfo *zr_mi;
    uint32_t zr_flushsecs;
    uint32_t zr_refsecs;           // last lookup that found it
    VopGetattrV4D_t zr_attr;
    uint32_t zr_flags;
    uint32_t zr_flags2;
    uint32_t zr_flags3;
    uint32_t zr_rgen;              // fc_rgen at creation or last resynchronisation
    uint32_t zr_open_rgen;         // fc_open_rgen of the manager-side open
    uint64_t zr_seqno;             // last node-change notice applied (markers: 1, 2)
    uint64_t zr_open_seqno;
    uint64_t zr_attr_seqno;
    uint64_t zr_size_seqno;
    uint64_t zr_modify_seqno;
    uint64_t zr_sestype;           // allocation session type of its creator
    uint64_t zr_left_fencepost;
    uint64_t zr_right_fencepost;
    uint32_t zr_fencepost_start_time;  // seconds when the fence window opened or was reset
    int32_t zr_opencnt;            // local opens
    int32_t zr_refcnt;             // holds; never negative
    uint32_t zr_dirgen;
    uint32_t zr_lastmask;          // valid mask of the last notice applied
    int32_t zr_bufcount;           // the node's buffers in the buffer cache
    int32_t zr_dirtybufs;
    tmspec_t zr_bufmtime;          // modification time the buffered write path uses
    tmspec_t zr_crttime;
    ZrSplayNode_t zr_splaylink;    // in h_tree (bucket lock)
    uint32_t zr_errtime;
    int32_t zr_errcnt;
    Link_t zr_deadlink;            // on h_zrdead
    Link_t zr_lrulink;             // on h_zrlru, from insertion until the purge
    Link_t zr_tmplink;             // short-lived lists (purge, bulk list)
    Link_t zr_dirtylink;           // the mount's dirty list (mi_dirtylock)
    uint64_t zr_bcw_cleared;       // buffer-I/O sequence when last skipped for recent writes
    int zr_purges;                 // purge pass stamp
    linuxif_inode *zr_ip;          // the bound kernel inode, or none
    Link_t zr_dlink;               // deferred inode release
    bcastlock_t zr_mmap_flinv;     // page-cache invalidation waiters
    uint64_t zr_allocsession;
    char *basename;                // the name, its length + 1 bytes from nameMaxZone
    uint64_t zr_lsn;               // journal position of the last change
    char *zr_symlink_name;         // a symbolic link's name, 256 bytes from nameMaxZone
    // A symbolic link's target once read or made here (zr_spinlock; the
    // first filler wins): a buffer of zr_symlink_tgt_buflen bytes from zone
    // 0 holding zr_symlink_tgt_len bytes and a NUL.
    char *zr_symlink_target;
    int32_t zr_symlink_tgt_buflen;
    int32_t zr_symlink_tgt_len;
    // Bandwidth-management zone and real-time rate held through the file,
    // given back by its last close.
    uint32_t zr_bwmzone;
    int32_t zr_rtio;
    int32_t zr_rtiosg;
    uint64_t zr_read_bytes;        // I/O counters of the node statistics
    uint64_t zr_write_bytes;
    uint32_t zr_read_count;
    uint32_t zr_write_count;
    bcastlock_t *zr_readevent_cond; // regular files of mounts with NFS daemons
    uint64_t zr_effsize;           // data tokens: size the data path has written up to (zr_spinlock)
    uint64_t zr_dq_zruuid[4];      // client quotas: directory quota ids, non-zero first (zr_spinlock)
    ZrSplayTree_t zr_extree;       // cached extents by first byte (zr_spinlock)
    int32_t zr_in_io;              // I/Os between iostart and ioend (zr_spinlock)
    int32_t zr_effwriters;         // writes between their transfer's start and its size update (zr_spinlock)
    // Continuous-modification queue of the mount (mi_cm_spinlock): the
    // deadline of the notice in microseconds of the clock, and the link.
    uint64_t zr_cm_timeout;
    Link_t zr_cm_next;
    // The buffer cache (zr_spinlock): the node's buffers, its dirty ones,
    // and a generation bumped whenever a buffer is attached.
    ListHdr_t zr_lrubufs;
    ListHdr_t zr_dirtybuflist;
    uint32_t zr_bclistgen;
    uint64_t zr_lastbufread;
    uint64_t zr_last_read_offset;
    // The buffer found or attached last (zr_spinlock): one of zr_lrubufs,
    // or none. Small reads in a row hit it without the hash.
    struct _zrfsBC *zr_bufhint;
    owners_t zr_io_owns;           // threads inside a transfer (zr_spinlock)
    struct xattr_cache *zr_xattr_cache;  // attribute values (node lock held exclusively), or none
} zrnode_t;
typedef zrnode_t ZrNode_t;
static_assert(sizeof(zrnode_t) <= 1240, "a node fits an element of its zone");
#define ZRCOOKIE(zrp) ((zrp)->zr_cookie)

// References and the node lock.
void ZrHoldZrp(zrnode_t *f_zrp, int caller_locked, const char *filename, int linenum);
void ZrReleZrp(zrnode_t *f_zrp, int caller_locked, const char *filename, int linenum);
#define ZR_HOLD(zrp) ZrHoldZrp((zrp), 0, zr_srcfile, __LINE__)
#define ZR_RELE(zrp) ZrReleZrp((zrp), 0, zr_srcfile, __LINE__)
// Takes the node lock (read when the attributes are cached and the mode asks
// for reading, else write), then drops the caller's lookup reference. 0 with
// LOCKED_ACCESS set, ZR_EGENERIC for a node that died meanwhile, or the
// lock's error.
[[nodiscard]] ZrError_t LockZrnode(zrnode_t *f_zrp, uint32_t *f_reqlockmode);

// Checks a node and locks it for use (mode 0x1 verify only; 0x1 or 0x2 read;
// else write). f_canwait 0 only tries the lock (18 when busy).
struct _ZrCred;
[[nodiscard]] ZrError_t VerifyZrp(zrnode_t *f_zrp, int f_mode, int f_canwait, struct _ZrCred *f_credp);
