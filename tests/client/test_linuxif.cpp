// The user-space kernel interface layer: threads, waits, timers, memory and
// copy fault injection, clock, hooks and string operations.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <chrono>
#include "client/linuxif/linuxif.h"
#include "client/linuxif/lx_internal.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

// Runs the calls of the linuxif layer from plain test code, with real threads standing in for
// sleepers, wakers and timer callbacks, and checks return codes, queue flags and clock readings.
// Helper structs hold a lock, a wait queue and atomic results: a thread sleeps on the queue,
// publishes its task and then its result, and the test polls these with wait_until before it acts.
// Clock mode, armed faults and hooks are state shared by the layer, so each test starts from a
// reset, and threads are joined before teardown resets it again. Waits that could hang have a
// fallback that wakes or signals the sleeper, so that the join can return.
class Layer : public ::testing::Test {
protected:
    void SetUp() override { kt::reset_layer(); }
    void TearDown() override
    {
        linuxif_test_join_threads();
        linuxif_test_reset();
    }
};

typedef int (*sleepwait_fn)(linuxif_waitq_t *, int, int, uint64_t, linuxif_spinlock_t *, linuxif_irqflags_t);

// One sleeper's world: the lock guards cond and the queue, while the atomics are read by the test
// without the lock. A result of -1 means the sleeper has not finished. The struct usually lives on
// the test's stack, so its thread must be joined before it goes out of scope.
struct WaitCase {
    linuxif_spinlock_t lock;
    linuxif_waitq_t wq;
    int cond;
    std::atomic<int> result{-1};
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> waiting{0};
    int interruptible;
    sleepwait_fn wait = linuxif_sleepwait;
    WaitCase(int intr, sleepwait_fn f_wait = linuxif_sleepwait) : cond(0), interruptible(intr), wait(f_wait)
    {
        linuxif_spinlock_init(&lock);
        linuxif_init_waitqueue_head(&wq);
    }
    ~WaitCase()
    {
        linuxif_destroy_waitqueue_head(&wq);
        linuxif_spinlock_destroy(&lock);
    }
};

// Sleeps until cond is set or the wait returns non-zero, testing cond again after each wake-up.
// The task is stored before waiting is set, so a test that sees waiting at 1 can use the task
// pointer.
int waiter(void *arg)
{
    WaitCase *w = static_cast<WaitCase *>(arg);
    w->task = linuxif_current();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&w->lock, &fl);
    int rc = 0;
    while (w->cond == 0 && rc == 0) {
        // Set with the lock held. A test that sees 1 and then gets the lock knows the waiter gave
        // it up inside the wait, so setting cond and waking cannot slip in between the test of
        // cond and the sleep.
        w->waiting = 1;
        rc = w->wait(&w->wq, w->interruptible, 0, 0, &w->lock, fl);
    }
    linuxif_spinunlock_irqrestore(&w->lock, fl);
    w->result = rc;
    return 0;
}

// Both forms: the plain wait and the brief one, which watches before it
// sleeps (its watch must not hide a wake-up, a signal or a time-out).
TEST_F(Layer, SleepWaitWokenInterruptedAndTimedOut)
{
    for (sleepwait_fn form : {linuxif_sleepwait, linuxif_sleepwait_brief}) {
        SCOPED_TRACE(form == linuxif_sleepwait ? "plain" : "brief");
        // Woken by another thread.
        WaitCase w(1, form);
        ASSERT_GT(linuxif_kernel_thread(waiter, &w, 0, "waiter"), 0);
        ASSERT_TRUE(wait_until([&] { return w.waiting.load() == 1; }));
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&w.lock, &fl);
        // The condition changes under the same lock the waiter tests it under; a wake-up without
        // it would only send the waiter round its loop and back to sleep.
        w.cond = 1;
        linuxif_wake_up_all(&w.wq);
        linuxif_spinunlock_irqrestore(&w.lock, fl);
        linuxif_test_join_threads();
        EXPECT_EQ(w.result.load(), 0);

        // Interrupted by a signal raised while it sleeps.
        WaitCase s(1, form);
        ASSERT_GT(linuxif_kernel_thread(waiter, &s, 0, "sigwaiter"), 0);
        ASSERT_TRUE(wait_until([&] { return s.waiting.load() == 1; }));
        // Here cond stays 0, so the signal is the one thing that can end the waiter's loop.
        linuxif_test_raise_signal(s.task.load());
        linuxif_test_join_threads();
        EXPECT_EQ(s.result.load(), LINUXIF_EINTR);

        // Timed out: the auto clock jumps over the sleep.
        WaitCase t(0, form);
        uint64_t t0 = linuxif_monotonic_us();
        linuxif_spinlock_irqsave(&t.lock, &fl);
        // No other thread touches this queue, so the time-out of 5000000 microseconds is the only
        // way out. The test thread sleeps itself, and the clock must show exactly that much gone
        // by, although hardly any real time passes.
        int rc = form(&t.wq, 0, 1, 5000000, &t.lock, fl);
        linuxif_spinunlock_irqrestore(&t.lock, fl);
        EXPECT_EQ(rc, LINUXIF_ETIME);
        EXPECT_EQ(linuxif_monotonic_us() - t0, 5000000u);

        // A pending signal ends an interruptible wait at once, not an
        // uninterruptible one.
        linuxif_test_raise_signal(linuxif_current());
        // One locking covers both waits, since each returns with the lock held again. The signal
        // is still pending during the second wait, which has to run to its time-out all the same.
        linuxif_spinlock_irqsave(&t.lock, &fl);
        EXPECT_EQ(form(&t.wq, 1, 1, 1000, &t.lock, fl), LINUXIF_EINTR);
        EXPECT_EQ(form(&t.wq, 0, 1, 1000, &t.lock, fl), LINUXIF_ETIME);
        linuxif_spinunlock_irqrestore(&t.lock, fl);
        // The signal sits on the test's own thread and would otherwise stay pending into the next
        // round of the loop.
        linuxif_test_clear_signal(linuxif_current());
    }
}

// A wake-up made under spin locks makes its system call only once the waker
// holds none; a waker that must nap for another lock first delivers it, or
// a holder of that lock who waits for the woken thread would never let go.
struct NapCase {
    // Uninterruptible and without a time-out, so the sleeper depends wholly on the wake-up.
    WaitCase w{0};
    linuxif_spinlock_t outer = LINUXIF_SPINLOCK_INITIALIZER;
    linuxif_spinlock_t busy = LINUXIF_SPINLOCK_INITIALIZER;   // held by the test
    std::atomic<int> waker_done{0};

    // Wakes the sleeper while holding two locks and gives back only the inner one, so the wake-up
    // is still owed when the thread reaches busy. Since the test holds busy, the thread gets stuck
    // there with outer in hand.
    static int waker(void *arg)
    {
        auto *n = static_cast<NapCase *>(arg);
        linuxif_spinlock(&n->outer);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&n->w.lock, &fl);
        n->w.cond = 1;
        linuxif_wake_up_all(&n->w.wq);
        linuxif_spinunlock_irqrestore(&n->w.lock, fl);
        linuxif_spinlock(&n->busy);           // still holding outer
        linuxif_spinunlock(&n->busy);
        linuxif_spinunlock(&n->outer);
        n->waker_done = 1;
        return 0;
    }
};

TEST_F(Layer, DeferredWakeUpIsDeliveredBeforeTheWakerNaps)
{
    NapCase n;
    ASSERT_GT(linuxif_kernel_thread(waiter, &n.w, 0, "sleeper"), 0);
    // Blocked in its sleep, so only the system call can end it.
    ASSERT_TRUE(wait_until([&] {
        linuxif_task *t = n.w.task.load();
        return n.w.waiting.load() == 1 && t != nullptr && __atomic_load_n(&t->t_sleeping, __ATOMIC_ACQUIRE) == 1;
    }));
    // Taken before the waker starts, so that the waker is certain to find it held.
    linuxif_spinlock(&n.busy);
    ASSERT_GT(linuxif_kernel_thread(NapCase::waker, &n, 0, "waker"), 0);
    // The sleeper has to finish while busy is still held here; a wake-up delivered only after the
    // waker's last unlock could not arrive within this bound.
    bool woken = wait_until([&] { return n.w.result.load() == 0; }, std::chrono::seconds(10), "the sleeper");
    linuxif_spinunlock(&n.busy);
    if (!woken) {                             // lost: let it go
        linuxif_irqflags_t fl;
        // This thread holds no other spin lock now, so its own wake-up is not put off behind one.
        // Without it a lost wake-up would leave the sleeper blocked and the join below would hang.
        linuxif_spinlock_irqsave(&n.w.lock, &fl);
        linuxif_wake_up_all(&n.w.wq);
        linuxif_spinunlock_irqrestore(&n.w.lock, fl);
    }
    EXPECT_TRUE(woken);
    // Both threads use n on this stack frame, so the test waits for both to be done before
    // leaving.
    ASSERT_TRUE(wait_until([&] { return n.waker_done.load() == 1 && n.w.result.load() >= 0; }));
    linuxif_test_join_threads();
}

// Two threads waiting on one queue.
struct TwoWaiters {
    linuxif_spinlock_t lock = LINUXIF_SPINLOCK_INITIALIZER;
    linuxif_waitq_t wq = LINUXIF_WAITQ_INITIALIZER;
    std::atomic<int> result[2] = {-1, -1};
    std::atomic<linuxif_task *> task[2] = {nullptr, nullptr};
    struct Arg {
        TwoWaiters *tw;
        int i;
    } args[2] = {{this, 0}, {this, 1}};

    // Sleeps exactly once, with no condition and no loop, so the result tells what ended that one
    // sleep: 0 for a wake-up, LINUXIF_EINTR for a signal.
    static int wait_once(void *a)
    {
        Arg *arg = static_cast<Arg *>(a);
        TwoWaiters *tw = arg->tw;
        tw->task[arg->i] = linuxif_current();
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&tw->lock, &fl);
        int rc = linuxif_sleepwait(&tw->wq, 1, 0, 0, &tw->lock, fl);
        linuxif_spinunlock_irqrestore(&tw->lock, fl);
        tw->result[arg->i] = rc;
        return 0;
    }
    // Counts the queue's entries by walking the list under the lock, since a waiter may be linking
    // or unlinking itself. The caller must not hold the lock.
    int registered()
    {
        linuxif_spinlock(&lock);
        int n = 0;
        for (linuxif_wait_entry_t *e = wq.wq_head; e != nullptr; e = e->we_next)
            n++;
        linuxif_spinunlock(&lock);
        return n;
    }
    // Call it for 0 first and then for 1: it waits until the queue holds i + 1 entries, which also
    // fixes who is the oldest. For i = 1 it returns once both waiters are queued.
    void start(int i)
    {
        ASSERT_GT(linuxif_kernel_thread(wait_once, &args[i], 0, "waiter"), 0);
        ASSERT_TRUE(wait_until([&] { return registered() == i + 1; }));
    }
    // True once waiter i has a result; gives up after 10 s of real time.
    bool done(int i)
    {
        return static_cast<bool>(wait_until([&] { return result[i].load() >= 0; }, std::chrono::seconds(10)));
    }
};

// A single wake-up goes to the oldest waiter only; when that one leaves on
// a signal instead, the wake-up passes to the next, so none is lost.
TEST_F(Layer, SingleWakeUpGoesToTheOldestAndIsPassedOn)
{
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled);
        TwoWaiters tw;
        tw.start(0);
        tw.start(1);
        // A woken waiter needs this lock to get out of its wait, so both entries stay linked while
        // the flags are looked at below.
        linuxif_spinlock(&tw.lock);          // nobody leaves the queue meanwhile
        if (signalled) {
            linuxif_test_raise_signal(tw.task[0].load());
            // Waits until the signal has made the oldest waiter runnable. It is then on its way
            // out but still at the head of the queue, which is the moment when a single wake-up
            // could get lost.
            ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&tw.task[0].load()->t_state, __ATOMIC_ACQUIRE) ==
                                                LINUXIF_TASK_RUNNING; }));
        }
        linuxif_wake_up(&tw.wq);
        // The wake-up marks the head even in the signalled round; the second entry gets its turn
        // only when the first leaves with an error.
        EXPECT_EQ(tw.wq.wq_head->we_woken, 1);
        EXPECT_EQ(tw.wq.wq_head->we_next->we_woken, 0);
        linuxif_spinunlock(&tw.lock);
        ASSERT_TRUE(tw.done(0));
        EXPECT_EQ(tw.result[0].load(), signalled ? LINUXIF_EINTR : 0);
        if (signalled) {
            bool passed_on = tw.done(1);
            if (!passed_on) {                              // lost: let it go
                linuxif_spinlock(&tw.lock);
                linuxif_wake_up_all(&tw.wq);
                linuxif_spinunlock(&tw.lock);
                (void)tw.done(1);
            }
            EXPECT_TRUE(passed_on);
        } else {
            // One entry is left because the first waiter has gone and its normal return passed
            // nothing on; the second needs a wake-up of its own.
            EXPECT_EQ(tw.registered(), 1);                 // still asleep
            linuxif_spinlock(&tw.lock);
            linuxif_wake_up_all(&tw.wq);
            linuxif_spinunlock(&tw.lock);
            ASSERT_TRUE(tw.done(1));
        }
        EXPECT_EQ(tw.result[1].load(), 0);
        linuxif_test_join_threads();
    }
}

TEST_F(Layer, ScheduleTimeoutReturnsTimeLeft)
{
    linuxif_set_current_state(LINUXIF_TASK_RUNNING);
    EXPECT_EQ(linuxif_schedule_timeout(700), 700u);          // already running: no sleep
    linuxif_set_current_state(LINUXIF_TASK_INTERRUPTIBLE);
    uint64_t t0 = linuxif_monotonic_us();
    // The state is not running, so this call really sleeps: all 2500 microseconds are used up and
    // 0 are left.
    EXPECT_EQ(linuxif_schedule_timeout(2500), 0u);
    EXPECT_EQ(linuxif_monotonic_us() - t0, 2500u);
    // The kernel pattern: register, set the state, test, sleep. A wake-up
    // that lands before the sleep is not lost.
    linuxif_waitq_t wq;
    linuxif_init_waitqueue_head(&wq);
    linuxif_wait_entry_t e;
    linuxif_add_wait_queue(&wq, &e);
    linuxif_set_current_state(LINUXIF_TASK_UNINTERRUPTIBLE);
    linuxif_wake_up(&wq);
    // The wake-up above has already set the task running again, so the call returns at once with
    // the full 1000000 left. Setting the state after the wake-up instead would undo it and sleep
    // the whole time.
    EXPECT_EQ(linuxif_schedule_timeout(1000000), 1000000u);
    // The entry is on this stack frame and must be unlinked before the queue is destroyed and the
    // frame goes away.
    linuxif_remove_wait_queue(&wq, &e);
    linuxif_destroy_waitqueue_head(&wq);
}

// Runs on the new thread, because name, stack and ids can only be asked for from inside it. It
// folds the checks into out[0], where 1 is good, 0 is bad and the test's initial -1 means it never
// ran.
int thread_facts(void *arg)
{
    auto *out = static_cast<std::atomic<long> *>(arg);
    char name[16];
    linuxif_get_procname(name, sizeof name);
    size_t used = linuxif_stack_used();
    uintptr_t sp = reinterpret_cast<uintptr_t>(&name);
    // Clearing the low bits finds the stack's lowest address, which works only if the size is a
    // power of two and the stack is aligned to it.
    uintptr_t base = sp & ~(linuxif_get_thread_size() - 1);
    // Despite its name this is the distance from the top of the stack down to the local. With a
    // size of 8192 and sp 7936 bytes above base it gives 8192 - 7936 = 256, which should lie
    // within 4096 of what the layer reports as used.
    size_t from_base = base + linuxif_get_thread_size() - sp;
    size_t diff = from_base > used ? from_base - used : used - from_base;
    bool ok = strcmp(name, "zrfs_0123456789") == 0 && used > 0 && used < linuxif_get_thread_size() / 2 &&
              diff < 4096;
    out[0] = ok ? 1 : 0;
    out[1] = linuxif_get_pid();
    out[2] = linuxif_get_tgid();
    return 0;
}

TEST_F(Layer, KernelThreadsHaveIdNameAndAlignedStack)
{
    size_t ts = linuxif_get_thread_size();
    // A power of two has a single bit set, so this is zero; the mask in thread_facts relies on it.
    EXPECT_EQ(ts & (ts - 1), 0u);
    std::atomic<long> out[3];
    out[0] = -1;
    // The name is 21 characters long, and the thread must see the first 15, which with the ending
    // zero fill its 16-byte buffer.
    int id = linuxif_kernel_thread(thread_facts, out, 0, "zrfs_0123456789abcdef");
    ASSERT_GT(id, 0);
    linuxif_test_join_threads();
    EXPECT_EQ(out[0].load(), 1);
    EXPECT_EQ(out[1].load(), id);
    EXPECT_EQ(out[2].load(), linuxif_get_tgid());
    // A non-zero flags argument must be refused, so no thread starts and out keeps its values.
    EXPECT_LE(linuxif_kernel_thread(thread_facts, out, 1, "bad"), 0);
}

std::atomic<int> g_fired{0};
int g_order[4];
// Stores its number in the next free slot and only then raises the count, so a test that has seen
// the count reach n may read the first n slots. There are four slots, and each test using this
// sets the count back to 0 first.
void timer_fn(unsigned long data)
{
    g_order[g_fired.load()] = static_cast<int>(data);
    g_fired++;
}

TEST_F(Layer, TimersFireInDeadlineOrderOnTheClock)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    g_fired = 0;
    linuxif_timer_t a, b, c;
    linuxif_init_timer(&a, timer_fn, 1);
    linuxif_init_timer(&b, timer_fn, 2);
    linuxif_init_timer(&c, timer_fn, 3);
    linuxif_add_timer(&a, 100000);
    linuxif_add_timer(&b, 50000);
    linuxif_add_timer(&c, 70000);
    // Returns 1 because the timer was still pending; the deletions at the end of the test return
    // 0, one timer having fired and the other being gone already.
    EXPECT_EQ(linuxif_del_timer(&c), 1);
    // At 60000 only b, due at 50000, has come up. The next step reaches 120000, past a at 100000
    // and past the 70000 at which c would have fired had it not been deleted.
    linuxif_test_clock_advance(60000);
    ASSERT_TRUE(wait_until([] { return g_fired.load() == 1; }));
    EXPECT_EQ(g_order[0], 2);
    linuxif_test_clock_advance(60000);
    ASSERT_TRUE(wait_until([] { return g_fired.load() == 2; }));
    EXPECT_EQ(g_order[1], 1);
    EXPECT_EQ(linuxif_del_timer(&a), 0);
    EXPECT_EQ(linuxif_del_timer(&c), 0);
}

// A timed sleeper of an hour, interruptible (so a test that fails can end it).
int hour_sleeper(void *arg)
{
    WaitCase *w = static_cast<WaitCase *>(arg);
    w->task = linuxif_current();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&w->lock, &fl);
    // Interruptible and timed, for 3600000000 microseconds. There is no loop, so the result is
    // whatever ended this single sleep.
    w->result = linuxif_sleepwait(&w->wq, 1, 1, 3600000000ull, &w->lock, fl);
    linuxif_spinunlock_irqrestore(&w->lock, fl);
    return 0;
}

// On a clock that follows real time a timed sleeper and the timer thread
// sleep until their deadlines; a test that moves the clock past them, or
// turns it automatic, wakes both to look again.
TEST_F(Layer, ClockChangesReachRealTimeSleepersAndTimers)
{
    struct Change {
        const char *name;
        void (*apply)();
    } changes[] = {
        {"moved on", [] { linuxif_test_clock_advance(7200000000ull); }},
        {"made automatic", [] { linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        // Set anew in each round, so that the sleeper and the timer start out on real time
        // whatever the round before did to the clock.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        g_fired = 0;
        linuxif_timer_t tm;
        linuxif_init_timer(&tm, timer_fn, 1);
        linuxif_add_timer(&tm, 3000000000ull);
        WaitCase w(1);
        ASSERT_GT(linuxif_kernel_thread(hour_sleeper, &w, 0, "hoursleeper"), 0);
        // The clock must change while the thread is truly in its timed sleep; a change made
        // earlier would only move the start of the hour and prove nothing about waking a sleeper.
        // The null test comes first because the thread may not have published its task yet.
        ASSERT_TRUE(wait_until([&] { return w.task.load() != nullptr && linuxif_test_in_timed_sleep(w.task.load()); }));
        c.apply();
        bool ended =
            static_cast<bool>(wait_until([&] { return w.result.load() != -1; }, kWaitBound, "the sleep's end"));
        EXPECT_TRUE(ended);
        if (!ended)
            linuxif_test_raise_signal(w.task.load());
        // By now the sleep has ended or been cut short by the signal, so the join returns; it has
        // to come before w goes out of scope.
        linuxif_test_join_threads();
        EXPECT_EQ(w.result.load(), LINUXIF_ETIME);
        EXPECT_TRUE(wait_until([] { return g_fired.load() == 1; }, kWaitBound, "the timer"));
        (void)linuxif_del_timer(&tm);
    }
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
}

TEST_F(Layer, AllocationFaultPoints)
{
    // The first number is how many calls to let through, the second how many to fail after that:
    // call 1 succeeds, calls 2 and 3 return null, and call 4 succeeds again.
    linuxif_test_fault_arm(LINUXIF_FAULT_KMALLOC, 1, 2);
    void *p[4];
    for (void *&q : p)
        q = linuxif_kmalloc(32, LINUXIF_GFP_KERNEL_NOWARN);
    EXPECT_NE(p[0], nullptr);
    EXPECT_EQ(p[1], nullptr);
    EXPECT_EQ(p[2], nullptr);
    EXPECT_NE(p[3], nullptr);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_KMALLOC), 2u);
    linuxif_kfree(p[0]);
    linuxif_kfree(p[3]);

    // Fails just the requests that may not sleep: both atomic ones return null while an ordinary
    // kernel allocation still works.
    linuxif_test_fail_nosleep(1);
    EXPECT_EQ(linuxif_kmalloc(32, LINUXIF_GFP_ATOMIC_NOWARN), nullptr);
    EXPECT_EQ(linuxif_get_pages(4096, LINUXIF_GFP_ATOMIC_NOWARN), nullptr);
    void *ok = linuxif_kmalloc(32, LINUXIF_GFP_KERNEL_NOWARN);
    EXPECT_NE(ok, nullptr);
    linuxif_kfree(ok);
    linuxif_test_fail_nosleep(0);

    linuxif_kmem_cache *c = linuxif_kmem_cache_create("test_cache", 48, 0, 0);
    ASSERT_NE(c, nullptr);
    // Lets two allocations from this cache pass and fails one, hence the null at the third. An
    // unknown cache name is reported with -1.
    EXPECT_EQ(linuxif_test_cache_fail("test_cache", 2, 1), 0);
    EXPECT_EQ(linuxif_test_cache_fail("no_such_cache", 0, 1), -1);
    void *o1 = linuxif_kmem_cache_alloc(c, LINUXIF_GFP_KERNEL_NOWARN);
    void *o2 = linuxif_kmem_cache_alloc(c, LINUXIF_GFP_KERNEL_NOWARN);
    EXPECT_EQ(linuxif_kmem_cache_alloc(c, LINUXIF_GFP_KERNEL_NOWARN), nullptr);   // the third
    void *o4 = linuxif_kmem_cache_alloc(c, LINUXIF_GFP_KERNEL_NOWARN);
    // Four allocations were tried and one failed, so three objects are live; the failed one must
    // not be counted.
    EXPECT_EQ(linuxif_test_cache_live("test_cache"), 3);
    linuxif_kmem_cache_free(c, o1);
    linuxif_kmem_cache_free(c, o2);
    linuxif_kmem_cache_free(c, o4);
    // Every object has been given back, so destroying the cache succeeds, after which its name is
    // no longer known and the live count is -1.
    EXPECT_EQ(linuxif_kmem_cache_destroy(c), 0);
    EXPECT_EQ(linuxif_test_cache_live("test_cache"), -1);
}

TEST_F(Layer, UserCopiesFaultOnChosenAddresses)
{
    char user[64] = {};
    char kern[16] = "kernel data";
    linuxif_test_user_fault(user + 32, 8);
    EXPECT_EQ(linuxif_copy_to_user(user, kern, 16), 0);
    EXPECT_STREQ(user, "kernel data");
    // Copies to bytes 20 to 35, of which 32 to 35 lie in the faulting range.
    EXPECT_NE(linuxif_copy_to_user(user + 20, kern, 16), 0);      // overlaps [32, 40)
    // The range ends before byte 40: a copy from 39 still touches its last byte and fails, while
    // one starting at 40 succeeds.
    EXPECT_NE(linuxif_copy_from_user(kern, user + 39, 4), 0);
    EXPECT_EQ(linuxif_copy_from_user(kern, user + 40, 4), 0);
    // A copy of no bytes touches nothing, so it succeeds even at a faulting address.
    EXPECT_EQ(linuxif_copy_to_user(user + 32, kern, 0), 0);
    // This fault counts calls, not addresses: with none let through and one to fail, the next copy
    // fails from a good address and the one after it works.
    linuxif_test_fault_arm(LINUXIF_FAULT_COPY_FROM_USER, 0, 1);
    EXPECT_NE(linuxif_copy_from_user(kern, user, 4), 0);
    EXPECT_EQ(linuxif_copy_from_user(kern, user, 4), 0);
}

TEST_F(Layer, ManualClockMovesOnlyWhenTold)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    // One microsecond short of the next second, so that advancing by 2 has to carry: 1000 s and
    // 999999 us become 1001 s and 1 us.
    linuxif_test_clock_set_wall(1000, 999999);
    uint64_t m0 = linuxif_monotonic_us();
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 1000);
    EXPECT_EQ(tv.tv_usec, 999999);
    linuxif_test_clock_advance(2);
    linuxif_do_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 1001);
    EXPECT_EQ(tv.tv_usec, 1);
    EXPECT_EQ(linuxif_monotonic_us() - m0, 2u);
    EXPECT_EQ(linuxif_get_seconds(), 1001u);
    // Switching modes never moves time backwards.
    linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 1000);
    // Not an exact check, because the accelerated clock may already have run on by the time it is
    // read.
    EXPECT_GE(linuxif_monotonic_us(), m0 + 2);
}

std::string g_tty;
void tty_hook(const char *t) { g_tty += t; }

TEST_F(Layer, HooksAndStrings)
{
    linuxif_printk("value %d\n", 7);
    ASSERT_EQ(kt::log_lines().size(), 1u);
    EXPECT_EQ(kt::log_lines()[0], "value 7\n");
    g_tty.clear();
    linuxif_test_set_tty_hook(tty_hook);
    linuxif_tty_write("quota alert\n");
    EXPECT_EQ(g_tty, "quota alert\n");

    // Eight bytes, so the copy of "ab" must fill the other six with zeros, as the kernel's strncpy
    // does.
    char buf[8];
    linuxif_strncpy(buf, "ab", sizeof buf);
    EXPECT_EQ(memcmp(buf, "ab\0\0\0\0\0\0", 8), 0);
    EXPECT_STREQ(linuxif_strrchr("a/b/c", '/'), "/c");
    // Returns the 10 characters the full text needs, not what fitted; the buffer gets seven of
    // them and the ending zero.
    EXPECT_EQ(linuxif_snprintf(buf, sizeof buf, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
}

// Writes to stderr because that is the output a death test matches its pattern against.
void panic_hook(const char *text) { fprintf(stderr, "HOOK<%s>\n", text); }
// Breaks the rule that a timer callback must not sleep, to bring about the panic expected below.
void never_sleep_timer(unsigned long) { (void)linuxif_schedule_timeout(10); }

class LayerDeathTest : public Layer {};

TEST_F(LayerDeathTest, PanicAndResetStopTheProgramNotTheHost)
{
    // In this style the child process runs the test program afresh instead of going on from a bare
    // fork, which matters in a process that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the hook and the panic leave the test process itself
    // untouched. Both the exit code and the hook's formatted text have to match.
    EXPECT_EXIT(
        {
            linuxif_test_set_panic_hook(panic_hook);
            linuxif_panic("bad %s", "thing");
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "HOOK<bad thing>");
    EXPECT_EXIT(
        {
            linuxif_test_set_reset_hook(panic_hook);
            linuxif_reset();
        },
        ::testing::ExitedWithCode(LINUXIF_RESET_EXIT), "HOOK<node reset>");
#ifndef NDEBUG
    // Built only when NDEBUG is not defined. The timer has a delay of 0, so it is due at once even
    // though the manual clock stands still.
    EXPECT_EXIT(
        {
            linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
            linuxif_timer_t t;
            linuxif_init_timer(&t, never_sleep_timer, 0);
            linuxif_add_timer(&t, 0);
            // The timer's panic ends this process; still here at the bound fails the check.
            EXPECT_TRUE(wait_until([] { return false; }, kWaitBound, "the timer's panic"));
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "linuxif_schedule_timeout called from a timer callback");
#endif
}

} // namespace
