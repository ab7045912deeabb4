// Weak stand-ins for the namespace operations the entry points call, until
// those are built: each finds nothing.
#include "client/vfs/linux26/md_nsstandins.h"

// Supplies weak definitions of the namespace operations, which the linker drops in favour of an
// ordinary definition of the same name. Each one returns ZR_ENOENT without touching the nodes,
// locks or references passed in. Output pointers such as the found node or the symlink results
// stay unwritten, so callers must look at the error before using them.
__attribute__((weak)) ZrError_t ZrShLookup(zrnode_t *, const char *, int, struct _ZrCred *, ZrOsNodeCtx_t *,
                                           zrnode_t **)
{
    return ZR_ENOENT;
}

// Besides failing, this clears the lock flag, so a caller that reads it after the error finds a
// defined value.
__attribute__((weak)) ZrError_t ZrShCreate(zrnode_t *, const char *, int, uint32_t, uint32_t, int, uint64_t,
                                           struct _ZrCred *, ZrOsNodeCtx_t *, zrnode_t **, int *f_filelocked)
{
    *f_filelocked = 0;
    return ZR_ENOENT;
}

__attribute__((weak)) ZrError_t ZrShLink(zrnode_t *, zrnode_t *, const char *, struct _ZrCred *) { return ZR_ENOENT; }

__attribute__((weak)) ZrError_t ZrShRemove(zrnode_t *, void *, const char *, zrnode_t *, struct _ZrCred *,
                                           ZrOsNodeCtx_t *, int)
{
    return ZR_ENOENT;
}

__attribute__((weak)) ZrError_t ZrShRename(zrnode_t *, zrnode_t *, const char *, zrnode_t *, const char *,
                                           zrnode_t *, struct _ZrCred *)
{
    return ZR_ENOENT;
}

__attribute__((weak)) ZrError_t ZrShSymlinkLsn(zrnode_t *, const char *, const char *, struct _ZrCred *, char **,
                                               char **, uint64_t *, uint64_t *)
{
    return ZR_ENOENT;
}

__attribute__((weak)) ZrError_t ZrShReadlink(zrnode_t *, zr_uio_t *, struct _ZrCred *) { return ZR_ENOENT; }

__attribute__((weak)) ZrError_t ZrLastRef(zrnode_t *, int, int) { return ZR_ENOENT; }

__attribute__((weak)) ZrError_t ZrFileTruncate(zrnode_t *, uint64_t, struct _ZrCred *, int, int *)
{
    return ZR_ENOENT;
}
