// The side paths of create and close end to end against the stand-in
// manager: the no-space event a create sends before it tries again, the
// open a manager makes with a new file (taken over, or closed when the
// create fails), the fragmentation warning, the continuous-modification
// queue at a deferred close and the real-time release at the last close.
#include <vector>
#include "client/net/zrpmcon.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/unmount.h"
#include "client/vfs/zrrtio.h"
#include "client/vfs/zrrw.h"
#include "tests/client/ns_fixture.h"

namespace {

using nt::Ns;
using nt::R;

constexpr uint32_t kNoSpaceEvent = 21;
constexpr uint32_t kResvdUsed = 0x4000;        // the node used client-side reserved space
constexpr size_t kCreateReplyFlags = 36;       // reply header, cookie, stripe group
constexpr size_t kCloseMode = 32;              // close request header, cookie
constexpr uint32_t kRtCode = SimMgrCode(MSGCLASS_RTIO, RTIO_MSGTYPE);

uint32_t be(const std::vector<uint8_t> &m, size_t off, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && off + i < m.size(); i++)
        v = v << 8 | m[off + i];
    return v;
}

class NsSide : public Ns {
protected:
    void no_deferral(bool none)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_zrnodecache.cs_activecnt = none ? 100 : 10;
        mi.mi_zrnodecache.cs_hi = 100;
        mi.mi_zrnodecache.cs_max = none ? 100 : 200;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
    std::vector<uint32_t> close_modes()
    {
        std::vector<uint32_t> v;
        for (const auto &m : sent(VOP_CLOSE))
            v.push_back(be(m, kCloseMode, 2) & 0x803);     // the mode bits
        return v;
    }
};

// A create the manager refuses for want of space asks the data-management
// application (when the file system or directory wants the event) and
// tries again when it answers; otherwise the error stands.
TEST_F(NsSide, NoSpaceCreateAsksTheApplicationThenTriesAgain)
{
    struct Case {
        const char *what;
        bool wanted;
        std::vector<SimDmigAnswer> answers;
        ZrError_t want;
        size_t events, creates;
    } cases[] = {
        {"answered", true, {{SimDmigAnswer::OK}}, ZR_OK, 1, 2},
        {"refused by the application", true, {{SimDmigAnswer::ERROR, ZR_EDQUOT}}, ZR_EDQUOT, 1, 1},
        {"not wanted", false, {}, ZR_ENOSPC, 0, 1},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(i++);
        mi.mi_attr.fs_eventset = c.wanted ? uint64_t{1} << kNoSpaceEvent : 0;
        mgr.dmig.Script(c.answers);
        size_t events = mgr.dmig.EventCount(), creates = sent(VOP_CREATE_V6).size();
        ns().FailNext(VOP_CREATE_V6, ZRFSMSG_STATUS_EXTENDED, ZR_ENOSPC, 1);
        EXPECT_EQ(create(root, name), c.want);
        EXPECT_EQ(mgr.dmig.EventCount(), events + c.events);
        EXPECT_EQ(sent(VOP_CREATE_V6).size(), creates + c.creates);
        EXPECT_EQ(cookie_of(R, name) != 0, c.want == ZR_OK);
    }
    // The event names the directory; the directory was not held locked
    // while the application answered (the create relocked it after).
    std::vector<SimDmigEvent> ev = mgr.dmig.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().event, static_cast<int>(kNoSpaceEvent));
    ASSERT_GE(ev.back().data.size(), 8u);
    uint64_t inode = 0;
    for (int b = 0; b < 8; b++)
        inode = inode << 8 | ev.back().data[static_cast<size_t>(b)];
    EXPECT_EQ(inode, R);
    EXPECT_EQ(zrAcqWriteLock(&root->zr_rwlock, 0), ZR_OK);
    zrRelLock(&root->zr_rwlock);
    mi.mi_attr.fs_eventset = 0;
}

// The manager may open the new file for its creator: the node takes that
// open over (no open request follows, the close gives it back); when the
// create fails after all, the manager's open is closed.
TEST_F(NsSide, OpenMadeWithTheNewFileIsTakenOverOrClosed)
{
    auto opened = [](std::vector<uint8_t> &r) { r[kCreateReplyFlags] |= 0x80; };
    ns().EditNext(VOP_CREATE_V6, opened);
    zrnode_t *z = nullptr;
    ASSERT_EQ(create(root, "newbie", VOP_FILETYPE_REG, 0x20, 0644, &z), ZR_OK);
    uint32_t f2 = at::flags2(z);
    EXPECT_EQ(f2 & (ZR_FSM_OPEN | ZR_WRITE_OPEN | ZR_OPEN_USED), ZR_FSM_OPEN | ZR_WRITE_OPEN | ZR_OPEN_USED);
    EXPECT_EQ(f2 & ZR_ATTRS_STALE, 0u);
    EXPECT_TRUE(dirty_listed(z));
    size_t opens = sent(VOP_OPEN).size(), closes = sent(VOP_CLOSE).size();
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens);
    no_deferral(true);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    ASSERT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(uint64_t{be(last(VOP_CLOSE), 24, 4)} << 32 | be(last(VOP_CLOSE), 28, 4), z->zr_cookie);
    EXPECT_EQ(close_modes().back(), 1u);
    MdRelOsNode(z);

    // A reply without a file type fails the create: the entry is removed
    // and the open the manager made is closed by cookie.
    ns().EditNext(VOP_CREATE_V6, [&](std::vector<uint8_t> &r) {
        opened(r);
        r[kCreateReplyFlags + 4 + 8 * 5] = 0;      // the attributes' file type
    });
    size_t removes = sent(VOP_REMOVE).size();
    closes = sent(VOP_CLOSE).size();
    EXPECT_EQ(create(root, "typeless"), ZR_EGENERIC);
    EXPECT_EQ(sent(VOP_REMOVE).size(), removes + 1);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(cookie_of(R, "typeless"), 0u);
}

// At most one warning per file system when a file that used reserved
// space closes with as many extents as the mount's threshold.
TEST_F(NsSide, FragmentationWarningFollowsTheThreshold)
{
    const char *evt = "KX_EVT_SYS_RES_WARN";
    struct Case {
        const char *what;
        uint32_t threshold;
        uint64_t extents;
        bool reserved;
        bool warns;
    } cases[] = {
        {"at the threshold", 4, 4, true, true},
        {"below it", 4, 3, true, false},
        {"without reserved space", 4, 9, false, false},
        {"threshold 1 is off", 1, 9, true, false},
        {"threshold 0 is off", 0, 9, true, false},
        {"kilo-extents: 4096", 0x8004, 4096, true, true},
        {"kilo-extents: 4095", 0x8004, 4095, true, false},
    };
    zrnode_t *z = file("frag");
    no_deferral(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearFsRasSent(fc->fc_fsname, evt);
        mi.mi_attr.extent_threshold = c.threshold;
        ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
        at::under(z, [&] {
            z->zr_extree.r_count = c.extents;
            return c.reserved ? z->zr_flags2 |= kResvdUsed : z->zr_flags2 &= ~kResvdUsed;
        });
        ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
        at::under(z, [&] { return z->zr_extree.r_count = 0; });
        EXPECT_EQ(FsRasSent(fc->fc_fsname, evt), c.warns ? 1 : 0);
    }
    ClearFsRasSent(fc->fc_fsname, evt);
    put(z);
}

// A deferred close of a file modified under a write open queues it for the
// continuous-modification notice; a later close at the manager takes it
// off the queue and tells the manager with close mode 0x800.
TEST_F(NsSide, ModifiedFileQueuedAtDeferredCloseAndFlaggedAtTheRealClose)
{
    linuxif_spinlock_init(&mi.mi_cm_spinlock);
    ZrBcastInit(&mi.mi_cm_bcastlock);
    InitHdr(&mi.mi_cm_nodes);
    mi.mi_cm_threadstate = 1;       // the push thread is there (not run here)
    zrnode_t *z = file("cm");
    no_deferral(false);
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    at::set(z, 0, ZR_CONTENT_MOD);
    size_t closes = sent(VOP_CLOSE).size();
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes);
    EXPECT_TRUE(z->zr_flags3 & ZR3_CM_QUEUED);
    EXPECT_EQ(mi.mi_cm_nodes.h_first != nullptr ? mi.mi_cm_nodes.h_first->n_data : nullptr, z);
    // Opened and closed again with no room to defer: the real close.
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    no_deferral(true);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    ASSERT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(close_modes().back(), 0x801u);
    EXPECT_FALSE(z->zr_flags3 & ZR3_CM_QUEUED);
    EXPECT_EQ(mi.mi_cm_nodes.h_first, nullptr);
    EXPECT_EQ(at::flags2(z) & ZR_CONTENT_MOD, 0u);
    // A read open closes with the plain read mode.
    ASSERT_EQ(open_zrp(z, READ_ACCESS, &cred), ZR_OK);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    EXPECT_EQ(close_modes().back(), 2u);
    mi.mi_cm_threadstate = 0;
    put(z);
}

// The real-time rate a file holds goes back at its last close: to the
// manager when connected; never for the root; logged when neither the
// manager nor a daemon can take it.
TEST_F(NsSide, RealTimeRateGoesBackAtTheLastClose)
{
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};
    linuxif_spinlock_init(&part.pi_spinlock);
    ZrBcastInit(&part.pi_req);
    ZrBcastInit(&part.pi_rtiorecon);
    InitHdr(&part.pi_iolist);
    part.pi_mi = &mi;
    snprintf(part.pi_partname, sizeof part.pi_partname, "sg0");
    mi.mi_ptab = ptab;
    mi.mi_npgroups = 1;
    mi.mi_rtreqretry = 10;
    mi.mi_rtreqtimeout = 500000;
    std::vector<SimRtioGroup> groups(1);
    groups[0].limit = 100;
    mgr.rtio.SetGroups(groups);
    RtioReqH_t r{};
    r.h_rtios = 8;
    r.h_flags = RTIO_FLAG_ACQUIRE;
    ASSERT_EQ(RtFsdDispatch(&mi, &part, RtioReqEvt, ZR_OK, &r), ZR_OK);
    auto held = [&] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&part.pi_spinlock, &fl);
        int32_t n = part.pi_rtiolocal;
        linuxif_spinunlock_irqrestore(&part.pi_spinlock, fl);
        return n;
    };
    auto requests = [&] {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h{};
            n += m.code == kRtCode && zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) == ZRFSMSG_OK &&
                 !(h.flags & ZRFSMSG_FLAG_REPLY);
        }
        return n;
    };
    ASSERT_EQ(held(), 8);
    auto give_rate = [](zrnode_t *n, int32_t rate, int32_t sg = 0) {
        at::under(n, [&] {
            n->zr_rtio = rate;
            n->zr_rtiosg = sg;
            return n->zr_flags |= ZR_REALTIME;
        });
    };
    no_deferral(true);
    zrnode_t *z = file("rt");

    // Connected: the file's rate goes back to the manager.
    size_t sent_before = requests();
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    give_rate(z, 3);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    EXPECT_EQ(requests(), sent_before + 1);
    EXPECT_EQ(held(), 5);
    EXPECT_EQ(z->zr_rtio, 0);
    EXPECT_EQ(at::flags(z) & ZR_REALTIME, 0u);

    // The root keeps what the mount holds.
    ASSERT_EQ(open_zrp(root, READ_ACCESS, &cred), ZR_OK);
    give_rate(root, 2);
    ASSERT_EQ(close_zrp(root, &cred, 0), ZR_OK);
    EXPECT_EQ(requests(), sent_before + 1);
    EXPECT_EQ(held(), 5);
    EXPECT_EQ(root->zr_rtio, 0);

    // Refused (a group the mount lacks) and no daemon to retry later:
    // logged, and the file's state is cleared all the same.
    kt::clear_log();
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    give_rate(z, 4, 7);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_dmonq.q_SpinLock, &fl);
    int32_t dmons = mi.mi_dmonq.q_ndmons;
    mi.mi_dmonq.q_ndmons = 0;
    linuxif_spinunlock_irqrestore(&mi.mi_dmonq.q_SpinLock, fl);
    ZrError_t err = close_zrp(z, &cred, 0);
    linuxif_spinlock_irqsave(&mi.mi_dmonq.q_SpinLock, &fl);
    mi.mi_dmonq.q_ndmons = dmons;
    linuxif_spinunlock_irqrestore(&mi.mi_dmonq.q_SpinLock, fl);
    EXPECT_EQ(err, ZR_OK);
    EXPECT_EQ(kt::count_log("No daemons available to release RealTime IO for file"), 1);
    EXPECT_EQ(at::flags(z) & ZR_REALTIME, 0u);
    EXPECT_EQ(mi.mi_rtioclear, 0);
    EXPECT_EQ(z->zr_rtio, 0);
    EXPECT_EQ(held(), 5);
    put(z);
    RtioTerminate(&mi);
    mi.mi_ptab = nullptr;
    mi.mi_npgroups = 0;
}

} // namespace
