// The LAN proxy state of a mount, as far as messaging reads it. The LAN
// proxy owns the record and grows it with the code that uses its fields.
#pragma once
#include <cstdint>
#include "client/misclib/zrnames.h"

typedef struct _pxinfo {
    uint32_t px_flags;            // 0x10: the manager connection was torn down
    uint32_t px_num_activated;    // connections in use
    SlidingBucket_t px_rbucket;   // read and write rates (mi_px_spinlock)
    SlidingBucket_t px_wbucket;
} PxInfo_t;

struct _MountInfo;
struct _proxynicargs;
typedef struct _FsmConnection FsmConnection_t;
// A connection to a proxy peer of mi: no send daemon, the interface's
// transfer time-out, the proxy-client or proxy-server flag of the mount.
// The library's stand-in until the LAN proxy is built.
[[nodiscard]] ZrError_t AllocPxFsmCon(struct _MountInfo *mi, const char *name, const struct _proxynicargs *nicargs,
                                      FsmConnection_t **fsmconp);
void FreePxCon(void *pxcon);
