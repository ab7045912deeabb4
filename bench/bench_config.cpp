// The largest configuration the library accepts, parsed (read, defaults,
// validation) and written in the ASCII and the XML format, one whole
// configuration per operation. The reference, measured in the same run, is a
// plain read of the same file's bytes (open, read, close): no reference is
// named for configurations, and this is the least any parse of the file
// costs. The operation and the read take turns (bench_common.h).
//
// The configuration: 256 stripe groups (the most there may be), 512 disks
// (the most validation accepts), one group of 127 disks (the most a group
// may hold), every disk with a device name, 8 disk types, 16 automatic
// affinities of 8 extensions, two affinities per data group, the no-affinity
// set, and the globals a full file gives.
//
// Counters: <op>_ms per configuration and read_us per read of its file
// (medians), time_over_read (the operation's time over the read's, median of
// the rounds, with _lo and _hi), and the file's size in bytes.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgxml.h"

namespace {

constexpr int kGroups = CFG_MAX_STRIPEGROUPS;
constexpr int kDisks = 512;
constexpr int kWideGroup = CFG_MAX_SG_DISKS;
constexpr int kTypes = 8;
constexpr int kAutoAffinities = 16;
constexpr int kExtensions = 8;
constexpr int kCaller = 6;

const char kGlobals[] =
    "AllocationStrategy Fill\nHaFsType HaManaged\nFileLocks Yes\nBrlResyncTimeout 20\nBufferCacheSize 256M\n"
    "ZrRootDir /mnt/qvmax\nDebug 0x10\nDirWarp Yes\nVistrelSearchLevel ReadWrite\nForcePerfectFit No\n"
    "FsBlockSize 4K\nGlobalSuperUser Yes\nInodeCacheSize 128K\nInodeExpandMin 16\nInodeExpandInc 32\n"
    "InodeExpandMax 2048\nInodeDeleteMax 0\nInodeStripeWidth 0\nJournalSize 64M\nMaxLogs 4\nPerfectFitSize 16\n"
    "RemoteNotification No\nReservedSpace Yes\nFSMRealtime No\nFSMMemlock No\nQuotas Yes\nQuotaHistoryDays 7\n"
    "RestoreJournal Yes\nRestoreJournalDir /var/qvrestore\nRestoreJournalMaxHours 24\nRestoreJournalMaxMB 512\n"
    "UnixIdFabricationOnWindows No\nUnixFileCreationModeOnWindows 0640\nUnixNobodyUidOnWindows 60001\n"
    "UnixNobodyGidOnWindows 60001\nWindowsSecurity Yes\nAllocSessionReservationSize 2G\nAffinityPreference Yes\n"
    "FsCapacityThreshold 90\nGlobalShareMode No\nMaintenanceMode No\nRenameTracking No\n"
    "UseActiveDirectorySFU Yes\nUseL2BufferCache Yes\nOnPanicAction /usr/sbin/qvpanic\n";

std::string Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Disks per group: the metadata group 1, the wide group 127, the rest of
// the 512 spread over the other 254 groups.
std::vector<int> GroupSizes()
{
    std::vector<int> sizes = {1, kWideGroup};
    int left = kDisks - 1 - kWideGroup, groups = kGroups - 2;
    for (int g = 0; g < groups; g++) {
        int n = left / (groups - g);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

std::string MaximalAscii()
{
    std::string t = kGlobals;
    for (int i = 0; i < kTypes; i++)
        t += Printf("[DiskType qvtype%d]\nSectors %llu\nSectorSize %d\n", i, 33554432ull << (i % 4), i % 2 ? 4096 : 512);
    for (int a = 0; a < kAutoAffinities; a++) {
        t += Printf("[AutoAffinity qvaff%02d]\n", a);
        for (int x = 0; x < kExtensions; x++)
            t += Printf("Extension q%02d%d\n", a, x);
    }
    t += "[NoAffinity]\n";
    for (int x = 0; x < kExtensions; x++)
        t += Printf("Extension qvtmp%d\n", x);
    for (int d = 0; d < kDisks; d++)
        t += Printf("[Disk qvdisk%03d]\nType qvtype%d\nDeviceName \"/dev/disk/by-id/qvwwn-%016llx\"\n", d, d % kTypes,
                    0x6000c29a00000000ull + (unsigned long long)d);
    std::vector<int> sizes = GroupSizes();
    int disk = 0;
    for (int g = 0; g < kGroups; g++) {
        if (g == 0)
            t += "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\n";
        else
            t += Printf("[StripeGroup qvgroup%03d]\nStripeBreadth %d\nMultiPathMethod %s\nAffinity qvaff%02d\n"
                        "Affinity qvaff%02d\n",
                        g, 16 << (g % 3), g % 2 ? "Sticky" : "Rotate", g % kAutoAffinities,
                        (g + 1) % kAutoAffinities);
        for (int i = 0; i < sizes[(size_t)g]; i++)
            t += Printf("Node qvdisk%03d %d\n", disk++, i);
    }
    return t;
}

struct Scratch {
    std::string dir, ascii, xml;
    Scratch()
    {
        char tmpl[] = "/tmp/qvbenchcfg.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
        setenv("ZRFSROOT", dir.c_str(), 1);
        ascii = dir + "/qvmax.cfg";
        xml = dir + "/qvmax.cfgx";
    }
    ~Scratch()
    {
        unlink(ascii.c_str());
        unlink(xml.c_str());
        rmdir(dir.c_str());
    }
};

void Spit(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        abort();
}

// A parsed handle of the file, or null (the messages printed).
config_handle_t Parse(const std::string &path, bool report)
{
    config_handle_t h = nullptr;
    if (init_config(&h, CFG_MSG_WARNING) != 0)
        return nullptr;
    int rc = parse_config_file(h, kCaller, "qvmax", path.c_str());
    if (rc != 0 && report) {
        cfg_msg_t *m;
        TAILQ_FOREACH(m, &h->cfg_global_msgs, ce_link)
            fprintf(stderr, "%s: %d %s\n", path.c_str(), m->ce_type, m->ce_msg);
    }
    if (rc != 0) {
        free_config(h);
        return nullptr;
    }
    return h;
}

// The two files, written once per process: the ASCII text above, and the
// XML the library writes for it.
const Scratch &Files()
{
    static Scratch s = [] {
        Scratch f;
        Spit(f.ascii, MaximalAscii());
        config_handle_t h = Parse(f.ascii, true);
        char *xml = nullptr;
        if (h == nullptr || h->cfg_num_stripegroups != kGroups || h->cfg_num_disks != kDisks ||
            xml_write_to_buf(&xml, h) != 0)
            abort();
        Spit(f.xml, xml);
        cfg_free(xml);
        free_config(h);
        if (config_handle_t x = Parse(f.xml, true))
            free_config(x);
        else
            abort();
        return f;
    }();
    return s;
}

size_t ReadFile(const std::string &path, std::vector<char> &buf)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    size_t got = 0;
    for (ssize_t n; (n = read(fd, buf.data() + got, buf.size() - got)) > 0;)
        got += (size_t)n;
    close(fd);
    return got;
}

enum Format { kAscii, kXml };
enum Op { kParse, kWrite };

void BM_Config(benchmark::State &state)
{
    const Format fmt = (Format)state.range(0);
    const Op op = (Op)state.range(1);
    const std::string &path = fmt == kAscii ? Files().ascii : Files().xml;
    std::vector<char> buf(16u << 20);
    const size_t bytes = ReadFile(path, buf);
    config_handle_t parsed = op == kWrite ? Parse(path, true) : nullptr;
    if (op == kWrite && parsed == nullptr) {
        state.SkipWithError("the configuration does not parse");
        return;
    }
    auto timed = [](auto body) {
        auto t0 = qvbench::clk::now();
        body();
        return qvbench::seconds(t0, qvbench::clk::now());
    };
    qvbench::Contender measured = {
        "op", [&] {
            return timed([&] {
                if (op == kParse) {
                    config_handle_t h = Parse(path, false);
                    if (h == nullptr)
                        abort();
                    free_config(h);
                } else {
                    char *text = nullptr;
                    int rc = fmt == kAscii ? ascii_write_to_buf(&text, parsed) : xml_write_to_buf(&text, parsed);
                    if (rc != 0)
                        abort();
                    benchmark::DoNotOptimize(text);
                    cfg_free(text);
                }
            });
        }};
    qvbench::Contender read = {"read", [&] {
                                   return timed([&] { benchmark::DoNotOptimize(ReadFile(path, buf)); });
                               }};
    qvbench::compare(state, 1, 15, {measured, read});
    free_config(parsed);
    auto &c = state.counters;
    c[op == kParse ? "parse_ms" : "write_ms"] = 1e-3 / c["op_Mops"];
    c["read_us"] = 1 / c["read_Mops"];
    c["time_over_read"] = 1 / c["x_read"];
    c["time_over_read_lo"] = 1 / c["x_read_hi"];
    c["time_over_read_hi"] = 1 / c["x_read_lo"];
    c["bytes"] = (double)bytes;
    for (const char *k : {"op_Mops", "read_Mops", "x_read", "x_read_lo", "x_read_hi"})
        c.erase(k);
    state.SetLabel(std::string(fmt == kAscii ? "ASCII " : "XML ") + (op == kParse ? "parse" : "write"));
}

BENCHMARK(BM_Config)
    ->ArgNames({"fmt(0ascii,1xml)", "op(0parse,1write)"})
    ->ArgsProduct({{kAscii, kXml}, {kParse, kWrite}})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
