// The mount host's control-device socket: programs open the hosted kernel
// client's control device over it (include/zrhostmsg.h). Each connection
// runs on a thread of its own that acts for the connected process (peer
// credentials, identity from /proc, user copies into its memory); the
// connection's end closes the device as that process's end would.
#pragma once
#include <string>

struct HostCtlServer;

// Listens on path (a stale socket there is replaced; the directory is made
// when missing). nullptr with the reason in *why.
HostCtlServer *HostCtlStart(const std::string &path, std::string *why);
// Ends every connection (a request still waiting is interrupted as a dying
// caller's would be), closes the device descriptors and the socket.
void HostCtlStop(HostCtlServer *s);
