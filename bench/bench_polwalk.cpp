// A policy assignment walk over a scratch tree of 4,000 files in 40
// directories: every file and directory gets the policy key in its event
// attribute through the data-management calls, answered in memory by the
// data-management stand-in (the kernel client's per-file requests), so the
// figure is the walk and the library's per-file work, not a kernel. Beside
// it, in the same run, the reference: nftw with stat of each entry of the
// same tree. Reported: entries per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include "bench/bench_common.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "tests/poltree/tree_kernel.h"

namespace {

constexpr int kDirs = 40, kFilesPerDir = 100;
constexpr double kEntries = kDirs * (kFilesPerDir + 1) + 1;
constexpr dm_fsid_t kFs = 0x7171;

void Quiet(int, const char *, ...) {}

struct Setup {
    std::string base, root;
    DmStandin k;
    TreeKernel kern{k};
    static inline std::string cfg;
    static const char *dir() { return cfg.c_str(); }
    static int handle_fsid(const void *h, size_t hlen, dm_fsid_t *fsid)
    {
        return dm_handle_to_fsid(h, hlen, fsid) == 0 ? 0 : EINVAL;
    }
    qvpol_ops_t pol{};

    Setup()
    {
        char tmpl[] = "/tmp/qvbenchwalk.XXXXXX";
        base = mkdtemp(tmpl);
        root = base + "/mnt";
        cfg = base + "/config";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(cfg);
        __zrfs_logfn = Quiet;
        pol = QvPolWithStandin({.config_dir_fn = dir, .data_dir_fn = dir, .handle_to_fsid_fn = handle_fsid});
        QvPolInstall(&pol);
        QvPolStandinAddMount(kFs, root.c_str(), "qvfs1");
        util_init();
        init_policy_module();
        k.add_mount(root, kFs);
        for (int d = 0; d < kDirs; d++) {
            std::string dd = root + "/d" + std::to_string(d);
            mkdir(dd.c_str(), 0700);
            for (int f = 0; f < kFilesPerDir; f++) {
                int fd = ::open((dd + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    ftruncate(fd, 4096);
                    ::close(fd);
                }
            }
        }
        kern.enroll(root, kFs);
    }
    ~Setup()
    {
        QvPolInstall(nullptr);
        std::filesystem::remove_all(base);
    }
};

Setup *g_setup = nullptr;

double assign_round()
{
    g_setup->k.dmattrs.clear();  // every entry is assigned afresh
    struct stat64 st;
    lstat64(g_setup->root.c_str(), &st);
    auto t0 = qvbench::clk::now();
    qvp_progress_t *p = nullptr;
    char err[256];
    if (qvpol_tree_walk(const_cast<char *>(g_setup->root.c_str()), QVPOL_OP_ASSIGNPOLICY, 0, 5, &st, &p, err,
                        sizeof err) != 0)
        abort();
    int r;
    while ((r = qvpol_progress(p, 1000, err, sizeof err)) == 110) {
    }
    double s = qvbench::seconds(t0, qvbench::clk::now());
    if (r != 0 || p->Qvpa_file_cnt.load() + p->Qvpa_dir_cnt.load() != static_cast<int>(kEntries))
        abort();
    qvpol_progress_free(&p);
    return s;
}

volatile long g_sink;
int stat_entry(const char *path, const struct stat *, int, struct FTW *)
{
    struct stat st;
    if (stat(path, &st) == 0)
        g_sink = g_sink + st.st_size;
    return 0;
}
double nftw_round()
{
    auto t0 = qvbench::clk::now();
    nftw(g_setup->root.c_str(), stat_entry, 42, FTW_PHYS | FTW_MOUNT);
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_AssignWalk(benchmark::State &state)
{
    Setup s;
    g_setup = &s;
    qvbench::compare(state, kEntries, 5, {{"assign_walk", assign_round}, {"nftw_stat", nftw_round}});
    g_setup = nullptr;
}
BENCHMARK(BM_AssignWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
