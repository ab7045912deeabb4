// The attribute cache of a node: merging manager records by sequence number
// and valid mask, deciding when cached attributes may be used, repairing a
// node after a reconnect, the mount's dirty-node list with the set-attribute
// flush, the per-mount sync pass and its thread "zrfs_sync", and local time
// stamps. Also the checks a node operation makes before it uses a node, the
// manager descriptor applied to a new node, the bulk-created node list and
// small node helpers.
//
// Coherence: the manager stamps every record with seqno; a node keeps the
// newest stamp it took for attributes (zr_attr_seqno) and for the size
// (zr_size_seqno) and never takes an older one. A local change sets a dirty
// bit and stays the node's value until a set-attribute request succeeds. A
// node whose zr_rgen differs from the connection's fc_rgen was not checked
// since the last reconnect and is resynchronised before use.
//
// Lock order here: bucket lock, node lock (zr_rwlock), mi_dirtylock, node
// spin lock; fc_spinlock and mi_spinlock are leaves. The dirty-list walk
// holds mi_dirtylock only between nodes, never across a manager request.
#pragma once
#include "client/vfs/zrxattr.h"
#include <cstdint>
#include "client/net/fsmvnops.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"
#include "include/zrvoprec.h"

struct _ZrCred;

// Valid mask of a manager record (f_valid_mask): the fields it carries.
#define VM_MODE 0x1u
#define VM_UID 0x2u
#define VM_GID 0x4u
#define VM_SIZE 0x8u
#define VM_ATIME 0x10u
#define VM_MTIME 0x20u
#define VM_CTIME 0x40u              // and the creation time
#define VM_BLOCKS 0x80u
#define VM_NCHILDREN 0x100u         // and the subdirectory count
#define VM_EVENTS 0x200u
#define VM_OWNERRESET 0x400u        // owner id reset, names purged
#define VM_EXTENTS 0x800u           // extents released when the flush flags ask
#define VM_SDKEY 0x1000u
#define VM_XFLAGS 0x2000u           // flags, and the extended attributes are stale
#define VM_GROWONLY 0x4000u         // the size may only grow
#define VM_FLAGS 0x8000u
#define VM_ALL 0xbbffu              // a complete record

// Flush flags (FlushAttrs f_flags; UpdateAttrs f_flush).
#define FL_ATIME 0x2u
#define FL_MTIME 0x4u
#define FL_CTIME 0x8u
#define FL_RELEXTENTS 0x10u         // UpdateAttrs: release every extent
#define FL_SIZE 0x40u
#define FL_EVENTS 0x80u
#define FL_ALL 0xceu
#define FL_NOTICE 0x8000u           // UpdateAttrs: the record came with a manager notice
#define FL_SETATTR_1000 0x10000u    // set request bit 0x1000

// Pend flags of the attribute check: the caller cannot wait (18 instead of
// asking the manager); the unmount path, which trusts the root node's clean
// cached attributes across a reconnect. Neither goes to the manager.
#define FSM_NOWAIT 0x800u
#define FSM_UNMOUNTING 0x10000u

// ZrSyncAttr flags: 0x2 a shutdown pass (the sync thread's doall pass and
// unmount); callers with none of 0x203 do not wait for a running pass.
#define SYNC_SHUTDOWN 0x2u
#define SYNC_WAIT_MASK 0x203u

// UpdateTimestamps f_what (ZR_AT_* of zrsupport.h) plus:
#define ZR_AT_ATIME_LOCAL 0x40000000ull

// Merges a manager record into the node (node lock held). 0; ZR_ENOENT the
// file is gone (nchildren 0); ZR_ESTALE the record was older than the cache.
[[nodiscard]] ZrError_t UpdateAttrs(zrnode_t *f_zrp, const VopGetattrV4D_t *f_srvrattr, uint32_t f_flush,
                                    int f_fsm_notification, uint16_t f_valid_mask, int f_mark_stale);
// Resynchronises the node with the manager (write-locked by the caller).
[[nodiscard]] ZrError_t FixStaleAttrs(zrnode_t *f_zrp, struct _ZrCred *f_credp, int f_pendflags);
// Makes sure the cached attributes may be used; may upgrade the node lock
// (*f_filelocked tells whether the caller still holds it). 18 when the
// caller cannot wait (FSM_NOWAIT) and the manager must be asked.
[[nodiscard]] ZrError_t CheckZrattrCached(zrnode_t *f_zrp, struct _ZrCred *f_credp, int f_pendflags,
                                          int *f_filelocked);
// Gives up on a node the manager no longer knows (node write-locked).
void MakeZrpStale(zrnode_t *f_zrp, int *f_filelocked);
// 1 when the cached extents agree with the manager's reply, else 0.
int CheckStaleExtents(zrnode_t *f_zrp, uint64_t f_frblock, const VopGetResyncAttrV2D_t *vattrp);

// The dirty-node list: a listed node holds one reference.
void QueueDirty(zrnode_t *f_zrp);
void DequeueDirty(zrnode_t *f_zrp, int f_caller_locked);
void DetermineDirty(zrnode_t *f_zrp);
// Sends the dirty attributes that are due (node write-locked); f_flags
// carries FSM_PENDOK or FSM_NOPEND. On failure the dirty bits stay.
[[nodiscard]] ZrError_t FlushAttrs(zrnode_t *f_zrp, uint32_t f_flags);
// The current time as the attributes keep it.
tmspec_t ZrNowTmspec(void);
[[nodiscard]] ZrError_t GetFsmSize(zrnode_t *f_zrp);

// One sync pass of the mount; the per-mount sync thread (a long daemon
// request: it ends, setting FC_SYNC_DONE and signalling mi_bcsyncdone, once
// the connection is shut down or mi_bcsyncdone is signalled).
[[nodiscard]] ZrError_t ZrSyncAttr(MountInfo_t *f_mi, uint32_t f_flags);
void ZrSyncAttrThread(MountInfo_t *f_mi);
// Counters of the sync thread: waits that ended otherwise than by time-out
// or wake-up.
extern int zrsync_interrupts;
[[nodiscard]] ZrError_t FlushAsync(zrnode_t *f_zrp, int f_skip_after_cleared, int *f_started);
// 1 when the connection is shut down for this caller.
int FsmShutdown(FsmConnection_t *fsmcon, uint32_t f_flags);

// Local time and name updates (node lock held): 1 when anything changed.
int UpdateTimestamps(zrnode_t *f_zrp, uint64_t f_what);
void UpdateBufMtime(zrnode_t *f_zrp, tmspec_t new_mtime);
void UpdateNameSpace(zrnode_t *f_zrp, uint64_t f_parent, const char *f_newname);
[[nodiscard]] ZrError_t MdSyncAttr(MountInfo_t *f_mi, zrnode_t *f_zrp);

// ---------------------------------------------------------------------------
// Node validation.

// Applies a manager descriptor to a node the caller holds locked. 2 for a
// dead or dying node.
[[nodiscard]] ZrError_t ValidateFsmDesc(zrnode_t *f_zrp, FsmDesc_t *f_srvrattr, struct _ZrCred *f_credp,
                                        int f_attr_stale, int *f_filelocked);
// Upkeep of the bulk-created nodes; always 0.
[[nodiscard]] ZrError_t ZrScanBulkList(MountInfo_t *f_mi, int f_flushbufs, int f_shutdown);
typedef enum { BLK_FSIZE = 0, BYTE_FSIZE = 1 } FileSizeType_t;
void GetCurSize(zrnode_t *f_zrp, int64_t *f_len, FileSizeType_t f_fsizetype);
// Splay compare of trees of nodes keyed by node number.
int ZrnodeDmapiCompare(uint64_t f_key, uint64_t f_treekey, void *f_info);

// Closes a file the manager no longer knows (node held, not locked): its
// byte-range locks and opens go locally, the node is made stale.
void ZrCloseHard(zrnode_t *f_zrp);

// ---------------------------------------------------------------------------
// Callees defined by the data path, directory cache, name cache, extended
// attributes and client quotas.
void ConvertAllRsvdExtents(zrnode_t *f_zrp);
[[nodiscard]] ZrError_t zrFlushBufs(zrnode_t *f_zrp, int f_flags);
[[nodiscard]] ZrError_t zrFlushBufsRange(zrnode_t *f_zrp, int f_flags, uint64_t f_a, uint64_t f_b, int f_c,
                                         int *f_started);
void zrRemoveBufs(zrnode_t *f_zrp, int f_flag);
uint64_t get_bip_seqno(MountInfo_t *f_mi);
void zrdir_inval_cache(zrnode_t *f_zrdp, int f_check_zrp);
void _ZrNcPurge(zrnode_t *f_zrp, int f_locked);
