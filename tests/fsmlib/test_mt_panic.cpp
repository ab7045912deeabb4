// Panic of a multithreaded server, run in child processes: exit status, the
// texts on the log, the system's RAS channel, one panic per process, the
// bounded wait for the journal (on the clock seam, so no real seconds pass)
// and the killer thread that ends a process whose abort hangs.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fsmlib/proginit.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "tests/support/wait_until.h"

namespace {

// ---- Child side: everything is written straight to stderr ----

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        (void)!write(2, buf, (size_t)std::min(n, (int)sizeof buf - 1));
}

std::mutex g_mu;
std::condition_variable g_cv;
int g_panic_lines = 0;   // "PANIC: qvsrv" lines written
bool g_wait_line = false;

void writer(int level, const char *text)
{
    out("W%d %s", level, text);
    std::lock_guard<std::mutex> l(g_mu);
    if (strncmp(text, "PANIC: qvsrv", 12) == 0)
        g_panic_lines++;
    if (strstr(text, "for journal to flush") != nullptr)
        g_wait_line = true;
    g_cv.notify_all();
}

ZrError_t ras(const char *event, const char *detail, uint32_t, uint32_t)
{
    out("RAS %s|%s", event, detail);
    return ZR_OK;
}

// The seam's clock moves 10 ms on every reading, so a 3-second wait ends
// after a few hundred readings.
std::atomic<uint64_t> g_now{1700000000ull * 1000000ull};
void tick_gettimeofday(struct timeval *tv)
{
    uint64_t n = g_now.fetch_add(10000);
    tv->tv_sec = (time_t)(n / 1000000u);
    tv->tv_usec = (suseconds_t)(n % 1000000u);
}
uint64_t tick_monotonic(void) { return g_now.load(); }

// Sleeps are reported, not slept. The panicking thread's sleep (inside the
// abort) hangs, as a core dump that never finishes would; the killer's first
// sleep can be made to last until the abort has begun.
pthread_t g_main;
bool g_killer_waits_for_abort = false;
// Set once the panicking thread has reported its sleep inside the abort: the
// killer waits for the report itself, not for FSM_Abort, or it could kill the
// process before the report is written.
std::atomic<bool> g_abort_reported{false};
void report_sleep(uint64_t usec)
{
    bool main_thread = pthread_equal(pthread_self(), g_main);
    out("SLEEP %llu %s\n", (unsigned long long)usec, main_thread ? "abort" : "killer");
    if (main_thread) {
        g_abort_reported.store(true);
        for (;;)
            pause();
    }
    if (g_killer_waits_for_abort && usec == (uint64_t)KILLER_GRACE_SECS * 1000000u &&
        !wait_until([] { return g_abort_reported.load(); }))
        out("NO ABORT REPORT\n");
}

const char *g_core_wait = nullptr;
const char *env_get(const char *name)
{
    if (strcmp(name, "COREWAITTIMEOUT") == 0)
        return g_core_wait;
    return nullptr;
}

// Installed for the child's whole life.
const zr_env_ops_t g_ops = {.gettimeofday_fn = tick_gettimeofday,
                            .monotonic_usec_fn = tick_monotonic,
                            .getenv_fn = env_get,
                            .sleep_usec_fn = report_sleep};

void child_setup()
{
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
    g_main = pthread_self();
    ZrEnvInstall(&g_ops);
    set_caller_name("qvsrv");
    WriteLog = writer;
    RasFn = ras;
}

// ---- Parent side ----

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// A race report in the child does not change how it ends; its text does.
bool race_free(const std::string &s) { return s.find("ThreadSanitizer") == std::string::npos; }

int count_prefix(const std::string &s, const std::string &prefix)
{
    int n = 0;
    for (const auto &l : lines(s))
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// The lines that begin with one of the markers, in order, each cut to the marker.
std::vector<std::string> events(const std::string &s, const std::vector<std::string> &markers)
{
    std::vector<std::string> v;
    for (const auto &l : lines(s))
        for (const auto &m : markers)
            if (l.rfind(m, 0) == 0)
                v.push_back(m);
    return v;
}

const std::string kPanicLine = "W4 PANIC: qvsrv ASSERT failed \"x > 0\" file srv.c, line 42";

} // namespace

TEST(MthreadPanicDeathTest, WithoutHooksItLogsReportsAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        bool ras_fn;
        const char *fs;
        const char *ras_text;  // a line that must appear
    } cases[] = {
        {"RAS handler", true, "none", "RAS KX_EVT_TASK_DIED|qvsrv[PID="},
        {"RAS handler with file system", true, "qvfs1", "RAS KX_EVT_TASK_DIED|qvsrv[PID="},
        {"RAS on stderr", false, "none", "PANIC: qvsrv ASSERT failed \"x > 0\" file srv.c, line 42"},
    };
    for (const auto &tc : cases) {
        auto body = [&] {
            child_setup();
            if (!tc.ras_fn)
                RasFn = nullptr;
            strcpy(FsName, tc.fs);
            MthreadPanic("ASSERT failed ", "x > 0", 0, "srv.c", 42);
        };
        std::string fs_part = strcmp(tc.fs, "none") == 0 ? "" : std::string("fs '") + tc.fs + "': ";
        EXPECT_EXIT(body(), testing::ExitedWithCode(1), testing::Truly([&](const std::string &s) {
                        bool ok = count_prefix(s, kPanicLine) == 1 && count_prefix(s, tc.ras_text) == 1;
                        if (tc.ras_fn)
                            ok = ok && s.find("]: " + fs_part + "PANIC: qvsrv ASSERT failed \"x > 0\" file srv.c, "
                                                                "line 42") != std::string::npos;
                        // Without the server's hooks nothing waits for a journal.
                        return ok && race_free(s) && s.find("journal") == std::string::npos &&
                               s.find("aborting threads") == std::string::npos;
                    }))
            << tc.name;
    }
}

TEST(MthreadPanicDeathTest, CoreRequestedEndsByTheSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        child_setup();
        MthreadPanic("", "no core", 1, "srv.c", 7);
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGILL), "W4 PANIC: qvsrv \"no core\" file srv.c, line 7");
}

namespace {

void on_shutdown() { out("SHUTDOWN\n"); }
void on_stop_ha() { out("STOPHA\n"); }
void on_close_log() { out("CLOSELOG %llu\n", (unsigned long long)(MicroTime() - Panicked_time)); }

// The flusher acts once the panic has said it waits.
void flusher()
{
    {
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait(l, [] { return g_wait_line; });
    }
    thread_mutex_lock(&Panic_lock);
    Panic_flushed = 1;
    thread_cond_signal(&Panic_wait);
    thread_mutex_unlock(&Panic_lock);
}

uint64_t closelog_elapsed(const std::string &s)
{
    for (const auto &l : lines(s))
        if (l.rfind("CLOSELOG ", 0) == 0)
            return std::stoull(l.substr(9));
    return ~0ull;
}
} // namespace

TEST(MthreadPanicDeathTest, JournalWaitIsBoundedAndHooksRunInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> markers = {"W4 PANIC: qvsrv", "SHUTDOWN", "RAS", "W4 PANIC: wait 3 secs",
                                              "W4 PANIC: aborting", "W4 PANIC: Calling stop HA", "STOPHA",
                                              "CLOSELOG"};
    const struct {
        const char *name;
        int init;
        bool shutdown;
        int flush;
        std::vector<std::string> order;
        bool full_wait;  // the seam's clock passes the 3 seconds
    } cases[] = {
        {"journal never flushes", 1, true, 0, markers, true},
        {"journal flushes", 1, true, 1, markers, false},
        {"no journal to wait for", 1, false, 0,
         {"W4 PANIC: qvsrv", "RAS", "W4 PANIC: aborting", "W4 PANIC: Calling stop HA", "STOPHA", "CLOSELOG"},
         false},
        {"hooks not ready", 0, true, 0,
         {"W4 PANIC: qvsrv", "SHUTDOWN", "RAS", "W4 PANIC: Calling stop HA", "STOPHA", "CLOSELOG"}, false},
    };
    for (const auto &tc : cases) {
        auto body = [&] {
            child_setup();
            Panicked_init = tc.init;
            shutdown_func = tc.shutdown ? on_shutdown : nullptr;
            panicStopHAMonitoring_func = on_stop_ha;
            ShutDownLog = on_close_log;
            if (tc.flush)
                std::thread(flusher).detach();
            MthreadPanic("ASSERT failed ", "x > 0", 0, "srv.c", 42);
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(1), testing::Truly([&](const std::string &s) {
                        uint64_t waited = closelog_elapsed(s);
                        bool in_time = tc.full_wait ? waited >= 3000000u && waited < 4000000u : waited < 3000000u;
                        return events(s, markers) == tc.order && in_time && race_free(s);
                    }))
            << tc.name;
    }
}

namespace {
// Holds the first panic in its journal flush until the second thread has
// written its own PANIC line.
void shutdown_after_both_lines()
{
    {
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait_for(l, std::chrono::seconds(30), [] { return g_panic_lines >= 2; });
    }
    out("SHUTDOWN\n");
}

void panic_thread(const char *name) { MthreadPanic("", name, 0, "srv.c", 1); }
} // namespace

TEST(MthreadPanicDeathTest, TwoThreadsPanicOnlyOneEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int init : {1, 0}) {
        auto body = [&] {
            child_setup();
            Panicked_init = init;
            shutdown_func = shutdown_after_both_lines;
            std::thread a(panic_thread, "t1"), b(panic_thread, "t2");
            a.join();
            b.join();
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(1), testing::Truly([&](const std::string &s) {
                        return race_free(s) && count_prefix(s, "W4 PANIC: qvsrv \"t1\"") == 1 &&
                               count_prefix(s, "W4 PANIC: qvsrv \"t2\"") == 1 && count_prefix(s, "SHUTDOWN") == 1 &&
                               count_prefix(s, "RAS KX_EVT_TASK_DIED") == 1 &&
                               count_prefix(s, "W4 PANIC: aborting") == init;
                    }))
            << "Panicked_init " << init;
    }
}

namespace {
void hang_forever()
{
    out("SHUTDOWN\n");
    for (;;)
        pause();
}
} // namespace

TEST(MthreadPanicDeathTest, KillerEndsAHungPanic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        bool abort_hangs;       // else the journal flush hangs before the abort
        const char *core_wait;  // COREWAITTIMEOUT
        std::vector<std::string> killer_sleeps;
    } cases[] = {
        {"flush hangs", false, nullptr, {"SLEEP 5000000 killer"}},
        {"core dump hangs", true, nullptr, {"SLEEP 5000000 killer", "SLEEP 120000000 killer"}},
        {"core dump hangs, wait from environment", true, "30", {"SLEEP 5000000 killer", "SLEEP 30000000 killer"}},
    };
    for (const auto &tc : cases) {
        auto body = [&] {
            child_setup();
            g_core_wait = tc.core_wait;
            g_killer_waits_for_abort = tc.abort_hangs;
            qvfs_thread_init();
            if (Killer_thread_init(&Thread_create_attr) != 0 || Killer_thread_init(&Thread_create_attr) != 0)
                _exit(3);
            Panicked_init = 1;
            if (tc.abort_hangs) {
                // The core signal stays pending, as if the dump never finished.
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGILL);
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            } else {
                shutdown_func = hang_forever;
            }
            MthreadPanic("", "hung", tc.abort_hangs ? 1 : 0, "srv.c", 9);
        };
        EXPECT_EXIT(body(), testing::KilledBySignal(SIGKILL), testing::Truly([&](const std::string &s) {
                        std::vector<std::string> sleeps;
                        for (const auto &l : lines(s))
                            if (l.rfind("SLEEP", 0) == 0 && l.find("killer") != std::string::npos)
                                sleeps.push_back(l);
                        bool abort_reached = count_prefix(s, "SLEEP 4000000 abort") == 1;
                        return sleeps == tc.killer_sleeps && abort_reached == tc.abort_hangs && race_free(s);
                    }))
            << tc.name;
    }
}
