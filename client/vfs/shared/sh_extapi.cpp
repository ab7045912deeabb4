// The per-file request dispatcher: one row per request number says how the
// node is verified and locked, who may issue it, and what carries it out.
// The requests that need no handler of their own are carried out here.
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmextvops.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrrw.h"

// Carries out per-file control requests by looking the number up in a table and then verifying the
// node, checking the caller's right and running the row's handler. ZrShFcntl owns the locking:
// bulk requests first take the directory's inode mutex and the node change lock, and a successful
// verification leaves the node lock held. Handlers share one signature and get a pointer to the
// flag that says whether the node lock is held, which decides the release at the end. User memory
// is reached through the two copy helpers, which turn a null argument or a partial copy into
// ZR_EFAULT.
extern ModuleLogInfo_t extapi_log;

namespace {

// How the node is verified before the request runs.
enum Verify : uint8_t { V_NONE = 0, V_READ = READ_ACCESS, V_WRITE = WRITE_ACCESS, V_BULK = 0xff };
// Who may issue the request, checked once the node's attributes are current:
// anyone with the file open; its owner or a writer; a writer (requests that
// allocate); the superuser (requests about the whole mount or other files).
enum Right : uint8_t { R_ANY, R_CHANGE, R_WRITE, R_PRIV };
// Refused to all but the superuser on a mount with the protect_alloc option.
constexpr uint8_t kProtectAlloc = 0x1;

// The kind selects the calling convention. K_HANDLER uses the row's handler field and K_DMIG its
// dmig field; the other kinds leave both null and are called by name.
enum Kind : uint8_t { K_HANDLER, K_DMIG, K_DMIG_PATH, K_BULKCREATE, K_BULKLINK };

struct Row {
    uint32_t code;
    Verify verify;
    Right right;
    uint8_t flags;
    Kind kind;
    ExtApiHandler_t handler;
    dmig_fcntl_t dmig;
};

// ---------------------------------------------------------------------------
// Requests carried out here.

ZrError_t alloc_space_v4(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // This row does not carry kProtectAlloc, so the mount option is tested here, before the
    // argument is read.
    if ((mi->mi_mnt_opt & MI_OPT_PROTECT_ALLOC) && linuxif_get_fsuid() != 0)
        return ZR_EPERM;
    AllocSpaceV4Req_t u;
    ZrError_t err = ExtApiCopyIn(&u, f_arg, sizeof u);
    if (err != ZR_OK)
        return err;
    // With this flag value the request allocates nothing: it records a type for the calling
    // session. The eight type bytes are packed with the first as the most significant, so 01 02 03
    // 04 05 06 07 08 becomes 0x0102030405060708.
    if (u.a_special_flags == 0x800) {
        uint64_t type = 0;
        for (int i = 0; i < 8; i++)
            type = (type << 8) | reinterpret_cast<const uint8_t *>(&u.a_type)[i];
        return zrAddSessType(f_zrp, static_cast<uint64_t>(zrGetSessId()), type);
    }
    AllocSpace_t a = {};
    a.a_size = u.a_size;
    a.a_type = u.a_type;
    a.a_affinity = u.a_affinity;
    a.a_special_flags = u.a_special_flags;
    // A request without a type takes the one recorded for the session. The bytes are unpacked from
    // the last to the first, the reverse of the packing above, so the type comes back in its
    // original byte order.
    if (a.a_type == 0) {
        uint64_t type = zrGetSessType(f_zrp, static_cast<uint64_t>(zrGetSessId()));
        auto *b = reinterpret_cast<uint8_t *>(&a.a_type);
        for (int i = 7; i >= 0; i--, type >>= 8)
            b[i] = static_cast<uint8_t>(type);
    }
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // The flag is sampled under the spinlock, which is dropped before the flush. Dirty attributes
    // are written out ahead of the allocation, and a failed flush stops the request before space
    // is allocated.
    bool dirty = (f_zrp->zr_flags & ZRATTR_DIRTY) != 0;
    NodeUnspin(f_zrp, fl);
    if (dirty) {
        err = FlushAttrs(f_zrp, 0x2CE);
        if (err != ZR_OK)
            return err;
    }
    err = ExtApiRetry(1, [&] { return FsmAllocSpace(mi->mi_fsmcon, f_zrp, &a, f_credp); });
    if (err != ZR_OK)
        return err;
    // The refreshed size is part of the result: an error here is returned even though the
    // allocation itself succeeded.
    return GetFsmSize(f_zrp);
}

ZrError_t bwm_zone(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    BwmZone_t z;
    ZrError_t err = ExtApiCopyIn(&z, f_arg, sizeof z);
    if (err != ZR_OK)
        return err;
    err = ExtApiRetry(0, [&] {
        return FsmBwmZone(f_zrp->zr_mi->mi_fsmcon, f_zrp->zr_cookie, z.bz_zone, z.bz_field, z.bz_fieldsz);
    });
    // The node takes the new zone after the call has succeeded, so a refused zone is not
    // remembered.
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_bwmzone = z.bz_zone;
        NodeUnspin(f_zrp, fl);
    }
    return err;
}

ZrError_t get_ext_attr(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    // The structure starts zeroed because it is copied to the user in full; fields the call leaves
    // alone then read as zero and not as old stack contents.
    ExtAttr_t a = {};
    ZrError_t err = ExtApiRetry(0, [&] { return FsmGetExtAttr(f_zrp->zr_mi->mi_fsmcon, f_zrp->zr_cookie, &a); });
    if (err != ZR_OK)
        return err;
    return ExtApiCopyOut(f_arg, &a, sizeof a);
}

ZrError_t enable_rtio_v4(zrnode_t *f_zrp, unsigned long, ZrCred_t *f_credp, int *f_filelocked)
{
    // Without the mount option the request is refused before the node is marked. The mark is set
    // under the node's spinlock, and the extents are then fetched with zr_resextentlock held for
    // writing.
    if (!(f_zrp->zr_mi->mi_mnt_opt & MI_OPT_RTIO))
        return ZR_EPERM;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags |= ZR_REALTIME;
    NodeUnspin(f_zrp, fl);
    ZrError_t err = zrAcqWriteLock(&f_zrp->zr_resextentlock, ZR_LOCK_NOINTR);
    if (err != ZR_OK)
        return err;
    err = GetallExtents(f_zrp, 1, 0, 0, f_credp, f_filelocked, nullptr, 0);
    zrRelLock(&f_zrp->zr_resextentlock);
    return err;
}

ZrError_t disable_rtio_v4(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // Test and clear happen under one hold of the spinlock, so the result tells whether this call
    // ended the mode. A file that was not in it gets ZR_EINVAL.
    bool marked = (f_zrp->zr_flags & ZR_REALTIME) != 0;
    f_zrp->zr_flags &= ~ZR_REALTIME;
    NodeUnspin(f_zrp, fl);
    return marked ? ZR_OK : ZR_EINVAL;
}

ZrError_t modify_space(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    ModifySpaceV4Req_t u;
    ZrError_t err = ExtApiCopyIn(&u, f_arg, sizeof u);
    if (err != ZR_OK)
        return err;
    // The fields are copied one by one into a zeroed internal request, so the user layout and the
    // internal one may differ. The files concerned are named by the two cookies; f_zrp supplies
    // just the mount's connection.
    ModifySpace_t m = {};
    m.v_types = u.v_types;
    m.v_file_cookie_a = u.v_file_cookie_a;
    m.v_file_cookie_b = u.v_file_cookie_b;
    m.v_froffset = u.v_froffset;
    m.v_unused1 = u.v_unused1;
    return ExtApiRetry(0, [&] { return FsmModifySpace(f_zrp->zr_mi->mi_fsmcon, &m); });
}

ZrError_t punch_hole_v4(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    PunchHoleV4Req_t u;
    ZrError_t err = ExtApiCopyIn(&u, f_arg, sizeof u);
    if (err != ZR_OK)
        return err;
    err = _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0);
    if (err != ZR_OK)
        return err;
    // Buffers and extents are dropped before the hole is made. Kept, they could go on describing
    // data or disk blocks that the file no longer has.
    zrRemoveBufs(f_zrp, 1);
    (void)RelAllExtents(f_zrp, 0);
    PunchHole_t p = {u.p_byte_start, u.p_byte_end};
    err = ExtApiRetry(1, [&] { return FsmPunchHole(f_zrp->zr_mi->mi_fsmcon, f_zrp, &p); });
    if (err != ZR_OK)
        return err;
    return ZrStatVfs(f_zrp->zr_mi, 1);
}

ZrError_t set_conc_write_v4(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    // Buffers go before the flag is raised, so the node enters the mode without the data cached
    // until then.
    zrRemoveBufs(f_zrp, 1);
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags |= ZR_CONCWRITE;
    NodeUnspin(f_zrp, fl);
    return ZR_OK;
}

ZrError_t clear_conc_write_v4(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags &= ~ZR_CONCWRITE;
    NodeUnspin(f_zrp, fl);
    return ZR_OK;
}

ZrError_t bulk_flush(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    ZRTRACE(extapi_log, 0x4, "F_BULKFLUSH: arg 0x%lx mi 0x%p", f_arg, static_cast<void *>(f_zrp->zr_mi));
    // The work covers the mount's whole bulk list, not just this file; the argument is traced and
    // not otherwise used.
    return ZrScanBulkList(f_zrp->zr_mi, 1, 0);
}

// The name with its NUL, at most 256 bytes: a name of 255 characters or
// more ends at the 256th byte without one.
ZrError_t get_fs_name(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    const char *name = f_zrp->zr_mi->mi_fsmcon->fc_fsname;
    // The loop leaves room for the terminator, so a name too long for the buffer is cut and still
    // ends in NUL. Just the used part is copied out: the name "ab" sends 3 bytes.
    uint32_t n = 0;
    while (n < ZREXT_NAME_SIZE - 1 && name[n] != '\0')
        n++;
    char out[ZREXT_NAME_SIZE];
    linuxif_memcpy(out, name, n);
    out[n] = '\0';
    return ExtApiCopyOut(f_arg, out, n + 1);
}

ZrError_t retrieve_file(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *) { return InvokeDmReadEvent(f_zrp); }

ZrError_t atomic_set_xattr(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    linuxif_irqflags_t fl;
    // The feature is switched for the whole client, not per mount, so the flag is read under the
    // global list's lock. While it is off the argument is not looked at.
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool allowed = (FsList.fi_flags & FI_PMFLAG2) != 0;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (!allowed)
        return ZR_ENOTSUPP;
    return ExtApiAtomicSetXattr(f_zrp, f_arg, f_credp, f_filelocked);
}

ZrError_t set_file_size(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    ZRTRACE(extapi_log, 0x4, "F_SETFILESIZE: arg 0x%lx", f_arg);
    return ExtApiSetFileSize(f_zrp, f_arg, f_credp, f_filelocked);
}

// ---------------------------------------------------------------------------
// The table. Rows without a handler of their own name the family's.

#define H(code, verify, right, handler) {code, verify, right, 0, K_HANDLER, handler, nullptr}
// P differs from H by kProtectAlloc alone, which makes ZrShFcntl test the mount option before
// calling the handler.
#define P(code, verify, right, handler) {code, verify, right, kProtectAlloc, K_HANDLER, handler, nullptr}
// D rows are verified for writing and have R_ANY, so check_right lets them through; a permission
// rule for one of them has to be enforced in the function it names.
#define D(code, handler) {code, V_WRITE, R_ANY, 0, K_DMIG, nullptr, handler}

// A request number should appear once, as the lookup stops at the first match and a second row
// would never be reached. The order of the rows has no other effect.
const Row kRows[] = {
    // Version 4.
    H(F_ALLOCSPACE_V4, V_WRITE, R_WRITE, alloc_space_v4),
    H(F_BWMZONE, V_NONE, R_ANY, bwm_zone),
    H(F_GETEXTATTR, V_WRITE, R_ANY, get_ext_attr),
    H(F_ENABLERTIO_V4, V_WRITE, R_CHANGE, enable_rtio_v4),
    H(F_DISABLERTIO_V4, V_WRITE, R_CHANGE, disable_rtio_v4),
    H(F_MODIFYSPACE, V_WRITE, R_PRIV, modify_space),
    H(F_PUNCHHOLE_V4, V_WRITE, R_WRITE, punch_hole_v4),
    H(F_GETPHYSLOC_V4, V_WRITE, R_ANY, ExtApiGetPhysLocV4),
    H(F_SETCONCWRITE_V4, V_WRITE, R_CHANGE, set_conc_write_v4),
    H(F_CLEARCONCWRITE_V4, V_WRITE, R_CHANGE, clear_conc_write_v4),
    D(F_DM_GET_EVENTLIST, dmig_get_eventlist_fcntl),
    D(F_DM_SET_EVENTLIST, dmig_set_eventlist_fcntl),
    D(F_DM_GET_FILEATTR, dmig_get_fileattr_fcntl),
    D(F_DM_SET_FILEATTR, dmig_set_fileattr_fcntl),
    D(F_DM_GET_DMATTR, dmig_get_dmattr_fcntl),
    D(F_DM_SET_DMATTR, dmig_set_dmattr_fcntl),
    D(F_DM_GET_REGION, dmig_get_region_fcntl),
    D(F_DM_SET_REGION, dmig_set_region_fcntl),
    D(F_DM_PROBE_HOLE, dmig_probe_hole_fcntl),
    D(F_DM_READ_INVIS, dmig_read_invis_fcntl),
    D(F_DM_WRITE_INVIS, dmig_write_invis_fcntl),
    D(F_DM_FD_TO_HANDLE, dmig_fd_to_handle_fcntl),
    D(F_DM_PUNCH_HOLE, dmig_punch_hole_fcntl),
    {F_DM_HANDLE_TO_PATH, V_NONE, R_ANY, 0, K_DMIG_PATH, nullptr, nullptr},
    D(F_DM_REMOVE_DMATTR, dmig_remove_dmattr_fcntl),
    D(F_DM_UPDATE_FILEATTR, dmig_update_fileattr_fcntl),
    D(F_DM_UPDATE_EVENTLIST, dmig_update_eventlist_fcntl),
    // Versions 10 to 15.
    P(F_ALLOCSPACE, V_WRITE, R_WRITE, ExtApiAllocSpace),
    H(F_PUNCHHOLE, V_WRITE, R_WRITE, ExtApiPunchHole),
    H(F_GETSGNAME, V_WRITE, R_ANY, ExtApiGetSgname),
    H(F_ENABLERTIO, V_WRITE, R_CHANGE, ExtApiEnableRtio),
    H(F_DISABLERTIO, V_WRITE, R_CHANGE, ExtApiDisableRtio),
    H(F_SETCONCWRITE, V_WRITE, R_CHANGE, ExtApiSetConcWrite),
    H(F_CLEARCONCWRITE, V_WRITE, R_CHANGE, ExtApiClearConcWrite),
    H(F_ZRSTAT, V_WRITE, R_ANY, ExtApiZrstat),
    H(F_GETAFFINITY, V_WRITE, R_ANY, ExtApiGetAffinity),
    H(F_SWAPEXTENTS, V_WRITE, R_WRITE, ExtApiSwapExtents),
    H(F_GETPHYSLOC, V_WRITE, R_ANY, ExtApiGetPhysLoc),
    H(F_SETRDHOLEFAIL, V_WRITE, R_CHANGE, ExtApiSetRdholeFail),
    H(F_CLEARRDHOLEFAIL, V_WRITE, R_CHANGE, ExtApiClearRdholeFail),
    H(F_GETRTIO, V_WRITE, R_ANY, ExtApiGetRtio),
    H(F_SETAFFINITY, V_WRITE, R_CHANGE, ExtApiSetAffinity),
    H(F_SETQUOTA, V_WRITE, R_PRIV, ExtApiSetQuota),
    H(F_GETQUOTA, V_WRITE, R_ANY, ExtApiGetQuota),
    H(F_GETPERFECTFITSTATUS, V_WRITE, R_ANY, ExtApiGetPerfectFitStatus),
    H(F_LOADEXTENTS, V_READ, R_ANY, ExtApiLoadExtents),
    H(F_OPENSTAT, V_WRITE, R_ANY, ExtApiOpenStat),
    {F_BULKCREATE, V_BULK, R_WRITE, 0, K_BULKCREATE, nullptr, nullptr},
    H(F_BULKFLUSH, V_WRITE, R_ANY, bulk_flush),
    H(F_GETCLIENTQOS, V_READ, R_ANY, ExtApiGetClientQos),
    P(F_SETFILESIZE, V_WRITE, R_WRITE, set_file_size),
    H(F_STATPLUS, V_READ, R_ANY, ExtApiStatPlus),
    H(F_STATFS, V_WRITE, R_ANY, ExtApiStatFs),
    P(F_VERIFYALLOC, V_READ, R_WRITE, ExtApiVerifyAlloc),
    H(F_SETPERFECTFITSTATUS, V_WRITE, R_CHANGE, ExtApiSetPerfectFitStatus),
    H(F_GETAFFINITYLIST, V_WRITE, R_ANY, ExtApiGetAffinityList),
    H(F_GETLINKINFO, V_WRITE, R_ANY, ExtApiGetLinkInfo),
    H(F_ATOMICSETXATTR, V_WRITE, R_CHANGE, atomic_set_xattr),
    H(F_GETRTIO_V3, V_WRITE, R_ANY, ExtApiGetRtio_V3),
    H(F_GETCLIENTQOS_V3, V_READ, R_ANY, ExtApiGetClientQos_V3),
    H(F_SETERRINJECTION, V_NONE, R_PRIV, ExtApiSetErrInjection),
    H(F_CLEARERRINJECTION, V_NONE, R_PRIV, ExtApiClearErrInjection),
    H(F_SETRTIO, V_WRITE, R_CHANGE, ExtApiSetRtio),
    H(F_GETEXTLIST, V_WRITE, R_ANY, ExtApiGetExtlist),
    H(F_GETVERINFO, V_WRITE, R_ANY, ExtApiGetVerInfo),
    H(F_GETDISKINFO, V_WRITE, R_ANY, ExtApiGetDiskInfo),
    H(F_GETSGINFO, V_WRITE, R_ANY, ExtApiGetSgInfo),
    H(F_GETFSNAME, V_NONE, R_ANY, get_fs_name),
    H(F_SETEXTERNALREP, V_WRITE, R_CHANGE, ExtApiSetExternalRepCmd),
    H(F_GETEXTERNALREP, V_WRITE, R_ANY, ExtApiGetExternalRepCmd),
    H(F_RMEXTERNALREP, V_WRITE, R_CHANGE, ExtApiRmExternalRepCmd),
    H(F_RUNEVENTCMD, V_NONE, R_ANY, run_Event_Cmd),
    H(F_SWAPRANGE, V_WRITE, R_WRITE, ExtApiSwapRange),
    H(F_EXTENDEDSTAT, V_READ, R_ANY, ExtApiExtendedStat),
    H(F_GETNTSECURITY, V_READ, R_ANY, ExtApiGetNTSecurity),
    H(F_SETNTSECURITY, V_WRITE, R_CHANGE, ExtApiSetNTSecurity),
    H(F_SETINGESTPARAM, V_WRITE, R_CHANGE, ExtApiSetIngestParamCmd),
    H(F_GETALLOCATEDRANGE, V_READ, R_ANY, ExtApiGetAllocatedRange),
    H(F_RETRIEVEFILE, V_WRITE, R_ANY, retrieve_file),
    H(F_SETFENCEPOSTS, V_WRITE, R_CHANGE, ExtApiSetFenceposts),
    {F_BULKLINK, V_BULK, R_PRIV, 0, K_BULKLINK, nullptr, nullptr},
    H(F_MOVERANGE, V_WRITE, R_WRITE, ExtApiMoveRange),
    H(F_CHECKLATENCY, V_NONE, R_ANY, ExtApiCheckLatency),
    H(F_DIRQUOTA, V_WRITE, R_PRIV, ExtApiDirQuota),
    H(F_GETFULLPATH, V_NONE, R_PRIV, ExtApiGetFullPath),
    H(F_GETNTATTRIBUTES, V_READ, R_ANY, ExtApiGetNtAttributes),
    H(F_SETNTATTRIBUTES, V_WRITE, R_CHANGE, ExtApiSetNtAttributes),
    H(F_GETNTCREATETIME, V_READ, R_ANY, ExtApiGetNtCreateTime),
    H(F_SETNTCREATETIME, V_WRITE, R_CHANGE, ExtApiSetNtCreateTime),
};

#undef H
#undef P
#undef D

const Row *find_row(uint32_t f_cmd)
{
    for (const Row &r : kRows)
        if (r.code == f_cmd)
            return &r;
    return nullptr;
}

bool superuser(ZrCred_t *f_credp)
{
    // Kernel credentials count as superuser whatever the current task's user id is. A null
    // credential is accepted and leaves the decision to that id.
    return (f_credp != nullptr && f_credp->creds == ZRCRED_KERNEL) || linuxif_get_fsuid() == 0;
}

// The caller's right to the request on this node (attributes current).
ZrError_t check_right(const Row *f_row, zrnode_t *f_zrp, ZrCred_t *f_credp)
{
    // The switch has no default, so a right added to the enum without a case here falls through to
    // the refusal at the end.
    switch (f_row->right) {
    case R_ANY:
        return ZR_OK;
    case R_CHANGE:
        // The owner may change the file even when its mode denies writing, so _zrAccess is
        // bypassed. The read-only mount then has to be tested here.
        if (superuser(f_credp) || linuxif_get_fsuid() == f_zrp->zr_attr.uid)
            return (f_zrp->zr_mi->mi_mnt_opt & MI_OPT_RDONLY) ? ZR_EROFS : ZR_OK;
        return _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0);
    case R_WRITE:
        return _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0);
    case R_PRIV:
        return superuser(f_credp) ? ZR_OK : ZR_EPERM;
    }
    return ZR_EPERM;
}

// Copies a bulk message in whole: its size field read from the prefix,
// bounded by BULK_MSG_MAX and by the header it must hold. *f_msg from
// rawZone with *f_size bytes.
ZrError_t bulk_copy_in(unsigned long f_arg, const char *f_what, uint8_t **f_msg, uint32_t *f_size)
{
    uint8_t prefix[EXTAPI_BULK_PREFIX];
    ZRTRACE(extapi_log, 0x4, "%s: COPYIN(0x%lx, 0x%p, %u)", f_what, f_arg, static_cast<void *>(prefix),
            EXTAPI_BULK_PREFIX);
    ZrError_t err = ExtApiCopyIn(prefix, f_arg, sizeof prefix);
    if (err != ZR_OK)
        return err;
    // The size is read from bytes 4 to 7 of the prefix. Sizes from 16 up to and including
    // BULK_MSG_MAX are accepted; 15 gives ZR_EINVAL and a size above the maximum gives ZR_ENOMEM,
    // both before memory is taken.
    uint32_t size;
    linuxif_memcpy(&size, prefix + 4, sizeof size);
    ZRTRACE(extapi_log, 0x4, "%s: msgsize/0x%x", f_what, size);
    if (size > BULK_MSG_MAX)
        return ZR_ENOMEM;
    if (size < 16)
        return ZR_EINVAL;
    auto *msg = static_cast<uint8_t *>(zrZoneAlloc(size, ALLOC_NOSLEEP, rawZone));
    if (msg == nullptr)
        return ZR_ENOMEM;
    // The whole message is fetched from the start, prefix included. *f_size is the length that
    // matches the allocation; callers use it for the handler and the free, not the field inside
    // the message. On failure the buffer is freed here, so the caller owns it just on ZR_OK.
    err = ExtApiCopyIn(msg, f_arg, size);
    if (err != ZR_OK) {
        zrZoneFree(msg, size, rawZone);
        return err;
    }
    *f_msg = msg;
    *f_size = size;
    return ZR_OK;
}

ZrError_t bulk_create(zrnode_t *f_zrdp, unsigned long f_arg, ZrCred_t *f_credp, int *f_dirlocked)
{
    uint8_t *msg = nullptr;
    uint32_t size = 0;
    ZrError_t err = bulk_copy_in(f_arg, "F_BULKCREATE", &msg, &size);
    if (err != ZR_OK)
        return err;
    auto *bc = reinterpret_cast<BulkCreate_t *>(msg);
    // A caller that wants cookies gets the response written over the start of its own message, at
    // the same address. It is zeroed first, so unused parts do not carry stack contents to the
    // user. A failed copy is returned as the error although the creation has been done.
    if (bc->bc_flags & BULKCREATE_RETURN_COOKIES) {
        BulkCreateResponse_t resp;
        linuxif_memset(&resp, 0, sizeof resp);
        err = ExtApiBulkCreate(f_zrdp, bc, size, &resp, f_credp, f_dirlocked);
        if (err == ZR_OK)
            err = ExtApiCopyOut(f_arg, &resp, sizeof resp);
    } else {
        err = ExtApiBulkCreate(f_zrdp, bc, size, nullptr, f_credp, f_dirlocked);
    }
    zrZoneFree(msg, size, rawZone);
    return err;
}

ZrError_t bulk_link(zrnode_t *f_zrdp, unsigned long f_arg, ZrCred_t *f_credp, int *f_dirlocked)
{
    uint8_t *msg = nullptr;
    uint32_t size = 0;
    ZrError_t err = bulk_copy_in(f_arg, "F_BULKLINK", &msg, &size);
    if (err != ZR_OK)
        return err;
    // The handler borrows the message; the buffer is freed here whatever the result.
    err = ExtApiBulkLink(f_zrdp, reinterpret_cast<BulkLink_t *>(msg), size, f_credp, f_dirlocked);
    zrZoneFree(msg, size, rawZone);
    return err;
}

} // namespace

uint32_t ExtApiBlockSize(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    // The block size is copied under the mount's spinlock, which guards the attributes; the caller
    // gets a snapshot that a later change does not touch.
    uint32_t b = f_mi->mi_attr.fsblocksize;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return b;
}

bool ExtApiGlobalSuperuser(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool on = (f_mi->mi_stat_flags & MI_STAT_SUOPS) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return on;
}

uint16_t ExtApiConvertAllocFlags(uint32_t f_api)
{
    // Bits 0x4 and 0x20 select one of four values: both give 0xC, 0x4 alone gives 0x4, 0x20 alone
    // gives 0x8 and neither gives 0x20. Bit 0x200 adds 0x400 on top, so 0x224 becomes 0x40C and
    // 0x200 becomes 0x420.
    bool a = (f_api & 0x4) != 0, b = (f_api & 0x20) != 0;
    uint16_t out = a && b ? 0xC : a ? 0x4 : b ? 0x8 : 0x20;
    if (f_api & 0x200)
        out |= 0x400;
    ZRTRACE(extapi_log, 0x4, "convert_alloc_flags flags 0x%x -> 0x%x", f_api, out);
    return out;
}

ZrError_t ExtApiCopyIn(void *f_to, unsigned long f_arg, uint32_t f_len)
{
    if (f_arg == 0)
        return ZR_EFAULT;
    // The kernel copy returns the number of bytes it could not copy, so a partial copy is a
    // failure too and the target may then be partly filled.
    return linuxif_copy_from_user(f_to, reinterpret_cast<const void *>(f_arg), f_len) == 0 ? ZR_OK : ZR_EFAULT;
}

ZrError_t ExtApiCopyOut(unsigned long f_arg, const void *f_from, uint32_t f_len)
{
    if (f_arg == 0)
        return ZR_EFAULT;
    return linuxif_copy_to_user(reinterpret_cast<void *>(f_arg), f_from, f_len) == 0 ? ZR_OK : ZR_EFAULT;
}

ZrError_t ZrShFcntl(zrnode_t *f_zrp, unsigned int f_cmd, unsigned long f_arg, linuxif_file *f_file, ZrCred_t *f_credp)
{
    ZRTRACE(sh_vnops_log, 0x1, "ZrShFcntl zrp 0x%p cmd 0x%x", static_cast<void *>(f_zrp), f_cmd);
    if (f_cmd == F_NOREQUEST_V4)
        return ZR_EINVAL;
    const Row *row = find_row(f_cmd);
    MountInfo_t *mi = f_zrp->zr_mi;
    // This request works from a handle and needs just the mount, so it leaves before the node is
    // verified or locked.
    if (row != nullptr && row->kind == K_DMIG_PATH) {
        ZrError_t err = dmig_handle_to_path_fcntl(mi, reinterpret_cast<void *>(f_arg), 0, f_credp, 0);
        ZRTRACE(sh_vnops_log, 0x2, "ZrShFcntl f_zrp 0x%p return error %d", static_cast<void *>(f_zrp), err);
        return err;
    }
    (void)f_file;

    // Bulk requests hold the directory's inode mutex and keep node changes
    // from the manager out while the entries are made.
    bool bulk = row != nullptr && row->verify == V_BULK;
    linuxif_inode *dip = nullptr;
    zrRwlock_t *chg = nullptr;
    if (bulk) {
        dip = f_zrp->zr_ip;
        // A directory node without an inode has no mutex to take, so a bulk request ends here with
        // nothing held.
        if (dip == nullptr)
            return ZR_ENOENT;
        // The order is inode mutex, node change lock, node lock; the exit path releases them in
        // reverse. A new early return between here and the end would have to undo what is already
        // held.
        linuxif_lock_i_mutex(dip);
        chg = &mi->mi_fsmcon->fc_node_chg_lock;
        ZrError_t err = zrAcqReadLock(chg, 0);
        if (err != ZR_OK) {
            linuxif_unlock_i_mutex(dip);
            return err;
        }
    }

    // An unknown request is still verified, as for writing, so a node that fails verification
    // reports that error ahead of ZR_EINVAL.
    int verify = row == nullptr ? V_WRITE : bulk ? V_WRITE : row->verify;
    int filelocked = 0;
    ZrError_t err = ZR_OK;
    if (verify != V_NONE) {
        err = VerifyZrp(f_zrp, verify, 1, f_credp);
        if (err == ZR_OK)
            filelocked = 1;
    }
    if (err == ZR_OK && row == nullptr)
        err = ZR_EINVAL;
    // Rights need current attributes: requests run without verification
    // check theirs on the cached ones.
    if (err == ZR_OK)
        err = check_right(row, f_zrp, f_credp);
    // This test looks at the file system user id alone: kernel credentials that passed check_right
    // do not lift the mount option.
    if (err == ZR_OK && (row->flags & kProtectAlloc) && (mi->mi_mnt_opt & MI_OPT_PROTECT_ALLOC) &&
        linuxif_get_fsuid() != 0)
        err = ZR_EPERM;
    if (err == ZR_OK) {
        switch (row->kind) {
        case K_HANDLER:
            // The flag goes by pointer because it is read again below: a handler that gives up the
            // node lock must clear it, or the lock would be released twice.
            err = row->handler(f_zrp, f_arg, f_credp, &filelocked);
            break;
        case K_DMIG:
            // These functions get the flag by value and cannot report a change, so they must
            // return with the node lock as they found it.
            err = row->dmig(f_zrp, reinterpret_cast<void *>(f_arg), verify, f_credp, filelocked);
            break;
        case K_BULKCREATE:
            err = bulk_create(f_zrp, f_arg, f_credp, &filelocked);
            break;
        case K_BULKLINK:
            err = bulk_link(f_zrp, f_arg, f_credp, &filelocked);
            break;
        case K_DMIG_PATH:
            err = ZR_EINVAL;
            break;
        }
    }
    if (filelocked)
        zrRelLock(&f_zrp->zr_rwlock);
    if (chg != nullptr)
        zrRelLock(chg);
    if (dip != nullptr)
        linuxif_unlock_i_mutex(dip);
    ZRTRACE(sh_vnops_log, 0x2, "ZrShFcntl f_zrp 0x%p return error %d", static_cast<void *>(f_zrp), err);
    return err;
}
