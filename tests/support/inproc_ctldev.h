// Points the user-space libraries' kernel calls (libutil/zrioctl.h) at the
// kernel client's in-process control device (client/linuxif/linuxif_module.h):
//
//     ScopedInstall<zr_ioctl_ops_t> ctl(ZrIoctlInstall, &inproc_ctldev::ops);
//
// Opens of "/dev/zrfsctl" and "/dev/zrfsctl0" get a control-device
// descriptor; requests and closes on such a descriptor go to the layer, with
// its negative errors turned into -1 and errno as a system call gives them.
// Everything else passes through to the system. The test links the kernel
// client and loads its module (linuxif_module_load).
#pragma once
#include <cerrno>
#include <cstring>
#include "client/linuxif/linuxif_module.h"
#include "libutil/zrioctl.h"

namespace inproc_ctldev {

inline int answer(int r)
{
    if (r >= 0)
        return r;
    errno = -r;
    return -1;
}

inline int open_fn(void *, const char *path, int flags)
{
    if (strcmp(path, ZRFSCTL_DEVICE) == 0 || strcmp(path, ZRFSCTL_DEVICE0) == 0)
        return answer(linuxif_ctldev_open());
    return ZrIoctlDefaults()->open(nullptr, path, flags);
}

inline int ioctl_fn(void *, int fd, unsigned long request, void *arg)
{
    if (!linuxif_ctldev_owns(fd))
        return ZrIoctlDefaults()->ioctl(nullptr, fd, request, arg);
    return answer(linuxif_ctldev_ioctl(fd, static_cast<unsigned int>(request), reinterpret_cast<unsigned long>(arg)));
}

inline int close_fn(void *, int fd)
{
    if (!linuxif_ctldev_owns(fd))
        return ZrIoctlDefaults()->close(nullptr, fd);
    return answer(linuxif_ctldev_close(fd));
}

inline const zr_ioctl_ops_t ops = {nullptr, open_fn, ioctl_fn, close_fn};

} // namespace inproc_ctldev
