#include "libutil/zrioctl.h"
#include "libutil/zrseam.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "libutil/zrhostcall.h"

namespace {

bool IsCtlDevice(const char *path)
{
    return path != nullptr && (strcmp(path, ZRFSCTL_DEVICE) == 0 || strcmp(path, ZRFSCTL_DEVICE0) == 0);
}

// Without a kernel control device on this host, the kernel client served by
// the mount host is reached over its socket.
int sys_open(void *, const char *path, int flags)
{
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && IsCtlDevice(path)) {
        int hfd = ZrHostCtlOpen();
        if (hfd >= 0)
            return hfd;
        errno = ENOENT;
    }
    return fd;
}
int sys_ioctl(void *, int fd, unsigned long request, void *arg)
{
    return ZrHostCtlOwns(fd) ? ZrHostCtlIoctl(fd, request, arg) : ::ioctl(fd, request, arg);
}
int sys_close(void *, int fd) { return ZrHostCtlOwns(fd) ? ZrHostCtlClose(fd) : ::close(fd); }

const zr_ioctl_ops_t system_ops = {
    .ctx = nullptr,
    .open = sys_open,
    .ioctl = sys_ioctl,
    .close = sys_close,
};

constinit ZrSeam<zr_ioctl_ops_t> seam{system_ops};

// The member and the ctx it is handed come from one reading of the table.
template <typename M, typename... Args>
int call(M zr_ioctl_ops_t::*member, Args... args)
{
    const zr_ioctl_ops_t *ops = seam.installed();
    return seam.pick(ops, member)(ops != nullptr ? ops->ctx : nullptr, args...);
}

} // namespace

const zr_ioctl_ops_t *ZrIoctlInstall(const zr_ioctl_ops_t *ops) { return seam.install(ops); }
const zr_ioctl_ops_t *ZrIoctlDefaults(void) { return &system_ops; }

int ZrIoctlOpen(const char *path, int flags) { return call(&zr_ioctl_ops_t::open, path, flags); }
int ZrIoctl(int fd, unsigned long request, void *arg) { return call(&zr_ioctl_ops_t::ioctl, fd, request, arg); }
int ZrIoctlClose(int fd) { return call(&zr_ioctl_ops_t::close, fd); }
