// Node support shared by the node cache, the entry points and messaging:
// time, process and thread accessors, credentials and the permission-check
// switch, I/O vectors and small logging helpers.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "include/zrerror.h"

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

// Whether the caller holds f_gid: its filesystem gid (with a credential
// given) or one of its supplementary groups.
int CredHasGroup(ZrCred_t *f_credp, uint32_t f_gid);
// Whether the caller acts as the superuser on a mount that allows it.
int MdPrivilegedCred(ZrCred_t *f_credp, int f_suops);

// Permission-check switch for the calling process (control requests);
// InitPermChkDisabled runs at module start before any of them.
// Add: 0, 1 (caller not root), 7 (already listed), 20. Remove: 0 or 2.
[[nodiscard]] int PermChkAddDisabled(void);
int PermChkRemoveDisabled(void);
int PermCheckIsDisabled(void);
void InitPermChkDisabled(void);
void TearDownPermChkDisabled(void);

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
zr_uio_t *zr_uio_copy(zr_uio_t *f_zruiop);
void zr_uio_update(zr_uio_t *f_zruiop, uint64_t f_amount);
void zr_uio_free(zr_uio_t *f_zruiop);
[[nodiscard]] ZrError_t ZrUiomove(void *f_buf, int64_t f_buflen, uio_rw_t f_rw, zr_uio_t *f_uio);

// ---------------------------------------------------------------------------
// Logging helpers.
// At most 46 bytes with the NUL; f_addr is 16 bytes, IPv4 in mapped form.
void ZrInetNtoA(char *f_buf, const uint8_t *f_ipaddr);
void HexDump(const char *f_hdr, const void *f_src, int f_nbytes, int f_format);
