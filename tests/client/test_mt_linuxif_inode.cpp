// Concurrent find-or-create: one inode per number and owner, filled once,
// and nobody uses it before its fill has returned.
#include <gtest/gtest.h>
#include <sched.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"
#include "tests/client/inode_fixture.h"
#include "tests/support/wait_until.h"

namespace {

constexpr int kThreads = 8;

using InodeRace = kt::FakeFsTest;

std::atomic<int> g_arrived{0};

// The filler holds the inode in its fill until every thread has asked for it,
// then a little longer, so late askers meet the fill still running.
void slow_fill(linuxif_inode *, kt::FakeFs *)
{
    EXPECT_TRUE(wait_until([] { return g_arrived.load() >= kThreads; }));
    for (int i = 0; i < 200; i++)
        sched_yield();
}

TEST_F(InodeRace, ManyLookupsOfOneNumberShareOneFill)
{
    fs.fill_hook = slow_fill;
    g_arrived = 0;
    kt::Desc d{1};
    std::atomic<int> go{0};
    linuxif_inode *got[kThreads] = {};
    uint64_t size_seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            while (go.load() == 0)
                sched_yield();
            g_arrived++;
            got[i] = linuxif_iget(sb, 77, &d);
            // Written by the fill without a lock: reading it here is a race
            // unless this lookup waited for the fill.
            size_seen[i] = got[i] != nullptr ? linuxif_get_i_size(got[i]) : 0;
        });
    }
    go = 1;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(fs.sets.load(), 1);
    EXPECT_EQ(fs.fills.load(), 1);
    ASSERT_NE(got[0], nullptr);
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(got[i], got[0]);
        EXPECT_EQ(size_seen[i], kt::kFilledSize);
    }
    EXPECT_EQ(linuxif_get_i_count(got[0]), kThreads);
    for (int i = 0; i < kThreads; i++)
        linuxif_iput_real(got[i]);
    EXPECT_EQ(fs.clears.load(), 1);
}

// Lookups and last releases of a few numbers interleave: a lookup that meets
// an inode being evicted waits for it and makes a new one.
TEST_F(InodeRace, LookupsRaceEvictions)
{
    constexpr int kRounds = 300;
    kt::Desc owners[2] = {{1}, {2}};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; r++) {
                kt::Desc *d = &owners[(i + r) % 2];
                linuxif_inode *ip = linuxif_iget(sb, static_cast<uint64_t>(r % 3), d);
                if (ip == nullptr || linuxif_get_i_size(ip) != kt::kFilledSize ||
                    linuxif_get_inode_generic_ip(ip) != d) {
                    bad++;
                } else {
                    linuxif_inode *more = linuxif_igrab(ip);
                    if (more != ip)
                        bad++;
                    else
                        linuxif_iput_real(more);
                }
                linuxif_iput_real(ip);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(fs.sets.load(), fs.fills.load());
    EXPECT_EQ(fs.clears.load(), fs.sets.load());
}

// Flushes and a truncate of one inode at once: each dirty page is written
// exactly once, and no page is dropped while it is being written.
TEST_F(InodeRace, ConcurrentFlushesWriteEachPageOnce)
{
    constexpr int kPages = 64;
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 5, &d);
    ASSERT_NE(ip, nullptr);
    for (int i = 0; i < kPages; i++)
        ASSERT_EQ(linuxif_test_page_add(ip, static_cast<uint64_t>(i), 1), 0);
    std::atomic<int> go{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            while (go.load() == 0)
                sched_yield();
            if (i == 3) {
                linuxif_truncate_pages_cond(ip);
                return;
            }
            if (linuxif_flush_inode_pages(ip) != 0)
                errors++;
        });
    }
    go = 1;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    std::vector<uint64_t> written = fs.written;
    std::sort(written.begin(), written.end());
    ASSERT_EQ(written.size(), static_cast<size_t>(kPages));
    for (int i = 0; i < kPages; i++)
        EXPECT_EQ(written[static_cast<size_t>(i)], static_cast<uint64_t>(i));
    int dirty = -1;
    linuxif_test_page_count(ip, &dirty);
    EXPECT_EQ(dirty, 0);
    linuxif_truncate_pages_cond(ip);
    EXPECT_EQ(linuxif_inode_mapped(ip), 0);
    linuxif_iput_real(ip);
}

} // namespace
