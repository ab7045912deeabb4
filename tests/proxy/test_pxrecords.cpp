// The LAN proxy client's records and rules without a network: the wire
// bytes, the per-interface settings, the daemon counts, the choice of
// connection with its scores and ties, learning and time-outs, the
// connection listing, holds, the handshake and the idempotent shut-down.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/fsctl/linux26/fsctl_calls.h"
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/client_fixture.h"

// Calls the proxy code directly on records built in memory and compares the results with literal
// bytes, numbers and list positions. Tests of encoding, settings and address order need no set-up,
// while those of a mount run on a fixture that resets the layer, builds the zones and owns one
// mount and its arguments. A second fixture derives from it, creates a client context and hands
// out connections placed directly on the active or pending list. Those tests share the context's
// counters and the global file system list, so whatever they link or count by hand has to be taken
// back before tear-down ends.
extern ModuleLogInfo_t proxy_subr_log;

namespace {

// Turns pairs of hex digits into bytes. A space is skipped only where a pair would start, so a
// group must hold an even number of digits; a single character left at the end is dropped.
std::vector<uint8_t> hex(const char *s)
{
    std::vector<uint8_t> v;
    for (; s[0] && s[1];) {
        if (s[0] == ' ') {
            s++;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
        s += 2;
    }
    return v;
}

// ---------------------------------------------------------------------------
// Wire bytes.

TEST(PxWire, ConnectMessageGoldenBytes)
{
    // Starts from zeroes because the round trip below compares the whole struct, not field by
    // field.
    ProxyConnectH_t c = {};
    for (int i = 0; i < 16; i++)
        c.pc_id[i] = static_cast<uint8_t>(0xa0 + i);
    c.pc_caps = 1;
    c.pc_connections = 3;
    c.pc_read_bps = 0x0102030405060708ull;
    c.pc_write_bps = 0x1112131415161718ull;
    uint8_t b[PX_CONNECT_SIZE];
    ASSERT_EQ(PxConnectEncode(&c, 1, b, sizeof b), 0);
    // The length field 000040 is 64: a 24-byte header, then 16 bytes of id, two 4-byte numbers and
    // two 8-byte numbers. The numbers are big-endian and their bytes all differ in the two rates,
    // so a swapped order would show.
    std::vector<uint8_t> want = hex("C0C1C2C3C4 000040 07 15 01 00 0003 0000 0000000000000000"
                                    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF 00000001 00000003"
                                    "0102030405060708 1112131415161718");
    ASSERT_EQ(want.size(), sizeof b);
    EXPECT_EQ(memcmp(b, want.data(), sizeof b), 0);
    zrfsmsg_t h;
    ProxyConnectH_t back;
    ASSERT_EQ(PxConnectDecode(b, sizeof b, &h, &back), 0);
    EXPECT_EQ(memcmp(&back, &c, sizeof c), 0);
    EXPECT_EQ(h.flags, ZRFSMSG_FLAG_REPLY);
    // One byte less than the full message has to be refused, even though the bytes that are there
    // are valid.
    EXPECT_NE(PxConnectDecode(b, sizeof b - 1, &h, &back), 0);
}

TEST(PxWire, IoRequestAndHeartbeatGoldenBytes)
{
    PxIoReq_t q = {};
    q.iq_hdr = PxMsgHeader(PX_SUBTYPE_IO_READ, 0, 0x8877665544332211ull);
    q.iq_filecookie = 0x1234;
    q.iq_poffset = 0x10000;
    q.iq_loffset = 0x2000;
    q.iq_length = 0x4000;
    q.iq_partgroup = 0x201;
    q.iq_unit = 2;
    q.iq_iodesc = 0x21;
    q.iq_ioerror = 0;
    uint8_t b[PX_IOREQ_SIZE];
    ASSERT_EQ(PxIoReqEncode(&q, b, sizeof b), 0);
    // Here the length 000048 is 72: the 24-byte header, four 8-byte fields and four 4-byte fields.
    // The cookie sits in the last eight bytes of the header.
    std::vector<uint8_t> want = hex("C0C1C2C3C4 000048 07 15 00 00 0005 0000 8877665544332211"
                                    "0000000000001234 0000000000010000 0000000000002000 0000000000004000"
                                    "00000201 00000002 00000021 00000000");
    ASSERT_EQ(want.size(), sizeof b);
    EXPECT_EQ(memcmp(b, want.data(), sizeof b), 0);
    PxIoReq_t back;
    ASSERT_EQ(PxIoReqDecode(b, sizeof b, &back), 0);
    EXPECT_EQ(back.iq_length, q.iq_length);
    EXPECT_EQ(back.iq_hdr.msg_cookie, q.iq_hdr.msg_cookie);
    // The two failures have different codes. The buffer still holds a good message here, so -1
    // comes from the length of 40 alone; the next step restores the full length and damages the
    // first byte, which gives -2.
    EXPECT_EQ(PxIoReqDecode(b, 40, &back), -1);
    b[0] = 0;
    EXPECT_EQ(PxIoReqDecode(b, sizeof b, &back), -2);

    PxIoReq_t hb = PxHeartbeat();
    ASSERT_EQ(PxIoReqEncode(&hb, b, sizeof b), 0);
    // Only the header of a heartbeat carries values. The text gives its 24 bytes and the resize
    // pads the expected message with zeroes to the 72 bytes of an I/O request. Encoding also
    // overwrites the byte damaged above.
    std::vector<uint8_t> hbwant = hex("C0C1C2C3C4 000048 07 15 01 00 0004 0000 0000000000000000");
    hbwant.resize(PX_IOREQ_SIZE, 0);
    EXPECT_EQ(memcmp(b, hbwant.data(), sizeof b), 0);
    EXPECT_TRUE(PxIsHeartbeat(&hb.iq_hdr));
    EXPECT_FALSE(PxIsHeartbeat(&q.iq_hdr));
}

TEST(PxWire, CookiesStartAtOneAndNeverTakeZero)
{
    // The counter holds the last cookie given out, so the returned value and the stored one must
    // agree. From UINT64_MAX the increment wraps to 0, which is skipped, and the result is 1.
    struct {
        uint64_t counter, next;
    } rows[] = {{0, 1}, {1, 2}, {0x7ffffffffffffffeull, 0x7fffffffffffffffull}, {UINT64_MAX - 1, UINT64_MAX},
                {UINT64_MAX, 1}};
    for (auto r : rows) {
        uint64_t c = r.counter;
        EXPECT_EQ(PxNextCookie(&c), r.next) << r.counter;
        EXPECT_EQ(c, r.next);
    }
}

// ---------------------------------------------------------------------------
// Settings.

TEST(PxSettings, EachFieldOutsideItsRangeTakesTheDefault)
{
    struct Row {
        const char *what;
        uint32_t blocksize;
        ProxyNicArgs_t in;
        uint32_t window, sbsize, sbcount, lbcount, xfer, conn, ndmons;
    };
    // The arguments follow the order of the columns in the rows: window, buffer size, the two
    // buffer counts, the two time-outs and the daemon count.
    auto nic = [](uint32_t w, uint32_t sb, uint32_t sbc, uint32_t lbc, uint32_t x, uint32_t c, uint32_t nd) {
        ProxyNicArgs_t n{};
        n.pn_windowsize = w;
        n.pn_sbsize = sb;
        n.pn_sbcount = sbc;
        n.pn_lbcount = lbc;
        n.pn_xfertimeout = x;
        n.pn_connecttimeout = c;
        n.pn_ndmons = nd;
        return n;
    };
    // Sizes go in as KiB and come out as bytes, and time-outs are multiplied by 100000, so 20
    // becomes 2000000. The rows sit on both sides of the limits: a transfer time-out of 20 or 600
    // is kept, while 19 and 601 give 20000000. A size in range can still change: 300 gives 131072.
    // With a block size of 12288, 32768 bytes are rounded up to three blocks, 36864.
    const Row rows[] = {
        {"all zero", 0, nic(0, 0, 0, 0, 0, 0, 0), 0, 262144, 16, 24, 20000000, 6000000, 24},
        {"sbsize 300 KiB", 0, nic(0, 300, 4, 4, 20, 40, 2), 0, 131072, 4, 4, 2000000, 4000000, 2},
        {"window too big", 0, nic(20000, 32, 128, 512, 600, 600, 256), 0, 32768, 128, 512, 60000000, 60000000, 256},
        {"window at the top", 0, nic(16384, 1024, 129, 513, 601, 601, 257), 16777216, 1048576, 16, 24, 20000000,
         6000000, 24},
        {"time-outs just below", 0, nic(1, 31, 3, 3, 19, 39, 1), 1024, 262144, 16, 24, 20000000, 6000000, 24},
        {"rounded to the block size", 12288, nic(0, 32, 0, 0, 0, 0, 0), 0, 36864, 16, 24, 20000000, 6000000, 24},
    };
    for (const Row &r : rows) {
        MountInfo_t mi{};
        mi.mi_attr.fsblocksize = r.blocksize;
        // The settings are rewritten in place, so each row works on its own copy of the input.
        ProxyNicArgs_t n = r.in;
        PxNicSettings(&mi, &n);
        EXPECT_EQ(n.pn_windowsize, r.window) << r.what;
        EXPECT_EQ(n.pn_sbsize, r.sbsize) << r.what;
        EXPECT_EQ(n.pn_sbcount, r.sbcount) << r.what;
        EXPECT_EQ(n.pn_lbcount, r.lbcount) << r.what;
        EXPECT_EQ(n.pn_xfertimeout, r.xfer) << r.what;
        EXPECT_EQ(n.pn_connecttimeout, r.conn) << r.what;
        EXPECT_EQ(n.pn_ndmons, r.ndmons) << r.what;
    }
}

TEST(PxSettings, MacAddressTextInPairs)
{
    ProxyNicArgs_t n{};
    // Exactly twelve characters are copied, without a terminator; the formatter has to put the end
    // on its own output.
    memcpy(n.pn_macaddr, "a0b1c2d3e4f5", 12);
    char text[32];
    FormatMacAddr(&n, text);
    EXPECT_STREQ(text, "a0-b1-c2-d3-e4-f5");
}

// Gives each test a fresh mount and empty arguments. Tear-down frees the context before the zones
// are destroyed, and it also runs for tests that end without a context, so FreePxInfo has to
// accept a mount whose mi_pxinfo is null.
class PxContext : public ::testing::Test {
protected:
    MountInfo_t mi{};
    mntargs_t ma{};
    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    void TearDown() override
    {
        FreePxInfo(&mi);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
};

TEST_F(PxContext, ClientSettingsFromTheMountArguments)
{
    // Path values 1, 2 and 4 are kept as they are; 0, 3 and 8 all end as 10, and 16 ends as 9.
    struct {
        uint32_t pxpath, path;
    } rows[] = {{0, 10}, {1, 1}, {2, 2}, {3, 10}, {4, 4}, {8, 10}, {16, 9}};
    mi.mi_mnt_opt = MI_OPT_PXCLIENT;
    for (auto r : rows) {
        ma.ma_pxpath = r.pxpath;
        ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
        EXPECT_EQ(mi.mi_pxinfo->px_path, r.path) << r.pxpath;
        EXPECT_EQ(mi.mi_pxinfo->px_rescantimeout10ths, 300u);
        EXPECT_EQ(mi.mi_pxinfo->px_read_timeout, 15000000u);
        EXPECT_EQ(mi.mi_pxinfo->px_write_timeout, 30000000u);
        EXPECT_EQ(mi.mi_px_holdcnt, 1);
        EXPECT_EQ(PxGetDmonCount(&mi), 1);
        // Each round needs a mount without a context, otherwise the hold count of 1 expected after
        // the next set-up would not show that set-up alone.
        FreePxInfo(&mi);
    }
    // Given values replace the defaults checked above. The rescan time is stored unchanged, while
    // the read and write time-outs are multiplied by 1000000: 2 becomes 2000000.
    ma.ma_rescantimeout = 50;
    ma.ma_px_read_timeout = 2;
    ma.ma_px_write_timeout = 7;
    ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
    EXPECT_EQ(mi.mi_pxinfo->px_rescantimeout10ths, 50u);
    EXPECT_EQ(mi.mi_pxinfo->px_read_timeout, 2000000u);
    EXPECT_EQ(mi.mi_pxinfo->px_write_timeout, 7000000u);
}

TEST_F(PxContext, RolesThatCannotBeSetUp)
{
    // A mount cannot be client and server at once; this is refused as an invalid argument, before
    // the separate checks of each role below.
    mi.mi_mnt_opt = MI_OPT_PXCLIENT | MI_OPT_PXSERVER;
    EXPECT_EQ(InitPxInfo(&mi, &ma), ZR_EINVAL);
    mi.mi_mnt_opt = MI_OPT_PXSERVER;
    EXPECT_EQ(InitPxInfo(&mi, &ma), ZR_ENOENT);
    EXPECT_EQ(kt::count_log("No NICs specified for Disk Proxy Server"), 1);
    // A set-up that fails must leave neither a context nor a hold behind, since a later hold or
    // unmount judges the mount by these two fields.
    EXPECT_EQ(mi.mi_pxinfo, nullptr);
    EXPECT_EQ(mi.mi_px_holdcnt, 0);
    // Interface records that cannot be copied.
    mi.mi_mnt_opt = MI_OPT_PXCLIENT;
    // One record is announced but its address is zero, so the copy fails and the error is the one
    // for a bad address.
    ma.ma_numnicargs = 1;
    ma.ma_proxynicargs = 0;
    EXPECT_EQ(InitPxInfo(&mi, &ma), ZR_EFAULT);
    EXPECT_EQ(mi.mi_pxinfo, nullptr);
}

TEST_F(PxContext, DaemonCountsOfEachRole)
{
    EXPECT_EQ(PxGetDmonCount(&mi), 0);
    mi.mi_mnt_opt = MI_OPT_PXSERVER;
    EXPECT_EQ(PxGetDmonCount(&mi), 1);   // no context yet
    // This context lives on the stack and is attached by hand, which lets the rows change the
    // interface records directly.
    PxInfo_t pxi{};
    ProxyNicArgs_t nics[3]{};
    pxi.px_nicargs = nics;
    pxi.px_numnics = 3;
    mi.mi_pxinfo = &pxi;
    struct {
        uint32_t a, b, c;
        uint32_t enabled;   // bits: which records are enabled
        // The counts of the enabled records are added, the sum is raised to at least 24, and one
        // is added. In the first row bits 0 and 1 are set, so 10 + 13 = 23 becomes 24 and the
        // result is 25; the 50 of the third record is left out. In the second, 10 + 20 + 1 = 31.
        int want;
    } rows[] = {{10, 13, 50, 3, 25}, {10, 20, 50, 3, 31}, {12, 12, 0, 3, 25}, {24, 0, 0, 1, 25}, {30, 1, 1, 1, 31},
                {100, 200, 0, 3, 301}};
    for (auto r : rows) {
        nics[0].pn_ndmons = r.a;
        nics[1].pn_ndmons = r.b;
        nics[2].pn_ndmons = r.c;
        for (int i = 0; i < 3; i++)
            nics[i].pn_flags = (r.enabled >> i) & 1;
        EXPECT_EQ(PxGetDmonCount(&mi), r.want) << r.a << "+" << r.b;
    }
    // Must be detached before tear-down, which would otherwise try to free a record on the stack.
    mi.mi_pxinfo = nullptr;
}

TEST_F(PxContext, HoldsFailWithThirtyWithoutAUsableContext)
{
    PxInfo_t *pxi = nullptr;
    EXPECT_EQ(PxHold(&mi, &pxi), ZR_EHOSTUNREACH);   // not a proxy mount
    mi.mi_mnt_opt = MI_OPT_PXCLIENT;
    EXPECT_EQ(PxHold(&mi, &pxi), ZR_EHOSTUNREACH);   // no context
    ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
    // Set-up itself leaves a count of 1, so a successful hold makes it 2, and the release takes it
    // back to 1.
    ASSERT_EQ(PxHold(&mi, &pxi), ZR_OK);
    EXPECT_EQ(mi.mi_px_holdcnt, 2);
    PxRele(pxi);
    // Shut-down has two steps. After the first the context still exists but new holds are refused
    // without touching the count; the second gives up the remaining hold, and the mount loses its
    // context.
    PxMntShutdown1(&mi);
    EXPECT_EQ(PxHold(&mi, &pxi), ZR_EHOSTUNREACH);   // shutting down
    EXPECT_EQ(mi.mi_px_holdcnt, 1);
    PxMntShutdown2(&mi);
    EXPECT_EQ(mi.mi_pxinfo, nullptr);
}

// Addresses order as two big-endian 64-bit numbers: the first eight bytes
// decide, unsigned, then the last eight.
TEST(PxAddr, OrderOfTwoBigEndianHalves)
{
    // Sets the listed bytes by index and leaves the others zero, so a row shows just the bytes
    // that decide its order.
    auto a6 = [](std::initializer_list<std::pair<int, uint8_t>> bytes) {
        in46addr_t a{};
        for (auto b : bytes)
            a.s6_addr[b.first] = b.second;
        return a;
    };
    struct {
        in46addr_t a, b;
        int want;
    } rows[] = {
        {kt::mapped(127, 0, 0, 1), kt::mapped(127, 0, 0, 1), 0},
        {kt::mapped(127, 0, 0, 1), kt::mapped(127, 0, 0, 2), -1},
        {kt::mapped(10, 0, 0, 9), kt::mapped(9, 255, 255, 255), 1},
        {a6({{0, 0x01}}), a6({{15, 0xff}}), 1},          // the first half decides
        {a6({{7, 0x80}}), a6({{7, 0x7f}, {8, 0xff}}), 1},  // unsigned, not signed
        {a6({{8, 0x01}}), a6({{15, 0x02}}), 1},
    };
    // Each pair is compared both ways, so the result must change sign when the operands are
    // swapped, and an equal pair must stay 0.
    for (auto &r : rows) {
        EXPECT_EQ(IN6_CMP(&r.a, &r.b), r.want);
        EXPECT_EQ(IN6_CMP(&r.b, &r.a), -r.want);
    }
}

TEST_F(PxContext, AnAddressRecordIsTracedAsFourWords)
{
    InitDebugLog(32768);
    ASSERT_EQ(AddLogModule(&proxy_subr_log), ZR_OK);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    SetLogLevel(~0ull, 0x2);
    PxSrvIpAddr_t a{};
    a.ip_addr = kt::mapped(192, 168, 7, 9);
    a.ip_port = 0x1f90;
    a.ip_pmport = 0x142c;
    a.ip_pmflags = 0x3;
    DumpAddrs(&a);
    std::vector<char> buf(32768);
    uint32_t len = 0;
    ASSERT_EQ(GetMsgLog(buf.data(), 32768, &len, 0), ZR_OK);
    std::string out(buf.data(), len);
    // The first two words are the address, with c0a80709 for 192.168.7.9. The third packs ip_port
    // and ip_pmport into 32 bits each, and the fourth has ip_pmflags in its upper half.
    EXPECT_NE(out.find("0000000000000000 0000ffffc0a80709 00001f900000142c 0000000300000000"), std::string::npos)
        << out;
    EXPECT_EQ(RemoveLogModule(&proxy_subr_log), ZR_OK);
    UnInitDebugLog();
}

// A refill on a mount without listeners says so at level 3, with error 2:
// written when the kernel log takes level 3, not when it takes only 2.
TEST_F(PxContext, ARefillWithoutListenersIsLoggedAtLevelThree)
{
    mi.mi_mnt_opt = MI_OPT_PXCLIENT;      // a context whose listener list is empty
    ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
    // The level is global, so it is saved here and put back at the end for the tests that follow.
    const int level = SyslogLevel;
    for (int at : {2, 3}) {
        SCOPED_TRACE(at);
        // Clearing the log in each round keeps the line of one level from being counted for the
        // other. At level 2 the expected list stays empty.
        kt::clear_log();
        SetSyslogLevel(at);
        RefillBacklog(&mi);
        std::vector<std::string> want;
        if (at == 3)
            want = {"Cannot create new backlog connection for ipaddr ''  error '" + std::string(ZrErrStr(ZR_ENOENT)) +
                    "' (2)\n"};
        EXPECT_EQ(kt::log_lines(), want);
    }
    SetSyslogLevel(level);
}

// ---------------------------------------------------------------------------
// Connections without a network.

class PxCons : public PxContext {
protected:
    PxInfo_t *pxi = nullptr;
    // Connections that tear-down has to free. A test that drops the last reference itself must
    // empty this list first, or the records would be freed twice.
    std::vector<PxCon_t *> cons;
    zrnode_t zr{};
    iodesc_t io{};

    void SetUp() override
    {
        // The base comes first: it resets the layer and builds the zones that the context created
        // below depends on.
        PxContext::SetUp();
        FsListReset();
        mi.mi_mnt_opt = MI_OPT_PXCLIENT;
        snprintf(mi.mi_fsdispname, sizeof mi.mi_fsdispname, "qvfs1");
        ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
        pxi = mi.mi_pxinfo;
        zr.zr_mi = &mi;
        zr.zr_cookie = 0x100;
        io.io_zrp = &zr;
        io.io_length = 65536;
    }
    void TearDown() override
    {
        for (PxCon_t *pc : cons) {
            // A connection that was shut down is already off its list, so it is unlinked only when
            // it still has a list header.
            if (HdrNode(&pc->pc_link) != nullptr)
                RemoveNode(HdrNode(&pc->pc_link), &pc->pc_link);
            // Read before the connection record is freed, because the pointer is stored in that
            // record and is still needed for the two calls after it.
            FsmConnection_t *fc = pc->pc_fsmcon;
            FreePxCon(pc);
            FsmConFlagsChange(fc, FC_ZRFS_SHUTDOWN, 0);
            FreeFsmCon(fc);
        }
        // The records were freed directly and not through shut-down, so the counters raised by Con
        // are cleared by hand before the base frees the context.
        pxi->px_num_activated = 0;
        pxi->px_num_connections = 0;
        PxContext::TearDown();
    }
    // A connection record with its block, on the active or pending list.
    PxCon_t *Con(bool active = true, uint16_t server = 0, uint32_t sbsize = 65536)
    {
        ProxyNicArgs_t nic{};
        nic.pn_sbsize = sbsize;
        FsmConnection_t *fc = nullptr;
        EXPECT_EQ(AllocPxFsmCon(&mi, "(pxclnt)", &nic, &fc), ZR_OK);
        MdSbInit(fc, nullptr, sbsize);
        PxCon_t *pc = nullptr;
        EXPECT_EQ(AllocPxCon(pxi, fc, &nic, &pc), ZR_OK);
        SetPxCon(fc, pc);
        pc->pc_server_id = server;
        // The flags have to match the steps below: the active or pending bit names the list the
        // record is put on, and PC_COUNTED goes with the increment of the connection count.
        pc->pc_flags = (active ? PC_ACTIVE : PC_PENDING) | PC_COUNTED;
        AppendNode(active ? &pxi->px_activecon.fp_hdr : &pxi->px_pendcon.fp_hdr, &pc->pc_link);
        pxi->px_num_connections++;
        if (active)
            pxi->px_num_activated++;
        cons.push_back(pc);
        return pc;
    }
    // Picks a connection and undoes what the pick left behind, the hold on its block and the I/O
    // length added to its usage. Repeated picks therefore see the same load, and a changed result
    // comes from what the test changed. Any failure is returned as null.
    PxCon_t *Pick()
    {
        PxCon_t *pc = nullptr;
        uint32_t xfer = 0;
        if (PickPxCon(&io, pxi, &pc, &xfer) != ZR_OK)
            return nullptr;
        SbRele(PxSb(pc), __FILE__, __LINE__);
        pc->pc_path_usage -= io.io_length;
        return pc;
    }
};

TEST_F(PxCons, RotateTiesGoToTheFirstOfTheFirstTwo)
{
    EXPECT_EQ(Pick(), nullptr);   // none active: 2
    pxi->px_path = PX_PATH_ROTATE;
    PxCon_t *a = Con(), *b = Con();
    // Both connections are idle and score the same, 65536 x 1024 = 67108864, so the tie goes to
    // the first on the list every time.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(Pick(), a);
    EXPECT_EQ(a->pc_path_score, static_cast<int32_t>(65536u * 1024));
    EXPECT_EQ(b->pc_path_score, a->pc_path_score);
    PxCon_t *c = Con();
    for (int i = 0; i < 8; i++) {
        PxCon_t *p = Pick();
        // With three equal scores the choice stays within the first two, and the test accepts
        // either of them.
        EXPECT_TRUE(p == a || p == b);
    }
    // A busier connection loses the tie.
    a->pc_path_usage = 4096;
    b->pc_path_usage = 4096;
    EXPECT_EQ(Pick(), c);
}

TEST_F(PxCons, BalanceScoresByLearnedWeight)
{
    pxi->px_path = PX_PATH_BALANCE;
    PxCon_t *a = Con(), *b = Con();
    a->pc_path_usage = b->pc_path_usage = 8192;
    a->pc_path_weight = 128;
    b->pc_path_weight = 1024;
    EXPECT_EQ(Pick(), b);
    // Both have the same usage and get the same request, so only the weights differ. The score
    // falls as the weight rises: 1024 is eight times 128, and b's score is an eighth of a's.
    EXPECT_EQ(b->pc_path_score * 8, a->pc_path_score);
    // Fresh and idle: length x 1024 / 524288.
    b->pc_path_usage = 0;
    b->pc_path_iodone = 1;
    io.io_length = 1 << 20;
    EXPECT_EQ(Pick(), b);
    // 2^20 x 2^10 is 2^30, which still fits in 32 bits; divided by 2^19 it gives 2048.
    EXPECT_EQ(b->pc_path_score, static_cast<int32_t>((1u << 20) * 1024u / 524288u));
    // The penalty multiplies.
    b->pc_path_multiplier = 32768;
    // 2048 x 32768 is 67108864, enough for a to win although it is busier and has the lower
    // weight.
    EXPECT_EQ(Pick(), a);
}

TEST_F(PxCons, TransferLengthIsTheServersBufferSize)
{
    PxCon_t *a = Con(true, 0, 32768);
    PxCon_t *pc = nullptr;
    uint32_t xfer = 0;
    io.io_length = 100000;
    ASSERT_EQ(PickPxCon(&io, pxi, &pc, &xfer), ZR_OK);
    EXPECT_EQ(pc, a);
    // One transfer is cut to the 32768 bytes of the buffer, while the usage is charged with the
    // whole 100000 bytes of the request.
    EXPECT_EQ(xfer, 32768u);
    EXPECT_EQ(a->pc_path_usage, 100000u);
    SbRele(PxSb(pc), __FILE__, __LINE__);
    // A request smaller than the buffer is not enlarged: the transfer length is then the request's
    // own 4096.
    io.io_length = 4096;
    ASSERT_EQ(PickPxCon(&io, pxi, &pc, &xfer), ZR_OK);
    EXPECT_EQ(xfer, 4096u);
    SbRele(PxSb(pc), __FILE__, __LINE__);
}

TEST_F(PxCons, OneServerPerFileWhileItsConnectionIsUsable)
{
    pxi->px_path = PX_PATH_ROTATE | PX_PATH_ONESRV;
    pxi->px_num_servers = 2;
    // Server 1 is put on the list first on purpose. If list order decided, the even cookie below
    // would get s1 and not s0.
    PxCon_t *s1 = Con(true, 1), *s0 = Con(true, 0);
    zr.zr_cookie = 0x100;   // even: server 0
    EXPECT_EQ(Pick(), s0);
    zr.zr_cookie = 0x101;
    EXPECT_EQ(Pick(), s1);
    // The file's server is closing: any other serves it.
    PxSb(s1)->sb_flags |= 0x20;
    EXPECT_EQ(Pick(), s0);
    // A retried descriptor may go anywhere.
    PxSb(s1)->sb_flags &= ~0x20u;
    zr.zr_cookie = 0x100;
    io.io_flags = IO_RETRIED;
    // The cookie is even again, so server 0 would be the file's own. With that rule lifted, the
    // equal scores let the first connection on the list win, which is s1.
    EXPECT_EQ(Pick(), s1);
}

TEST_F(PxCons, StickyPositionAndSparseConnections)
{
    pxi->px_path = PX_PATH_STICKY;
    PxCon_t *a = Con(), *b = Con(), *c = Con();
    struct {
        uint32_t group, unit;
        PxCon_t *want;
    } rows[] = {{0, 0, a}, {0, 1, b}, {1, 1, c}, {2, 2, b}};
    // The position is group plus unit, modulo the three connections: 0 + 1 gives 1, b; 1 + 1 gives
    // 2, c; 2 + 2 = 4 gives 1, b again.
    for (auto r : rows) {
        io.io_partgroup = r.group;
        io.io_unit = r.unit;
        EXPECT_EQ(Pick(), r.want) << r.group << "+" << r.unit;
    }
    // A sparse connection without the disk is passed over under rotate.
    pxi->px_path = PX_PATH_ROTATE;
    a->pc_flags |= PC_SPARSE;
    EXPECT_EQ(Pick(), b);
    auto *n = static_cast<name_list_t *>(zrZoneAlloc(sizeof(name_list_t), ALLOC_NORM, noZone));
    // The clearing has to come before InitNode, since it would wipe the link that InitNode sets
    // up.
    memset(n, 0, sizeof *n);
    InitNode(&n->name_link, n);
    ListHdr_t names;
    InitHdr(&names);
    AppendNode(&names, &n->name_link);
    PxUpdateDisks(a, &names);   // the empty name of a descriptor without a path
    EXPECT_EQ(Pick(), a);
}

TEST_F(PxCons, LearningFromCompletions)
{
    // With the clock under manual control the time read below stays valid for the whole test, so
    // the elapsed times are exact.
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    PxCon_t *a = Con();
    PxReq_t req{};
    req.p_pxcon = a;
    iodesc_t child{};
    child.io_length = 1 << 20;
    uint64_t now = zrGetPerfTime();
    struct Row {
        const char *what;
        bool write;
        uint64_t elapsed;
        uint64_t timeout, want;
    } rows[] = {
        {"12 s of 15", false, 12000000, 15000000, 22500000},
        {"below three quarters", false, 11000000, 15000000, 15000000},
        {"write 24 s of 30", true, 24000000, 30000000, 45000000},
        {"capped at an hour", false, 2800000000ull, 3000000000ull, 3600000000ull},
        {"never lowered", true, 3600000000ull, 4000000000ull, 4000000000ull},
    };
    // A time-out grows by half once a transfer has used three quarters of it: 12 of 15 seconds
    // gives 22.5, while 11 of 15 is below 11.25 and changes nothing. The growth stops at
    // 3600000000, so 3000000000 does not reach 4500000000, but a value already above that limit is
    // left alone.
    for (const Row &r : rows) {
        uint64_t *t = r.write ? &pxi->px_write_timeout : &pxi->px_read_timeout;
        *t = r.timeout;
        child.io_flags = r.write ? IO_WRITE : 0;
        req.p_sendtime = now - r.elapsed;
        // Charged as a pick would have done, so that the completion brings the usage back to
        // exactly 0.
        a->pc_path_usage = child.io_length;
        PxIoDoneStats(pxi, &req, &child, ZR_OK);
        EXPECT_EQ(*t, r.want) << r.what;
        EXPECT_EQ(a->pc_path_usage, 0u) << r.what;
    }
    // 1 MiB in one second: 1024 KiB/s.
    PxLoadBalanceResetOne(a);
    // The reset above drops what the table rows taught the connection; otherwise their transfers
    // would count in the weight too.
    req.p_sendtime = now - 1000000;
    PxIoDoneStats(pxi, &req, &child, ZR_OK);
    EXPECT_EQ(a->pc_path_weight, 1024u);
    // Errors: a server's error sets 8 at once, others add one up to the cap.
    req.p_req.iq_ioerror = 27;
    // The status passed is ZR_OK, yet the error inside the request still raises the penalty. The
    // field is cleared afterwards because the same request is used for the next completions.
    PxIoDoneStats(pxi, &req, &child, ZR_OK);
    EXPECT_EQ(a->pc_path_multiplier, 8u);
    req.p_req.iq_ioerror = 0;
    PxIoDoneStats(pxi, &req, &child, ZR_EIO);
    EXPECT_EQ(a->pc_path_multiplier, 9u);
    a->pc_path_multiplier = 32768;
    PxIoDoneStats(pxi, &req, &child, ZR_EIO);
    EXPECT_EQ(a->pc_path_multiplier, 32768u);
    // A decay forgets half of what the previous one kept.
    a->pc_path_iodone = 1000;
    a->pc_path_iodone_old = 0;
    a->pc_path_weight = 200;
    a->pc_path_weight_old = 0;
    // Each decay subtracts the old value and then keeps half of the rest as the new old value.
    // First 1000 - 0 = 1000, with 500 kept; then 1000 - 500 = 500. The weight goes from 200 to 100
    // in the second round and is lifted to 128. The penalty drops by one in the first.
    PxDecay(a, now);
    EXPECT_EQ(a->pc_path_iodone, 1000u);
    EXPECT_EQ(a->pc_path_iodone_old, 500u);
    EXPECT_EQ(a->pc_path_multiplier, 32767u);
    PxDecay(a, now);
    EXPECT_EQ(a->pc_path_iodone, 500u);
    EXPECT_EQ(a->pc_path_weight, 128u);   // 200 - 100, raised to the floor
    EXPECT_EQ(a->pc_decay_ts, now);
}

TEST_F(PxCons, ARepeatedConnectAnswerChangesNothing)
{
    PxCon_t *p = Con(false);
    ProxyConnectH_t c = {};
    c.pc_caps = 1;
    memset(c.pc_id, 0x33, sizeof c.pc_id);
    uint8_t m[PX_CONNECT_SIZE];
    ASSERT_EQ(PxConnectEncode(&c, 1, m, sizeof m), 0);
    // The first answer moves the connection from the pending to the active list, stores the peer's
    // id and raises both the context's and the global active count. The second finds it active and
    // must not count it again, or the counts would stay too high after it closes.
    ASSERT_EQ(ProcessPxConnect(pxi, p->pc_fsmcon, m), ZR_OK);
    EXPECT_EQ(p->pc_flags & (PC_ACTIVE | PC_PENDING), PC_ACTIVE);
    EXPECT_EQ(pxi->px_num_activated, 1u);
    EXPECT_EQ(p->pc_remote_id[0], 0x33);
    EXPECT_EQ(FsList.fi_sb_actv, 1u);
    ASSERT_EQ(ProcessPxConnect(pxi, p->pc_fsmcon, m), ZR_OK);
    EXPECT_EQ(pxi->px_num_activated, 1u);
    EXPECT_EQ(FsList.fi_sb_actv, 1u);
    EXPECT_EQ(HdrNode(&p->pc_link), &pxi->px_activecon.fp_hdr);

    // Capability 0x80 leaves a connection pending; so does a shut-down one.
    PxCon_t *q = Con(false);
    c.pc_caps = 1 | PX_CAP_HOLD;
    ASSERT_EQ(PxConnectEncode(&c, 1, m, sizeof m), 0);
    ASSERT_EQ(ProcessPxConnect(pxi, q->pc_fsmcon, m), ZR_OK);
    EXPECT_EQ(q->pc_flags & (PC_ACTIVE | PC_PENDING), PC_PENDING);
    // Calls the activation directly, without an answer, to show that the shut-down flag alone is
    // enough to keep the connection on the pending list.
    q->pc_flags |= PC_SHUTDOWN;
    ActivateProxyConnection(pxi, q);
    EXPECT_EQ(HdrNode(&q->pc_link), &pxi->px_pendcon.fp_hdr);
    EXPECT_EQ(pxi->px_num_activated, 1u);
    // Tear-down frees the connection without shutting it down, so the global count that its
    // activation added is taken back here.
    PxCountActive(-1);
}

// The unmount waits on the connection count: a connection shut down but
// still held stays counted, and leaves the count only once its last
// release has freed it.
TEST_F(PxCons, ASecondShutdownOfTheSameBlockDoesNothing)
{
    PxCon_t *p = Con();
    ZrSbCtl_t *sb = PxSb(p);
    ASSERT_EQ(SbHold(sb, __FILE__, __LINE__), ZR_OK);   // keeps the record for the checks
    // Con sets the list and the context's counters but not the global active count, so the test
    // adds what a real activation would have added.
    PxCountActive(1);
    SbShutdown(sb);
    // Shut-down takes the connection off its list and out of the activated count at once, so it
    // can no longer be picked. The two references stay, and the connection count with them.
    EXPECT_EQ(HdrNode(&p->pc_link), nullptr);
    EXPECT_EQ(pxi->px_num_connections, 1u);
    EXPECT_EQ(pxi->px_num_activated, 0u);
    EXPECT_TRUE(sb->sb_flags & SB_DEAD);
    EXPECT_EQ(sb->sb_refcnt, 2);
    SbShutdown(sb);
    EXPECT_EQ(sb->sb_refcnt, 2);
    EXPECT_EQ(pxi->px_num_connections, 1u);
    // A dead block gives out no new references, although the existing ones are still valid.
    EXPECT_EQ(SbHold(sb, __FILE__, __LINE__), ZR_ENOTCONN);
    // The creator's and the test's references; the last frees the records.
    cons.clear();
    SbRele(sb, __FILE__, __LINE__);
    EXPECT_EQ(pxi->px_num_connections, 1u);
    SbRele(sb, __FILE__, __LINE__);
    EXPECT_EQ(pxi->px_num_connections, 0u);
}

// ---------------------------------------------------------------------------
// Listing.

TEST_F(PxCons, ListingEntriesAndTheirLayout)
{
    // The listing walks the global list of mounts, so the fixture's mount has to be linked into it
    // first.
    InitNode(&mi.mi_link, &mi);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    PxCon_t *a = Con();
    a->pc_remaddr.pa_addr = kt::mapped(127, 0, 0, 2);
    a->pc_remaddr.pa_port = 0x1234;
    a->pc_path_reads = 7;
    a->pc_path_wbytes = 0x0102030405060708ull;
    a->pc_path_usage = 0x1'0000'0005ull;
    memset(a->pc_remote_id, 0x44, sizeof a->pc_remote_id);
    GetProxyCons_t rec{};
    ASSERT_EQ(GetProxyCons(&rec), ZR_OK);
    EXPECT_EQ(rec.pc_count, 1u);
    EXPECT_EQ(rec.pc_index, 1u);
    EXPECT_EQ(rec.pc_flags, 1u);
    EXPECT_EQ(rec.pc_error, 0);
    const uint8_t *e = reinterpret_cast<const uint8_t *>(rec.pc_cons);
    // Reads n bytes at an offset as a little-endian number. Checking raw offsets and not struct
    // members pins the layout itself.
    auto le = [&](size_t off, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
            v |= uint64_t{e[off + i]} << (8 * i);
        return v;
    };
    EXPECT_EQ(e[0], 0x44);
    EXPECT_EQ(e[16 + 15], 2);            // pn_addr: the server
    EXPECT_EQ(le(64, 2), 0x1234u);       // pn_port
    // The name starts at 152, so its five characters and the end fit in the 160 bytes.
    EXPECT_EQ(le(70, 2), 160u);          // pn_entrylen: (5 + 160) rounded down to 8
    EXPECT_EQ(le(96, 8), 7u);            // pn_rs
    EXPECT_EQ(le(120, 8), 0x0102030405060708ull);
    EXPECT_EQ(le(144, 4), 5u);           // pn_backlog: low 32 bits of the usage
    EXPECT_EQ(le(148, 4), 1u);           // pn_flags: client
    EXPECT_STREQ(reinterpret_cast<const char *>(e + 152), "qvfs1");
    // The mount belongs to the fixture and the list is global, so the link must go before the
    // mount does.
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
}

TEST_F(PxCons, ListingStopsAtTheEntryThatDoesNotFitAndResumesThere)
{
    InitNode(&mi.mi_link, &mi);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    memset(mi.mi_fsdispname, 'q', 250);
    mi.mi_fsdispname[250] = 0;
    for (int i = 0; i < 7; i++)
        Con();
    GetProxyCons_t rec{};
    ASSERT_EQ(GetProxyCons(&rec), ZR_OK);
    // The entry length is 250 + 160 = 410 rounded down to 408. Five entries take 2040 bytes, and
    // the 8 left cannot hold a sixth.
    EXPECT_EQ(rec.pc_count, 5u);   // 408-byte entries in 2,048 bytes
    EXPECT_EQ(rec.pc_index, 5u);
    // The same record is passed again: pc_index says where to go on, so the second call returns
    // the other two and ends at 7.
    ASSERT_EQ(GetProxyCons(&rec), ZR_OK);
    EXPECT_EQ(rec.pc_count, 2u);
    EXPECT_EQ(rec.pc_index, 7u);
    // A name that fills the field without its end is taken as cut short.
    memset(rec.pc_fsname, 'q', sizeof rec.pc_fsname);
    // Back to the start, so that the count of 0 below comes from the name, 255 characters against
    // the mount's 250, and not from having reached the end.
    rec.pc_index = 0;
    ASSERT_EQ(GetProxyCons(&rec), ZR_OK);
    EXPECT_EQ(rec.pc_fsname[255], 0);
    EXPECT_EQ(rec.pc_count, 0u);
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
}

} // namespace
