#include "fsmlib/devaccess.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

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
    nullptr, "/dev", "/sys", sys_config_dir, sys_open, sys_close, sys_ioctl, sys_stat,
    sys_lseek, sys_read, sys_write, sys_list_dir, sys_hostid,
};

// Process-wide by design: the devices of a host are one per process.
const devaccess_ops_t *current_ops = &system_ops;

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

const devaccess_ops_t *DevAccess(void) { return current_ops; }
const devaccess_ops_t *DevAccessSystem(void) { return &system_ops; }

const devaccess_ops_t *SetDevAccess(const devaccess_ops_t *ops)
{
    const devaccess_ops_t *old = current_ops;
    current_ops = ops != nullptr ? ops : &system_ops;
    return old;
}

int dev_path(char *out, size_t outlen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = root_path(out, outlen, current_ops->dev_root, fmt, ap);
    va_end(ap);
    return rc;
}

int sys_path(char *out, size_t outlen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = root_path(out, outlen, current_ops->sys_root, fmt, ap);
    va_end(ap);
    return rc;
}

const char *dev_config_dir(void)
{
    if (current_ops->config_dir != nullptr)
        return current_ops->config_dir(current_ops->ctx);
    return GetZrfsConfigDir();
}

ssize_t dev_read_file(const char *path, char *buf, size_t buflen)
{
    if (buflen == 0) {
        errno = EINVAL;
        return -1;
    }
    const devaccess_ops_t *ops = current_ops;
    int fd = ops->open(ops->ctx, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < buflen - 1) {
        ssize_t n = ops->read(ops->ctx, fd, buf + got, buflen - 1 - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ops->close(ops->ctx, fd);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    ops->close(ops->ctx, fd);
    buf[got] = '\0';
    return (ssize_t)got;
}
