// The disk proxy on real mounts: a client host without disk files moves its
// data through a server host (each its own zrfs_host and port mapper, on
// 127.0.0.3 and 127.0.0.2), beside the server's own direct path to the
// same disk files, in the same run, each round alone and the order
// rotating. One 32 MiB file, direct I/O on both mounts:
// - sequential 1 MiB writes and reads of the whole file;
// - 512 random 64 KiB writes and reads at the same seeded offsets.
// Counters: <name>_Mops (MiB per second, in millions: median of the
// rounds), x_direct (median ratio of throughputs, proxy over direct) with
// its lowest and highest round, load1 (the machine's load average when the
// benchmark ended). Needs root and a usable /dev/fuse; otherwise each
// benchmark is skipped with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "bench/bench_common.h"
#include "tests/fusehost/realproxy.h"

namespace {

constexpr size_t kSeq = 1 << 20;
constexpr size_t kRand = 64 << 10;
constexpr size_t kArea = 32 << 20;
constexpr int kRandOps = 512;

class Rig : public rp::ProxyMount {
public:
    void TestBody() override {}
    std::string why;
    rm::Host *server = nullptr, *client = nullptr;
    char *buf = nullptr;
    std::vector<off_t> offsets;

    bool Up()
    {
        why = rm::Unusable();
        if (!why.empty())
            return false;
        SetUp();
        if (fsm_port == 0 || nic.name.empty()) {
            why = nic.name.empty() ? "no network interface to name in the server's file" : "no manager";
            return false;
        }
        RestartManager({"--client", "3"});
        server = ProxyHost(2, true);
        client = server != nullptr ? ProxyHost(3, false) : nullptr;
        if (client == nullptr) {
            why = "the mounts could not be made";
            return false;
        }
        buf = static_cast<char *>(aligned_alloc(4096, kSeq));
        for (size_t i = 0; i < kSeq; i++)
            buf[i] = static_cast<char>(i * 7 + 1);
        std::mt19937 gen(54);
        for (int i = 0; i < kRandOps; i++)
            offsets.push_back(static_cast<off_t>(gen() % (kArea / kRand)) * static_cast<off_t>(kRand));
        // The file is allocated once, through the server: no round pays for
        // allocation.
        return Pass(Path(server), O_CREAT | O_WRONLY, kSeq, nullptr) > 0;
    }
    void Down()
    {
        if (fsm_port != 0)
            TearDown();
        free(buf);
    }
    static std::string Path(rm::Host *h) { return h->mnt + "/area"; }

    // One pass over the file with direct I/O: sequential with no offsets,
    // else at each offset. Seconds, or -1 when a transfer fails.
    double Pass(const std::string &f, int flags, size_t len, const std::vector<off_t> *at)
    {
        int fd = open(f.c_str(), flags | O_DIRECT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        bool write = (flags & O_WRONLY) != 0;
        auto t0 = qvbench::clk::now();
        bool ok = true;
        size_t n = at != nullptr ? at->size() : kArea / len;
        for (size_t i = 0; i < n && ok; i++) {
            off_t off = at != nullptr ? (*at)[i] : static_cast<off_t>(i * len);
            ssize_t r = write ? pwrite(fd, buf, len, off) : pread(fd, buf, len, off);
            ok = r == static_cast<ssize_t>(len);
        }
        double s = qvbench::seconds(t0, qvbench::clk::now());
        close(fd);
        return ok ? s : -1;
    }
};

Rig *g_rig = nullptr;

// Proxy against direct for one kind of pass.
void Run(benchmark::State &state, int flags, size_t len, bool random)
{
    if (g_rig->client == nullptr) {
        state.SkipWithError(("skipped: " + g_rig->why).c_str());
        return;
    }
    const std::vector<off_t> *at = random ? &g_rig->offsets : nullptr;
    double mib = static_cast<double>(random ? kRandOps * len : kArea) / (1 << 20);
    auto round = [flags, len, at](rm::Host *h) {
        double s = g_rig->Pass(Rig::Path(h), flags, len, at);
        if (s < 0)
            abort();
        return s;
    };
    qvbench::compare(state, mib, 5,
                     {{"proxy", [&] { return round(g_rig->client); }},
                      {"direct", [&] { return round(g_rig->server); }}});
    qvbench::load_counter(state);
}

void BM_Proxy1MiBSequentialWrite(benchmark::State &state) { Run(state, O_WRONLY, kSeq, false); }
void BM_Proxy1MiBSequentialRead(benchmark::State &state) { Run(state, O_RDONLY, kSeq, false); }
void BM_Proxy64KiBRandomWrite(benchmark::State &state) { Run(state, O_WRONLY, kRand, true); }
void BM_Proxy64KiBRandomRead(benchmark::State &state) { Run(state, O_RDONLY, kRand, true); }
BENCHMARK(BM_Proxy1MiBSequentialWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Proxy1MiBSequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Proxy64KiBRandomWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Proxy64KiBRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return qvbench::run_with_rig(argc, argv, "bench_realproxy", &g_rig); }
