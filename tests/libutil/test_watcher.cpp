// The restarting watcher: its core-dump rule, restarts after a daemon dies,
// giving up after quick core dumps, signal forwarding and the SIGTERM
// shut-down, each in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include "fake_env.h"
#include "libutil/zrthread.h"
#include "tests/support/wait_until.h"

TEST(WatcherCoreRule, FiveQuickCoresGiveUp)
{
    struct Case {
        const char *what;
        std::vector<int> minutes;
        int give_up_at;  // index of the dump that gives up, -1 none
    } cases[] = {
        {"every 10 minutes", {0, 10, 20, 30, 40}, 4},
        {"every 61 minutes", {0, 61, 122, 183, 244, 305, 366}, -1},
        {"gap resets", {0, 10, 20, 30, 91, 100, 110, 120, 130}, 8},
        {"clock back resets", {100, 110, 120, 130, 5}, -1},
    };
    for (const auto &c : cases) {
        int cores = 0;
        time_t last = 0;
        const time_t base = 1700000000;
        for (size_t i = 0; i < c.minutes.size(); i++) {
            int gave_up = watcher_core_rule(&cores, &last, base + c.minutes[i] * 60);
            EXPECT_EQ(gave_up, (int)i == c.give_up_at ? 1 : 0) << c.what << " dump " << i;
            if (gave_up)
                break;
        }
    }
    int cores = 0;
    time_t last = 0;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(watcher_core_rule(&cores, &last, 3600 * 10 + i * 3599), 0);
    EXPECT_EQ(watcher_core_rule(&cores, &last, 3600 * 10 + 4 * 3599), 1);
}

namespace {

std::string g_dir;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void append(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::app) << text; }

int count_lines(const std::string &path)
{
    int n = 0;
    std::istringstream is(slurp(path));
    for (std::string l; std::getline(is, l);)
        n++;
    return n;
}

volatile sig_atomic_t g_got = 0;
void on_signal(int sig) { g_got = sig; }

// The watched daemon: the first run fails with status 2; the second run
// records its argument, waits for a signal and ends as the signal says.
int daemon_main(int argc, char **argv)
{
    append(g_dir + "/runs", "run\n");
    if (count_lines(g_dir + "/runs") == 1)
        return 2;
    append(g_dir + "/args", std::string(argv[0]) + " " + (argc > 1 ? argv[1] : "") + "\n");
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    append(g_dir + "/ready", std::to_string(getpid()) + " " + std::to_string(WatcherPid) + "\n");
    while (g_got == 0)
        sigsuspend(&old);
    append(g_dir + "/got", std::to_string(g_got) + "\n");
    return g_got == SIGHUP ? 0 : 3;
}

// Ends the process with a core dump: a small shell takes its place (a core
// of this test program would be large) and kills itself with SIGSEGV, its
// core going to the scratch directory.
[[noreturn]] void dump_core()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
    }
    if (chdir(g_dir.c_str()) == 0)
        execl("/bin/sh", "sh", "-c", "kill -SEGV $$", static_cast<char *>(nullptr));
    _exit(90);
}

// Whether a daemon's core dump can happen here, and lands in its working
// directory (a core handler elsewhere would keep records of every one).
bool core_dumps_land_here()
{
    std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        return false;
    pid_t pid = fork();
    if (pid == 0)
        dump_core();
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WCOREDUMP(status);
}

// The first run is killed by a signal without a core dump; every later run
// dumps core.
int dying_daemon(int, char **)
{
    append(g_dir + "/runs", "run\n");
    if (count_lines(g_dir + "/runs") == 1)
        kill(getpid(), SIGKILL);
    dump_core();
}

// Runs the watcher in the foreground in a child process; returns its pid.
// With real_area the watcher gets the process's own argument area, so its
// renaming shows in /proc.
pid_t start_watcher(bool real_area, int (*daemon)(int, char **) = daemon_main)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Pauses take 100 ms instead of seconds: short, yet long enough for a
        // loaded machine to let the daemon handle SIGTERM inside the grace
        // period before the watcher escalates to SIGKILL.
        static FakeEnv env;
        FakeEnv::vars["WATCHER_NODETACH"] = "1";
        FakeEnv::real_sleep_usec = 100000;
        static char area[] = "/usr/zrfs/bin/qvdaemon\0--flag";
        char *argv[] = {area, area + strlen(area) + 1, nullptr};
        char *real[] = {program_invocation_name, nullptr};
        int rc = real_area ? KeepRunning(daemon, 1, real) : KeepRunning(daemon, 2, argv);
        _exit(100 + rc);  // not reached: the watcher exits itself
    }
    return pid;
}

testing::AssertionResult wait_for_file(const std::string &path)
{
    return wait_until([&] { return !slurp(path).empty(); }, kWaitBound, path.c_str());
}

int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class Watcher : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override { g_dir = dir.path; }
    void TearDown() override { g_dir.clear(); }
};

} // namespace

// The watcher reports to the system log; this program's own syslog takes
// the C library's place, so what was logged ends up in the scratch
// directory, one "priority text" line per message.
extern "C" void syslog(int pri, const char *fmt, ...)
{
    if (g_dir.empty())
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    append(g_dir + "/log", std::to_string(LOG_PRI(pri)) + " " + text + "\n");
}

TEST_F(Watcher, GivesUpAfterFiveQuickCoreDumps)
{
    if (!core_dumps_land_here())
        GTEST_SKIP() << "core dumps do not land in the daemon's directory on this host";
    pid_t w = start_watcher(false, dying_daemon);
    EXPECT_EQ(wait_exit(w), 1);
    // Killed without a core: restarted. Five core dumps within the hour
    // (the fake clock stands still): the fifth ends the watcher.
    EXPECT_EQ(count_lines(g_dir + "/runs"), 6);
    std::string core = "3 qvdaemon killed by signal " + std::to_string(SIGSEGV) + " with core dump\n";
    std::string want = "5 Starting qvdaemon\n3 qvdaemon killed by signal " + std::to_string(SIGKILL) + "\n" +
                       "5 Restarting qvdaemon\n";
    for (int i = 0; i < 4; i++)
        want += core + "5 Restarting qvdaemon\n";
    want += core + "2 qvdaemon dumped core too many times, giving up\n";
    EXPECT_EQ(slurp(g_dir + "/log"), want);
}

TEST_F(Watcher, RestartsDeadDaemonAndForwardsSignals)
{
    pid_t w = start_watcher(false);
    ASSERT_TRUE(wait_for_file(g_dir + "/ready"));
    std::istringstream ready(slurp(g_dir + "/ready"));
    pid_t daemon = 0, watcher_seen = 0;
    ready >> daemon >> watcher_seen;
    EXPECT_EQ(watcher_seen, w);
    EXPECT_NE(daemon, w);
    EXPECT_EQ(getsid(daemon), daemon);  // its own session

    EXPECT_EQ(slurp(g_dir + "/args"), "/usr/zrfs/bin/qvdaemon --flag\n");

    kill(w, SIGHUP);
    EXPECT_EQ(wait_exit(w), 0);  // daemon ended normally, so did the watcher
    EXPECT_EQ(slurp(g_dir + "/runs"), "run\nrun\n");
    EXPECT_EQ(slurp(g_dir + "/got"), std::to_string(SIGHUP) + "\n");
}

TEST_F(Watcher, SigtermEndsBoth)
{
    std::string own = program_invocation_name;
    pid_t w = start_watcher(true);
    ASSERT_TRUE(wait_for_file(g_dir + "/ready"));
    pid_t daemon = 0;
    std::istringstream(slurp(g_dir + "/ready")) >> daemon;
    // Process listings show the watcher under its own name, the daemon under
    // the original arguments.
    std::string base = own.substr(own.rfind('/') + 1);
    std::string cmd = slurp("/proc/" + std::to_string(w) + "/cmdline");
    EXPECT_EQ(cmd.substr(0, cmd.find('\0')), base + "-watcher");
    cmd = slurp("/proc/" + std::to_string(daemon) + "/cmdline");
    EXPECT_EQ(cmd.substr(0, cmd.find('\0')), own);
    kill(w, SIGTERM);
    EXPECT_EQ(wait_exit(w), 0);
    EXPECT_EQ(slurp(g_dir + "/got"), std::to_string(SIGTERM) + "\n");
    // The daemon is gone (reaped by the watcher, or at worst a zombie).
    std::string stat = "/proc/" + std::to_string(daemon) + "/stat";
    EXPECT_TRUE(wait_until([&] {
        std::string st = slurp(stat);
        return st.empty() || st.find(") Z") != std::string::npos;
    })) << slurp(stat);
}

TEST(WatcherDirect, NoDetachNoRestartRunsInline)
{
    FakeEnv env;
    FakeEnv::vars["WATCHER_NODETACH"] = "";
    FakeEnv::vars["WATCHER_NORESTART"] = "";
    char a0[] = "prog";
    char *argv[] = {a0, nullptr};
    EXPECT_EQ(KeepRunning([](int argc, char **) { return 40 + argc; }, 1, argv), 41);
}
