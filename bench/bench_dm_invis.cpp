// Invisible reads and writes by handle (dm_read_invis, dm_write_invis)
// beside pread and pwrite of the same file through the same real mount, in
// the same run: sequential transfers of 64 KiB and 1 MiB over a 32 MiB file.
// Both roads cross the kernel into the mount host once per transfer (an
// ioctl on the file, a FUSE read or write); the invisible one then copies the
// caller's buffer through its process and skips events and time updates.
// The counters count bytes, so "<name>_Mops" reads as MB/s; x_pread
// (x_pwrite) is invisible MB/s over plain MB/s, median of alternating rounds.
//
// The mount is the test suite's: the stand-in manager and port mapper, the
// mount host and the mount command, started here; it needs root and
// /dev/fuse, and the benchmark exits 0 with a notice without them.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bench/bench_common.h"
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace {

constexpr size_t kFile = 32u << 20;
constexpr int kRounds = 5;

// The real-mount fixture of the tests, held for the whole run.
class Mount : public rm::RealMount {
public:
    void TestBody() override {}
    bool Start()
    {
        SetUp();
        if (HasFailure() || dir.empty())
            return false;
        h = MountedHost(1);
        return h != nullptr;
    }
    void Stop()
    {
        if (!dir.empty())
            TearDown();
    }
    rm::Host *h = nullptr;
};

struct Rig {
    Mount m;
    std::string file;
    int fd = -1;
    dm_sessid_t sid = 0;
    void *handle = nullptr;
    size_t hlen = 0;
    char *buf = nullptr;
    bool ok = false;

    Rig()
    {
        std::string why = rm::Unusable();
        if (!why.empty()) {
            fprintf(stderr, "bench_dm_invis: no real mount here: %s\n", why.c_str());
            return;
        }
        if (!m.Start())
            return;
        file = m.h->mnt + "/invis";
        setenv("QVFS_HOST_SOCKET", m.h->sock.c_str(), 1);
        fd = open(file.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
        buf = static_cast<char *>(aligned_alloc(4096, 1u << 20));
        char *version = nullptr;
        if (fd < 0 || buf == nullptr || dm_init_service(&version) != 0 ||
            dm_create_session(0, "qvhost1 bench", &sid) != 0)
            return;
        memset(buf, 0x5a, 1u << 20);
        for (size_t off = 0; off < kFile; off += 1u << 20)
            if (pwrite(fd, buf, 1u << 20, static_cast<off_t>(off)) != 1 << 20)
                return;
        ok = dm_path_to_handle(file.c_str(), &handle, &hlen) == 0;
    }
    ~Rig()
    {
        if (handle != nullptr)
            dm_handle_free(handle, hlen);
        if (sid != 0)
            (void)dm_destroy_session(sid);
        dm_release_dmfd();
        if (fd >= 0)
            close(fd);
        free(buf);
        m.Stop();
    }
};

Rig *g_rig = nullptr;

double plain(bool write, size_t chunk)
{
    auto t0 = qvbench::clk::now();
    for (size_t off = 0; off < kFile; off += chunk) {
        ssize_t n = write ? pwrite(g_rig->fd, g_rig->buf, chunk, static_cast<off_t>(off))
                          : pread(g_rig->fd, g_rig->buf, chunk, static_cast<off_t>(off));
        if (n != static_cast<ssize_t>(chunk))
            abort();
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

double invisible(bool write, size_t chunk)
{
    Rig &r = *g_rig;
    auto t0 = qvbench::clk::now();
    for (size_t off = 0; off < kFile; off += chunk) {
        dm_ssize_t n = write ? dm_write_invis(r.sid, r.handle, r.hlen, 0, 0, static_cast<dm_off_t>(off), chunk, r.buf)
                             : dm_read_invis(r.sid, r.handle, r.hlen, 0, static_cast<dm_off_t>(off), chunk, r.buf);
        if (n != static_cast<dm_ssize_t>(chunk))
            abort();
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_dm_read_invis(benchmark::State &state)
{
    size_t chunk = static_cast<size_t>(state.range(0));
    qvbench::compare(state, static_cast<double>(kFile), kRounds,
                     {{"invis", [chunk] { return invisible(false, chunk); }},
                      {"pread", [chunk] { return plain(false, chunk); }}});
}

void BM_dm_write_invis(benchmark::State &state)
{
    size_t chunk = static_cast<size_t>(state.range(0));
    qvbench::compare(state, static_cast<double>(kFile), kRounds,
                     {{"invis", [chunk] { return invisible(true, chunk); }},
                      {"pwrite", [chunk] { return plain(true, chunk); }}});
}

BENCHMARK(BM_dm_read_invis)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dm_write_invis)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    g_rig = new Rig();
    int rc = 0;
    if (g_rig->ok)
        benchmark::RunSpecifiedBenchmarks();
    else if (rm::Unusable().empty())
        rc = 1;     // a mount that should have worked did not
    delete g_rig;
    benchmark::Shutdown();
    return rc;
}
