// A proxy server serving client hosts: its listener and registration, the
// stock of pre-made connections, and each request: served onto the disk
// files where the stripe formula puts it, or refused when it is not the
// request of an admitted client on this file system's disks.
#include <gtest/gtest.h>
#include <set>
#include "tests/proxy/pxserve_fixture.h"

namespace pt {
namespace {

using ProxyServer = Serve;

TEST_F(ProxyServer, TheListenerIsRegisteredWithItsSettings)
{
    std::vector<ProxyIpInfo_t> regs = sims.Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].p_flags, uint32_t{PX_REG_REGISTER});
    EXPECT_EQ(memcmp(regs[0].p_pxid, kSrvId.s6_addr, 16), 0);
    EXPECT_EQ(memcmp(&regs[0].p_pxipaddr, kt::mapped(127, 0, 0, 1).s6_addr, 16), 0);
    EXPECT_EQ(regs[0].p_pxpmport, sims.PortMapperPort(lpm));
    EXPECT_EQ(regs[0].p_sbsize, 64u * 1024);
    // The manager's reconnect registers it again; the unmount withdraws it.
    PxSrvRecon(&mi, mi.mi_fsmcon);
    EXPECT_EQ(sims.Registrations().size(), 2u);
    // The proxy's unmount while the manager is still connected.
    PxMountShutdown(&mi);
    regs = sims.Registrations();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs[2].p_flags, uint32_t{PX_REG_WITHDRAW});
    EXPECT_EQ(regs[2].p_pxport, port);
    EXPECT_TRUE(sims.Listed().empty());
}

TEST_F(ProxyServer, AWriteLandsOnTheDiskAndReadsBack)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    std::vector<uint8_t> data(16384);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    PxIoReq_t w = Exchange(c, Req(false, 1 << 20, data.size(), 2, 11), data);
    EXPECT_EQ(w.iq_ioerror, 0u);
    EXPECT_EQ(w.iq_hdr.msg_cookie, 11u);
    EXPECT_TRUE(w.iq_hdr.flags & ZRFSMSG_FLAG_REPLY);
    EXPECT_EQ(OnDisk(2, 1 << 20, data.size()), data);
    PxIoReq_t r = Exchange(c, Req(true, 1 << 20, data.size(), 2, 12));
    EXPECT_EQ(r.iq_ioerror, 0u);
    EXPECT_EQ(r.iq_hdr.status, 0);
    EXPECT_EQ(c.Recv(data.size()), data);
}

// The client's other descriptor flags (zero fill, page I/O, real-time,
// user memory, logging) do not steer the server's transfer: the data lands
// as sent and the reply names only the direction and the server's own bits.
TEST_F(ProxyServer, OnlyTheDirectionOfThePeersFlagsIsTaken)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    constexpr uint32_t kForeign = 0x80000000u | 0x400000u | 0x800000u | 0x4000u | 0x400u | 0x100u | 0x10u;
    std::vector<uint8_t> data(8192, 0xc3);
    PxIoReq_t q = Req(false, 256 * 1024, data.size(), 1, 21);
    q.iq_iodesc |= kForeign;
    PxIoReq_t w = Exchange(c, q, data);
    EXPECT_EQ(w.iq_ioerror, 0u);
    EXPECT_EQ(w.iq_iodesc, 0x2u | 0x20u | 0x20000000u);
    EXPECT_EQ(OnDisk(1, 256 * 1024, data.size()), data);
    q = Req(true, 256 * 1024, data.size(), 1, 22);
    q.iq_iodesc |= kForeign;
    PxIoReq_t r = Exchange(c, q);
    EXPECT_EQ(r.iq_ioerror, 0u);
    EXPECT_EQ(r.iq_iodesc, 0x1u | 0x20u | 0x20000000u);
    EXPECT_EQ(c.Recv(data.size()), data);
}

// What a client may not ask: each is answered with its error and moves no
// byte; a read refused before its transfer carries a non-zero status and no
// data, so the connection stays usable.
struct Refusal {
    const char *name;
    PxIoReq_t q;
    uint32_t want;
};

class ServerRefuses : public Serve, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ServerRefuses, TheRequest)
{
    const Refusal &f = GetParam();
    std::vector<uint8_t> before = OnDisk(0, 0, 8192);
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    bool read = f.q.iq_hdr.subtype == PX_SUBTYPE_IO_READ;
    std::vector<uint8_t> data(read ? 0 : f.q.iq_length, 0x5a);
    PxIoReq_t rep = Exchange(c, f.q, data);
    EXPECT_EQ(rep.iq_ioerror, f.want);
    if (read) {
        EXPECT_NE(rep.iq_hdr.status, 0);
    }
    EXPECT_EQ(OnDisk(0, 0, 8192), before);
    // Still served afterwards.
    PxIoReq_t ok = Exchange(c, Req(true, 0, 4096, 0, 99));
    EXPECT_EQ(ok.iq_ioerror, 0u);
    EXPECT_EQ(c.Recv(4096).size(), 4096u);
}

PxIoReq_t With(PxIoReq_t q, void (*f)(PxIoReq_t &))
{
    f(q);
    return q;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerRefuses,
    ::testing::Values(
        // A write whose transfer flags say read would read the disk into
        // the pool buffer, and the reverse would write stale pool data.
        Refusal{"WriteFlaggedRead", With(Req(false, 0, 4096, 0), [](PxIoReq_t &q) { q.iq_iodesc = 1; }), ZR_EINVAL},
        Refusal{"ReadFlaggedWrite", With(Req(true, 0, 4096, 0), [](PxIoReq_t &q) { q.iq_iodesc = 2; }), ZR_EINVAL},
        Refusal{"ReadFlaggedBoth", With(Req(true, 0, 4096, 0), [](PxIoReq_t &q) { q.iq_iodesc = 3; }), ZR_EINVAL},
        Refusal{"WriteFlaggedNeither", With(Req(false, 0, 4096, 0), [](PxIoReq_t &q) { q.iq_iodesc = 0; }), ZR_EINVAL},
        Refusal{"EmptyRead", Req(true, 0, 0, 0), ZR_EINVAL},
        Refusal{"UnitOutsideTheGroup", Req(true, 0, 4096, 3), ZR_EINVAL},
        Refusal{"OffsetNotASector", Req(false, 100, 4096, 0), ZR_EINVAL},
        Refusal{"LengthNotASector", Req(false, 0, 1000, 0), ZR_EINVAL},
        Refusal{"PastTheDisk", Req(true, dt::kDiskBytes, 4096, 0), ZR_EINVAL},
        Refusal{"LongerThanTheTransferSize", Req(true, 0, 128 * 1024, 0), ZR_E2BIG}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// Connections that are dropped before any I/O.
TEST_F(ProxyServer, ARequestBeforeTheConnectMessageDropsTheConnection)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    uint8_t h[PX_IOREQ_SIZE];
    PxIoReq_t q = Req(true, 0, 4096, 0);
    ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
    ASSERT_TRUE(c.Send(h, sizeof h));
    EXPECT_TRUE(c.Closed());
}

TEST_F(ProxyServer, AHostTheManagerDoesNotListIsNotServed)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    EXPECT_FALSE(c.Hello(kt::mapped(10, 9, 9, 9)));
}

TEST_F(ProxyServer, AWriteLongerThanThePoolBuffersDropsTheConnection)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    uint8_t h[PX_IOREQ_SIZE];
    PxIoReq_t q = Req(false, 0, 1 << 20, 0);
    ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
    ASSERT_TRUE(c.Send(h, sizeof h));
    EXPECT_TRUE(c.Closed());
}

// Nine clients accepted before any refill: all are taken from the stock
// or closed, and after the refill new clients are served again.
TEST_F(ProxyServer, TheStockOfPreMadeConnectionsIsRefilled)
{
    std::vector<std::unique_ptr<RawClient>> cs;
    for (int i = 0; i < 9; i++) {
        cs.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(cs.back()->Open(port));
    }
    int served = 0;
    for (auto &c : cs)
        served += c->Hello(kClientPeerId) ? 1 : 0;
    EXPECT_GE(served, 8);
    RawClient late;
    ASSERT_TRUE(late.Open(port));
    EXPECT_TRUE(late.Hello(kClientPeerId));
}

// Two interfaces of which only the second is enabled: the first is logged
// as skipped, the second listens, and one accept daemon is made for it.
class ServerTwoNics : public Serve {
protected:
    std::vector<ProxyNicArgs_t> NicList() override
    {
        ProxyNicArgs_t off = nic;
        memcpy(off.pn_macaddr, "0x0242ac110032", 14);
        off.pn_flags = 0;
        sims.SetNic(lpm, "0x0242ac110032", kt::mapped(127, 0, 0, 1));
        return {off, nic};
    }
};

TEST_F(ServerTwoNics, OnlyTheEnabledInterfaceListens)
{
    EXPECT_EQ(Count(&PxInfo_t::px_num_listeners), 1u);
    EXPECT_EQ(kt::count_log("Skipping NIC with MAC"), 1);
    EXPECT_EQ(sims.Listed().size(), 1u);
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    EXPECT_TRUE(c.Hello(kClientPeerId));
}

// With the pool exhausted a further request waits in its receive thread,
// allocating nothing, until a worker returns a buffer.
class ServerPool : public Serve {
protected:
    int ProxyDaemons() override { return 1; }    // the heartbeat's: no worker runs yet
};

TEST_F(ServerPool, ARequestWaitsForAPoolBuffer)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    const int n = static_cast<int>(PoolPerNic()) + 1;
    for (int i = 0; i < n; i++) {
        uint8_t h[PX_IOREQ_SIZE];
        PxIoReq_t q = Req(true, uint64_t(i) * 4096, 4096, 0, 100 + static_cast<uint64_t>(i));
        ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
        ASSERT_TRUE(c.Send(h, sizeof h));
    }
    ASSERT_TRUE(wait_until([&] { return (Count(&PxInfo_t::px_flags) & PXI_RXBWAIT) != 0; }, kWaitBound,
                           "the receive thread waiting for a buffer"));
    // A worker daemon: the queued requests run, their buffers return, and
    // the waiting request is served too.
    ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
    ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
    std::set<uint64_t> cookies;
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> r = c.Recv(PX_IOREQ_SIZE);
        ASSERT_EQ(r.size(), size_t{PX_IOREQ_SIZE});
        PxIoReq_t rep;
        ASSERT_EQ(PxIoReqDecode(r.data(), r.size(), &rep), 0);
        EXPECT_EQ(rep.iq_ioerror, 0u);
        cookies.insert(rep.iq_hdr.msg_cookie);
        EXPECT_EQ(c.Recv(4096).size(), 4096u);
    }
    EXPECT_EQ(cookies.size(), static_cast<size_t>(n));
}

// Requests that arrive together are read off the connection before the
// thread sleeps and go to one worker as one batch; served together, none
// overtakes one sent before it over the same sectors, and each reply, in
// request order, answers its own request: its cookie, its length, its data
// (or, for a refused read, a non-zero status and no data).
class ServerBatch : public Serve {
protected:
    uint32_t PoolPerNic() override { return 8; }
    int ProxyDaemons() override { return 1; }    // no worker until the batch is formed

    uint32_t FreeBuffers()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        uint32_t n = 0;
        for (Link_t *l = pxi->px_rxbuffer.fp_hdr.h_first; l != nullptr; l = l->n_next)
            n++;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return n;
    }
    void Put(uint32_t unit, uint64_t poffset, const std::vector<uint8_t> &v)
    {
        int fd = open(files[unit].c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, v.data(), v.size(), static_cast<off_t>(uint64_t{dt::kVolOffset} * 512 + poffset)),
                  static_cast<ssize_t>(v.size()));
        close(fd);
    }
};

TEST_F(ServerBatch, RequestsSentTogetherAreServedInOrderAndAnsweredEachByItsOwnReply)
{
    constexpr uint64_t kA = 64 * 1024, kLen = 2048, kB = kA + kLen;
    auto fill = [](char c, size_t n) { return std::vector<uint8_t>(n, static_cast<uint8_t>(c)); };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Put(0, kA, cat(fill('o', kLen), fill('p', kLen)));
    struct Step {
        PxIoReq_t q;
        std::vector<uint8_t> data;    // a write's
        std::vector<uint8_t> want;    // a read's
        uint32_t error;
    };
    const std::vector<Step> steps = {
        {Req(false, kA, kLen, 0, 1), fill('x', kLen), {}, 0},
        // Sent before the write that would continue the first: old bytes.
        {Req(true, kB, kLen, 0, 2), {}, fill('p', kLen), 0},
        {Req(true, dt::kDiskBytes, kLen, 0, 3), {}, {}, ZR_EINVAL},
        {Req(false, kB, kLen, 0, 4), fill('y', kLen), {}, 0},
        {Req(true, kA, 2 * kLen, 0, 5), {}, cat(fill('x', kLen), fill('y', kLen)), 0},
        {Req(true, kA, kLen, 0, 6), {}, fill('x', kLen), 0},
    };
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    // The accept queued its refill of the stock, which no worker runs yet.
    auto depth = [&] { return __atomic_load_n(&mi.mi_dmonpxq.q_depth, __ATOMIC_RELAXED); };
    const uint32_t queued = depth();
    std::vector<uint8_t> wire;
    for (const Step &st : steps) {
        uint8_t h[PX_IOREQ_SIZE];
        ASSERT_EQ(PxIoReqEncode(&st.q, h, sizeof h), 0);
        wire.insert(wire.end(), h, h + sizeof h);
        wire.insert(wire.end(), st.data.begin(), st.data.end());
    }
    ASSERT_TRUE(c.Send(wire.data(), wire.size()));
    const uint32_t pool = PoolPerNic();
    ASSERT_TRUE(wait_until([&] { return FreeBuffers() == pool - steps.size(); }, kWaitBound, "the requests read"));
    EXPECT_TRUE(wait_until([&] { return depth() != queued; }, kWaitBound, "the batch handed on"));
    EXPECT_EQ(depth(), queued + 1) << "the requests went on in more than one batch";
    ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
    ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.q.iq_hdr.msg_cookie);
        PxIoReq_t rep;
        do {    // heartbeats may come between replies
            std::vector<uint8_t> r = c.Recv(PX_IOREQ_SIZE);
            ASSERT_EQ(r.size(), size_t{PX_IOREQ_SIZE});
            ASSERT_EQ(PxIoReqDecode(r.data(), r.size(), &rep), 0);
        } while (PxIsHeartbeat(&rep.iq_hdr));
        EXPECT_EQ(rep.iq_hdr.msg_cookie, st.q.iq_hdr.msg_cookie);
        EXPECT_EQ(rep.iq_hdr.subtype, st.q.iq_hdr.subtype);
        EXPECT_EQ(rep.iq_length, st.q.iq_length);
        EXPECT_EQ(rep.iq_ioerror, st.error);
        bool read = st.q.iq_hdr.subtype == PX_SUBTYPE_IO_READ;
        if (read && st.error == 0) {
            EXPECT_EQ(rep.iq_hdr.status, 0);
            EXPECT_EQ(c.Recv(st.q.iq_length), st.want);
        } else if (read) {
            EXPECT_NE(rep.iq_hdr.status, 0);
        }
    }
    EXPECT_EQ(OnDisk(0, kA, 2 * kLen), cat(fill('x', kLen), fill('y', kLen)));
    EXPECT_TRUE(wait_until([&] { return FreeBuffers() == pool; }, kWaitBound, "the buffers back in the pool"));
}

// The unmount wakes a receive thread that waits for a buffer.
TEST_F(ServerPool, TheUnmountWakesAWaitingReceiveThread)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    for (int i = 0; i <= static_cast<int>(PoolPerNic()); i++) {
        uint8_t h[PX_IOREQ_SIZE];
        PxIoReq_t q = Req(true, 0, 4096, 0, 200 + static_cast<uint64_t>(i));
        ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
        ASSERT_TRUE(c.Send(h, sizeof h));
    }
    ASSERT_TRUE(wait_until([&] { return (Count(&PxInfo_t::px_flags) & PXI_RXBWAIT) != 0; }, kWaitBound,
                           "the receive thread waiting for a buffer"));
    // The teardown's unmount must end it; the stopped daemons run the
    // queued workers first, whose replies find the connection gone.
}

} // namespace
} // namespace pt
