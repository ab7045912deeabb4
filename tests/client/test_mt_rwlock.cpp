// Reader/writer lock: hand-off order, upgrade and downgrade, override,
// interruption, shutdown, and a randomised multi-thread run under an
// invariant checker. Broadcast waits and the atomic counters.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "client/linuxif/lx_internal.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

int queued(zrRwlock_t *l)
{
    linuxif_spinlock(&l->rw_spinlock);
    int n = 0;
    for (Link_t *p = l->rw_inuseq.h_first; p != nullptr; p = p->n_next)
        n++;
    linuxif_spinunlock(&l->rw_spinlock);
    return n;
}

int readers(zrRwlock_t *l)
{
    linuxif_spinlock(&l->rw_spinlock);
    int n = l->rw_readers;
    linuxif_spinunlock(&l->rw_spinlock);
    return n;
}

testing::AssertionResult wait_queued(zrRwlock_t *l, int n)
{
    return wait_until([=] { return queued(l) == n; });
}

// A thread that takes the lock in one mode, records when it got it, and
// holds it until told to let go.
struct Locker {
    std::thread th;
    std::atomic<int> result{-1};
    std::atomic<bool> release{false};
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<bool> done{false};

    void start(zrRwlock_t *l, bool write, int flags = 0, std::vector<int> *order = nullptr, std::mutex *mu = nullptr,
               int id = 0)
    {
        th = std::thread([=, this] {
            task = linuxif_current();
            ZrError_t e = write ? zrAcqWriteLock(l, flags) : zrAcqReadLock(l, flags);
            if (order != nullptr) {
                std::lock_guard<std::mutex> g(*mu);
                order->push_back(id);
            }
            result = e;
            if (e == ZR_OK) {
                EXPECT_TRUE(wait_until([this] { return release.load(); }));
                _zrRelLock(l, 0);
            }
            done = true;
        });
        ASSERT_TRUE(wait_until([this] { return task.load() != nullptr; }));
    }
    void let_go() { release = true; }
    testing::AssertionResult wait_result()
    {
        return wait_until([this] { return result.load() >= 0; });
    }
    void join()
    {
        release = true;
        if (th.joinable())
            th.join();
    }
};

class RwLock : public ::testing::Test {
protected:
    zrRwlock_t lock;
    void SetUp() override
    {
        kt::reset_layer();
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        zrInitRwlock(&lock);
    }
    void TearDown() override { linuxif_test_reset(); }
};

TEST_F(RwLock, ReaderQueuesBehindWaitingWriter)
{
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);                  // A
    EXPECT_EQ(lock.rw_owner, linuxif_current());
    Locker w, b;
    w.start(&lock, true);
    ASSERT_TRUE(wait_queued(&lock, 1));
    b.start(&lock, false);
    ASSERT_TRUE(wait_queued(&lock, 2));
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_READ | RW_WANT));
    EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);                  // a newcomer would wait too
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(w.wait_result());
    EXPECT_EQ(w.result, ZR_OK);
    EXPECT_EQ(b.result, -1);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE | RW_WANT));
    w.let_go();
    ASSERT_TRUE(b.wait_result());
    EXPECT_EQ(b.result, ZR_OK);
    b.let_go();
    w.join();
    b.join();
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    EXPECT_EQ(lock.rw_owner, nullptr);
    zrDelRwlock(&lock);
}

// Arrival order W1 R1 R2 W2 R3 W3 behind a writer: W1 alone, R1 and R2
// together, then W2, R3, W3.
TEST_F(RwLock, HandOffFollowsArrivalOrder)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    std::vector<int> order;
    std::mutex mu;
    const bool kinds[] = {true, false, false, true, false, true};
    Locker l[6];
    for (int i = 0; i < 6; i++) {
        l[i].start(&lock, kinds[i], 0, &order, &mu, i);
        ASSERT_TRUE(wait_queued(&lock, i + 1));
    }
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(l[0].wait_result());
    EXPECT_EQ(readers(&lock), 0);
    l[0].let_go();
    ASSERT_TRUE(l[1].wait_result());
    ASSERT_TRUE(l[2].wait_result());
    EXPECT_EQ(readers(&lock), 2);
    EXPECT_EQ(l[3].result, -1);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_READ | RW_WANT));
    l[1].let_go();
    l[2].let_go();
    ASSERT_TRUE(l[3].wait_result());
    l[3].let_go();
    ASSERT_TRUE(l[4].wait_result());
    l[4].let_go();
    ASSERT_TRUE(l[5].wait_result());
    l[5].let_go();
    for (Locker &x : l)
        x.join();
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], 0);
    EXPECT_TRUE((order[1] == 1 && order[2] == 2) || (order[1] == 2 && order[2] == 1));
    EXPECT_EQ(order[3], 3);
    EXPECT_EQ(order[4], 4);
    EXPECT_EQ(order[5], 5);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

TEST_F(RwLock, UpgradeOnlyForTheSoleReader)
{
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    Locker w;
    w.start(&lock, true);
    ASSERT_TRUE(wait_queued(&lock, 1));
    EXPECT_EQ(zrUpgradeWriteLock(&lock), 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE | RW_WANT));
    EXPECT_EQ(w.result, -1);
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(w.wait_result());
    w.join();

    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    Locker r;
    r.start(&lock, false);
    ASSERT_TRUE(r.wait_result());
    EXPECT_EQ(zrUpgradeWriteLock(&lock), 1);
    EXPECT_EQ(readers(&lock), 2);                                // read hold kept
    r.join();
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

TEST_F(RwLock, DowngradeAdmitsQueuedReadersUpToAWriter)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    Locker a, b, w;
    a.start(&lock, false);
    ASSERT_TRUE(wait_queued(&lock, 1));
    b.start(&lock, false);
    ASSERT_TRUE(wait_queued(&lock, 2));
    w.start(&lock, true);
    ASSERT_TRUE(wait_queued(&lock, 3));
    zrDowngradeWriteLock(&lock);
    ASSERT_TRUE(a.wait_result());
    ASSERT_TRUE(b.wait_result());
    EXPECT_EQ(readers(&lock), 3);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_READ | RW_WANT));
    a.let_go();
    b.let_go();
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(w.wait_result());
    EXPECT_EQ(w.result, ZR_OK);
    w.join();
    a.join();
    b.join();
}

TEST_F(RwLock, OverrideNestsAndKeepsTheWriteHold)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    ZrSetLockOverride(&lock);
    ZrSetLockOverride(&lock);
    EXPECT_TRUE(IsLockOverride(&lock));
    EXPECT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    EXPECT_EQ(lock.rw_overridegrant, 1);
    EXPECT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    EXPECT_EQ(lock.rw_overridegrant, 2);
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_OK);
    EXPECT_EQ(lock.rw_overridegrant, 3);
    for (int i = 2; i >= 0; i--) {
        _zrRelLock(&lock, 0);
        EXPECT_EQ(lock.rw_overridegrant, i);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE));
    }
    ZrClearLockOverride(&lock);
    EXPECT_EQ(lock.rw_override, linuxif_current());             // count 1 left
    ZrClearLockOverride(&lock);
    EXPECT_EQ(lock.rw_override, nullptr);
    EXPECT_FALSE(IsLockOverride(&lock));
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    zrDelRwlock(&lock);
}

// The override passes to a helper thread and back; meanwhile the helper's
// acquisitions are grants, and a third thread still has to wait.
TEST_F(RwLock, OverrideSupersedeAndRestore)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    ZrSetLockOverride(&lock);
    linuxif_task *me = linuxif_current();
    std::thread helper([&] {
        EXPECT_EQ(ZrSupersedeOverride(&lock, me), me);
        EXPECT_TRUE(IsLockOverride(&lock));
        EXPECT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
        _zrRelLock(&lock, 0);
        EXPECT_EQ(ZrSupersedeOverride(&lock, me), nullptr);     // no longer me
        EXPECT_EQ(ZrRestoreOverride(&lock, me), linuxif_current());
    });
    helper.join();
    EXPECT_TRUE(IsLockOverride(&lock));
    EXPECT_EQ(zrTryReadLock(&lock), ZR_OK);
    _zrRelLock(&lock, 0);
    ZrClearLockOverride(&lock);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

TEST_F(RwLock, OwnerHistoryAndChangeOwner)
{
    linuxif_task *me = linuxif_current();
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    EXPECT_EQ(lock.rw_owner, me);
    ZrLockChangeOwner(&lock);
    EXPECT_EQ(lock.rw_owner, RW_NO_OWNER);
    EXPECT_EQ(lock.rw_prev_owner[0], me);
    EXPECT_EQ(lock.rw_prev_owner[1], nullptr);
    std::thread completion([&] { _zrRelLock(&lock, 1); });     // I/O completion releases it
    completion.join();
    EXPECT_EQ(lock.rw_owner, nullptr);
    EXPECT_EQ(lock.rw_prev_owner[0], RW_NO_OWNER);
    EXPECT_EQ(lock.rw_prev_owner[1], me);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

TEST_F(RwLock, TryAcquisitions)
{
    ASSERT_EQ(zrTryReadLock(&lock), ZR_OK);
    ASSERT_EQ(zrTryReadLock(&lock), ZR_OK);
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_EBUSY);
    _zrRelLock(&lock, 0);
    _zrRelLock(&lock, 0);
    ASSERT_EQ(zrTryWriteLock(&lock), ZR_OK);
    zrCheckLock(&lock, UIO_WRITE);
    zrCheckLock(&lock, UIO_READ);
    EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_EBUSY);
    _zrRelLock(&lock, 0);
}

uint32_t fast_word(zrRwlock_t *l) { return __atomic_load_n(&l->rw_fast, __ATOMIC_ACQUIRE); }

// Readers of a free lock hold it through the fast word alone. A writer that
// comes while they hold it counts them into the lock and sleeps; a newcomer
// reader then queues behind it, each reader's release goes through the lock,
// and the last one's hands the lock to the sleeping writer, whose release
// opens the fast path again. A look at the lock's state closes it; the
// first reader after that takes it through the lock, and its release opens
// the fast path again.
TEST_F(RwLock, FastReadersHandTheLockToASleepingWriter)
{
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
        std::vector<Locker> others(static_cast<size_t>(n - 1));
        for (Locker &r : others) {
            r.start(&lock, false);
            ASSERT_TRUE(r.wait_result());
            EXPECT_EQ(r.result, ZR_OK);
        }
        EXPECT_EQ(fast_word(&lock), static_cast<uint32_t>(n));
        EXPECT_EQ(queued(&lock), 0);

        Locker w;
        w.start(&lock, true);
        ASSERT_TRUE(wait_queued(&lock, 1));
        ASSERT_TRUE(wait_until(
            [&] { return __atomic_load_n(&w.task.load()->t_state, __ATOMIC_ACQUIRE) != LINUXIF_TASK_RUNNING; }));
        EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED);
        EXPECT_EQ(readers(&lock), n);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_READ | RW_WANT));
        EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);

        for (Locker &r : others) {
            r.let_go();
            ASSERT_TRUE(wait_until([&] { return r.done.load(); }));
            EXPECT_EQ(w.result, -1);
        }
        _zrRelLock(&lock, 0);
        ASSERT_TRUE(w.wait_result());
        EXPECT_EQ(w.result, ZR_OK);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE));
        EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);
        w.let_go();
        w.join();
        for (Locker &r : others)
            r.join();

        EXPECT_EQ(fast_word(&lock), 0u);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
        EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED);
        ASSERT_EQ(zrTryReadLock(&lock), ZR_OK);
        EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED);
        EXPECT_EQ(readers(&lock), 1);
        _zrRelLock(&lock, 0);
        EXPECT_EQ(fast_word(&lock), 0u);
        ASSERT_EQ(zrTryReadLock(&lock), ZR_OK);
        EXPECT_EQ(fast_word(&lock), 1u);
        EXPECT_EQ(lock.rw_owner, linuxif_current());
        _zrRelLock(&lock, 0);
        EXPECT_EQ(fast_word(&lock), 0u);
    }
}

// A writer takes a free lock in one step, and everyone else sees an
// ordinary write hold: a thread asking who holds it, a reader that queues
// behind it, the release of another thread (an I/O completion). Unseen, it
// leaves in one step too.
TEST_F(RwLock, FastWriterIsAnOrdinaryHoldToEveryoneElse)
{
    linuxif_task *me = linuxif_current();
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED | RW_FAST_WRITER);
    EXPECT_EQ(lock.rw_owner, me);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(fast_word(&lock), 0u);

    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    bool theirs = true;
    std::thread([&] { theirs = zrWriteHeldByMe(&lock); }).join();
    EXPECT_FALSE(theirs);
    EXPECT_TRUE(zrWriteHeldByMe(&lock));
    EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED);
    EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_EBUSY);
    Locker r;
    r.start(&lock, false);
    ASSERT_TRUE(wait_queued(&lock, 1));
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE | RW_WANT));
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(r.wait_result());
    EXPECT_EQ(r.result, ZR_OK);
    EXPECT_EQ(readers(&lock), 1);
    r.join();
    EXPECT_EQ(fast_word(&lock), 0u);

    ASSERT_EQ(zrTryWriteLock(&lock), ZR_OK);
    EXPECT_EQ(fast_word(&lock), RW_FAST_CLOSED | RW_FAST_WRITER);
    std::thread([&] { _zrRelLock(&lock, 1); }).join();
    EXPECT_EQ(fast_word(&lock), 0u);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

// A release that leaves the lock free does not hand it to a waiter that is
// asleep: a running newcomer writer may take it first (a newcomer reader
// never overtakes the queued writer), and the waiter, told each time, finds
// it taken. After three such losses the next release hands the lock to the
// waiter itself and newcomers wait. The waiter's wake-ups are held back
// while the releasing thread holds another spin lock, so each newcomer
// comes before the waiter can run.
TEST_F(RwLock, NewcomerTakesAFreedLockOnlyUntilTheWaiterLostThreeTimes)
{
    linuxif_spinlock_t outer;
    linuxif_spinlock_init(&outer);
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    Locker w;
    w.start(&lock, true, ZR_LOCK_NOSPIN | ZR_LOCK_NOINTR);
    ASSERT_TRUE(wait_queued(&lock, 1));
    ASSERT_TRUE(wait_until(
        [&] { return __atomic_load_n(&w.task.load()->t_state, __ATOMIC_ACQUIRE) != LINUXIF_TASK_RUNNING; }));
    auto waiter_told = [&] {
        linuxif_spinlock(&lock.rw_spinlock);
        bool told = lock.rw_inuseq.h_first != nullptr &&
                    (static_cast<rwSleepq_t *>(lock.rw_inuseq.h_first->n_data)->rq_state & RQ_TRY) != 0;
        linuxif_spinunlock(&lock.rw_spinlock);
        return told;
    };
    for (int lost = 1; lost <= 3; lost++) {
        SCOPED_TRACE(lost);
        linuxif_spinlock(&outer);
        _zrRelLock(&lock, 0);
        EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);
        EXPECT_EQ(zrTryWriteLock(&lock), ZR_OK);
        EXPECT_TRUE(waiter_told());
        linuxif_spinunlock(&outer);
        // The waiter wakes, finds the lock taken and sleeps again.
        ASSERT_TRUE(wait_until([&] { return !waiter_told(); }));
        EXPECT_EQ(w.result, -1);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE | RW_WANT));
        EXPECT_EQ((lock.rw_flags & RW_HANDOFF) != 0, lost == 3);
    }
    linuxif_spinlock(&outer);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_EBUSY);
    EXPECT_EQ(zrTryReadLock(&lock), ZR_EBUSY);
    EXPECT_EQ(lock.rw_owner, w.task.load());
    linuxif_spinunlock(&outer);
    ASSERT_TRUE(w.wait_result());
    EXPECT_EQ(w.result, ZR_OK);
    EXPECT_EQ(lock.rw_flags & RW_HANDOFF, 0);
    w.let_go();
    w.join();
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    zrDelRwlock(&lock);
}

// Readers coming and going on the fast path while a writer keeps closing it
// (it sleeps or spins behind them, then holds the lock alone): no reader is
// ever inside with the writer, and every hold is released.
TEST_F(RwLock, FastReadersNeverOverlapAWriter)
{
    constexpr int kReaders = 4, kRounds = 2000;
    std::atomic<int> inside_r{0}, inside_w{0}, violations{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int t = 0; t < kReaders; t++)
        th.emplace_back([&] {
            while (!stop.load()) {
                if (zrAcqReadLock(&lock, ZR_LOCK_NOINTR) != ZR_OK) {
                    violations++;
                    continue;
                }
                inside_r++;
                if (inside_w.load() != 0)
                    violations++;
                inside_r--;
                _zrRelLock(&lock, 0);
            }
        });
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(zrAcqWriteLock(&lock, ZR_LOCK_NOINTR), ZR_OK);
        inside_w++;
        if (inside_r.load() != 0)
            violations++;
        inside_w--;
        _zrRelLock(&lock, 0);
    }
    stop = true;
    for (std::thread &t : th)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    EXPECT_EQ(readers(&lock), 0);
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(fast_word(&lock), 0u);
}

// A waiter in no hurry goes to sleep as it queues and is woken by its grant
// or, when interruptible, by a signal; rows: what the holder has, what the
// waiter wants, whether a signal comes first.
TEST_F(RwLock, WaiterThatDoesNotWatchIsWokenByItsGrant)
{
    struct Row {
        bool hold_write, want_write, intr;
    } rows[] = {
        {false, true, false},   // the daemon's barrier behind a reader
        {true, false, false},
        {true, true, false},
        {false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.hold_write << r.want_write << r.intr);
        ASSERT_EQ(r.hold_write ? zrAcqWriteLock(&lock, 0) : zrAcqReadLock(&lock, 0), ZR_OK);
        Locker w;
        w.start(&lock, r.want_write, ZR_LOCK_NOSPIN | (r.intr ? 0 : ZR_LOCK_NOINTR));
        ASSERT_TRUE(wait_queued(&lock, 1));
        ASSERT_TRUE(wait_until(
            [&] { return __atomic_load_n(&w.task.load()->t_state, __ATOMIC_ACQUIRE) != LINUXIF_TASK_RUNNING; }));
        uint32_t held = r.hold_write ? RW_WRITE : RW_READ;
        EXPECT_EQ(zrLockState(&lock), held | RW_WANT);
        if (r.intr) {
            linuxif_test_raise_signal(w.task);
            ASSERT_TRUE(w.wait_result());
            EXPECT_EQ(w.result, ZR_EINTR);
            EXPECT_EQ(queued(&lock), 0);
            EXPECT_EQ(zrLockState(&lock), held);
            _zrRelLock(&lock, 0);
        } else {
            EXPECT_EQ(w.result, -1);
            _zrRelLock(&lock, 0);
            ASSERT_TRUE(w.wait_result());
            EXPECT_EQ(w.result, ZR_OK);
            EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(r.want_write ? RW_WRITE : RW_READ));
            EXPECT_EQ(lock.rw_owner, w.task.load());
            w.let_go();
        }
        w.join();
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
        EXPECT_EQ(readers(&lock), 0);
    }
}

TEST_F(RwLock, InterruptedWaiterLeavesWithoutHold)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    Locker w;
    w.start(&lock, true);
    ASSERT_TRUE(wait_queued(&lock, 1));
    linuxif_test_raise_signal(w.task);
    ASSERT_TRUE(w.wait_result());
    EXPECT_EQ(w.result, ZR_EINTR);
    EXPECT_EQ(queued(&lock), 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_WRITE));  // nobody left waiting
    w.join();
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

TEST_F(RwLock, UninterruptibleWaiterIgnoresSignals)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    Locker w;
    w.start(&lock, false, ZR_LOCK_NOINTR);
    ASSERT_TRUE(wait_queued(&lock, 1));
    linuxif_test_raise_signal(w.task);
    _zrRelLock(&lock, 0);
    ASSERT_TRUE(w.wait_result());
    EXPECT_EQ(w.result, ZR_OK);
    w.join();
}

// A waiter interrupted around the moment it is granted the lock returns 21
// either way, and the lock reaches the waiter behind it.
TEST_F(RwLock, InterruptionRacingTheGrantPassesTheLockOn)
{
    for (int round = 0; round < 50; round++) {
        ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
        Locker w, r;
        w.start(&lock, round % 2 == 0);
        ASSERT_TRUE(wait_queued(&lock, 1));
        r.start(&lock, false);
        ASSERT_TRUE(wait_queued(&lock, 2));
        // Hold the lock's spin lock until the waiter has seen the signal, so
        // the release and the waiter then race for it: whichever wins, the
        // waiter is interrupted (given the grant first or not).
        linuxif_spinlock(&lock.rw_spinlock);
        linuxif_test_raise_signal(w.task);
        ASSERT_TRUE(wait_until(
            [&] { return __atomic_load_n(&w.task.load()->t_state, __ATOMIC_ACQUIRE) == LINUXIF_TASK_RUNNING; }));
        linuxif_spinunlock(&lock.rw_spinlock);
        _zrRelLock(&lock, 0);
        ASSERT_TRUE(w.wait_result());
        ASSERT_TRUE(r.wait_result());
        EXPECT_EQ(w.result, ZR_EINTR);
        EXPECT_EQ(r.result, ZR_OK);
        r.join();
        w.join();
        ASSERT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    }
}

TEST_F(RwLock, ShutdownWakesEveryWaiter)
{
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    Locker w1, w2;
    w1.start(&lock, true);
    ASSERT_TRUE(wait_queued(&lock, 1));
    w2.start(&lock, false);
    ASSERT_TRUE(wait_queued(&lock, 2));
    EXPECT_EQ(NukeSlpLock(&lock), 2);
    ASSERT_TRUE(w1.wait_result());
    ASSERT_TRUE(w2.wait_result());
    EXPECT_EQ(w1.result, ZR_EINTR);
    EXPECT_EQ(w2.result, ZR_EINTR);
    EXPECT_EQ(zrAcqReadLock(&lock, 0), ZR_EINVAL);              // would not wait, but shut down
    EXPECT_EQ(zrTryWriteLock(&lock), ZR_EBUSY);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    EXPECT_EQ(zrTryReadLock(&lock), ZR_EINVAL);
    _zrRelLock(&lock, 0);                                        // not held: no panic once shut down
    zrCheckLock(&lock, UIO_WRITE);                               // checks nothing
    w1.join();
    w2.join();
}

// Readers granted by a downgrade but not yet running are queued with
// RW_WANT already clear; a shutdown then must wake them as well, not
// assert that the queue is empty.
TEST_F(RwLock, ShutdownRightAfterAGrantWakesGrantedWaiters)
{
    for (int round = 0; round < 100; round++) {
        zrInitRwlock(&lock);
        ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
        Locker a, b;
        a.start(&lock, false);
        ASSERT_TRUE(wait_queued(&lock, 1));
        b.start(&lock, false);
        ASSERT_TRUE(wait_queued(&lock, 2));
        zrDowngradeWriteLock(&lock);
        int n = NukeSlpLock(&lock);
        EXPECT_LE(n, 2);
        ASSERT_TRUE(a.wait_result());
        ASSERT_TRUE(b.wait_result());
        a.join();
        b.join();
        _zrRelLock(&lock, 0);
        EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
        EXPECT_EQ(queued(&lock), 0);
    }
}

// An override in place when the lock is shut down is still cleared, so the
// holder's release is a release and not a grant taken back.
TEST_F(RwLock, OverrideSetBeforeShutdownIsCleared)
{
    ASSERT_EQ(zrAcqWriteLock(&lock, 0), ZR_OK);
    ZrSetLockOverride(&lock);
    ASSERT_EQ(zrAcqReadLock(&lock, 0), ZR_OK);
    EXPECT_EQ(NukeSlpLock(&lock), 0);
    _zrRelLock(&lock, 0);
    ZrSetLockOverride(&lock);                                    // does nothing now
    EXPECT_EQ(lock.rw_overridecnt, 1);
    ZrClearLockOverride(&lock);
    EXPECT_EQ(lock.rw_override, nullptr);
    _zrRelLock(&lock, 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
}

using RwLockDeath = RwLock;

TEST_F(RwLockDeath, MisuseIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_zrRelLock(&lock, 0), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "_zrRelLock: unlocking a non-locked lock");
    EXPECT_EXIT(
        {
            zrRwlock_t bad = lock;
            bad.rw_sane = 0;
            (void)zrAcqReadLock(&bad, 0);
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "rw_sane == RW_SANE");
    EXPECT_EXIT(
        {
            (void)zrAcqReadLock(&lock, 0);
            ZrSetLockOverride(&lock);
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "rw_state & RW_WRITE");
}

// ---------------------------------------------------------------------------
// Randomised run: reads, writes, tries, upgrades, downgrades, nested
// overrides, uninterruptible and interruptible waits with signals raised at
// random, and a shutdown at the end that every thread must come out of.

TEST_F(RwLock, RandomisedStressKeepsInvariants)
{
    constexpr int kThreads = 6;
    constexpr int kOps = 2500;
    std::atomic<int> in_readers{0}, in_writers{0};
    std::atomic<int> violations{0};
    std::atomic<int> interrupted{0};
    std::atomic<bool> nuked{false};
    // Raised before the shutdown starts: from then on refusals are expected,
    // even before nuked tells the threads to stop.
    std::atomic<bool> nuking{false};
    std::atomic<int> running{kThreads};
    std::atomic<int> reached{0};
    std::atomic<bool> may_exit{false};
    std::atomic<linuxif_task *> tasks[kThreads];
    for (auto &t : tasks)
        t = nullptr;

    auto check_read = [&] {
        in_readers++;
        if (in_writers.load() != 0)
            violations++;
    };
    auto check_write = [&] {
        if (in_writers.fetch_add(1) != 0 || in_readers.load() != 0)
            violations++;
    };

    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++) {
        th.emplace_back([&, t] {
            tasks[t] = linuxif_current();
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
            for (int i = 0; !nuked.load(); i++) {
                if (i == kOps)
                    reached++;
                linuxif_test_clear_signal(linuxif_current());
                int op = static_cast<int>(rng() % 8);
                int flags = rng() % 3 == 0 ? ZR_LOCK_NOINTR : 0;
                ZrError_t e;
                if (op <= 2) {                                   // read, maybe upgrade
                    e = op == 2 ? zrTryReadLock(&lock) : zrAcqReadLock(&lock, flags);
                    if (e != ZR_OK) {
                        if (e == ZR_EINTR && flags == ZR_LOCK_NOINTR && !nuking.load())
                            violations++;
                        if (e == ZR_EINTR)
                            interrupted++;
                        if (e == ZR_EINVAL && !nuking.load())
                            violations++;
                        continue;
                    }
                    check_read();
                    if (rng() % 4 == 0) {
                        in_readers--;
                        // The count may include granted readers not yet here,
                        // so the checker only looks after a success.
                        int up = zrUpgradeWriteLock(&lock);
                        if (up == 0) {
                            check_write();
                            in_writers--;
                        } else {
                            check_read();
                            in_readers--;
                        }
                    } else {
                        in_readers--;
                    }
                    _zrRelLock(&lock, 0);
                } else if (op <= 6) {                            // write, maybe override or downgrade
                    e = op == 6 ? zrTryWriteLock(&lock) : zrAcqWriteLock(&lock, flags);
                    if (e != ZR_OK) {
                        if (e == ZR_EINTR && flags == ZR_LOCK_NOINTR && !nuking.load())
                            violations++;
                        if (e == ZR_EINTR)
                            interrupted++;
                        continue;
                    }
                    check_write();
                    int what = static_cast<int>(rng() % 3);
                    if (what == 0) {
                        int depth = 1 + static_cast<int>(rng() % 3);
                        for (int d = 0; d < depth; d++)
                            ZrSetLockOverride(&lock);
                        // Once shut down, setting an override does nothing and
                        // an acquisition would wait behind our own hold.
                        int grants = IsLockOverride(&lock) ? static_cast<int>(rng() % 4) : 0;
                        for (int g = 0; g < grants; g++) {
                            if (zrAcqReadLock(&lock, 0) != ZR_OK)
                                violations++;
                        }
                        linuxif_spinlock(&lock.rw_spinlock);
                        if (!(lock.rw_flags & RW_SHUTDOWN) &&
                            (lock.rw_overridegrant != grants || lock.rw_overridecnt != depth ||
                             !(lock.rw_state & RW_WRITE)))
                            violations++;
                        linuxif_spinunlock(&lock.rw_spinlock);
                        for (int g = 0; g < grants; g++)
                            _zrRelLock(&lock, 0);
                        for (int d = 0; d < depth; d++)
                            ZrClearLockOverride(&lock);
                        in_writers--;
                    } else if (what == 1) {
                        in_writers--;
                        zrDowngradeWriteLock(&lock);
                        check_read();
                        in_readers--;
                    } else {
                        in_writers--;
                    }
                    _zrRelLock(&lock, 0);
                } else {                                         // signal someone
                    linuxif_task *victim = tasks[rng() % kThreads];
                    if (victim != nullptr)
                        linuxif_test_raise_signal(victim);
                }
            }
            running--;
            EXPECT_TRUE(wait_until([&] { return may_exit.load(); }));
        });
    }
    // Let them run, then shut the lock down under them.
    ASSERT_TRUE(wait_until([&] {
        int all = 0;
        for (auto &t : tasks)
            all += t != nullptr;
        return all == kThreads;
    }));
    // Once every thread has done its share, shut the lock down under them:
    // acquisitions now fail with 11 or 21 and every thread comes out.
    ASSERT_TRUE(wait_until([&] { return reached.load() == kThreads; }));
    nuking = true;
    (void)NukeSlpLock(&lock);
    nuked = true;
    ASSERT_TRUE(wait_until([&] { return running.load() == 0; }));
    may_exit = true;
    for (auto &x : th)
        x.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(queued(&lock), 0);
    EXPECT_EQ(zrLockState(&lock), static_cast<uint32_t>(RW_IDLE));
    EXPECT_EQ(lock.rw_override, nullptr);
}

// ---------------------------------------------------------------------------

class Bcast : public ::testing::Test {
protected:
    bcastlock_t b;
    zrspinlock_t sl;
    void SetUp() override
    {
        kt::reset_layer();
        ZrBcastInit(&b);
        linuxif_spinlock_init(&sl);
    }
    void TearDown() override
    {
        ZrBcastDestroy(&b);
        linuxif_spinlock_destroy(&sl);
        linuxif_test_reset();
    }
};

TEST_F(Bcast, TimedWaitRunsOutOnTheLayerClock)
{
    uint64_t t0 = linuxif_monotonic_us();
    linuxif_spinlock(&sl);
    EXPECT_EQ(ZrBcastWait(&b, 100000, &sl, 0, 1), ZR_ETIME);
    EXPECT_GE(linuxif_monotonic_us() - t0, 100000u);
    // The lock is not held on return.
    EXPECT_EQ(__atomic_load_n(&sl.sl_word, __ATOMIC_ACQUIRE), 0);
}

TEST_F(Bcast, SignalAndReleaseWakeWaiters)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    bool flag = false;
    std::atomic<int> woke{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 3; i++)
        th.emplace_back([&] {
            linuxif_spinlock(&sl);
            while (!flag) {
                ZrError_t e = ZrBcastWait(&b, 0, &sl, 0, 0);
                EXPECT_EQ(e, ZR_OK);
                linuxif_spinlock(&sl);
            }
            linuxif_spinunlock(&sl);
            woke++;
        });
    linuxif_spinlock(&sl);
    flag = true;
    ZrBcastRelease(&b);
    linuxif_spinunlock(&sl);
    for (auto &t : th)
        t.join();
    EXPECT_EQ(woke.load(), 3);
}

TEST_F(Bcast, InterruptibleWaitEndsOnSignal)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> res{-1};
    std::thread t([&] {
        linuxif_spinlock(&sl);
        task = linuxif_current();
        res = ZrBcastWait(&b, 0, &sl, 0, 1);
    });
    ASSERT_TRUE(wait_until([&] { return task.load() != nullptr; }));
    linuxif_spinlock(&sl);                 // the waiter is registered once it let go
    linuxif_spinunlock(&sl);
    linuxif_test_raise_signal(task);
    t.join();
    EXPECT_EQ(res.load(), ZR_EINTR);
}

TEST(Atomic, CountersAddAndFetch)
{
    wv_atomic32_t a;
    wv_atomic_initialise32(&a, 1);
    EXPECT_EQ(wv_atomic_decrement_and_fetch32(&a), 0);
    EXPECT_EQ(wv_atomic_add_and_fetch32(&a, 5), 5);
    wv_atomic_decrement32(&a);
    EXPECT_EQ(wv_atomic_get32(&a), 4);
    wv_atomic_set32(&a, INT32_MAX);
    wv_atomic_add32(&a, 1);
    EXPECT_EQ(wv_atomic_get32(&a), INT32_MIN);
    wv_atomic_finalise32(&a);

    wv_atomic64_t b;
    wv_atomic_initialise64(&b, int64_t{1} << 40);
    EXPECT_EQ(wv_atomic_add_and_fetch64(&b, 1), (int64_t{1} << 40) + 1);
    EXPECT_EQ(wv_atomic_decrement_and_fetch64(&b), int64_t{1} << 40);
    wv_atomic_initialise_native(&b, 10);
    wv_atomic_add_native(&b, 5);
    wv_atomic_sub_native(&b, 20);
    EXPECT_EQ(wv_atomic_get_native(&b), -5);
    wv_atomic_sub_native(&b, INT64_MIN);
    EXPECT_EQ(wv_atomic_get64(&b), INT64_MAX - 4);
}

TEST(Atomic, ConcurrentUpdatesAreNotLost)
{
    wv_atomic32_t a;
    wv_atomic64_t b;
    wv_atomic_initialise32(&a, 0);
    wv_atomic_initialise64(&b, 0);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                wv_atomic_add32(&a, 2);
                wv_atomic_decrement32(&a);
                wv_atomic_add64(&b, 3);
                wv_atomic_decrement64(&b);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(wv_atomic_get32(&a), 80000);
    EXPECT_EQ(wv_atomic_get64(&b), 160000);
}

} // namespace
