// Sleeping reader/writer locks, broadcast waits and mutex wrappers of the
// kernel client.
//
// Lock order of the client: FsList.fi_rwlock, then a connection's
// fc_node_chg_lock, a node hash bucket lock, the node lock, the node spin
// lock. Two node locks: increasing cookie order, or try-lock. Leaves (no
// other client lock is taken while one is held): bucket spin locks,
// mi_spinlock, the connection spin lock and a reader/writer lock's own
// rw_spinlock. fi_spinlock comes before a daemon queue's q_SpinLock.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "common/zrlist.h"
#include "include/zrerror.h"
#include "common/wv_atomic.h"

typedef linuxif_spinlock_t zrspinlock_t;
typedef linuxif_waitq_t zrsemalock_t;
// A broadcast wait object is a platform wait queue.
typedef zrsemalock_t bcastlock_t;
#define ZR_BCAST_INITIALIZER LINUXIF_WAITQ_INITIALIZER

// rw_state
#define RW_READ 0x1
#define RW_WRITE 0x2
#define RW_WANT 0x4
#define RW_IDLE 0x10
#define RW_SANE 0x89abcdefu
// rw_flags
#define RW_SHUTDOWN 0x1
// A waiter lost the lock to newcomers too often: the next release hands the
// lock to the head of the queue, and newcomers queue.
#define RW_HANDOFF 0x2
// rq_state
#define RQ_READ 0x1
#define RQ_WRITE 0x2
#define RQ_GRANTED 0x80
// The lock came free with the entry at the head of the queue: its thread is
// to take it (a newcomer may have taken it first).
#define RQ_TRY 0x200
// Request flag of zrAcqReadLock / zrAcqWriteLock: no signal interrupts the wait.
#define ZR_LOCK_NOINTR 0x40
// Request flag: a waiter in no hurry (a daemon waiting for the holders under
// way to finish) sleeps at once instead of watching for its grant, leaving
// the processor to them.
#define ZR_LOCK_NOSPIN 0x80

// zrCheckLock modes.
#ifndef UIO_READ
#define UIO_READ 0
#define UIO_WRITE 1
#endif

// rw_owner after ZrLockChangeOwner: a write hold that no thread owns.
#define RW_NO_OWNER (reinterpret_cast<linuxif_task *>(~uintptr_t{0}))

typedef struct zrrwlock {
    // Every field below is protected by rw_spinlock.
    uint16_t rw_state;
    uint16_t rw_flags;
    uint32_t rw_sane;
    linuxif_task *rw_owner;         // latest acquirer; NULL when free
    linuxif_task *rw_prev_owner[2]; // newest first
    int rw_readers;
    zrspinlock_t rw_spinlock;       // innermost; thread context only
    linuxif_task *rw_override;
    int16_t rw_overridecnt;
    int16_t rw_overridegrant;
    int16_t rw_wwait;               // writers on rw_inuseq
    ListHdr_t rw_inuseq;            // waiting threads' entries, oldest first
    // Readers of a free lock take and leave it with one atomic step on this
    // word (a count, RW_FAST_CLOSED clear), and so does a writer (both
    // flags), without rw_spinlock. Whoever takes rw_spinlock closes it
    // first, adding the count to rw_readers or the writer to rw_state, so
    // under rw_spinlock the fields above tell the whole truth; a release
    // through the lock opens it again when it leaves the lock free with
    // nobody waiting.
    uint32_t rw_fast;
} zrRwlock_t;

#define RW_FAST_CLOSED 0x80000000u
// With RW_FAST_CLOSED: a writer took the free lock in one step; whoever
// takes rw_spinlock next makes it an ordinary write hold.
#define RW_FAST_WRITER 0x40000000u

// For locks of records that exist before module start (FsList).
#define ZR_RWLOCK_INITIALIZER                                                                     \
    { RW_IDLE, 0, RW_SANE, nullptr, {nullptr, nullptr}, 0, LINUXIF_SPINLOCK_INITIALIZER, nullptr, 0, 0, \
      0, {nullptr, nullptr}, 0 }

// One per waiting thread, on the waiting thread's stack.
typedef struct rwsleepq {
    linuxif_task *rq_owner;
    uint32_t rq_state;              // RQ_READ or RQ_WRITE, plus RQ_GRANTED, RQ_TRY
    zrsemalock_t rq_sleepq;
    Link_t rq_link;                 // on rw_inuseq
} rwSleepq_t;

// Lock waiters woken without a grant.
extern int zrfs_spurious_wakeups;

void zrInitRwlock(zrRwlock_t *f_rwlck);
[[nodiscard]] ZrError_t zrAcqReadLock(zrRwlock_t *f_rwlck, int f_flags);
[[nodiscard]] ZrError_t zrAcqWriteLock(zrRwlock_t *f_rwlck, int f_flags);
[[nodiscard]] ZrError_t zrTryReadLock(zrRwlock_t *f_rwlck);
[[nodiscard]] ZrError_t zrTryWriteLock(zrRwlock_t *f_rwlck);
// f_intr non-zero when the releasing thread is not the holder.
void _zrRelLock(zrRwlock_t *f_rwlck, int f_intr);
#define zrRelLock(l) _zrRelLock((l), 0)
// 0, or 1 when other readers hold the lock (the read hold is kept).
[[nodiscard]] int zrUpgradeWriteLock(zrRwlock_t *f_rwlck);
void zrDowngradeWriteLock(zrRwlock_t *f_rwlck);
void ZrSetLockOverride(zrRwlock_t *f_rwlck);
void ZrClearLockOverride(zrRwlock_t *f_rwlck);
int IsLockOverride(zrRwlock_t *f_rwlck);
linuxif_task *ZrSupersedeOverride(zrRwlock_t *f_rwlck, linuxif_task *f_accesstoken);
linuxif_task *ZrRestoreOverride(zrRwlock_t *f_rwlck, linuxif_task *f_accesstoken);
void ZrLockChangeOwner(zrRwlock_t *f_rwlck);
// The calling thread takes back a write hold that no thread owns (one it
// handed to its own I/O and keeps after waiting for it).
void ZrLockTakeOwner(zrRwlock_t *f_rwlck);
void zrCheckLock(zrRwlock_t *f_rwlck, int f_rw);
uint32_t zrLockState(zrRwlock_t *f_rwlck);
// Whether the calling thread holds the lock for writing.
bool zrWriteHeldByMe(zrRwlock_t *f_rwlck);
int NukeSlpLock(zrRwlock_t *f_rwlck);
void zrDelRwlock(zrRwlock_t *f_rwlck);
void zrInitLockModule(void);
void zrTerminateLockModule(void);

// Broadcast waits. The caller holds f_lock (taken with f_flags as its saved
// interrupt state) and has tested its condition under it; the lock is
// released atomically with going to sleep and is not held on return.
// f_usecs 0: no limit. 0 woken, 25 timed out, 21 interrupted.
void ZrBcastInit(bcastlock_t *f_bcast);
void ZrBcastDestroy(bcastlock_t *f_bcast);
[[nodiscard]] ZrError_t ZrBcastWait(bcastlock_t *f_bcast, int f_usecs, zrspinlock_t *f_lock,
                                    linuxif_irqflags_t f_flags, int f_intr);
// The same for a wait whose wake-up is usually imminent: the waiter watches
// a few tens of microseconds before it sleeps.
[[nodiscard]] ZrError_t ZrBcastWaitBrief(bcastlock_t *f_bcast, int f_usecs, zrspinlock_t *f_lock,
                                         linuxif_irqflags_t f_flags, int f_intr);
void ZrBcastSignal(bcastlock_t *f_bcast);
void ZrBcastSignalPrio(bcastlock_t *f_bcast);
void ZrBcastRelease(bcastlock_t *f_bcast);
// Untimed form: 0, or 21 when a signal ended an interruptible wait.
[[nodiscard]] ZrError_t MdOsWait(zrsemalock_t *f_wq, zrspinlock_t *f_lock, linuxif_irqflags_t f_flags, int f_intr);

// Mutex wrappers.
typedef struct {
    linuxif_mutex_t inner_mutex;
} zr_mutex_t;
void ZrMutexInit(zr_mutex_t *f_mutex);
void ZrMutexLock(zr_mutex_t *f_mutex);
void ZrMutexUnlock(zr_mutex_t *f_mutex);
void ZrMutexDestroy(zr_mutex_t *f_mutex);
