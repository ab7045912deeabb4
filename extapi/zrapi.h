// The user-space wrappers of the kernel client's per-file requests: one
// small function per request, which fills the request record from its
// arguments, issues the request on the open file and turns the outcome into
// a status. Beside them: the switches that turn the kernel's permission
// checks off and on for this process, the real-time mark of an open file,
// and the target directory of the bulk requests.
//
// Every wrapper returns 0, or the errno the failed call left (EINVAL for a
// request number the kernel does not know, EPERM where it wants user id 0,
// EFAULT for a record it cannot copy, ENOTTY on a file of another file
// system); the exceptions are written at each call. Output arguments are
// written only on success. Requests go through the libraries' kernel-call
// seam (libutil/zrioctl.h). The wrappers keep no state but zrfsctl_fd and
// take no locks; the records are in include/zrextapi.h.
//
// Names handed in must fit their record: a quota name 255 characters, an
// entry key name 31. Longer ones are refused with ENAMETOOLONG before any
// request, never cut (a cut name would name another quota or entry).
#pragma once
#include <cstdint>
#include "include/zrextapi.h"

// The control-device requests of the permission switches.
#define ZRFSCTL_PERMCHK_ENABLE 0xE594u
#define ZRFSCTL_PERMCHK_DISABLE 0xE595u

// The real-time mark: this bit of the open file's status flags (F_GETFL).
#define ZR_UNIX_RTIO_MARK 0x800

// Space, extents and layout.
int ZrApi_AllocSpace(int fd, uint64_t *size, uint64_t *offset, uint64_t affinity, uint32_t flags);
int ZrApi_VerifyAlloc(int fd, uint64_t offset, uint64_t size, uint32_t flags);
int ZrApi_GetAllocatedRange(int fd, uint64_t offset, uint64_t size, uint32_t flags, uint64_t *alloc_offset,
                            uint64_t *alloc_size, uint32_t *more);
int ZrApi_LoadExtents(int fd, uint64_t size, uint64_t offset);
int ZrApi_PunchHole(int fd, uint64_t *start, uint64_t *end, uint64_t *nblks, uint64_t *blksfreed);
int ZrApi_SetFileSize(int fd, uint64_t size);
// *numextents: in, the entries extentbuf holds; out, the entries written.
int ZrApi_GetExtList(int fd, uint64_t offset, uint32_t *numextents, ZrExternalExtent_t *extentbuf);
int ZrApi_GetPhysLoc(int fd, uint64_t offset, PhysLocReply_t *reply);
int ZrApi_SwapExtents(int fd, uint64_t ino, uint32_t mtime);
// next_offset may be null.
int ZrApi_SwapRange(int fd, uint64_t ino, uint64_t froffset, uint64_t length, tmspec_t mtime, uint32_t flags,
                    uint64_t *next_offset);
// reserved is neither read nor written.
int ZrApi_MoveRange(int fd, uint64_t target_ino, uint64_t source_froffset, uint64_t target_froffset, uint64_t length,
                    tmspec_t source_mtime, tmspec_t target_mtime, uint32_t flags, uint64_t *reserved);
// Affinity keys are passed as their big-endian image, unchanged.
int ZrApi_SetAffinity(int fd, uint64_t affinity);
int ZrApi_GetAffinity(int fd, uint64_t *affinity);
int ZrApi_SetPerfectFitStatus(int fd, int status);
int ZrApi_GetPerfectFitStatus(int fd, int *status);

// Status, names and configuration.
int ZrApi_ZrFstat(int fd, StatReply_t *stat);
int ZrApi_ZrOpenStat(int fd, OpenStatReply_t *stat);
int ZrApi_StatPlus(int fd, StatPlusReply_t *stat);
int ZrApi_ExtendedStat(int fd, ExtendedStat_t *stat);
int ZrApi_StatFs(int fd, StatFsReply_t *stat);
// The name with its terminator; ERANGE (nothing written) when it does not
// fit buf_len.
int ZrApi_GetFsName(int fd, char *fsname, uint32_t buf_len);
int ZrApi_GetFullPath(int fd, uint64_t dircookie, uint64_t cookie, char *path, uint32_t path_len);
int ZrApi_GetLinkInfo(int fd, GetLinkInfo_t *info);
int ZrApi_GetVerInfo(int fd, VerInfoReply_t *info);
// flags SGNAME_BY_ORDINAL: the name of *sgordinal into sgbuf; else the
// ordinal of the name in sgbuf (at most its first 256 characters are sent)
// into *sgordinal. sgbuf holds 256 bytes; a name coming back is cut to 255
// characters and terminated.
int ZrApi_GetSgName(int fd, uint32_t flags, uint32_t *sgordinal, char *sgbuf);
// sgbuf (256 bytes) as above. The kernel writes the keys and their count
// through nativekeys and keycnt (*keycnt: capacity in); either may be null.
int ZrApi_GetSgInfo(int fd, uint32_t sgordinal, uint64_t *totblks, uint64_t *freeblks, uint32_t *breadth,
                    uint32_t *depth, uint32_t *flags, uint32_t *bsize, char *sgbuf, uint64_t *nativekeys,
                    uint32_t *keycnt);
// *cnt: capacity in, records filled out (written by the kernel).
int ZrApi_GetDiskInfo(int fd, uint32_t sgordinal, ZrDiskInfo_t *dinfo, int *cnt);

// Windows attributes, security descriptors and extended attributes.
int ZrApi_SetNtCreateTime(int fd, int64_t createtime);
int ZrApi_GetNtCreateTime(int fd, int64_t *createtime);
int ZrApi_SetNtAttributes(int fd, uint32_t ntattr);
int ZrApi_GetNtAttributes(int fd, uint32_t *ntattr);
int ZrApi_SetNTSecurity(int fd, NTSecurityInfo_t *info);
// The open file's own descriptor (nt_key is set to 0 first).
int ZrApi_GetNTSecurity(int fd, NTSecurityInfo_t *info);
int ZrApi_GetNTSecurityByKey(int fd, NTSecurityInfo_t *info);
// E2BIG without a request for a name over 15 characters or data over 1024
// bytes.
int ZrApi_AtomicSetxattr(int fd, uint32_t mtime_sec, uint32_t mtime_nsec, uint32_t datalen, const char *name,
                         const void *data);

// Quotas. type: 'U' user, 'G' group.
int ZrApi_GetQuota(int fd, char type, const char *name, GetQuotaReply_t *reply);
int ZrApi_SetQuota(int fd, char type, const char *name, uint64_t hardlimit, uint64_t softlimit, uint32_t timelimit);
// A directory-quota name-space command (DIRQUOTA_*) on an open directory;
// *vop_error: the file system's answer to it, 0 when the request failed.
int ZrApi_DirQuota(int fd, uint32_t command, uint32_t *vop_error);

// Real-time I/O. The wrappers set or clear the real-time mark with the
// request and put it back as it was when the kernel refuses.
int ZrApi_EnableRtio(int fd, int noloadflag);
int ZrApi_DisableRtio(int fd);
// *rtios: in, the count asked for; out, the count granted.
int ZrApi_SetRtio(int fd, int32_t *rtios, uint32_t flags, int sgordinal);
int ZrApi_GetRtio(int fd, int sgordinal, int32_t *limit, int32_t *cur, int32_t *hint, uint32_t *clients,
                  uint32_t *state);
// Any output may be null.
int ZrApi_GetRtio_V3(int fd, int sgordinal, int32_t *limit, int32_t *rtiocur, int32_t *rviocur, int32_t *rvioreq,
                     int32_t *hint, uint32_t *nrtio_clients, uint32_t *rvio_clients, uint32_t *state);
// *maxclient: in, the entries buf holds; out, the clients the manager knows.
int ZrApi_QosClientStats(int fd, int sg, int *maxclient, RtClientStat_t *buf);
int ZrApi_QosClientStats_V3(int fd, int sg, int *maxclient, RtClientStat_v3_t *buf);

// Bulk create. The target directory is opened read-only: the descriptor, or
// -1 with errno.
int ZrApi_BulkOpenTargetDir(const char *path);
int ZrApi_BulkCreate(int dirfd, BulkCreate_t *request);
int ZrApi_BulkFlush(int dirfd);
// 0, or the errno of the close.
int ZrApi_BulkCloseTargetDir(int trgdirfd);

// Data management.
int ZrApi_RetrieveFile(int fd);
// -1 without a request for a command outside 1 to 6.
int ZrApi_RunEventCommand(int fd, uint32_t cmd, uint64_t key, void *result);

// Diagnostics and test controls.
// The kernel's time stamps in info->lat_measure, their number in lat_count.
int ZrApi_MeasureLatency(int fd, uint32_t lat_flags, LatencyMeasure_t *info);
int ZrApi_SetErrInjection(int fd, uint64_t mask);
int ZrApi_ClearErrInjection(int fd, uint64_t mask);
int ZrApi_SetRdHoleFail(int fd);
int ZrApi_ClearRdHoleFail(int fd);
int ZrApi_SetConcWrite(int fd);
int ZrApi_ClearConcWrite(int fd);

// The kernel's permission checks for this process. Disable opens the control
// device (close-on-exec: a program this process executes does not inherit
// the exemption) and keeps it in zrfsctl_fd: EEXIST when already disabled.
// Enable closes it again: ENOENT when not disabled; when the kernel refuses,
// the descriptor is kept. Called in pairs from one thread at a time.
extern int zrfsctl_fd;
int ZrApi_DisablePermChecking(void);
int ZrApi_EnablePermChecking(void);

// The real-time mark of an open file: 0 or the errno of fcntl.
int ZrSetUnixRtio(int fd);
int ZrClearUnixRtio(int fd);
