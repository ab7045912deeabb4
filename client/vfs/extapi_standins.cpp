// Weak stand-ins for the per-file request handlers not built yet: each
// answers "not supported" (14) and changes nothing. A handler's real
// definition replaces its stand-in.
#include "client/vfs/extapi.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t ExtApiGetPhysLoc(zrnode_t *, unsigned long, ZrCred_t *, int *) { return ZR_ENOTSUPP; }
ZR_STANDIN ZrError_t ExtApiGetPhysLocV4(zrnode_t *, unsigned long, ZrCred_t *, int *) { return ZR_ENOTSUPP; }


