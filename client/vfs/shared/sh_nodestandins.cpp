// Stand-ins for what the node cache, the attribute cache and node release
// call in code not built yet: the data path's buffers and extents, the
// extended-attribute cache,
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
// Extended attributes are not cached yet.
ZR_STANDIN void zrfs_xattr_cache_invalidate(zrnode_t *) {}
ZR_STANDIN void zrfs_xattr_cache_free(zrnode_t *) {}

