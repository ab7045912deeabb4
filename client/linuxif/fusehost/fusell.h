// Serves a mounted super block of the layer at a mount point of this host
// through FUSE: each operation the kernel sends becomes the layer's host
// call of the same meaning, run as the process that made it.
#pragma once
#include <sys/types.h>
#include <functional>
#include <string>
#include "client/linuxif/linuxif.h"

struct HostFuse;

// Mounts (with allow_other, the client making its own permission checks)
// and starts serving on threads of its own. When the mount is taken away
// from outside (umount of the mount point), `gone` is called on a serving
// thread, which must not unmount there. nullptr with the reason.
HostFuse *HostFuseMount(linuxif_super_block *sb, const std::string &mountpoint, const std::string &fsname,
                        std::function<void()> gone, std::string *why);
// Unmounts, stops serving and gives back every inode reference the kernel
// still held through it; files still open there are closed (stderr says how
// many). Within a bound: false when requests still run in the client after
// it; h then stays, and a later call tries again.
bool HostFuseUnmount(HostFuse *h);
// The inode that FUSE node id `nodeid` names on the served mount whose
// device number is `dev`, with one reference taken. nullptr with *ours
// false when no mount served here has that device, with *ours true when the
// node is not one the kernel holds through this mount (only what the
// kernel was given is ever taken back from it).
linuxif_inode *HostFuseGrabNode(dev_t dev, uint64_t nodeid, bool *ours);
