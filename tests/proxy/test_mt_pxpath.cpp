// The proxy client's request path against stand-in servers over the same
// disk files: transfers land where the stripe formula says, replies are
// matched by cookie in any order, heartbeats pass unnoticed, server errors
// and every malformed or missing reply end in a retry on another
// connection, a withheld reply drops its connection once the time-out has
// passed, and nothing of the proxy stays allocated after the unmount.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>
#include "tests/proxy/px_fixture.h"

namespace {

using dt::kBlock;
using dt::Mem;

constexpr uint32_t kUser = zrUSERSPACE;
constexpr uint32_t kKern = zrKERNELSPACE;

class PxPath : public pt::Px {
protected:
    // A server and one connection to it over a file of len bytes, whose
    // 4 KiB transfer size cuts each stripe-unit leaf into four requests.
    PxCon_t *CutConnection(uint64_t len, SimProxyServer **server)
    {
        extent(0, len, 8 * kBlock);
        *server = Server();
        PxCon_t *pc = Connect(*server);
        PxSb(pc)->sb_recbufsize = 4096;
        return pc;
    }
};

// Data written through one server reads back through another, and sits on
// the disk files where a SAN client would have put it.
TEST_F(PxPath, WritesLandOnTheDisksAndReadBackThroughAnotherServer)
{
    const uint64_t len = 256 * 1024;
    extent(0, len, 8 * kBlock);
    SimProxyServer *a = Server();
    Connect(a);
    for (uint32_t space : {kUser, kKern}) {
        Mem out(len), in(len);
        dt::tag(out.p, 0, len, space == kUser ? 0x11 : 0x22);
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | space), ZR_OK);
        for (uint64_t off = 0; off < len; off += kBlock) {
            size_t disk = 0;
            uint64_t at = 0;
            where(off + 8 * kBlock, &disk, &at);
            ASSERT_EQ(memcmp(raw(disk, at, kBlock).data(), out.p + off, kBlock), 0) << "block at " << off;
        }
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | space), ZR_OK);
        EXPECT_EQ(memcmp(in.p, out.p, len), 0);
    }
    // Every request carried the disk, its offset and a cookie of its own.
    std::vector<SimPxRecord> recs = a->Records();
    ASSERT_FALSE(recs.empty());
    std::set<uint64_t> cookies;
    for (const SimPxRecord &r : recs) {
        EXPECT_NE(r.cookie, 0u);
        EXPECT_TRUE(cookies.insert(r.cookie).second);
        EXPECT_LE(r.length, 64u * 1024);
        EXPECT_LT(r.unit, files.size());
    }
    EXPECT_EQ(Activated(), 1u);
}

// A leaf longer than the connection's transfer size goes as several
// requests, whose replies come back in reverse order with heartbeats
// between them; each completes its own part.
TEST_F(PxPath, RepliesInAnyOrderWithHeartbeatsBetweenThem)
{
    const uint64_t len = 16 * 1024;   // one stripe unit: one leaf
    SimProxyServer *a = nullptr;
    CutConnection(len, &a);
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0x5c);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
    EXPECT_EQ(a->Requests(), 4);

    a->Script(SIMPX_HOLD, 4);
    std::atomic<int> rc{-1};
    std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | kKern); });
    ASSERT_TRUE(wait_until([&] { return a->Held() == 4; }, kWaitBound, "four held replies"));
    a->SendHeartbeats();
    EXPECT_EQ(a->ReleaseHeld(true), 4u);
    a->SendHeartbeats();
    io.join();
    EXPECT_EQ(rc.load(), ZR_OK);
    EXPECT_EQ(memcmp(in.p, out.p, len), 0);
    EXPECT_EQ(Activated(), 1u);
}

// Replies, repeated connect answers and heartbeats as one stream, cut
// anywhere: a receive that takes a reply's data together with the start
// of what follows keeps those bytes for the next message. Each reply
// completes its own part on the connection it came on, with no retry.
TEST_F(PxPath, RepliesCutAnywhereInTheStreamAreEachReadWhole)
{
    const uint64_t len = 16 * 1024;   // one stripe unit: one leaf
    SimProxyServer *a = nullptr;
    CutConnection(len, &a);
    Mem out(len);
    dt::tag(out.p, 0, len, 0x3d);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
    mi.mi_io_retry_time = 1;   // no second attempt
    // Whole stream; single bytes; cuts inside headers; a cut 3 bytes into
    // the connect answer after a reply's data; a cut in the heartbeat.
    const size_t pieces[] = {0, 1, 7, 100, 72 + 4096 + 3, 72 + 4096 + 64 + 40};
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        Mem in(len);
        int before = a->Requests();
        a->Script(SIMPX_HOLD, 4);
        std::atomic<int> rc{-1};
        std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | kKern); });
        ASSERT_TRUE(wait_until([&] { return a->Held() == 4; }, kWaitBound, "four held replies"));
        EXPECT_EQ(a->ReleaseHeldAsStream(piece), 4u);
        // A misread stream drops the only connection and the read waits
        // for another: the unmount's first phase ends that wait.
        EXPECT_TRUE(wait_until([&] { return rc.load() != -1 || Connections() == 0; }, kWaitBound, "the read"));
        if (rc.load() == -1)
            PxMntShutdown1(&mi);
        io.join();
        ASSERT_EQ(rc.load(), ZR_OK);
        EXPECT_EQ(memcmp(in.p, out.p, len), 0);
        EXPECT_EQ(a->Requests(), before + 4) << "a request was sent again";
        EXPECT_EQ(Activated(), 1u);
        // The dropped connection leaves the count once its threads let it go.
        EXPECT_TRUE(wait_until([&] { return Connections() == 1u; }, kWaitBound, "the dropped connection's release"));
    }
}

// The leaves of one transfer (one per stripe unit, each cut into several
// requests) are queued before the send thread is woken: they leave in one
// send and reach the server together. (A send thread still finishing the
// last transfer's send would take what it finds queued: each transfer
// starts once it sleeps.)
TEST_F(PxPath, TheLeavesOfOneTransferLeaveInOneSend)
{
    const uint64_t len = 64 * 1024;   // four stripe units over both disks
    SimProxyServer *a = nullptr;
    PxCon_t *pc = CutConnection(len, &a);
    SockInstance_t *inst = nullptr;
    ASSERT_EQ(ZrRefSock(pc->pc_fsmcon, &inst), ZR_OK);
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0x6e);
    for (uint32_t dir : {uint32_t{zrWRITE}, uint32_t{zrREAD}}) {
        SCOPED_TRACE(dir == zrWRITE ? "write" : "read");
        ASSERT_TRUE(wait_until([&] { return SenderIdle(pc); }, kWaitBound, "the send thread's sleep"));
        long sends = linuxif_test_sock_sends(inst->si_socket);
        int before = a->Requests();
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, dir == zrWRITE ? out.p : in.p, len, 0, dir | kKern), ZR_OK);
        EXPECT_EQ(a->Requests(), before + 16);
        EXPECT_EQ(linuxif_test_sock_sends(inst->si_socket), sends + 1);
    }
    EXPECT_EQ(memcmp(in.p, out.p, len), 0);
    (void)ZrDeRefSock(pc->pc_fsmcon, inst);
}

// A fault on the first server's connection, the second server takes the
// retry: the I/O succeeds and moves the right bytes either way.
struct Fault {
    const char *name;
    SimPxFault fault;
    uint32_t value;
    bool read;
    bool drops;    // the faulty connection is shut down
};

class PxFault : public pt::Px, public ::testing::WithParamInterface<Fault> {};

TEST_P(PxFault, EndsInARetryOnTheOtherServer)
{
    const Fault f = GetParam();
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * kBlock);
    SimProxyServer *a = Server();
    SimProxyServer *b = Server();
    Connect(a);
    Connect(b);
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0x77);
    if (f.read) {
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
    }
    int a_before = a->Requests(), b_before = b->Requests();
    a->Script(f.fault, 1, f.value);
    b->Script(f.fault, 0);
    // Idle connections tie; the first one, a's, is chosen.
    if (f.read) {
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | kKern), ZR_OK);
        EXPECT_EQ(memcmp(in.p, out.p, len), 0);
    } else {
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
        size_t disk = 0;
        uint64_t at = 0;
        where(8 * kBlock, &disk, &at);
        EXPECT_EQ(memcmp(raw(disk, at, kBlock).data(), out.p, kBlock), 0);
    }
    EXPECT_EQ(a->Requests(), a_before + 1);
    EXPECT_GE(b->Requests(), b_before + 1);
    if (f.drops) {
        EXPECT_TRUE(wait_until([&] { return Activated() == 1 && Connections() == 1; }, kWaitBound, "the drop"));
    } else {
        EXPECT_EQ(Activated(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PxFault,
    ::testing::Values(Fault{"BadCookie", SIMPX_BAD_COOKIE, 0, true, true},
                      Fault{"BadSubtype", SIMPX_BAD_SUBTYPE, 0, true, true},
                      Fault{"LongerThanAsked", SIMPX_BAD_LENGTH, 0, true, true},
                      Fault{"BadMarker", SIMPX_BAD_MARKER, 0, false, true},
                      Fault{"UnknownSubtype", SIMPX_UNKNOWN_SUB, 0, false, true},
                      Fault{"CloseInData", SIMPX_CLOSE_MIDDATA, 0, true, true},
                      Fault{"ErrorWithData", SIMPX_IOERROR, 27, true, false},
                      Fault{"WriteError", SIMPX_IOERROR, 3, false, false},
                      Fault{"StatusNoData", SIMPX_STATUS, 0, true, false},
                      Fault{"StatusWithError", SIMPX_STATUS, 27, true, false}),
    [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

// A repeated reply names a request no longer pending: the connection goes,
// after the first copy completed the I/O.
TEST_F(PxPath, ARepeatedReplyDropsTheConnection)
{
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * kBlock);
    SimProxyServer *a = Server();
    Connect(a);
    Mem out(len);
    dt::tag(out.p, 0, len, 0x31);
    a->Script(SIMPX_REPEAT);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
    EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the drop"));
    EXPECT_EQ(kt::count_log("Lost connection to Disk Proxy Server"), 1);
}

// Unanswered for longer than the read time-out: the blocked-request scan
// drops the connection within a second of it, and the read is served by
// the other server. The clock moves a second at a time, and only once the
// reconnect thread, which scans, sleeps again after the previous step (a
// thread that missed steps would see one jump and start counting again).
TEST_F(PxPath, AWithheldReplyDropsItsConnectionAfterTheTimeOut)
{
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * kBlock);
    SimProxyServer *a = Server();
    SimProxyServer *b = Server();
    Connect(a);
    Connect(b);
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0x42);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern), ZR_OK);
    a->Script(SIMPX_WITHHOLD);
    StartRecon(LINUXIF_CLOCK_MANUAL);
    int sent = a->Requests();
    std::atomic<int> rc{-1};
    std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | kKern); });
    ASSERT_TRUE(wait_until([&] { return a->Requests() > sent; }, kWaitBound, "the withheld request"));
    // The scan says so in the round that finds the time-out; the
    // connection leaves the active ones once its threads let it go.
    int steps = StepRecon([&] { return kt::count_log("Proxy read timed out after") > 0; }, 40);
    EXPECT_GE(steps, 15);
    EXPECT_LE(steps, 17);
    EXPECT_TRUE(wait_until([&] { return Activated() < 2; }, kWaitBound, "the drop"));
    // The retry may pause on the clock before it starts on the other server.
    for (int i = 0; i < 10 && rc.load() == -1; i++) {
        linuxif_test_clock_advance(1000000);
        (void)wait_until([&] { return rc.load() != -1; }, std::chrono::milliseconds(2000), "the retry");
    }
    io.join();
    EXPECT_EQ(rc.load(), ZR_OK);
    EXPECT_EQ(memcmp(in.p, out.p, len), 0);
    EXPECT_EQ(kt::count_log("Proxy read timed out after 15s") + kt::count_log("Proxy read timed out after 16s"), 1);
    EXPECT_EQ(Activated(), 1u);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
}

// A connection whose server never answers the connect stays pending, and
// the first full scan 45 s after it was opened stops it.
TEST_F(PxPath, APendingConnectionIsStoppedAfterFortyFiveSeconds)
{
    SimProxyServer *a = Server();
    a->HoldConnects(true);
    Connect(a, 0, false);
    EXPECT_EQ(Activated(), 0u);
    EXPECT_EQ(Connections(), 1u);
    StartRecon();
    EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the pending time-out"));
}

// The strategy waits for a connection and goes on with the first one that
// becomes active.
TEST_F(PxPath, IoWaitsForTheFirstConnection)
{
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * kBlock);
    Mem out(len);
    dt::tag(out.p, 0, len, 0x19);
    std::atomic<int> rc{-1};
    std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern); });
    SimProxyServer *a = Server();
    Connect(a);
    io.join();
    EXPECT_EQ(rc.load(), ZR_OK);
    EXPECT_GE(a->Requests(), 1);
}

// An I/O waiting for a connection when the unmount begins ends with 30.
TEST_F(PxPath, AWaitEndedByTheUnmountCompletesWithThirty)
{
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * kBlock);
    mi.mi_io_retry_time = 1;   // no second attempt
    Mem out(len);
    std::atomic<int> rc{-1};
    std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | kKern); });
    // The waiting strategy holds the context.
    ASSERT_TRUE(wait_until([&] { return Holds() > 1; }, kWaitBound, "the waiting I/O"));
    PxMntShutdown1(&mi);
    io.join();
    EXPECT_EQ(rc.load(), ZR_EHOSTUNREACH);
}

} // namespace
