#include "fsmlib/devaccess.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrseam.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

const char *sys_config_dir(void *) { return GetZrfsConfigDir(); }
int sys_open(void *, const char *path, int flags) { return ::open(path, flags); }
int sys_close(void *, int fd) { return ::close(fd); }
int sys_ioctl(void *, int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int sys_stat(void *, const char *path, struct stat *st) { return ::stat(path, st); }
int sys_fstat(void *, int fd, struct stat *st) { return ::fstat(fd, st); }
off_t sys_lseek(void *, int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t sys_read(void *, int fd, void *buf, size_t count) { return ::read(fd, buf, count); }
ssize_t sys_write(void *, int fd, const void *buf, size_t count) { return ::write(fd, buf, count); }
long sys_hostid(void *) { return gethostid(); }

int sys_list_dir(void *, const char *path, int (*fn)(void *, const char *), void *arg)
{
    DIR *d = opendir(path);
    if (d == nullptr)
        return -1;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (fn(arg, de->d_name) != 0)
            break;
    }
    closedir(d);
    return 0;
}

const devaccess_ops_t system_ops = {
    .ctx = nullptr,
    .dev_root = "/dev",
    .sys_root = "/sys",
    .config_dir = sys_config_dir,
    .open = sys_open,
    .close = sys_close,
    .ioctl = sys_ioctl,
    .stat = sys_stat,
    .fstat = sys_fstat,
    .lseek = sys_lseek,
    .read = sys_read,
    .write = sys_write,
    .list_dir = sys_list_dir,
    .hostid = sys_hostid,
};

// Process-wide by design: the devices of a host are one per process.
constinit ZrSeam<devaccess_ops_t> seam{system_ops};

// Reads the installed table once, so the member and the ctx it is handed
// come from the same table.
template <typename M, typename... Args>
auto call(M devaccess_ops_t::*member, Args... args)
{
    const devaccess_ops_t *ops = seam.installed();
    return seam.pick(ops, member)(ops != nullptr ? ops->ctx : nullptr, args...);
}

int root_path(char *out, size_t outlen, const char *root, const char *fmt, va_list ap)
{
    int n = ZrSnprintf(out, outlen, "%s", root);
    if (n < 0 || (size_t)n >= outlen)
        return -1;
    int m = ZrVsnprintf(out + n, outlen - n, fmt, ap);
    if (m < 0 || (size_t)m >= outlen - n)
        return -1;
    return 0;
}

}  // namespace

const devaccess_ops_t *DevAccessInstall(const devaccess_ops_t *ops) { return seam.install(ops); }
const devaccess_ops_t *DevAccessDefaults(void) { return &system_ops; }

int dev_open(const char *path, int flags) { return call(&devaccess_ops_t::open, path, flags); }
int dev_close(int fd) { return call(&devaccess_ops_t::close, fd); }
int dev_ioctl(int fd, unsigned long request, void *arg) { return call(&devaccess_ops_t::ioctl, fd, request, arg); }
int dev_stat(const char *path, struct stat *st) { return call(&devaccess_ops_t::stat, path, st); }
int dev_fstat(int fd, struct stat *st) { return call(&devaccess_ops_t::fstat, fd, st); }
off_t dev_lseek(int fd, off_t offset, int whence) { return call(&devaccess_ops_t::lseek, fd, offset, whence); }
ssize_t dev_read(int fd, void *buf, size_t count) { return call(&devaccess_ops_t::read, fd, buf, count); }
ssize_t dev_write(int fd, const void *buf, size_t count) { return call(&devaccess_ops_t::write, fd, buf, count); }
int dev_list_dir(const char *path, int (*fn)(void *, const char *), void *arg)
{
    return call(&devaccess_ops_t::list_dir, path, fn, arg);
}
long dev_hostid(void) { return call(&devaccess_ops_t::hostid); }
const char *dev_config_dir(void) { return call(&devaccess_ops_t::config_dir); }
const char *dev_root_dir(void) { return seam.get(&devaccess_ops_t::dev_root); }

int dev_path(char *out, size_t outlen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = root_path(out, outlen, seam.get(&devaccess_ops_t::dev_root), fmt, ap);
    va_end(ap);
    return rc;
}

int sys_path(char *out, size_t outlen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = root_path(out, outlen, seam.get(&devaccess_ops_t::sys_root), fmt, ap);
    va_end(ap);
    return rc;
}

ssize_t dev_read_file(const char *path, char *buf, size_t buflen)
{
    if (buflen == 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = dev_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < buflen - 1) {
        ssize_t n = dev_read(fd, buf + got, buflen - 1 - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            dev_close(fd);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    dev_close(fd);
    buf[got] = '\0';
    return (ssize_t)got;
}
