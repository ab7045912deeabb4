// Weak stand-ins for the file entry points, until they are built: each
// answers "not implemented".
#include "client/vfs/linux26/md_vnops.h"

// Lets the operation table link when no strong file entry points are present: the weak functions
// ignore their arguments and answer -LINUXIF_ENOSYS. A strong definition of the same name, such as
// those in md_fileops.cpp, takes the weak one's place at link time. Parameter lists must stay the
// same on both sides, since a changed one gives a different C++ symbol that replaces nothing.
__attribute__((weak)) int zrfs_open(linuxif_inode *, int) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_close(linuxif_inode *, int, int) { return -LINUXIF_ENOSYS; }
// The errno shares the long return with the byte count, so a caller tells them apart by sign.
__attribute__((weak)) long zrfs_read(linuxif_inode *, int, int, int, const linuxif_iovec_t *, int, uint64_t *)
{
    return -LINUXIF_ENOSYS;
}
__attribute__((weak)) long zrfs_write(linuxif_inode *, int, int, int, const linuxif_iovec_t *, int, uint64_t *)
{
    return -LINUXIF_ENOSYS;
}
__attribute__((weak)) int zrfs_rwpages(linuxif_inode *, linuxif_page **, int, int) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_flush(linuxif_inode *) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_fsync(linuxif_file *, linuxif_dentry *, int) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_data_sync(linuxif_inode *) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_ioctl(linuxif_inode *, linuxif_file *, unsigned int, unsigned long)
{
    return -LINUXIF_ENOSYS;
}
__attribute__((weak)) int zrfs_readdir(linuxif_inode *, void *, linuxif_filldir_t, int64_t *, int)
{
    return -LINUXIF_ENOSYS;
}
__attribute__((weak)) int zrfs_fallocate(linuxif_inode *, int, uint64_t, uint64_t) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_flock(linuxif_inode *, int, linuxif_file_lock *) { return -LINUXIF_ENOSYS; }
__attribute__((weak)) int zrfs_prefetch_executable(linuxif_inode *) { return -LINUXIF_ENOSYS; }
