// Entry points of inodes and directory entries as the kernel interface
// layer calls them: name operations, permission and attribute calls, the
// life cycle of inodes and entries, handles for exports, and the tables the
// file-system type registers.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

// Credential words of the entry points: the caller's identity, or a
// pre-verified kernel caller (parent lookups of exports).
#define ZRFS_CRED_CALLER 0x5a5a
#define ZRFS_CRED_KERNEL 0x6a6a

// The node of an inode of this file system, or none (no node, set-up in
// progress, or a node that is not valid).
zrnode_t *zrfs_node_of(linuxif_inode *f_ip);

// A directory read is in progress on the node (zr_flags2).
#define ZR_DIR_READING 0x400000u
// Directory stamp of a negative entry: the directory's modification time
// folded with its generation.
uint32_t zrfs_dir_stamp(zrnode_t *f_zrdp);

// Name operations (0 or a negative errno; lookup: an entry, none, or an
// error pointer; readlink: a count).
linuxif_dentry *zrfs_lookup(linuxif_inode *f_dir, linuxif_dentry *f_dentry, const char *f_name, int f_namelen);
int zrfs_create(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode, int f_amode, int f_excl, int f_trunc);
int zrfs_mknod(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode, uint64_t f_dev);
int zrfs_mkdir(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode);
int zrfs_symlink(linuxif_inode *f_dir, linuxif_dentry *f_dentry, const char *f_target);
int zrfs_link(linuxif_dentry *f_source, linuxif_inode *f_dir, linuxif_dentry *f_dentry);
int zrfs_rename(linuxif_inode *f_sdir, linuxif_dentry *f_sdentry, linuxif_inode *f_tdir, linuxif_dentry *f_tdentry);
int zrfs_rmdir(linuxif_inode *f_dir, linuxif_dentry *f_dentry);
int zrfs_remove(linuxif_inode *f_dir, linuxif_dentry *f_dentry);
int zrfs_access(linuxif_inode *f_ip, int f_mask);
int zrfs_setattr(linuxif_dentry *f_dentry, linuxif_iattr_t *f_attr);
int zrfs_getattr(void *f_mnt, linuxif_dentry *f_dentry, linuxif_kstat_t *f_stat);
// f_buf has room for 352 bytes; it receives at most 351 and a NUL.
int zrfs_followlink(linuxif_dentry *f_dentry, char *f_buf);
int zrfs_readlink(linuxif_dentry *f_dentry, char *f_ubuf, int f_buflen);

// Life cycle.
int zrfs_revalidate(linuxif_inode *f_ip);
int zrfs_dentry_revalidate(linuxif_dentry *f_dentry, int f_invalid);
int zrfs_dentry_delete(linuxif_dentry *f_dentry, void *f_node, void *f_fsdata);
void zrfs_put_inode(linuxif_inode *f_ip);
void zrfs_delete_inode(linuxif_inode *f_ip);
void linuxif_iput(linuxif_inode *f_ip);

// Export handles.
int zrfs_encode_inode(linuxif_inode *f_ip, uint32_t *f_words);
uint32_t zrfs_inode_generation(linuxif_inode *f_ip);
uint64_t zrfs_epoch(zrnode_t *f_zrp);
uint64_t zrfs_inode_epoch(linuxif_inode *f_ip);
linuxif_dentry *zrfs_decode_fh(linuxif_super_block *f_sb, uint32_t *f_fh, int f_len, int f_type,
                               linuxif_acceptable_t f_acceptable, void *f_context);
linuxif_dentry *zrfs_get_dentry(linuxif_super_block *f_sb, void *f_words);
// f_epoch, f_gen: none when not to be checked.
linuxif_dentry *zrfs_get_dentry_verf(linuxif_super_block *f_sb, void *f_words, const uint64_t *f_epoch,
                                     const uint32_t *f_gen);
linuxif_dentry *zrfs_get_parent(linuxif_dentry *f_child);
int zrfs_get_name(linuxif_dentry *f_parent, char *f_name, linuxif_dentry *f_child);
int zrfs_filldir_one(void *f_buf, const char *f_name, int f_len, int64_t f_offset, uint64_t f_ino, unsigned f_type);

// Hooks.
char *zrfs_get_optbuf(linuxif_super_block *f_sb);
void zrfs_alloc_ip_traces(void);
void zrfs_free_ip_traces(int f_count);

// The tables registered with the file-system type.
extern const linuxif_inode_ops_t zrfs_inode_ops;
extern const linuxif_file_ops_t zrfs_file_ops;
extern const linuxif_dentry_ops_t zrfs_dentry_ops;
extern const linuxif_export_ops_t zrfs_export_ops;
extern const linuxif_fs_ops_t zrfs_fs_ops;

// The file entry points are declared in md_fileops.h.
