// The per-file requests of the external API on the kernel side: the
// dispatcher ZrShFcntl (client/vfs/shared/sh_extapi.cpp) verifies and locks
// the node as the request's row says, checks the caller's right to the
// request, and runs one handler per request. The request numbers and the
// records are include/zrextapi.h's.
//
// Every handler has one shape: the node of the open file or directory, the
// caller's record address (0 for requests without a record), the caller's
// credentials, and the dispatcher's `filelocked`: 1 while the dispatcher
// holds the node lock. A handler that gives the lock back itself clears it.
// Handlers that do not use an argument ignore it.
#pragma once
#include <cstdint>
#include "client/vfs/zrnode.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrsupport.h"
#include "include/zrextapi.h"

struct _MountInfo;
struct linuxif_file;

typedef ZrError_t (*ExtApiHandler_t)(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked);

// Version-4 request numbers the dispatcher knows besides the
// data-management ones.
enum : uint32_t {
    F_ALLOCSPACE_V4 = 0x400,
    F_BWMZONE = 0x402,
    F_GETEXTATTR = 0x406,
    F_ENABLERTIO_V4 = 0x407,
    F_DISABLERTIO_V4 = 0x408,
    F_MODIFYSPACE = 0x409,
    F_PUNCHHOLE_V4 = 0x412,
    F_NOREQUEST_V4 = 0x418,         // answered 11 without looking at the node
    F_GETPHYSLOC_V4 = 0x41B,
    F_SETCONCWRITE_V4 = 0x41C,
    F_CLEARCONCWRITE_V4 = 0x41D,
    F_DM_GET_EVENTLIST = 0x40A,
    F_DM_SET_EVENTLIST = 0x40B,
    F_DM_GET_FILEATTR = 0x40C,
    F_DM_SET_FILEATTR = 0x40D,
    F_DM_GET_DMATTR = 0x40E,
    F_DM_SET_DMATTR = 0x40F,
    F_DM_GET_REGION = 0x410,
    F_DM_SET_REGION = 0x411,
    F_DM_PROBE_HOLE = 0x413,
    F_DM_READ_INVIS = 0x414,
    F_DM_WRITE_INVIS = 0x415,
    F_DM_FD_TO_HANDLE = 0x416,
    F_DM_PUNCH_HOLE = 0x417,
    F_DM_HANDLE_TO_PATH = 0x419,
    F_DM_REMOVE_DMATTR = 0x422,
    F_DM_UPDATE_FILEATTR = 0x425,
    F_DM_UPDATE_EVENTLIST = 0x426,
};

// The record sizes of the requests the dispatcher carries out itself.
#define EXTAPI_ALLOCSPACE_V4_SIZE 40u
#define EXTAPI_BWMZONE_SIZE 16u
#define EXTAPI_EXTATTR_SIZE 48u
#define EXTAPI_MODIFYSPACE_SIZE 40u
#define EXTAPI_PUNCHHOLE_V4_SIZE 16u
// A bulk message's header, read first for the message's size: no more,
// so that a message shorter than the old 64-byte prefix is never read past.
#define EXTAPI_BULK_PREFIX 16u

// The dispatcher: the node is unlocked on entry and on return.
[[nodiscard]] ZrError_t ZrShFcntl(zrnode_t *f_zrp, unsigned int f_cmd, unsigned long f_arg, linuxif_file *f_file,
                                  ZrCred_t *f_credp);

// Copies between the caller and the kernel: 0, or 19 on a fault.
[[nodiscard]] ZrError_t ExtApiCopyIn(void *f_to, unsigned long f_arg, uint32_t f_len);
[[nodiscard]] ZrError_t ExtApiCopyOut(unsigned long f_arg, const void *f_from, uint32_t f_len);
// Sends a manager request again at once while it answers ZR_EAGAIN, and after
// a second's wait while it answers ZR_ESYNCING when f_wait_sync is set.
template <typename F> ZrError_t ExtApiRetry(int f_wait_sync, F f_send)
{
    ZrError_t err;
    bool interrupted = false;
    do
        err = f_send();
    while (ZrNsResend(err, f_wait_sync != 0, &interrupted));
    return interrupted ? ZR_EINTR : err;
}

// What several handlers read of the mount: its block size (under
// mi_spinlock), and whether the superuser may act as such on it.
[[nodiscard]] uint32_t ExtApiBlockSize(struct _MountInfo *f_mi);
[[nodiscard]] bool ExtApiGlobalSuperuser(struct _MountInfo *f_mi);
// The interface's allocation flags (0x4, 0x20, 0x200) as the manager takes
// them.
[[nodiscard]] uint16_t ExtApiConvertAllocFlags(uint32_t f_api);

// ---------------------------------------------------------------------------
// Handlers. Stat, attributes and paths.
ZrError_t ExtApiZrstat(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiStatPlus(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiExtendedStat(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiOpenStat(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiStatFs(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetVerInfo(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetLinkInfo(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetFullPath(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetNtAttributes(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetNtAttributes(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetNtCreateTime(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetNtCreateTime(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetFileSize(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Space, extents and allocation.
ZrError_t ExtApiAllocSpace(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiVerifyAlloc(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiLoadExtents(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetAllocatedRange(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetExtlist(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiPunchHole(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetPhysLoc(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetPhysLocV4(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetPerfectFitStatus(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetPerfectFitStatus(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Move range, swap range, swap extents.
ZrError_t ExtApiMoveRange(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSwapRange(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSwapExtents(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Whether the caller may swap the file's allocation (its owner, or the
// superuser where the mount allows it), and with f_check_opens whether its
// open is the file's only one: 0, 1 or 6.
[[nodiscard]] ZrError_t ExtApiSwapExtents_permcheck(zrnode_t *f_zrp, ZrCred_t *f_credp, int f_check_opens);
// Bulk create and bulk link: the directory, the whole message in kernel
// memory (its size checked against what was copied), the response or none.
[[nodiscard]] ZrError_t ExtApiBulkCreate(zrnode_t *f_zrdp, BulkCreate_t *f_msg, uint32_t f_copied,
                                         BulkCreateResponse_t *f_response, ZrCred_t *f_credp, int *f_dirlocked);
[[nodiscard]] ZrError_t ExtApiBulkLink(zrnode_t *f_zrdp, BulkLink_t *f_msg, uint32_t f_copied, ZrCred_t *f_credp,
                                       int *f_dirlocked);
// Real-time I/O, client QoS, latency.
ZrError_t ExtApiEnableRtio(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiDisableRtio(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetRtio(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetRtio_V3(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetRtio(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetClientQos(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetClientQos_V3(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiCheckLatency(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Quotas, affinities, stripe groups, disks.
ZrError_t ExtApiGetQuota(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetQuota(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiDirQuota(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetAffinity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetAffinity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetAffinityList(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetSgname(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetSgInfo(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetDiskInfo(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Security descriptors, atomic attribute set, per-file switches.
ZrError_t ExtApiGetNTSecurity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetNTSecurity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiAtomicSetXattr(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetConcWrite(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearConcWrite(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetRdholeFail(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearRdholeFail(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetErrInjection(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearErrInjection(zrnode_t *, unsigned long, ZrCred_t *, int *);
// Data-management per-file requests, defined in client/dmiglib.
ZrError_t dmig_get_eventlist_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_set_eventlist_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_update_eventlist_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_get_region_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_set_region_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_probe_hole_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_read_invis_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_write_invis_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
ZrError_t dmig_punch_hole_fcntl(zrnode_t *, void *, int, ZrCred_t *, int);
// Blocklet fences, replica entries, ingest parameters and event commands.
ZrError_t ExtApiSetExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiRmExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetIngestParamCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetFenceposts(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t run_Event_Cmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
