// The node cache of a mount: 1024 buckets, each a splay tree of its nodes by
// whole cookie with an LRU list; find a node by cookie, create it when it is
// missing, lock a second node while holding a first, find a mount, and the
// node statistics request. A node returned locked by a lookup carries no
// extra reference from the lookup; a node returned "held" carries one.
//
// Races between creators are caught through the bucket generation
// (h_treegen): a creator allocates and binds its node without the bucket
// lock and inserts only if nothing for the cookie arrived meanwhile.
#pragma once
#include <cstdint>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "include/mntargs.h"
#include "include/zrerror.h"

#define ZR_NHASH 1024
#define ZR_HASHMASK 0x3ffu
// Reserved for the marker nodes of list walks.
#define MARKER_COOKIE 1ull
// Any generation.
#define ZR_ANYGEN 255u
// Manager capability: a node's allocation session is its creating directory.
#define FSM_CAP_ALLOCSESSION 0x800ull

// Lookup flags (f_lookupflags, f_flags).
#define ZRLK_BUCKETLOCK 0x1u   // zrFindZrp takes the bucket lock (read) itself
#define ZRLK_LOCKNODE 0x2u     // lock with LockZrnode, not the inode glue; at creation bind no inode
#define ZRLK_FINDONLY 0x4u     // AddZrnode never creates
#define ZRLK_DATAOBJ 0x8u      // AddZrnode returns only data-bearing objects
#define ZRLK_HOLDONLY 0x10u    // find and hold only (with ZRLK_BUCKETLOCK the bucket is only tried)
#define ZRLK_NODECHG 0x20u     // the caller holds fc_node_chg_lock for reading

typedef struct ZrOsNodeCtx ZrOsNodeCtx_t;
struct _FsmConnection;

inline ZrHash_t *ZrHashOf(MountInfo_t *f_mi, ZrCookie_t f_cookie) { return f_mi->mi_zrphash[f_cookie & ZR_HASHMASK]; }

// The mount's buckets and counters (marks and hold time from the mount
// arguments, cs_rgen from the connection when there is one): 0 or 20.
// ZrFreeNodeHash frees the buckets of a cache emptied by FlushZrnodes.
[[nodiscard]] ZrError_t ZrInitNodeHash(MountInfo_t *f_mi, const mntargs_t *f_ma);
void ZrFreeNodeHash(MountInfo_t *f_mi);

// Find the node of a cookie or create it (f_gen 255: any generation). On
// success the node is locked as *f_lockmode asks and LOCKED_ACCESS is set.
// ZR_ENOENT not found or a lookup failure, ZR_EINTR interrupted, ZR_ENOMEM no
// memory, ZR_EGENERIC the creation kept racing, or the inode glue's error.
[[nodiscard]] ZrError_t GetZrnode(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, ZrCookie_t f_dircookie,
                                  uint32_t f_filetype, uint64_t f_rdev, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                                  uint32_t f_lookupflags, ZrOsNodeCtx_t *f_ctx, const char *f_name);
// The same, storing f_lsn as a new node's journal position.
[[nodiscard]] ZrError_t GetZrnodeLsn(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, ZrCookie_t f_dircookie,
                                     uint32_t f_filetype, uint64_t f_rdev, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                                     uint32_t f_lookupflags, ZrOsNodeCtx_t *f_ctx, const char *f_name,
                                     uint64_t f_lsn);
// Find only. With ZRLK_BUCKETLOCK the bucket lock is taken and released here;
// without it the caller passes f_hashlist write-held, and gets it back still
// held when the result is ZR_ENOENT (or with ZRLK_HOLDONLY when it is 0), and
// released otherwise. 0, ZR_ENOENT, ZR_EGENERIC (dead or stale three times),
// or a lock error.
[[nodiscard]] ZrError_t zrFindZrp(MountInfo_t *f_mi, ZrCookie_t f_cookie, uint32_t f_gen, uint32_t f_flags,
                                  uint32_t *f_reqlockmode, ZrHash_t *f_hashlist, zrnode_t **f_zrpp);
// Find, or create from the manager's attributes (the kernel asks for an inode
// by number). ZR_ENOENT when absent or filtered out by type; ZR_EGENERIC when
// the manager's record contradicts the cached node.
[[nodiscard]] ZrError_t AddZrnode(MountInfo_t *f_mi, ZrCookie_t f_cookie, zrnode_t **f_zrpp, uint32_t *f_lockmode,
                                  uint32_t f_lookupflags);
// Find and lock the node a manager notice is about, waiting once for
// creations from manager attributes that are under way.
[[nodiscard]] ZrError_t FindZrpLockNodeChange(struct _FsmConnection *f_fsmcon, ZrCookie_t f_filecookie,
                                              zrnode_t **f_zrp, uint32_t *f_lockmode);
extern int fnc_none, fnc_worked, fnc_failed, fnc_retries;
// Write-locks the node of f_wantcookie while the caller holds f_firstzrp
// write-locked (*f_firstlock 1); both end up locked, taken in cookie order or
// by try-lock. On failure *f_firstlock tells whether the first is still
// locked and the second is not. 11 same cookie, 2 absent, 28 dead, 21.
[[nodiscard]] ZrError_t zrFindSecondZrp(MountInfo_t *f_mi, zrnode_t *f_firstzrp, int *f_firstlock,
                                        ZrCookie_t f_wantcookie, int *f_secondlock, zrnode_t **f_zrpp);

// Mounts. FindMi: the caller holds FsList.fi_rwlock. FindMiFromFsid takes
// it; f_fsid is big-endian as data-management handles carry it.
MountInfo_t *FindMi(const char *f_fsname);
MountInfo_t *FindMiFromFsid(uint64_t f_fsid);
// 0 while the mount is listed and usable; 5 shutting down; 2 not listed.
[[nodiscard]] ZrError_t SearchMiList(MountInfo_t *f_mi);

// The nodes with the most I/O of a mount (control request); the result is in
// gzr_error (ZR_ESRCH no such mount). Always 0.
[[nodiscard]] ZrError_t GetZrnodeStats(GetZrnodeStats_t *f_stats);

// ---------------------------------------------------------------------------
// Node release (shared/sh_noderele.cpp).
typedef struct _flushbuf FlushBuf_t;
#define ZRRM_RELEASED 0x1u     // the kernel released the file: unbind its inode
#define ZRRM_NOFLUSH 0x2u      // keep the buffers; ask the kernel to drop the inode
// Takes a node out of its bucket's tree (unless it has cached attributes
// and no names) and puts it on the dead list, dead and dying; releases both
// locks; with f_needrele drops one reference. 0 or a lock error.
[[nodiscard]] ZrError_t RemoveZrpEntries(zrnode_t *f_zrp, uint32_t f_flags, NeedLock_t f_hashlock,
                                         NeedLock_t f_rwlock, int f_needrele);
// Puts a node on its bucket's dead list (flags unchanged): 0 or 21.
[[nodiscard]] ZrError_t AddToDeadList(zrnode_t *f_zrp);
// 1 when this call took the node out of the bucket's tree, 0 when it was out.
int ZrnodeSplayRemove(ZrHash_t *hashlist, zrnode_t *zrp);
// Counts a new node (f_count) and schedules a purge when due.
void ActivatePurge(ZrCache_t *f_cachep, MountInfo_t *f_mi, int f_count);
// Daemon entry: whether a pass runs now (f_flags 1 scheduled by
// ActivatePurge, 2 the periodic request of the mount's timer).
void PurgeZrnodePrep(MountInfo_t *f_mi, uint32_t f_flags);
// One purge pass.
void PurgeZrnode(MountInfo_t *f_mi, uint64_t f_flags);
// Takes one node out of the cache for the pass (bucket write-held): its
// cookie goes into the bucket's flush buffer unless a newer node uses it.
[[nodiscard]] ZrError_t PurgeFinishZrp(MountInfo_t *f_mi, zrnode_t *f_zrp, ZrHash_t *f_hashlist,
                                       FlushBuf_t **flushbufp, uint32_t *f_cookiecntp, ListHdr_t *f_deadlistp);
// Frees the nodes a pass collected (through zr_tmplink).
void PruneDead(ListHdr_t *f_list);
// Frees a node that is out of the cache; the caller holds it write-locked.
void FreeZrnode(zrnode_t *f_zrp);
// Final teardown of a node record that is on no list; the caller holds its
// lock for writing. f_osnode: 0 no inode bound, 1 unbind a bound inode, 2
// the final free (also takes over a queued deferred inode release).
void NukeZrNode(zrnode_t *f_zrp, int f_osnode);
// Frees every node of the mount but the root; 6 when some stayed (busy).
// The unmount holds mi_listlock for writing around it, which keeps purge
// passes out.
[[nodiscard]] ZrError_t FlushZrnodes(MountInfo_t *f_mi);
// A marker pair at the head and tail of a bucket LRU list (f_list 1, the
// caller holds the bucket) or of the dirty list (f_list 2: returns with
// mi_dirtylock held, its saved state in *s). 0 or 20.
[[nodiscard]] ZrError_t InitMarkers(MountInfo_t *f_mi, ListHdr_t *f_hdr, zrnode_t **f_markerp, zrnode_t **f_postp,
                                    int f_list, linuxif_irqflags_t *s);
void FreeMarkers(ListHdr_t *f_hdr, zrnode_t *f_marker, zrnode_t *f_post, int f_list);

// The cookie flush of purged nodes (defined by the change-notice code). AddFlushBuf
// adds the node's cookie to the bucket's buffer (bucket write-held), queueing
// a full one and starting another; ForceFlushBuf queues a partly filled
// one; SendFlushBuf (daemon) sends intent and commit; ScanFlushList withdraws
// a cookie that is used again from the bucket's pending buffers.
[[nodiscard]] ZrError_t AddFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t **f_flushbuf,
                                    zrnode_t *f_zrp, uint32_t *f_cookiecnt);
void ForceFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf);
void SendFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf);
void ScanFlushList(ZrHash_t *f_hashlist, ZrCookie_t f_cookie);
