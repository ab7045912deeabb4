// Portable namespace operations: lookup, create, link, rename, remove,
// symbolic links, open, close and last reference. The platform entry points
// (client/vfs/linux26) are thin adapters over these. Every call returns a
// kernel error number (ZR_OK on success).
#pragma once
#include <cstdint>
#include "client/net/fsmvnops.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"
#include "include/zrerror.h"

typedef struct ZrOsNodeCtx ZrOsNodeCtx_t;
struct _ZrCred;

// What the platform passes along with a lookup: the directory stamp the
// lookup leaves for the revalidation of the name it finds.
struct ZrOsNodeCtx {
    uint64_t d_time;
};

// Lookup. On success the out node carries one hold and one reference on its
// kernel inode for the caller, and is unlocked.
[[nodiscard]] ZrError_t ZrShLookup(zrnode_t *f_zrdp, const char *f_name, int f_namelen, struct _ZrCred *f_credp,
                                   ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp);
// The caller holds the directory's lock (any mode); it is always released.
[[nodiscard]] ZrError_t LookupZrp(zrnode_t *f_zrdp, const char *f_name, struct _ZrCred *f_credp, int f_enternc,
                                  ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp);

// Create. On success the out node is locked exclusive (*f_filelocked 1),
// carries a kernel inode reference and no hold.
[[nodiscard]] ZrError_t ZrShCreateWithSecurityKey(zrnode_t *f_zrdp, const char *f_name, int f_cflags, uint32_t f_amode,
                                                  uint32_t f_fmode, int f_type, uint64_t f_dev, uint64_t f_seckey,
                                                  struct _ZrCred *f_credp, ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp,
                                                  int *f_filelocked);
[[nodiscard]] ZrError_t ZrShCreate(zrnode_t *f_zrdp, const char *f_name, int f_cflags, uint32_t f_amode,
                                   uint32_t f_fmode, int f_type, uint64_t f_dev, struct _ZrCred *f_credp,
                                   ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp, int *f_filelocked);

// The create core (the bulk create uses it too): 0 created (or an
// exclusive create found to be this client's own), 7 with the node when a
// non-exclusive create found the name, else no node. A node returned
// carries one hold and one inode reference and is unlocked. The caller
// holds the directory (a hold, no lock). f_forcedmode replaces the mode.
[[nodiscard]] ZrError_t ZrCreate(zrnode_t *f_zrdp, zrnode_t **f_zrpp, const char *f_name, struct _ZrCred *f_credp,
                                 int f_type, uint32_t f_perm, uint32_t f_aflags, int f_cflags, uint64_t f_dev,
                                 uint64_t f_seckey, ZrOsNodeCtx_t *f_ctx, const uint32_t *f_forcedmode);
// The attributes a create sends (the description zeroed first): 0 or 11
// for an unknown file type.
[[nodiscard]] ZrError_t ZrCreateAttrs(zrnode_t *f_zrdp, struct _ZrCred *f_credp, FsmDesc_t *f_desc, int f_type,
                                      uint32_t f_perm, uint32_t f_aflags, uint64_t f_dev, uint64_t f_seckey);
// What a non-exclusive create of an existing name does (node locked).
[[nodiscard]] ZrError_t ZrCreateExists(zrnode_t *f_zrp, uint32_t f_amode, uint32_t f_fmode, struct _ZrCred *f_credp,
                                       int f_cflags, int *f_filelocked);
// Warns once per mount about a name that is not valid UTF-8.
void ZrChUTF8Check(const char *f_op, const char *f_name, MountInfo_t *f_mi);

// Link, remove (file type 2 rmdir, else unlink), rename. Nothing is left
// locked or held.
[[nodiscard]] ZrError_t ZrShLink(zrnode_t *f_tdzrp, zrnode_t *f_szrp, const char *f_name, struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t ZrShRemove(zrnode_t *f_zrdp, void *f_osdir, const char *f_name, zrnode_t *f_zrp,
                                   struct _ZrCred *f_credp, ZrOsNodeCtx_t *f_ctx, int f_type);
[[nodiscard]] ZrError_t ZrLink(zrnode_t *f_tdzrp, zrnode_t *f_szrp, const char *f_name, struct _ZrCred *f_credp);
// The caller holds the directory locked exclusive and a hold on the node;
// the directory's lock is always released, the hold never.
[[nodiscard]] ZrError_t ZrFileDelete(zrnode_t *f_zrdp, zrnode_t *f_zrp, const char *f_name, struct _ZrCred *f_credp,
                                     int f_type, uint32_t f_closeflags, int *f_fileclosed);
[[nodiscard]] ZrError_t ZrShRename(zrnode_t *f_sdzrp, zrnode_t *f_tdzrp, const char *f_sname, zrnode_t *f_szrp,
                                   const char *f_tname, zrnode_t *f_tzrp, struct _ZrCred *f_credp);

// Symbolic links. Out buffers (link name 256 bytes from nameMaxZone, target
// 352 bytes from zone 0) are handed over only on success.
#define ZR_SYMLINK_NAME_BUFLEN 256
#define ZR_SYMLINK_TGT_BUFLEN 352
[[nodiscard]] ZrError_t ZrShSymlinkLsn(zrnode_t *f_zrdp, const char *f_name, const char *f_target,
                                       struct _ZrCred *f_credp, char **f_namecopy, char **f_tgtcopy, uint64_t *f_lsn,
                                       uint64_t *f_cookie);
[[nodiscard]] ZrError_t ZrShSymlink(zrnode_t *f_zrdp, const char *f_name, const char *f_target,
                                    struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t ZrShReadlink(zrnode_t *f_zrp, zr_uio_t *f_uiop, struct _ZrCred *f_credp);
// Stores a link's target in the node's cache unless another filler came
// first: 1 when the node took the buffer (f_buflen bytes from zone 0
// holding f_len bytes and a NUL), 0 when the caller keeps it.
int ZrSymlinkCacheFill(zrnode_t *f_zrp, char *f_buf, int f_buflen, int f_len);
// A link's target straight from the manager into a 352-byte buffer.
[[nodiscard]] ZrError_t ZrReadSymlink(zrnode_t *f_zrp, struct _ZrCred *f_credp, char *f_buf);

// Open, close, last reference, flush (ZrOpen/ZrClose are in zrrw.h). Modes
// READ_ACCESS (2) / WRITE_ACCESS (4).
[[nodiscard]] ZrError_t open_zrp(zrnode_t *f_zrp, int f_mode, struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t close_zrp(zrnode_t *f_zrp, struct _ZrCred *f_credp, int f_cflags);
[[nodiscard]] ZrError_t ZrLastRef(zrnode_t *f_zrp, int f_forceflags, int f_lockdisp);
// Wait flags: 0x2 attributes written synchronously, 0x4 data only.
[[nodiscard]] ZrError_t ZrFileFlush(zrnode_t *f_zrp, int f_waitflags);
