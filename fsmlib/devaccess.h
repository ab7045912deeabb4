// The one seam between the volume and disk library and the devices it
// identifies (shaped as every user-space seam, see libutil/zrenv.h). Every
// open, ioctl, sysfs read and directory scan of this library goes through
// the dev_* calls below, and every /dev, /sys and configuration-directory
// path is built from the roots, so tests can swap in a fake SCSI target or
// point the roots at a scratch tree.
#pragma once
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Null members mean the system's.
struct devaccess_ops_t {
    void *ctx = nullptr;  // handed back to every call; owned by whoever installs the table

    // Roots of the device tree, of sysfs and of the configuration directory.
    const char *dev_root = nullptr;                  // "/dev"
    const char *sys_root = nullptr;                  // "/sys"
    const char *(*config_dir)(void *ctx) = nullptr;  // the installation's configuration directory

    // System calls: same results and errno convention as the calls they stand for.
    int (*open)(void *ctx, const char *path, int flags) = nullptr;
    int (*close)(void *ctx, int fd) = nullptr;
    int (*ioctl)(void *ctx, int fd, unsigned long request, void *arg) = nullptr;
    int (*stat)(void *ctx, const char *path, struct stat *st) = nullptr;
    // The status of an open descriptor: what a path names can change
    // between a stat and the open, what was opened cannot.
    int (*fstat)(void *ctx, int fd, struct stat *st) = nullptr;
    off_t (*lseek)(void *ctx, int fd, off_t offset, int whence) = nullptr;
    ssize_t (*read)(void *ctx, int fd, void *buf, size_t count) = nullptr;
    ssize_t (*write)(void *ctx, int fd, const void *buf, size_t count) = nullptr;
    // Calls fn for every entry name of the directory (including "." and "..")
    // until fn returns non-zero; 0, or -1 with errno when it cannot be read.
    int (*list_dir)(void *ctx, const char *path, int (*fn)(void *arg, const char *name), void *arg) = nullptr;
    long (*hostid)(void *ctx) = nullptr;
};

const devaccess_ops_t *DevAccessInstall(const devaccess_ops_t *ops);
const devaccess_ops_t *DevAccessDefaults(void);

// The calls of the installed table, each handed that table's ctx.
int dev_open(const char *path, int flags);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void *arg);
int dev_stat(const char *path, struct stat *st);
int dev_fstat(int fd, struct stat *st);
off_t dev_lseek(int fd, off_t offset, int whence);
ssize_t dev_read(int fd, void *buf, size_t count);
ssize_t dev_write(int fd, const void *buf, size_t count);
int dev_list_dir(const char *path, int (*fn)(void *arg, const char *name), void *arg);
long dev_hostid(void);
const char *dev_root_dir(void);

// Path helpers under the roots; they return 0, or -1 when the result would not fit.
int dev_path(char *out, size_t outlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int sys_path(char *out, size_t outlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const char *dev_config_dir(void);

// Reads at most buflen - 1 bytes of a file through the seam and terminates
// them; the number of bytes read, or -1 with errno.
ssize_t dev_read_file(const char *path, char *buf, size_t buflen);
