// Sleeping reader/writer locks. Waiters queue in arrival order; a release
// that leaves the lock free tells the head of the queue (a writer, or the
// run of readers up to the first writer) to take it, waking those that
// sleep, and a running newcomer may take a free lock before them: handing
// the lock to a chosen waiter would leave it idle until that waiter runs,
// which on a busy machine is a whole time slice. Newcomers are bounded: a
// reader never overtakes a queued writer, and a waiter that finds the lock
// taken after it was told too often makes the next release hand the lock
// to the head of the queue directly (RW_HANDOFF), newcomers queueing
// meanwhile. Among queued waiters the order of arrival holds. A reader of
// a lock nobody holds otherwise or waits for takes and leaves it with one
// atomic step, without the spin lock.
#include "client/misclib/zrlock.h"

#include "client/vfs/debuglog.h"
#include "client/vfs/zrsupport.h"

namespace {
const char zr_srcfile[] = "client/misclib/lock";
} // namespace

extern ModuleLogInfo_t rwlock_log;

int zrfs_spurious_wakeups = 0;

namespace {

// rq_state: the granting thread wakes the entry's sleeping thread after it
// let go of rw_spinlock; until then the entry must stay.
constexpr uint32_t RQ_WAKING = 0x100;
// Times a waiter may find the lock taken after it was told before the
// lock is handed to the head of the queue directly.
constexpr int kMaxLost = 3;

inline bool handoff(const zrRwlock_t *l)
{
    return (__atomic_load_n(&l->rw_flags, __ATOMIC_RELAXED) & RW_HANDOFF) != 0;
}
inline void set_handoff(zrRwlock_t *l) { __atomic_or_fetch(&l->rw_flags, static_cast<uint16_t>(RW_HANDOFF), __ATOMIC_RELAXED); }
inline void clear_handoff(zrRwlock_t *l)
{
    if (handoff(l))
        __atomic_and_fetch(&l->rw_flags, static_cast<uint16_t>(~RW_HANDOFF), __ATOMIC_RELAXED);
}

inline bool shut(const zrRwlock_t *l) { return (__atomic_load_n(&l->rw_flags, __ATOMIC_RELAXED) & RW_SHUTDOWN) != 0; }

// rw_state and rw_owner change under rw_spinlock, but a granted waiter
// checks its mode and waiters watching the lock move read rw_owner without
// it; a reader on the fast path stores itself as rw_owner without it too:
// they are stored and read atomically.
inline void set_state(zrRwlock_t *l, uint32_t v) { __atomic_store_n(&l->rw_state, static_cast<uint16_t>(v), __ATOMIC_RELAXED); }
inline uint32_t get_state(const zrRwlock_t *l) { return __atomic_load_n(&l->rw_state, __ATOMIC_RELAXED); }
inline void set_owner(zrRwlock_t *l, linuxif_task *owner) { __atomic_store_n(&l->rw_owner, owner, __ATOMIC_RELAXED); }
inline linuxif_task *get_owner(const zrRwlock_t *l) { return __atomic_load_n(&l->rw_owner, __ATOMIC_RELAXED); }

void owner_shift(zrRwlock_t *l, linuxif_task *owner)
{
    l->rw_prev_owner[1] = l->rw_prev_owner[0];
    l->rw_prev_owner[0] = get_owner(l);
    set_owner(l, owner);
}

// The fast path's word: readers counted on it while open.
constexpr uint32_t kFastCount = ~(RW_FAST_CLOSED | RW_FAST_WRITER);
// The word of a lock held by a writer that took it free in one step.
constexpr uint32_t kFastWriter = RW_FAST_CLOSED | RW_FAST_WRITER;

// Closes the fast path (rw_spinlock held) and counts its readers, or its
// writer, into the lock's state. Once closed, the word changes only under
// rw_spinlock, but for a fast writer's release.
void fast_close(zrRwlock_t *l)
{
    uint32_t w = __atomic_load_n(&l->rw_fast, __ATOMIC_RELAXED);
    do {
        if (w == RW_FAST_CLOSED)
            return;
    } while (!__atomic_compare_exchange_n(&l->rw_fast, &w, RW_FAST_CLOSED, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // Open means free in the state: the fast holders are all there is.
    ZR_KASSERT(l->rw_state == RW_IDLE && l->rw_readers == 0);
    if (w == kFastWriter) {
        set_state(l, RW_WRITE);
        return;
    }
    uint32_t n = w & kFastCount;
    if (n != 0) {
        l->rw_readers = static_cast<int>(n);
        set_state(l, RW_READ);
    } else {
        // The last fast holder left its name behind.
        set_owner(l, nullptr);
    }
}

// Opens the fast path again when the lock is left free with nobody
// waiting, no override and no shutdown (rw_spinlock held).
void fast_open(zrRwlock_t *l)
{
    if (l->rw_state == RW_IDLE && l->rw_readers == 0 && EmptyList(&l->rw_inuseq) && l->rw_override == nullptr &&
        l->rw_overridegrant == 0 && !shut(l))
        __atomic_store_n(&l->rw_fast, 0u, __ATOMIC_RELEASE);
}

inline void lk(zrRwlock_t *l)
{
    linuxif_spinlock(&l->rw_spinlock);
    fast_close(l);
}
inline void ulk(zrRwlock_t *l) { linuxif_spinunlock(&l->rw_spinlock); }
inline void ulk_open(zrRwlock_t *l)
{
    fast_open(l);
    linuxif_spinunlock(&l->rw_spinlock);
}

// A read hold in one step while the fast path is open.
inline bool fast_read(zrRwlock_t *l)
{
    uint32_t w = __atomic_load_n(&l->rw_fast, __ATOMIC_RELAXED);
    while (!(w & RW_FAST_CLOSED)) {
        if (__atomic_compare_exchange_n(&l->rw_fast, &w, w + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            set_owner(l, linuxif_current());
            return true;
        }
    }
    return false;
}

// A write hold of a free lock in one step while the fast path is open: no
// reader, no waiter, no override. Its owner history is not shifted, as a
// fast reader's is not.
inline bool fast_write(zrRwlock_t *l, linuxif_task *me)
{
    uint32_t w = 0;
    if (!__atomic_compare_exchange_n(&l->rw_fast, &w, kFastWriter, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    set_owner(l, me);
    return true;
}

// A fast writer's release in one step while nobody has taken rw_spinlock
// since; after that its hold is an ordinary one.
inline bool fast_write_release(zrRwlock_t *l)
{
    uint32_t w = kFastWriter;
    return __atomic_compare_exchange_n(&l->rw_fast, &w, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// A fast reader's release in one step while the fast path is still open;
// once closed, its hold is one of rw_readers.
inline bool fast_release(zrRwlock_t *l)
{
    uint32_t w = __atomic_load_n(&l->rw_fast, __ATOMIC_RELAXED);
    // Open with no fast reader: the lock is free, and the release through
    // the lock reports it.
    while (!(w & RW_FAST_CLOSED) && (w & kFastCount) != 0) {
        if (__atomic_compare_exchange_n(&l->rw_fast, &w, w - 1, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// rq_state is written under rw_spinlock (and RQ_WAKING cleared by the
// granting thread after it), while the waiter reads it without the lock:
// every access is atomic.
inline uint32_t rq_get(const rwSleepq_t *q) { return __atomic_load_n(&q->rq_state, __ATOMIC_ACQUIRE); }
inline bool rq_granted(const rwSleepq_t *q) { return (rq_get(q) & RQ_GRANTED) != 0; }
inline void rq_set(rwSleepq_t *q, uint32_t bits) { __atomic_or_fetch(&q->rq_state, bits, __ATOMIC_RELEASE); }
inline void rq_clear(rwSleepq_t *q, uint32_t bits) { __atomic_and_fetch(&q->rq_state, ~bits, __ATOMIC_RELEASE); }

rwSleepq_t *entry_of(Link_t *n) { return static_cast<rwSleepq_t *>(n->n_data); }

// Sleeping waiters granted under rw_spinlock, woken after it is let go.
struct Wakes {
    static constexpr int kMax = 8;
    rwSleepq_t *w_q[kMax];
    int w_n = 0;
};

// The state word with RW_WANT standing for a non-empty queue.
void set_mode(zrRwlock_t *l, uint32_t mode) { set_state(l, mode | (EmptyList(&l->rw_inuseq) ? 0 : RW_WANT)); }

// Takes an entry off the queue. rw_spinlock held.
void dequeue(zrRwlock_t *l, rwSleepq_t *q)
{
    RemoveNode(&l->rw_inuseq, &q->rq_link);
    if (rq_get(q) & RQ_WRITE)
        l->rw_wwait--;
    if (EmptyList(&l->rw_inuseq)) {
        set_state(l, get_state(l) & ~RW_WANT);
        clear_handoff(l);
    }
}

// Sets bits of a waiter's entry and wakes its thread if it sleeps: after
// rw_spinlock is let go when there is room in w (the entry then stays
// until RQ_WAKING is clear), else at once. A thread that sleeps again while
// an earlier wake-up of it is still on its way is woken at once too: that
// wake-up may have come before it slept. rw_spinlock held.
void tell(rwSleepq_t *q, uint32_t bits, Wakes *w)
{
    if ((rq_get(q) & bits) == bits)
        return;
    if (!linuxif_waitqueue_active(&q->rq_sleepq)) {
        rq_set(q, bits);
    } else if (w != nullptr && w->w_n < Wakes::kMax && !(rq_get(q) & RQ_WAKING)) {
        rq_set(q, bits | RQ_WAKING);
        w->w_q[w->w_n++] = q;
    } else {
        rq_set(q, bits);
        linuxif_wake_up(&q->rq_sleepq);
    }
}

// Takes a waiter's entry off the queue, shifts the owner history to it as
// its own acquisition would, and marks it granted: from that store on, a
// waiter that did not sleep owns the lock and may leave with its entry, so
// nothing of the entry is touched after it unless the waiter sleeps (it
// cannot leave then before it has the spin lock, or, deferred, until
// RQ_WAKING is clear). rw_spinlock held.
void take_grant(zrRwlock_t *l, rwSleepq_t *q, Wakes *w)
{
    dequeue(l, q);
    owner_shift(l, q->rq_owner);
    tell(q, RQ_GRANTED, w);
}

// After rw_spinlock is let go.
void wake_granted(Wakes *w)
{
    for (int i = 0; i < w->w_n; i++) {
        rwSleepq_t *q = w->w_q[i];
        linuxif_wake_up(&q->rq_sleepq);
        __atomic_and_fetch(&q->rq_state, ~RQ_WAKING, __ATOMIC_RELEASE);
    }
    w->w_n = 0;
}

// Grants the run of readers at the head of the queue, up to the first
// writer. rw_spinlock held.
void grant_head_readers(zrRwlock_t *l, Wakes *w)
{
    while (!EmptyList(&l->rw_inuseq)) {
        rwSleepq_t *q = entry_of(l->rw_inuseq.h_first);
        if (rq_get(q) & RQ_WRITE)
            break;
        l->rw_readers++;
        take_grant(l, q, w);
    }
}

// Hands a free lock (or a given-back grant) to the head of the queue. Every
// entry left on the queue is ungranted, so RW_WANT stands exactly for a
// non-empty queue. rw_spinlock held.
void CheckSleepQ(zrRwlock_t *l, Wakes *w)
{
    if (EmptyList(&l->rw_inuseq)) {
        set_state(l, RW_IDLE);
        return;
    }
    rwSleepq_t *first = entry_of(l->rw_inuseq.h_first);
    if (rq_get(first) & RQ_WRITE) {
        set_state(l, RW_WRITE);
        set_owner(l, first->rq_owner);
        take_grant(l, first, w);
    } else {
        set_state(l, RW_READ);
        grant_head_readers(l, w);
    }
    if (!EmptyList(&l->rw_inuseq))
        set_state(l, get_state(l) | RW_WANT);
    clear_handoff(l);
}

// Tells the waiters at the head of the queue that may take the lock as it
// is now to do so: a writer when it is free, the run of readers up to the
// first writer when no writer holds it. rw_spinlock held.
void kick(zrRwlock_t *l, Wakes *w)
{
    if (EmptyList(&l->rw_inuseq))
        return;
    uint32_t st = get_state(l);
    rwSleepq_t *first = entry_of(l->rw_inuseq.h_first);
    if (rq_get(first) & RQ_WRITE) {
        if (!(st & (RW_READ | RW_WRITE)))
            tell(first, RQ_TRY, w);
        return;
    }
    if (st & RW_WRITE)
        return;
    for (Link_t *n = l->rw_inuseq.h_first; n != nullptr; n = n->n_next) {
        rwSleepq_t *q = entry_of(n);
        if (rq_get(q) & RQ_WRITE)
            break;
        if (!(rq_get(q) & RQ_TRY))
            tell(q, RQ_TRY, w);
    }
}

// The lock has just come free (owner history shifted): handed to the head
// of the queue when a waiter asked for it, else left free with the head
// told. rw_spinlock held.
void freed(zrRwlock_t *l, Wakes *w)
{
    if (EmptyList(&l->rw_inuseq)) {
        set_state(l, RW_IDLE);
        clear_handoff(l);
        return;
    }
    if (handoff(l)) {
        CheckSleepQ(l, w);
        return;
    }
    set_state(l, RW_IDLE | RW_WANT);
    kick(l, w);
}

// Whether a newcomer may take the lock now. rw_spinlock held.
bool newcomer_may(const zrRwlock_t *l, bool f_write)
{
    if (handoff(l))
        return false;
    uint32_t st = get_state(l);
    if (f_write)
        return !(st & (RW_READ | RW_WRITE));
    return !(st & RW_WRITE) && l->rw_wwait == 0;
}

// Whether a queued waiter may take the lock now: a writer at the head of
// the queue when it is free, a reader with no writer ahead of it when no
// writer holds it. rw_spinlock held.
bool waiter_may(const zrRwlock_t *l, const rwSleepq_t *q)
{
    uint32_t st = get_state(l);
    if (rq_get(q) & RQ_WRITE)
        return !(st & (RW_READ | RW_WRITE)) && l->rw_inuseq.h_first == &q->rq_link;
    if (st & RW_WRITE)
        return false;
    for (Link_t *n = l->rw_inuseq.h_first; n != &q->rq_link; n = n->n_next)
        if (rq_get(entry_of(n)) & RQ_WRITE)
            return false;
    return true;
}

// The calling thread takes the lock (owner history included).
// rw_spinlock held.
void take(zrRwlock_t *l, bool f_write, linuxif_task *me)
{
    if (f_write) {
        set_mode(l, RW_WRITE);
    } else {
        set_mode(l, RW_READ);
        l->rw_readers++;
    }
    owner_shift(l, me);
}

// A waiter watches for its grant before it sleeps: a hand-off to a thread
// that is still running costs a cache line, a sleep and a wake-up tens of
// microseconds. It watches while the lock moves (every acquisition and
// release changes rw_owner) and sleeps once nothing moved for some spells in
// a row, about as long as a wake-up takes (then whoever is ahead holds the
// lock for long or is not running), or after a longer while in any case, so
// that waiters do not take the processors from the threads ahead of them
// when there are more threads than processors.
constexpr int kSpellSpins = 256;    // about 6 us of pause instructions
constexpr int kIdleSpells = 8;
constexpr int kMaxSpells = 24;

// Spins without rw_spinlock until the entry is granted or told to take the
// lock, the lock is shut down or (interruptible waits) a signal is pending,
// or it is time to sleep.
void spin_for_grant(zrRwlock_t *l, const rwSleepq_t *q, int intr)
{
    linuxif_task *seen_owner = __atomic_load_n(&l->rw_owner, __ATOMIC_RELAXED);
    for (int spell = 0, idle = 0; spell < kMaxSpells && idle < kIdleSpells; spell++) {
        // Only the entry (on our own stack) is watched closely: reading the
        // lock's line would slow down every thread that changes it.
        for (int i = 0; i < kSpellSpins; i++) {
            linuxif_cpu_relax();
            if (rq_get(q) & (RQ_GRANTED | RQ_TRY))
                return;
        }
        if (shut(l) || (intr && linuxif_signal_pending()))
            return;
        linuxif_cond_resched();
        linuxif_task *owner = __atomic_load_n(&l->rw_owner, __ATOMIC_RELAXED);
        idle = owner == seen_owner ? idle + 1 : 0;
        seen_owner = owner;
    }
}

// A grant that raced with an interruption or a shutdown goes on to the
// next waiters. rw_spinlock held.
void give_back(zrRwlock_t *l, uint32_t f_want, Wakes *w)
{
    if (f_want == RQ_READ) {
        ZR_KASSERT(get_state(l) & RW_READ);
        ZR_KASSERT(l->rw_readers > 0);
        if (--l->rw_readers != 0)
            return;
    }
    set_state(l, get_state(l) & ~(RW_READ | RW_WRITE));
    owner_shift(l, nullptr);
    freed(l, w);
}

// Queues the caller and waits until it takes the lock or is granted it,
// interrupted or shut down: each time first spinning, then asleep. Entered
// with rw_spinlock held, left without.
ZrError_t EnqLock(zrRwlock_t *l, uint32_t f_want, int f_flags, linuxif_task *me)
{
    rwSleepq_t slpq;
    slpq.rq_owner = me;
    slpq.rq_state = f_want;
    linuxif_init_waitqueue_head(&slpq.rq_sleepq);
    InitNode(&slpq.rq_link, &slpq);
    AppendNode(&l->rw_inuseq, &slpq.rq_link);
    if (f_want == RQ_WRITE)
        l->rw_wwait++;
    set_state(l, get_state(l) | RW_WANT);
    int intr = (f_flags & ZR_LOCK_NOINTR) ? 0 : 1;
    bool spin = !(f_flags & ZR_LOCK_NOSPIN);
    int lost = 0;
    ZrError_t result;
    Wakes w;
    for (;;) {
        // Under rw_spinlock nothing can change the entry but a grant or a
        // word to take the lock.
        bool stop = shut(l) || (intr && linuxif_signal_pending());
        if (rq_granted(&slpq)) {
            if (stop) {
                give_back(l, f_want, &w);
                result = ZR_EINTR;
            } else {
                result = ZR_OK;
            }
            break;
        }
        if (stop) {
            dequeue(l, &slpq);
            // Those behind may take the lock now.
            if (!shut(l))
                kick(l, &w);
            result = ZR_EINTR;
            break;
        }
        if (waiter_may(l, &slpq)) {
            dequeue(l, &slpq);
            take(l, f_want == RQ_WRITE, me);
            // Whoever asked for a hand-off, the head got the lock.
            clear_handoff(l);
            result = ZR_OK;
            break;
        }
        if (rq_get(&slpq) & RQ_TRY) {
            // Told, but a newcomer was first.
            rq_clear(&slpq, RQ_TRY);
            if (++lost >= kMaxLost)
                set_handoff(l);
        }
        if (spin) {
            ulk(l);
            spin_for_grant(l, &slpq, intr);
            lk(l);
            if ((rq_get(&slpq) & (RQ_GRANTED | RQ_TRY)) || shut(l) || (intr && linuxif_signal_pending()))
                continue;
        }
        ZrError_t error = MdOsWait(&slpq.rq_sleepq, &l->rw_spinlock, 0, intr);
        if (!intr)
            ZR_KASSERT(error == 0);
        lk(l);
        if (error == ZR_OK && !(rq_get(&slpq) & (RQ_GRANTED | RQ_TRY)) && !shut(l))
            __atomic_add_fetch(&zrfs_spurious_wakeups, 1, __ATOMIC_RELAXED);
    }
    ulk(l);
    wake_granted(&w);
    // A thread that told us may still be waking us. Woken on its
    // processor, we may have taken it from that thread: after a short
    // spin, let it run.
    for (int i = 0; rq_get(&slpq) & RQ_WAKING; i++) {
        if (i < kSpellSpins)
            linuxif_cpu_relax();
        else
            linuxif_cond_resched();
    }
    if (result == ZR_OK)
        ZR_KASSERT(get_state(l) & (f_want == RQ_READ ? RW_READ : RW_WRITE));
    linuxif_destroy_waitqueue_head(&slpq.rq_sleepq);
    return result;
}

} // namespace

void zrInitRwlock(zrRwlock_t *f_rwlck)
{
    f_rwlck->rw_sane = RW_SANE;
    f_rwlck->rw_state = RW_IDLE;
    f_rwlck->rw_flags = 0;
    f_rwlck->rw_owner = nullptr;
    f_rwlck->rw_prev_owner[0] = f_rwlck->rw_prev_owner[1] = nullptr;
    f_rwlck->rw_readers = 0;
    f_rwlck->rw_override = nullptr;
    f_rwlck->rw_overridecnt = 0;
    f_rwlck->rw_overridegrant = 0;
    f_rwlck->rw_wwait = 0;
    linuxif_spinlock_init(&f_rwlck->rw_spinlock);
    InitHdr(&f_rwlck->rw_inuseq);
    f_rwlck->rw_fast = 0;
}

namespace {
[[gnu::noinline]] ZrError_t acq_read_slow(zrRwlock_t *f_rwlck, int f_flags)
{
    linuxif_task *me = ZrGetThreadId();
    lk(f_rwlck);
    if (f_rwlck->rw_override == me) {
        f_rwlck->rw_overridegrant++;
        ulk(f_rwlck);
        return ZR_OK;
    }
    // A new reader never overtakes a queued writer.
    if (newcomer_may(f_rwlck, false)) {
        if (shut(f_rwlck)) {
            ulk(f_rwlck);
            return ZR_EINVAL;
        }
        take(f_rwlck, false, me);
        ulk(f_rwlck);
        return ZR_OK;
    }
    return EnqLock(f_rwlck, RQ_READ, f_flags, me);
}
} // namespace

// The fast paths are kept apart from the slow ones, so a fast one sets up
// no frame for what it does not do.
ZrError_t zrAcqReadLock(zrRwlock_t *f_rwlck, int f_flags)
{
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    if (fast_read(f_rwlck))
        return ZR_OK;
    return acq_read_slow(f_rwlck, f_flags);
}

ZrError_t zrAcqWriteLock(zrRwlock_t *f_rwlck, int f_flags)
{
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    linuxif_task *me = ZrGetThreadId();
    if (fast_write(f_rwlck, me))
        return ZR_OK;
    lk(f_rwlck);
    if (f_rwlck->rw_override == me) {
        f_rwlck->rw_overridegrant++;
        ulk(f_rwlck);
        return ZR_OK;
    }
    if (newcomer_may(f_rwlck, true)) {
        if (shut(f_rwlck)) {
            ulk(f_rwlck);
            return ZR_EINVAL;
        }
        take(f_rwlck, true, me);
        ulk(f_rwlck);
        return ZR_OK;
    }
    return EnqLock(f_rwlck, RQ_WRITE, f_flags, me);
}

namespace {
// Grants the lock at once when it is free (or, for reading, held by readers
// only); 6 when it is not, 11 when it is shut down.
[[gnu::noinline]] ZrError_t try_slow(zrRwlock_t *f_rwlck, bool f_write)
{
    linuxif_task *me = ZrGetThreadId();
    ZrError_t err = ZR_EBUSY;
    lk(f_rwlck);
    if (f_rwlck->rw_override == me) {
        f_rwlck->rw_overridegrant++;
        err = ZR_OK;
    } else if (newcomer_may(f_rwlck, f_write)) {
        if (shut(f_rwlck)) {
            err = ZR_EINVAL;
        } else {
            take(f_rwlck, f_write, me);
            err = ZR_OK;
        }
    }
    ulk(f_rwlck);
    return err;
}

ZrError_t try_lock(zrRwlock_t *f_rwlck, bool f_write)
{
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    if (f_write ? fast_write(f_rwlck, ZrGetThreadId()) : fast_read(f_rwlck))
        return ZR_OK;
    return try_slow(f_rwlck, f_write);
}
} // namespace

ZrError_t zrTryReadLock(zrRwlock_t *f_rwlck) { return try_lock(f_rwlck, false); }
ZrError_t zrTryWriteLock(zrRwlock_t *f_rwlck) { return try_lock(f_rwlck, true); }

namespace {
[[gnu::noinline]] void rel_slow(zrRwlock_t *f_rwlck, int f_intr)
{
    Wakes w;
    lk(f_rwlck);
    // Who releases matters only under an override.
    if (f_intr == 0 && f_rwlck->rw_override != nullptr)
        ZR_KASSERT(f_rwlck->rw_override == ZrGetThreadId());
    if (f_rwlck->rw_override != nullptr) {
        f_rwlck->rw_overridegrant--;
        ZR_KASSERT(f_rwlck->rw_overridegrant >= 0);
    } else if (f_rwlck->rw_state & RW_READ) {
        ZR_KASSERT(f_rwlck->rw_readers > 0);
        if (--f_rwlck->rw_readers == 0) {
            set_state(f_rwlck, f_rwlck->rw_state & ~RW_READ);
            owner_shift(f_rwlck, nullptr);
            freed(f_rwlck, &w);
        }
        ulk_open(f_rwlck);
        wake_granted(&w);
        return;
    } else if (f_rwlck->rw_state & RW_WRITE) {
        ZR_KASSERT(f_rwlck->rw_readers == 0);
        set_state(f_rwlck, f_rwlck->rw_state & ~RW_WRITE);
        owner_shift(f_rwlck, nullptr);
        freed(f_rwlck, &w);
        ulk_open(f_rwlck);
        wake_granted(&w);
        return;
    } else if (shut(f_rwlck)) {
        freed(f_rwlck, &w);
    } else {
        ulk(f_rwlck);
        ZrPanic(0, 0, __LINE__, zr_srcfile, "_zrRelLock: unlocking a non-locked lock\n");
        return;
    }
    ulk(f_rwlck);
    wake_granted(&w);
}
} // namespace

void _zrRelLock(zrRwlock_t *f_rwlck, int f_intr)
{
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    if (fast_release(f_rwlck) || fast_write_release(f_rwlck))
        return;
    rel_slow(f_rwlck, f_intr);
}

int zrUpgradeWriteLock(zrRwlock_t *f_rwlck)
{
    lk(f_rwlck);
    ZR_KASSERT(f_rwlck->rw_state != RW_IDLE);
    int r = 1;
    if (f_rwlck->rw_state & RW_WRITE) {
        r = 0;
    } else if ((f_rwlck->rw_state & RW_READ) && f_rwlck->rw_readers == 1) {
        f_rwlck->rw_readers = 0;
        set_state(f_rwlck, (f_rwlck->rw_state & ~RW_READ) | RW_WRITE);
        r = 0;
    }
    ulk(f_rwlck);
    return r;
}

void zrDowngradeWriteLock(zrRwlock_t *f_rwlck)
{
    Wakes w;
    lk(f_rwlck);
    ZR_KASSERT(f_rwlck->rw_state & RW_WRITE);
    ZR_KASSERT(f_rwlck->rw_readers == 0);
    f_rwlck->rw_readers = 1;
    set_state(f_rwlck, (f_rwlck->rw_state & ~RW_WRITE) | RW_READ);
    if (!EmptyList(&f_rwlck->rw_inuseq)) {
        grant_head_readers(f_rwlck, &w);
        // Granted entries leave the queue: RW_WANT stays for what is left.
        if (EmptyList(&f_rwlck->rw_inuseq))
            set_state(f_rwlck, f_rwlck->rw_state & ~RW_WANT);
        else
            set_state(f_rwlck, f_rwlck->rw_state | RW_WANT);
    }
    ulk(f_rwlck);
    wake_granted(&w);
}

void ZrSetLockOverride(zrRwlock_t *f_rwlck)
{
    linuxif_task *whoami = ZrGetThreadId();
    lk(f_rwlck);
    if (shut(f_rwlck)) {
        ulk(f_rwlck);
        return;
    }
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    ZR_KASSERT(f_rwlck->rw_state != RW_IDLE);
    ZR_KASSERT(f_rwlck->rw_state & RW_WRITE);
    if (f_rwlck->rw_override == nullptr) {
        ZR_KASSERT(f_rwlck->rw_overridecnt == 0);
        ZR_KASSERT(get_owner(f_rwlck) == whoami);
    } else {
        ZR_KASSERT(f_rwlck->rw_override == whoami);
    }
    f_rwlck->rw_override = whoami;
    f_rwlck->rw_overridecnt++;
    ulk(f_rwlck);
}

void ZrClearLockOverride(zrRwlock_t *f_rwlck)
{
    linuxif_task *whoami = ZrGetThreadId();
    lk(f_rwlck);
    if (shut(f_rwlck)) {
        // An override set before the shutdown is still undone: left in
        // place, the holder's own release would be taken for a grant and
        // drive rw_overridegrant below zero.
        if (f_rwlck->rw_override == whoami && f_rwlck->rw_overridecnt > 0) {
            f_rwlck->rw_overridecnt--;
            if (f_rwlck->rw_overridecnt == 0 && f_rwlck->rw_overridegrant == 0)
                f_rwlck->rw_override = nullptr;
        }
        ulk(f_rwlck);
        return;
    }
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    ZR_KASSERT(f_rwlck->rw_state != RW_IDLE);
    ZR_KASSERT(f_rwlck->rw_state & RW_WRITE);
    ZR_KASSERT(f_rwlck->rw_override == whoami);
    ZR_KASSERT(f_rwlck->rw_overridecnt > 0);
    ZR_KASSERT(f_rwlck->rw_overridegrant >= 0);
    f_rwlck->rw_overridecnt--;
    if (f_rwlck->rw_overridecnt == 0 && f_rwlck->rw_overridegrant == 0)
        f_rwlck->rw_override = nullptr;
    ulk(f_rwlck);
}

int IsLockOverride(zrRwlock_t *f_rwlck)
{
    linuxif_task *whoami = ZrGetThreadId();
    lk(f_rwlck);
    int r = f_rwlck->rw_state != RW_IDLE && f_rwlck->rw_overridecnt >= 1 && f_rwlck->rw_override == whoami;
    ulk(f_rwlck);
    return r;
}

linuxif_task *ZrSupersedeOverride(zrRwlock_t *f_rwlck, linuxif_task *f_accesstoken)
{
    linuxif_task *whoami = ZrGetThreadId();
    linuxif_task *r = nullptr;
    lk(f_rwlck);
    if (f_rwlck->rw_state != RW_IDLE && f_rwlck->rw_overridecnt >= 1 && f_rwlck->rw_override == f_accesstoken) {
        f_rwlck->rw_override = whoami;
        r = f_accesstoken;
    }
    ulk(f_rwlck);
    return r;
}

linuxif_task *ZrRestoreOverride(zrRwlock_t *f_rwlck, linuxif_task *f_accesstoken)
{
    linuxif_task *whoami = ZrGetThreadId();
    linuxif_task *r = nullptr;
    lk(f_rwlck);
    if (f_rwlck->rw_state != RW_IDLE && f_rwlck->rw_overridecnt >= 1) {
        ZR_KASSERT(f_rwlck->rw_override != f_accesstoken);
        if (f_rwlck->rw_override == whoami) {
            ZR_KASSERT(f_accesstoken != NULL);
            f_rwlck->rw_override = f_accesstoken;
            r = whoami;
        }
    }
    ulk(f_rwlck);
    return r;
}

void ZrLockChangeOwner(zrRwlock_t *f_rwlck)
{
    linuxif_task *whoami = ZrGetThreadId();
    lk(f_rwlck);
    if (!shut(f_rwlck)) {
        ZR_KASSERT(f_rwlck->rw_state != RW_IDLE);
        ZR_KASSERT(f_rwlck->rw_state & RW_WRITE);
    }
    if (f_rwlck->rw_override != nullptr) {
        ulk(f_rwlck);
        ZR_KASSERT(f_rwlck->rw_override == NULL);
        return;
    }
    ZR_KASSERT(get_owner(f_rwlck) == whoami);
    owner_shift(f_rwlck, RW_NO_OWNER);
    ulk(f_rwlck);
}

void ZrLockTakeOwner(zrRwlock_t *f_rwlck)
{
    lk(f_rwlck);
    if (get_owner(f_rwlck) == RW_NO_OWNER && (f_rwlck->rw_state & RW_WRITE))
        owner_shift(f_rwlck, ZrGetThreadId());
    ulk(f_rwlck);
}

void zrCheckLock(zrRwlock_t *f_rwlck, int f_rw)
{
    lk(f_rwlck);
    uint16_t state = f_rwlck->rw_state;
    bool down = shut(f_rwlck);
    ulk(f_rwlck);
    if (down)
        return;
    ZR_KASSERT(state != RW_IDLE);
    if (f_rw == UIO_WRITE)
        ZR_KASSERT(state & RW_WRITE);
    else
        ZR_KASSERT(state & (RW_READ | RW_WRITE));
}

bool zrWriteHeldByMe(zrRwlock_t *f_rwlck)
{
    linuxif_task *me = ZrGetThreadId();
    lk(f_rwlck);
    bool mine = (f_rwlck->rw_state & RW_WRITE) && get_owner(f_rwlck) == me;
    ulk(f_rwlck);
    return mine;
}

uint32_t zrLockState(zrRwlock_t *f_rwlck)
{
    lk(f_rwlck);
    uint32_t s = f_rwlck->rw_state;
    ulk(f_rwlck);
    return s;
}

// Queued entries are all ungranted (granted ones leave the queue at once), so
// RW_WANT stands for a non-empty queue. Each woken waiter sees the shutdown
// and leaves with ZR_EINTR; one granted just before leaves likewise, passing
// its grant on.
int NukeSlpLock(zrRwlock_t *f_rwlck)
{
    lk(f_rwlck);
    // Waiters spinning for their grant read the flag without the lock.
    __atomic_or_fetch(&f_rwlck->rw_flags, static_cast<uint16_t>(RW_SHUTDOWN), __ATOMIC_RELAXED);
    int n = 0;
    if (f_rwlck->rw_state & RW_WANT) {
        ZR_KASSERT(f_rwlck->rw_inuseq.h_first != nullptr);   // slpq
        for (Link_t *l = f_rwlck->rw_inuseq.h_first; l != nullptr; l = l->n_next) {
            linuxif_wake_up(&entry_of(l)->rq_sleepq);
            n++;
        }
    } else {
        ZR_KASSERT(EmptyList(&f_rwlck->rw_inuseq));
    }
    ulk(f_rwlck);
    return n;
}

void zrDelRwlock(zrRwlock_t *f_rwlck)
{
    ZR_KASSERT(f_rwlck->rw_sane == RW_SANE);
    lk(f_rwlck);
    bool ovr = f_rwlck->rw_override == nullptr;
    bool grants = f_rwlck->rw_overridegrant == 0;
    bool empty = EmptyList(&f_rwlck->rw_inuseq);
    ulk(f_rwlck);
    if (!ovr)
        ZR_KASSERT(f_rwlck->rw_override == NULL);
    if (!grants)
        ZR_KASSERT(f_rwlck->rw_overridegrant == 0);
    if (!empty)
        ZR_KASSERT(EmptyList(&f_rwlck->rw_inuseq));
}

void zrInitLockModule(void) {}
void zrTerminateLockModule(void) {}

// ---------------------------------------------------------------------------

void ZrMutexInit(zr_mutex_t *f_mutex) { linuxif_mutex_init(&f_mutex->inner_mutex); }
void ZrMutexLock(zr_mutex_t *f_mutex) { linuxif_mutex_lock(&f_mutex->inner_mutex); }
void ZrMutexUnlock(zr_mutex_t *f_mutex) { linuxif_mutex_unlock(&f_mutex->inner_mutex); }
void ZrMutexDestroy(zr_mutex_t *f_mutex) { linuxif_mutex_destroy(&f_mutex->inner_mutex); }
