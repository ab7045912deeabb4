// Platform node glue: binding a node to its kernel inode, detaching it,
// making an idle node inactive, page-cache flushes, the inode mutex and the
// block devices of disk paths.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

typedef struct ZrOsNodeCtx ZrOsNodeCtx_t;

// Binds the node's inode and returns the node write-locked, holding one
// reference for the inode. 2 no usable inode, 7 the inode belongs to another
// node (rescan), or the lock's error.
[[nodiscard]] ZrError_t MdAllocOsNode(zrnode_t *f_zrp, ZrOsNodeCtx_t *f_ctx);
// Takes an inode reference for the node and locks the node as *f_lockmode
// asks (LOCKED_ACCESS set on return). 2 when the kernel has no usable inode
// for it; on failure no inode reference remains.
[[nodiscard]] ZrError_t MdVerifyOsNode(zrnode_t *f_zrp, uint32_t *f_lockmode);
void MdRelOsNode(zrnode_t *zrp);
// Detaches the inode from the node once; drops the inode's node reference.
void MdRemoveOsNode(zrnode_t *f_zrp);
[[nodiscard]] ZrError_t MdRemove(zrnode_t *f_zrp, zrnode_t *f_curdvp, const char *f_namebuf);
// Entered and left with zr_spinlock held (*s its saved state): 0 when the
// kernel let go of the inode, 6 busy, 11 no inode.
[[nodiscard]] ZrError_t MdTryInactive(zrnode_t *zrp, linuxif_irqflags_t *s, ZrHash_t *hashlist);
// Writes back the inode's dirty pages (and with f_inval drops them). The
// caller holds the node lock (for writing when f_rw is 2); it is released
// around the flush and held again on return unless an error is returned.
[[nodiscard]] ZrError_t MdFlushRemoveBufs(zrnode_t *f_zrp, int f_rw, int f_inval);
[[nodiscard]] ZrError_t MdRemoveBufs(zrnode_t *zrp);
[[nodiscard]] ZrError_t MdFlushBufs(zrnode_t *zrp);
// 6 while the node is used by more than its inode, open locally or at the
// manager; else 0.
[[nodiscard]] ZrError_t MdFlushNodes(MountInfo_t *f_mi, zrnode_t *f_zrp, ZrHash_t *f_hashlist);
void MdLockFile(zrnode_t *f_zrp);
void MdUnlockFile(zrnode_t *f_zrp);
void MdLockDir(zrnode_t *f_zrp);
void MdUnlockDir(zrnode_t *f_zrp);

// Block devices of disk paths.
[[nodiscard]] ZrError_t MdOpenOnePath(DiskPath_t *f_path, MountInfo_t *f_mi);
int MdClosePath(DiskPath_t *f_path);

// Entry points: wait for a running page-cache invalidation, raise
// data-management events of a range, whether a mount is managed.
int zrfs_wait_inval(linuxif_inode *inode);
int zrfs_send_event(linuxif_inode *inode, int rw, uint64_t start, uint64_t end);
int zrfs_managed(linuxif_dentry *dentry);

// I/O ownership of a node (the data path's): whether the calling thread owns
// the node's I/O, and taking it away and back around page-cache flushes.
int CheckOwner(zrnode_t *zrp);
void ClearOwner(zrnode_t *zrp);
void SaveOwner(zrnode_t *zrp);
// Frees the owner entries of a node being destroyed.
void FreeOwners(zrnode_t *zrp);
// Raises the data-management read or write events of a range.
[[nodiscard]] ZrError_t rwzrp_events(MountInfo_t *mi, zrnode_t *zrp, int write, uint64_t start, uint64_t end,
                                     int *filelocked, struct _ZrCred *cred);
