// The platform's part of the descriptor cache: this platform derives no
// everyone mode from a descriptor and accepts every descriptor.
#include "client/vfs/zrsecdesc.h"

ZrError_t md_SecDescInit(MountInfo_t *) { return ZR_OK; }
void md_SecDescDestroy(MountInfo_t *) {}
ZrError_t md_SecDescSdToEveryoneMode(const uint8_t *, uint32_t *) { return ZR_OK; }
int md_SecDescSdIsValid(uint32_t, const uint8_t *) { return 1; }
