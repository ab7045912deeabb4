// Completion of descriptor trees: counting completions, the completion
// threads "zrfs_ioc", the retry decision, the retry thread "zrfs_ioretry",
// and waiting for a tree.
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrrtio.h"

#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

namespace {
const char zr_srcfile[] = "client/vfs/iodone";
constexpr uint64_t kRetryPause = 250000;   // after every path was tried once
constexpr int kChunk = 128;                // completions per queue before moving on
constexpr int kYieldEvery = 500;
constexpr int kMaxQueues = 16;

// Descriptors are linked through their io_retry field. lock guards the list and running. sync
// serves both directions: it wakes the thread for new work or a stop request, and it tells
// stop_queue that the thread has left.
struct CompletionQueue {
    iodesc_t *head;
    iodesc_t *tail;
    zrspinlock_t lock;
    bcastlock_t sync;
    int running;                  // 0 stopped, 1 running, -1 stopping
    uint32_t queued;              // descriptors appended (atomic): watched while spinning
    uint32_t spin;                // spin budget in pauses (atomic)
};

// A wake-up costs a system call to the waker and tens to hundreds of
// microseconds to the sleeper on a busy machine, three times per request
// (device, completion thread, waiter). Where the next event is due soon
// the thread watches for it a while before it sleeps. The budget adapts:
// a watch that saw its event keeps the full budget, one that did not
// halves it, so a thread whose events come rarely soon stops spinning.
uint32_t g_spin_max = 500;       // pauses (about 40 ns each)
// The floor keeps a quiet thread looking a few times before it sleeps. With the defaults, failed
// watches take the budget from 500 to 250, 125 and then 64, where it stays.
uint32_t g_spin_min = 64;
constexpr uint32_t kPollEvery = 16;

// Looks at f_ready every kPollEvery pauses for at most *f_budget pauses;
// true once it answered true. Counted in pauses, not by a clock: a test's
// clock may stand still.
template <typename F> bool spin_until(uint32_t *f_budget, F f_ready)
{
    // The budget is only a hint, so relaxed loads and stores are enough. With 500 the counter runs
    // 0, 16, ... 496, which gives 32 looks at f_ready.
    uint32_t budget = __atomic_load_n(f_budget, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < budget; i += kPollEvery) {
        for (uint32_t k = 0; k < kPollEvery; k++)
            linuxif_cpu_relax();
        if (f_ready()) {
            // Storing only on a change keeps a thread that always succeeds from dirtying a cache
            // line other threads may be reading.
            if (budget != g_spin_max)
                __atomic_store_n(f_budget, g_spin_max, __ATOMIC_RELAXED);
            return true;
        }
    }
    uint32_t next = budget / 2 > g_spin_min ? budget / 2 : g_spin_min;
    __atomic_store_n(f_budget, next, __ATOMIC_RELAXED);
    return false;
}

// Shared by all waiting threads, so one waiter's long wait shortens the next one's watch. Racing
// updates change only how long someone spins.
uint32_t g_wait_spin = 500;      // the waiters' budget
} // namespace

extern ModuleLogInfo_t rw_log;

zrspinlock_t io_retry_lock = LINUXIF_SPINLOCK_INITIALIZER;
static bcastlock_t io_retry_sync = ZR_BCAST_INITIALIZER;
static int io_retry_running = 0;
static iodesc_t *io_retry_head, *io_retry_tail;
static iodesc_t *io_timed_retry_head, *io_timed_retry_tail;

static CompletionQueue *io_completion = nullptr;
static int io_completion_num_daemons = 0;
static int num_completions_this_chunk = 0;
static int cur_queue = 0;

// The acquire pairs with the release store at the end of io_retry_setup: whoever reads a count
// above zero also sees io_completion and the initialised queues behind it.
int io_completion_queues(void) { return __atomic_load_n(&io_completion_num_daemons, __ATOMIC_ACQUIRE); }

static PartInfo_t *group_of(iodesc_t *f_io)
{
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    // The low nine bits are the index into mi_ptab: 0x205 gives group 5. An index at or beyond
    // mi_npgroups gives null, which callers must handle.
    uint32_t sg = f_io->io_partgroup & 0x1ffu;
    return sg < mi->mi_npgroups ? mi->mi_ptab[sg] : nullptr;
}

// Records one completion under io_lock: true when nothing is outstanding.
static bool record(iodesc_t *f_io, uint32_t f_nbytes, ZrError_t f_status, uint32_t f_retry_ok)
{
    // Bytes count only for successful parts, and the first error sticks. If three parts end as
    // 4096 bytes, an I/O error with f_retry_ok set, and a later error without it, io_transferred
    // is 4096, io_error is the first error, IO_RETRY is set and the third call returns true.
    if (f_status == ZR_OK) {
        f_io->io_transferred += f_nbytes;
    } else if (f_io->io_error == ZR_OK) {
        f_io->io_error = f_status;
        if (f_retry_ok) {
            f_io->io_flags |= IO_RETRY;
            // With neither a group number nor a path there is no group to look up, so such a retry
            // is counted only if the descriptor carries its own statistics table.
            PartInfo_t *pi = f_io->io_partgroup != 0 || f_io->io_path != nullptr ? group_of(f_io) : nullptr;
            kelstat_tbl_t *t = f_io->io_kelstat_tbl_iodesc;
            if (t == nullptr && pi != nullptr)
                t = pi->pi_kelstat_tbl_san;
            if (t != nullptr)
                kelstat_rec_cnt(t, (f_io->io_flags & IO_WRITE) ? KELSTAT_IODESC_RETRY_WRT : KELSTAT_IODESC_RETRY_READ);
        }
    }
    // Each call gives back exactly one component. Under io_lock only one caller can see the count
    // reach zero, and that caller must do the finishing.
    ZR_KASSERT(f_io->io_components > 0);
    f_io->io_components -= 1;
    return f_io->io_components == 0;
}

// Finishes in the calling thread when this was the last component. The held lock and its saved
// flags pass to iodesc_completion_finish, which releases them.
void iodesc_completion(iodesc_t *f_io, uint32_t f_nbytes, ZrError_t f_status, uint32_t f_retry_ok)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    if (record(f_io, f_nbytes, f_status, f_retry_ok))
        iodesc_completion_finish(f_io, 1, fl);
    else
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
}

// Does only the bookkeeping here and leaves the finishing, with its callbacks and reference drops,
// to a completion thread. The lock must be released first because the finish takes io_lock again.
void iodesc_completion_interrupt(iodesc_t *f_io, uint32_t f_nbytes, ZrError_t f_status, uint32_t f_retry_ok)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    bool done = record(f_io, f_nbytes, f_status, f_retry_ok);
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    if (done)
        io_queue_for_completion(f_io);
}

void io_queue_for_completion(iodesc_t *f_io)
{
    int n = io_completion_queues();
    if (n > 0) {
        // Unlocked on purpose: the spread over the queues is approximate.
        int chunk = __atomic_add_fetch(&num_completions_this_chunk, 1, __ATOMIC_RELAXED);
        int q = __atomic_load_n(&cur_queue, __ATOMIC_RELAXED);
        // With four queues, completions 1 to 128 go to one queue; number 129 resets the counter to
        // 1 and moves on to the next, and after queue 3 comes queue 0 again.
        if (chunk > kChunk) {
            __atomic_store_n(&num_completions_this_chunk, 1, __ATOMIC_RELAXED);
            q = (q + 1) % n;
            __atomic_store_n(&cur_queue, q, __ATOMIC_RELAXED);
        }
        // cur_queue survives a terminate and a new setup, so it can hold an index from a time with
        // more queues. The modulo brings it back into range.
        CompletionQueue *cq = &io_completion[q % n];
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&cq->lock, &fl);
        // Tested again under the lock, because the queue may have begun to stop since the count
        // was read. A queue that is not running takes nothing, and the caller finishes the
        // descriptor itself below.
        if (cq->running == 1) {
            f_io->io_retry = nullptr;
            if (cq->tail != nullptr)
                cq->tail->io_retry = f_io;
            else
                cq->head = f_io;
            cq->tail = f_io;
            // A spinning thread watches this counter without the lock. It is only compared for a
            // change, so its absolute value does not matter.
            __atomic_add_fetch(&cq->queued, 1, __ATOMIC_RELEASE);
            ZrBcastSignal(&cq->sync);
            linuxif_spinunlock_irqrestore(&cq->lock, fl);
            return;
        }
        linuxif_spinunlock_irqrestore(&cq->lock, fl);
    }
    // No completion thread: finish here.
    iodesc_completion_finish(f_io, 0, 0);
}

// One thread serves one queue; f_n is the queue's index carried in a pointer. The thread spins,
// then sleeps while the list is empty, and otherwise takes the whole list and finishes it without
// the queue lock.
void io_completion_daemon(void *f_n)
{
    int n = static_cast<int>(reinterpret_cast<intptr_t>(f_n));
    CompletionQueue *cq = &io_completion[n];
    MdSetCurThreadName("zrfs_ioc");
    MdBlockAllSignals();
    int finished = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&cq->lock, &fl);
    while (cq->running == 1) {
        iodesc_t *io = cq->head;
        if (io == nullptr) {
            finished = 0;
            // Read while the lock is held and the list is known to be empty, so an append after
            // this point makes the counter differ from seen.
            uint32_t seen = __atomic_load_n(&cq->queued, __ATOMIC_ACQUIRE);
            linuxif_spinunlock_irqrestore(&cq->lock, fl);
            bool came = spin_until(&cq->spin, [&] {
                return __atomic_load_n(&cq->queued, __ATOMIC_ACQUIRE) != seen ||
                       __atomic_load_n(&cq->running, __ATOMIC_RELAXED) != 1;
            });
            linuxif_spinlock_irqsave(&cq->lock, &fl);
            // An append can slip in between the last look and taking the lock, leaving came false.
            // Checking head again here keeps the thread from going to sleep with work queued.
            if (came || cq->head != nullptr)
                continue;
            ZrError_t err = ZrBcastWait(&cq->sync, 0, &cq->lock, fl, 1);
            linuxif_spinlock_irqsave(&cq->lock, &fl);
            // An interrupted wait ends the thread. It marks the queue stopped on the way out, and
            // later descriptors for this queue are finished by their callers.
            if (err == ZR_EINTR) {
                sLog(4, "ZRFS io_completion_daemon: wait error %d, exiting", err);
                break;
            }
            continue;
        }
        // Detaching the whole list at once keeps the lock time short and lets producers append
        // while the batch is being finished.
        cq->head = cq->tail = nullptr;
        linuxif_spinunlock_irqrestore(&cq->lock, fl);
        while (io != nullptr) {
            // The link must be read before the finish: afterwards the descriptor may have been
            // freed by its owner, or put on a retry list that uses the same io_retry field.
            iodesc_t *next = io->io_retry;
            io->io_retry = nullptr;
            iodesc_completion_finish(io, 0, 0);
            io = next;
            // Gives up the processor after 500 descriptors without an idle moment, so a steady
            // stream of completions does not monopolise it.
            if (++finished >= kYieldEvery) {
                finished = 0;
                linuxif_schedule();
            }
        }
        linuxif_spinlock_irqsave(&cq->lock, &fl);
    }
    // Zero releases stop_queue, after which the queue memory may be freed. The thread must not
    // touch cq once this lock is dropped.
    cq->running = 0;
    ZrBcastSignal(&cq->sync);
    linuxif_spinunlock_irqrestore(&cq->lock, fl);
    MdSetCurThreadName("fi_dmonq");
}

// A finished admitted I/O lets waiting ones start when the chime left
// slots over.
void iodesc_realtime_complete(iodesc_t *f_io)
{
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    uint32_t g = f_io->io_partgroup & 0x1ffu;
    PartInfo_t *pi = (mi->mi_ptab != nullptr && g < mi->mi_npgroups) ? mi->mi_ptab[g] : nullptr;
    if (pi == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
    // Requires both a free slot and a waiting request. On this branch the held pi_spinlock and its
    // flags go to ZrStartRtio, so nothing is unlocked here.
    if (pi->pi_nrtioscur > 0 && !EmptyList(&pi->pi_iolist))
        ZrStartRtio(pi, fl);
    else
        linuxif_spinunlock_irqrestore(&pi->pi_spinlock, fl);
}

// Hands a descriptor to the retry thread, on the ready list if its start time has come and on the
// timed list otherwise. The caller must not hold io_lock, since the path without a thread takes
// it.
static void retry_enqueue(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    if (io_retry_running != 1) {
        linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
        // No retry thread: the transfer ends with its error.
        linuxif_irqflags_t ifl;
        linuxif_spinlock_irqsave(&f_io->io_lock, &ifl);
        // Without IO_RETRY_OK, iodesc_retry_io takes its giving-up branch and completes the
        // descriptor with the error it already has.
        f_io->io_flags &= ~IO_RETRY_OK;
        linuxif_spinunlock_irqrestore(&f_io->io_lock, ifl);
        iodesc_retry_io(f_io);
        return;
    }
    f_io->io_retry = nullptr;
    if (zrGetPerfTime() >= f_io->io_starttime) {
        f_io->io_starttime = 0;
        if (io_retry_tail != nullptr)
            io_retry_tail->io_retry = f_io;
        else
            io_retry_head = f_io;
        io_retry_tail = f_io;
    } else {
        // Appended without sorting. retry_decision sets start times at a fixed distance from the
        // present, so arrival order is close to due order, and the thread looks only at the head.
        if (io_timed_retry_tail != nullptr)
            io_timed_retry_tail->io_retry = f_io;
        else
            io_timed_retry_head = f_io;
        io_timed_retry_tail = f_io;
    }
    ZrBcastSignal(&io_retry_sync);
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
}

// The retry decision, io_lock held: true when the descriptor stays alive
// (the lock is then released), false to go on finishing it.
static bool retry_decision(iodesc_t *f_io, linuxif_irqflags_t f_s)
{
    // An error that still has to be logged takes the retry route even when no retry is allowed,
    // because iodesc_retry_io does the logging and then ends the transfer.
    bool needs_logging = (f_io->io_desc & zrLOGERRORS) && !(f_io->io_flags & IO_LOGGED);
    bool retry = (f_io->io_flags & (IO_RETRY | IO_RETRY_OK)) == (IO_RETRY | IO_RETRY_OK);
    if (!needs_logging && !retry)
        return false;
    ZrError_t e = f_io->io_error;
    if (e == ZR_EINTR)
        return false;
    // Trying another path is not attempted for these errors. Lack of memory is the exception for
    // buffered writes, which go on to the retry.
    if (e == ZR_EINVAL || e == ZR_EFAULT || e == ZR_ERESTARTSYS ||
        (e == ZR_ENOMEM && !iodesc_buffered_write(f_io->io_flags))) {
        if (!needs_logging)
            return false;
    }
    uint32_t paths = 1;
    if (f_io->io_path != nullptr && f_io->io_path->d_diskinfo != nullptr)
        paths = f_io->io_path->d_diskinfo->d_npaths;
    f_io->io_nretries += 1;
    // With two paths the first failure gives io_nretries 1 and is retried without a new pause; the
    // second gives 2, so the count restarts at 0 and the next attempt waits kRetryPause. With one
    // path, every failure pauses.
    if (static_cast<uint32_t>(f_io->io_nretries) >= paths) {
        MountInfo_t *mi = f_io->io_zrp->zr_mi;
        uint64_t now = zrGetPerfTime();
        // A mi_io_retry_time of 0 means no time limit. The limit is tested only when a round over
        // the paths is complete, and is measured from io_perftime.
        if (mi->mi_io_retry_time != 0 && now - f_io->io_perftime > mi->mi_io_retry_time)
            return false;
        f_io->io_nretries = 0;
        f_io->io_starttime = now + kRetryPause;
    }
    // The retry holds one component of its own, so the descriptor does not count as complete
    // meanwhile. The early exits of iodesc_retry_io give it back through iodesc_completion.
    f_io->io_components += 1;
    // Here the waiter runs the retry instead of the retry thread. IO_DONE lets
    // iodesc_wait_completion out of its sleep, and the retry flags left in place tell it that
    // another attempt is due.
    if (f_io->io_flags & IO_SYNC_RETRY) {
        f_io->io_flags |= IO_DONE;
        if (f_io->io_flags & IO_WAITING)
            ZrBcastSignal(&f_io->io_sync);
        linuxif_spinunlock_irqrestore(&f_io->io_lock, f_s);
        return true;
    }
    linuxif_spinunlock_irqrestore(&f_io->io_lock, f_s);
    retry_enqueue(f_io);
    return true;
}

// Runs once the last component is in. With f_locked set, io_lock is already held and f_s holds its
// saved flags; otherwise the lock is taken here. It is released on return either way. Only after
// the retry decision are the path and disk references dropped, the descriptor marked done and the
// parent told.
void iodesc_completion_finish(iodesc_t *f_io, int f_locked, linuxif_irqflags_t f_s)
{
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    if (!f_locked)
        linuxif_spinlock_irqsave(&f_io->io_lock, &f_s);
    if (f_io->io_flags & IO_HBA_COUNTED) {
        ZR_KASSERT(f_io->io_flags & IO_BUF_ALLOC);
        ZR_KASSERT(f_io->io_buffer);
        // Cleared before the call so that a later finish of the same descriptor, after a retry,
        // does not take the count back twice.
        f_io->io_flags &= ~IO_HBA_COUNTED;
        hba_iocomplete(f_io);
        if (f_io->io_desc & zrRTCOUNTED)
            iodesc_realtime_complete(f_io);
    }
    // When this returns true the lock is gone and the descriptor belongs to the retry side, which
    // may already be working on it. Nothing here may touch it again.
    if (f_io->io_error != ZR_OK && retry_decision(f_io, f_s))
        return;
    // Saved before the flag is cleared, because the parent receives it as f_retry_ok and makes its
    // own retry decision from it.
    uint32_t retry = f_io->io_flags & IO_RETRY;
    DiskPath_t *path = f_io->io_path;
    mi_disktab_t *disks = f_io->io_disks;
    // Detaching both pointers under the lock ensures the references are dropped once, and lets the
    // drops run without io_lock held.
    f_io->io_path = nullptr;
    f_io->io_disks = nullptr;
    f_io->io_flags &= ~IO_RETRY;
    bool started = (f_io->io_flags & IO_DEVICE_STARTED) != 0;
    uint32_t moved = f_io->io_transferred;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, f_s);
    if (path != nullptr)
        DropPathReference(mi, disks, path);
    if (disks != nullptr)
        DropDiskReference(disks);
    if (started && moved != 0)
        iodesc_perf_trace_finish(f_io, moved, "Device");

    linuxif_spinlock_irqsave(&f_io->io_lock, &f_s);
    // Everything needed later is copied before IO_DONE becomes visible. Once the lock is dropped a
    // waiter may free the descriptor, so the parent is reached through the local copy.
    uint32_t transferred = f_io->io_transferred;
    iodesc_t *parent = f_io->io_parent;
    ZrError_t error = f_io->io_error;
    iodesc_end_io_t endio = f_io->io_end_io;
    f_io->io_flags |= IO_DONE;
    if ((f_io->io_flags & IO_WAITING) && endio == nullptr)
        ZrBcastSignal(&f_io->io_sync);
    linuxif_spinunlock_irqrestore(&f_io->io_lock, f_s);
    if (endio != nullptr)
        endio(f_io, error);
    // The child counts as one component of its parent. If it was the last one, this call finishes
    // the parent too, and so on up to the root.
    if (parent != nullptr)
        iodesc_completion(parent, transferred, error, retry);
}

// Called by the retry thread, by a waiter for IO_SYNC_RETRY, or by retry_enqueue when there is no
// thread. It expects the extra component taken in retry_decision. It logs the error, then either
// ends the transfer or rebuilds the descriptor and starts it again.
void iodesc_retry_io(iodesc_t *f_io)
{
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    uint32_t flags = f_io->io_flags;
    ZrError_t err = f_io->io_error;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    bool quiet = (flags & IO_GATEWAY) ||
                 ((flags & IO_PROXY) && (err == ZR_ENOTCONN || err == ZR_EAGAIN || err == ZR_EPIPE));
    if (!quiet)
        LogRwError(f_io, 1);
    bool retry = (flags & (IO_RETRY | IO_RETRY_OK)) == (IO_RETRY | IO_RETRY_OK);
    if (!retry || (err == ZR_EINTR)) {
        linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
        // With IO_RETRY gone, the finish triggered by the next call cannot choose a retry, and the
        // parent is told that none is wanted.
        f_io->io_flags &= ~IO_RETRY;
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
        iodesc_completion(f_io, 0, err, 0);
        return;
    }
    // io_disks and io_path still name the failed path, since retry_decision left the finish before
    // they were detached. This has to come before iodesc_build_io sets up the next attempt.
    SetPathError(mi, f_io->io_disks, f_io->io_path);
    LogPathError(f_io);
    if (flags & IO_GATEWAY) {
        linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
        // A gateway transfer records the path error but is not tried again here. Clearing both
        // flags also stops the parent from seeing it as retryable.
        f_io->io_flags &= ~(IO_RETRY | IO_RETRY_OK);
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
        iodesc_completion(f_io, 0, err, 0);
        return;
    }
    PartInfo_t *pi = group_of(f_io);
    ZrError_t berr = pi != nullptr ? iodesc_build_io(f_io, nullptr, pi, nullptr) : ZR_EIO;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    bool nopath = (f_io->io_flags & IO_NOPATH) != 0;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    // A missing device is accepted when IO_NOPATH is set, and the descriptor still goes to
    // iodesc_start_io. Any other build error ends the transfer.
    if (berr != ZR_OK && !(berr == ZR_ENODEV && nopath)) {
        iodesc_completion(f_io, 0, berr, 0);
        return;
    }
    (void)iodesc_start_io(f_io);
}

// Serves the ready list first and the timed list only when that is empty. After each sleep it
// starts over from both lists, since an enqueue may have woken it before the due time.
void io_retry_daemon(void)
{
    MdSetCurThreadName("zrfs_ioretry");
    MdBlockAllSignals();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    while (io_retry_running == 1) {
        iodesc_t *io = nullptr;
        if (io_retry_head != nullptr) {
            io = io_retry_head;
            io_retry_head = io->io_retry;
            if (io_retry_head == nullptr)
                io_retry_tail = nullptr;
        } else if (io_timed_retry_head != nullptr) {
            iodesc_t *h = io_timed_retry_head;
            uint64_t now = zrGetPerfTime();
            if (h->io_starttime == 0 || h->io_starttime <= now) {
                io = h;
                io_timed_retry_head = h->io_retry;
                if (io_timed_retry_head == nullptr)
                    io_timed_retry_tail = nullptr;
            } else {
                // At least 1, because this branch means the start time lies ahead; 0 is what the
                // wait without a due time passes. The cap keeps the value within an int, and a
                // longer wait simply goes round the loop again.
                uint64_t wait = h->io_starttime - now;
                (void)ZrBcastWait(&io_retry_sync, static_cast<int>(wait > 0x7fffffff ? 0x7fffffff : wait),
                                  &io_retry_lock, fl, 1);
                linuxif_spinlock_irqsave(&io_retry_lock, &fl);
                continue;
            }
        } else {
            (void)ZrBcastWait(&io_retry_sync, 0, &io_retry_lock, fl, 1);
            linuxif_spinlock_irqsave(&io_retry_lock, &fl);
            continue;
        }
        io->io_retry = nullptr;
        // The lock must be dropped here: a retry that fails at once can come back through
        // iodesc_completion to retry_enqueue, which takes this same lock.
        linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
        iodesc_retry_io(io);
        linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    }
    io_retry_running = 0;
    ZrBcastSignal(&io_retry_sync);
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    MdSetCurThreadName("fi_dmonq");
}

// Waits for the children first and then for the descriptor itself, and starts over after a retry
// because the new attempt may have other children. It returns the final error and gives back an
// allocated buffer, but does not free the descriptor.
ZrError_t iodesc_wait_completion(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    for (;;) {
        // A proxy transfer's requests are the proxy layer's; any other
        // children stay until this waiter frees them. Both are read under
        // the lock a retry takes to drop the requests of its last attempt.
        linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
        iodesc_t *kids = (f_io->io_flags & IO_PROXY) ? nullptr : f_io->io_children;
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
        for (iodesc_t *c = kids; c != nullptr; c = c->io_next)
            (void)iodesc_wait_completion(c);
        linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
        bool watched = false;
        while (!(f_io->io_flags & IO_DONE)) {
            if ((f_io->io_desc & zrDEFERUNPLUG) && !(f_io->io_flags & IO_PROXY)) {
                md_io_trigger(f_io, &fl);
                // The call gets the lock flags by address, so IO_DONE is read afresh before going
                // on to sleep.
                if (f_io->io_flags & IO_DONE)
                    break;
            }
            if (!watched) {
                // The finish is often due soon: watch for it before sleeping.
                watched = true;
                linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
                (void)spin_until(&g_wait_spin, [&] {
                    linuxif_irqflags_t f2;
                    linuxif_spinlock_irqsave(&f_io->io_lock, &f2);
                    bool done = (f_io->io_flags & IO_DONE) != 0;
                    linuxif_spinunlock_irqrestore(&f_io->io_lock, f2);
                    return done;
                });
                linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
                continue;
            }
            // Set under the same lock the finish holds when it sets IO_DONE. Either this thread
            // sees the flag before sleeping, or the finish sees IO_WAITING.
            f_io->io_flags |= IO_WAITING;
            (void)ZrBcastWait(&f_io->io_sync, 0, &f_io->io_lock, fl, 0);
            linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
            f_io->io_flags &= ~IO_WAITING;
        }
        // A normal finish clears IO_RETRY, so both flags together with IO_DONE mean that
        // retry_decision left this attempt to the waiter.
        if ((f_io->io_flags & (IO_RETRY | IO_RETRY_OK)) == (IO_RETRY | IO_RETRY_OK)) {
            uint64_t start = f_io->io_starttime;
            bool pause = (f_io->io_flags & (IO_NOPATH | IO_SYNC_RETRY)) != 0;
            linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
            uint64_t now = zrGetPerfTime();
            // Testing start > now also keeps the unsigned subtraction from wrapping when the start
            // time has already passed.
            if (pause && start > now)
                (void)ZrWait(static_cast<uint32_t>(start - now));
            iodesc_retry_io(f_io);
            continue;
        }
        break;
    }
    // Pointer and flag are cleared together under the lock, so the buffer is given back once even
    // if the descriptor is waited for again.
    zr_buf_t *bp = nullptr;
    if (f_io->io_flags & IO_BUF_ALLOC) {
        ZR_KASSERT(f_io->io_buffer);
        bp = f_io->io_buffer;
        f_io->io_buffer = nullptr;
        f_io->io_flags &= ~IO_BUF_ALLOC;
    }
    ZrError_t err = f_io->io_error;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    if (bp != nullptr)
        zr_buf_put(bp);
    if (err != ZR_OK && err != ZR_EINVAL && err != ZR_EFAULT && err != ZR_EINTR && err != ZR_ERESTARTSYS) {
        LogRwError(f_io, 0);
        LogPathError(f_io);
    }
    return err;
}

// min(processors, 16), at least one.
static int queues_wanted(void)
{
    int n = MdNumCpus();
    // 64 processors give 16 queues, and a reported 0 gives 1. Both io_retry_setup and
    // io_retry_terminate size the array with this, so the result has to be the same in both.
    return n > kMaxQueues ? kMaxQueues : (n < 1 ? 1 : n);
}

// Starts the retry thread and then the completion threads; a call while they run does nothing. If
// the retry thread cannot be had, no completion queues are created either, and completions finish
// in their callers.
void io_retry_setup(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    if (io_retry_running != 0) {
        linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
        return;
    }
    io_retry_head = io_retry_tail = nullptr;
    io_timed_retry_head = io_timed_retry_tail = nullptr;
    // Set before the thread is requested, since its loop ends at once if it finds any other value.
    io_retry_running = 1;
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    if (_DebugDmonEnqReq(&FsList.fi_dmonq, io_retry_daemon, "(dmonfunc_t)io_retry_daemon", 0, nullptr, nullptr,
                         nullptr, nullptr) != ZR_OK) {
        // No pool thread for it: retries are then given up at once.
        linuxif_spinlock_irqsave(&io_retry_lock, &fl);
        io_retry_running = 0;
        linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
        sLog(3, "io_retry_setup: no daemon for the retry thread");
        return;
    }
    int n = queues_wanted();
    CompletionQueue *q = static_cast<CompletionQueue *>(
        zrZoneAlloc(static_cast<uint32_t>(sizeof(CompletionQueue)) * static_cast<uint32_t>(n), ALLOC_NORM, noZone));
    if (q == nullptr)
        ZrPanic(0, 0, __LINE__, zr_srcfile, "%s", "io_completion_head");
    linuxif_memset(q, 0, sizeof(CompletionQueue) * static_cast<size_t>(n));
    // Must be set before the first request below, because a new thread finds its queue through
    // this pointer.
    io_completion = q;
    int started = 0;
    for (int i = 0; i < n; i++) {
        ZrBcastInit(&q[i].sync);
        linuxif_spinlock_init(&q[i].lock);
        q[i].running = 1;
        q[i].spin = g_spin_max;
        if (_DebugDmonEnqReq(&FsList.fi_dmonq, reinterpret_cast<dmonfunc_t>(io_completion_daemon),
                             "(dmonfunc_t)io_completion_daemon", 1, reinterpret_cast<void *>(static_cast<intptr_t>(i)),
                             nullptr, nullptr, nullptr) != ZR_OK) {
            // Stops at the first refusal. If the request for i = 3 fails, started is 3 and only
            // queues 0 to 2 receive descriptors.
            q[i].running = 0;
            break;
        }
        started++;
    }
    // Published last: until then io_completion_queues returns 0 and completions are finished by
    // their callers.
    __atomic_store_n(&io_completion_num_daemons, started, __ATOMIC_RELEASE);
}

// Stops one thread by moving running from 1 to -1; the thread answers with 0. A queue whose thread
// already left after an interrupted wait is not 1 and needs no waiting.
static void stop_queue(CompletionQueue *f_q)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_q->lock, &fl);
    if (f_q->running != 1) {
        linuxif_spinunlock_irqrestore(&f_q->lock, fl);
        return;
    }
    __atomic_store_n(&f_q->running, -1, __ATOMIC_RELAXED);   // also watched by a spinning thread
    ZrBcastSignal(&f_q->sync);
    // The sync also carries the wake-up for new work, so a return from the wait proves nothing by
    // itself and running is tested each time.
    while (f_q->running != 0) {
        (void)ZrBcastWait(&f_q->sync, 0, &f_q->lock, fl, 0);
        linuxif_spinlock_irqsave(&f_q->lock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_q->lock, fl);
}

// Stops the retry thread first, then the completion threads, and frees the queues last. While the
// retry thread is stopping, retry_enqueue already refuses new work and ends those transfers with
// their error.
void io_retry_terminate(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    if (io_retry_running != 1) {
        linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
        return;
    }
    io_retry_running = -1;
    ZrBcastSignal(&io_retry_sync);
    while (io_retry_running != 0) {
        (void)ZrBcastWait(&io_retry_sync, 0, &io_retry_lock, fl, 0);
        linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    }
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    // The count is read before it is zeroed because the loop below needs it. Zeroing it first
    // sends new completions to the direct finish in their callers.
    int n = io_completion_queues();
    __atomic_store_n(&io_completion_num_daemons, 0, __ATOMIC_RELEASE);
    CompletionQueue *q = io_completion;
    if (q == nullptr)
        return;
    for (int i = 0; i < n; i++)
        stop_queue(&q[i]);
    int total = queues_wanted();
    for (int i = 0; i < total; i++)
        ZrBcastDestroy(&q[i].sync);
    io_completion = nullptr;
    zrZoneFree(q, static_cast<uint32_t>(sizeof(CompletionQueue)) * static_cast<uint32_t>(total), noZone);
}
