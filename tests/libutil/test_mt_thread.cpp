// Concurrency: the start-and-wait batch, the spurious-wake-up service, the
// debug log under several writers, and one-time install-root resolution.
#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fake_env.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrthread.h"

namespace {

// Shared by all threads of one batch through the context pointer. The default fail_at of -1
// matches no index, so every thread then reports success.
struct BatchCtx {
    std::atomic<int> ran{0};
    int fail_at = -1;
    std::set<int> indexes;  // written by each thread before it reports
    thread_mutex_t lock = THREAD_MUTEX_INITIALIZER;
};

void *batch_thread(void *arg)
{
    thread_sync_t *s = (thread_sync_t *)arg;
    // Context and index are copied out under the batch's lock; after that the routine works on the
    // copies and touches s again only to report.
    thread_mutex_lock(&s->thread_lock);
    BatchCtx *ctx = (BatchCtx *)s->context;
    int index = s->index;
    thread_mutex_unlock(&s->thread_lock);
    thread_mutex_lock(&ctx->lock);
    ctx->indexes.insert(index);
    thread_mutex_unlock(&ctx->lock);
    // The index and the count must be in place before the report, because the test reads both as
    // soon as the create call returns, without joining anything.
    ctx->ran++;
    if (index == ctx->fail_at)
        qvfs_thread_sync(s, 5, "no disk");
    else
        qvfs_thread_sync(s, 0, nullptr);
    return nullptr;
}

std::vector<std::pair<int, std::string>> g_lines;
thread_mutex_t g_lines_lock = THREAD_MUTEX_INITIALIZER;
void capture(int level, const char *s)
{
    // Log calls may come from more than one thread, so the vector grows only under its lock.
    thread_mutex_lock(&g_lines_lock);
    g_lines.emplace_back(level, s);
    thread_mutex_unlock(&g_lines_lock);
}

} // namespace

TEST(ThreadCreate, StartsEachAndStopsAtFirstFailure)
{
    BatchCtx ok;
    EXPECT_EQ(qvfs_thread_create(batch_thread, "worker", "id", &ok, 4), 0);
    EXPECT_EQ(ok.ran.load(), 4);
    EXPECT_EQ(ok.indexes, (std::set<int>{0, 1, 2, 3}));

    BatchCtx bad;
    // Index 0 reports success and index 1 reports 5 with a text. So two routines run, the call
    // returns 5, and the text ends up in the log line.
    bad.fail_at = 1;
    // The hook is set only around the failing batch, so that g_lines holds just the message of
    // that failure.
    WriteLog = capture;
    EXPECT_EQ(qvfs_thread_create(batch_thread, "worker", "id", &bad, 4), 5);
    WriteLog = nullptr;
    EXPECT_EQ(bad.ran.load(), 2);  // later threads are not created
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], std::make_pair(3, std::string("Failed to start worker thread: no disk\n")));

    size_t sz = 0;
    pthread_attr_getstacksize(&Thread_create_attr_4m, &sz);
    EXPECT_GE(sz, 4194304u);
    int st = 0;
    pthread_attr_getdetachstate(&Thread_create_attr_joinable, &st);
    EXPECT_EQ(st, PTHREAD_CREATE_JOINABLE);
    pthread_attr_getdetachstate(&Thread_create_attr, &st);
    EXPECT_EQ(st, PTHREAD_CREATE_DETACHED);
}

TEST(SpuriousWakeup, RegisteredConditionIsSignalledPeriodically)
{
    FakeEnv env;
    FakeEnv::real_sleep_usec = 1000;  // each "second" of the service lasts 1 ms
    thread_mutex_t lock = THREAD_MUTEX_INITIALIZER;
    thread_cond_t cond = THREAD_COND_INITIALIZER;
    // A condition wait needs its mutex held by the caller and holds it again on return, hence one
    // lock before the registration and one unlock after the wait.
    thread_mutex_lock(&lock);
    ASSERT_EQ(register_spurious_wakeup(&lock, &cond, 2), 0);
    // Nobody else signals: only the service can end this wait.
    thread_cond_wait(&cond, &lock);
    thread_mutex_unlock(&lock);
    unregister_spurious_wakeup(&lock, &cond);
    unregister_spurious_wakeup(&lock, &cond);  // not registered: nothing
    EXPECT_GE(FakeEnv::slept_usec.load(), 1000000u);
}

TEST(ThreadPriority, RelativeLevels)
{
    thrpri_init();
    ThreadPriority(3);
    ThreadPriority(0);   // out of range: nothing
    ThreadPriority(6);
    // The priority calls act on the calling thread, so its own parameters are read back. Only the
    // bounds are checked, not an exact priority.
    int policy;
    struct sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    EXPECT_GE(sp.sched_priority, thrpri_min);
    EXPECT_LE(sp.sched_priority, thrpri_max);
    EXPECT_EQ(thrpri[0], policy);
}

TEST(DebugLogMt, LinesNeverInterleaveAndRotationHappensOnce)
{
    TempDir dir;
    std::string log = dir / "mtlog";
    // A message is 42 bytes with its newline, before any prefix, so 400 of them make at least
    // 16800 bytes. With a limit of 4000 that needs five files or more.
    ASSERT_EQ(SetupLogFile(log.c_str(), 4000, 50), 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 100; i++)
                LogToFile(2, "thread %d line %03d payload-payload-payload\n", t, i);
        });
    for (auto &t : ts)
        t.join();
    CloseLog();
    int lines = 0, rotations = 0, files = 0;
    // Number 0 stands for the log's plain name, the others for the suffixes _1 to _51. Numbers
    // without a file are skipped.
    for (int n = 0; n <= 51; n++) {
        std::string name = n == 0 ? log : log + "_" + std::to_string(n);
        std::ifstream in(name);
        if (!in)
            continue;
        files++;
        for (std::string l; std::getline(in, l);) {
            // A marker line is counted apart from the payload lines; with one marker per rotation,
            // their number must be one less than the number of files.
            if (l == "Rotating Log File") {
                rotations++;
                continue;
            }
            // The first check finds the place where prefix and message meet, the second the last
            // 23 characters, which are the payload text. A line mixed with another would break one
            // of them or the total.
            ASSERT_NE(l.find("] thread "), std::string::npos) << l;
            ASSERT_EQ(l.substr(l.size() - 23), "payload-payload-payload") << l;
            lines++;
        }
    }
    EXPECT_EQ(lines, 400);
    EXPECT_EQ(rotations, files - 1);
    EXPECT_GE(files, 5);
}

TEST(InstallRootsMt, ConcurrentFirstUseSeesOneCompleteTable)
{
    FakeEnv env;
    // Set before any thread starts, so that all of them see the value without a lock.
    FakeEnv::vars["ZRFSROOT"] = "/opt/mt";
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            // Spinning on the flag lets the threads make their first call at nearly the same
            // moment, which is when a half-filled table could be seen.
            while (!go.load()) {
            }
            const char *d = GetZrfsInstallDir();
            const char *c = GetZrfsOemDir();
            if (std::string(d) != "/opt/mt/install" || std::string(c) != "/opt/mt/config/oem")
                bad++;
        });
    go = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
