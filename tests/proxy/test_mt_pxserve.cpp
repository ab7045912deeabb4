// A proxy server serving client hosts: its listener and registration, the
// stock of pre-made connections, and each request: served onto the disk
// files where the stripe formula puts it, or refused when it is not the
// request of an admitted client on this file system's disks.
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include "client/net/zrpxauth.h"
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

// Clients leave all at once while the heartbeat thread walks their
// connections: each leaving client is freed without the walk touching it
// again. The heartbeat thread is woken again and again, so that its walks
// follow each other without the 30-second pause.
TEST_F(ProxyServer, ClientsLeavingDuringTheHeartbeatsAreLeftAlone)
{
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done.load()) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
            ZrBcastSignal(&pxi->px_hblock);
            linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
            std::this_thread::yield();
        }
    });
    // The walk asks for the site key of each connection: a busy key lock
    // keeps it a while at each entry.
    std::thread keyuser([&] {
        while (!done.load())
            (void)PxAuthCaps();
    });
    constexpr int kRounds = 6;
    constexpr size_t kClients = 24;
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> cs;
        std::vector<std::thread> drains;
        for (size_t tries = 0; cs.size() < kClients; tries++) {
            auto c = std::make_unique<RawClient>();
            if (tries > 100 * kClients || !c->Open(port)) {
                ADD_FAILURE() << "no connection from the stock: " << strerror(errno);
                break;
            }
            // Served from the stock once a heartbeat reaches it; a client
            // the server closed at once (the stock was empty) is let go.
            if (c->Recv(PX_IOREQ_SIZE).size() != PX_IOREQ_SIZE)
                continue;
            // Heartbeats are read as they come, so that no send waits.
            int fd = c->fd();
            drains.emplace_back([fd] {
                uint8_t b[4096];
                while (recv(fd, b, sizeof b, 0) > 0) {
                }
            });
            cs.push_back(std::move(c));
        }
        EXPECT_EQ(Connections(), static_cast<uint32_t>(cs.size()));
        // All leave at once.
        for (auto &c : cs)
            shutdown(c->fd(), SHUT_RDWR);
        for (auto &d : drains)
            d.join();
        cs.clear();
        EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "every client's end"));
    }
    done = true;
    pump.join();
    keyuser.join();
}

// A read whose disk transfer fails is answered as the protocol has it:
// header status 0, the error, and iq_length data bytes. Those bytes are
// zeros, never what the pool buffer held from an earlier request (here
// another client's write to another disk).
struct FailedRead {
    const char *name;
    int point;              // the fault that fails the transfer
};

class ServerFailedRead : public Serve, public ::testing::WithParamInterface<FailedRead> {};

TEST_P(ServerFailedRead, CarriesZerosNotAnotherRequestsBytes)
{
    constexpr size_t kLen = 16384;
    RawClient other;
    ASSERT_TRUE(other.Open(port));
    ASSERT_TRUE(other.Hello(kClientPeerId));
    const std::vector<uint8_t> secret(kLen, 0xa7);
    // Every buffer of the pool once held the other client's data.
    for (uint32_t i = 0; i < PoolPerNic(); i++) {
        PxIoReq_t w = Exchange(other, Req(false, (1 << 20) + i * kLen, kLen, 1, 10 + i), secret);
        ASSERT_EQ(w.iq_ioerror, 0u);
    }
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    const int point = GetParam().point;
    linuxif_test_fault_arm(point, 0, 1000);
    PxIoReq_t r = Exchange(c, Req(true, 0, kLen, 0, 50));
    std::vector<uint8_t> data = c.Recv(kLen);
    EXPECT_GE(linuxif_test_fault_hits(point), 1u);
    linuxif_test_fault_arm(point, 0, 0);
    EXPECT_EQ(r.iq_hdr.msg_cookie, 50u);
    EXPECT_NE(r.iq_ioerror, 0u);
    EXPECT_EQ(r.iq_hdr.status, 0);
    EXPECT_EQ(data, std::vector<uint8_t>(kLen, 0));
    // The stream stays in step: the next reply is the next request's.
    PxIoReq_t next = Exchange(c, Req(true, 0, 4096, 3, 51));
    EXPECT_EQ(next.iq_hdr.msg_cookie, 51u);
    EXPECT_EQ(next.iq_ioerror, uint32_t{ZR_EINVAL});
}

INSTANTIATE_TEST_SUITE_P(Transfers, ServerFailedRead,
                         ::testing::Values(FailedRead{"DeviceError", LINUXIF_FAULT_BIO_ERROR},
                                           FailedRead{"ShortRead", LINUXIF_FAULT_BIO_SHORT},
                                           FailedRead{"NotStarted", LINUXIF_FAULT_BIO_ALLOC}),
                         [](const ::testing::TestParamInfo<FailedRead> &i) { return std::string(i.param.name); });

// A write read off a connection that ends before a worker takes it: the
// client sends it again through another server, which writes it, and then
// a newer write lands there too. The old write is not started.
TEST_F(ServerBatch, AWriteOfAConnectionThatEndedIsNotStarted)
{
    constexpr uint64_t kAt = 128 * 1024;
    constexpr size_t kLen = 8192;
    const std::vector<uint8_t> old(kLen, 'o'), newer(kLen, 'n');
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    auto depth = [&] { return __atomic_load_n(&mi.mi_dmonpxq.q_depth, __ATOMIC_RELAXED); };
    const uint32_t queued = depth();
    const uint32_t pool = PoolPerNic();
    uint8_t h[PX_IOREQ_SIZE];
    PxIoReq_t q = Req(false, kAt, kLen, 0, 61);
    ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
    ASSERT_TRUE(c.Send(h, sizeof h));
    ASSERT_TRUE(c.Send(old.data(), old.size()));
    ASSERT_TRUE(wait_until([&] { return FreeBuffers() == pool - 1 && depth() != queued; }, kWaitBound,
                           "the write read and handed on"));
    // The queued write holds the connection until the worker is done with
    // it: its end is its leaving the active list.
    const uint32_t active = Activated(), conns = Connections();
    c.Close();
    ASSERT_TRUE(wait_until([&] { return Activated() == active - 1; }, kWaitBound, "the connection's end"));
    Put(0, kAt, newer);
    // A worker at last: the write finds its connection gone.
    ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
    ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
    ASSERT_TRUE(wait_until([&] { return FreeBuffers() == pool; }, kWaitBound, "the worker's end"));
    EXPECT_EQ(OnDisk(0, kAt, kLen), newer);
    EXPECT_TRUE(wait_until([&] { return Connections() == conns - 1; }, kWaitBound, "the connection's release"));
}

// Clients that stop in the middle of a write's data hold a pool buffer
// each; with every buffer held another client's request waits. The stalled
// connections are dropped once their own time-out (the transfer time-out
// of the interface, 20 s by default) has passed, and the waiting request
// is served.
TEST_F(ProxyServer, ClientsStalledInAWriteAreDroppedAfterTheirTimeOut)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    const uint32_t pool = PoolPerNic();
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (uint32_t i = 0; i < pool; i++) {
        stalled.push_back(std::make_unique<RawClient>());
        RawClient &s = *stalled.back();
        ASSERT_TRUE(s.Open(port));
        ASSERT_TRUE(s.Hello(kClientPeerId));
        uint8_t h[PX_IOREQ_SIZE];
        PxIoReq_t q = Req(false, 64 * 1024 * (i + 1), 8192, 0, 70 + i);
        ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
        const std::vector<uint8_t> half(4096, 's');
        ASSERT_TRUE(s.Send(h, sizeof h));
        ASSERT_TRUE(s.Send(half.data(), half.size()));
    }
    auto free_buffers = [&] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        bool none = pxi->px_rxbuffer.fp_hdr.h_first == nullptr;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return !none;
    };
    ASSERT_TRUE(wait_until([&] { return !free_buffers(); }, kWaitBound, "every buffer held"));
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(c.Hello(kClientPeerId));
    uint8_t h[PX_IOREQ_SIZE];
    PxIoReq_t q = Req(true, 0, 4096, 0, 80);
    ASSERT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
    ASSERT_TRUE(c.Send(h, sizeof h));
    ASSERT_TRUE(wait_until([&] { return (Count(&PxInfo_t::px_flags) & PXI_RXBWAIT) != 0; }, kWaitBound,
                           "the request waiting for a buffer"));
    // Short of the time-out the stalled clients stay connected.
    constexpr uint64_t kXferTimeoutUs = 20000000;    // the interface record leaves it at its default
    linuxif_test_clock_advance(kXferTimeoutUs - 1);
    for (auto &s : stalled) {
        uint8_t b;
        EXPECT_LT(recv(s->fd(), &b, 1, MSG_DONTWAIT), 0);
    }
    linuxif_test_clock_advance(2);
    for (auto &s : stalled)
        EXPECT_TRUE(s->Closed());
    std::vector<uint8_t> r = c.Recv(PX_IOREQ_SIZE);
    ASSERT_EQ(r.size(), size_t{PX_IOREQ_SIZE});
    PxIoReq_t rep;
    ASSERT_EQ(PxIoReqDecode(r.data(), r.size(), &rep), 0);
    EXPECT_EQ(rep.iq_hdr.msg_cookie, 80u);
    EXPECT_EQ(rep.iq_ioerror, 0u);
    EXPECT_EQ(c.Recv(4096), OnDisk(0, 0, 4096));
    EXPECT_TRUE(wait_until([&] { return kt::count_log("stalled within a request") == static_cast<int>(pool); },
                           kWaitBound, "each stalled client's end"));
}

// Nine clients accepted on one listener before any refill has run (no
// proxy daemon is free to run one): the first eight are served from the
// stock and the ninth is closed at once; once the refill has run, clients
// are served again.
TEST_F(ServerPool, TheNinthClientBeforeARefillIsClosedAtOnce)
{
    std::vector<std::unique_ptr<RawClient>> cs;
    for (int i = 0; i < 9; i++) {
        cs.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(cs.back()->Open(port));
    }
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(cs[i]->Hello(kClientPeerId)) << "client " << i;
    EXPECT_TRUE(cs[8]->Closed());
    FsmConnection_t *lc = nullptr;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        lc = static_cast<PxListener_t *>(pxi->px_listeners.fp_hdr.h_first->n_data)->sl_listencon;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
    }
    auto stock = [&] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&lc->fc_spinlock, &fl);
        uint32_t n = lc->fc_numbacklog;
        linuxif_spinunlock_irqrestore(&lc->fc_spinlock, fl);
        return n;
    };
    EXPECT_EQ(stock(), 0u);
    ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
    ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
    ASSERT_TRUE(wait_until([&] { return stock() == uint32_t{PX_BACKLOG}; }, kWaitBound, "the refilled stock"));
    RawClient late;
    ASSERT_TRUE(late.Open(port));
    EXPECT_TRUE(late.Hello(kClientPeerId));
}

} // namespace
} // namespace pt
