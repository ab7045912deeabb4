// Stand-ins for the parts of the client that are not built yet (see
// fsctl_standins.h). Each answers as a client without that part: requests
// that need it fail with 37 (no such service), teardown steps find nothing
// to tear down.
#include "client/fsctl/linux26/fsctl_standins.h"

#include "client/vfs/zrfsinfo.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN int Devnull_enabled = 0;

