// Real-time requests through the file ioctl entry: the file's real-time
// mark, the flag rules of a reservation, a stripe group's state and its
// per-client statistics read across manager answers.
#include <cstring>
#include <memory>
#include <vector>
#include "client/vfs/unmount.h"
#include "client/vfs/zrsgroup.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using ft::kGroup;
using ft::kUser;

class Rtio : public Fcntl {
protected:
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};

    void SetUp() override
    {
        Fcntl::SetUp();
        if (HasFatalFailure())
            return;
        mi.mi_attr.fsblocksize = 4096;
        part.pi_breadth = 16;
        part.pi_depth = 4;
        linuxif_spinlock_init(&part.pi_spinlock);
        mi.mi_ptab = ptab;
        mi.mi_npgroups = 1;
    }
    void TearDown() override
    {
        mi.mi_ptab = nullptr;
        mi.mi_npgroups = 0;
        Fcntl::TearDown();
    }
    static RtReq_t rt(int32_t value, uint32_t flags, uint32_t sg = 0)
    {
        RtReq_t q{};
        q.rq_un.ru_rtios = value;
        q.rq_flags = flags;
        q.rq_sgid = sg;
        return q;
    }
};

TEST_F(Rtio, TheFilesMark)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // (The wrappers also mark the descriptor, which a test's descriptor is
    // not: the records go in directly.)
    RtReq_t noload = rt(0, RTIO_NOLOAD);
    ASSERT_EQ(req(f, F_ENABLERTIO, &noload), 0);
    EXPECT_TRUE(at::flags(z) & ZR_REALTIME);
    ASSERT_EQ(req(f, F_DISABLERTIO, nullptr), 0);
    EXPECT_FALSE(at::flags(z) & ZR_REALTIME);
    EXPECT_EQ(req(f, F_DISABLERTIO, nullptr), 0) << "harmless when off";
    ASSERT_EQ(req(f, F_ENABLERTIO, nullptr), 0) << "no record: an empty file loads nothing";
    EXPECT_TRUE(at::flags(z) & ZR_REALTIME);
    // Marking alone sends nothing.
    RtReqReply_t r;
    r.req = rt(0, RTIO_FILE_ONLY | RTIO_RESERVE);
    ASSERT_EQ(req(f, F_SETRTIO, &r), 0);
    EXPECT_TRUE(at::flags(z) & ZR_REALTIME);
    r.req = rt(0, RTIO_FILE_ONLY);
    ASSERT_EQ(req(f, F_SETRTIO, &r), 0);
    EXPECT_FALSE(at::flags(z) & ZR_REALTIME);
    r.req = rt(0, RTIO_FILE_ONLY | RTIO_RESERVE);
    EXPECT_EQ(req(fd(file("d", VOP_FILETYPE_DIR)), F_SETRTIO, &r), EINVAL) << "only a regular file";
}

TEST_F(Rtio, ReservationFlagsAndGroups)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    own(z, kUser, kGroup, 0644);
    struct Case {
        const char *what;
        RtReq_t q;
        uint32_t as;
        int err;
    } cases[] = {
        {"refused flag", rt(5, RTIO_IOS | RTIO_RESERVE | 0x20), 0, EINVAL},
        {"neither unit", rt(5, RTIO_RESERVE), 0, EINVAL},
        {"both units", rt(5, RTIO_IOS | RTIO_MBS | RTIO_RESERVE), 0, EINVAL},
        {"no such group", rt(5, RTIO_IOS | RTIO_RESERVE, 1), 0, ENOENT},
        {"file-system wide on a file", rt(5, RTIO_IOS | RTIO_RESERVE | 0x200), 0, EINVAL},
        {"negative release", rt(-5, RTIO_IOS | RTIO_RELEASE), 0, EINVAL},
        {"ungating by the owner", rt(0, 0x400 | RTIO_RESERVE), kUser, EPERM},
    };
    for (const Case &c : cases) {
        files.as(c.as, c.as == 0 ? 0 : kGroup);
        RtReqReply_t r;
        r.req = c.q;
        EXPECT_EQ(req(f, F_SETRTIO, &r), c.err) << c.what;
    }
    files.as(0, 0);
    EXPECT_FALSE(at::flags(z) & ZR_REALTIME);
    EXPECT_FALSE(mi.mi_flags & MI_UNGATED);

    // Real-time requests switched off: nothing goes out, nothing is
    // granted, and a reserve still marks the file.
    mi.mi_rtreqretry = 0;
    RtReqReply_t r;
    r.req = rt(3, RTIO_MBS | RTIO_RESERVE);
    ASSERT_EQ(req(f, F_SETRTIO, &r), 0);
    EXPECT_EQ(r.reply.rr_un.ru_rtmb, 0);
    EXPECT_EQ(r.reply.rr_flags, RTIO_MBS);
    EXPECT_TRUE(at::flags(z) & ZR_REALTIME);
    // On another group than its own the file answers no.
    at::under(z, [&] { return z->zr_rtiosg = 7; });
    r.req = rt(3, RTIO_IOS | RTIO_RESERVE);
    EXPECT_EQ(req(f, F_SETRTIO, &r), EINVAL);
}

// Reservations that go through the group's real-time state table to the
// stand-in manager.
class RtioGranted : public Rtio {
protected:
    void SetUp() override
    {
        Rtio::SetUp();
        if (HasFatalFailure())
            return;
        ZrBcastInit(&part.pi_req);
        ZrBcastInit(&part.pi_rtiorecon);
        InitHdr(&part.pi_iolist);
        part.pi_mi = &mi;
        part.pi_ordinal = 0;
        snprintf(part.pi_partname, sizeof part.pi_partname, "sg0");
        mi.mi_rtreqretry = 10;
        mi.mi_rtreqtimeout = 500000;
        mi.mi_nrtiotokenhold = 5;
        SimRtioGroup g;
        g.limit = 100;
        g.nrtio_hint = 3;
        mgr.rtio.SetGroups({g});
    }
    void TearDown() override
    {
        RtioTerminate(&mi);
        Rtio::TearDown();
    }
    int32_t held()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&part.pi_spinlock, &fl);
        int32_t n = part.pi_rtiolocal;
        linuxif_spinunlock_irqrestore(&part.pi_spinlock, fl);
        return n;
    }
};

// What the manager grants is what the caller, the group and the file hold;
// a release gives back what the file holds and unmarks it; a refusal leaves
// the file as it was.
TEST_F(RtioGranted, ReserveAndReleaseThroughTheStateTable)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    struct Step {
        const char *what;
        int32_t n;
        uint32_t flags;
        int err;
        int32_t granted;
        int32_t group;          // the manager's count
        bool marked;
    } steps[] = {
        {"reserve 10", 10, RTIO_IOS | RTIO_RESERVE, 0, 10, 10, true},
        {"reserve 5 more", 5, RTIO_IOS | RTIO_RESERVE, 0, 5, 15, true},
        {"more than the group has", 500, RTIO_IOS | RTIO_RESERVE, EBUSY, 0, 15, true},
        {"release 100: what is held", 100, RTIO_IOS | RTIO_RELEASE, 0, 15, 0, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        RtReqReply_t r;
        r.req = rt(s.n, s.flags);
        EXPECT_EQ(req(f, F_SETRTIO, &r), s.err);
        if (s.err == 0) {
            EXPECT_EQ(r.reply.rr_un.ru_rtios, s.granted);
            EXPECT_EQ(r.reply.rr_flags, RTIO_IOS);
        }
        EXPECT_EQ(mgr.rtio.Groups()[0].cur, s.group);
        EXPECT_EQ(held(), s.group);
        EXPECT_EQ((at::flags(z) & ZR_REALTIME) != 0, s.marked);
        EXPECT_EQ(at::under(z, [&] { return z->zr_rtio; }), s.marked ? s.group : 0);
    }
}

// A reservation the manager pends is asked again at once when no pause is
// configured (a pause of 0 would be a wait without end).
TEST_F(RtioGranted, PendedWithoutPauseIsAskedAgainAtOnce)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    mi.mi_rtreqtimeout = 0;
    std::vector<SimRtioGroup> g = mgr.rtio.Groups();
    g[0].pend = 2;
    mgr.rtio.SetGroups(g);
    RtReqReply_t r;
    r.req = rt(4, RTIO_IOS | RTIO_RESERVE);
    EXPECT_EQ(req(f, F_SETRTIO, &r), 0);
    EXPECT_EQ(r.reply.rr_un.ru_rtios, 4);
    EXPECT_EQ(mgr.rtio.Groups()[0].cur, 4);
}

TEST_F(Rtio, StripeGroupState)
{
    SimRtioGroup g;
    g.limit = 100;
    g.cur = 40;
    g.stateflags = 0x1 | 0x8 | 0x10;
    g.nrtio_hint = 7;
    g.nrtio_clients = 2;
    mgr.rtio.SetGroups({g});
    int f = fd(file("f"));
    int32_t limit = 0, cur = 0, hint = 0;
    uint32_t clients = 0, state = 0;
    ASSERT_EQ(ZrApi_GetRtio(f, 0, &limit, &cur, &hint, &clients, &state), 0);
    EXPECT_EQ(limit, 100);
    EXPECT_EQ(cur, 40);
    EXPECT_EQ(hint, 7);
    EXPECT_EQ(clients, 2u);
    EXPECT_EQ(state, 0x11u) << "only the state bits the interface knows";
    mi.mi_flags |= MI_UNGATED;
    ASSERT_EQ(ZrApi_GetRtio(f, 0, &limit, &cur, &hint, &clients, &state), 0);
    EXPECT_EQ(state, 0x31u);
    mi.mi_flags &= ~MI_UNGATED;
    RtQueryReqReply_t q;
    memset(&q, 0, sizeof q);
    q.req.rq_sgid = 3;
    EXPECT_EQ(req(f, F_GETRTIO_V3, &q), ENOENT);
}

// Statistics arrive 64 records per manager answer; asking stops at the
// clients the manager has.
TEST_F(Rtio, ClientStatisticsAcrossAnswers)
{
    int f = fd(file("f"));
    struct Case {
        uint32_t known;      // clients the manager has
        uint32_t room;       // the caller's array
        size_t asks;         // manager requests
        uint32_t filled;
    } cases[] = {{100, 100, 2, 100}, {10, 100, 1, 10}, {100, 30, 1, 30}, {64, 64, 1, 64}};
    for (const Case &c : cases) {
        SimRtioGroup g;
        g.maxclients = static_cast<int32_t>(c.known);
        for (uint32_t i = 0; i < c.known; i++)
            g.clients.push_back({0x7f000001u + i, i, 2 * i, 0xff, 3 * i});
        mgr.rtio.SetGroups({g});
        std::vector<RtClientStat_v3_t> out(c.room + 1);
        memset(out.data(), 0xee, out.size() * sizeof out[0]);
        RtClientStatReqReply_t r;
        r.req = {c.room, 0, reinterpret_cast<uintptr_t>(out.data())};
        size_t before = mgr.Messages().size();
        ASSERT_EQ(req(f, F_GETCLIENTQOS_V3, &r), 0) << c.known << "/" << c.room;
        size_t asks = 0;
        for (size_t i = before; i < mgr.Messages().size(); i++)
            if (mgr.Messages()[i].msgclass == MSGCLASS_RTIO && !(header(mgr.Messages()[i].bytes).flags & ZRFSMSG_FLAG_REPLY))
                asks++;
        EXPECT_EQ(asks, c.asks) << c.known << "/" << c.room;
        EXPECT_EQ(r.reply.cr_maxclients, c.known);
        for (uint32_t i = 0; i < c.room; i++) {
            if (i < c.filled) {
                EXPECT_EQ(out[i].c_ipaddr, 0x7f000001u + i) << i;
                EXPECT_EQ(out[i].c_rvios_req, 3 * i) << i;
                EXPECT_EQ(out[i].c_flags, 0xfu) << i;
            } else {
                EXPECT_EQ(out[i].c_ipaddr, 0u) << i;
            }
        }
        EXPECT_EQ(out[c.room].c_ipaddr, 0xeeeeeeeeu) << "nothing past the array";
    }
}

} // namespace

namespace {

// The latency probe: four times, the offset between the clocks removed and
// made relative to the client's send when asked.
TEST_F(Fcntl, LatencyProbe)
{
    int f = fd(file("f"));
    LatencyMeasure_t m{};
    EXPECT_NE(req(f, F_CHECKLATENCY, &m), 0) << "a manager without probes";
    EXPECT_EQ(mgr.Messages().back().type == FSM_MSGTYPE_LATENCY, false);
    mi.mi_capabilities |= 0x80000;
    const uint64_t far = 5000000000ull;
    Manager([&](SimAdminFixtures &fx) { fx.latency_clock_us = far; });
    m = {};
    m.lat_version = 7;
    m.lat_flags = 4;
    EXPECT_EQ(req(f, F_CHECKLATENCY, &m), EINVAL);
    m.lat_flags = 0;
    ASSERT_EQ(req(f, F_CHECKLATENCY, &m), 0);
    EXPECT_EQ(m.lat_count, 4u);
    EXPECT_EQ(m.lat_version, 7u);
    EXPECT_EQ(m.lat_measure[1], far);
    EXPECT_EQ(m.lat_measure[2], far + 10);
    EXPECT_GE(m.lat_measure[3], m.lat_measure[0]);
    m.lat_flags = 3;
    ASSERT_EQ(req(f, F_CHECKLATENCY, &m), 0);
    EXPECT_EQ(m.lat_measure[0], 0u);
    EXPECT_EQ(m.lat_measure[2] - m.lat_measure[1], 10u);
    // Centred: the manager's two times straddle the middle of the trip.
    int64_t sum = static_cast<int64_t>(m.lat_measure[1] + m.lat_measure[2]);
    EXPECT_LE(std::abs(sum - static_cast<int64_t>(m.lat_measure[3])), 1);
}

} // namespace
