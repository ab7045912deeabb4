// A mount's periodic work under an injected clock: the statistics refresh
// and its three-second throttle against the stand-in manager, the work each
// sync-timer tick queues, and when a silent manager is checked for failover.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrquota.h"
#include "sim/sim_namespace.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace {

// The answer the manager serves in the statfs tests until one of them changes it. The expectations
// there repeat these numbers, so a change here has to be carried over: total_blocks 1 << 20 must
// come back as f_blocks, and the low half of fstat_epoch, 0x55667788, as f_fsid[0].
VfsFsStatV3RD_t stat_answer()
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.flags = 0x80;
    s.partgroups = 1;
    s.fsblocksize = 4096;
    s.mbufsize = 65536;
    s.nodes_configured = 1000;
    s.nodes_free = 900;
    s.total_blocks = 1u << 20;
    s.blocks_free = 1u << 19;
    s.fstat_epoch = 0x1122334455667788ull;
    s.last_lsn_synced = 50;
    return s;
}

// Runs a complete mount against the manager. SetUp prepares the answers but does not mount; a test
// calls MountIt itself and then asserts mi, because a failed ASSERT inside MountIt returns from
// that function alone and leaves mi null.
class MountTimers : public mt::MountHost {
protected:
    linuxif_super_block *sb = nullptr;
    MountInfo_t *mi = nullptr;

    void SetUp() override
    {
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat = stat_answer();
            fx.kclient.groups = {tk::group("sg0", 1)};
        });
    }

    void MountIt()
    {
        // A request period long enough to hold on a loaded machine.
        args.ma_timeout = pt::kLoadedReplyTimeout;
        // The mount runs under a clock that moves by itself, and the switch to manual comes after
        // it. From then on time stands still until a test advances it, which makes the
        // three-second windows exact.
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        ASSERT_EQ(linuxif_mount(&zrfs_fs_type, 7, 0, &args, &sb), 0);
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(sb));
    }

    void TearDown() override
    {
        // sb stays null when the mount failed, and then there is nothing to unmount. The unmount
        // gets the automatic clock, since nobody would advance a manual one while it runs.
        if (sb != nullptr) {
            linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
            EXPECT_EQ(linuxif_umount(sb), 0);
        }
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        mt::MountHost::TearDown();
    }

    // Decodes the messages the manager has recorded and counts the statistics requests among them.
    // The count includes the mount's own requests, so callers compare it with an earlier value.
    int StatRequests()
    {
        int n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) == ZRFSMSG_OK && h.msgclass == MSGCLASS_FSM &&
                h.type == FSM_MSGTYPE_STATFS && h.subtype == FSSTAT_SUBTYPE_V4)
                n++;
        }
        return n;
    }
};

TEST_F(MountTimers, StatfsRefreshesAtMostOnceInThreeSecondsUnlessForced)
{
    MountIt();
    ASSERT_NE(mi, nullptr);
    int base = StatRequests();
    struct Step {
        uint64_t advance_us;
        int force;
        int sent;   // requests sent by this step
    };
    // On the manual clock the steps fall at 0 s (sent), 1 s (held back), 1 s (forced), 3 s (held
    // back) and 4 s (sent). The forced request restarts the window, so at 3 s just two seconds
    // have passed, and at 4 s an age of exactly three seconds is enough.
    const Step steps[] = {
        {0, 0, 1},          // first refresh since the mount's
        {1000000, 0, 0},    // one second later: within the window
        {0, 1, 1},          // forced
        {2000000, 0, 0},    // two seconds after the forced one
        {1000000, 0, 1},    // three seconds after it
    };
    int expect = base;
    for (const Step &s : steps) {
        linuxif_test_clock_advance(s.advance_us);
        EXPECT_EQ(ZrStatVfs(mi, s.force), ZR_OK);
        expect += s.sent;
        EXPECT_EQ(StatRequests(), expect) << "advance " << s.advance_us << " force " << s.force;
    }

    linuxif_kstatfs st;
    linuxif_test_clock_advance(3000000);
    ASSERT_EQ(zrfs_statvfs(sb, &st), 0);
    EXPECT_EQ(st.f_type, 0xbeefdead);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_blocks, 1u << 20);
    EXPECT_EQ(st.f_bfree, 1u << 19);
    EXPECT_EQ(st.f_bavail, 1u << 19);
    EXPECT_EQ(st.f_files, 1000u);
    EXPECT_EQ(st.f_ffree, 900u);
    EXPECT_EQ(static_cast<uint32_t>(st.f_fsid[0]), 0x55667788u);
    EXPECT_EQ(static_cast<uint32_t>(st.f_fsid[1]), 0x11223344u);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_frsize, 0);
}

TEST_F(MountTimers, StatfsTakesTheAnswerWithItsEdgeCases)
{
    MountIt();
    ASSERT_NE(mi, nullptr);
    ASSERT_NE(mt::mi_flags(mi) & MI_QUOTAS, 0u);

    // Huge file system: half the blocks, twice the block size. A lower
    // synced log position never lowers the mount's; quotas switched off.
    mi->mi_attr.last_lsn_synced = 80;
    Manager([](SimAdminFixtures &fx) {
        // This total exceeds the signed 64-bit range. It is reported halved, as 2^62 + 5 blocks of
        // 8192 bytes instead of 4096, and the free count is halved with it, 2^62 to 2^61, because
        // both are counted in the same block size.
        fx.kclient.stat.total_blocks = (1ull << 63) + 10;
        fx.kclient.stat.blocks_free = 1ull << 62;
        fx.kclient.stat.flags = 0x100 | 0x1;
        fx.kclient.stat.last_lsn_synced = 70;
    });
    linuxif_test_clock_advance(3000000);
    linuxif_kstatfs st;
    ASSERT_EQ(zrfs_statvfs(sb, &st), 0);
    EXPECT_EQ(st.f_blocks, ((1ull << 63) + 10) >> 1);
    EXPECT_EQ(st.f_bsize, 8192);
    EXPECT_EQ(st.f_bfree, 1ull << 61);
    EXPECT_EQ(mi->mi_attr.last_lsn_synced, 80u);
    EXPECT_EQ(mt::mi_flags(mi) & MI_QUOTAS, 0u);
    EXPECT_NE(mi->mi_stat_flags & MI_STAT_CLUSTER_BRL, 0u);
    EXPECT_NE(mi->mi_stat_flags & MI_STAT_SUOPS, 0u);

    Manager([](SimAdminFixtures &fx) { fx.kclient.stat.last_lsn_synced = 90; });
    EXPECT_EQ(ZrStatVfs(mi, 1), ZR_OK);
    EXPECT_EQ(mi->mi_attr.last_lsn_synced, 90u);

    // A refused request changes nothing and returns its error; the
    // statfs entry then returns a zeroed record.
    Manager([](SimAdminFixtures &fx) {
        fx.kclient.fail[SimKcKey(MSGCLASS_FSM, FSM_MSGTYPE_STATFS, FSSTAT_SUBTYPE_V4)] = 5;
        fx.kclient.stat.blocks_free = 7;
    });
    linuxif_test_clock_advance(3000000);
    linuxif_kstatfs bad;
    // Filled with ones, so that the zeros read back prove the failing entry wrote the record.
    memset(&bad, 0xff, sizeof bad);
    EXPECT_LT(zrfs_statvfs(sb, &bad), 0);
    EXPECT_EQ(bad.f_type, 0);
    EXPECT_EQ(bad.f_blocks, 0u);
    // The cached value is the manager's own 2^62 from the first part; the halving seen in f_bfree
    // was applied to the returned record, not to the cache.
    EXPECT_EQ(mi->mi_attr.blocks_free, 1ull << 62);
    EXPECT_EQ(mt::mi_flags(mi) & MI_STATFS_BUSY, 0u);
}

TEST_F(MountTimers, RemountIsRefusedWithTheAccessControlsFlags)
{
    MountIt();
    ASSERT_NE(mi, nullptr);
    struct Case {
        uint64_t mask;
        int flags;
    };
    // A control absent from the mask adds a flag: 0 gives 0x2 | 0x8, and having both MI_CCTL_SUID
    // and MI_CCTL_EXEC takes these away. MI_CCTL_RDONLY works the other way round and adds 0x1
    // when present. MI_CCTL_ANY suppresses the flags, even next to MI_CCTL_RDONLY.
    const Case cases[] = {
        {MI_CCTL_ANY | MI_CCTL_RDONLY, 0},
        {0, 0x2 | 0x8},
        {MI_CCTL_RDONLY, 0x1 | 0x2 | 0x8},
        {MI_CCTL_RDONLY | MI_CCTL_SUID | MI_CCTL_EXEC, 0x1},
    };
    uint64_t saved = mi->mi_cctl_masks;
    for (const Case &c : cases) {
        mi->mi_cctl_masks = c.mask;
        int flags = 0x400;
        EXPECT_EQ(zrfs_remount(sb, &flags, nullptr), VopErrtoLinux(ZR_ENOTSUPP)) << c.mask;
        EXPECT_EQ(flags, 0x400 | c.flags) << c.mask;
    }
    mi->mi_cctl_masks = saved;
}

// A record of our own whose main queue has no thread: what a tick queues
// stays on it to be read.
class TickWork : public mt::MountHost {
protected:
    MountInfo_t mi{};
    FsmConnection_t fc{};

    void SetUp() override
    {
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&fc.fc_spinlock);
        snprintf(fc.fc_fsname, sizeof fc.fc_fsname, "qvfs1");
        in46addr_t addr;
        uint16_t port = 0;
        // The connection gets the endpoint the port mapper gives for qvfs1, so an endpoint check
        // confirms it until a test changes fc_remoteport.
        ASSERT_EQ(GetFsmAddr(GetPmcon(), &addr, &port, "qvfs1"), ZR_OK);
        fc.fc_remoteaddress = addr;
        fc.fc_remoteport = port;
        fc.fc_flags = FC_CONNECTED | FC_SOCK_ALIVE;
        mi.mi_fsmcon = &fc;
        mi.mi_nrtiotokenhold = 60;
        InitDmonQueue(&mi.mi_dmonq, "ticktest");
        mi.mi_dmonq.q_ndmons = 1;
        InitNode(&mi.mi_link, &mi);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // ZrSchedEvents queues nothing for a record that is not on this list, so the expected work
        // depends on this step.
        AppendNode(&FsList.fi_mi, &mi.mi_link);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }

    void TearDown() override
    {
        (void)Queued();
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        RemoveNode(&FsList.fi_mi, &mi.mi_link);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        mt::MountHost::TearDown();
    }

    // The queued work, in order, taken off the queue.
    std::vector<std::string> Queued()
    {
        std::vector<std::string> v;
        while (!EmptyList(&mi.mi_dmonq.q_PendingReq)) {
            dmonReq_t *r = static_cast<dmonReq_t *>(RemoveFirstNode(&mi.mi_dmonq.q_PendingReq));
            dmonfunc_t f = r->r_funcptr;
            // The work is recognised by its function pointer. A function not named here becomes
            // "?", which matches no expected list, so a new kind of periodic work fails the test
            // until it is added.
            std::string name = f == reinterpret_cast<dmonfunc_t>(PurgeZrnodePrep)        ? "purge"
                               : f == reinterpret_cast<dmonfunc_t>(ZrStatVfs)            ? "statfs"
                               : f == reinterpret_cast<dmonfunc_t>(mi_dirgarbclean)      ? "dirclean"
                               : f == reinterpret_cast<dmonfunc_t>(RtTokenCheck)         ? "token"
                               : f == reinterpret_cast<dmonfunc_t>(ZrFastFailOverDetect) ? "failover-check"
                               : f == reinterpret_cast<dmonfunc_t>(ZrFailOver)           ? "failover"
                                                                                         : "?";
            EXPECT_EQ(r->r_arg1, &mi);
            if (name == "purge") {
                EXPECT_EQ(r->r_arg2, reinterpret_cast<void *>(uintptr_t{2}));
            }
            if (name == "statfs") {
                // The second argument is the force flag of ZrStatVfs, so null leaves the periodic
                // refresh subject to the three-second throttle.
                EXPECT_EQ(r->r_arg2, nullptr);
            }
            v.push_back(name);
            zrZoneFree(r, sizeof(dmonReq_t), dmonZone);
        }
        // The requests were unlinked directly, so the depth has to be brought back in line with
        // the empty list by hand.
        mi.mi_dmonq.q_depth = 0;
        return v;
    }
};

TEST_F(TickWork, EachTickQueuesItsShare)
{
    using V = std::vector<std::string>;
    struct Case {
        uint32_t hold;
        uint32_t tick;
        V work;
    };
    // In these rows purge and dirclean fall on multiples of three, statfs on ticks that leave a
    // remainder of one, and failover-check on even ticks. The token check depends on the hold
    // time: with 60 it comes at ticks 0 and 12, with 5 at both ticks tried. The order within a row
    // is checked too.
    const Case cases[] = {
        {60, 0, {"purge", "dirclean", "token", "failover-check"}},
        {60, 1, {"statfs"}},
        {60, 2, {"failover-check"}},
        {60, 3, {"purge", "dirclean"}},
        {60, 4, {"statfs", "failover-check"}},
        {60, 12, {"purge", "dirclean", "token", "failover-check"}},
        {5, 7, {"statfs", "token"}},
        {5, 5, {"token"}},
    };
    for (const Case &c : cases) {
        mi.mi_nrtiotokenhold = c.hold;
        ZrSchedEvents(&mi, c.tick);
        EXPECT_EQ(Queued(), c.work) << "hold " << c.hold << " tick " << c.tick;
    }

    // A connection shutting down, or a record not on the mount list: nothing.
    fc.fc_flags |= FC_ZRFS_SHUTDOWN;
    ZrSchedEvents(&mi, 0);
    EXPECT_EQ(Queued(), V{});
    fc.fc_flags &= ~FC_ZRFS_SHUTDOWN;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    ZrSchedEvents(&mi, 0);
    EXPECT_EQ(Queued(), V{});
    // Linked again because TearDown removes the record from the list once more.
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
}

TEST_F(TickWork, SilentManagerIsCheckedAfterThreeSecondsAndAtMostEverySix)
{
    using V = std::vector<std::string>;
    uint32_t now = linuxif_get_seconds();
    fc.fc_lastfsshb = now;
    mi.mi_mnt_opt |= MI_OPT_FAST_FAILOVER;

    struct Step {
        uint32_t advance_s;
        V work;
        uint32_t next;   // fc_nextFailover after the step, from the start
    };
    // The heartbeat stays at +0. At +2 it is too young; at +3 it is old enough, and the next check
    // moves to 3 + 6 = 9. At +6 that time has not come, at +9 it has, and the limit becomes 15.
    // Both limits count as reached when met exactly.
    const Step steps[] = {
        {2, {}, 0},              // heartbeat two seconds old
        {1, {"failover"}, 9},    // three seconds: checked, next no earlier than +6
        {3, {}, 9},              // within the six seconds
        {3, {"failover"}, 15},
    };
    uint32_t t = 0;
    for (const Step &s : steps) {
        t += s.advance_s;
        linuxif_test_clock_advance(uint64_t{s.advance_s} * 1000000);
        ZrFastFailOverDetect(&mi);
        EXPECT_EQ(Queued(), s.work) << "at +" << t;
        EXPECT_EQ(fc.fc_nextFailover, s.next == 0 ? 0 : now + s.next) << "at +" << t;
    }

    // Without fast detection: only an endpoint the port mapper no longer
    // confirms leads to the failover.
    mi.mi_mnt_opt &= ~MI_OPT_FAST_FAILOVER;
    // Six seconds bring the clock from +9 to +15, the earliest time the last step allowed, so the
    // empty result comes from the endpoint being confirmed and not from the limit.
    linuxif_test_clock_advance(6000000);
    ZrFastFailOverDetect(&mi);
    EXPECT_EQ(Queued(), V{});
    fc.fc_remoteport++;
    linuxif_test_clock_advance(6000000);
    ZrFastFailOverDetect(&mi);
    EXPECT_EQ(Queued(), V{"failover"});

    // A reconnect under way, or a connection not connected: no check.
    for (uint64_t f : {FC_CONNECTED | FC_SOCK_ALIVE | FC_RECON_ACTIVE, FC_SOCK_ALIVE}) {
        // The port is still the wrong one and the six seconds have passed, so a check that ran
        // would queue a failover. An unchanged fc_nextFailover shows that the detector returned
        // before scheduling.
        fc.fc_flags = f;
        linuxif_test_clock_advance(6000000);
        uint32_t before = fc.fc_nextFailover;
        ZrFastFailOverDetect(&mi);
        EXPECT_EQ(Queued(), V{});
        EXPECT_EQ(fc.fc_nextFailover, before);
    }
}

} // namespace

namespace {

// The chime of a real-time group: armed once, ringing every second until
// stopped, never armed again after a stop.
TEST(RtioChime, RingsEverySecondUntilStopped)
{
    kt::reset_layer();
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    PartInfo_t pi{};
    linuxif_spinlock_init(&pi.pi_spinlock);
    // Reads flag and expiry under one hold of the lock, so the two belong together. It takes
    // pi_spinlock itself and must not be called with that lock held.
    auto status = [&] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pi.pi_spinlock, &fl);
        uint16_t s = pi.pi_status;
        uint64_t expires = pi.pilinux_rtiotimer.t_expires;
        linuxif_spinunlock_irqrestore(&pi.pi_spinlock, fl);
        return std::make_pair(s, expires);
    };

    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pi.pi_spinlock, &fl);
    // Entered with the spinlock held and the saved interrupt state passed along. StartRtioChime
    // releases the lock itself, which is why status can take it right afterwards.
    EXPECT_EQ(StartRtioChime(&pi, fl), ZR_OK);
    auto [s0, first] = status();
    EXPECT_NE(s0 & PI_RTIO_CHIME, 0u);
    // A second start while armed changes nothing.
    linuxif_spinlock_irqsave(&pi.pi_spinlock, &fl);
    EXPECT_EQ(StartRtioChime(&pi, fl), ZR_OK);
    EXPECT_EQ(status().second, first);

    for (int tick = 1; tick <= 3; tick++) {
        linuxif_test_clock_advance(1000000);
        uint64_t want = first + static_cast<uint64_t>(tick) * 1000000;
        // The new expiry is waited for, since the ring need not be finished when the advance
        // returns. It is counted from the first expiry, so the period may not drift.
        ASSERT_TRUE(wait_until([&] { return status().second == want; }, kWaitBound, "the chime re-armed"));
        EXPECT_NE(status().first & PI_RTIO_CHIME, 0u);
    }

    linuxif_spinlock_irqsave(&pi.pi_spinlock, &fl);
    // Unlike StartRtioChime, this leaves the lock held, and the caller releases it.
    StopRtioChime(&pi);
    linuxif_spinunlock_irqrestore(&pi.pi_spinlock, fl);
    EXPECT_EQ(status().first & PI_RTIO_CHIME, 0u);
    EXPECT_EQ(pi.pilinux_rtiotimer.t_pending, 0);
    linuxif_test_clock_advance(3000000);
    EXPECT_EQ(status().first & PI_RTIO_CHIME, 0u);
    EXPECT_EQ(pi.pilinux_rtiotimer.t_pending, 0);
    linuxif_test_reset();
}

} // namespace
