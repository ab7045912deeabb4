// What the file operations call in parts not built yet: control requests.
// Each is a weak definition in its simplest safe form; the
// owner's definition replaces it.
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/zrnsops.h"

#define ZR_STANDIN __attribute__((weak))

// No control request is known.
ZR_STANDIN ZrError_t ZrShFcntl(zrnode_t *, unsigned int, unsigned long, linuxif_file *, ZrCred_t *)
{
    return ZR_ENOTSUPP;
}
