// Set-ups shared by the benchmarks of the kernel client's data path and of
// its event round trips:
// - DataRig: a mount record with one stripe group on one disk (a file, or a
//   proxy path), the completion and retry threads running, and a node whose
//   whole area is cached as allocated, so transfers need no manager;
// - disk_file: a disk file of the wanted size in $QV_BENCH_DIR (default .);
// - fio_seconds: one fio job on the same file as the reference, timed by
//   fio itself (its start-up is not counted);
// - latency_pair: two round trips measured alternately, never overlapping,
//   reported as p50/p99 of each and their ratios.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "bench/bench_common.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"

namespace qvbench {

constexpr uint32_t kFsBlock = 4096;

// A disk file of f_bytes in $QV_BENCH_DIR (default: the working directory).
inline std::string disk_file(const char *f_name, uint64_t f_bytes)
{
    const char *dir = getenv("QV_BENCH_DIR");
    std::string file = std::string(dir != nullptr ? dir : ".") + "/" + f_name;
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(f_bytes)) != 0)
        abort();
    close(fd);
    return file;
}

struct DataRig {
    MountInfo_t mi{};
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};
    uint32_t unitmap[1] = {0};
    mi_disktab_t table{};
    DiskInfo_t disk{};
    DiskPath_t path{};
    DiskInfo_t *disks[1] = {&disk};
    zrnode_t zr{};

    // f_breadth: blocks per stripe unit; f_area: file bytes cached as
    // allocated from group block 0 (0: none); f_voloffset: 512-byte blocks before the
    // file-system area; f_path_state: the disk path's state (a proxy path,
    // or an open path whose device the caller opens).
    DataRig(uint32_t f_breadth, uint64_t f_area, uint32_t f_voloffset, uint32_t f_path_state)
    {
        if (zrZoneInit() != ZR_OK)
            abort();
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = kFsBlock - 1;
        mi.mi_attr.fsblocksize = kFsBlock;
        mi.mi_sectorsize = 512;
        mi.mi_sectormask = 511;
        mi.mi_sectorbits = 9;
        mi.mi_memalign = 512;
        mi.mi_memalignmask = 511;
        mi.mi_machdep.milinux_max_dma = 1 << 20;
        mi.mi_machdep.milinux_max_dev = 1 << 20;
        mi.mi_io_penalty_time = 300;
        part.pi_breadth = f_breadth;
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
        disk.d_voloffset = f_voloffset;
        disk.d_voloffset_stripealigned = f_voloffset;
        disk.d_paths = &path;
        linuxif_spinlock_init(&path.d_path_lock);
        path.d_info.path_state = f_path_state;
        path.d_diskinfo = &disk;
        table.mi_di = disks;
        table.mi_ndisks = 1;
        table.mi_mount = &mi;
        mi.mi_disks = &table;

        zr.zr_magic = ZR_MAGIC;
        zrInitRwlock(&zr.zr_rwlock);
        zrInitRwlock(&zr.zr_resextentlock);
        linuxif_spinlock_init(&zr.zr_spinlock);
        ZrInitExtentTree(&zr);
        zr.zr_cookie = 0x1234;
        zr.zr_mi = &mi;
        zrExtent_t t = {};
        t.e_fsmflags = EXT_NORMAL;
        t.e_partgroup = 1u << 9;
        t.e_pendblk = f_area / kFsBlock - 1;
        if (f_area != 0 && AddExtent(&zr, &t, nullptr, ZR_IO_WRITE) != ZR_OK)
            abort();

        // The completion and retry threads run on the global daemon queue.
        int want = MdNumCpus();
        want = (want > 16 ? 16 : want) + 1;
        if (MdCreateDmons(want, "zrfsbench", 0) != ZR_OK ||
            ReleaseDmons(&FsList.fi_dmonq, want, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        io_retry_setup();
    }

    // The disk is the file f_file, opened through the layer, which serves
    // up to four requests at once, as a disk does (a single-request device
    // would serialise the read-ahead and the buffer writes).
    void open_disk(const std::string &f_file)
    {
        linuxif_test_set_bio_threads(4);
        if (linuxif_bdev_open(f_file.c_str(), 0, nullptr, &path.d_rdev) != 0)
            abort();
    }
};

// Page-aligned memory that lives as long as the process, touched once.
inline char *pinned(size_t f_bytes, int f_fill)
{
    char *p = static_cast<char *>(aligned_alloc(4096, (f_bytes + 4095) & ~size_t{4095}));
    if (p == nullptr)
        abort();
    memset(p, f_fill, f_bytes);
    return p;
}

// A number in fio's JSON output: the first `"f_key" : <n>` inside the first
// object `"f_section" : {` (a job's "read" or "write" figures).
inline double json_number(const std::string &f_json, const char *f_section, const char *f_key)
{
    size_t at = f_json.find(std::string("\"") + f_section + "\" : {");
    if (at == std::string::npos)
        return -1;
    at = f_json.find(std::string("\"") + f_key + "\"", at);
    if (at == std::string::npos)
        return -1;
    at = f_json.find(':', at);
    if (at == std::string::npos)
        return -1;
    return strtod(f_json.c_str() + at + 1, nullptr);
}

// One fio job of f_args (options other than the output format) whose
// f_section ("read" or "write") moves f_bytes; the seconds fio measured for
// them (its own start-up excluded). The arguments are ours, never outside
// input: the command line is built here from constants and our file name.
inline double fio_seconds(const std::string &f_args, const char *f_section, double f_bytes)
{
    std::string cmd = "fio --output-format=json " + f_args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        abort();
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    if (pclose(p) != 0) {
        fprintf(stderr, "fio failed: %s\n", cmd.c_str());
        abort();
    }
    double bw = json_number(out, f_section, "bw_bytes");
    if (bw <= 0) {
        fprintf(stderr, "fio gave no bandwidth: %s\n", cmd.c_str());
        abort();
    }
    return f_bytes / bw;
}

// Round trips of a and of b, alternately in f_rounds rounds of f_trips each
// (after one warm-up round of both), the order swapped every round; counters
// <an>_p50_us, <an>_p99_us, <bn>_p50_us, <bn>_p99_us, p50_x_<bn>, p99_x_<bn>.
// A and B have `double Trip()` returning microseconds.
template <typename A, typename B>
void latency_pair(benchmark::State &state, A &a, const char *an, B &b, const char *bn, int f_trips)
{
    auto trips = [f_trips](auto &t) {
        std::vector<double> lat;
        lat.reserve(static_cast<size_t>(f_trips));
        for (int i = 0; i < f_trips; i++)
            lat.push_back(t.Trip());
        return lat;
    };
    (void)trips(a);
    (void)trips(b);
    std::vector<double> la, lb;
    bool a_first = true;
    for (auto _ : state) {
        std::vector<double> x, y;
        if (a_first) {
            x = trips(a);
            y = trips(b);
        } else {
            y = trips(b);
            x = trips(a);
        }
        la.insert(la.end(), x.begin(), x.end());
        lb.insert(lb.end(), y.begin(), y.end());
        a_first = !a_first;
        state.SetIterationTime(1);
    }
    double a50 = pct(la, 0.5), a99 = pct(la, 0.99), b50 = pct(lb, 0.5), b99 = pct(lb, 0.99);
    std::string as(an), bs(bn);
    state.counters[as + "_p50_us"] = a50;
    state.counters[as + "_p99_us"] = a99;
    state.counters[bs + "_p50_us"] = b50;
    state.counters[bs + "_p99_us"] = b99;
    state.counters["p50_x_" + bs] = a50 / b50;
    state.counters["p99_x_" + bs] = a99 / b99;
}

inline double us_since(clk::time_point t0) { return std::chrono::duration<double, std::micro>(clk::now() - t0).count(); }

} // namespace qvbench
