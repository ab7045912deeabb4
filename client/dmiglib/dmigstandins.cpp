// Stand-ins for the data-management code that is built with the attribute
// cache: until it exists the DM attribute cache always misses.
#include "client/dmiglib/dmig.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t zrfs_xattr_cache_get(struct _zrnode *, int, const uint8_t *, uint8_t *, uint32_t *)
{
    return ZR_ENOENT;
}
ZR_STANDIN void zrfs_xattr_cache_set(struct _zrnode *, int, const uint8_t *, const uint8_t *, uint32_t, int) {}
ZR_STANDIN void zrfs_xattr_cache_drop(struct _zrnode *, int, const uint8_t *) {}
