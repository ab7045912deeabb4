// The one seam between the volume and disk library and the devices it
// identifies. Every open, ioctl, sysfs read and directory scan of this
// library goes through the installed table, and every /dev, /sys and
// configuration-directory path is built from its roots, so tests can swap
// in a fake SCSI target or point the roots at a scratch tree.
#pragma once
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

struct devaccess_ops_t {
    void *ctx;  // handed back to every call; owned by whoever installs the table

    // Roots of the device tree, of sysfs and of the configuration directory.
    // A null config_dir means the installation's configuration directory.
    const char *dev_root;                 // "/dev"
    const char *sys_root;                 // "/sys"
    const char *(*config_dir)(void *ctx);

    // System calls: same results and errno convention as the calls they stand for.
    int (*open)(void *ctx, const char *path, int flags);
    int (*close)(void *ctx, int fd);
    int (*ioctl)(void *ctx, int fd, unsigned long request, void *arg);
    int (*stat)(void *ctx, const char *path, struct stat *st);
    off_t (*lseek)(void *ctx, int fd, off_t offset, int whence);
    ssize_t (*read)(void *ctx, int fd, void *buf, size_t count);
    ssize_t (*write)(void *ctx, int fd, const void *buf, size_t count);
    // Calls fn for every entry name of the directory (including "." and "..")
    // until fn returns non-zero; 0, or -1 with errno when it cannot be read.
    int (*list_dir)(void *ctx, const char *path, int (*fn)(void *arg, const char *name), void *arg);
    long (*hostid)(void *ctx);
};

// The table in force: the system's own calls unless a test installed another.
const devaccess_ops_t *DevAccess(void);
// Installs ops (nullptr restores the system table); returns the previous one.
// The table is read on every call, so it must outlive its installation.
const devaccess_ops_t *SetDevAccess(const devaccess_ops_t *ops);
// The system table, for fakes that pass some calls through.
const devaccess_ops_t *DevAccessSystem(void);

// Path helpers under the roots; they return 0, or -1 when the result would not fit.
int dev_path(char *out, size_t outlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int sys_path(char *out, size_t outlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const char *dev_config_dir(void);

// Reads at most buflen - 1 bytes of a file through the seam and terminates
// them; the number of bytes read, or -1 with errno.
ssize_t dev_read_file(const char *path, char *buf, size_t buflen);
