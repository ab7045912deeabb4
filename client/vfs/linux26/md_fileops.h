// The file operations of a mounted file system as the layer calls them:
// thin adapters over the portable open, close, read/write, flush and
// control calls. Each returns 0 (or a byte count) or a negative errno.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"

int zrfs_open(linuxif_inode *f_ip, int f_mode);
int zrfs_close(linuxif_inode *f_ip, int f_mode, int f_exiting);
long zrfs_read(linuxif_inode *f_ip, int f_space, int f_fflags, int f_ioflags, const linuxif_iovec_t *f_iov,
               int f_iovcnt, uint64_t *f_offset);
long zrfs_write(linuxif_inode *f_ip, int f_space, int f_fflags, int f_ioflags, const linuxif_iovec_t *f_iov,
                int f_iovcnt, uint64_t *f_offset);
int zrfs_rwpages(linuxif_inode *f_ip, linuxif_page **f_pages, int f_count, int f_direction);
int zrfs_flush(linuxif_inode *f_ip);
int zrfs_fsync(linuxif_file *f_file, linuxif_dentry *f_dentry, int f_datasync);
int zrfs_data_sync(linuxif_inode *f_ip);
int zrfs_ioctl(linuxif_inode *f_ip, linuxif_file *f_file, unsigned int f_cmd, unsigned long f_arg);
int zrfs_readdir(linuxif_inode *f_dir, void *f_dirctx, linuxif_filldir_t f_fill, int64_t *f_offset, int f_flags);
int zrfs_fallocate(linuxif_inode *f_ip, int f_keepsize, uint64_t f_offset, uint64_t f_length);
int zrfs_flock(linuxif_inode *f_ip, int f_cmd, linuxif_file_lock *f_lock);
int zrfs_prefetch_executable(linuxif_inode *f_ip);

// Page transfers of one call: runs of consecutive pages, each through
// rwzrp; the first error of any run.
[[nodiscard]] ZrError_t ZrRwPages(zrnode_t *f_zrp, linuxif_page **f_pages, int f_count, int f_direction,
                                  ZrCred_t *f_credp, int *f_filelocked);
[[nodiscard]] ZrError_t ZrRwPagedIO(zrnode_t *f_zrp, zr_uio_t *f_uio, uint64_t f_length, uint64_t f_offset,
                                    int f_direction, ZrCred_t *f_credp, int *f_filelocked);

// ---------------------------------------------------------------------------
// Callees owned by other parts of the client (the per-file request
// dispatcher is client/vfs/extapi.h's).
[[nodiscard]] ZrError_t ZrShFcntl(zrnode_t *f_zrp, unsigned int f_cmd, unsigned long f_arg, linuxif_file *f_file,
                                  ZrCred_t *f_credp);
// Record locks (client/vfs/shared/sh_flock.cpp): f_cmd 5 test, 6 set or
// unlock, 7 set and wait or unlock; f_offset and f_owner are only traced.
[[nodiscard]] ZrError_t ZrShFlockOp(linuxif_file_lock *f_lock, zrnode_t *f_zrp, int f_cmd, int f_offset,
                                    uint64_t f_owner);
[[nodiscard]] ZrError_t prefetch_file(zrnode_t *f_zrp, struct _ZrCred *f_credp);
