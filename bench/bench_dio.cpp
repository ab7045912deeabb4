// Direct I/O through the client against plain O_DIRECT pread/pwrite on the
// same disk file, same block size, one job each: 1 MiB sequential writes
// and reads, and 4 KiB random reads. The client's path is the whole road
// below the read/write core: extent lookup, descriptor tree, path choice,
// platform buffer, bios on the layer's completion thread, completion
// threads, wait. Target: x_odirect at least 0.9 (PERFORMANCE.md).
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include "bench/bench_common.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kArea = 64ull << 20;      // file bytes in use
constexpr uint32_t kVolOffset = 2048;        // 512-byte blocks before the file-system area
constexpr int kRandomReads = 2048;

struct Rig {
    MountInfo_t mi{};
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};
    uint32_t unitmap[1] = {0};
    mi_disktab_t table{};
    DiskInfo_t disk{};
    DiskPath_t path{};
    DiskInfo_t *disks[1] = {&disk};
    zrnode_t zr{};
    std::string file;
    int odirect = -1;
    char *buf = nullptr;

    Rig()
    {
        if (zrZoneInit() != ZR_OK)
            abort();
        const char *dir = getenv("QV_BENCH_DIR");
        file = std::string(dir != nullptr ? dir : ".") + "/qvbench_dio_disk";
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kArea + (kVolOffset + 2048) * 512ull)) != 0)
            abort();
        close(fd);
        odirect = open(file.c_str(), O_RDWR | O_DIRECT);
        if (odirect < 0)
            odirect = open(file.c_str(), O_RDWR);   // a file system without direct I/O

        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = kBlock - 1;
        mi.mi_sectorsize = 512;
        mi.mi_sectormask = 511;
        mi.mi_sectorbits = 9;
        mi.mi_memalign = 512;
        mi.mi_memalignmask = 511;
        mi.mi_machdep.milinux_max_dma = 1 << 20;
        mi.mi_machdep.milinux_max_dev = 1 << 20;
        mi.mi_io_penalty_time = 300;
        part.pi_breadth = 256;               // 1 MiB stripe units
        part.pi_depth = 1;
        part.pi_fsmflags = PI_STATE_UP;
        part.pi_status = PI_TOKEN_KNOWN | PI_UP;
        part.pi_device_flags = 0x3;
        part.pi_mi = &mi;
        part.pi_unitmap = unitmap;
        linuxif_spinlock_init(&part.pi_spinlock);
        linuxif_spinlock_init(&part.pi_spacelock);
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 1;
        mi.mi_npgroups = 1;
        disk.d_npaths = 1;
        disk.d_apaths = 1;
        disk.d_voloffset = kVolOffset;
        disk.d_paths = &path;
        linuxif_spinlock_init(&path.d_path_lock);
        path.d_info.path_state = PATH_ACTIVE | PATH_OPEN;
        path.d_diskinfo = &disk;
        linuxif_test_set_max_pages(256);
        if (linuxif_bdev_open(file.c_str(), 0, nullptr, &path.d_rdev) != 0)
            abort();
        table.mi_di = disks;
        table.mi_ndisks = 1;
        table.mi_mount = &mi;
        mi.mi_disks = &table;

        zr.zr_magic = ZR_MAGIC;
        zrInitRwlock(&zr.zr_rwlock);
        zrInitRwlock(&zr.zr_resextentlock);
        linuxif_spinlock_init(&zr.zr_spinlock);
        ZrInitExtentTree(&zr);
        zr.zr_mi = &mi;
        zrExtent_t t = {};
        t.e_fsmflags = EXT_NORMAL;
        t.e_partgroup = 1u << 9;
        t.e_lblk = 0;
        t.e_pbaseblk = 0;
        t.e_pendblk = kArea / kBlock - 1;
        if (AddExtent(&zr, &t, nullptr, ZR_IO_WRITE) != ZR_OK)
            abort();

        int want = MdNumCpus();
        want = (want > 16 ? 16 : want) + 1;
        if (MdCreateDmons(want, "zrfsbench", 0) != ZR_OK || ReleaseDmons(&FsList.fi_dmonq, want, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        io_retry_setup();
        buf = static_cast<char *>(aligned_alloc(4096, 1 << 20));
        memset(buf, 0x5a, 1 << 20);
    }
};

Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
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
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(zrWRITE | zrUSERSPACE, 1 << 20); }},
                      {"odirect", [] { return plain_seq(true, 1 << 20); }}});
}

void BM_Seq1MiBRead(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(zrREAD | zrUSERSPACE, 1 << 20); }},
                      {"odirect", [] { return plain_seq(false, 1 << 20); }}});
}

void BM_Random4KiBRead(benchmark::State &state)
{
    static const std::vector<uint64_t> offs = random_offsets();
    qvbench::compare(state, kRandomReads, 5,
                     {{"client",
                       [] {
                           Rig &r = rig();
                           auto t0 = qvbench::clk::now();
                           for (uint64_t off : offs)
                               if (AlignedIO(&r.zr, nullptr, r.buf, kBlock, off, zrREAD | zrUSERSPACE) != ZR_OK)
                                   abort();
                           return qvbench::seconds(t0, qvbench::clk::now());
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
