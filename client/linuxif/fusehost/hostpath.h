// Paths the hosted client is given by a process (path to handle) are
// resolved as that process would resolve them in a system call: from its
// root and current directory, with its file-system identity, final link
// followed only when asked. What they name must be a file of a mount this
// host serves.
#pragma once
#include "client/linuxif/linuxif.h"

// Installs the resolver in the layer (idempotent).
void HostPathInstall();

// While alive, paths resolved on this thread are c's (a request of c runs
// here). Without one a path names nothing (-ENOENT).
class HostPathServing {
public:
    explicit HostPathServing(const linuxif_caller_t *c);
    ~HostPathServing();
    HostPathServing(const HostPathServing &) = delete;
    HostPathServing &operator=(const HostPathServing &) = delete;

private:
    const linuxif_caller_t *prev_;
};
