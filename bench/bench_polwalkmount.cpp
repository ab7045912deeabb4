// A policy assignment walk through a real mount (the mount host serving the
// client over FUSE, the stand-in manager over labelled disk files, the
// stand-in local data-management manager registered to take the blocklet
// entries, the stand-in policy daemon): every file and directory of a tree of
// 1,000 files in 20 directories gets the policy key in its event attribute
// through the data-management calls the host's client answers. Beside it, in
// the same run, the reference: nftw with stat of each entry of the same
// tree. Every walk round gets a fresh tree (built untimed: a tree already
// assigned would only be read); the reference walks the tree the last walk
// round assigned. Reported: entries per second of both (<name>_Mops, in
// millions), their ratio x_nftw_stat (reference time over walk time: the walk
// is that fraction as fast) with its lowest and highest round, and load1
// (the machine's load average at the end). Needs root and /dev/fuse;
// otherwise the benchmark is skipped with the reason. QV_BENCH_POL_FILES
// sets another tree size (a multiple of 20).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include "bench/bench_common.h"
#include "tests/fusehost/poldaemon_mount.h"

namespace {

constexpr int kDirs = 20;
constexpr uint64_t kKey = 5;
int g_per_dir = 50;

double Entries() { return kDirs * (g_per_dir + 1) + 1.0; }

// The tests' policy mount, brought up and down outside a test.
class Rig : public polmnt::PolMount {
public:
    void TestBody() override {}
    std::string why;
    bool set_up = false;
    int trees = 0;
    std::string last;   // the tree the last walk round assigned

    bool Up()
    {
        why = rm::Unusable();
        if (!why.empty())
            return false;
        SetUp();
        set_up = true;
        if (!IsSkipped() && !HasFailure())
            RegisterDmManager();
        if (IsSkipped() || HasFailure() || h == nullptr) {
            why = "the mount could not be made";
            return false;
        }
        return true;
    }
    void Down()
    {
        if (set_up)
            TearDown();
    }

    // A fresh tree of files with a size and no blocks, as the in-memory
    // walk benchmark has.
    std::string Build()
    {
        std::string root = mnt + "/t" + std::to_string(trees++);
        if (mkdir(root.c_str(), 0755) != 0)
            abort();
        for (int d = 0; d < kDirs; d++) {
            std::string dd = root + "/d" + std::to_string(d);
            if (mkdir(dd.c_str(), 0755) != 0)
                abort();
            for (int f = 0; f < g_per_dir; f++) {
                int fd = ::open((dd + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0 || ftruncate(fd, 4096) != 0)
                    abort();
                ::close(fd);
            }
        }
        return root;
    }

    double AssignRound()
    {
        std::string root = Build();
        struct stat64 st;
        if (lstat64(root.c_str(), &st) != 0)
            abort();
        auto t0 = qvbench::clk::now();
        qvp_progress_t *pr = nullptr;
        if (qvpol_tree_walk(root.data(), QVPOL_OP_ASSIGNPOLICY, 0, kKey, &st, &pr, err, sizeof err) != 0)
            abort();
        int r;
        while ((r = qvpol_progress(pr, 1000, err, sizeof err)) == 110) {
        }
        double s = qvbench::seconds(t0, qvbench::clk::now());
        if (r != 0 || pr->Qvpa_file_cnt.load() + pr->Qvpa_dir_cnt.load() != static_cast<int>(Entries())) {
            fprintf(stderr, "bench_polwalkmount: the walk ended %d: %s\n", r, err);
            abort();
        }
        qvpol_progress_free(&pr);
        // Every file assigned afresh: its attribute carries the key, and
        // the local manager took its entry.
        event_attr_t a;
        if (!attr(root.substr(mnt.size() + 1) + "/d0/f0", &a) || a.blk_key != kKey)
            abort();
        if (log.take().find("failed") != std::string::npos)
            abort();
        last = root;
        return s;
    }

    static inline volatile long sink;
    static int StatEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        struct stat st;
        if (stat(path, &st) != 0)
            abort();
        sink = sink + st.st_size;
        return 0;
    }
    double NftwRound()
    {
        if (last.empty())
            last = Build();
        auto t0 = qvbench::clk::now();
        if (nftw(last.c_str(), StatEntry, 42, FTW_PHYS | FTW_MOUNT) != 0)
            abort();
        return qvbench::seconds(t0, qvbench::clk::now());
    }
};

Rig *g_rig = nullptr;

void BM_AssignWalkThroughTheMount(benchmark::State &state)
{
    if (!g_rig->why.empty()) {
        state.SkipWithError(("skipped: " + g_rig->why).c_str());
        return;
    }
    qvbench::compare(state, Entries(), 5,
                     {{"assign_walk", [] { return g_rig->AssignRound(); }},
                      {"nftw_stat", [] { return g_rig->NftwRound(); }}});
    state.counters["entries"] = Entries();
    qvbench::load_counter(state);
}
BENCHMARK(BM_AssignWalkThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    if (const char *e = getenv("QV_BENCH_POL_FILES"))
        g_per_dir = std::max(1, atoi(e) / kDirs);
    return qvbench::run_with_rig(argc, argv, "bench_polwalkmount", &g_rig);
}
