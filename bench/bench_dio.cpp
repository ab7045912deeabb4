// Direct I/O through the client beside fio --direct=1 on the same disk file,
// same block size, one job each (and beside plain O_DIRECT pread/pwrite from
// this process): 1 MiB sequential writes and reads, and 4 KiB random reads.
// The client's path is the whole road below the read/write core: extent
// lookup, descriptor tree, path choice, platform buffer, bios (a request of
// one bio on an idle disk runs in the caller's thread, others on the
// layer's device threads), completion threads, wait. Target: x_fio at least 0.9
// (PERFORMANCE.md). Beside the ratios: the client's voluntary context
// switches per request (sleeps of any of its threads, a count the machine's
// load does not change much) and the one-minute load. QV_DIO_CLIENT_ONLY=1
// runs the client alone, for counting its system calls and switches from
// outside (perf stat, strace -c).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include "bench/bench_support.h"

namespace {

constexpr uint32_t kBlock = qvbench::kFsBlock;
constexpr uint64_t kArea = 64ull << 20;      // file bytes in use
constexpr uint32_t kVolOffset = 2048;        // 512-byte blocks before the file-system area
constexpr int kRandomReads = 2048;

struct Rig : qvbench::DataRig {
    std::string file;
    int odirect = -1;
    char *buf = nullptr;

    Rig() : DataRig(256, kArea, kVolOffset, PATH_ACTIVE | PATH_OPEN)    // 1 MiB stripe units
    {
        file = qvbench::disk_file("qvbench_dio_disk", kArea + (kVolOffset + 2048) * 512ull);
        odirect = open(file.c_str(), O_RDWR | O_DIRECT);
        if (odirect < 0)
            odirect = open(file.c_str(), O_RDWR);   // a file system without direct I/O
        linuxif_test_set_max_pages(256);
        open_disk(file);
        buf = qvbench::pinned(1 << 20, 0x5a);
    }
};

Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
}

// fio on the rig's disk file, over the same area, one job.
double fio(const char *f_rw, uint32_t f_bs, const char *f_extra, const char *f_section, double f_bytes)
{
    std::string args = "--name=qvdio --filename=" + rig().file + " --direct=1 --ioengine=psync --numjobs=1" +
                       " --invalidate=0 --rw=" + f_rw + " --bs=" + std::to_string(f_bs) +
                       " --offset=" + std::to_string(kVolOffset * 512ull) + " --size=" + std::to_string(kArea) +
                       " " + f_extra;
    return qvbench::fio_seconds(args, f_section, f_bytes);
}

double client_seq(uint32_t f_word, uint64_t f_chunk)
{
    Rig &r = rig();
    auto t0 = qvbench::clk::now();
    for (uint64_t off = 0; off < kArea; off += f_chunk)
        if (AlignedIO(&r.zr, nullptr, r.buf, f_chunk, off, f_word) != ZR_OK)
            abort();
    return qvbench::seconds(t0, qvbench::clk::now());
}

double plain_seq(bool f_write, uint64_t f_chunk)
{
    Rig &r = rig();
    auto t0 = qvbench::clk::now();
    for (uint64_t off = 0; off < kArea; off += f_chunk) {
        off_t at = static_cast<off_t>(off + kVolOffset * 512ull);
        ssize_t n = f_write ? pwrite(r.odirect, r.buf, f_chunk, at) : pread(r.odirect, r.buf, f_chunk, at);
        if (n != static_cast<ssize_t>(f_chunk))
            abort();
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

// The process's voluntary context switches so far (all threads).
long vcsw()
{
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// Runs the contenders (the client's alone with QV_DIO_CLIENT_ONLY set) and
// adds the client's voluntary switches per request and the load.
void run(benchmark::State &state, double f_ops, double f_requests, std::vector<qvbench::Contender> f_cs)
{
    static long switches = 0;
    static int rounds = 0;
    switches = 0;
    rounds = 0;
    auto client = f_cs[0].round;
    f_cs[0].round = [client] {
        long v0 = vcsw();
        double s = client();
        switches += vcsw() - v0;
        rounds++;
        return s;
    };
    const char *only = getenv("QV_DIO_CLIENT_ONLY");
    if (only != nullptr && *only == '1')
        f_cs.resize(1);
    qvbench::compare(state, f_ops, 5, f_cs);
    state.counters["client_vcsw_per_req"] = static_cast<double>(switches) / (rounds * f_requests);
    qvbench::load_counter(state);
}

std::vector<uint64_t> random_offsets()
{
    std::mt19937_64 g(42);
    std::vector<uint64_t> v;
    for (int i = 0; i < kRandomReads; i++)
        v.push_back((g() % (kArea / kBlock)) * kBlock);
    return v;
}

void BM_Seq1MiBWrite(benchmark::State &state)
{
    run(state, static_cast<double>(kArea >> 20), static_cast<double>(kArea >> 20),
        {{"client", [] { return client_seq(zrWRITE | zrUSERSPACE, 1 << 20); }},
        {"fio", [] { return fio("write", 1 << 20, "", "write", static_cast<double>(kArea)); }},
        {"odirect", [] { return plain_seq(true, 1 << 20); }}});
}

void BM_Seq1MiBRead(benchmark::State &state)
{
    run(state, static_cast<double>(kArea >> 20), static_cast<double>(kArea >> 20),
        {{"client", [] { return client_seq(zrREAD | zrUSERSPACE, 1 << 20); }},
        {"fio", [] { return fio("read", 1 << 20, "", "read", static_cast<double>(kArea)); }},
        {"odirect", [] { return plain_seq(false, 1 << 20); }}});
}

void BM_Random4KiBRead(benchmark::State &state)
{
    static const std::vector<uint64_t> offs = random_offsets();
    run(state, kRandomReads, kRandomReads,
        {{"client",
         [] {
             Rig &r = rig();
             auto t0 = qvbench::clk::now();
             for (uint64_t off : offs)
                 if (AlignedIO(&r.zr, nullptr, r.buf, kBlock, off, zrREAD | zrUSERSPACE) != ZR_OK)
                     abort();
             return qvbench::seconds(t0, qvbench::clk::now());
         }},
        {"fio",
         [] {
             return fio("randread", kBlock,
                        ("--norandommap --randrepeat=1 --randseed=42 --number_ios=" +
                         std::to_string(kRandomReads)).c_str(),
                        "read", static_cast<double>(kRandomReads) * kBlock);
         }},
        {"odirect", [] {
             Rig &r = rig();
             auto t0 = qvbench::clk::now();
             for (uint64_t off : offs)
                 if (pread(r.odirect, r.buf, kBlock, static_cast<off_t>(off + kVolOffset * 512ull)) !=
                     static_cast<ssize_t>(kBlock))
                     abort();
             return qvbench::seconds(t0, qvbench::clk::now());
         }}});
}

BENCHMARK(BM_Seq1MiBWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seq1MiBRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random4KiBRead)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
