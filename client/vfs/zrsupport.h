// Node support shared by the node cache, the entry points and messaging:
// time, process and thread accessors, credentials and the permission-check
// switch, I/O vectors and small logging helpers.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"

struct _MountInfo;
struct ModuleLogInfo;

// ---------------------------------------------------------------------------
// Time, process and thread.
typedef struct {
    int64_t tv_sec;
    int64_t tv_nsec;
} zrtimespec_t;

void ZrGetCurTime(zrtimespec_t *f_t);
uint32_t ZrGetCurSecs(zrtimespec_t *f_t);   // f_t may be NULL
void zr_gettimeofday(linuxif_timeval_t *f_tv);
uint64_t zr_getmicrotime(void);
// Perf times are microseconds of the time of day.
uint64_t zrGetPerfTime(void);
int64_t zrGetPerfTimeElapsed(uint64_t f_start);
int64_t zrGetPerfTimeBetween(uint64_t f_start, uint64_t f_stop);
uint64_t zrPerfTimeToMicroseconds(uint64_t f_t);
int getcpuid(void);
int MdNumCpus(void);
// The calling thread's identity (the lock owner, the chunk builder).
linuxif_task *ZrGetThreadId(void);
int32_t zrGetPid(void);
int32_t zrGetSessId(void);
// The calling process's name, whatever f_pid; 0.
int zrGetPidName(int32_t f_pid, char *f_name, int f_size);

// Waits f_usecs microseconds (interruptible): 25 when the time ran out, 21
// when a signal ended it.
[[nodiscard]] ZrError_t ZrWait(uint32_t f_usecs);

// ---------------------------------------------------------------------------
// Credentials.
#define ZRCRED_KERNEL 0x6a6a   // pre-verified kernel caller
typedef struct _ZrCred {
    uint32_t creds;
} ZrCred_t;

// Access by mode bits: f_mode is a combination of 0x100 read, 0x80 write and
// 0x40 execute. 0, 1 (not permitted), 5 (access denied) or 42 (read-only
// file system). The node's attributes must be cached.
[[nodiscard]] ZrError_t _zrAccess(zrnode_t *f_zrp, uint32_t f_mode, ZrCred_t *f_credp, uint32_t ccflags);
#define ZR_ACC_READ 0x100u
#define ZR_ACC_WRITE 0x80u
#define ZR_ACC_EXEC 0x40u

// Attribute change bits.
#define ZR_AT_MTIME 0x8u
#define ZR_AT_ATIME 0x10u
#define ZR_AT_CTIME 0x20u
#define ZR_AT_SIZE 0x40u
#define ZR_AT_UID 0x100u
#define ZR_AT_GID 0x200u
#define ZR_AT_MODE 0x400u
#define ZR_AT_EVENTS 0x1000000u
// The kernel's attribute-change bits mapped to the ones above; others dropped.
uint32_t MdAttrMaskToZrAttrMask(uint32_t f_kmask);
// Whether a caller may change the attributes in f_mask: 0 allowed, 1 not.
[[nodiscard]] ZrError_t ZrCheckSetattrPerms(zrnode_t *f_zrp, uint32_t f_mask, int f_utime, ZrCred_t *f_zrcredp,
                                            uint32_t f_acting_uid, ZrCred_t *f_credp, uint32_t f_target_uid,
                                            uint32_t f_target_gid, int f_restrict_chown);

// Whether the caller holds f_gid: its filesystem gid (with a credential
// given) or one of its supplementary groups.
int CredHasGroup(ZrCred_t *f_credp, uint32_t f_gid);
// Whether the caller acts as the superuser on a mount that allows it.
int MdPrivilegedCred(ZrCred_t *f_credp, int f_suops);

// Permission-check switch for the calling process (control requests);
// InitPermChkDisabled runs at module start before any of them.
// Add: 0, 1 (caller not root), 7 (already listed), 20. Remove: 0 or 2.
[[nodiscard]] int PermChkAddDisabled(void);
// The same for an exemption that lasts only while f_owner (the control
// descriptor it came through) is open: PermChkDropOwner ends every
// exemption f_owner set that is still in force.
[[nodiscard]] int PermChkAddDisabledBy(const void *f_owner);
void PermChkDropOwner(const void *f_owner);
int PermChkRemoveDisabled(void);
int PermCheckIsDisabled(void);
void InitPermChkDisabled(void);
// Module end: ends every exemption.
void TearDownPermChkDisabled(void);

// ---------------------------------------------------------------------------
// Allocation session types, registered per mount for a process or session.
typedef struct {
    uint64_t sa_type;
    uint64_t sa_sid;
    char sa_pidname[32];
    Link_t sa_link;
} zrfsSA_t;
static_assert(sizeof(zrfsSA_t) == 80, "session-type entry is 80 bytes");
uint64_t zrGetSessType(zrnode_t *f_zrp, uint64_t f_sid);
// Drops entries of processes that went away (another name) and the old
// entry of f_sid, then registers f_type (0 only unregisters). 0 or 20.
[[nodiscard]] ZrError_t zrAddSessType(zrnode_t *f_zrp, uint64_t f_sid, uint64_t f_type);
// 11 when the entry was registered by a process of another name; the
// caller's name is left in f_buf.
[[nodiscard]] ZrError_t ZrVerifyPid(zrfsSA_t *f_sa, char *f_buf, int f_len);

// The caller's file-size limit.
uint64_t ZrGetRfsLimit(struct zr_uio *f_uio);

// Takes a pending asynchronous I/O error of the node: when one is pending
// and *f_err is 0, *f_err becomes 3 and the result is 1; otherwise 0.
int ZrCheckIoErr(zrnode_t *f_zrp, ZrError_t *f_err);
// Trace and kernel-log line about an error on a node.
void ZrLogError(struct ModuleLogInfo *f_module, const char *f_name, int f_lineno, zrnode_t *f_zrp,
                ZrError_t f_error);

// Signals blocked around manager waits: _intr leaves the fatal signal
// deliverable, _noint blocks every signal. f_ctx is not used here.
void zrfs_suspend_signals_intr(linuxif_sigset_t *f_savedset);
void zrfs_resume_signals_intr(linuxif_sigset_t *f_savedset);
void zrfs_suspend_signals_noint(linuxif_sigset_t *f_savedset, void *f_ctx);
void zrfs_resume_signals_noint(linuxif_sigset_t *f_savedset, void *f_ctx);

// ---------------------------------------------------------------------------
// I/O vectors.
#ifndef UIO_READ
#define UIO_READ 0
#define UIO_WRITE 1
#endif
typedef int uio_rw_t;
enum { UIO_USERSPACE = 0, UIO_SYSSPACE = 1, UIO_USERISPACE = 2 };

typedef struct {
    void *iov_base;
    uint64_t iov_len;
} iovec_t;

typedef struct zr_uio {
    struct zr_uio *zru_uiop;
    iovec_t *uio_iov;         // current vector
    int uio_iovcnt;           // vectors still to use
    short uio_segflg;
    uio_rw_t uio_rw;
    uint64_t uio_offset;
    uint64_t uio_limit;
    int64_t uio_resid;
    int zru_size;
    int zru_iovcnt;           // capacity
    int zru_added_iovs;
    short zru_spacetype;
    uio_rw_t zru_direction;
    iovec_t zru_iov[];        // zru_iovcnt vectors follow
} zr_uio_t;
static_assert(sizeof(zr_uio_t) == 80, "I/O vector record header is 80 bytes");
static_assert(sizeof(iovec_t) == 16, "one vector is 16 bytes");

zr_uio_t *zr_uio_allocate(int f_iovcnt, short f_spacetype, uio_rw_t f_direction, uint64_t f_offset);
zr_uio_t *zr_uio_allocate_one(short f_spacetype, uio_rw_t f_direction, uint64_t f_offset, void *f_baseaddr,
                              uint64_t f_length);
[[nodiscard]] ZrError_t zr_uio_addiov(zr_uio_t *f_zruiop, void *f_baseaddr, uint64_t f_length);
void zr_uio_reset(zr_uio_t *f_zruiop, short f_spacetype, uio_rw_t f_direction, uint64_t f_offset);
// From the kernel's description of a request: space type (user or kernel;
// any other: 11 or NULL), direction, offset and the vectors, cut to cover
// exactly the request's residual count.
[[nodiscard]] ZrError_t zr_uio_reset_using_uio(zr_uio_t *f_zruiop, const linuxif_uio_t *f_uiop);
zr_uio_t *zr_uio_allocate_using_uio(const linuxif_uio_t *f_uiop);
zr_uio_t *zr_uio_copy(zr_uio_t *f_zruiop);
void zr_uio_update(zr_uio_t *f_zruiop, uint64_t f_amount);
void zr_uio_free(zr_uio_t *f_zruiop);
// Room for a record of a few vectors in the caller's storage: most
// transfers have one, and a system call's record then costs no allocation.
#define ZR_UIO_LOCAL_IOVS 4
typedef struct zr_uio_local {
    alignas(zr_uio_t) unsigned char zl_bytes[sizeof(zr_uio_t) + ZR_UIO_LOCAL_IOVS * sizeof(iovec_t)];
} zr_uio_local_t;
// A record of f_iovcnt vectors, in f_local when they fit (zru_size 0),
// else allocated (NULL when that fails); zr_uio_release frees it only then.
zr_uio_t *zr_uio_get(zr_uio_local_t *f_local, int f_iovcnt, short f_spacetype, uio_rw_t f_direction,
                     uint64_t f_offset);
void zr_uio_release(zr_uio_t *f_zruiop);
[[nodiscard]] ZrError_t ZrUiomove(void *f_buf, int64_t f_buflen, uio_rw_t f_rw, zr_uio_t *f_uio);

// ---------------------------------------------------------------------------
// Logging helpers.
// At most 46 bytes with the NUL; f_addr is 16 bytes, IPv4 in mapped form.
void ZrInetNtoA(char *f_buf, const uint8_t *f_ipaddr);
void HexDump(const char *f_hdr, const void *f_src, int f_nbytes, int f_format);
