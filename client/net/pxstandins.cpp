// What the LAN proxy client calls in the server-discovery and listener
// code, until those are built: each weak definition answers as a mount
// that knows no server address and has no listener.
#include "client/net/zrpxinfo.h"

#define ZR_STANDIN __attribute__((weak))

// No addresses are fetched, so none are held.
ZR_STANDIN void FreeAllPxSrv(PxInfo_t *, int) {}
ZR_STANDIN void FreeAllPxListen(PxInfo_t *) {}
// No address list to refresh from the manager: the scan ends there.
ZR_STANDIN ZrError_t PxClntRescanServers(PxInfo_t *, int) { return ZR_ENOENT; }
