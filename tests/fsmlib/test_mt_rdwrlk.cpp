// The writer-preferring reader/writer lock: single-thread rules, the order
// in which waiting readers and writers get in, and a contention run in which
// writers must not starve. Waits for other threads poll the lock's state
// under its mutex through the bounded wait; nothing sleeps for a time.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "libutil/rdwrlk.h"
#include "tests/support/wait_until.h"

namespace {

struct Lock {
    rdwrlk_t l;
    Lock() { EXPECT_EQ(_rdwrlk_init(&l, nullptr), 0); }
    ~Lock() { rdwrlk_destroy(&l); }

    struct State {
        int reading, rpending, ready, writing, wpending;
    };
    State Get()
    {
        thread_mutex_lock(&l.mutex);
        State s = {__atomic_load_n(&l.readers_reading, __ATOMIC_RELAXED), l.readers_pending, l.readers_ready,
                   l.writer_writing, l.writer_pending};
        thread_mutex_unlock(&l.mutex);
        return s;
    }
    template <typename Pred>
    testing::AssertionResult WaitFor(Pred p)
    {
        return wait_until([&] { return p(Get()); });
    }
};

// Ordered record of who entered, shared by the threads of one test.
struct Journal {
    std::mutex mu;
    std::vector<std::string> events;
    void Add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
};

}  // namespace

TEST(RdWrLock, SingleThreadRules)
{
    Lock k;
    rdwrlk_t *l = &k.l;
    EXPECT_EQ(rdwrlk_runlock(l), -1);
    EXPECT_EQ(rdwrlk_wunlock(l), -1);
    EXPECT_EQ(rdwrlk_rlocked(l), 0);

    EXPECT_EQ(rdwrlk_rlock(l), 0);
    EXPECT_EQ(rdwrlk_rlock_nowait(l), 0);
    EXPECT_EQ(rdwrlk_rlocked(l), 1);
    EXPECT_EQ(rdwrlk_wlock_nowait(l), -1);
    EXPECT_EQ(rdwrlk_tryupgrade(l), 0);     // two readers
    EXPECT_EQ(rdwrlk_runlock(l), 0);
    EXPECT_EQ(rdwrlk_tryupgrade(l), 1);     // the only reader
    EXPECT_EQ(rdwrlk_rlocked(l), 0);
    EXPECT_EQ(rdwrlk_mywlock(l), 1);
    EXPECT_EQ(rdwrlk_rlock_nowait(l), -1);
    EXPECT_EQ(rdwrlk_runlock(l), -1);
    EXPECT_EQ(rdwrlk_wunlock(l), 0);
    EXPECT_EQ(rdwrlk_mywlock(l), 0);

    EXPECT_EQ(rdwrlk_wlock_nowait(l), 0);
    EXPECT_EQ(rdwrlk_wlock_nowait(l), -1);
    EXPECT_EQ(rdwrlk_mywlock(l), 1);
    EXPECT_EQ(rdwrlk_wunlock(l), 0);
    EXPECT_EQ(rdwrlk_wlock(l), 0);
    EXPECT_EQ(rdwrlk_wunlock(l), 0);
    auto s = k.Get();
    EXPECT_EQ(s.reading + s.rpending + s.ready + s.writing + s.wpending, 0);
}

TEST(RdWrLock, OnlyTheHolderReleasesTheWriteLock)
{
    Lock k;
    ASSERT_EQ(rdwrlk_wlock(&k.l), 0);
    int other_unlock = 0, other_mine = 0;
    std::thread t([&] {
        other_unlock = rdwrlk_wunlock(&k.l);
        other_mine = rdwrlk_mywlock(&k.l);
    });
    t.join();
    EXPECT_EQ(other_unlock, -1);
    EXPECT_EQ(other_mine, 0);
    EXPECT_EQ(rdwrlk_wunlock(&k.l), 0);
}

// A waiting writer holds back new readers, and refuses the no-wait forms.
TEST(RdWrLock, WaitingWriterBlocksNewReaders)
{
    Lock k;
    Journal j;
    ASSERT_EQ(rdwrlk_rlock(&k.l), 0);
    std::thread w([&] {
        rdwrlk_wlock(&k.l);
        j.Add("W");
        rdwrlk_wunlock(&k.l);
    });
    ASSERT_TRUE(k.WaitFor([](Lock::State s) { return s.wpending == 1; }));
    EXPECT_EQ(rdwrlk_rlock_nowait(&k.l), -1);
    EXPECT_EQ(rdwrlk_wlock_nowait(&k.l), -1);
    std::thread r([&] {
        rdwrlk_rlock(&k.l);
        j.Add("R2");
        rdwrlk_runlock(&k.l);
    });
    ASSERT_TRUE(k.WaitFor([](Lock::State s) { return s.rpending == 1; }));
    EXPECT_TRUE(j.Get().empty());
    j.Add("R1 out");
    ASSERT_EQ(rdwrlk_runlock(&k.l), 0);
    w.join();
    r.join();
    EXPECT_EQ(j.Get(), (std::vector<std::string>{"R1 out", "W", "R2"}));
}

// A writer that releases with readers waiting admits all of them before the
// next writer, even when that writer came first.
TEST(RdWrLock, ReleasedWriterAdmitsAllWaitingReadersFirst)
{
    Lock k;
    Journal j;
    std::atomic<int> inside{0};
    std::atomic<bool> release_readers{false};
    ASSERT_EQ(rdwrlk_wlock(&k.l), 0);
    std::thread w2([&] {
        rdwrlk_wlock(&k.l);
        j.Add("W2");
        rdwrlk_wunlock(&k.l);
    });
    ASSERT_TRUE(k.WaitFor([](Lock::State s) { return s.wpending == 1; }));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&, i] {
            rdwrlk_rlock(&k.l);
            j.Add("R");
            inside++;
            EXPECT_TRUE(wait_until([&] { return release_readers.load(); }));
            rdwrlk_runlock(&k.l);
        });
    ASSERT_TRUE(k.WaitFor([](Lock::State s) { return s.rpending == 3; }));
    ASSERT_EQ(rdwrlk_wunlock(&k.l), 0);
    ASSERT_TRUE(wait_until([&] { return inside.load() >= 3; }));
    // All three readers hold the lock together while W2 still waits.
    auto s = k.Get();
    EXPECT_EQ(s.reading, 3);
    EXPECT_EQ(s.writing, 0);
    EXPECT_EQ(s.wpending, 1);
    release_readers = true;
    for (auto &t : readers)
        t.join();
    w2.join();
    EXPECT_EQ(j.Get(), (std::vector<std::string>{"R", "R", "R", "W2"}));
}

// Many readers take the lock in a tight loop and never pause; the writers
// still all get in, and never share the lock.
TEST(RdWrLock, WritersAreNotStarvedUnderContention)
{
    Lock k;
    constexpr int kReaders = 6, kWriters = 2, kWrites = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> readers_in{0}, writers_in{0}, violations{0};
    std::atomic<long> reads{0};
    long shared_value = 0;      // guarded by the lock under test
    std::vector<std::thread> ts;
    for (int i = 0; i < kReaders; i++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                rdwrlk_rlock(&k.l);
                readers_in++;
                if (writers_in.load() != 0)
                    violations++;
                volatile long v = shared_value;
                (void)v;
                readers_in--;
                rdwrlk_runlock(&k.l);
                reads++;
            }
        });
    std::vector<std::thread> ws;
    for (int i = 0; i < kWriters; i++)
        ws.emplace_back([&] {
            // Start once the readers are really running, so the writers meet
            // them however the threads happen to be scheduled.
            EXPECT_TRUE(wait_until([&] { return reads.load() != 0; }));
            for (int n = 0; n < kWrites; n++) {
                rdwrlk_wlock(&k.l);
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0)
                    violations++;
                shared_value++;
                writers_in--;
                EXPECT_EQ(rdwrlk_mywlock(&k.l), 1);
                rdwrlk_wunlock(&k.l);
            }
        });
    // The readers never pause: with a reader-preferring lock the writers
    // would wait for ever here.
    for (auto &t : ws)
        t.join();
    long reads_while_writing = reads.load();
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(shared_value, long{kWriters * kWrites});
    EXPECT_GT(reads_while_writing, 0);
    auto s = k.Get();
    EXPECT_EQ(s.reading + s.rpending + s.ready + s.writing + s.wpending, 0);
}
