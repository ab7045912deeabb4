// The control-device dispatcher, request by request: numbers built from the
// record sizes, the super-user check before anything is read, bad
// addresses, and each request's effect and record as the bytes at their
// offsets show them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/fsctl/linux26/fsctl_calls.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrhamon.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "tests/client/ctl_fixture.h"
#include "tests/support/wait_until.h"

namespace {

// A record the way a user program builds it: bytes at offsets.
struct Rec {
    std::vector<uint8_t> b;
    explicit Rec(size_t n, uint8_t fill = 0) : b(n, fill) {}
    template <typename T> void put(size_t off, T v) { memcpy(&b[off], &v, sizeof v); }
    template <typename T> T get(size_t off) const
    {
        T v;
        memcpy(&v, &b[off], sizeof v);
        return v;
    }
    std::string str(size_t off) const { return std::string(reinterpret_cast<const char *>(&b[off])); }
    void *p() { return b.data(); }
};

int32_t waiting_dmons()
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    int32_t n = FsList.fi_waitingdmons;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return n;
}

using Ctl = kt::CtlDevice;

TEST_F(Ctl, RequestNumbersAreBuiltFromTheRecordSizes)
{
    const struct {
        const char *name;
        uint32_t built, literal;
    } cases[] = {
        {"STARTKTHREAD", STARTKTHREAD, 0xC108E564},     {"SETLOGLEVEL", SETLOGLEVEL, 0x8018E565},
        {"SETSYSLOGLEVEL", SETSYSLOGLEVEL, 0x8018E566}, {"GETMSGLOG", GETMSGLOG, 0x8018E567},
        {"GETLOGINFO", GETLOGINFO, 0x8618E568},         {"DEBUG_ON", DEBUG_ON, 0x0000E569},
        {"DEBUG_OFF", DEBUG_OFF, 0x0000E56A},           {"STARTPMRECON", STARTPMRECON, 0xC108E570},
        {"DMIG", DMIG, 0xC018E571},                     {"DMIGFS", DMIGFS, 0xC020E572},
        {"DMIGINITFS", DMIGINITFS, 0xC018E573},         {"DEBUG_LOGSIZE", DEBUG_LOGSIZE, 0xC008E574},
        {"KTHREAD_CTL", KTHREAD_CTL, 0xC008E575},       {"PMCON_SHUTDOWN", PMCON_SHUTDOWN, 0x0000E576},
        {"CACHEINFO", CACHEINFO, 0xC018E578},           {"DISK_CHECKSUM", DISK_CHECKSUM, 0xC004E579},
        {"SETCLINFO", SETCLINFO, 0x8320E57A},           {"GETPROXYCONS", GETPROXYCONS, 0xC910E57B},
        {"MON_UPDATE", MON_UPDATE, 0x8008E57C},         {"MON_DEATH", MON_DEATH, 0x8008E57D},
        {"MON_STOPPROC", MON_STOPPROC, 0x0000E57E},     {"MON_SUSPEND", MON_SUSPEND, 0x0000E57F},
        {"MON_RESUME", MON_RESUME, 0x0000E580},         {"MON_SMITH", MON_SMITH, 0x0000E581},
        {"MON_UPDATE_BY_PID", MON_UPDATE_BY_PID, 0x0000E582},
        {"MON_SMITH_INTERVAL", MON_SMITH_INTERVAL, 0xC004E583},
        {"CAUSEDUMP", CAUSEDUMP, 0xC004E584},           {"MON_SMITH_CLR_SOC", MON_SMITH_CLR_SOC, 0xC004E586},
        {"MON_GETLOG", MON_GETLOG, 0xC008E587},         {"GETZRNODESTATS", GETZRNODESTATS, 0xC390E58B},
        {"GETZRPATHNAME", GETZRPATHNAME, 0xC510E58C},   {"CACHEINFO_RESET", CACHEINFO_RESET, 0x0000E58E},
        {"ATOMIC_TEST", ATOMIC_TEST, 0xC108E58F},       {"KELSTAT_CTL", KELSTAT_CTL, 0xC020E590},
        {"NUKE_CONNECTIONS", NUKE_CONNECTIONS, 0xC004E591}, {"DEVNULL_ON", DEVNULL_ON, 0xC004E592},
        {"PERMCHK_ENABLE", PERMCHK_ENABLE, 0x0000E594}, {"PERMCHK_DISABLE", PERMCHK_DISABLE, 0x0000E595},
        {"GETMNTCHGTIME", GETMNTCHGTIME, 0x8010E693},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.built, c.literal) << c.name;
}

// Every request of the table; the first check refuses a caller that is not
// the super-user before its record is looked at (the address would fault).
TEST_F(Ctl, OnlyTheSuperUserGetsIn)
{
    const uint32_t all[] = {STARTKTHREAD, SETLOGLEVEL, SETSYSLOGLEVEL, GETMSGLOG, GETLOGINFO, DEBUG_ON, DEBUG_OFF,
                            STARTPMRECON, DMIG, DMIGFS, DMIGINITFS, DEBUG_LOGSIZE, KTHREAD_CTL, PMCON_SHUTDOWN,
                            CACHEINFO, DISK_CHECKSUM, SETCLINFO, GETPROXYCONS, MON_UPDATE, MON_DEATH, MON_STOPPROC,
                            MON_SUSPEND, MON_RESUME, MON_SMITH, MON_UPDATE_BY_PID, MON_SMITH_INTERVAL, CAUSEDUMP,
                            MON_SMITH_CLR_SOC, MON_GETLOG, GETZRNODESTATS, GETZRPATHNAME, CACHEINFO_RESET,
                            ATOMIC_TEST, KELSTAT_CTL, NUKE_CONNECTIONS, DEVNULL_ON, PERMCHK_ENABLE, PERMCHK_DISABLE,
                            GETMNTCHGTIME};
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    for (uint32_t cmd : all)
        EXPECT_EQ(ctl(cmd), -LINUXIF_EPERM) << std::hex << cmd;
    EXPECT_EQ(HAmon_enabled, 1);
    EXPECT_EQ(PermCheckIsDisabled(), 0);
    linuxif_test_set_fsuid(linuxif_current(), 0);
    // Numbers the table does not have, among them one without its size and
    // direction bits.
    for (uint32_t cmd : {0x0000E583u, 0u, 0xC004E585u, 0x8010E593u})
        EXPECT_EQ(ctl(cmd), -LINUXIF_EINVAL) << std::hex << cmd;
}

TEST_F(Ctl, BadRecordAddressesFault)
{
    const uint32_t takes_records[] = {STARTKTHREAD, SETLOGLEVEL, SETSYSLOGLEVEL, GETMSGLOG, GETLOGINFO, STARTPMRECON,
                                      DMIG, DMIGFS, DMIGINITFS, DEBUG_LOGSIZE, KTHREAD_CTL, CACHEINFO, DISK_CHECKSUM,
                                      SETCLINFO, GETPROXYCONS, MON_UPDATE_BY_PID, MON_SMITH_INTERVAL,
                                      GETZRNODESTATS, GETZRPATHNAME, ATOMIC_TEST, KELSTAT_CTL, GETMNTCHGTIME};
    for (uint32_t cmd : takes_records)
        EXPECT_EQ(ctl(cmd), -LINUXIF_EFAULT) << std::hex << cmd;
    EXPECT_EQ(waiting_dmons(), 0);
    // A check-in whose name cannot be read still registers the process.
    EXPECT_EQ(ctl(MON_UPDATE), 0);
    EXPECT_NE(HAmon_list.h_first, nullptr);
    EXPECT_EQ(ctl(MON_STOPPROC), 0);
}

TEST_F(Ctl, ThreadRequests)
{
    // Releasing waits for the thread with a time limit: real time, so a
    // slow thread is not mistaken for a lost one.
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    Rec st(264);
    st.put<int64_t>(0, 77);
    memset(&st.b[8], 'x', 256);     // no terminator: the last byte ends the name
    ASSERT_EQ(ctl(STARTKTHREAD, st.p()), 0);
    EXPECT_EQ(st.get<int64_t>(0), 0);
    ASSERT_TRUE(wait_until([] { return waiting_dmons() == 1; }));

    Rec k(8);
    k.put<int32_t>(0, 1);
    k.put<int32_t>(4, KTHREAD_CTL_WAIT);
    EXPECT_EQ(ctl(KTHREAD_CTL, k.p()), 0);
    EXPECT_EQ(k.get<int32_t>(0), 1);
    k.put<int32_t>(4, 3);
    EXPECT_EQ(ctl(KTHREAD_CTL, k.p()), -LINUXIF_EINVAL);
    k.put<int32_t>(4, KTHREAD_CTL_RELEASE);
    EXPECT_EQ(ctl(KTHREAD_CTL, k.p()), 0);
    linuxif_test_join_threads();
    EXPECT_EQ(waiting_dmons(), 0);

    // Without client information the port mapper's port is not known: the
    // connection cannot be made again; the record carries the same answer.
    st.put<int64_t>(0, 0);
    EXPECT_EQ(ctl(STARTPMRECON, st.p()), -LINUXIF_EINVAL);
    EXPECT_EQ(st.get<int64_t>(0), -LINUXIF_EINVAL);
}

TEST_F(Ctl, LogAndTraceRequests)
{
    Rec lf(24);
    lf.put<uint64_t>(0, 0x1);           // the first module
    lf.put<uint64_t>(8, 0x10);
    lf.put<int32_t>(20, 77);
    ASSERT_EQ(ctl(SETLOGLEVEL, lf.p()), 0);
    EXPECT_EQ(lf.get<int32_t>(20), 0);
    lf.put<uint32_t>(16, 3);
    ASSERT_EQ(ctl(SETSYSLOGLEVEL, lf.p()), 0);
    EXPECT_EQ(SyslogLevel, 3);

    Rec g(1560, 0xAA);
    ASSERT_EQ(ctl(GETLOGINFO, g.p()), 0);
    EXPECT_EQ(g.str(0), "proxy_clnt");
    EXPECT_EQ(g.get<uint64_t>(16), 0x10u);
    EXPECT_EQ(g.get<uint64_t>(24 + 16), ~0ull);
    EXPECT_EQ(g.get<uint64_t>(1536), (1ull << 57) - 1);
    EXPECT_EQ(g.get<uint32_t>(1544), 57u);
    EXPECT_EQ(g.get<int32_t>(1548), 0);
    EXPECT_EQ(g.get<uint32_t>(1552), 2u);            // tracing off
    EXPECT_EQ(g.get<int32_t>(1556), ZRLOG_DEFAULT_SIZE);
    EXPECT_EQ(g.get<uint8_t>(57 * 24), 0) << "slots past the modules are zero";

    // A smaller ring, tracing on, a read-out.
    Rec sz(8);
    sz.put<uint32_t>(0, 100);
    EXPECT_EQ(ctl(DEBUG_LOGSIZE, sz.p()), -LINUXIF_EINVAL);
    sz.put<uint32_t>(0, 65536);
    ASSERT_EQ(ctl(DEBUG_LOGSIZE, sz.p()), 0);
    sz.put<uint32_t>(0, 0);
    ASSERT_EQ(ctl(DEBUG_LOGSIZE, sz.p()), 0);
    EXPECT_EQ(sz.get<uint32_t>(0), 65536u);
    ASSERT_EQ(ctl(DEBUG_ON), 0);
    ASSERT_EQ(ctl(GETLOGINFO, g.p()), 0);
    EXPECT_EQ(g.get<uint32_t>(1552), 1u);

    Rec log(16 + 65536);
    log.put<int32_t>(4, 4096);          // smaller than the ring
    log.put<int32_t>(8, -5);
    EXPECT_EQ(ctl(GETMSGLOG, log.p()), -LINUXIF_E2BIG);
    EXPECT_EQ(log.get<int32_t>(8), -5) << "the header stays as it was";
    log.put<int32_t>(4, 65536);
    ASSERT_EQ(ctl(GETMSGLOG, log.p()), 0);
    int32_t len = log.get<int32_t>(8);
    EXPECT_GT(len, 0);
    EXPECT_EQ(log.get<int32_t>(12), 0);
    std::string data(reinterpret_cast<const char *>(&log.b[16]), static_cast<size_t>(len));
    EXPECT_NE(data.find("zrfsctl_ioctl: cmd/0x8018e567"), std::string::npos);

    EXPECT_EQ(ctl(DEBUG_OFF), 0);
    ASSERT_EQ(ctl(GETLOGINFO, g.p()), 0);
    EXPECT_EQ(g.get<uint32_t>(1552), 2u);
}

// The data-management requests check the version first and answer twice:
// in the record and as the result.
TEST_F(Ctl, DataManagementRequests)
{
    const struct {
        const char *name;
        uint32_t cmd;
        size_t size, version_at, error_at;
        int want;       // a zeroed record: function 0, file system 0
    } cases[] = {
        {"DMIG", DMIG, 24, 4, 6, -LINUXIF_ENOTSUPP},
        {"DMIGFS", DMIGFS, 32, 12, 14, -LINUXIF_ENOENT},
        {"DMIGINITFS", DMIGINITFS, 24, 0, 2, 0},
    };
    for (const auto &c : cases) {
        Rec r(c.size);
        r.put<int16_t>(c.version_at, 5);
        r.put<int16_t>(c.error_at, 99);
        EXPECT_EQ(ctl(c.cmd, r.p()), -LINUXIF_ECONNREFUSED) << c.name;
        EXPECT_EQ(r.get<int16_t>(c.error_at), 99) << c.name << ": not copied back";
        r.put<int16_t>(c.version_at, ZRFSCTL_DMIG_VERSION);
        EXPECT_EQ(ctl(c.cmd, r.p()), c.want) << c.name;
        EXPECT_EQ(r.get<int16_t>(c.error_at), c.want) << c.name;
    }
    dmfs_destroy_fsm();
}

// Requests about proxies, paths and nodes of file systems nobody mounted
// succeed and say so in their records; the teardown requests find nothing to
// tear down.
TEST_F(Ctl, RequestsWithNothingMounted)
{
    Rec r(2320);
    // No proxy mount: the listing is empty.
    EXPECT_EQ(ctl(GETPROXYCONS, r.p()), 0);
    EXPECT_EQ(r.get<uint32_t>(260), 0u);
    // A new disk checksum is recorded; without a port-mapper connection
    // nothing is fetched and no mount is asked to resynchronise.
    uint32_t was = FsList.fi_newchecksum;
    Rec sum(4);
    sum.put<uint32_t>(0, 0x5eed);
    EXPECT_EQ(ctl(DISK_CHECKSUM, sum.p()), 0);
    EXPECT_EQ(FsList.fi_newchecksum, 0x5eedu);
    FsList.fi_newchecksum = was;
    // The path of a file of a file system nobody mounted: the request
    // succeeds and its record says so.
    Rec pn(sizeof(GetZrPathName_t));
    memcpy(&pn.b[4], "qvfs1", 6);
    pn.put<int32_t>(0, 99);
    EXPECT_EQ(ctl(GETZRPATHNAME, pn.p()), 0);
    EXPECT_EQ(pn.get<int32_t>(0), 38);
    // The node statistics of a file system nobody mounted: the request
    // succeeds and its record says so.
    Rec s(912);
    memcpy(&s.b[0], "qvfs9", 6);
    EXPECT_EQ(ctl(GETZRNODESTATS, s.p()), 0);
    EXPECT_EQ(s.get<int32_t>(256), ZR_ESRCH);
    EXPECT_EQ(ctl(PMCON_SHUTDOWN), 0);
    EXPECT_EQ(ctl(NUKE_CONNECTIONS), 0);
    EXPECT_EQ(ctl(DEVNULL_ON), 0);
    EXPECT_EQ(Devnull_enabled, 1);
    Devnull_enabled = 0;
    zrfs_mount_change_time = {1700000001, 250};
    Rec t(16);
    ASSERT_EQ(ctl(GETMNTCHGTIME, t.p()), 0);
    EXPECT_EQ(t.get<int64_t>(0), 1700000001);
    EXPECT_EQ(t.get<int64_t>(8), 250);
    zrfs_mount_change_time = {0, 0};
}

TEST_F(Ctl, ClientInformation)
{
    Rec i(800);
    i.put<uint8_t>(0, 2);
    memcpy(&i.b[2], "0x0a0b0c0d0e0f", 14);
    i.put<uint16_t>(770, 5173);
    i.put<uint16_t>(772, 0x2);
    i.b[776 + 10] = 0xFF;
    i.b[776 + 11] = 0xFF;
    i.b[776 + 12] = 10;
    i.b[776 + 15] = 7;
    i.put<uint16_t>(792, 6000);
    i.put<uint16_t>(794, 6100);
    i.put<int32_t>(796, 99);
    ASSERT_EQ(ctl(SETCLINFO, i.p()), 0);
    EXPECT_EQ(i.get<int32_t>(796), 0);
    uint16_t flags = 0;
    EXPECT_EQ(GetFsmPmPort(&flags), 5173);
    EXPECT_EQ(flags, 0x2);
    in46addr_t id;
    GetClientId(&id);
    EXPECT_EQ(memcmp(&id, &i.b[776], 16), 0);
    EXPECT_EQ(fsports_minport, 6000);
    EXPECT_EQ(fsports_maxport, 6100);
    mac_addrs_t macs;
    GetAuthString(&macs);
    EXPECT_EQ(macs.mac_addr_count, 2);
    EXPECT_EQ(FsList.fi_flags & FI_CLINFO, FI_CLINFO);

    // A failing SetClInfo (its wait for the lock interrupted) still answers
    // 0; the error is in the record.
    ASSERT_EQ(zrAcqReadLock(&FsList.fi_rwlock, 0), ZR_OK);
    linuxif_test_raise_signal(linuxif_current());
    EXPECT_EQ(ctl(SETCLINFO, i.p()), 0);
    EXPECT_EQ(i.get<int32_t>(796), -LINUXIF_ERESTARTSYS);
    linuxif_test_clear_signal(linuxif_current());
    zrRelLock(&FsList.fi_rwlock);
}

class CtlCacheInfo : public Ctl {
protected:
    bufinfo_t bi{};
    MountInfo_t mi{};
    void SetUp() override
    {
        Ctl::SetUp();
        bi.bi_bufsize = 65536;
        bi.bi_mounts = 1;
        bi.bi_nbufs = 120;
        bi.bi_dirtywaiters = 3;
        // Read hits on ready buffers are counted per CPU.
        bi.bi_read_stats = {7, 4};
        linuxif_pcpu_add(&bi.bi_read_hits, 3);
        bi.bi_write_stats = {6, 2};
        bi.bi_dirty_checks = 9;
        bi.bi_rsvd_got = 5;
        bi.bi_partial_read_fixups = 13;
        FsList.fi_buff_cache = &bi;
        snprintf(mi.mi_mntpoint, sizeof mi.mi_mntpoint, "/mnt/qvfs1");
        mi.mi_buff_cache = &bi;
        mi.mi_rsvd_req = 1u << 25;
        mi.mi_dirtycnt = 7;
        mi.mi_bufio_nreads = 40;
        mi.mi_bufio_write_nbytes = 1u << 20;
        mi.mi_bufio_req_pending = 2;
        InitNode(&mi.mi_link, &mi);
        AppendNode(&FsList.fi_mi, &mi.mi_link);
        FsList.fi_ncents = 500;
        FsList.fi_nchits = 21;
        FsList.fi_xcinvalidateonehits = 4;
        FsList.fi_nsmisses = 8;
        FsList.fi_sb_srvr = 2;
        FsList.fi_eofhits = 6;
    }
    void TearDown() override
    {
        RemoveNode(&FsList.fi_mi, &mi.mi_link);
        FsList.fi_buff_cache = nullptr;
        Ctl::TearDown();
    }
};

TEST_F(CtlCacheInfo, SnapshotAtItsOffsetsAndItsResets)
{
    Rec c(sizeof(CacheInfo_t), 0xAA);
    ASSERT_EQ(ctl(CACHEINFO, c.p()), 0);
    const struct {
        const char *name;
        size_t off;
        uint64_t want;
        int width;
    } fields[] = {
        {"c_lo", 296, 0, 4},
        {"fi_ncents", 344, 500, 4},
        {"fi_nchits", 356, 21, 4},
        {"fi_xcinvalidateonehits", 428, 4, 4},
        {"fi_nsmisses", 456, 8, 4},
        {"c_bufinfos", 460, 1, 4},
        {"c_mi_infos", 464, 1, 4},
        {"c_sb_srvr", 488, 2, 4},
        {"cb_bufsize", 496 + 0, 65536, 4},
        {"cb_nbufs", 496 + 16, 120, 4},
        {"cb_dirtywaiters", 496 + 48, 3, 4},
        {"cb_nreqs", 496 + 56, 22, 8},
        {"cb_cache_hits", 496 + 64, 16, 8},
        {"cb_cache_misses", 496 + 72, 6, 8},
        {"cb_nreads", 496 + 80, 14, 8},
        {"cb_nwrites", 496 + 104, 8, 8},
        {"cb_dirty_checks", 496 + 128, 9, 8},
        {"cb_rsvd_got", 496 + 160, 5, 8},
        {"cb_partial_read_fixups", 496 + 192, 13, 8},
        {"second cache slot", 496 + 200, 0, 8},
        {"cr_bufsize", 3696 + 256, 65536, 4},
        {"cr_dirtycnt", 3696 + 264, 7, 4},
        {"cr_rsvd_req", 3696 + 272, 1u << 25, 8},
        {"cr_bufio_nreads", 3696 + 284, 40, 4},
        {"cr_bufio_write_nbytes", 3696 + 304, 1u << 20, 8},
        {"cr_req_pending", 3696 + 316, 2, 4},
        {"c_eofhits", 11420, 6, 4},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.width == 4 ? c.get<uint32_t>(f.off) : c.get<uint64_t>(f.off), f.want) << f.name;
    EXPECT_EQ(c.str(3696), "/mnt/qvfs1");
    EXPECT_EQ(c.str(0), "");

    // A read empties the hit counters, not the geometry.
    ASSERT_EQ(ctl(CACHEINFO, c.p()), 0);
    EXPECT_EQ(c.get<int32_t>(344), 500);
    EXPECT_EQ(c.get<int32_t>(356), 0);
    EXPECT_EQ(c.get<int32_t>(428), 0);
    EXPECT_EQ(c.get<int32_t>(456), 0);

    ASSERT_EQ(ctl(CACHEINFO_RESET), 0);
    EXPECT_EQ(bi.bi_read_stats.cs_hits, 0u);
    EXPECT_EQ(ZrBufReadHits(&bi), 0u);
    EXPECT_EQ(bi.bi_write_stats.cs_misses, 0u);
    EXPECT_EQ(bi.bi_dirty_checks, 0u);
    EXPECT_EQ(bi.bi_rsvd_got, 0u);
    EXPECT_EQ(bi.bi_partial_read_fixups, 13u);
    EXPECT_EQ(mi.mi_bufio_nreads, 0);
    EXPECT_EQ(mi.mi_bufio_write_nbytes, 0u);
    EXPECT_EQ(mi.mi_bufio_req_pending, 2);
}

TEST_F(Ctl, AtomicSelfTest)
{
    Rec a(264, 'x');
    ASSERT_EQ(ctl(ATOMIC_TEST, a.p()), 0);
    EXPECT_EQ(a.get<int32_t>(0), 0);
    EXPECT_EQ(a.get<uint8_t>(8), 'x') << "the text is copied out only on failure";
    char text[256] = "untouched";
    EXPECT_EQ(atomic_test(text), 0);
    EXPECT_STREQ(text, "");
}

// Statistics through the dispatcher: library codes come back as system
// errors.
TEST_F(Ctl, StatisticsRequests)
{
    std::vector<uint8_t> data(4096);
    kelstat_netbuff_ctrl_t c{};
    auto request = [&](uint32_t code, uint32_t tbl, uint32_t evt, uint32_t alloc) {
        c = kelstat_netbuff_ctrl_t{reinterpret_cast<uintptr_t>(data.data()), code, tbl, evt, 0, alloc, 0};
        return ctl(KELSTAT_CTL, &c);
    };
    kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_BCACHE_HITS);
    ASSERT_EQ(request(KELSTAT_IOCTL_STAT_GET, 3, KELSTAT_BCACHE_HITS, 4096), 0);
    EXPECT_EQ(c.kelnb_buff_sz_used, 40u);
    EXPECT_EQ(c.kelnb_tbl_id, 3u);
    kelstat_t k{};
    uint32_t evt = 0, used = 0;
    ASSERT_EQ(kelstat_fm_net(&k, &evt, data.data(), 40, &used), 0);
    EXPECT_EQ(k.kelstat_count, 1);

    const struct {
        const char *name;
        uint32_t code, tbl, evt, alloc;
        int want;
    } cases[] = {
        {"index at the table's size", KELSTAT_IOCTL_STAT_GET, 1, KELSTAT_VFSOPS_NSTATS, 4096, -LINUXIF_ENOENT},
        {"no such table", KELSTAT_IOCTL_STAT_GET, 4, 0, 4096, -LINUXIF_ENOENT},
        {"buffer too small", KELSTAT_IOCTL_STAT_GET, 1, 0, 39, -LINUXIF_EEXIST},
        {"unknown control code", 5, 1, 0, 4096, -LINUXIF_E2BIG},
    };
    for (const auto &cs : cases)
        EXPECT_EQ(request(cs.code, cs.tbl, cs.evt, cs.alloc), cs.want) << cs.name;

    // A bigger buffer than the kernel allocates is served in chunks of its
    // cap.
    data.assign(KELSTAT_NETBUFF_MAX + 4096, 0);
    ASSERT_EQ(request(KELSTAT_IOCTL_TBL_GET, 0, 0, 0xFFFFFFFF), 0);
    EXPECT_GT(c.kelnb_buff_sz_used, 0u);
    EXPECT_LE(c.kelnb_buff_sz_used, KELSTAT_NETBUFF_MAX);
    EXPECT_EQ(c.kelnb_tbl_id, 2u) << "the stream goes on with the next table";
    c = kelstat_netbuff_ctrl_t{0, KELSTAT_IOCTL_STAT_GET, 1, 0, 0, 64, 0};
    EXPECT_EQ(ctl(KELSTAT_CTL, &c), -LINUXIF_EFAULT) << "no data buffer";
}

// The permission-check switch lasts while the descriptor that set it is
// open, so nothing outlives the process that asked for it.
TEST_F(Ctl, PermissionSwitchEndsWithItsDescriptor)
{
    ASSERT_EQ(ctl(PERMCHK_DISABLE), 0);
    EXPECT_EQ(PermCheckIsDisabled(), 1);
    EXPECT_EQ(ctl(PERMCHK_DISABLE), -LINUXIF_EEXIST);
    ASSERT_EQ(ctl(PERMCHK_ENABLE), 0);
    EXPECT_EQ(PermCheckIsDisabled(), 0);
    EXPECT_EQ(ctl(PERMCHK_ENABLE), -LINUXIF_ENOENT);

    int other = linuxif_ctldev_open();
    ASSERT_GE(other, 0);
    ASSERT_EQ(ctl_on(other, PERMCHK_DISABLE, nullptr), 0);
    ASSERT_EQ(linuxif_ctldev_close(other), 0);
    EXPECT_EQ(PermCheckIsDisabled(), 0) << "closing the descriptor ended it";

    // Switched off through one descriptor, on through another and off again
    // there: closing the first leaves the second's in force.
    other = linuxif_ctldev_open();
    ASSERT_EQ(ctl(PERMCHK_DISABLE), 0);
    ASSERT_EQ(ctl_on(other, PERMCHK_ENABLE, nullptr), 0);
    ASSERT_EQ(ctl_on(other, PERMCHK_DISABLE, nullptr), 0);
    ASSERT_EQ(linuxif_ctldev_close(fd), 0);
    fd = linuxif_ctldev_open();
    EXPECT_EQ(PermCheckIsDisabled(), 1);
    ASSERT_EQ(linuxif_ctldev_close(other), 0);
    EXPECT_EQ(PermCheckIsDisabled(), 0);
}

TEST_F(Ctl, CauseDumpStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)ctl(CAUSEDUMP), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "ZRFS ASSERTION FAILED: 0 line [0-9]+ file zrfsctl");
}

} // namespace
