// Reading a 100,000-entry directory through the kernel client's readers
// from the stand-in manager, in each block format with the directory block
// cache off (cold: one manager round trip per block) and, for the newest
// format, warm from the cache; beside it, in the same run, the reference:
// the same number of names read from a directory on tmpfs with
// getdents64. Reported: entries per second of both and their ratio.
// Reader and reference alternate within each repetition and never overlap.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "bench/bench_common.h"
#include "bench/bench_kmount.h"
#include "sim/sim_manager.h"

namespace {

constexpr int kEntries = 100000;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int count_entry(void *dst, const char *, int, int64_t, uint64_t, unsigned)
{
    ++*static_cast<int64_t *>(dst);
    return 0;
}

// The mount's connection to the stand-in manager (bench_kmount.h), a
// directory of kEntries names there, and the same names on tmpfs.
struct Setup : qvbench::KernMount {
    zrnode_t dir{};
    std::string tmpdir;

    Setup()
    {
        linuxif_spinlock_init(&mi.mi_dirduplock);
        mi.mi_attr.fsblocksize = 4096;
        mi.mi_fsmcon = fc;
        SimNamespace &ns = mgr.Namespace();
        uint64_t d = ns.Mkdir(SimNamespace::kRoot, "big");
        for (int i = 0; i < kEntries; i++) {
            ns.Mkfile(d, "file-" + std::to_string(i));
            if (i % 1000 == 0)
                (void)ns.TakeChanges();
        }
        (void)ns.TakeChanges();
        zrInitRwlock(&dir.zr_rwlock);
        linuxif_spinlock_init(&dir.zr_spinlock);
        dir.zr_magic = ZR_MAGIC;
        dir.zr_cookie = d;
        dir.zr_mi = &mi;
        dir.zr_attr.filetype = VOP_FILETYPE_DIR;

        // The reference directory, on tmpfs.
        char tmpl[] = "/dev/shm/qvbench-readdir.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        tmpdir = tmpl;
        for (int i = 0; i < kEntries; i++) {
            int fd = open((tmpdir + "/file-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0)
                abort();
            close(fd);
        }
    }
    ~Setup()
    {
        for (int i = 0; i < kEntries; i++)
            unlink((tmpdir + "/file-" + std::to_string(i)).c_str());
        rmdir(tmpdir.c_str());
    }

    // The whole directory, as the readdir entry point drives the reader.
    int64_t ReadAll()
    {
        int64_t n = 0, pos = 0;
        for (;;) {
            dirblkreq_t r = {};
            r.db_zrdp = &dir;
            r.db_buf = &n;
            r.db_buflen = INT64_MAX;
            r.db_offset = pos;
            r.db_machdep.linuxdb_formatfunc = zrDirFormat;
            r.db_machdep.linuxdb_fillfunc = count_entry;
            int64_t before = n;
            ZrError_t err;
            do {
                r.db_flags = DB_MORE | DB_BOUNDED;
                r.db_copied = 0;
                err = ReadDir(&mi, &r);
            } while (err == ZR_E2BIG || (err == ZR_OK && (r.db_flags & (DB_EOF | DB_MORE)) == DB_MORE));
            if (err != ZR_OK)
                abort();
            pos = r.db_offset;
            if (n == before)
                return n;
        }
    }

    int64_t ReadTmpfs()
    {
        int fd = open(tmpdir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            abort();
        alignas(8) static char buf[32768];
        int64_t n = 0;
        for (;;) {
            long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (got <= 0)
                break;
            for (long off = 0; off < got;) {
                auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
                if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                    n++;
                off += d->d_reclen;
            }
        }
        close(fd);
        return n;
    }
};

Setup &setup()
{
    static Setup *s = new Setup;   // lives until the process ends
    return *s;
}

// range(0): 1 byte positions, 2 keys with names, 3 wide keys; range(1): 1 warm.
void BM_ReadDir100k(benchmark::State &state)
{
    Setup &s = setup();
    int version = static_cast<int>(state.range(0));
    bool warm = state.range(1) != 0;
    s.mi.mi_capabilities = version == 3 ? MI_CAP_READDIR3 : version == 2 ? MI_CAP_READDIR2 : 0;
    s.mi.mi_maxdirbufs = warm ? 4096 : 0;
    if (warm && InitDcache(s.mi.mi_maxdirbufs) != ZR_OK)
        abort();
    if (warm && s.ReadAll() != kEntries)
        abort();
    std::vector<double> ours_rate, ref_rate, ratio;
    static bool ours_first = true;
    for (auto _ : state) {
        double ours = 0, ref = 0;
        int64_t n = 0, m = 0;
        for (int pass = 0; pass < 2; pass++) {
            if ((pass == 0) == ours_first) {
                auto t0 = Clock::now();
                n = s.ReadAll();
                ours = secs_since(t0);
            } else {
                auto t0 = Clock::now();
                m = s.ReadTmpfs();
                ref = secs_since(t0);
            }
        }
        if (n != kEntries || m != kEntries)
            abort();
        ours_first = !ours_first;
        ours_rate.push_back(static_cast<double>(n) / ours);
        ref_rate.push_back(static_cast<double>(m) / ref);
        ratio.push_back(ours_rate.back() / ref_rate.back());
        state.SetIterationTime(ours);
    }
    // Medians over the repetitions, with the spread of the ratio.
    state.counters["entries_s"] = qvbench::pct(ours_rate, 0.5);
    state.counters["tmpfs_entries_s"] = qvbench::pct(ref_rate, 0.5);
    state.counters["x_tmpfs"] = qvbench::pct(ratio, 0.5);
    state.counters["x_tmpfs_min"] = qvbench::pct(ratio, 0);
    state.counters["x_tmpfs_max"] = qvbench::pct(ratio, 1);
    if (warm) {
        FreeDcacheMi(&s.mi);
        FreeDcache();
    }
}

BENCHMARK(BM_ReadDir100k)
    ->Args({1, 0})->Args({2, 0})->Args({3, 0})->Args({3, 1})
    ->ArgNames({"version", "warm"})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
