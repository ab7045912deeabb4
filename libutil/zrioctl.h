// The seam between the user-space libraries and the kernel client's
// interfaces (shaped as every user-space seam, see libutil/zrenv.h): the
// control device, and the control requests on files of a mounted file
// system. Every library that talks to the kernel client opens the control
// device, issues its requests and closes it through these three calls, so a
// test can point them at the kernel client's in-process control device and
// a host program at whatever carries its requests.
//
// Requests keep the system's convention: 0 (or a request's own non-negative
// answer) on success, -1 with errno on failure.
#pragma once

// Null members mean the system's: open(2) with close-on-exec, ioctl(2),
// close(2).
struct zr_ioctl_ops_t {
    void *ctx = nullptr;  // handed back to every call; owned by whoever installs the table
    int (*open)(void *ctx, const char *path, int flags) = nullptr;
    int (*ioctl)(void *ctx, int fd, unsigned long request, void *arg) = nullptr;
    int (*close)(void *ctx, int fd) = nullptr;
};

const zr_ioctl_ops_t *ZrIoctlInstall(const zr_ioctl_ops_t *ops);
const zr_ioctl_ops_t *ZrIoctlDefaults(void);

// The calls of the installed table, each handed that table's ctx.
int ZrIoctlOpen(const char *path, int flags);
int ZrIoctl(int fd, unsigned long request, void *arg);
int ZrIoctlClose(int fd);

// The control device of the kernel client (both names lead to it).
#define ZRFSCTL_DEVICE "/dev/zrfsctl"
#define ZRFSCTL_DEVICE0 "/dev/zrfsctl0"
