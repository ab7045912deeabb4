// The operation tables the file-system type registers with the kernel
// interface layer.
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrxattr.h"

// Collects the entry points into constant tables, with zrfs_fs_ops at the root pointing to the
// others. The initialisers go by position, so their order must follow the members of the layer's
// structures.
const linuxif_inode_ops_t zrfs_inode_ops = {
    zrfs_lookup, zrfs_create, zrfs_mknod,  zrfs_mkdir,   zrfs_symlink, zrfs_link,       zrfs_rename,
    zrfs_rmdir,  zrfs_remove, zrfs_access, zrfs_setattr, zrfs_getattr, zrfs_followlink, zrfs_readlink,
};

// zrfs_flush and zrfs_data_sync have the same signature, so swapping them would compile without
// complaint and misroute calls.
const linuxif_file_ops_t zrfs_file_ops = {
    zrfs_open,  zrfs_close, zrfs_read,    zrfs_write,   zrfs_rwpages, zrfs_flush,
    zrfs_fsync, zrfs_data_sync, zrfs_ioctl, zrfs_readdir, zrfs_fallocate, zrfs_flock,
    zrfs_prefetch_executable,
};

const linuxif_dentry_ops_t zrfs_dentry_ops = {zrfs_dentry_revalidate, zrfs_dentry_delete};

const linuxif_export_ops_t zrfs_export_ops = {
    zrfs_encode_inode, zrfs_inode_generation, zrfs_inode_epoch, zrfs_decode_fh,
    zrfs_get_dentry,   zrfs_get_parent,       zrfs_get_name,
};

const linuxif_fs_ops_t zrfs_fs_ops = {&zrfs_inode_ops, &zrfs_file_ops, &zrfs_dentry_ops, &zrfs_export_ops,
                                      zrfs_statvfs, &zrfs_xattr_ops};
