// The HA monitor through the control device, on a clock the test moves:
// warning and reset ticks for each interval, suspend and resume, requested
// resets (reset on close, self-reset) with their message and wait, the
// interval rules, several processes, the tick spacing, and waiting for a
// message.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include "client/misclib/zrhamon.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/client/ctl_fixture.h"
#include "tests/support/wait_until.h"

namespace {

const char kWarn[] = "SMITH possibly imminent, monitored process within one second of timer expiration";

template <typename T> T under_lock(T (*read)())
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    T v = read();
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return v;
}
int64_t hamon_clock() { return under_lock<int64_t>([] { return HAmon_clock; }); }
bool message_ready() { return under_lock<bool>([] { return HAmon_log_avail != 0; }); }
std::string message() { return under_lock<std::string>([] { return std::string(HAmon_log); }); }
int registered() { return under_lock<int>([] { return HAmon_list.h_first != nullptr ? 1 : 0; }); }

std::string pid_msg(int64_t pid, const char *fs, const char *text)
{
    return "PID " + std::to_string(pid) + ": FS \"" + fs + "\": " + text;
}

// Layer time when a requested reset began, for the reset hook's report.
std::atomic<uint64_t> g_reset_from{0};
void report_reset(const char *)
{
    fprintf(stderr, "RESET at tick %lld after %llu us: %s\n", static_cast<long long>(HAmon_clock),
            static_cast<unsigned long long>(linuxif_monotonic_us() - g_reset_from.load()), HAmon_log);
}

class HaMonitor : public kt::CtlDevice {
protected:
    char fsname[256] = "qvfs1";

    void SetUp() override
    {
        kt::CtlDevice::SetUp();
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }
    void TearDown() override
    {
        linuxif_test_set_tgid(linuxif_current(), getpid());
        kt::CtlDevice::TearDown();
    }
    // One tick: half a second, and the check that ran on it.
    static void tick()
    {
        int64_t next = hamon_clock() + 1;
        linuxif_test_clock_advance(HAMON_TICK_USECS);
        ASSERT_TRUE(wait_until([next] { return hamon_clock() >= next; }, kWaitBound, "the monitor's check"));
    }
    static void ticks_to(int64_t n)
    {
        while (hamon_clock() < n)
            tick();
    }
    void as_process(int32_t pid) { linuxif_test_set_tgid(linuxif_current(), pid); }
};

class HaMonitorDeathTest : public HaMonitor {};

// A process that stops checking in is warned on tick 2(I-1)+1 and reset on
// tick 2I+1 after its last check-in, I being the interval.
TEST_F(HaMonitorDeathTest, MissedCheckInWarnsThenResets)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int32_t interval : {5, 3}) {
        const int warn = 2 * (interval - 1) + 1;
        const int reset = 2 * interval + 1;
        // The child is a process of its own: its id is not this one's.
        const std::string want = "warned at tick " + std::to_string(warn) + ": PID [0-9]+: FS \"qvfs1\": " + kWarn +
                                 "\nalive at tick " + std::to_string(reset - 1) + "\n.*RESET at tick " +
                                 std::to_string(reset);
        EXPECT_EXIT(
            {
                linuxif_test_set_reset_hook(report_reset);
                int32_t v = interval;
                if (ctl(MON_SMITH_INTERVAL, &v) != 0 || ctl(MON_UPDATE, fsname) != 0)
                    _exit(3);
                for (int k = 1; k < warn; k++) {
                    tick();
                    if (message_ready())
                        _exit(4);
                }
                tick();
                if (!wait_until(message_ready))
                    _exit(5);
                fprintf(stderr, "warned at tick %d: %s\n", warn, message().c_str());
                ticks_to(reset - 1);
                fprintf(stderr, "alive at tick %d\n", reset - 1);
                linuxif_test_clock_advance(HAMON_TICK_USECS);
                (void)wait_until([] { return false; }, kWaitBound, "the reset");
                _exit(6);
            },
            ::testing::ExitedWithCode(LINUXIF_RESET_EXIT), want)
            << "interval " << interval;
    }
}

// Suspended, the monitor keeps ticking but neither warns nor resets; after
// resume the next tick resets.
TEST_F(HaMonitorDeathTest, SuspendWithholdsTheResetUntilResume)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            linuxif_test_set_reset_hook(report_reset);
            if (ctl(MON_SUSPEND) != 0 || ctl(MON_UPDATE, fsname) != 0)
                _exit(3);
            ticks_to(15);
            if (message_ready())
                _exit(4);
            fprintf(stderr, "silent through tick 15\n");
            if (ctl(MON_RESUME) != 0)
                _exit(5);
            linuxif_test_clock_advance(HAMON_TICK_USECS);
            (void)wait_until([] { return false; }, kWaitBound, "the reset");
            _exit(6);
        },
        ::testing::ExitedWithCode(LINUXIF_RESET_EXIT), "silent through tick 15\n.*RESET at tick 16");
}

// Requested resets publish their message, give a reader one second, and
// reset.
TEST_F(HaMonitorDeathTest, RequestedResetsAnnounceThemselves)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        uint32_t first;         // before the request
        uint32_t request;       // 0: close the descriptor
        const char *fs;
        const char *text;
    } cases[] = {
        {"close while registered with reset on close", MON_DEATH, 0, "qvfs1",
         "SMITH possibly imminent due to unclean shutdown of shared file system"},
        {"check-in keeps reset on close", MON_DEATH, MON_UPDATE, "qvfs1",
         "SMITH possibly imminent due to unclean shutdown of shared file system"},
        {"self-reset", MON_UPDATE, MON_SMITH, "None", "invoking self-smith"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                // Sleeps end at once, moving the clock by their length.
                linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
                linuxif_test_set_reset_hook(report_reset);
                as_process(4242);
                if (ctl(c.first, fsname) != 0)
                    _exit(3);
                if (c.request == MON_UPDATE && ctl(MON_UPDATE, fsname) != 0)
                    _exit(4);
                g_reset_from = linuxif_monotonic_us();
                if (c.request == MON_SMITH)
                    (void)ctl(MON_SMITH);
                (void)linuxif_ctldev_close(fd);
                _exit(5);
            },
            ::testing::ExitedWithCode(LINUXIF_RESET_EXIT),
            "after 1000000 us: " + pid_msg(4242, c.fs, c.text))
            << c.name;
    }
}

TEST_F(HaMonitor, ClearedResetOnCloseOnlyUnregisters)
{
    ASSERT_EQ(ctl(MON_DEATH, fsname), 0);
    ASSERT_EQ(ctl(MON_SMITH_CLR_SOC), 0);
    ASSERT_EQ(linuxif_ctldev_close(fd), 0);
    fd = -1;
    EXPECT_EQ(registered(), 0);
    EXPECT_FALSE(message_ready());
    EXPECT_EQ(HAmon_check_scheduled, 0);
    // Stop, clear and check-in by id of a process that is not registered
    // succeed and change nothing.
    fd = linuxif_ctldev_open();
    int32_t nobody = 77777;
    EXPECT_EQ(ctl(MON_STOPPROC), 0);
    EXPECT_EQ(ctl(MON_SMITH_CLR_SOC), 0);
    EXPECT_EQ(ctl(MON_UPDATE_BY_PID, &nobody), 0);
    EXPECT_EQ(registered(), 0);
    // Self-reset while suspended does nothing.
    EXPECT_EQ(ctl(MON_SUSPEND), 0);
    EXPECT_EQ(ctl(MON_SMITH), 0);
    EXPECT_FALSE(message_ready());
    EXPECT_EQ(ctl(MON_RESUME), 0);
}

TEST_F(HaMonitor, IntervalRules)
{
    const struct {
        const char *name;
        bool registered;
        int32_t value;
        int result;
        int32_t after;          // the interval afterwards
    } cases[] = {
        {"read at load", false, 0, 0, 5},
        {"below the range", false, 2, -LINUXIF_EINVAL, 5},
        {"above the range", false, 1001, -LINUXIF_EINVAL, 5},
        {"negative", false, -4, -LINUXIF_EINVAL, 5},
        {"lowest", false, 3, 0, 3},
        {"highest", false, 1000, 0, 1000},
        {"while a process is registered", true, 10, -LINUXIF_EBUSY, 1000},
    };
    for (const auto &c : cases) {
        if (c.registered) {
            ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
        }
        int32_t v = c.value;
        EXPECT_EQ(ctl(MON_SMITH_INTERVAL, &v), c.result) << c.name;
        int32_t now = 0;
        ASSERT_EQ(ctl(MON_SMITH_INTERVAL, &now), 0);
        EXPECT_EQ(now, c.after) << c.name;
        if (c.registered) {
            ASSERT_EQ(ctl(MON_STOPPROC), 0);
        }
    }
}

// Two processes in the warning window: the message names the later one in
// registration order. A check-in on another's behalf moves its deadline.
TEST_F(HaMonitor, SeveralProcesses)
{
    char fs2[256] = "qvfs2";
    as_process(4101);
    ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
    as_process(4102);
    ASSERT_EQ(ctl(MON_UPDATE, fs2), 0);
    ticks_to(9);
    ASSERT_TRUE(wait_until(message_ready));
    EXPECT_EQ(message(), pid_msg(4102, "qvfs2", kWarn));

    // A third process checks in for 4102 and 4101 checks in itself: nobody
    // is left in the window.
    as_process(4103);
    int32_t other = 4102;
    ASSERT_EQ(ctl(MON_UPDATE_BY_PID, &other), 0);
    as_process(4101);
    ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
    uint8_t buf[HAMON_LOG_LEN];
    ASSERT_EQ(ctl(MON_GETLOG, buf), 0);     // takes the warning
    ticks_to(17);
    EXPECT_FALSE(message_ready());
    for (int32_t pid : {4101, 4102}) {
        as_process(pid);
        ASSERT_EQ(ctl(MON_STOPPROC), 0);
    }
    EXPECT_EQ(registered(), 0);
}

// Ticks come every half second; a late one is followed by a shorter wait so
// that two take a second, unless it was more than a second late. The last
// removal cancels the timer, and the next registration starts afresh.
TEST_F(HaMonitor, TickSpacing)
{
    const struct {
        uint64_t late_by;
        uint64_t next_in;
    } cases[] = {
        {0, 500000},
        {200000, 300000},
        {499500, 500000},       // less than a millisecond left: a full wait
        {1000000, 500000},      // an anomaly
    };
    for (const auto &c : cases) {
        ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
        EXPECT_EQ(HAmon_timer.ha_timer.t_expires, linuxif_monotonic_us() + 500000);
        int64_t next = hamon_clock() + 1;
        linuxif_test_clock_advance(500000 + c.late_by);
        ASSERT_TRUE(wait_until([next] { return hamon_clock() >= next; }));
        EXPECT_EQ(HAmon_timer.ha_timer.t_expires, linuxif_monotonic_us() + c.next_in) << c.late_by;
        ASSERT_EQ(ctl(MON_STOPPROC), 0);
        EXPECT_EQ(HAmon_check_scheduled, 0);
        EXPECT_EQ(HAmon_timer.ha_timer.t_pending, 0) << c.late_by;
        linuxif_test_clock_advance(700000);
    }
}

// A reader waits for the next message and gets all 2048 bytes; a signal
// ends the wait.
TEST_F(HaMonitor, GetLogWaitsForAMessage)
{
    uint8_t buf[HAMON_LOG_LEN];
    memset(buf, 0xAA, sizeof buf);
    std::atomic<int> got{1};
    std::thread reader([&] {
        linuxif_test_set_fsuid(linuxif_current(), 0);
        got = ctl(MON_GETLOG, buf);
    });
    ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
    ticks_to(9);
    reader.join();
    ASSERT_EQ(got.load(), 0);
    std::string want = pid_msg(getpid(), "qvfs1", kWarn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), want);
    for (size_t i = want.size(); i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_FALSE(message_ready());
    ASSERT_EQ(ctl(MON_STOPPROC), 0);

    std::atomic<linuxif_task *> task{nullptr};
    std::thread waiter([&] {
        linuxif_test_set_fsuid(linuxif_current(), 0);
        task = linuxif_current();
        got = ctl(MON_GETLOG, buf);
    });
    ASSERT_TRUE(wait_until([&] { return task.load() != nullptr && linuxif_waitqueue_active(&FsList.fi_hamonlogavail); }));
    linuxif_test_raise_signal(task.load());
    waiter.join();
    EXPECT_EQ(got.load(), -LINUXIF_EINTR);
    // A bad buffer: the message is taken, the copy fails.
    ASSERT_EQ(ctl(MON_UPDATE, fsname), 0);
    ticks_to(hamon_clock() + 9);
    ASSERT_TRUE(wait_until(message_ready));
    EXPECT_EQ(ctl(MON_GETLOG, nullptr), -LINUXIF_EFAULT);
    ASSERT_EQ(ctl(MON_STOPPROC), 0);
}

} // namespace
