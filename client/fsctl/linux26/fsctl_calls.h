// Operations of other parts of the client that the control device and the
// module's start and end call, declared here for the control code.
#pragma once
#include <cstdint>
#include "client/dmiglib/dmig.h"
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/misclib/zrdmon.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrdiskrefresh.h"
#include "include/zrerror.h"

// Data I/O: the null-device mode (the disk list is client/vfs/zrdisk.h's,
// its checksum client/vfs/zrdiskrefresh.h's).
extern int Devnull_enabled;

// LAN proxy, paths, name and directory caches.
[[nodiscard]] ZrError_t GetProxyCons(GetProxyCons_t *f_proxycons);
[[nodiscard]] ZrError_t GetZrPathName(GetZrPathName_t *f_path);
void FreeNc(void);
void FreeDcache(void);
