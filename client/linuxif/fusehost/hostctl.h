// The mount host's socket: programs open the hosted kernel client's control
// device over it, and mount and unmount its file systems (include/zrhostmsg.h). Each connection
// runs on a thread of its own that acts for the connected process (peer
// credentials, identity from /proc, user copies into its memory); the
// connection's end closes the device as that process's end would.
#pragma once
#include <string>
#include "client/linuxif/linuxif.h"

struct HostCtlServer;

// Listens on path (a stale socket there is replaced; the directory is made
// when missing); mounts of type `fstype` go to ft and are served through
// FUSE. nullptr with the reason in *why.
HostCtlServer *HostCtlStart(const std::string &path, const linuxif_fs_type_t *ft, const std::string &fstype,
                            std::string *why);
// Unmounts what it serves, ends every connection (a request still waiting
// is interrupted as a dying caller's would be), closes the device
// descriptors and the socket.
void HostCtlStop(HostCtlServer *s);
