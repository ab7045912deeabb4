// Tasks, spin locks, mutexes, wait queues, sleeps and timers.
#include "client/linuxif/lx_internal.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A layer thread's stack: a power of two, aligned to its size, large enough
// for user-space formatting and sanitizer frames.
constexpr size_t kThreadSize = 1u << 20;
// Longest real-time sleep between looks at a layer clock that does not
// follow real time (a manual test clock).
constexpr uint64_t kSliceUs = 2000;

thread_local linuxif_task *tls_task = nullptr;

// A task whose signal is raised may see it at once, return and end its
// thread while the raiser still kicks it: raising a signal and freeing a
// task exclude each other. Neither is on a wait or sleep path.
pthread_mutex_t g_task_free_lock = PTHREAD_MUTEX_INITIALIZER;

// Context of a thread the layer did not start, freed when it exits.
struct ForeignTask {
    linuxif_task *task = nullptr;
    ~ForeignTask()
    {
        if (task != nullptr) {
            pthread_mutex_lock(&g_task_free_lock);
            free(task);
            pthread_mutex_unlock(&g_task_free_lock);
        }
    }
};
thread_local ForeignTask tls_foreign;

pthread_mutex_t g_threads_lock = PTHREAD_MUTEX_INITIALIZER;
linuxif_task *g_threads = nullptr;

pthread_mutex_t g_ossleep = PTHREAD_MUTEX_INITIALIZER;

void abs_deadline(struct timespec *ts, uint64_t real_us)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += static_cast<time_t>(real_us / 1000000);
    ts->tv_nsec += static_cast<long>((real_us % 1000000) * 1000);
    if (ts->tv_nsec >= 1000000000) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000;
    }
}

void init_cond(pthread_cond_t *c)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

enum { WAKE_WOKEN, WAKE_SIGNAL, WAKE_TIMEOUT };

// Timed sleepers. On a clock that follows real time they sleep until their
// deadline; a test that moves the clock or changes its mode kicks them.
pthread_mutex_t g_sleepers_lock = PTHREAD_MUTEX_INITIALIZER;
linuxif_task *g_sleepers = nullptr;

void sleepers_add(linuxif_task *t)
{
    pthread_mutex_lock(&g_sleepers_lock);
    t->t_sleep_prev = nullptr;
    t->t_sleep_next = g_sleepers;
    if (g_sleepers != nullptr)
        g_sleepers->t_sleep_prev = t;
    g_sleepers = t;
    pthread_mutex_unlock(&g_sleepers_lock);
}

void sleepers_remove(linuxif_task *t)
{
    pthread_mutex_lock(&g_sleepers_lock);
    if (t->t_sleep_prev != nullptr)
        t->t_sleep_prev->t_sleep_next = t->t_sleep_next;
    else
        g_sleepers = t->t_sleep_next;
    if (t->t_sleep_next != nullptr)
        t->t_sleep_next->t_sleep_prev = t->t_sleep_prev;
    t->t_sleep_next = t->t_sleep_prev = nullptr;
    pthread_mutex_unlock(&g_sleepers_lock);
}

// Blocks while *word equals val, at most real_us microseconds (0: no limit).
// Returns early on any wake-up; callers test their condition again.
void futex_wait(uint32_t *word, uint32_t val, uint64_t real_us)
{
    struct timespec ts;
    struct timespec *tsp = nullptr;
    if (real_us != 0) {
        ts.tv_sec = static_cast<time_t>(real_us / 1000000);
        ts.tv_nsec = static_cast<long>((real_us % 1000000) * 1000);
        tsp = &ts;
    }
    (void)syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, val, tsp, nullptr, 0);
}

void futex_wake(uint32_t *word) { (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Wakers hold spin locks across their wake-ups, and the woken thread's
// first step is usually to take the waker's lock: a waker held up in the
// wake's system call, or pre-empted by the thread it woke on its own
// processor, would keep it waiting (a contender's spin, then a nap). So the
// system call of a wake-up made under spin locks waits until the waker lets
// go of its last one. The wake word has moved already: a sleeper that has
// not blocked yet never blocks, and only the call is late.
thread_local int tls_spin_depth = 0;
constexpr int kMaxDeferredWakes = 8;
thread_local uint32_t *tls_wakes[kMaxDeferredWakes];
thread_local int tls_nwakes = 0;

void flush_wakes()
{
    while (tls_nwakes > 0)
        futex_wake(tls_wakes[--tls_nwakes]);
}

void futex_wake_deferred(uint32_t *word)
{
    if (tls_spin_depth > 0 && tls_nwakes < kMaxDeferredWakes)
        tls_wakes[tls_nwakes++] = word;
    else
        futex_wake(word);
}

// Signals pending and not blocked.
uint32_t unblocked_signals(linuxif_task *t)
{
    return __atomic_load_n(&t->t_sigpending, __ATOMIC_SEQ_CST) & ~__atomic_load_n(&t->t_sigblocked, __ATOMIC_ACQUIRE);
}

// After a change that may end t's sleep (state or signals, stored before
// this call): moves the wake word, and makes the system call only when t has
// announced that it may block. A task that has not gone to sleep yet tests
// the change itself after its announcement, so skipping it loses nothing.
// f_now: make the system call at once (t may be freed once the caller lets
// go of its lock).
void kick_task(linuxif_task *t, bool f_now = false)
{
    __atomic_add_fetch(&t->t_wakeseq, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&t->t_sleeping, __ATOMIC_SEQ_CST))
        return;
    if (f_now)
        futex_wake(&t->t_wakeseq);
    else
        futex_wake_deferred(&t->t_wakeseq);
}

void raise_signal(linuxif_task *t, uint32_t bit)
{
    pthread_mutex_lock(&g_task_free_lock);
    __atomic_or_fetch(&t->t_sigpending, bit, __ATOMIC_SEQ_CST);
    kick_task(t, true);
    pthread_mutex_unlock(&g_task_free_lock);
}

// A brief wait watches the task's own state before it sleeps: while
// t_sleeping is clear a waker makes no system call, and the waiter sees the
// change at once, where a sleep and wake-up cost tens of microseconds. It
// gives up after about as long as a wake-up takes. Watching pays only while
// the thread it waits for has a processor of its own; with more runnable
// threads than processors it delays that thread, and the scheduler ranks a
// thread that spun behind those that slept. So each thread learns: a wait
// that slept tells how long a watch would have had to last, and the next
// watch lasts that long when it is short enough; a watch that sees the
// wake-up keeps its length, one that ends in a sleep shrinks to what that
// sleep shows, and one whose spell lasts far longer than its spins (the
// thread lost its processor) stops watching until a later sleep shows
// watching would pay.
constexpr int kWatchSpins = 256;           // about 6 us of pause instructions
constexpr int kWatchSpells = 16;
constexpr uint64_t kWatchSpellMaxNs = 25000;
thread_local int tls_watch_spells = 0;
thread_local uint64_t tls_spell_ns = 6000;  // measured per thread

enum WatchEnd { WATCH_SKIPPED, WATCH_SEEN, WATCH_FAILED, WATCH_LOST };

uint64_t real_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

WatchEnd watch_state(linuxif_task *t)
{
    int spells = tls_watch_spells;
    if (spells == 0)
        return WATCH_SKIPPED;
    uint64_t t0 = real_ns();
    for (int spell = 0; spell < spells; spell++) {
        for (int i = 0; i < kWatchSpins; i++) {
            linuxif_cpu_relax();
            if (__atomic_load_n(&t->t_state, __ATOMIC_ACQUIRE) == LINUXIF_TASK_RUNNING)
                return WATCH_SEEN;
        }
        if (__atomic_load_n(&t->t_state, __ATOMIC_ACQUIRE) == LINUXIF_TASK_INTERRUPTIBLE &&
            unblocked_signals(t) != 0)
            return WATCH_FAILED;
        uint64_t now = real_ns();
        if (now - t0 > kWatchSpellMaxNs) {
            tls_watch_spells = 0;
            return WATCH_LOST;
        }
        tls_spell_ns = now - t0 > 0 ? now - t0 : 1;
        t0 = now;
    }
    return WATCH_FAILED;
}

// After a wait that slept and was woken f_ns after it began: watch next
// time just long enough to have seen it, or not at all when even the
// longest watch would not have.
void watch_learn(uint64_t f_ns)
{
    uint64_t spells = f_ns / tls_spell_ns + 1;
    tls_watch_spells = spells > static_cast<uint64_t>(kWatchSpells) ? 0 : static_cast<int>(spells);
}

// The sleep behind schedule_timeout and sleepwait. Sleeps while the task's
// state is not running; usecs 0 has no limit; f_watch: watch first (a brief
// wait). The clock is read without a lock and the sleep is on the task's
// own wake word; only a timed sleep joins the sleepers' list, for the test
// clock's changes.
int task_sleep(linuxif_task *t, uint64_t usecs, uint64_t *left, bool f_watch = false)
{
    flush_wakes();    // nothing a sleeper owes waits for its wake-up
    lx_bio_flush_plug();
    uint64_t deadline = usecs != 0 ? lx_clock_now() + usecs : 0;
    int why = WAKE_WOKEN;
    // Set once the deadline is fixed: a test may move the clock from then on.
    __atomic_store_n(&t->t_timed_sleep, usecs != 0, __ATOMIC_SEQ_CST);
    if (usecs != 0) {
        __atomic_add_fetch(&t->t_timed_sleeps, 1, __ATOMIC_SEQ_CST);
        sleepers_add(t);
    }
    uint64_t watch_t0 = f_watch ? real_ns() : 0;
    WatchEnd watched = f_watch ? watch_state(t) : WATCH_SKIPPED;
    for (;;) {
        uint32_t seq = __atomic_load_n(&t->t_wakeseq, __ATOMIC_ACQUIRE);
        __atomic_store_n(&t->t_sleeping, 1, __ATOMIC_SEQ_CST);
        int state = __atomic_load_n(&t->t_state, __ATOMIC_SEQ_CST);
        if (state == LINUXIF_TASK_RUNNING) {
            why = WAKE_WOKEN;
            break;
        }
        if (state == LINUXIF_TASK_INTERRUPTIBLE && unblocked_signals(t) != 0) {
            why = WAKE_SIGNAL;
            break;
        }
        uint64_t real = 0;
        if (usecs != 0) {
            uint64_t now = lx_clock_now();
            if (now >= deadline) {
                why = WAKE_TIMEOUT;
                break;
            }
            if (lx_clock_mode() == LINUXIF_CLOCK_AUTO) {
                // Nobody ended the sleep: time jumps to its end.
                linuxif_test_clock_advance(deadline - now);
                continue;
            }
            // The wake word was read before the clock: a kick for a
            // change of the clock made since ends this wait at once.
            real = lx_real_wait_us(deadline - now);
            if (real == 0)
                real = kSliceUs;
        } else if (lx_clock_mode() == LINUXIF_CLOCK_MANUAL) {
            real = kSliceUs;
        }
        futex_wait(&t->t_wakeseq, seq, real);
    }
    if (usecs != 0)
        sleepers_remove(t);
    __atomic_store_n(&t->t_sleeping, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&t->t_timed_sleep, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->t_state, LINUXIF_TASK_RUNNING, __ATOMIC_RELEASE);
    if (f_watch && why == WAKE_WOKEN && (watched == WATCH_SKIPPED || watched == WATCH_FAILED))
        watch_learn(real_ns() - watch_t0);
    if (left != nullptr) {
        if (usecs == 0) {
            *left = why == WAKE_TIMEOUT ? 0 : 1;
        } else {
            uint64_t now = lx_clock_now();
            *left = now >= deadline ? 0 : deadline - now;
            if (why != WAKE_TIMEOUT && *left == 0)
                *left = 1;
        }
    }
    return why;
}

void wake_task(linuxif_task *t)
{
    __atomic_store_n(&t->t_state, LINUXIF_TASK_RUNNING, __ATOMIC_SEQ_CST);
    kick_task(t);
}

void *thread_start(void *arg)
{
    linuxif_task *t = static_cast<linuxif_task *>(arg);
    tls_task = t;
    pthread_setname_np(pthread_self(), t->t_comm);
    t->t_fn(t->t_arg);
    __atomic_store_n(&t->t_done, 1, __ATOMIC_RELEASE);
    return nullptr;
}

void free_task(linuxif_task *t)
{
    pthread_mutex_lock(&g_task_free_lock);
    free(t->t_stack);
    free(t);
    pthread_mutex_unlock(&g_task_free_lock);
}

// Joins finished layer threads (all of them with wait_all).
void reap_threads(bool wait_all)
{
    pthread_mutex_lock(&g_threads_lock);
    linuxif_task **pp = &g_threads;
    while (*pp != nullptr) {
        linuxif_task *t = *pp;
        if (wait_all || __atomic_load_n(&t->t_done, __ATOMIC_ACQUIRE)) {
            *pp = t->t_next;
            pthread_mutex_unlock(&g_threads_lock);
            pthread_join(t->t_thread, nullptr);
            free_task(t);
            pthread_mutex_lock(&g_threads_lock);
            pp = &g_threads;
            continue;
        }
        pp = &t->t_next;
    }
    pthread_mutex_unlock(&g_threads_lock);
}

} // namespace

void lx_task_init(linuxif_task *t, const char *name)
{
    memset(t, 0, sizeof *t);
    t->t_pid = static_cast<int32_t>(syscall(SYS_gettid));
    t->t_tgid = static_cast<int32_t>(getpid());
    t->t_fsuid = static_cast<uint32_t>(geteuid());
    t->t_fsgid = static_cast<uint32_t>(getegid());
    snprintf(t->t_comm, sizeof t->t_comm, "%s", name);
    t->t_state = LINUXIF_TASK_RUNNING;
    t->t_session = static_cast<int32_t>(getsid(0));
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        t->t_rfs_limit = static_cast<uint64_t>(rl.rlim_cur);
    else
        t->t_rfs_limit = UINT64_MAX;
}

namespace {
// The first look of a thread the layer did not start: its context made.
[[gnu::noinline]] linuxif_task *current_foreign()
{
    linuxif_task *t = static_cast<linuxif_task *>(malloc(sizeof *t));
    if (t == nullptr)
        lx_stop(LINUXIF_PANIC_EXIT);
    char name[16] = "user";
    pthread_getname_np(pthread_self(), name, sizeof name);
    lx_task_init(t, name);
    tls_foreign.task = t;
    tls_task = t;
    return t;
}
} // namespace

linuxif_task *linuxif_current(void)
{
    linuxif_task *t = tls_task;
    return t != nullptr ? t : current_foreign();
}

int32_t linuxif_get_pid(void) { return linuxif_current()->t_pid; }
int32_t linuxif_get_tgid(void)
{
    linuxif_task *t = linuxif_current();
    lx_host_settle(t);
    return t->t_tgid;
}
uint32_t linuxif_get_fsuid(void) { return linuxif_current()->t_fsuid; }
uint32_t linuxif_get_fsgid(void) { return linuxif_current()->t_fsgid; }

int linuxif_check_gid(uint32_t gid)
{
    linuxif_task *t = linuxif_current();
    lx_host_settle(t);
    for (int i = 0; i < t->t_ngroups; i++)
        if (t->t_groups[i] == gid)
            return 1;
    return 0;
}

void linuxif_get_procname(char *buf, int len)
{
    if (buf == nullptr || len <= 0)
        return;
    linuxif_task *t = linuxif_current();
    lx_host_settle(t);
    snprintf(buf, static_cast<size_t>(len), "%s", t->t_comm);
}

int linuxif_smp_processor_id(void)
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : cpu;
}

int linuxif_smp_num_cpus(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

int linuxif_kernel_thread(int (*fn)(void *), void *arg, int flags, const char *name)
{
    if (fn == nullptr || flags != 0)
        return -LINUXIF_EINVAL;
    if (lx_fault_fire(LINUXIF_FAULT_KTHREAD))
        return -LINUXIF_EAGAIN;
    reap_threads(false);
    linuxif_task *t = static_cast<linuxif_task *>(malloc(sizeof *t));
    if (t == nullptr)
        return -LINUXIF_ENOMEM;
    lx_task_init(t, name != nullptr ? name : "kthread");
    t->t_fn = fn;
    t->t_arg = arg;
    t->t_layer = 1;
    if (posix_memalign(&t->t_stack, kThreadSize, kThreadSize) != 0) {
        t->t_stack = nullptr;
        free_task(t);
        return -LINUXIF_ENOMEM;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, t->t_stack, kThreadSize);
    // Kernel thread ids are the layer's own: unique in the process and known
    // before the thread runs.
    static int32_t next_id = 1000000;
    int32_t id = __atomic_add_fetch(&next_id, 1, __ATOMIC_RELAXED);
    t->t_pid = id;
    pthread_mutex_lock(&g_threads_lock);
    int rc = pthread_create(&t->t_thread, &attr, thread_start, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_unlock(&g_threads_lock);
        free_task(t);
        return -LINUXIF_EAGAIN;
    }
    t->t_next = g_threads;
    g_threads = t;
    pthread_mutex_unlock(&g_threads_lock);
    return id;
}

void linuxif_set_dmon_fields(const char *name)
{
    linuxif_task *t = linuxif_current();
    snprintf(t->t_comm, sizeof t->t_comm, "%s", name != nullptr ? name : "");
    pthread_setname_np(pthread_self(), t->t_comm);
}

size_t linuxif_get_thread_size(void) { return kThreadSize; }

size_t linuxif_stack_used(void)
{
    linuxif_task *t = linuxif_current();
    if (!t->t_layer)
        return 0;
    char here;
    uintptr_t top = reinterpret_cast<uintptr_t>(t->t_stack) + kThreadSize;
    return top - reinterpret_cast<uintptr_t>(&here);
}

int linuxif_signal_pending(void) { return unblocked_signals(linuxif_current()) != 0; }

int32_t linuxif_get_session(void)
{
    linuxif_task *t = linuxif_current();
    lx_host_settle(t);
    return t->t_session;
}
uint64_t linuxif_get_rfs_limit(void) { return linuxif_current()->t_rfs_limit; }

void linuxif_sigintr(linuxif_sigset_t *saved, int interruptible)
{
    linuxif_task *t = linuxif_current();
    uint32_t mask = interruptible ? LX_SIG_ORDINARY : LX_SIG_ALL;
    uint32_t old = __atomic_exchange_n(&t->t_sigblocked, mask, __ATOMIC_ACQ_REL);
    if (saved != nullptr)
        saved->ss_blocked = old;
}

void linuxif_block_sig(void) { __atomic_store_n(&linuxif_current()->t_sigblocked, LX_SIG_ALL, __ATOMIC_RELEASE); }

void linuxif_sigunintr(const linuxif_sigset_t *saved)
{
    if (saved != nullptr)
        __atomic_store_n(&linuxif_current()->t_sigblocked, saved->ss_blocked & LX_SIG_ALL, __ATOMIC_RELEASE);
}

// Plain fences are invisible to ThreadSanitizer; there an atomic on one
// shared word gives the same order in a form it follows.
#if defined(__SANITIZE_THREAD__)
namespace {
unsigned long g_barrier_word = 0;
}
#endif

void linuxif_read_barrier(void)
{
#if defined(__SANITIZE_THREAD__)
    (void)__atomic_load_n(&g_barrier_word, __ATOMIC_ACQUIRE);
#else
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

void linuxif_write_barrier(void)
{
#if defined(__SANITIZE_THREAD__)
    __atomic_fetch_add(&g_barrier_word, 1, __ATOMIC_RELEASE);
#else
    __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}

void linuxif_test_raise_signal(linuxif_task *t) { raise_signal(t, LX_SIG_ORDINARY); }
void linuxif_test_raise_fatal_signal(linuxif_task *t) { raise_signal(t, LX_SIG_FATAL); }
void linuxif_test_clear_signal(linuxif_task *t) { __atomic_store_n(&t->t_sigpending, 0, __ATOMIC_RELEASE); }
void linuxif_test_set_caps(linuxif_task *t, uint32_t caps) { t->t_caps = caps; }
void linuxif_test_set_session(linuxif_task *t, int32_t sid) { t->t_session = sid; }
void linuxif_test_set_rfs_limit(linuxif_task *t, uint64_t limit) { t->t_rfs_limit = limit; }
void linuxif_test_set_fsuid(linuxif_task *t, uint32_t fsuid) { t->t_fsuid = fsuid; }
void linuxif_test_set_tgid(linuxif_task *t, int32_t tgid) { t->t_tgid = tgid; }
void linuxif_test_set_fsgid(linuxif_task *t, uint32_t fsgid) { t->t_fsgid = fsgid; }
void linuxif_test_set_groups(linuxif_task *t, const uint32_t *gids, int n)
{
    if (n < 0)
        n = 0;
    if (n > 32)
        n = 32;
    for (int i = 0; i < n; i++)
        t->t_groups[i] = gids[i];
    t->t_ngroups = n;
}
void linuxif_test_set_name(linuxif_task *t, const char *name)
{
    snprintf(t->t_comm, sizeof t->t_comm, "%s", name);
}
void linuxif_test_join_threads(void) { reap_threads(true); }

int linuxif_test_in_timed_sleep(linuxif_task *t)
{
    return __atomic_load_n(&t->t_timed_sleep, __ATOMIC_SEQ_CST);
}

uint32_t linuxif_test_timed_sleeps(linuxif_task *t)
{
    return __atomic_load_n(&t->t_timed_sleeps, __ATOMIC_SEQ_CST);
}

int linuxif_test_timed_sleepers(void)
{
    int n = 0;
    pthread_mutex_lock(&g_threads_lock);
    for (linuxif_task *t = g_threads; t != nullptr; t = t->t_next)
        if (!__atomic_load_n(&t->t_done, __ATOMIC_ACQUIRE) && __atomic_load_n(&t->t_timed_sleep, __ATOMIC_SEQ_CST))
            n++;
    pthread_mutex_unlock(&g_threads_lock);
    return n;
}

int linuxif_test_signal_thread(int32_t id)
{
    int rc = -1;
    pthread_mutex_lock(&g_threads_lock);     // no thread is reaped meanwhile
    for (linuxif_task *t = g_threads; t != nullptr; t = t->t_next)
        if (t->t_pid == id && !__atomic_load_n(&t->t_done, __ATOMIC_ACQUIRE)) {
            raise_signal(t, LX_SIG_ORDINARY);
            rc = 0;
            break;
        }
    pthread_mutex_unlock(&g_threads_lock);
    return rc;
}

// ---------------------------------------------------------------------------

// Spin locks: test and test-and-set, so an uncontended lock and unlock cost
// one atomic operation each. A contender that has spun longer than a
// holder's usual spell marks the lock (held, with a sleeper) and sleeps until
// the release wakes it, or a growing nap ends, then tries again; a lock taken
// after a sleep keeps the mark, as other sleepers may be there. Wakers hold
// the matching spin lock across a wake-up, which on a virtual machine often
// outlasts the spell: unwoken, each such hand-off cost a nap of 50 us or more.
namespace {

constexpr int kLockSpins = 2000;            // about 45 us of pause instructions
constexpr int kLockBackoffMax = 128;
constexpr uint64_t kLockNapUs = 50;         // first nap; doubles up to kLockNapMaxUs
constexpr uint64_t kLockNapMaxUs = 1000;
constexpr int kLockHeld = 1, kLockSleepers = 2;

bool spin_try(int *w, int f_held)
{
    int c = 0;
    return __atomic_load_n(w, __ATOMIC_RELAXED) == 0 &&
           __atomic_compare_exchange_n(w, &c, f_held, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

[[gnu::noinline]] void spin_lock_slow(linuxif_spinlock_t *lock)
{
    int *w = &lock->sl_word;
    int held = kLockHeld;
    for (uint64_t nap = kLockNapUs;; nap = nap * 2 > kLockNapMaxUs ? kLockNapMaxUs : nap * 2) {
        // Growing pauses between looks keep contenders off the holder's
        // cache line, so a holder can take the lock again while it is hot.
        int backoff = 1;
        for (int i = 0; i < kLockSpins; i += backoff) {
            for (int k = 0; k < backoff; k++)
                linuxif_cpu_relax();
            if (spin_try(w, held))
                return;
            if (backoff < kLockBackoffMax)
                backoff *= 2;
        }
        int c = kLockHeld;
        if (__atomic_compare_exchange_n(w, &c, kLockSleepers, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) ||
            c == kLockSleepers) {
            flush_wakes();
            futex_wait(reinterpret_cast<uint32_t *>(w), kLockSleepers, nap);
        }
        held = kLockSleepers;
        if (spin_try(w, held))
            return;
    }
}

} // namespace

void linuxif_spinlock_init(linuxif_spinlock_t *lock) { __atomic_store_n(&lock->sl_word, 0, __ATOMIC_RELAXED); }
void linuxif_spinlock_destroy(linuxif_spinlock_t *lock) { (void)lock; }

namespace {
// Both forms of taking and releasing share one body, inlined into each.
inline void spin_acquire(linuxif_spinlock_t *lock)
{
    int c = 0;
    if (!__atomic_compare_exchange_n(&lock->sl_word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        spin_lock_slow(lock);
    tls_spin_depth++;
}

// A sleeper to wake, or the wake-ups deferred while spin locks were held.
[[gnu::noinline]] void spin_release_slow(linuxif_spinlock_t *lock, int f_old, int f_depth)
{
    if (f_old == kLockSleepers)
        futex_wake(reinterpret_cast<uint32_t *>(&lock->sl_word));
    if (f_depth == 0 && tls_nwakes > 0)
        flush_wakes();
}

inline void spin_release(linuxif_spinlock_t *lock)
{
    int old = __atomic_exchange_n(&lock->sl_word, 0, __ATOMIC_RELEASE);
    int depth = tls_spin_depth;
    if (depth > 0)
        tls_spin_depth = --depth;
    if (old == kLockSleepers || (depth == 0 && tls_nwakes > 0))
        spin_release_slow(lock, old, depth);
}
} // namespace

void linuxif_spinlock(linuxif_spinlock_t *lock) { spin_acquire(lock); }

void linuxif_spinunlock(linuxif_spinlock_t *lock) { spin_release(lock); }

void linuxif_spinlock_irqsave(linuxif_spinlock_t *lock, linuxif_irqflags_t *flags)
{
    spin_acquire(lock);
    *flags = 1;
}

int linuxif_spintrylock_irqsave(linuxif_spinlock_t *lock, linuxif_irqflags_t *flags)
{
    if (!spin_try(&lock->sl_word, kLockHeld))
        return 0;
    tls_spin_depth++;
    *flags = 1;
    return 1;
}

void linuxif_spinunlock_irqrestore(linuxif_spinlock_t *lock, linuxif_irqflags_t flags)
{
    (void)flags;
    spin_release(lock);
}

// Per-CPU counters: a thread takes a slot of its own at its first count
// and gives it back when it ends. A slot passes from one thread to the next
// through g_pcpu_lock, so its new owner goes on from the last value.
namespace {

static_assert(LINUXIF_PCPU_SLOTS == 64, "one bit of g_pcpu_used per slot");
pthread_mutex_t g_pcpu_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_pcpu_used = 1;   // bit i: slot i owned; slot 0 is shared

// The slot's number is a plain thread-local, so a count looks it up in one
// step; the owner that gives the slot back is made only with the slot.
thread_local int tls_pcpu_slot = -1;

struct PcpuSlot {
    ~PcpuSlot()
    {
        int s = tls_pcpu_slot;
        if (s > 0) {
            pthread_mutex_lock(&g_pcpu_lock);
            g_pcpu_used &= ~(uint64_t{1} << s);
            pthread_mutex_unlock(&g_pcpu_lock);
        }
        tls_pcpu_slot = 0;   // a count made while the thread ends goes to the shared slot
    }
};

[[gnu::noinline]] int pcpu_take_slot()
{
    thread_local PcpuSlot owner;
    (void)owner;
    pthread_mutex_lock(&g_pcpu_lock);
    int s = 0;
    if (~g_pcpu_used != 0) {
        s = __builtin_ctzll(~g_pcpu_used);
        g_pcpu_used |= uint64_t{1} << s;
    }
    pthread_mutex_unlock(&g_pcpu_lock);
    tls_pcpu_slot = s;
    return s;
}

} // namespace

void linuxif_pcpu_add(linuxif_pcpu_counter_t *c, uint64_t n)
{
    int s = tls_pcpu_slot;
    if (s <= 0) {
        if (s < 0)
            s = pcpu_take_slot();
        __atomic_fetch_add(&c->pc_slot[s].ps_value, n, __ATOMIC_RELAXED);
        return;
    }
    uint64_t *v = &c->pc_slot[s].ps_value;
    __atomic_store_n(v, __atomic_load_n(v, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

uint64_t linuxif_pcpu_sum(const linuxif_pcpu_counter_t *c)
{
    uint64_t sum = 0;
    for (int i = 0; i < LINUXIF_PCPU_SLOTS; i++)
        sum += __atomic_load_n(&c->pc_slot[i].ps_value, __ATOMIC_RELAXED);
    return sum;
}

void linuxif_mutex_init(linuxif_mutex_t *m) { pthread_mutex_init(&m->m_mutex, nullptr); }
void linuxif_mutex_destroy(linuxif_mutex_t *m) { pthread_mutex_destroy(&m->m_mutex); }
void linuxif_mutex_lock(linuxif_mutex_t *m)
{
    linuxif_might_sleep("linuxif_mutex_lock");
    if (pthread_mutex_trylock(&m->m_mutex) == 0)
        return;
    lx_bio_flush_plug();
    pthread_mutex_lock(&m->m_mutex);
}
void linuxif_mutex_unlock(linuxif_mutex_t *m) { pthread_mutex_unlock(&m->m_mutex); }
void linuxif_lock_ossleep_mutex(void) { pthread_mutex_lock(&g_ossleep); }
void linuxif_unlock_ossleep_mutex(void) { pthread_mutex_unlock(&g_ossleep); }

// ---------------------------------------------------------------------------
// Wait queues: entries oldest first; wq_head is also read without the lock
// (atomically) to skip an empty queue.

void linuxif_init_waitqueue_head(linuxif_waitq_t *wq)
{
    linuxif_spinlock_init(&wq->wq_lock);
    wq->wq_head = nullptr;
    wq->wq_tail = nullptr;
}

void linuxif_destroy_waitqueue_head(linuxif_waitq_t *wq) { linuxif_spinlock_destroy(&wq->wq_lock); }

namespace {

void unlink_entry(linuxif_waitq_t *wq, linuxif_wait_entry_t *entry)
{
    if (entry->we_prev != nullptr)
        entry->we_prev->we_next = entry->we_next;
    else if (wq->wq_head == entry)
        __atomic_store_n(&wq->wq_head, entry->we_next, __ATOMIC_RELAXED);
    if (entry->we_next != nullptr)
        entry->we_next->we_prev = entry->we_prev;
    else if (wq->wq_tail == entry)
        wq->wq_tail = entry->we_prev;
    entry->we_next = entry->we_prev = nullptr;
}

// Wakes the oldest entry not woken yet; wq_lock held.
void wake_one_locked(linuxif_waitq_t *wq)
{
    for (linuxif_wait_entry_t *e = wq->wq_head; e != nullptr; e = e->we_next)
        if (!e->we_woken) {
            e->we_woken = 1;
            wake_task(e->we_task);
            return;
        }
}

// False when nobody waits. A waiter registers before it tests its
// condition, and a waker changes the condition before it looks here; the
// full barrier on each side (this one, and the waiter's state change) keeps
// both from missing the other.
bool has_waiters(linuxif_waitq_t *wq)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&wq->wq_head, __ATOMIC_RELAXED) != nullptr;
}

} // namespace

int linuxif_waitqueue_active(linuxif_waitq_t *wq) { return __atomic_load_n(&wq->wq_head, __ATOMIC_RELAXED) != nullptr; }

void linuxif_add_wait_queue(linuxif_waitq_t *wq, linuxif_wait_entry_t *entry)
{
    entry->we_task = linuxif_current();
    entry->we_woken = 0;
    linuxif_spinlock(&wq->wq_lock);
    entry->we_next = nullptr;
    entry->we_prev = wq->wq_tail;
    if (wq->wq_tail != nullptr)
        wq->wq_tail->we_next = entry;
    else
        __atomic_store_n(&wq->wq_head, entry, __ATOMIC_SEQ_CST);
    wq->wq_tail = entry;
    linuxif_spinunlock(&wq->wq_lock);
}

void linuxif_remove_wait_queue(linuxif_waitq_t *wq, linuxif_wait_entry_t *entry)
{
    linuxif_spinlock(&wq->wq_lock);
    unlink_entry(wq, entry);
    linuxif_spinunlock(&wq->wq_lock);
}

void linuxif_wake_up_all(linuxif_waitq_t *wq)
{
    if (!has_waiters(wq))
        return;
    linuxif_spinlock(&wq->wq_lock);
    for (linuxif_wait_entry_t *e = wq->wq_head; e != nullptr; e = e->we_next) {
        e->we_woken = 1;
        wake_task(e->we_task);
    }
    linuxif_spinunlock(&wq->wq_lock);
}

void linuxif_wake_up(linuxif_waitq_t *wq)
{
    if (!has_waiters(wq))
        return;
    linuxif_spinlock(&wq->wq_lock);
    wake_one_locked(wq);
    linuxif_spinunlock(&wq->wq_lock);
}

void linuxif_set_current_state(int state)
{
    __atomic_store_n(&linuxif_current()->t_state, state, __ATOMIC_SEQ_CST);
}

uint64_t linuxif_schedule_timeout(uint64_t usecs)
{
    linuxif_might_sleep("linuxif_schedule_timeout");
    uint64_t left = 0;
    task_sleep(linuxif_current(), usecs, &left);
    return left;
}

void linuxif_schedule(void) { (void)linuxif_schedule_timeout(0); }

void linuxif_cond_resched(void) { sched_yield(); }

namespace {

int sleepwait(linuxif_waitq_t *wq, int interruptible, int timed, uint64_t usecs, linuxif_spinlock_t *lock,
              linuxif_irqflags_t flags, bool f_watch)
{
    linuxif_might_sleep("linuxif_sleepwait");
    linuxif_wait_entry_t entry;
    linuxif_add_wait_queue(wq, &entry);
    linuxif_set_current_state(interruptible ? LINUXIF_TASK_INTERRUPTIBLE : LINUXIF_TASK_UNINTERRUPTIBLE);
    linuxif_spinunlock_irqrestore(lock, flags);
    int why = task_sleep(entry.we_task, timed ? usecs : 0, nullptr, f_watch);
    linuxif_irqflags_t f2;
    linuxif_spinlock_irqsave(lock, &f2);
    linuxif_spinlock(&wq->wq_lock);
    unlink_entry(wq, &entry);
    // Chosen by a single wake-up but leaving for another reason: the
    // wake-up goes to the next waiter, or it would be lost.
    if (why != WAKE_WOKEN && entry.we_woken)
        wake_one_locked(wq);
    linuxif_spinunlock(&wq->wq_lock);
    if (why == WAKE_SIGNAL)
        return LINUXIF_EINTR;
    if (why == WAKE_TIMEOUT)
        return LINUXIF_ETIME;
    return 0;
}

} // namespace

int linuxif_sleepwait(linuxif_waitq_t *wq, int interruptible, int timed, uint64_t usecs,
                      linuxif_spinlock_t *lock, linuxif_irqflags_t flags)
{
    return sleepwait(wq, interruptible, timed, usecs, lock, flags, false);
}

int linuxif_sleepwait_brief(linuxif_waitq_t *wq, int interruptible, int timed, uint64_t usecs,
                            linuxif_spinlock_t *lock, linuxif_irqflags_t flags)
{
    return sleepwait(wq, interruptible, timed, usecs, lock, flags, true);
}

void linuxif_might_sleep(const char *what)
{
#ifndef NDEBUG
    if (tls_task != nullptr && tls_task->t_in_timer)
        linuxif_panic("%s called from a timer callback", what);
#else
    (void)what;
#endif
}

// ---------------------------------------------------------------------------
// Timers: a list of armed timers served by one thread.

namespace {
pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_cond;
pthread_cond_t g_timer_done;
linuxif_timer_t *g_timers = nullptr;
linuxif_timer_t *g_timer_running = nullptr;
pthread_t g_timer_thread;
bool g_timer_started = false;
linuxif_task g_timer_task;

void *timer_main(void *)
{
    tls_task = &g_timer_task;
    pthread_mutex_lock(&g_timer_lock);
    for (;;) {
        linuxif_timer_t *first = nullptr;
        for (linuxif_timer_t *t = g_timers; t != nullptr; t = t->t_next)
            if (first == nullptr || t->t_expires < first->t_expires)
                first = t;
        uint64_t now = lx_clock_now();
        if (first != nullptr && first->t_expires <= now) {
            linuxif_timer_t **pp = &g_timers;
            while (*pp != first)
                pp = &(*pp)->t_next;
            *pp = first->t_next;
            first->t_pending = 0;
            g_timer_running = first;
            void (*fn)(unsigned long) = first->t_fn;
            unsigned long data = first->t_data;
            pthread_mutex_unlock(&g_timer_lock);
            g_timer_task.t_in_timer = 1;
            fn(data);
            g_timer_task.t_in_timer = 0;
            pthread_mutex_lock(&g_timer_lock);
            g_timer_running = nullptr;
            pthread_cond_broadcast(&g_timer_done);
            continue;
        }
        if (first == nullptr && lx_clock_mode() != LINUXIF_CLOCK_MANUAL && lx_clock_mode() != LINUXIF_CLOCK_AUTO) {
            pthread_cond_wait(&g_timer_cond, &g_timer_lock);
            continue;
        }
        // Until the first timer is due: a new timer and a change of the
        // clock wake the thread earlier. A manual clock is looked at often.
        uint64_t real = first == nullptr ? kSliceUs : lx_real_wait_us(first->t_expires - now);
        if (real == 0)
            real = kSliceUs;
        struct timespec ts;
        abs_deadline(&ts, real);
        pthread_cond_timedwait(&g_timer_cond, &g_timer_lock, &ts);
    }
    return nullptr;
}
} // namespace

void linuxif_init_timer(linuxif_timer_t *t, void (*fn)(unsigned long), unsigned long data)
{
    t->t_fn = fn;
    t->t_data = data;
    t->t_expires = 0;
    t->t_pending = 0;
    t->t_next = nullptr;
}

void linuxif_add_timer(linuxif_timer_t *t, uint64_t usecs)
{
    pthread_mutex_lock(&g_timer_lock);
    if (!g_timer_started) {
        init_cond(&g_timer_cond);
        init_cond(&g_timer_done);
        lx_task_init(&g_timer_task, "ktimer");
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&g_timer_thread, &attr, timer_main, nullptr) != 0)
            linuxif_panic("linuxif: cannot start the timer thread");
        pthread_attr_destroy(&attr);
        g_timer_started = true;
    }
    if (!t->t_pending) {
        t->t_next = g_timers;
        g_timers = t;
        t->t_pending = 1;
    }
    t->t_expires = lx_clock_now() + usecs;
    pthread_cond_broadcast(&g_timer_cond);
    pthread_mutex_unlock(&g_timer_lock);
}

namespace {
// g_timer_lock held.
int disarm_locked(linuxif_timer_t *t)
{
    int was = t->t_pending;
    if (was) {
        linuxif_timer_t **pp = &g_timers;
        while (*pp != nullptr && *pp != t)
            pp = &(*pp)->t_next;
        if (*pp == t)
            *pp = t->t_next;
        t->t_pending = 0;
        t->t_next = nullptr;
    }
    return was;
}
} // namespace

int linuxif_del_timer(linuxif_timer_t *t)
{
    pthread_mutex_lock(&g_timer_lock);
    int was = disarm_locked(t);
    while (g_timer_running == t && tls_task != &g_timer_task)
        pthread_cond_wait(&g_timer_done, &g_timer_lock);
    pthread_mutex_unlock(&g_timer_lock);
    return was;
}

int linuxif_del_timer_async(linuxif_timer_t *t)
{
    pthread_mutex_lock(&g_timer_lock);
    int was = disarm_locked(t);
    pthread_mutex_unlock(&g_timer_lock);
    return was;
}

void lx_sleepers_kick(void)
{
    pthread_mutex_lock(&g_sleepers_lock);
    for (linuxif_task *t = g_sleepers; t != nullptr; t = t->t_sleep_next)
        kick_task(t, true);
    pthread_mutex_unlock(&g_sleepers_lock);
}

void lx_timers_kick(void)
{
    // The first timer starts the thread under the lock: looked at there.
    pthread_mutex_lock(&g_timer_lock);
    if (g_timer_started)
        pthread_cond_broadcast(&g_timer_cond);
    pthread_mutex_unlock(&g_timer_lock);
}
