// What the read/write core calls in parts not built yet (fence posts), in
// its simplest safe form.
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrrw.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t rwzrp_check_fenceposts(MountInfo_t *, zrnode_t *, uint64_t, uint64_t) { return ZR_OK; }
