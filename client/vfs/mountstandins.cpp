// Stand-ins for what the mount set-up, the release and the disk tables call
// in code that is built later: the LAN proxy and the quota cache. Each is
// a weak definition with the owner's contract in its simplest safe form;
// the owner's definition replaces it (and this file loses the entry).
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/net/fsmcom.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t StartQoSRequest(MountInfo_t *) { return ZR_OK; }

