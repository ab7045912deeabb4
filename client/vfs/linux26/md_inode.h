// Kernel inodes of nodes: the find-or-create protocol by which the layer
// makes one inode per node, and the attribute copy into an inode.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

// Descriptor passed through linuxif_iget to the callbacks.
#define IGET_COOKIE 0x1u
#define IGET_ZRP 0x2u
typedef struct _igetdesc_t {
    union {
        ZrCookie_t iu_cookie;
        zrnode_t *iu_zrp;
    } i_info;
    uint32_t i_gen;            // 255: any generation
    uint32_t i_flags;          // IGET_*
    uint32_t i_lockmode;       // in: mode wanted; out: with LOCKED_ACCESS when locked
} igetdesc_t;

// Private pointer of an inode between set-up and fill.
#define ZRFS_INODE_MARKER (reinterpret_cast<void *>(uintptr_t{0xffffffff}))

extern int zrfs_compare_races;
extern int zrfs_compare_bad;

// The inode of the descriptor's node or cookie (the key of the kernel's
// inode table is the whole cookie; f_ino, the number, is not used), with
// one reference; created when new. A cookie descriptor finds or makes the
// node from the manager's attributes. NULL when none can be had.
linuxif_inode *zrfs_iget(MountInfo_t *f_mi, uint64_t f_ino, igetdesc_t *f_desc);
// Forgets every cached name of an inode (none: nothing to do).
void zrfs_inode_name_invalidate(linuxif_inode *f_ip);
int zrfs_inode_compare(linuxif_inode *f_ip, void *f_desc);
int zrfs_set_locked_inode(linuxif_inode *f_ip, void *f_desc);
void zrfs_read_inode2(linuxif_inode *f_ip, void *f_desc);
void zrfs_iput(linuxif_inode *f_ip);

// Copies the node's cached attributes into the inode; f_new also installs
// the operations, block size and number of a new inode.
void ZrAttrtoIattr(zrnode_t *f_zrp, linuxif_inode *f_ip, int f_new);
// The kernel's mode type bits of a node type (0 for a type it lacks).
uint32_t md_type_mode_bits(uint8_t f_type);
void ZrSizeToInodeSize(zrnode_t *f_zrp);
