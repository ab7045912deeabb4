// Through a real mount (zrfs_host serving the client over FUSE, the stand-in
// manager over two labelled disk files), beside references measured in the
// same run, each round alone and the order rotating:
// - metadata operations, each a round of its own over 1000 files: creating
//   them (open with O_CREAT|O_EXCL, close), stat() of each five times (the
//   client holds their attributes; every call reaches the host: it lets the
//   kernel cache nothing), opening and closing each, removing each; beside the same
//   harness on a plain FUSE passthrough of tmpfs (qvb_passthrough, served as
//   the mount is: timeouts 0, direct I/O, the same loop) and on tmpfs
//   itself (/dev/shm);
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
#include <vector>
#include "bench/bench_support.h"
#include "tests/fusehost/realmount.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kArea = 32 << 20;
constexpr int kStats = 5000;
constexpr int kFiles = 1000;

// The mount, made once for every benchmark of the program.
class Rig : public rm::RealMount {
public:
    void TestBody() override {}
    std::string why;
    rm::Host *host = nullptr;
    char *buf = nullptr;
    // The passthrough of a tmpfs directory, and that directory itself.
    pid_t pass = -1;
    std::string pass_src, pass_mnt, pass_why;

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
        StartPassthrough();
        return true;
    }
    void StartPassthrough()
    {
        char tmpl[] = "/dev/shm/qvbench_src.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            pass_why = "no directory on /dev/shm";
            return;
        }
        pass_src = tmpl;
        pass_mnt = dir + "/passmnt";
        if (mkdir(pass_mnt.c_str(), 0755) != 0) {
            pass_why = "no mount point for the passthrough";
            return;
        }
        std::string log = dir + "/pass.log";
        pass = rm::Spawn({QVB_PASSTHROUGH, pass_src, pass_mnt}, {}, log);
        if (!wait_until([&] { return ReadWholeFile(log).find("ready") != std::string::npos; }, kWaitBound,
                        "the passthrough's mount"))
            pass_why = "the passthrough did not mount: " + ReadWholeFile(log);
    }
    void Down()
    {
        if (pass > 0 && rm::Stop(&pass) != 0)
            fprintf(stderr, "the passthrough did not stop cleanly: %s\n", ReadWholeFile(dir + "/pass.log").c_str());
        if (!pass_src.empty())
            (void)system(("rm -rf '" + pass_src + "'").c_str());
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

// The three places of the metadata rounds: the mount, the passthrough, tmpfs.
bool Places(benchmark::State &state, std::string *mount, std::string *pass, std::string *tmpfs)
{
    if (!Ready(state))
        return false;
    if (!g_rig->pass_why.empty()) {
        state.SkipWithError(("skipped: " + g_rig->pass_why).c_str());
        return false;
    }
    *mount = g_rig->host->mnt;
    *pass = g_rig->pass_mnt;
    *tmpfs = g_rig->pass_src;
    return true;
}

// kFiles paths in dir with the prefix.
std::vector<std::string> Names(const std::string &dir, const char *prefix)
{
    std::vector<std::string> v;
    for (int i = 0; i < kFiles; i++)
        v.push_back(dir + "/" + prefix + std::to_string(i));
    return v;
}

void Create(const std::vector<std::string> &names)
{
    for (const auto &n : names) {
        int fd = open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0)
            abort();
    }
}

void Remove(const std::vector<std::string> &names)
{
    for (const auto &n : names)
        if (unlink(n.c_str()) != 0)
            abort();
}

double Timed(void (*op)(const std::vector<std::string> &), const std::vector<std::string> &names)
{
    auto t0 = qvbench::clk::now();
    op(names);
    return qvbench::seconds(t0, qvbench::clk::now());
}

// Each place's names with the prefix, and the three measured alike by
// round(names): seconds for kFiles operations.
template <typename Round>
void CompareMeta(benchmark::State &state, const char *prefix, double ops, Round round)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    auto m = Names(mount, prefix), p = Names(pass, prefix), t = Names(tmpfs, prefix);
    qvbench::compare(state, ops, 7,
                     {{"mount", [&] { return round(m); }},
                      {"passthrough", [&] { return round(p); }},
                      {"tmpfs", [&] { return round(t); }}});
    qvbench::load_counter(state);
}

void BM_CreateThroughTheMount(benchmark::State &state)
{
    CompareMeta(state, "c", kFiles, [](const std::vector<std::string> &n) {
        double s = Timed(Create, n);
        Remove(n);
        return s;
    });
}
BENCHMARK(BM_CreateThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void StatAll(const std::vector<std::string> &names)
{
    struct stat st;
    for (int r = 0; r < kStats / kFiles; r++)
        for (const auto &n : names)
            if (stat(n.c_str(), &st) != 0)
                abort();
}

// Files made before the rounds: the passthrough's are tmpfs's too (its
// source is the tmpfs directory).
void BM_StatThroughTheMount(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    for (const auto &d : {mount, pass})
        Create(Names(d, "s"));
    CompareMeta(state, "s", kStats,
                [](const std::vector<std::string> &n) { return Timed(StatAll, n); });
    for (const auto &d : {mount, pass})
        Remove(Names(d, "s"));
}
BENCHMARK(BM_StatThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void OpenAll(const std::vector<std::string> &names)
{
    for (const auto &n : names) {
        int fd = open(n.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || close(fd) != 0)
            abort();
    }
}

// Files made before the rounds, as for stat().
void BM_OpenThroughTheMount(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    for (const auto &d : {mount, pass})
        Create(Names(d, "o"));
    CompareMeta(state, "o", kFiles, [](const std::vector<std::string> &n) { return Timed(OpenAll, n); });
    for (const auto &d : {mount, pass})
        Remove(Names(d, "o"));
}
BENCHMARK(BM_OpenThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnlinkThroughTheMount(benchmark::State &state)
{
    CompareMeta(state, "u", kFiles, [](const std::vector<std::string> &n) {
        Create(n);
        return Timed(Remove, n);
    });
}
BENCHMARK(BM_UnlinkThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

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
