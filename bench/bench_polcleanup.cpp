// Fast tree removal on a real mount: cleanup_tree of a 10,000-entry tree
// (100 directories of 99 files), by the manager's directory dump and bulk
// unlinks, beside `rm -rf` of an identical tree on the same mount, in the
// same run. Every round builds both trees afresh (not timed), then times
// one removal and the other, rotating the order. Reported: entries per
// second of both and their ratio. Needs root and /dev/fuse; the mount is
// the tests' (stand-in manager and port mapper, the mount host, the mount
// command), started here. QV_BENCH_POL_ENTRIES sets another tree size
// (a multiple of 100). Counted too: removals that left the fast path for
// the process's own removal (0 when the dump and bulk unlinks did it all).
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "bench/bench_common.h"
#include "libutil/zrlog.h"
#include "tests/fusehost/poldm_mount.h"

namespace {

std::atomic<int> g_fallbacks{0};

// Says nothing; counts the lines that announce the fallback removal.
void Quiet(int, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (strstr(line, "forcibly") != nullptr || strstr(line, "rmdir") != nullptr)
        g_fallbacks++;
}

// The tests' mount, brought up and down outside a test.
class Rig : public polrm::PolMount {
public:
    rm::Host *Up()
    {
        SetUp();
        return IsSkipped() || HasFailure() ? nullptr : PolicyHost(true);
    }
    void Down() { TearDown(); }
    void TestBody() override {}
};

int g_dirs = 100;
rm::Host *g_host = nullptr;
int g_tree = 0;

double Entries() { return g_dirs * 100.0; }

std::string Build()
{
    std::string root = g_host->mnt + "/t" + std::to_string(g_tree++);
    if (mkdir(root.c_str(), 0755) != 0)
        abort();
    for (int d = 0; d < g_dirs; d++) {
        std::string dd = root + "/d" + std::to_string(d);
        if (mkdir(dd.c_str(), 0755) != 0)
            abort();
        for (int f = 0; f < 99; f++) {
            int fd = open((dd + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                abort();
            close(fd);
        }
    }
    return root;
}

// Seconds one removal of a fresh tree takes; the tree must be gone.
template <typename Remove>
double TimedRemoval(Remove remove)
{
    std::string root = Build();
    auto t0 = qvbench::clk::now();
    if (!remove(root))
        abort();
    double s = qvbench::seconds(t0, qvbench::clk::now());
    struct stat st;
    if (lstat(root.c_str(), &st) == 0)
        abort();
    return s;
}

double CleanupRound()
{
    return TimedRemoval([](const std::string &root) { return cleanup_tree(const_cast<char *>(root.c_str()), 0) == 0; });
}

double RmRound()
{
    return TimedRemoval([](const std::string &root) { return system(("rm -rf '" + root + "'").c_str()) == 0; });
}

void BM_CleanupTree(benchmark::State &state)
{
    if (const char *e = getenv("QV_BENCH_POL_ENTRIES"))
        g_dirs = std::max(1, atoi(e) / 100);
    Rig rig;
    g_host = rig.Up();
    if (g_host == nullptr) {
        rig.Down();
        state.SkipWithError("no real mount here (needs root and /dev/fuse)");
        return;
    }
    __zrfs_logfn = Quiet;
    qvbench::compare(state, Entries(), 3, {{"cleanup_tree", CleanupRound}, {"rm_rf", RmRound}});
    state.counters["entries"] = Entries();
    state.counters["fallbacks"] = g_fallbacks.load();
    g_host = nullptr;
    rig.Down();
}
BENCHMARK(BM_CleanupTree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
