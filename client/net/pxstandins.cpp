// What the LAN proxy client calls in the server-discovery and listener
// code, until those are built: each weak definition answers as a mount
// that knows no server address and has no listener.
#include "client/net/zrpxinfo.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN void FreeAllPxListen(PxInfo_t *) {}
