// Daemon request queues and the thread pool: order, argument counts, head
// requests, errors, stop and drain, the free hook, binding and release,
// thread control, and a start failure.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

// Guards g_calls, which daemon threads append to while the test thread reads it. The atomics
// beside it can be polled without the lock.
std::mutex g_mu;
std::vector<std::vector<intptr_t>> g_calls;
std::atomic<int> g_ran{0};
std::atomic<bool> g_gate{false};

// The entry is stored before g_ran goes up, so a test that has seen g_ran reach n finds at least n
// entries in g_calls.
void rec(std::vector<intptr_t> v)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(std::move(v));
    g_ran++;
}
// Each of f0 to f8 records its own argument count first and then its arguments as integers. An
// entry from the function with n arguments therefore has n + 1 elements, which exposes a wrong
// function, a lost argument or a shifted one.
void f0() { rec({0}); }
void f1(void *a) { rec({1, (intptr_t)a}); }
void f2(void *a, void *b) { rec({2, (intptr_t)a, (intptr_t)b}); }
void f3(void *a, void *b, void *c) { rec({3, (intptr_t)a, (intptr_t)b, (intptr_t)c}); }
void f4(void *a, void *b, void *c, void *d) { rec({4, (intptr_t)a, (intptr_t)b, (intptr_t)c, (intptr_t)d}); }
void f5(void *a, void *b, void *c, void *d, void *e)
{
    rec({5, (intptr_t)a, (intptr_t)b, (intptr_t)c, (intptr_t)d, (intptr_t)e});
}
void f6(void *a, void *b, void *c, void *d, void *e, void *f)
{
    rec({6, (intptr_t)a, (intptr_t)b, (intptr_t)c, (intptr_t)d, (intptr_t)e, (intptr_t)f});
}
void f7(void *a, void *b, void *c, void *d, void *e, void *f, void *g)
{
    rec({7, (intptr_t)a, (intptr_t)b, (intptr_t)c, (intptr_t)d, (intptr_t)e, (intptr_t)f, (intptr_t)g});
}
void f8(void *a, void *b, void *c, void *d, void *e, void *f, void *g, void *h)
{
    rec({8, (intptr_t)a, (intptr_t)b, (intptr_t)c, (intptr_t)d, (intptr_t)e, (intptr_t)f, (intptr_t)g,
         (intptr_t)h});
}
// Parks the daemon that runs it until the test sets g_gate, so requests queued behind it stay
// pending. It does not call rec, so gate requests never count in g_ran.
void gate()
{
    EXPECT_TRUE(wait_until([] { return g_gate.load(); }));
}

std::atomic<int> g_hook_runs{0};
std::atomic<int> g_hook_ndmons{-1};
std::atomic<int> g_hook_ran_before{-1};
// Free hook for the tests. Its argument is the queue itself, so q_freearg has to be set to the
// queue together with q_freefunc. It keeps the daemon count and the number of recorded requests as
// they stand when it runs.
void hook(void *q)
{
    g_hook_runs++;
    g_hook_ndmons = static_cast<dmonReqQ_t *>(q)->q_ndmons;
    g_hook_ran_before = g_ran.load();
}

// Requests carry one function pointer type whatever the real signature is, so the argument count
// given at enqueue must match the function. Lambdas need a leading + to become plain pointers
// before this cast.
#define FN(f) reinterpret_cast<dmonfunc_t>(f)

// Idle pool threads, read under the lock that guards the count. The value can be out of date once
// the lock is released, so tests that expect a change poll it.
int32_t waiting()
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    int32_t n = FsList.fi_waitingdmons;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return n;
}

// Daemons bound to the queue, read under the queue's own lock because daemons change the count as
// they leave.
int32_t ndmons(dmonReqQ_t *q)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&q->q_SpinLock, &fl);
    int32_t n = q->q_ndmons;
    linuxif_spinunlock_irqrestore(&q->q_SpinLock, fl);
    return n;
}

class Dmon : public ::testing::Test {
protected:
    dmonReqQ_t q;
    void SetUp() override
    {
        kt::reset_layer();
        // Binding waits for its threads with a time limit: real time, so a
        // slow thread is not mistaken for a lost one.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        InitDmonQueue(&q, "testq");
        g_calls.clear();
        g_ran = 0;
        g_gate = false;
        g_hook_runs = 0;
        // -1 is neither a possible daemon count nor a possible run count, so a hook that never ran
        // cannot pass for one that saw 0.
        g_hook_ndmons = -1;
        g_hook_ran_before = -1;
    }
    void TearDown() override
    {
        // The gate opens first: StopDmons with 0 waits for the daemons to leave, and one still
        // parked in gate() could not.
        g_gate = true;
        StopDmons(&q, 0);
        (void)ReleaseDmons(nullptr, waiting(), DMON_RELEASE_END);
        // By now the bound daemons have been stopped and the idle threads released, so every
        // thread can end. The queue and the zones are destroyed only after this, because the last
        // daemon may still be running its hook when StopDmons returns.
        linuxif_test_join_threads();
        EXPECT_EQ(waiting(), 0);
        DestroyDmonQueue(&q);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    // Starts n pool threads and binds them to q. The final check wants exactly n, so q must have
    // no daemon when this is called.
    void bind(int n)
    {
        ASSERT_EQ(MdCreateDmons(n, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&q, n, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(ndmons(&q), n);
    }
    testing::AssertionResult wait_ran(int n)
    {
        return wait_until([n] { return g_ran.load() >= n; });
    }
};

// A single daemon makes the run order the same as the queue order, so entry n must come from the
// function with n arguments.
TEST_F(Dmon, RunsOldestFirstWithEveryArgumentCount)
{
    bind(1);
    void *a[8];
    // Distinct values, 100 to 107, tell the argument slots apart.
    for (int i = 0; i < 8; i++)
        a[i] = reinterpret_cast<void *>(static_cast<intptr_t>(100 + i));
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f1), "f1", 1, a[0], nullptr, nullptr, nullptr), ZR_OK);
    // The sleeping variant sits in the middle of the sequence to show that it keeps its place
    // among the plain requests.
    ASSERT_EQ(_DebugDmonEnqReqSleep(&q, FN(f2), "f2", 2, a[0], a[1], nullptr, nullptr), ZR_OK);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f3), "f3", 3, a[0], a[1], a[2], nullptr), ZR_OK);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f4), "f4", 4, a[0], a[1], a[2], a[3]), ZR_OK);
    dmonfunc_t fx[] = {FN(f5), FN(f6), FN(f7), FN(f8)};
    // All eight values are passed each time and n says how many count: with n = 5, f5 must receive
    // 100 to 104 and the rest is ignored.
    for (int n = 5; n <= 8; n++)
        ASSERT_EQ(_DebugDmonEnqReqX(&q, fx[n - 5], "fx", n, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                    ALLOC_NORM),
                  ZR_OK);
    ASSERT_TRUE(wait_ran(9));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_calls.size(), 9u);
    // For n = 3 the entry must be {3, 100, 101, 102}: size 4, the count first, then argument k
    // equal to 100 + k - 1.
    for (int n = 0; n <= 8; n++) {
        ASSERT_EQ(g_calls[n].size(), static_cast<size_t>(n + 1));
        EXPECT_EQ(g_calls[n][0], n);
        for (int k = 1; k <= n; k++)
            EXPECT_EQ(g_calls[n][k], 100 + k - 1);
    }
}

TEST_F(Dmon, HeadRequestOvertakesPendingWork)
{
    bind(1);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(gate), "gate", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f1), "f1", 1, (void *)1, nullptr, nullptr, nullptr), ZR_OK);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f1), "f1", 1, (void *)2, nullptr, nullptr, nullptr), ZR_OK);
    // The result does not depend on whether the daemon has already taken the gate request. If it
    // has not, the queue is 3, gate, 1, 2, and since the gate records nothing the recorded order
    // is still 3, 1, 2.
    ASSERT_EQ(_DebugDmonEnqReqHead(&q, FN(f1), "f1", 1, (void *)3, nullptr, nullptr, nullptr, ALLOC_NOSLEEP), ZR_OK);
    g_gate = true;
    ASSERT_TRUE(wait_ran(3));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_calls[0][1], 3);
    EXPECT_EQ(g_calls[1][1], 1);
    EXPECT_EQ(g_calls[2][1], 2);
}

TEST_F(Dmon, RefusalsQueueNothing)
{
    // No daemon yet.
    EXPECT_EQ(_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr), ZR_EGENERIC);
    EXPECT_EQ(_DebugDmonEnqReqHead(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr, ALLOC_NORM), ZR_EGENERIC);
    EXPECT_EQ(q.q_depth, 0u);
    bind(1);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(gate), "gate", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    // The depth falls when a request is taken, not when it finishes. Once it is 0 with the gate
    // still closed, any later non-zero depth would come from a request that should have been
    // refused.
    ASSERT_TRUE(wait_until([&] {                                 // the daemon holds the gate
        linuxif_irqflags_t f;
        linuxif_spinlock_irqsave(&q.q_SpinLock, &f);
        uint32_t d = q.q_depth;
        linuxif_spinunlock_irqrestore(&q.q_SpinLock, f);
        return d == 0;
    }));
    // Eight arguments are the most a request can carry, so a count of nine is refused even though
    // a daemon is there.
    EXPECT_EQ(_DebugDmonEnqReqX(&q, FN(f8), "f9", 9, 0, 0, 0, 0, 0, 0, 0, 0, ALLOC_NORM), ZR_EINVAL);
    // The plain enqueue allocates without sleeping, so this makes it run out of memory. The
    // failure is switched off again so that the last refusal below can only come from the missing
    // daemon.
    linuxif_test_fail_nosleep(1);
    EXPECT_EQ(_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr), ZR_ENOMEM);
    linuxif_test_fail_nosleep(0);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&q.q_SpinLock, &fl);
    EXPECT_EQ(q.q_depth, 0u);
    linuxif_spinunlock_irqrestore(&q.q_SpinLock, fl);
    g_gate = true;
    StopDmons(&q, 0);
    // Every daemon gone: refused again.
    EXPECT_EQ(_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr), ZR_EGENERIC);
    // The gate request is not counted, so 0 means that none of the refused requests ran.
    EXPECT_EQ(g_ran.load(), 0);
}

TEST_F(Dmon, StopRunsPendingWorkThenTheHookOnce)
{
    // Three daemons and three gate requests: each daemon is held by one of them, which keeps the
    // ten requests queued next pending.
    bind(3);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(_DebugDmonEnqReq(&q, FN(gate), "gate", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f1), "f1", 1, (void *)(intptr_t)i, nullptr, nullptr, nullptr), ZR_OK);
    linuxif_irqflags_t fl;
    // Function and argument are set under one hold of the lock, so a leaving daemon cannot see one
    // without the other.
    linuxif_spinlock_irqsave(&q.q_SpinLock, &fl);
    q.q_freefunc = hook;
    q.q_freearg = &q;
    linuxif_spinunlock_irqrestore(&q.q_SpinLock, fl);
    // StopDmons blocks this thread until the daemons have left, and they sit in gate(), so another
    // thread has to open it. Whether the gate opens before or after the stop is asked for, all ten
    // requests must run.
    std::thread opener([] {
        EXPECT_TRUE(wait_until([] {
            g_gate = true;
            return g_hook_runs.load() != 0 || g_ran.load() != 0;
        }));
    });
    StopDmons(&q, 0);
    opener.join();
    EXPECT_EQ(ndmons(&q), 0);
    EXPECT_EQ(g_ran.load(), 10);
    // The last daemon runs the hook after it has left the queue's lock.
    ASSERT_TRUE(wait_until([] { return g_hook_runs.load() != 0; }));
    EXPECT_EQ(g_hook_runs.load(), 1);
    // The last daemon has already taken itself off the count when it calls the hook, hence 0 and
    // not 1.
    EXPECT_EQ(g_hook_ndmons.load(), 0);
    EXPECT_EQ(g_hook_ran_before.load(), 10);
    // The hook is taken off the queue when it is used, so the second stop in TearDown cannot run
    // it again.
    EXPECT_EQ(q.q_freefunc, nullptr);
    EXPECT_EQ(q.q_depth, 0u);
}

TEST_F(Dmon, DrainDropsPendingRequests)
{
    bind(1);
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(gate), "gate", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr), ZR_OK);
    // If the daemon has not yet taken the gate request, that one is dropped too. The depth is 0
    // and no f0 runs in either case.
    DmonDrainReq(&q);
    EXPECT_EQ(q.q_depth, 0u);
    g_gate = true;
    StopDmons(&q, 0);
    EXPECT_EQ(g_ran.load(), 0);
}

// The last daemon leaves by a signal while its queue is idle: the hook runs.
TEST_F(Dmon, SignalledLastDaemonRunsTheHook)
{
    linuxif_task *dtask = nullptr;
    bind(1);
    // Only code running on the daemon can learn its task, so a request stores linuxif_current() as
    // an integer and the test casts it back.
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(+[] {
                                   std::lock_guard<std::mutex> g(g_mu);
                                   g_calls.push_back({(intptr_t)linuxif_current()});
                                   g_ran++;
                               }),
                               "who", 0, nullptr, nullptr, nullptr, nullptr),
              ZR_OK);
    ASSERT_TRUE(wait_ran(1));
    {
        std::lock_guard<std::mutex> g(g_mu);
        dtask = reinterpret_cast<linuxif_task *>(g_calls[0][0]);
    }
    linuxif_irqflags_t fl;
    // The hook must be in place before the signal is raised, since the daemon may leave at once.
    linuxif_spinlock_irqsave(&q.q_SpinLock, &fl);
    q.q_freefunc = hook;
    q.q_freearg = &q;
    linuxif_spinunlock_irqrestore(&q.q_SpinLock, fl);
    linuxif_test_raise_signal(dtask);
    ASSERT_TRUE(wait_until([] { return g_hook_runs.load() != 0; }));
    EXPECT_EQ(ndmons(&q), 0);
    EXPECT_EQ(g_hook_runs.load(), 1);
}

// Enqueues racing with the last daemon's exit either run or are refused:
// none is left on a queue without a daemon.
TEST_F(Dmon, EnqueueRacingTheLastExitStrandsNothing)
{
    // Each round binds new daemons to the same queue, so this also relies on a stopped queue being
    // usable again.
    for (int round = 0; round < 20; round++) {
        bind(2);
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0};
        std::thread producer([&] {
            while (!stop.load()) {
                if (_DebugDmonEnqReq(&q, FN(f0), "f0", 0, nullptr, nullptr, nullptr, nullptr) == ZR_EGENERIC)
                    refused++;
                // A refusal means the last daemon has gone, and nothing binds another one in this
                // round, so further tries would add nothing.
                if (refused.load() > 0)
                    break;
            }
        });
        StopDmons(&q, 0);
        stop = true;
        // After the join nobody enqueues and no daemon is left, so anything still on the list
        // would stay there. The count and the list are both checked because they must agree.
        producer.join();
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&q.q_SpinLock, &fl);
        EXPECT_EQ(q.q_depth, 0u);
        EXPECT_TRUE(EmptyList(&q.q_PendingReq));
        linuxif_spinunlock_irqrestore(&q.q_SpinLock, fl);
    }
}

// A signal ends an idle pool thread (it leaves the pool and its thread
// ends); a daemon that blocked its signals does not see one.
TEST_F(Dmon, SignalEndsAnIdleThreadUnlessSignalsAreBlocked)
{
    int32_t pid = -1;
    // This thread is started on its own because the call hands back its pid, which the signal
    // needs. The second thread shows that only the signalled one leaves.
    ASSERT_EQ(MdCreateThread("zrfsidle", 0, &pid), ZR_OK);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(MdCreateDmons(1, "zrfsidle", 0), ZR_OK);
    EXPECT_EQ(waiting(), 2);
    ASSERT_EQ(linuxif_test_signal_thread(pid), 0);
    ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
    ASSERT_TRUE(wait_until([&] { return linuxif_test_signal_thread(pid) != 0; }));   // its thread has ended
    // The other idle thread is still there to bind, and only it.
    ASSERT_EQ(ReleaseDmons(&q, 1, DMON_RELEASE_BIND), ZR_OK);
    EXPECT_EQ(ndmons(&q), 1);
    // The pool is now empty, so a further bind is refused instead of waiting.
    EXPECT_EQ(ReleaseDmons(&q, 1, DMON_RELEASE_BIND), ZR_EINVAL);

    // Static, because a lambda must capture nothing to become a plain function pointer. In
    // pending, -1 means that the daemon has not looked yet.
    static std::atomic<linuxif_task *> daemon{nullptr};
    static std::atomic<int> pending{-1};
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(+[] {
                                   MdBlockAllSignals();
                                   daemon = linuxif_current();
                               }),
                               "block", 0, nullptr, nullptr, nullptr, nullptr),
              ZR_OK);
    // The signal may be raised only after the daemon has blocked its signals, or it could end the
    // daemon.
    ASSERT_TRUE(wait_until([] { return daemon.load() != nullptr; }));
    linuxif_test_raise_signal(daemon.load());
    ASSERT_EQ(_DebugDmonEnqReq(&q, FN(+[] { pending = linuxif_signal_pending(); }), "look", 0, nullptr, nullptr,
                               nullptr, nullptr),
              ZR_OK);
    ASSERT_TRUE(wait_until([] { return pending.load() >= 0; }));
    EXPECT_EQ(pending.load(), 0);
    EXPECT_EQ(ndmons(&q), 1);
}

// A released thread that never takes its binding (a pool count with no
// thread behind it): the binder gives up after its 5 seconds, takes back its
// own binding and no other binder's, and stops the queue's daemons.
TEST_F(Dmon, FailedBindingTakesBackOnlyItsOwnAndStopsTheQueue)
{
    // Runs once on a queue without daemons and once with one already bound. The failed bind must
    // leave no daemon on the queue in either case.
    for (int bound : {0, 1}) {
        SCOPED_TRACE(bound);
        kt::clear_log();
        if (bound != 0)
            bind(bound);
        dmonReqQ_t other;
        InitDmonQueue(&other, "otherq");
        // Builds by hand the pending binding of another binder: a request for DmonWaitReq with
        // that binder's queue as its only argument.
        dmonReq_t *theirs = static_cast<dmonReq_t *>(zrZoneAlloc(sizeof(dmonReq_t), ALLOC_NORM, dmonZone));
        memset(theirs, 0, sizeof *theirs);
        theirs->r_funcptr = FN(DmonWaitReq);
        theirs->r_nargs = 1;
        theirs->r_arg1 = &other;
        InitNode(&theirs->r_link, theirs);
        linuxif_irqflags_t fl;
        // The raised count makes ReleaseDmons believe one thread is idle. Without it the call
        // would be refused with ZR_EINVAL and never reach the timed wait.
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        AppendNode(&FsList.fi_dmonpendlist, &theirs->r_link);
        FsList.fi_waitingdmons++;                               // the thread that never comes
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);

        // The automatic clock is used only for the wait that must run out. Real time is back
        // before the next round binds actual threads.
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        EXPECT_EQ(ReleaseDmons(&q, 1, DMON_RELEASE_BIND), ZR_ETIME);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        EXPECT_EQ(kt::count_log("Can not start daemon 0 error 25"), 1);
        EXPECT_EQ(ndmons(&q), 0);

        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // First and last being the same node proves that exactly one entry remains: the failed
        // bind removed its own and left the other binder's linked.
        EXPECT_EQ(FsList.fi_dmonpendlist.h_first, &theirs->r_link);
        EXPECT_EQ(FsList.fi_dmonpendlist.h_last, &theirs->r_link);
        RemoveNode(&FsList.fi_dmonpendlist, &theirs->r_link);
        // Cleared by hand so that the unused release does not carry over into the next round.
        FsList.fi_dmonrelease = 0;                              // the release nobody took
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        // The record was unlinked above under the lock, so nothing on the pending list still
        // points to it when it goes back to its zone.
        zrZoneFree(theirs, sizeof(dmonReq_t), dmonZone);
        DestroyDmonQueue(&other);
    }
    EXPECT_EQ(waiting(), 0);
}

TEST_F(Dmon, ReleaseNeedsEnoughIdleThreads)
{
    ASSERT_EQ(MdCreateDmons(3, "zrfsidle", 0), ZR_OK);
    EXPECT_EQ(waiting(), 3);
    // Five are wanted and three are idle. The request is refused as a whole: no thread is bound
    // and all three stay in the pool.
    EXPECT_EQ(ReleaseDmons(&q, 5, DMON_RELEASE_BIND), ZR_EINVAL);
    EXPECT_EQ(waiting(), 3);
    EXPECT_EQ(ndmons(&q), 0);
    int32_t count = -1;
    EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &count), ZR_OK);
    EXPECT_EQ(count, 3);
    // Unlike a bind, a release that ends threads accepts a number larger than the pool and takes
    // those that are there.
    EXPECT_EQ(DmonCtl(5, DMON_RELEASE_END, nullptr), ZR_OK);   // lets the 3 end
    // The count is already 0 before the join, so it falls with the release and not when the
    // threads have really ended.
    EXPECT_EQ(waiting(), 0);
    linuxif_test_join_threads();
}

TEST_F(Dmon, WaitForStartedThreadsTimesOut)
{
    ASSERT_EQ(MdCreateDmons(1, "zrfsidle", 0), ZR_OK);
    EXPECT_EQ(DmonCtl(1, DMONCTL_WAITSTART, nullptr), ZR_OK);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    // Read after the clock mode is switched, so that both readings come from the same clock. The
    // second thread never comes, and the wait must last at least 15 seconds on that clock.
    uint64_t t0 = linuxif_monotonic_us();
    EXPECT_EQ(DmonCtl(2, DMONCTL_WAITSTART, nullptr), ZR_ETIME);
    EXPECT_GE(linuxif_monotonic_us() - t0, 15000000u);
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
}

// A thread the kernel refuses is not counted as started: only the threads
// this call started are let go, not an idle thread that was there before.
TEST_F(Dmon, FailedStartLetsGoOnlyWhatStarted)
{
    ASSERT_EQ(MdCreateDmons(1, "zrfsold", 0), ZR_OK);
    linuxif_test_fault_arm(LINUXIF_FAULT_KTHREAD, 2, 1);
    EXPECT_EQ(MdCreateDmons(3, "zrfsnew", 0), ZR_EINVAL);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_KTHREAD), 1u);
    // One older thread was idle and one start of the new batch was refused. A count of 1 means the
    // new threads that did start were let go and the older one was kept.
    EXPECT_EQ(waiting(), 1);
}

TEST_F(Dmon, GlobalQueueBindsOnceAndCarriesLogAssert)
{
    int cpus = MdNumCpus();
    // The number of daemons the global queue binds: nine more than the processors, at most 25.
    // Four processors give 13, and sixteen give 25 by either branch.
    int want = cpus >= 16 ? 25 : cpus + 9;
    EXPECT_EQ(InitLocalDmons(), ZR_EINVAL);                     // nobody idle yet
    ASSERT_EQ(MdCreateDmons(want, "zrfsglobal", 0), ZR_OK);
    ASSERT_EQ(InitLocalDmons(), ZR_OK);
    EXPECT_EQ(ndmons(&FsList.fi_dmonq), want);
    // The pool is empty again, so a second attempt to bind would have failed. ZR_OK with an
    // unchanged count shows that nothing was tried.
    EXPECT_EQ(InitLocalDmons(), ZR_OK);                         // already bound
    EXPECT_EQ(ndmons(&FsList.fi_dmonq), want);
    // Log writes go through this function pointer. A return of 0 means the function was queued for
    // a daemon, which the wait for g_ran confirms.
    ASSERT_EQ(ZrLogAssertQueue, &DmonQueueLogAssert);
    EXPECT_EQ(ZrLogAssertQueue(f0), 0);
    ASSERT_TRUE(wait_ran(1));
    // TearDown stops only the fixture's own queue, so the global queue's daemons must be stopped
    // here or the join there would wait for them.
    StopDmons(&FsList.fi_dmonq, 0);
    EXPECT_EQ(ndmons(&FsList.fi_dmonq), 0);
    EXPECT_NE(ZrLogAssertQueue(f0), 0);                         // no daemon: written directly by the caller
}

} // namespace
