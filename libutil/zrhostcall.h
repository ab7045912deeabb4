// The programs' side of the mount host's socket (include/zrhostmsg.h): where
// no kernel control device exists, the system's control-device calls of
// libutil/zrioctl.h reach the kernel client served by zrfs_host.
#pragma once
#include <cstddef>

// The socket's path: $QVFS_HOST_SOCKET, else ZRHOST_SOCKET_DEFAULT.
const char *ZrHostSocketPath(void);
// Opens the hosted control device: a descriptor (the connection), or -1
// with errno (ENOENT when no host listens).
int ZrHostCtlOpen(void);
// Non-zero when fd was opened by ZrHostCtlOpen and is not closed yet.
int ZrHostCtlOwns(int fd);
// A request on such a descriptor: its answer, or -1 with errno (EIO when
// the host went away).
int ZrHostCtlIoctl(int fd, unsigned long request, void *arg);
int ZrHostCtlClose(int fd);

// mount(2) and umount(2) of file systems the host serves: 0 or the errno
// (ENOENT when no host listens). data is read in this process's memory by
// the host, as the kernel reads a mount's data.
int ZrHostMount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data);
int ZrHostUmount(const char *target);
// 0 when the host serves a mount at target, else the errno (ENOENT when it
// serves none there, or no host listens): several hosts may share one
// machine's mount table.
int ZrHostServes(const char *target);

// Non-zero when a mount table's file-system type is ours: "zrfs" from the
// kernel, "fuse.qvfs" for a mount the host serves through FUSE.
int ZrHostIsOurFsType(const char *type);
