// Daemon request queues: calls with 0 to 8 pointer arguments, run oldest
// first by the daemons bound to the queue; and the pool of idle kernel
// threads they are bound from.
#include "client/misclib/zrdmon.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"

// Callers append calls to a queue and its daemons loop in DmonWaitReq, taking and running one call
// at a time outside the queue's spinlock. Threads reach a queue through the pool: StartDmon parks
// a new thread on FsList until ReleaseDmons frees it, and the thread then either takes a binding
// from the pending list and serves that queue, or ends. Pool counters live under
// FsList.fi_spinlock, queue state under q_SpinLock. Where locks nest, fi_spinlock is taken first.
// A queue must have been given daemons before it accepts requests, and the last daemon to leave
// frees whatever is still pending.
extern ModuleLogInfo_t dmon_log;

namespace {
const char zr_srcfile[] = "client/misclib/dmon";

// Markers more than calls: DmonWaitReq recognises an exit request by comparing this pointer and
// then calls DmonExit itself with its own queue, so the request needs no argument.
const dmonfunc_t kExitFunc = reinterpret_cast<dmonfunc_t>(DmonExit);
// Marks a pool binding. StartDmon asserts it and calls DmonWaitReq directly with the queue in
// r_arg1; such a request goes on the pool's pending list, not on a queue.
const dmonfunc_t kBindFunc = reinterpret_cast<dmonfunc_t>(DmonWaitReq);

// q_depth and q_ndmons change only under q_SpinLock but are also read
// without it (an enqueue's first look at the daemon count): every access is
// atomic.
int32_t ndmons_of(const dmonReqQ_t *q) { return __atomic_load_n(&q->q_ndmons, __ATOMIC_RELAXED); }
// The load and the store are separate atomic steps, so two unlocked callers could lose an update;
// q_SpinLock has to be held here as in depth_add.
void ndmons_add(dmonReqQ_t *q, int32_t d) { __atomic_store_n(&q->q_ndmons, ndmons_of(q) + d, __ATOMIC_RELAXED); }
uint32_t depth_of(const dmonReqQ_t *q) { return __atomic_load_n(&q->q_depth, __ATOMIC_RELAXED); }
// A negative d works through unsigned wraparound: with depth 5 and d -1, 5 + 0xFFFFFFFF gives 4.
// q_SpinLock must be held.
void depth_add(dmonReqQ_t *q, int32_t d)
{
    __atomic_store_n(&q->q_depth, depth_of(q) + static_cast<uint32_t>(d), __ATOMIC_RELAXED);
}

// Common path of the enqueue entry points. It returns ZR_EINVAL for an argument count outside 0 to
// DMON_MAXARGS, ZR_EGENERIC when the queue has no daemon and ZR_ENOMEM when allocation fails; in
// these cases nothing stays queued. args must have DMON_MAXARGS slots whatever f_nargs says, since
// all of them are copied.
ZrError_t enqueue(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname, int f_nargs, void *const *args,
                  int f_allocflags, bool head)
{
    if (f_nargs > DMON_MAXARGS || f_nargs < 0)
        return ZR_EINVAL;
    linuxif_irqflags_t fl;
    // Refuses early, before paying for an allocation. The unlocked read is only a hint, so a zero
    // is confirmed under the lock before the caller is turned away.
    if (ndmons_of(f_queue) == 0) {
        linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
        int32_t nd = f_queue->q_ndmons;
        linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
        if (nd == 0) {
            ZRTRACE(dmon_log, 0x1, "DmonGetReq no dmons started\n");
            return ZR_EGENERIC;
        }
    }
    // Allocated with no spinlock held, because f_allocflags may permit sleeping. That gap is why
    // the daemon count is tested again below.
    dmonReq_t *req = static_cast<dmonReq_t *>(zrZoneAlloc(sizeof(dmonReq_t), f_allocflags, dmonZone));
    if (req == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(req, 0, sizeof *req);
    req->r_funcptr = f_funcptr;
    req->r_nargs = f_nargs;
    // The arguments are separate fields of the request, so this table of their addresses lets one
    // loop fill them by index.
    void **slots[DMON_MAXARGS] = {&req->r_arg1, &req->r_arg2, &req->r_arg3, &req->r_arg4,
                                  &req->r_arg5, &req->r_arg6, &req->r_arg7, &req->r_arg8};
    for (int i = 0; i < DMON_MAXARGS; i++)
        *slots[i] = args[i];
    InitNode(&req->r_link, req);
    linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    // The last daemon may have left since the look above; a request appended
    // now would never run.
    if (f_queue->q_ndmons == 0) {
        linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
        zrZoneFree(req, sizeof(dmonReq_t), dmonZone);
        ZRTRACE(dmon_log, 0x1, "DmonGetReq no dmons started\n");
        return ZR_EGENERIC;
    }
    // A head request overtakes all pending work, including exit requests already queued, and wakes
    // a daemon through the priority variant of the signal.
    if (head) {
        InsertFirstNode(&f_queue->q_PendingReq, &req->r_link);
        depth_add(f_queue, 1);
        ZrBcastSignalPrio(&f_queue->q_SyncLock);
    } else {
        AppendNode(&f_queue->q_PendingReq, &req->r_link);
        depth_add(f_queue, 1);
        ZrBcastSignal(&f_queue->q_SyncLock);
    }
    linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
    // The trace uses only the parameters: once the lock is dropped, a daemon may already have run
    // and freed req.
    ZRTRACE(dmon_log, 0x2, "DmonEnqReq %s nargs %d\n", f_funcname != nullptr ? f_funcname : "?", f_nargs);
    return ZR_OK;
}

// Calls the function through the type that matches r_nargs, so r_nargs must agree with the
// function's real parameter list; a mismatch is not detected. A count above 8 is traced and the
// call skipped. The caller still owns and frees the request.
void run(dmonReq_t *r)
{
    dmonfunc_t f = r->r_funcptr;
    switch (r->r_nargs) {
    case 0: reinterpret_cast<df0>(f)(); break;
    case 1: reinterpret_cast<df1>(f)(r->r_arg1); break;
    case 2: reinterpret_cast<df2>(f)(r->r_arg1, r->r_arg2); break;
    case 3: reinterpret_cast<df3>(f)(r->r_arg1, r->r_arg2, r->r_arg3); break;
    case 4: reinterpret_cast<df4>(f)(r->r_arg1, r->r_arg2, r->r_arg3, r->r_arg4); break;
    case 5: reinterpret_cast<df5>(f)(r->r_arg1, r->r_arg2, r->r_arg3, r->r_arg4, r->r_arg5); break;
    case 6: reinterpret_cast<df6>(f)(r->r_arg1, r->r_arg2, r->r_arg3, r->r_arg4, r->r_arg5, r->r_arg6); break;
    case 7:
        reinterpret_cast<df7>(f)(r->r_arg1, r->r_arg2, r->r_arg3, r->r_arg4, r->r_arg5, r->r_arg6, r->r_arg7);
        break;
    case 8:
        reinterpret_cast<df8>(f)(r->r_arg1, r->r_arg2, r->r_arg3, r->r_arg4, r->r_arg5, r->r_arg6, r->r_arg7,
                                 r->r_arg8);
        break;
    default:
        ZRTRACE(dmon_log, 0x1, "DmonWaitReq too many args for func 0x%p\n", reinterpret_cast<void *>(f));
        break;
    }
}

// Frees every pending request; q_SpinLock held.
void drain_locked(dmonReqQ_t *f_queue)
{
    dmonReq_t *r;
    while ((r = static_cast<dmonReq_t *>(RemoveFirstNode(&f_queue->q_PendingReq))) != nullptr) {
        depth_add(f_queue, -1);
        zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
    }
}

} // namespace

// Takes no lock and stores the counters plainly, so it must finish before another thread can see
// the queue. The name is kept as a pointer and has to outlive the daemons, which read it when they
// start serving. A free hook has to be set after this call, which clears it.
void InitDmonQueue(dmonReqQ_t *f_queue, const char *f_name)
{
    f_queue->q_magic = DMONQ_MAGIC;
    f_queue->q_dying = 0;
    f_queue->q_depth = 0;
    f_queue->q_ndmons = 0;
    f_queue->q_dmonname = f_name;
    f_queue->q_freearg = nullptr;
    f_queue->q_freefunc = nullptr;
    linuxif_spinlock_init(&f_queue->q_SpinLock);
    ZrBcastInit(&f_queue->q_SyncLock);
    ZrBcastInit(&f_queue->q_ExitLock);
    InitHdr(&f_queue->q_PendingReq);
}

// Only changes the mark from live to dead. It neither stops daemons nor frees pending requests, so
// StopDmons comes first.
void DestroyDmonQueue(dmonReqQ_t *f_queue)
{
    if (f_queue->q_magic == DMONQ_MAGIC)
        f_queue->q_magic = DMONQ_DEAD;
}

// Allocates with ALLOC_NOSLEEP, so it can fail with ZR_ENOMEM where the sleeping variant would
// wait. The initialiser leaves argument slots five to eight null.
ZrError_t _DebugDmonEnqReq(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname, int f_nargs,
                           void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4)
{
    void *args[DMON_MAXARGS] = {f_arg1, f_arg2, f_arg3, f_arg4};
    return enqueue(f_queue, f_funcptr, f_funcname, f_nargs, args, ALLOC_NOSLEEP, false);
}

ZrError_t _DebugDmonEnqReqSleep(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname, int f_nargs,
                                void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4)
{
    void *args[DMON_MAXARGS] = {f_arg1, f_arg2, f_arg3, f_arg4};
    return enqueue(f_queue, f_funcptr, f_funcname, f_nargs, args, ALLOC_NORM, false);
}

ZrError_t _DebugDmonEnqReqX(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname, int f_nargs,
                            void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4, void *f_arg5, void *f_arg6,
                            void *f_arg7, void *f_arg8, int f_allocflags)
{
    void *args[DMON_MAXARGS] = {f_arg1, f_arg2, f_arg3, f_arg4, f_arg5, f_arg6, f_arg7, f_arg8};
    return enqueue(f_queue, f_funcptr, f_funcname, f_nargs, args, f_allocflags, false);
}

ZrError_t _DebugDmonEnqReqHead(dmonReqQ_t *f_queue, dmonfunc_t f_funcptr, const char *f_funcname, int f_nargs,
                               void *f_arg1, void *f_arg2, void *f_arg3, void *f_arg4, int f_allocflags)
{
    void *args[DMON_MAXARGS] = {f_arg1, f_arg2, f_arg3, f_arg4};
    return enqueue(f_queue, f_funcptr, f_funcname, f_nargs, args, f_allocflags, true);
}

// Frees waiting requests without running them; one a daemon has already taken is unaffected. Exit
// requests are dropped like any other, so this belongs before StopDmons, not during it.
void DmonDrainReq(dmonReqQ_t *f_queue)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    drain_locked(f_queue);
    linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
}

// Queues one exit request per daemon counted at entry, then sleeps until at most f_WaitMinCnt are
// left. With 3 daemons and f_WaitMinCnt 1 it queues three exits and returns once two have gone,
// which lets a daemon of this queue call it without waiting for itself.
void StopDmons(dmonReqQ_t *f_queue, uint32_t f_WaitMinCnt)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    int32_t n = f_queue->q_ndmons;
    linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
    // Exit requests queue behind the pending work, so that work runs first.
    for (int32_t i = 0; i < n; i++) {
        if (_DebugDmonEnqReq(f_queue, kExitFunc, "DmonExit", 0, nullptr, nullptr, nullptr, nullptr) != ZR_OK)
            sLog(4, "Can not enqueue daemon stop request");
    }
    linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    // ZrBcastWait gives up the spinlock and returns without it, so it is taken again before each
    // test of the count.
    while (f_queue->q_ndmons > static_cast<int32_t>(f_WaitMinCnt)) {
        (void)ZrBcastWait(&f_queue->q_ExitLock, 0, &f_queue->q_SpinLock, fl, 0);
        linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
}

// The daemon's main loop; it returns only by way of DmonExit. The calling thread must already be
// counted in q_ndmons, as StartDmon does, because DmonExit takes that count off again.
void DmonWaitReq(dmonReqQ_t *f_queue)
{
    if (f_queue->q_dmonname != nullptr)
        MdSetCurThreadName(f_queue->q_dmonname);
    linuxif_irqflags_t fl;
    for (;;) {
        linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
        dmonReq_t *r = static_cast<dmonReq_t *>(RemoveFirstNode(&f_queue->q_PendingReq));
        if (r != nullptr) {
            depth_add(f_queue, -1);
            linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
            // Each daemon consumes at most one exit request, since it leaves the loop here. That
            // is why StopDmons needs one per daemon.
            if (r->r_nargs == 0 && r->r_funcptr == kExitFunc) {
                zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
                DmonExit(f_queue);
                return;
            }
            // Runs with the spinlock released, so the function may sleep or enqueue on this same
            // queue.
            run(r);
            zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
            continue;
        }
        // The list was found empty under the same lock hold that the wait gives up, so a request
        // added in between still wakes this thread. After a wakeup the loop simply looks again, as
        // another daemon may have taken the request.
        ZrError_t err = ZrBcastWait(&f_queue->q_SyncLock, 0, &f_queue->q_SpinLock, fl, 1);
        if (err == ZR_EINTR) {
            ZRTRACE(dmon_log, 0x1, "DmonWaitReq received signal, dying\n");
            DmonExit(f_queue);
            return;
        }
    }
}

// Takes the calling daemon off its queue and ends it. A null queue means a pool thread that was
// never bound, so there is no count to lower.
void DmonExit(dmonReqQ_t *f_queue)
{
    if (f_queue != nullptr) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_queue->q_SpinLock, &fl);
        ZR_KASSERT(f_queue->q_ndmons > 0);
        ndmons_add(f_queue, -1);
        // Every stopper waiting here tests its own count: wake them all.
        ZrBcastRelease(&f_queue->q_ExitLock);
        if (f_queue->q_ndmons == 0) {
            // The drain shares one lock hold with the count reaching zero. An enqueuer tests the
            // count under the same lock, so no request can slip in behind the drain.
            drain_locked(f_queue);
            freefunc_t hook = f_queue->q_freefunc;
            void *arg = f_queue->q_freearg;
            // Cleared under the lock so that the hook runs once, and called after unlocking so
            // that it may sleep or take the queue's lock.
            f_queue->q_freefunc = nullptr;
            f_queue->q_freearg = nullptr;
            linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
            if (hook != nullptr)
                hook(arg);
        } else {
            linuxif_spinunlock_irqrestore(&f_queue->q_SpinLock, fl);
        }
    }
    MdDmonExit(f_queue);
}

// ---------------------------------------------------------------------------
// The pool.

int StartDmon(dmonparams_t *f_params)
{
    ZR_KASSERT(f_params != NULL);
    linuxif_irqflags_t fl, dfl;
    ZrError_t err = MdStartDmon(f_params);
    if (err != ZR_OK) {
        sLog(4, "Can not start daemon, error %d", static_cast<int>(err));
        // Failure is reported to both kinds of waiter: the creator in CreateDmonWait through the
        // record, and DmonCtl through fi_dmonstart. The thread is not added to fi_waitingdmons.
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        linuxif_spinlock_irqsave(&f_params->d_spinlock, &dfl);
        f_params->d_status = err;
        ZrBcastSignal(&f_params->d_startup);
        f_params->d_flags |= DMON_REPORTED;
        ZrBcastSignal(&FsList.fi_dmonstart);
        linuxif_spinunlock_irqrestore(&f_params->d_spinlock, dfl);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        return err;
    }
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    linuxif_spinlock_irqsave(&f_params->d_spinlock, &dfl);
    // Counted before the creator is told, so that a ReleaseDmons following CreateDmonWait finds
    // this thread. fi_spinlock stays held until the wait below, so no release can come before the
    // thread is ready for it.
    FsList.fi_waitingdmons++;
    ZrBcastSignal(&f_params->d_startup);
    f_params->d_flags |= DMON_REPORTED;
    ZrBcastSignal(&FsList.fi_dmonstart);
    // The creator may free the record from here on.
    linuxif_spinunlock_irqrestore(&f_params->d_spinlock, dfl);
    for (;;) {
        ZrError_t werr = ZrBcastWait(&FsList.fi_dmonblock, 0, &FsList.fi_spinlock, fl, 1);
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // fi_dmonrelease counts permits. ReleaseDmons lowered fi_waitingdmons when it issued the
        // permit, so only the interrupted path below lowers it here.
        if (FsList.fi_dmonrelease > 0) {
            // Released (a signal that raced with the release is ignored).
            FsList.fi_dmonrelease--;
            break;
        }
        if (werr == ZR_EINTR) {
            FsList.fi_waitingdmons--;
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
            DmonExit(nullptr);
            return ZR_EINTR;
        }
        // Woken for another thread's release, which it has taken.
    }
    dmonReq_t *r = static_cast<dmonReq_t *>(RemoveFirstNode(&FsList.fi_dmonpendlist));
    // No binding means the thread was released to end, or its binding was taken back after a
    // failed release.
    if (r == nullptr) {
        ZrBcastRelease(&FsList.fi_dmonqueued);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        DmonExit(nullptr);
        return ZR_OK;
    }
    dmonfunc_t func = r->r_funcptr;
    ZR_KASSERT(func == kBindFunc);
    dmonReqQ_t *q = static_cast<dmonReqQ_t *>(r->r_arg1);
    zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
    linuxif_irqflags_t qfl;
    linuxif_spinlock_irqsave(&q->q_SpinLock, &qfl);
    // fi_spinlock has been held since the permit was taken, so a releaser that sees fi_dmonrelease
    // at zero also finds the daemon counted, and requests enqueued after ReleaseDmons succeeds are
    // accepted.
    ndmons_add(q, 1);
    linuxif_spinunlock_irqrestore(&q->q_SpinLock, qfl);
    ZrBcastRelease(&FsList.fi_dmonqueued);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    DmonWaitReq(q);
    return ZR_OK;
}

// Waits until the new thread has reported through StartDmon. An interruption is remembered and
// returned in preference to the thread's status, so an error here does not prove that the thread
// failed to start.
ZrError_t CreateDmonWait(dmonparams_t *f_params)
{
    linuxif_irqflags_t fl;
    ZrError_t werr = ZR_OK;
    linuxif_spinlock_irqsave(&f_params->d_spinlock, &fl);
    while (!(f_params->d_flags & DMON_REPORTED)) {
        // Once interrupted, the wait goes on without interruption: the new
        // thread still writes to the record, which the caller frees next.
        ZrError_t e = ZrBcastWait(&f_params->d_startup, 0, &f_params->d_spinlock, fl, werr == ZR_OK);
        if (e != ZR_OK)
            werr = e;
        linuxif_spinlock_irqsave(&f_params->d_spinlock, &fl);
    }
    ZrError_t status = static_cast<ZrError_t>(f_params->d_status);
    linuxif_spinunlock_irqrestore(&f_params->d_spinlock, fl);
    return werr != ZR_OK ? werr : status;
}

// Releases f_n idle threads, to serve f_queue with DMON_RELEASE_BIND or to end without it. Binding
// is refused outright when too few are idle, while ending settles for what there is: with 3 idle
// and f_n 5, the first returns ZR_EINVAL and the second releases 3.
ZrError_t ReleaseDmons(dmonReqQ_t *f_queue, int f_n, uint32_t f_flags)
{
    if (f_n <= 0)
        return ZR_OK;
    bool bind = (f_flags & DMON_RELEASE_BIND) != 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    if (FsList.fi_waitingdmons < f_n) {
        if (bind) {
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
            return ZR_EINVAL;
        }
        f_n = FsList.fi_waitingdmons;
        if (f_n == 0) {
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
            return ZR_OK;
        }
    }
    // This call's bindings carry its own mark in their unused second
    // argument: on a failure it takes back its own, not those another binder
    // has queued meanwhile.
    static uintptr_t bind_calls = 0;
    void *mine = reinterpret_cast<void *>(__atomic_add_fetch(&bind_calls, 1, __ATOMIC_RELAXED));
    if (bind) {
        // The bindings are built on a private list with the spinlock dropped, because ALLOC_NORM
        // may sleep. The idle count therefore has to be checked again before they are published.
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        ListHdr_t reqs;
        InitHdr(&reqs);
        for (int i = 0; i < f_n; i++) {
            dmonReq_t *r = static_cast<dmonReq_t *>(zrZoneAlloc(sizeof(dmonReq_t), ALLOC_NORM, dmonZone));
            linuxif_memset(r, 0, sizeof *r);
            r->r_funcptr = kBindFunc;
            r->r_nargs = 1;
            r->r_arg1 = f_queue;
            r->r_arg2 = mine;
            InitNode(&r->r_link, r);
            AppendNode(&reqs, &r->r_link);
        }
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // Another binder may have taken idle threads meanwhile.
        if (FsList.fi_waitingdmons < f_n) {
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
            dmonReq_t *r;
            while ((r = static_cast<dmonReq_t *>(RemoveFirstNode(&reqs))) != nullptr)
                zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
            return ZR_EINVAL;
        }
        MoveList(&reqs, &FsList.fi_dmonpendlist);
    }
    ZrError_t result = ZR_OK;
    // Threads are released one at a time, each wait having its own limit. After a failure the
    // remaining ones are still released, but no longer waited for.
    for (int i = 0; i < f_n; i++) {
        ZR_KASSERT(FsList.fi_waitingdmons > 0);
        FsList.fi_waitingdmons--;
        FsList.fi_dmonrelease++;
        ZrBcastSignal(&FsList.fi_dmonblock);
        if (result != ZR_OK)
            continue;
        // Wait until every released thread has taken its binding.
        uint64_t deadline = linuxif_monotonic_us() + 5000000;
        while (FsList.fi_dmonrelease > 0) {
            uint64_t now = linuxif_monotonic_us();
            ZrError_t e = now >= deadline ? ZR_ETIME
                                          : ZrBcastWait(&FsList.fi_dmonqueued, static_cast<int>(deadline - now),
                                                        &FsList.fi_spinlock, fl, 1);
            if (e == ZR_OK) {
                linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
                continue;
            }
            // On a passed deadline ZrBcastWait was not called and the lock is still held; in the
            // other case the wait returned without it. Taking it unconditionally would deadlock.
            if (now < deadline)
                linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
            sLog(4, "Can not start daemon %d error %d", i, static_cast<int>(e));
            result = e;
            if (bind) {
                // Our bindings not yet taken are dropped; a thread released
                // without one ends.
                Link_t *n = FsList.fi_dmonpendlist.h_first;
                while (n != nullptr) {
                    Link_t *next = n->n_next;
                    dmonReq_t *r = static_cast<dmonReq_t *>(n->n_data);
                    if (r->r_arg2 == mine) {
                        RemoveNode(&FsList.fi_dmonpendlist, &r->r_link);
                        zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
                    }
                    n = next;
                }
            }
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    // Stops every daemon of the queue, including any bound by earlier calls. It comes after the
    // unlock because StopDmons sleeps.
    if (result != ZR_OK && f_queue != nullptr)
        StopDmons(f_queue, 0);
    return result;
}

// Gives the global queue its daemons once; later calls return at once while it has any. The pool
// must already hold enough idle threads, or ReleaseDmons returns ZR_EINVAL.
ZrError_t InitLocalDmons(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_dmonq.q_SpinLock, &fl);
    int32_t nd = FsList.fi_dmonq.q_ndmons;
    linuxif_spinunlock_irqrestore(&FsList.fi_dmonq.q_SpinLock, fl);
    if (nd > 0)
        return ZR_OK;
    int cpus = MdNumCpus();
    // Nine more than the processors, capped at 25: 4 processors give 13, 15 give 24, and 16 or
    // more give 25.
    int count = cpus >= 16 ? 25 : cpus + 9;
    return ReleaseDmons(&FsList.fi_dmonq, count, DMON_RELEASE_BIND);
}

// Flags are tested in order and only the first match acts: end idle threads, wait until f_ndmons
// are idle, or report the idle count. fi_rwlock is held for writing throughout, the waits
// included, so concurrent calls run one after another.
ZrError_t DmonCtl(int32_t f_ndmons, uint32_t f_flags, int32_t *f_countp)
{
    ZrError_t err = zrAcqWriteLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK)
        return err;
    if (f_flags & DMON_RELEASE_END) {
        err = ReleaseDmons(nullptr, f_ndmons, DMON_RELEASE_END);
    } else if (f_flags & DMONCTL_WAITSTART) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        while (FsList.fi_waitingdmons < f_ndmons) {
            // The limit is 15 seconds per wait, not in total: each thread that reports starts it
            // afresh. A timeout or signal ends the loop and becomes the result.
            err = ZrBcastWait(&FsList.fi_dmonstart, 15000000, &FsList.fi_spinlock, fl, 1);
            linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
            if (err != ZR_OK)
                break;
        }
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    } else if (f_flags & DMONCTL_COUNT) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        int32_t n = FsList.fi_waitingdmons;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        if (f_countp != nullptr)
            *f_countp = n;
    }
    _zrRelLock(&FsList.fi_rwlock, 0);
    return err;
}

// The trace code's LogAssert hook: 0 when queued on the global queue.
int DmonQueueLogAssert(void (*f_fn)(void))
{
    // Uses the enqueue that does not sleep. The result is 1 when the global queue has no daemon
    // yet or no memory is at hand, and f_fn is then not run.
    return _DebugDmonEnqReq(&FsList.fi_dmonq, f_fn, "LogAssert", 0, nullptr, nullptr, nullptr, nullptr) == ZR_OK ? 0 : 1;
}
