// Through a real mount (zrfs_host serving the client over FUSE, the stand-in
// manager over two labelled disk files), beside references measured in the
// same run, each round alone and the order rotating:
// - stat() of a file whose attributes the client holds (every call reaches
//   the host: it lets the kernel cache nothing), beside stat() of a file on
//   tmpfs (/dev/shm);
// - sequential 1 MiB writes of 32 MiB with a final fsync, and 1 MiB reads of
//   them, beside fio on the second disk file's data area (same sizes,
//   buffered, one job, psync). The mount's file lies on the first disk; the
//   host's cached pages of both disk files are dropped before every read
//   round, so both read from the disk file.
// Counters: <name>_Mops (million operations, or MiB, per second: median of
// the rounds), x_<reference> (median ratio of throughputs, mount over
// reference) with its lowest and highest round, load1 (the machine's load
// average when the benchmark ended). Needs root and a usable /dev/fuse;
// otherwise each benchmark is skipped with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include "bench/bench_support.h"
#include "tests/fusehost/realmount.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kArea = 32 << 20;
constexpr int kStats = 5000;

// The mount, made once for every benchmark of the program.
class Rig : public rm::RealMount {
public:
    void TestBody() override {}
    std::string why;
    rm::Host *host = nullptr;
    char *buf = nullptr;

    bool Up()
    {
        why = rm::Unusable();
        if (!why.empty())
            return false;
        if (!qvbench::g_threaded)
            abort();
        SetUp();
        // A client cache smaller than the file: reads come from the disk.
        host = fsm_port != 0 ? MountedHostWith(1, SmallCache(8)) : nullptr;
        if (host == nullptr) {
            why = "the mount could not be made";
            return false;
        }
        buf = static_cast<char *>(aligned_alloc(4096, kChunk));
        for (size_t i = 0; i < kChunk; i++)
            buf[i] = static_cast<char>(i * 7 + 1);
        return true;
    }
    void Down()
    {
        if (fsm_port != 0)
            TearDown();
        free(buf);
    }
    std::string Disk(size_t i) const { return disks[i]; }
};

Rig *g_rig = nullptr;

bool Ready(benchmark::State &state)
{
    if (g_rig->host != nullptr)
        return true;
    state.SkipWithError(("skipped: " + g_rig->why).c_str());
    return false;
}

double StatRound(const std::string &path)
{
    struct stat st;
    auto t0 = qvbench::clk::now();
    for (int i = 0; i < kStats; i++)
        if (stat(path.c_str(), &st) != 0)
            abort();
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_StatThroughTheMount(benchmark::State &state)
{
    if (!Ready(state))
        return;
    const std::string f = g_rig->host->mnt + "/statme";
    char tmpl[] = "/dev/shm/qvbench_stat.XXXXXX";
    int tfd = mkstemp(tmpl);
    int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (tfd < 0 || fd < 0)
        abort();
    close(fd);
    close(tfd);
    const std::string t = tmpl;
    qvbench::compare(state, kStats, 7,
                     {{"mount", [&] { return StatRound(f); }}, {"tmpfs", [&] { return StatRound(t); }}});
    unlink(tmpl);
    qvbench::load_counter(state);
}
BENCHMARK(BM_StatThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

// Drops the host's cached pages of a file.
void Uncache(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

double MountWrite(const std::string &f)
{
    auto t0 = qvbench::clk::now();
    int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    for (size_t at = 0; at < kArea; at += kChunk)
        if (write(fd, g_rig->buf, kChunk) != static_cast<ssize_t>(kChunk))
            abort();
    if (fsync(fd) != 0 || close(fd) != 0)
        abort();
    return qvbench::seconds(t0, qvbench::clk::now());
}

double MountRead(const std::string &f)
{
    Uncache(g_rig->Disk(0));
    auto t0 = qvbench::clk::now();
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    for (size_t at = 0; at < kArea; at += kChunk)
        if (read(fd, g_rig->buf, kChunk) != static_cast<ssize_t>(kChunk))
            abort();
    close(fd);
    return qvbench::seconds(t0, qvbench::clk::now());
}

// fio, buffered, on the second disk's data area (past its 1 MiB label area):
// seconds for the area.
double Fio(const char *rw, const char *extra)
{
    if (std::string(rw) == "read")
        Uncache(g_rig->Disk(1));
    std::string args = "--name=qvrealmount --filename=" + g_rig->Disk(1) +
                       " --direct=0 --ioengine=psync --numjobs=1 --rw=" + rw + " --bs=" + std::to_string(kChunk) +
                       " --offset=1048576 --size=" + std::to_string(kArea) + " " + extra;
    return qvbench::fio_seconds(args, rw, static_cast<double>(kArea));
}

bool HaveFio(benchmark::State &state)
{
    if (HaveTool("fio"))
        return true;
    state.SkipWithError("skipped: fio is not installed");
    return false;
}

void BM_SequentialWriteThroughTheMount(benchmark::State &state)
{
    if (!Ready(state) || !HaveFio(state))
        return;
    const std::string f = g_rig->host->mnt + "/seq";
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"mount", [&] { return MountWrite(f); }},
                      {"fio", [] { return Fio("write", "--end_fsync=1"); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_SequentialWriteThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SequentialReadThroughTheMount(benchmark::State &state)
{
    if (!Ready(state) || !HaveFio(state))
        return;
    const std::string f = g_rig->host->mnt + "/seq";
    struct stat st;
    if (stat(f.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kArea)
        (void)MountWrite(f);
    (void)Fio("write", "--end_fsync=1");    // what fio reads is written, not holes
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"mount", [&] { return MountRead(f); }}, {"fio", [] { return Fio("read", ""); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_SequentialReadThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return qvbench::run_with_rig(argc, argv, "bench_realmount", &g_rig); }
