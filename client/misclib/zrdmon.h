// Daemon request queues and the kernel thread pool.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"

#define DMONQ_MAGIC 0xbadcafe1u
#define DMONQ_DEAD 0xbadcafe2u
#define DMON_MAXARGS 8

typedef void (*dmonfunc_t)(void);
typedef void (*freefunc_t)(void *);
typedef void (*df0)(void);
typedef void (*df1)(void *);
typedef void (*df2)(void *, void *);
typedef void (*df3)(void *, void *, void *);
typedef void (*df4)(void *, void *, void *, void *);
typedef void (*df5)(void *, void *, void *, void *, void *);
typedef void (*df6)(void *, void *, void *, void *, void *, void *);
typedef void (*df7)(void *, void *, void *, void *, void *, void *, void *);
typedef void (*df8)(void *, void *, void *, void *, void *, void *, void *, void *);

typedef struct dmonReqQueue {
    uint32_t q_magic;
    uint32_t q_dying;
    // q_depth, q_ndmons, q_freearg, q_freefunc and q_PendingReq are
    // protected by q_SpinLock (taken with interrupts saved).
    uint32_t q_depth;
    int32_t q_ndmons;
    const char *q_dmonname;
    void *q_freearg;
    freefunc_t q_freefunc;          // run once by the last daemon leaving
    zrspinlock_t q_SpinLock;
    bcastlock_t q_SyncLock;         // idle daemons; one signal per request
    bcastlock_t q_ExitLock;         // signalled as each daemon leaves
    ListHdr_t q_PendingReq;         // oldest first
} dmonReqQ_t;

#define DMONQ_INITIALIZER(name)                                                                   \
    { DMONQ_MAGIC, 0, 0, 0, (name), nullptr, nullptr, LINUXIF_SPINLOCK_INITIALIZER, ZR_BCAST_INITIALIZER, \
      ZR_BCAST_INITIALIZER, {nullptr, nullptr} }

typedef struct dmonReq {
    dmonfunc_t r_funcptr;
    int r_nargs;
    void *r_arg1, *r_arg2, *r_arg3, *r_arg4, *r_arg5, *r_arg6, *r_arg7, *r_arg8;
    Link_t r_link;
} dmonReq_t;

typedef struct dmonparams {
    bcastlock_t d_startup;          // the creator waits here
    zrspinlock_t d_spinlock;
    int d_status;
    uint32_t d_prio;
    uint32_t d_flags;               // DMON_REPORTED once the thread reported
    char d_name[256];
} dmonparams_t;
#define DMON_REPORTED 0x2

// Release flags of ReleaseDmons and DmonCtl.
#define DMON_RELEASE_END 0x1
#define DMON_RELEASE_BIND 0x2
#define DMONCTL_WAITSTART 0x4
#define DMONCTL_COUNT 0x8

void InitDmonQueue(dmonReqQ_t *f_queue, const char *f_name);
void DestroyDmonQueue(dmonReqQ_t *f_queue);

// Enqueue results: 0; ZR_EINVAL more than 8 arguments; ZR_EGENERIC the queue
// has no daemon; ZR_ENOMEM no memory (no-sleep allocation). Nothing is queued
// on an error.
[[nodiscard]] ZrError_t _DebugDmonEnqReq(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname,
                                         int f_nargs, void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4);
[[nodiscard]] ZrError_t _DebugDmonEnqReqSleep(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname,
                                              int f_nargs, void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4);
[[nodiscard]] ZrError_t _DebugDmonEnqReqX(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname,
                                          int f_nargs, void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4,
                                          void *f_arg5, void *f_arg6, void *f_arg7, void *f_arg8, int f_allocflags);
[[nodiscard]] ZrError_t _DebugDmonEnqReqHead(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname,
                                             int f_nargs, void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4,
                                             int f_allocflags);
// Queues a LogAssert-style job (no arguments) on the global queue; 0 when
// queued. Installed as the trace code's ZrLogAssertQueue.
int DmonQueueLogAssert(void (*f_fn)(void));
void DmonDrainReq(dmonReqQ_t *f_queue);
void StopDmons(dmonReqQ_t *f_queue, uint32_t f_WaitMinCnt);

// Deferred frees. SetPmconNuke frees a port-mapper connection (FreeFsmCon)
// now, or, while the global queue has daemons, through the last of them to
// leave it. SetMiNuke does the same for a mount record and its queue
// mi_dmonq: NukeMi now, or NukeMiFromDmon from the last daemon.
// The connection record and FreeFsmCon belong to the connection code.
typedef struct _FsmConnection FsmConnection_t;
void FreeFsmCon(FsmConnection_t *f_conn);
struct _MountInfo;
void SetPmconNuke(FsmConnection_t *f_conn);
void SetMiNuke(struct _MountInfo *f_mi);

void DmonWaitReq(dmonReqQ_t *f_queue);
void DmonExit(dmonReqQ_t *f_queue);
[[nodiscard]] ZrError_t ReleaseDmons(dmonReqQ_t *f_queue, int f_n, uint32_t f_flags);
[[nodiscard]] ZrError_t InitLocalDmons(void);
[[nodiscard]] ZrError_t DmonCtl(int32_t f_ndmons, uint32_t f_flags, int32_t *f_countp);
int StartDmon(dmonparams_t *f_params);
[[nodiscard]] ZrError_t CreateDmonWait(dmonparams_t *f_params);

// Platform back end.
[[nodiscard]] ZrError_t MdCreateDmons(int f_n, const char *f_name, uint32_t f_priority);
[[nodiscard]] ZrError_t MdCreateThread(const char *f_name, uint32_t f_priority, int32_t *f_pid);
[[nodiscard]] ZrError_t MdStartDmon(dmonparams_t *f_params);
void MdSetCurThreadName(const char *f_name);
void MdBlockAllSignals(void);
void MdDmonExit(dmonReqQ_t *f_dmon);
