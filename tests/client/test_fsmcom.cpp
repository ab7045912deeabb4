// Request engine pieces that need no manager: message buffers and their
// header bytes, reply results and bodies, buffer ownership, connections
// from mount arguments, the message-size limit, and socket creation with
// bound port ranges. (RAS events queued from an allocation failure are
// tested with the port-mapper client, which sends them.)
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecords.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrras.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "tests/client/client_fixture.h"

namespace {

std::vector<uint8_t> bytes_of(const FsmMsgBuf_t *b) { return {b->mb_msgaddr, b->mb_msgaddr + b->mb_msglen}; }

using kt::mapped;

class FsmCom : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        // Daemon binding waits with a time limit: real time.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    void TearDown() override
    {
        StopDmons(&FsList.fi_dmonq, 0);
        int32_t idle = 0;
        (void)DmonCtl(0, DMONCTL_COUNT, &idle);
        (void)ReleaseDmons(nullptr, idle, DMON_RELEASE_END);
        linuxif_test_join_threads();
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    FsmConnection_t *Alloc(const mntargs_t *ma)
    {
        FsmConnection_t *fc = nullptr;
        EXPECT_EQ(AllocFsmCon(ma, &fc), ZR_OK);
        return fc;
    }
    void Free(FsmConnection_t *fc)
    {
        fc->fc_flags |= FC_ZRFS_SHUTDOWN;
        FreeFsmCon(fc);
    }
};

// The header each builder writes, byte by byte at its offsets: marker C0..C4,
// 24-bit length, class, type, flags 0, status 0, subtype, extended error 0,
// cookie left to the exchange; the body all zero.
TEST_F(FsmCom, BuildersWriteTheHeaderAndAZeroBody)
{
    FsmMsgBuf_t *a, *b, *c;
    ASSERT_EQ(InitFsmRequest(&a, 32, 8, ReqNoDataZone, 9, 48), ZR_OK);
    ASSERT_EQ(InitGenericRequest(&b, 80, 0, ReqNoDataZone, 16, 0x1234, 5), ZR_OK);
    ASSERT_EQ(InitDmigRequest(&c, 24, 0, ReqNoDataZone, 4, 15, 7), ZR_OK);
    struct {
        FsmMsgBuf_t *buf;
        std::vector<uint8_t> head;
    } rows[] = {
        {a, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 40, 0, 9, 0, 0, 0x00, 0x30, 0, 0}},
        {b, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 80, 5, 16, 0, 0, 0x12, 0x34, 0, 0}},
        {c, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 24, 4, 15, 0, 0, 0x00, 0x07, 0, 0}},
    };
    for (auto &r : rows) {
        std::vector<uint8_t> got = bytes_of(r.buf);
        ASSERT_EQ(r.buf->mb_msglen, r.head[7]);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), r.head);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()), std::vector<uint8_t>(got.size() - 16, 0));
        EXPECT_EQ(r.buf->mb_msgaddr, reinterpret_cast<uint8_t *>(r.buf + 1));
        EXPECT_EQ(r.buf->mb_uio, nullptr);
        EXPECT_EQ(get_msgbuf_len(r.buf), r.buf->mb_msglen);
        FreeFsmMessage(r.buf);
    }
}

TEST_F(FsmCom, BuildersRefuseWhatNoHeaderOrZoneCanHold)
{
    struct {
        uint32_t hdrlen, datalen;
        int zone;
        ZrError_t want;
    } rows[] = {
        {20, 0, ReqNoDataZone, ZR_EINVAL},                 // shorter than a header
        {24, 0xFFFFFF, noZone, ZR_EINVAL},                 // beyond the 24-bit length
        {0xFFFFFFFFu, 30, noZone, ZR_EINVAL},              // the sum wraps 32 bits
        {24, 400, ReqNoDataZone, ZR_E2BIG},                // more than one element
        {24, 0xFFFFFF - 24, noZone, ZR_OK},                // the largest message
    };
    for (auto &r : rows) {
        FsmMsgBuf_t *b = reinterpret_cast<FsmMsgBuf_t *>(1);
        EXPECT_EQ(InitFsmRequest(&b, r.hdrlen, r.datalen, r.zone, 1, 1), r.want) << r.hdrlen << "+" << r.datalen;
        if (r.want != ZR_OK)
            EXPECT_EQ(b, nullptr);
        else
            FreeFsmMessage(b);
    }
}

// A reply buffer shows nothing of an earlier user of its memory.
TEST_F(FsmCom, ReplyBuffersStartZeroed)
{
    for (int round = 0; round < 2; round++) {
        FsmMsgBuf_t *r;
        ASSERT_EQ(InitFsmReply(&r, 200, ReplyNoDataZone), ZR_OK);
        EXPECT_EQ(r->mb_msglen, 224u);
        EXPECT_EQ(bytes_of(r), std::vector<uint8_t>(224, 0));
        memset(r->mb_msgaddr, 0xA5, r->mb_msglen);
        FreeFsmMessage(r);
    }
}

void put_header(FsmMsgBuf_t *b, uint32_t len, uint8_t status, uint16_t exterr)
{
    zrfsmsg_t h = {};
    h.length = len;
    h.flags = ZRFSMSG_FLAG_REPLY;
    h.status = status;
    h.extended_error = exterr;
    ASSERT_EQ(zrfsmsg_encode(&h, b->mb_msgaddr, b->mb_msglen), ZRFSMSG_OK);
}

TEST_F(FsmCom, ReplyStatusGivesTheError)
{
    struct {
        uint8_t status;
        uint16_t exterr;
        ZrError_t want;
    } rows[] = {
        {0, 0, ZR_OK}, {0, 43, ZR_OK},     {7, 0, ZR_EGENERIC},  {1, 6, ZR_EGENERIC},
        {255, 43, ZR_EDQUOT}, {255, 6, ZR_EBUSY}, {255, 0, ZR_OK},
    };
    FsmMsgBuf_t *r;
    ASSERT_EQ(InitFsmReply(&r, 8, ReplyNoDataZone), ZR_OK);
    for (auto &row : rows) {
        put_header(r, 32, row.status, row.exterr);
        EXPECT_EQ(get_msgbuf_error(r), row.want) << int(row.status) << "/" << row.exterr;
    }
    FreeFsmMessage(r);
}

// The body of a reply is handed out only when the reply holds the fixed part
// the caller decodes; a cut reply has only the bytes of its buffer.
TEST_F(FsmCom, ReplyBodyIsCheckedAgainstItsFixedPart)
{
    struct {
        uint32_t hdrlen;
        uint32_t minlen;
        ZrError_t want;
        uint32_t body;
    } rows[] = {
        {24 + 10, 16, ZR_EGENERIC, 0}, {24 + 10, 10, ZR_OK, 10}, {24 + 10, 0, ZR_OK, 10},
        {20, 0, ZR_EGENERIC, 0},       {24 + 500, 100, ZR_OK, 100}, {24 + 500, 101, ZR_EGENERIC, 0},
    };
    FsmMsgBuf_t *r;
    ASSERT_EQ(InitFsmReply(&r, 100, ReplyNoDataZone), ZR_OK);
    for (auto &row : rows) {
        put_header(r, row.hdrlen, 0, 0);
        const uint8_t *body = nullptr;
        uint32_t len = 99;
        EXPECT_EQ(get_msgbuf_body(r, row.minlen, &body, &len), row.want) << row.hdrlen << " min " << row.minlen;
        EXPECT_EQ(len, row.body);
        EXPECT_EQ(body, row.want == ZR_OK ? r->mb_msgaddr + 24 : nullptr);
    }
    FreeFsmMessage(r);
}

TEST_F(FsmCom, CleanupFreesOnlyBuffersThatAreNotBusy)
{
    struct {
        uint32_t flags;
        long req_left, reply_left;
    } rows[] = {
        {0, 0, 0},
        {MSG_REQBUSY, 1, 0},
        {MSG_REPLYBUSY, 0, 1},
        {MSG_REQBUSY | MSG_REPLYBUSY | MSG_WAITREPLY, 1, 1},
    };
    long req0 = linuxif_test_cache_live("zrfs_req_nodata");
    long rep0 = linuxif_test_cache_live("zrfs_reply_nodata");
    for (auto &r : rows) {
        FsmMsgBuf_t *q, *p;
        ASSERT_EQ(InitFsmRequest(&q, 24, 0, ReqNoDataZone, 1, 0), ZR_OK);
        ASSERT_EQ(InitFsmReply(&p, 0, ReplyNoDataZone), ZR_OK);
        cleanup_msgbufs(q, p, r.flags);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_req_nodata") - req0, r.req_left) << r.flags;
        EXPECT_EQ(linuxif_test_cache_live("zrfs_reply_nodata") - rep0, r.reply_left) << r.flags;
        cleanup_msgbufs(r.req_left ? q : nullptr, r.reply_left ? p : nullptr, 0);
    }
    cleanup_msgbufs(nullptr, nullptr, 0);
}

// Retry counts, the wait period and the recon modes come from the mount
// arguments; a connection made with them has a send daemon, one without
// (a proxy peer's) has none.
TEST_F(FsmCom, ConnectionTakesItsRulesFromTheMountArguments)
{
    struct {
        uint64_t opts;
        uint16_t retrans, mntretrans, timeout;
        uint64_t want;
    } rows[] = {
        {0x0, 3, 5, 10, FC_SOFT | FC_MNT_SOFT},
        {0x2, 0, 1, 1, FC_HARD | FC_MNT_SOFT},
        {0x4, 7, 2, 600, FC_SOFT | FC_MNT_HARD},
        {0x6, 1, 1, 65535, FC_HARD | FC_MNT_HARD},
    };
    for (auto &r : rows) {
        mntargs_t ma = {};
        ma.ma_mountoptions = r.opts;
        ma.ma_retrans = r.retrans;
        ma.ma_mntretrans = r.mntretrans;
        ma.ma_timeout = r.timeout;
        FsmConnection_t *fc = Alloc(&ma);
        ASSERT_NE(fc, nullptr);
        EXPECT_EQ(fc->fc_flags, r.want | FC_SENDQ);
        EXPECT_EQ(fc->fc_retrans, r.retrans);
        EXPECT_EQ(fc->fc_mntretrans, r.mntretrans);
        EXPECT_EQ(fc->fc_timeoutus, uint32_t{r.timeout} * 100000u);
        EXPECT_EQ(fc->fc_maxmsgsize, 8192u);
        EXPECT_NE(fc->fc_drainbuf, nullptr);
        EXPECT_EQ(fc->fc_dmonq.q_ndmons, 1);
        Free(fc);
    }
    FsmConnection_t *px = Alloc(nullptr);
    EXPECT_EQ(px->fc_flags, 0u);
    EXPECT_EQ(px->fc_dmonq.q_ndmons, 0);
    Free(px);
}

// The manager's advertised message size is kept between the default and
// what a 24-bit length can state; a change drops the old drain buffer.
TEST_F(FsmCom, MessageSizeLimitIsClamped)
{
    struct {
        uint32_t asked, want;
    } rows[] = {{0, 8192}, {4096, 8192}, {65536, 65536}, {0xFFFFFF, 0xFFFFFF}, {0x1000000, 0xFFFFFF},
                {0xFFFFFFFFu, 0xFFFFFF}, {8192, 8192}};
    FsmConnection_t *fc = Alloc(nullptr);
    for (auto &r : rows) {
        uint32_t before = fc->fc_maxmsgsize;
        SetFsmMaxMsgSize(fc, r.asked);
        EXPECT_EQ(fc->fc_maxmsgsize, r.want) << r.asked;
        if (r.want != before) {
            EXPECT_EQ(fc->fc_drainbuf, nullptr);
        }
    }
    Free(fc);
}

// A socket bound to a specific address takes the first free port of its
// range: 0..0 lets the kernel choose, a missing low end starts at 49152, a
// high end below the low one stretches to 65535.
TEST_F(FsmCom, BoundSocketsTakeAPortOfTheirRange)
{
    struct {
        uint16_t minport, maxport;
        uint32_t lo, hi;
    } rows[] = {{0, 0, 1, 65535}, {0, 50000, 49152, 50000}, {60000, 100, 60000, 65535}};
    in46addr_t lo = mapped(127, 0, 0, 1);
    long live0 = linuxif_test_sock_live();
    for (auto &r : rows) {
        FsmConnection_t *fc = Alloc(nullptr);
        ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
        ASSERT_EQ(ZrSockCreateWithLocalAddr(fc, &lo, r.minport, r.maxport), ZR_OK);
        in46addr_t got;
        uint16_t port = 0;
        ASSERT_EQ(MdSockGetLocalAddr(fc, &got, &port), ZR_OK);
        EXPECT_GE(port, r.lo);
        EXPECT_LE(port, r.hi);
        EXPECT_EQ(memcmp(&got, &lo, sizeof lo), 0);
        EXPECT_EQ(fc->fc_flags & (FC_SOCK_ASSOCIATED | FC_SOCK_CLOSED), FC_SOCK_ASSOCIATED);
        Free(fc);
    }
    // The search ends after the last port: a taken single-port range fails.
    FsmConnection_t *hold = Alloc(nullptr), *fc = Alloc(nullptr);
    ZrSockInit(hold->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ASSERT_EQ(ZrSockCreateWithLocalAddr(hold, &lo, 0, 0), ZR_OK);
    in46addr_t a;
    uint16_t taken;
    ASSERT_EQ(MdSockGetLocalAddr(hold, &a, &taken), ZR_OK);
    ASSERT_EQ(MdSockListen(hold, 1), ZR_OK);
    EXPECT_NE(ZrSockCreateWithLocalAddr(fc, &lo, taken, taken), ZR_OK);
    EXPECT_FALSE(fc->fc_flags & FC_SOCK_ASSOCIATED);
    // Without a specific address nothing is bound.
    ASSERT_EQ(ZrSockCreate(fc), ZR_OK);
    EXPECT_EQ(MdSockGetLocalAddr(fc, &a, &taken), ZR_OK);
    EXPECT_EQ(taken, 0);
    Free(hold);
    Free(fc);
    EXPECT_EQ(linuxif_test_sock_live(), live0);
    EXPECT_EQ(Jsocks, 0);
}

// A socket whose connect fails keeps an empty instance until the next close;
// a connect without a socket is refused as a retry.
TEST_F(FsmCom, FailedConnectLeavesNothingBehind)
{
    FsmConnection_t *fc = Alloc(nullptr);
    in46addr_t lo = mapped(127, 0, 0, 1);
    EXPECT_EQ(ZrSockConnect(fc, &lo, 1), ZR_EAGAIN);
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ASSERT_EQ(ZrSockCreate(fc), ZR_OK);
    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_CONNECT, 0, 1);
    EXPECT_EQ(ZrSockConnect(fc, &lo, 1), ZR_ECONNREFUSED);
    EXPECT_EQ(fc->fc_flags & (FC_SOCK_ASSOCIATED | FC_SOCK_ALIVE), 0u);
    ASSERT_NE(fc->fc_sock->s_inst, nullptr);
    EXPECT_EQ(fc->fc_sock->s_inst->si_socket, nullptr);
    EXPECT_EQ(ZrSockClose(fc), ZR_OK);
    EXPECT_EQ(fc->fc_sock->s_inst, nullptr);
    EXPECT_TRUE(fc->fc_flags & FC_SOCK_CLOSED);
    EXPECT_EQ(Jsocks, 0);
    Free(fc);
}

// A listening connection accepts a peer's connect; the peer's proxy
// messages arrive whole, with the header and body their codecs give.
TEST_F(FsmCom, ListenAcceptAndTheTwoProxyMessages)
{
    in46addr_t lo = mapped(127, 0, 0, 1);
    FsmConnection_t *lis = Alloc(nullptr), *cli = Alloc(nullptr), *srv = Alloc(nullptr);
    for (FsmConnection_t *c : {lis, cli, srv})
        ZrSockInit(c->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ASSERT_EQ(ZrSockCreateWithLocalAddr(lis, &lo, 0, 0), ZR_OK);
    ASSERT_EQ(MdSockListen(lis, 4), ZR_OK);
    in46addr_t a;
    uint16_t port;
    ASSERT_EQ(MdSockGetLocalAddr(lis, &a, &port), ZR_OK);
    ASSERT_EQ(ZrSockCreate(cli), ZR_OK);
    ASSERT_EQ(ZrSockConnect(cli, &lo, port), ZR_OK);
    EXPECT_TRUE(cli->fc_flags & FC_SOCK_ALIVE);
    linuxif_socket *so = nullptr;
    ASSERT_EQ(MdSockAccept(lis, &so), ZR_OK);
    ASSERT_EQ(ZrSockAssociate(srv, so, 1), ZR_OK);
    uint16_t cport, rport;
    ASSERT_EQ(MdSockGetLocalAddr(cli, &a, &cport), ZR_OK);
    ASSERT_EQ(MdSockGetRemoteAddr(srv, &a, &rport), ZR_OK);
    EXPECT_EQ(rport, cport);
    EXPECT_EQ(memcmp(&a, &lo, sizeof lo), 0);

    in46addr_t id = mapped(10, 1, 2, 3);
    mac_addrs_t macs = {};
    ASSERT_EQ(SetClInfo(&macs, 0, 0, &id, 0, 0), ZR_OK);
    PxInfo_t pxi = {};
    pxi.px_num_activated = 3;
    ASSERT_EQ(PxSendHb(cli), ZR_OK);
    ASSERT_EQ(SendPxConnect(cli, &pxi, 1), ZR_OK);

    uint8_t hb[PX_IOREQ_SIZE], pc[PX_CONNECT_SIZE];
    uint32_t n;
    SockInstance_t *inst;
    ASSERT_EQ(ZrRefSock(srv, &inst), ZR_OK);
    ASSERT_EQ(MdSockRecv(inst->si_socket, hb, sizeof hb, &n), ZR_OK);
    ASSERT_EQ(n, sizeof hb);
    ASSERT_EQ(MdSockRecv(inst->si_socket, pc, sizeof pc, &n), ZR_OK);
    ASSERT_EQ(n, sizeof pc);
    (void)ZrDeRefSock(srv, inst);
    struct {
        const uint8_t *msg;
        uint32_t len;
        uint16_t subtype;
    } rows[] = {{hb, PX_IOREQ_SIZE, PX_SUBTYPE_IO_WRITE}, {pc, PX_CONNECT_SIZE, PX_SUBTYPE_CONNECT}};
    for (auto &r : rows) {
        zrfsmsg_t h;
        ASSERT_EQ(zrfsmsg_decode(r.msg, r.len, &h), ZRFSMSG_OK);
        EXPECT_EQ(h.length, r.len);
        EXPECT_EQ(h.msgclass, MSGCLASS_PROXY);
        EXPECT_EQ(h.type, PX_MSGTYPE);
        EXPECT_EQ(h.flags, ZRFSMSG_FLAG_REPLY);
        EXPECT_EQ(h.subtype, r.subtype);
        EXPECT_EQ(h.msg_cookie, 0u);
    }
    EXPECT_EQ(std::vector<uint8_t>(hb + 24, hb + sizeof hb), std::vector<uint8_t>(sizeof hb - 24, 0));
    ProxyConnectH_t got;
    ASSERT_EQ(zrfsmsg_get_body(ProxyConnectHFields, &got, pc, sizeof pc, PX_CONNECT_SIZE), 0);
    EXPECT_EQ(memcmp(got.pc_id, id.s6_addr, 16), 0);
    EXPECT_EQ(got.pc_caps, 1u);
    EXPECT_EQ(got.pc_connections, 3u);
    EXPECT_EQ(got.pc_read_bps, 0u);
    EXPECT_EQ(got.pc_write_bps, 0u);
    // Without a socket neither goes out.
    FsmConnection_t *none = Alloc(nullptr);
    EXPECT_EQ(PxSendHb(none), ZR_EAGAIN);
    EXPECT_EQ(SendPxConnect(none, &pxi, 0), ZR_EAGAIN);
    for (FsmConnection_t *c : {lis, cli, srv, none})
        Free(c);
    EXPECT_EQ(Jsocks, 0);
    in46addr_t zero = {};
    ASSERT_EQ(SetClInfo(&macs, 0, 0, &zero, 0, 0), ZR_OK);
}

// A proxy connection made from a mount's manager connection takes the
// interface's settings; its control block, once dead, releases it.
TEST_F(FsmCom, ProxyCloneAndItsControlBlock)
{
    MountInfo_t mi{};
    mi.mi_mnt_opt = 0x20000000ull;      // a LAN-proxy client mount
    FsmConnection_t *master = Alloc(nullptr);
    linuxif_strcpy(master->fc_fsname, "qvfs1");
    ProxyNicArgs_t nic = {};
    nic.pn_nicip = mapped(192, 168, 7, 9);
    nic.pn_sbsize = 256;
    nic.pn_xfertimeout = 40;
    FsmConnection_t *px = nullptr;
    ASSERT_EQ(MdSockClone(&mi, master, &nic, &px), ZR_OK);
    EXPECT_EQ(px->fc_mi, &mi);
    EXPECT_STREQ(px->fc_fsname, "qvfs1");
    EXPECT_TRUE(px->fc_flags & FC_PXCLNTCON);
    EXPECT_FALSE(px->fc_flags & FC_SENDQ);
    EXPECT_EQ(px->fc_sock->s_proto, LINUXIF_IPPROTO_TCP);
    EXPECT_EQ(px->fc_sock->s_type, LINUXIF_SOCK_STREAM);
    ZrSbCtl_t *sb = &px->fc_sock->s_sbctl;
    EXPECT_EQ(sb->sb_flags, SB_INIT | SB_INIT2);
    EXPECT_EQ(sb->sb_refcnt, 2);
    EXPECT_EQ(sb->sb_recbufcnt, 2u);
    EXPECT_EQ(sb->sb_recbufsize, 256u);
    EXPECT_EQ(sb->sb_fsmcon, px);
    EXPECT_EQ(sb->sb_nicip, &nic.pn_nicip);
    // A second set-up of the block changes nothing.
    MdSbInit(px, &nic.pn_nicip, 999);
    EXPECT_EQ(sb->sb_recbufsize, 256u);
    sb->sb_flags |= SB_DEAD;
    px->fc_flags |= FC_ZRFS_SHUTDOWN;
    SbRelease(sb);          // frees the proxy connection
    Free(master);
}

} // namespace
