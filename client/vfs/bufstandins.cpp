// What the events and the buffer cache call in parts not built yet, each
// in its simplest safe form: no data-management application is there to
// answer, so an event counts as answered.
#include "client/vfs/rwevents.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t FsmDmigEventReadGeneralizedZrp(zrnode_t *, uint64_t, uint64_t, int) { return ZR_OK; }
ZR_STANDIN ZrError_t FsmDmigEventWrite(zrnode_t *, uint64_t, uint64_t) { return ZR_OK; }
ZR_STANDIN ZrError_t FsmDmigAsyncRead(zrnode_t *, uint64_t, uint64_t, int *f_first)
{
    *f_first = 0;
    return ZR_OK;
}
