// Deferred inode release: the last reference a directory entry drops is
// queued on its mount and released by the mount's "zrfs_dputter" daemon in
// batches, under the mount's node-list lock.
#pragma once
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

// Connection flags of the daemon (under fc_spinlock).
#define FC_DPUTTER_RUNNING 0x200000ull
#define FC_DPUTTER_END 0x1000000ull     // drain the list and end
#define FC_UNMOUNTING FC_TEARDOWN

// Nodes released per hold of mi_listlock.
#define ZRFS_DPUT_BATCH 1024

// The layer's hook for an entry letting go of its inode: a last reference
// is queued while the daemon runs, every other is dropped at once.
void zrfs_dentry_iput(linuxif_dentry *dentry, linuxif_inode *f_inode);
void zrfs_queue_dputter(zrnode_t *zrp, MountInfo_t *mi);
// The daemon's body (queued on mi_dmonq by the mount).
void zrfs_dputter(void *f_mi);
// Tells the daemon to drain and end, and waits for it; also switches the
// connection to the soft retry mode of an unmount.
void zrfs_start_unmount(MountInfo_t *f_mi);
