// What the read/write core calls in parts not built yet (the buffered
// path, reserved-space conversion, data-management events, allocation
// checks), each in its simplest safe form: no data is claimed
// moved, no event is sent, nothing is allocated.
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrrw.h"

#define ZR_STANDIN __attribute__((weak))

// No transfer path yet: nothing moves, and the caller learns it.
ZR_STANDIN ZrError_t rwbufzrp(zrnode_t *, zr_uio_t *, uint32_t, int) { return ZR_EIO; }
// The reserved space code is not built: a reservation is never turned into
// an allocation, so a write into one fails rather than go nowhere.
ZR_STANDIN ZrError_t ConvertExtent(zrnode_t *, uint64_t, zrExtent_t *, uint64_t *) { return ZR_EIO; }
// Preallocation is an optimisation: none is made.
ZR_STANDIN ZrError_t VerifyAlloc(zrnode_t *, uint64_t, uint64_t, int, uint32_t, void *, void *, uint32_t)
{
    return ZR_OK;
}
