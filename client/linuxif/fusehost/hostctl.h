// The mount host's socket: programs open the hosted kernel client's control
// device over it, and mount and unmount its file systems (include/zrhostmsg.h). Each connection
// runs on a thread of its own. Every request acts for the process that sent
// it, as the kernel names it on that message (its credentials, checked by
// the kernel when the bytes were sent): its identity from /proc and user
// copies into its memory, whoever connected and whoever else shares the
// connection. The connection's end closes the device as the opener's end
// would.
#pragma once
#include <string>
#include "client/linuxif/linuxif.h"

struct HostCtlServer;

// What the socket's users may hold: anyone may connect (mode 0666), so no
// user takes more than a share of the threads, and a connection that sends
// nothing goes.
struct HostCtlLimits {
    int per_user = 16;          // connections of one user other than root
    int unprivileged = 64;      // of all users other than root together
    int total = 256;            // of everyone, root included
    // A connection without a request for this long is closed, unless it
    // holds a control device root opened (closing it would end the opener's
    // hold on the device). The rest of a request, once begun, must come
    // within the same time.
    int idle_ms = 60000;
};

// Listens on path (a stale socket there is replaced; the directory is made
// when missing); mounts of type `fstype` go to ft and are served through
// FUSE. nullptr with the reason in *why.
HostCtlServer *HostCtlStart(const std::string &path, const linuxif_fs_type_t *ft, const std::string &fstype,
                            std::string *why, const HostCtlLimits &limits = HostCtlLimits{});
// Unmounts what it serves, ends every connection (a request still waiting
// is interrupted as a dying caller's would be), closes the device
// descriptors and the socket. Within a bound: false when a mount's requests
// did not end in time; that mount was then left to the process's end
// (stderr says which), and the client must not be unloaded.
bool HostCtlStop(HostCtlServer *s);
