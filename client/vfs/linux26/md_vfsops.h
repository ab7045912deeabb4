// Entry points of the mount, unmount, remount and statfs, and the
// file-system type the kernel interface layer mounts.
#pragma once
#include <cstdint>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrmount.h"

// Set after every successful mount and every unmount.
extern zrfs_mount_change_time_t zrfs_mount_change_time;
extern const linuxif_fs_type_t zrfs_fs_type;

// f_args is the kernel's copy of the mount data (mntargs_t). 0 or a
// negative system error; a failed mount leaves nothing behind.
int zrfs_fill_super(linuxif_super_block *f_sb, void *f_args, int f_silent);
int zrfs_fill_super_bkl(linuxif_super_block *f_sb, void *f_args, int f_silent);
// The layer's release of the super block: a forced unmount.
void zrfs_unmount(linuxif_super_block *f_sb);
// Always the error for "not supported", with *f_flags widened by the
// access controls.
int zrfs_remount(linuxif_super_block *f_sb, int *f_flags, char *f_data);
int zrfs_statvfs(linuxif_super_block *f_sb, linuxif_kstatfs *f_statbuf);
