// Deadlines, timers, interruption-safe sleeps, the software monotonic clock
// under an injected wall clock, and the progress file.
#include <gtest/gtest.h>
#include <signal.h>
#include <cstdarg>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fake_env.h"
#include "libutil/zrthread.h"

namespace {
// A file that cannot be opened also gives an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(SetTimespec, DeadlinesAreNormalised)
{
    FakeEnv env;
    // Worked through for the sixth row: 6 * 999999999 ns is 5999999994 ns, and with 999999000 ns
    // of the current second that makes 6999998994 ns, or 6 s and 999998994 ns.
    struct Case {
        uint64_t usec;      // time of day, microseconds part
        long incr;
        int retries;
        time_t dsec;        // expected seconds after 1000
        long nsec;
    } cases[] = {
        {0, 200000000, 3, 0, 600000000},         // now + 0.6 s
        {0, 200000000, 1, 0, 200000000},         // 0 and 1 do not multiply
        {0, 200000000, 0, 0, 200000000},
        {500000, 200000000, 7, 1, 500000000},    // beyond 6 retries: now + 1 s
        {900000, 300000000, 2, 1, 500000000},    // carry into the seconds
        {999999, 999999999, 6, 6, 999998994},    // increment of several seconds
        {100000, 2500000000, 1, 2, 600000000},
    };
    for (const auto &c : cases) {
        FakeEnv::set_time(1000, c.usec);
        struct timespec ts;
        set_timespec(&ts, c.incr, c.retries);
        EXPECT_EQ(ts.tv_sec, 1000 + c.dsec) << c.incr << " x" << c.retries;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.incr << " x" << c.retries;
        // Timed waits refuse a nanoseconds part of a full second or more, so the carry matters for
        // every row.
        EXPECT_LT(ts.tv_nsec, 1000000000);
    }
}

TEST(Timers, SimpleAndCallerHeld)
{
    FakeEnv env;
    FakeEnv::set_time(50, 0);
    start_timer();
    // Two timers start at 50 s: the shared one behind start_timer and this one, held by the
    // caller.
    struct timeval mine;
    get_start_timer(&mine);
    FakeEnv::advance_usec(1500000);
    double t = 0;
    get_elapsed_time(&t);
    EXPECT_DOUBLE_EQ(t, 1.5);
    // Stops the shared timer at 1.5 s. The next 0.25 s therefore shows only in the caller's timer,
    // which is measured up to now.
    end_timer();
    FakeEnv::advance_usec(250000);
    get_timer(&t);
    EXPECT_DOUBLE_EQ(t, 1.5);
    get_end_timer(&mine, &t);
    EXPECT_DOUBLE_EQ(t, 1.75);
    // 50 s + 1.5 s + 0.25 s, once in microseconds and below in milliseconds.
    EXPECT_EQ(MicroTime(), 51750000u);
    EXPECT_EQ(monotime(), 51750u);
    EXPECT_EQ(monotime_cmp(1, 2), -1);
    EXPECT_EQ(monotime_cmp(2, 2), 0);
    EXPECT_EQ(monotime_cmp(3, 2), 1);
}

namespace {
// Does nothing, but has to be installed: by default SIGUSR1 ends the process, and an ignored
// signal would not interrupt a sleep.
void on_usr1(int) {}
} // namespace

TEST(Msleep, ResumesAfterSignal)
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread poker([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Aimed at the sleeping thread; a signal sent to the whole process could be delivered to
        // the poker instead.
        pthread_kill(self, SIGUSR1);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Msleep(150000), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    poker.join();
    // A sleep that gave up at the signal would last about 30 ms, not 150.
    EXPECT_GE(took, std::chrono::milliseconds(149));

    std::thread poker2([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(self, SIGUSR1);
    });
    t0 = std::chrono::steady_clock::now();
    // Takes milliseconds, whereas Msleep above takes microseconds.
    EXPECT_EQ(mono_msleep(80), 0);
    took = std::chrono::steady_clock::now() - t0;
    poker2.join();
    EXPECT_GE(took, std::chrono::milliseconds(79));
}

// ---- Software monotonic clock ----

namespace {
// Collects the clock's messages. Shared by the tests below, so each clears it before it starts.
std::vector<std::string> g_errors;
void err_log(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_errors.push_back(buf);
}
const mono_handler_param_t kParam = {err_log, nullptr};
} // namespace

TEST(MonoClock, WallClockJumpsAreReportedAndTicksKeepRising)
{
    FakeEnv env;
    g_errors.clear();
    FakeEnv::set_time(5000);
    mono_init();
    monotime_t s0 = GetMonoStamp();
    EXPECT_TRUE(MonoIsValid(s0));
    // Each 100 ms step is worth one tick.
    for (int i = 0; i < 10; i++) {
        FakeEnv::advance_usec(100000);
        mono_tick(&kParam);
    }
    EXPECT_EQ(mono_ticks.load(), 10u);

    // The wall clock moves by -9.9 s in all, and that net change is what the message gives. The
    // jump still counts as one tick, from 10 to 11.
    FakeEnv::advance_usec(-10000000 + 100000);  // wall clock set back by 10 s
    mono_tick(&kParam);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "clock jumped backward 9.9s");
    EXPECT_EQ(mono_ticks.load(), 11u);
    for (int i = 0; i < 5; i++) {
        FakeEnv::advance_usec(100000);
        mono_tick(&kParam);
        EXPECT_EQ(mono_ticks.load(), 12u + i);
    }
    EXPECT_EQ(g_errors.size(), 1u);

    // The message leaves out the 0.1 s a tick normally takes: 60 - 0.1 = 59.9. Ticks rise by one,
    // from 16 to 17, not by 600.
    FakeEnv::advance_usec(60000000);  // and forward by a minute
    mono_tick(&kParam);
    ASSERT_EQ(g_errors.size(), 2u);
    EXPECT_EQ(g_errors[1], "clock jumped forward 59.9s");
    EXPECT_EQ(mono_ticks.load(), 17u);
    // Taken as time that really passed: 30 ticks of 100 ms bring 17 to 47.
    FakeEnv::advance_usec(3000000);  // exactly 3 s is no jump
    mono_tick(&kParam);
    EXPECT_EQ(g_errors.size(), 2u);
    EXPECT_EQ(mono_ticks.load(), 47u);

    EXPECT_EQ(GetMonoElapsed(s0), 47u * 100000u);
    monotime_t s1 = GetMonoStamp();
    EXPECT_EQ(MonoCmp(s0, s1), -1);
    EXPECT_EQ(MonoCmp(s1, s0), 1);
    EXPECT_EQ(MonoCmp(s1, s1), 0);
    // An invalid stamp counts as 2^32 ticks of 100000 us, so its age looks very long rather than
    // zero.
    EXPECT_EQ(GetMonoElapsed(InvalidMono()), 429496729600000ull);
    EXPECT_FALSE(MonoIsValid(InvalidMono()));
    static_assert(sizeof(monotime_t) == 8);
}

TEST(MonoClock, ExactBackwardJumpOfTenSeconds)
{
    FakeEnv env;
    g_errors.clear();
    FakeEnv::set_time(7000);
    mono_init();
    FakeEnv::advance_usec(-10000000);
    mono_tick(&kParam);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "clock jumped backward 10.0s");
    // The count starts afresh with mono_init, whatever an earlier test left, and the jump adds its
    // one tick.
    EXPECT_EQ(mono_ticks.load(), 1u);
}

// ---- Progress file ----

TEST(ProgressFile, RewritesWholeFile)
{
    FakeEnv env;
    TempDir dir;
    std::string f = dir / "progress";
    util_track_ctx_t *t = UtilTrackInit(f.c_str());
    ASSERT_NE(t, nullptr);
    const std::string pid = "Pid: " + std::to_string(getpid()) + "\n";
    // The long name comes first so that the shorter one below would leave a tail of it behind if
    // the file were not cut.
    UtilTrackPhase(t, "Scanning a very long phase name");
    EXPECT_EQ(slurp(f), pid + "Phase: Scanning a very long phase name\n");
    UtilTrackPhase(t, "Scan");
    // The value stays a whole number and the decimals only place the point: with 2, 5 prints as
    // 0.05 and 12345 as 123.45.
    UtilTrackProgressDecimals(t, 2);
    UtilTrackProgress(t, 5);
    EXPECT_EQ(slurp(f), pid + "Phase: Scan\nProgress: 0.05\n");
    UtilTrackProgress(t, 12345);
    EXPECT_EQ(slurp(f), pid + "Phase: Scan\nProgress: 123.45\n");
    UtilTrackProgressDecimals(t, 0);
    UtilTrackProgress(t, 7);
    EXPECT_EQ(slurp(f), pid + "Phase: Scan\nProgress: 7\n");

    // Heart beats rewrite at most once per limit.
    FakeEnv::set_time(100);
    UtilTrackHeartBeatLimit(t, 10);
    UtilTrackHeartBeatPulse(t);
    // A heart beat writes the same text again, so foreign text in the file is what shows whether a
    // rewrite took place.
    std::ofstream(f) << "scribbled";
    // 5 s after the pulse at 100 is under the limit of 10; the pulse at 110 just reaches it.
    FakeEnv::set_time(105);
    UtilTrackHeartBeatPulse(t);
    EXPECT_EQ(slurp(f), "scribbled");
    FakeEnv::set_time(110);
    UtilTrackHeartBeatPulse(t);
    EXPECT_EQ(slurp(f), pid + "Phase: Scan\nProgress: 7\n");
    std::ofstream(f) << "scribbled";
    // Earlier than the last rewrite at 110. Were the limit simply counted from there, the file
    // would stay stale until 120.
    FakeEnv::set_time(50);  // clock went back
    UtilTrackHeartBeatPulse(t);
    EXPECT_EQ(slurp(f), pid + "Phase: Scan\nProgress: 7\n");

    UtilTrackSuccess(t);
    EXPECT_EQ(slurp(f), pid + "Phase: Complete\nProgress: 7\nStatus: Success\n");

    util_track_ctx_t *u = UtilTrackInit(f.c_str());
    ASSERT_NE(u, nullptr);
    // Init leaves the file empty; even the Pid line comes only with the first update.
    EXPECT_EQ(slurp(f), "");
    UtilTrackFailure(u, "disk gone");
    // No phase or progress was set on this tracker, so those lines are left out.
    EXPECT_EQ(slurp(f), pid + "Status: disk gone\n");
    EXPECT_EQ(UtilTrackInit((dir.path + "/no/such/dir/p").c_str()), nullptr);
}
