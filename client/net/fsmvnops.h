// Node operation requests: one stub per manager operation on a node (class 0,
// type 9; records in include/zrvoprec.h). A stub builds its request, sends it
// through the request engine, checks the reply's status and converts the
// reply into the caller's host records; it keeps no state and repeats
// nothing: ZR_EAGAIN (and ZR_ESYNCING) go back to the caller, which builds
// and sends the whole request again. A reply that breaks the protocol (too
// short, a zero cookie, an impossible count, a text without its terminator)
// fails the request with ZR_EGENERIC and is written to the kernel log.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrnode.h"
#include "common/zrsplay.h"
#include "include/zrvoprec.h"

// Pend flags of the callers.
#define FSM_PENDOK 0x200u        // may wait behind pending manager work
#define FSM_NOPEND 0x400u        // may not: the first time-out ends the request
#define FSM_PENDRECON 0x1000u    // get attributes within the reconnect sequence

// Manager capabilities (mi_capabilities) that choose message versions.
#define FSM_CAP_BLOCKLET_CLOSE 0x4ull
#define FSM_CAP_CREATE_V5 0x1000ull
#define FSM_CAP_V6 0x40000ull            // create 6, symbolic link 2, full path 2
#define FSM_CAP_RESYNC_V2 0x80000ull
#define FSM_CAP_FULLPATH_GEN 0x400000ull
#define FSM_CAP_SHAREMODE 0x800000ull
// Data-management event of a file with blocklet fence posts.
#define FS_EVENT_BLOCKLET 0x10000000u

// The data path's extent record (client/vfs/zrextent.h owns its use); a
// lookup reply fills the kind, group and block fields. As a template only
// those are read.
typedef struct _zrExtent {
    uint32_t e_flags;            // lookup reply: 0x2 filled from a manager reply
    int32_t e_refcnt;            // zr_spinlock
    uint32_t e_fsmflags;
    uint32_t e_partgroup;
    uint64_t e_lblk;
    uint64_t e_lstart;           // byte range [e_lstart, e_lend)
    uint64_t e_lend;
    uint64_t e_pbaseblk;
    uint64_t e_pendblk;
    uint64_t e_pbbase;
    ZrSplayNode_t e_splaylink;   // in the node's zr_extree, keyed by e_lstart
    struct _zrExtent *e_link;    // bulk release lists
    void *e_per_pg;              // per_pg_t of a reserved extent
} zrExtent_t;
#define EXT_FROM_FSM 0x2u

// A node as the manager describes it: first extent, attributes, device.
typedef struct {
    zrExtent_t fd_ext;
    VopGetattrV4D_t fd_attr;
    uint64_t fd_rdev;
} FsmDesc_t;

// Record converters. The codec has put the wire's fields in host order;
// these take what a node keeps: the attribute record without misc_flags,
// and crttime only on mounts that take creation times from the manager
// (net and host may be the same record).
void ZrDecodeGetattr(FsmConnection_t *fsmcon, const VopGetattrV4D_t *f_netattr, VopGetattrV4D_t *f_hostattr);
// The older record into the newer: nsubdirs from nchildren; crttime and
// misc_flags keep the host record's values.
void ZrDecodeGetattrV2toV4(const VopGetattrV2D_t *f_netattr, VopGetattrV4D_t *f_hostattr);
// The set-attributes record behind the header of a message of f_msglen
// bytes: 0, or 28 when it does not fit.
[[nodiscard]] ZrError_t ZrEncodeSetattr(uint8_t *f_msg, uint32_t f_msglen, const VopSetattrV2H_t *f_hostattr);

[[nodiscard]] ZrError_t FsmLookup(FsmConnection_t *fsmcon, ZrCookie_t f_dircookie, int f_ignorecase,
                                  const char *f_filename, ZrCookie_t *f_filecookie, FsmDesc_t *f_srvrattr,
                                  int f_ref_attrs);
// f_attr NULL only checks that the node exists.
[[nodiscard]] ZrError_t FsmGetAttr(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, VopGetattrV4D_t *f_attr,
                                   uint32_t f_pendflags, int f_neednotify);
[[nodiscard]] ZrError_t FsmSetAttr(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, const VopSetattrV2H_t *f_attr,
                                   uint64_t *f_seqno, uint32_t f_pendflags);
[[nodiscard]] ZrError_t FsmGetResyncAttr(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, uint64_t f_base_frblock,
                                         VopGetResyncAttrV2D_t *f_attr, uint32_t f_pendflags);
// Registers an open; the sharing state, open sequence and generation go
// into the node (the caller holds its lock).
[[nodiscard]] ZrError_t FsmOpen(FsmConnection_t *fsmcon, zrnode_t *f_zrp, uint32_t f_mode, uint32_t f_pendflags,
                                uint32_t f_open_flags);
[[nodiscard]] ZrError_t FsmOpenMsg(FsmConnection_t *fsmcon, zrnode_t *f_zrp, uint16_t f_rwflags,
                                   uint32_t f_msgflags);
[[nodiscard]] ZrError_t FsmClose(FsmConnection_t *fsmcon, zrnode_t *f_zrp, ZrCookie_t f_filecookie,
                                 uint16_t f_rwmode, uint32_t f_pendflags);
// One way: an open's sharing state back to the manager.
[[nodiscard]] ZrError_t FsmOpenRet(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, zrnode_t *f_zrp,
                                   uint16_t f_shared_flags);
// Creates a file, directory or device node in f_zrdp; with f_zrp, creates
// again a node the manager lost in a failover (ZR_ENOTSUPP without the newest
// create, ZR_ESTALE when the manager answers with another cookie). ZR_EEXIST
// (it exists) comes back with the cookie and attributes filled.
[[nodiscard]] ZrError_t FsmCreateWithZrp(zrnode_t *f_zrdp, int f_ignorecase, int f_clientpermcheck,
                                         const char *f_filename, ZrCookie_t *f_filecookie, FsmDesc_t *f_srvrattr,
                                         uint8_t f_sharemode, int *f_newbie_open, uint32_t *f_fsmcom_open_rgen,
                                         uint64_t *f_lsn, zrnode_t *f_zrp, int f_in_recon);
// With f_v2 the result is the manager's delete error, or the reply's own
// error when that is 0.
[[nodiscard]] ZrError_t FsmRemove(FsmConnection_t *fsmcon, ZrCookie_t f_dircookie, int f_ignorecase,
                                  const char *f_filename, uint8_t f_filetype, uint32_t f_uid, uint32_t f_gid,
                                  VopGetattrV4D_t *f_parent_attrs, VopGetattrV4D_t *f_target_attrs, int f_v2,
                                  uint32_t f_close_flags, int *f_file_closed, ZrCookie_t f_cookie);
[[nodiscard]] ZrError_t FsmRename(FsmConnection_t *fsmcon, zrnode_t *f_srcdirvp, zrnode_t *f_dstdirvp,
                                  int f_ignorecase, const char *f_srcname, const char *f_dstname, uint32_t f_uid,
                                  uint32_t f_gid, VopGetattrV4D_t *f_srcdir_attrs, VopGetattrV4D_t *f_dstdir_attrs,
                                  VopGetattrV4D_t *f_target_attrs, int f_v2);
// 16 for a name over 255 bytes (nothing is sent).
[[nodiscard]] ZrError_t FsmLink(FsmConnection_t *fsmcon, ZrCookie_t f_targdir, ZrCookie_t f_srcookie,
                                const char *f_name, uint32_t f_euid, uint32_t f_egid, int f_ignorecase);
[[nodiscard]] ZrError_t FsmSymLink(FsmConnection_t *fsmcon, ZrCookie_t f_targdir, const char *f_linkname,
                                   const char *f_targname, uint32_t f_euid, uint32_t f_egid, int f_ignorecase,
                                   uint64_t *f_lsn, zrnode_t *f_zrp, int f_in_recon, ZrCookie_t *f_cookie_out);
// f_targbuf holds at least VOP_READLINK_DATA bytes; *f_targlen counts the
// terminator.
[[nodiscard]] ZrError_t FsmReadLink(FsmConnection_t *fsmcon, ZrCookie_t f_cookie, int *f_targlen, char *f_targbuf);
// f_targbuf holds at least VOP_FULLPATH_DATA + 1 bytes.
[[nodiscard]] ZrError_t FsmGetFullPath(FsmConnection_t *fsmcon, ZrCookie_t f_dircookie, ZrCookie_t f_cookie,
                                       int f_passgen, uint32_t f_gen, int f_ignorecase, char *f_targbuf,
                                       uint64_t *f_sdkey);
// One way; callers repeat it while it returns 27.
[[nodiscard]] ZrError_t FsmNotifyContMod(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie);
// One way.
[[nodiscard]] ZrError_t FsmTknRet(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, uint64_t f_seqno);
// Sends again while the manager answers ZR_EAGAIN; ZR_ENAMETOOLONG for a name
// longer than its field (nothing is sent).
[[nodiscard]] ZrError_t FsmNamedStream(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, uint8_t f_function,
                                       uint16_t f_flags, uint8_t f_name_len, const char *f_name,
                                       ZrCookie_t *f_retcookie);
