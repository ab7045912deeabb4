// Paths and the name-cache hooks. The kernel's directory-entry cache is the
// only name cache here: the hooks mostly do nothing, and a purge asks the
// kernel to forget a node's names. Path buffers come in three size classes;
// components are separated by a backslash or a slash (a last separator is
// looked for as a backslash first, as a slash only when the text has none).
// A node's full path is asked of the manager.
#pragma once
#include <cstdint>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"

// Name-cache lookup results.
#define ZRNC_FOUND 0
#define ZRNC_NEGATIVE 2
#define ZRNC_NOTFOUND (-1)

typedef struct ZrOsNodeCtx ZrOsNodeCtx_t;
struct _ZrCred;

// Hooks (nothing cached; ZrNcEnter only traces). InitNc is vfsops.h's and
// FreeNc the control device's.
void ZrNcRemove(zrnode_t *f_dirzrp, const char *f_name);
int ZrNcLookup(zrnode_t *f_zrdp, const char *f_name, ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp, int f_noalias);
void ZrNcPurgeMount(MountInfo_t *f_mi);
void ZrNcPurgeNegatives(zrnode_t *f_zrdp, int f_dolock);
[[nodiscard]] ZrError_t ZrNcEnter(zrnode_t *f_zrdp, zrnode_t *f_zrp, const char *f_name, ZrOsNodeCtx_t *f_ctx,
                                  int f_casei_dup, const char *f_realname);
// Forgets the kernel's names of a node; a caller holding the node spin lock
// (f_locked) only marks it (ZR_NC_PURGE) for the next purge made without.
void _ZrNcPurge(zrnode_t *f_zrp, int f_locked);
// A name looked up through the hook (directory locked by the caller; the
// lock is released, the directory keeps one reference for the caller to
// drop). A ZRNC_* result.
int DoZrNcLookup(zrnode_t *f_zrdp, const char *f_name, struct _ZrCred *f_credp, zrnode_t **f_zrpp,
                 uint32_t *f_lockmode, ZrOsNodeCtx_t *f_ctx, int f_noalias);

// Path buffers.
#define NT_SLASH '\\'
#define UNIX_SLASH '/'
#define PN_NAME_MAX 255
typedef struct _zrpath {
    char *pn_buf;
    char *pn_path;          // where parsing is
    char *pn_lastcomp;      // last component of the text in pn_buf
    uint16_t pn_flags;      // 0x1 cleared when a new path is set
    uint16_t pn_complen;
    uint32_t pn_pathlen;    // characters left from pn_path
    uint32_t pn_alloclen;   // 168, 392 or 1024
} zrpath_t;
// A zero-filled buffer for a name of f_namelen characters: 0, 22 (over
// 1023), 20.
[[nodiscard]] ZrError_t PnAlloc(zrpath_t *f_pathbuf, int f_namelen);
void PnFree(zrpath_t *f_pathbuf);
void PnSetPath(zrpath_t *f_pathbuf, char *f_filename);
void PnSet(const zrpath_t *f_src, zrpath_t *f_dst);
void PnSkipSlash(zrpath_t *f_pathbuf);
int PnIsSlash(const zrpath_t *f_pathbuf);
// Drops whole "." components and, for "..", the component before it; the
// number of characters written (f_newpath zero-filled by the caller, at
// least as long as f_oldpath).
int PnPathSquish(const char *f_oldpath, char *f_newpath);
char *PnFindLastComp(zrpath_t *f_pathbuf);
// Start of the parent component, or null (a relative name, no parent).
char *PnFindParentComp(zrpath_t *f_pathbuf);
char *PnFindCompStart(zrpath_t *f_pathbuf);
// The next component into f_namebuf (PN_NAME_MAX + 1 bytes): 0, or 16 for
// a longer one (nothing consumed).
[[nodiscard]] ZrError_t PnExtractName(zrpath_t *f_pathbuf, char *f_namebuf);

// The full path of a node ("\" for the root), from the manager: 0 with the
// buffer in *f_fullpath (give it back with FreeZrpPathname), ZR_EINVAL a
// parent is required and unknown, ZR_ENOMEM, or the manager's error.
[[nodiscard]] ZrError_t GetZrpPathname(zrnode_t *f_zrp, int f_require_parent, char **f_fullpath, uint64_t *f_sdkey);
void FreeZrpPathname(char *f_namebuf);
char *GetZrpFilename(zrnode_t *f_zrp);
// The path-name control request: always 0, the result in gpn_error.
[[nodiscard]] ZrError_t GetZrPathName(GetZrPathName_t *f_path);
