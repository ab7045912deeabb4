// Work queue under threads: priority order, the bound on queued and running
// items, blocking and non-blocking adders, draining, shutdown and the idle
// callback; the message-block pool.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include "fake_env.h"
#include "libutil/zrqueue.h"
#include "tests/support/wait_until.h"

namespace {

// A routine that holds its worker until the test opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void pass()
    {
        std::unique_lock<std::mutex> l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

struct Job {
    commblk_t blk{};
    int id = 0;
    Gate *gate = nullptr;
    msgqueue_t *q = nullptr;
};

std::mutex g_mu;
std::vector<int> g_order;
int g_max_seen = 0;
std::atomic<int> g_done{0};

void run_job(void *arg)
{
    Job *j = (Job *)arg;  // the block is the first member
    if (j->gate != nullptr)
        j->gate->pass();
    if (j->q != nullptr) {
        thread_mutex_lock(&j->q->queue_lock);
        int cur = j->q->cur_queue_size;
        thread_mutex_unlock(&j->q->queue_lock);
        std::lock_guard<std::mutex> g(g_mu);
        g_max_seen = std::max(g_max_seen, cur);
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_order.push_back(j->id);
    }
    g_done++;
}

void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_order.clear();
    g_max_seen = 0;
    g_done = 0;
}

std::atomic<int> g_cleanups{0};
void count_cleanup(msgqueue_t *) { g_cleanups++; }

void stop(msgqueue_t *q)
{
    shutdown_queue(q);
    queue_destroy(q);
}

// A fresh queue whose first worker is held inside a gated item (id -1), so
// that what is added next waits, and counts against the bound meanwhile.
struct HeldQueue {
    msgqueue_t *q;
    Gate gate;
    Job hold;
    HeldQueue(int workers, int bound, int nonblock, queue_callback_t cleanup = nullptr)
    {
        reset();
        q = queue_create(workers, bound, nonblock, cleanup);
        hold.id = -1;
        hold.gate = &gate;
        EXPECT_EQ(queue_add_work(q, run_job, &hold.blk), 0);
        gate.wait_entered();
    }
};

} // namespace

TEST(WorkQueue, PrioritiesOnOneWorker)
{
    const struct {
        const char *name;
        std::vector<std::pair<int, bool>> adds;  // (priority, by priority)
        std::vector<int> order;                  // indexes into adds
    } cases[] = {
        {"5 1 5 3", {{5, true}, {1, true}, {5, true}, {3, true}}, {0, 2, 3, 1}},
        {"equal keep order", {{2, true}, {2, true}, {2, true}}, {0, 1, 2}},
        {"new highest goes first", {{1, true}, {2, true}, {9, true}}, {2, 1, 0}},
        {"plain adds go last", {{1, false}, {7, true}, {0, false}, {3, true}}, {1, 3, 0, 2}},
    };
    for (const auto &tc : cases) {
        HeldQueue h(1, 16, 0);
        msgqueue_t *q = h.q;
        std::vector<Job> jobs(tc.adds.size());
        for (size_t i = 0; i < jobs.size(); i++) {
            jobs[i].id = (int)i;
            jobs[i].blk.priority = tc.adds[i].first;
            int rc = tc.adds[i].second ? queue_add_work_pri(q, run_job, &jobs[i].blk)
                                       : queue_add_work(q, run_job, &jobs[i].blk);
            ASSERT_EQ(rc, 0);
        }
        h.gate.release();
        wait_queue_empty(q);
        std::vector<int> want = {-1};
        want.insert(want.end(), tc.order.begin(), tc.order.end());
        EXPECT_EQ(g_order, want) << tc.name;
        stop(q);
    }
}

TEST(WorkQueue, NonBlockingFullQueueAndClosedQueue)
{
    HeldQueue h(1, 2, 1);
    msgqueue_t *q = h.q;
    Job second, third;
    EXPECT_EQ(queue_add_work(q, run_job, &second.blk), 0);
    // The running item still counts against the bound.
    EXPECT_EQ(queue_add_work(q, run_job, &third.blk), -1);
    EXPECT_EQ(queue_add_work_pri(q, run_job, &third.blk), -1);
    h.gate.release();
    shutdown_queue(q);
    EXPECT_EQ(g_done.load(), 2);
    EXPECT_EQ(queue_add_work(q, run_job, &third.blk), -2);
    EXPECT_EQ(queue_add_work_pri(q, run_job, &third.blk), -2);
    queue_destroy(q);
}

// Producers outnumber the slots: every item runs exactly once and the queue
// never holds more than its bound, queued and running together.
TEST(WorkQueue, BlockingProducersStayWithinTheBound)
{
    reset();
    const int producers = 4, per = 300, bound = 5;
    msgqueue_t *q = queue_create(3, bound, 0, nullptr);
    std::vector<Job> jobs(producers * per);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++) {
        ts.emplace_back([&, p] {
            for (int i = 0; i < per; i++) {
                Job &j = jobs[p * per + i];
                j.id = p * per + i;
                j.q = q;
                j.blk.priority = i % 4;
                int rc = i % 2 ? queue_add_work_pri(q, run_job, &j.blk) : queue_add_work(q, run_job, &j.blk);
                EXPECT_EQ(rc, 0);
            }
        });
    }
    for (auto &t : ts)
        t.join();
    wait_queue_empty(q);
    EXPECT_EQ(g_done.load(), producers * per) << "wait_queue_empty returned before the last routine ended";
    {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<int> seen = g_order;
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < producers * per; i++)
            ASSERT_EQ(seen[i], i);
        EXPECT_LE(g_max_seen, bound);
        EXPECT_GE(g_max_seen, 1);
    }
    stop(q);
}

TEST(WorkQueue, WaitForEmptyCountsTheRunningItem)
{
    HeldQueue h(2, 4, 0);
    msgqueue_t *q = h.q;
    std::atomic<int> done_at_return{-1};
    std::thread waiter([&] {
        wait_queue_empty(q);
        done_at_return = g_done.load();
    });
    h.gate.release();
    waiter.join();
    EXPECT_EQ(done_at_return.load(), 1);
    stop(q);
}

// Adders blocked on a full queue learn of the shutdown instead of hanging,
// and every worker's cleanup runs once.
TEST(WorkQueue, ShutdownReleasesBlockedAddersAndEndsEveryWorker)
{
    g_cleanups = 0;
    HeldQueue h(3, 1, 0, count_cleanup);
    msgqueue_t *q = h.q;
    std::vector<Job> extra(3);
    std::vector<std::atomic<int>> rcs(3);
    std::vector<std::thread> adders;
    for (int i = 0; i < 3; i++)
        adders.emplace_back([&, i] { rcs[i] = queue_add_work(q, run_job, &extra[i].blk); });
    std::thread stopper([&] { shutdown_queue(q); });
    for (auto &t : adders)
        t.join();
    for (auto &rc : rcs)
        EXPECT_EQ(rc.load(), -2);
    h.gate.release();
    stopper.join();
    EXPECT_EQ(g_done.load(), 1);
    EXPECT_EQ(g_cleanups.load(), 3);
    EXPECT_EQ(q->num_threads, 0);
    EXPECT_EQ(q->cur_queue_size, 0);
    queue_destroy(q);
}

namespace {
std::atomic<int> g_idle{0};
std::atomic<int> g_idle_lock_held{0};
void on_idle(msgqueue_t *q)
{
    // Called with the queue lock held.
    if (pthread_mutex_trylock(&q->queue_lock.mutex) == EBUSY)
        g_idle_lock_held++;
    else
        pthread_mutex_unlock(&q->queue_lock.mutex);
    g_idle++;
}
} // namespace

TEST(WorkQueue, IdleCallbackFollowsTheClock)
{
    FakeEnv env;
    g_idle = 0;
    g_idle_lock_held = 0;
    msgqueue_t *q = queue_create_with_idle(1, 4, 0, nullptr, 30, on_idle);
    // Let the worker start its idle wait at the current time.
    ASSERT_TRUE(wait_until([&] {
        thread_mutex_lock(&q->queue_lock);
        bool started = q->threads[0] != 0;
        thread_mutex_unlock(&q->queue_lock);
        return started;
    }));
    EXPECT_EQ(g_idle.load(), 0);
    FakeEnv::advance_usec(31 * 1000000ll);
    ASSERT_TRUE(wait_until([] { return g_idle.load() >= 1; }));
    EXPECT_EQ(g_idle_lock_held.load(), g_idle.load());
    stop(q);
}

// Idle workers under a stopped test clock must still see a shutdown that
// arrives while they look at the clock between waits.
TEST(WorkQueue, IdleWorkersEndOnShutdownUnderAStoppedClock)
{
    FakeEnv env;
    for (int i = 0; i < 40; i++) {
        msgqueue_t *q = queue_create_with_idle(4, 4, 0, nullptr, 30, on_idle);
        stop(q);
    }
}

TEST(MsgPool, TakersWaitForReturnedBlocks)
{
    MsgQ_Init();
    const struct {
        int bufs;
        int takers;
    } cases[] = {{1, 1}, {1, 3}, {4, 6}};
    for (const auto &tc : cases) {
        std::vector<commblk_t> blocks(tc.bufs);
        NumBufs = tc.bufs;
        for (auto &b : blocks) {
            b = commblk_t{};
            b.priority = 9;
            MsgQ_Put(&b);
        }
        EXPECT_EQ(MsgQ_cnt, tc.bufs);
        for (int i = 0; i < tc.bufs; i++)
            MsgQ_Get();
        EXPECT_EQ(MsgQ_cnt, 0);
        // Every taker waits on an empty pool; blocks come back one by one.
        std::atomic<int> got{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < tc.takers; i++) {
            ts.emplace_back([&] {
                commblk_t *b = MsgQ_Get();
                EXPECT_EQ(b->next, nullptr);
                EXPECT_EQ(b->priority, 0);
                got++;
                MsgQ_Put(b);
            });
        }
        for (auto &b : blocks)
            MsgQ_Put(&b);
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(got.load(), tc.takers);
        EXPECT_EQ(MsgQ_cnt, tc.bufs);
        while (MsgQ_cnt > 0)
            MsgQ_Get();
    }
}

TEST(MsgPoolDeathTest, ABlockStillLinkedIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    commblk_t a{}, b{};
    a.next = &b;
    auto body = [&] {
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
        MsgQ_Put(&a);
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT), "MsgQ_Put pmsgq->next is not NULL");
}

TEST(MyThreadSleep, EndsWhenTheClockHasMoved)
{
    FakeEnv env;
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = MyThreadSleep(5); });
    FakeEnv::advance_usec(4 * 1000000ll);
    EXPECT_EQ(rc.load(), -1) << "four seconds are not five";
    // The sleeper may have read the clock late; keep time moving until it ends.
    EXPECT_TRUE(wait_until([&] {
        FakeEnv::advance_usec(1000000);
        return rc.load() == 0;
    }));
    t.join();
    EXPECT_EQ(MyThreadSleep(0), 0);
}
