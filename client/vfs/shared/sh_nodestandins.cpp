// Stand-ins for what the node cache, the attribute cache and node release
// call in code not built yet: the data path's buffers and extents,
// client quotas and the data-migration read event. Each is a weak
// definition with the owner's contract in its simplest safe form; the
// owner's definition replaces it (and this file loses the entry).
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrnodechg.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/bytecodec.h"

#define ZR_STANDIN __attribute__((weak))

// ---------------------------------------------------------------------------
// Data path: no buffers yet (the extent cache is client/vfs/zrextent.h).

ZR_STANDIN void ConvertAllRsvdExtents(zrnode_t *) {}
ZR_STANDIN ZrError_t zrFlushBufs(zrnode_t *, int) { return ZR_OK; }
ZR_STANDIN ZrError_t zrFlushBufsRange(zrnode_t *, int, uint64_t, uint64_t, int, int *f_started)
{
    if (f_started != nullptr)
        *f_started = 0;
    return ZR_OK;
}
ZR_STANDIN void zrRemoveBufs(zrnode_t *, int) {}
