// The mount sequence against the stand-in port mapper and manager: a
// diskless mount connects, builds its stripe groups, takes the answer's
// flags and lists itself, in the manager's order; a mount failing at each
// step leaves no allocation, thread, socket or list entry behind.
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrdmon.h"
#include "client/net/fsmcom.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_dputter.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/unmount.h"
#include "sim/sim_namespace.h"
#include "client/vfs/zrdisk.h"
#include "tests/client/label_maker.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace {

using mt::live_allocations;

VfsFsStatV3RD_t fs_stat(uint16_t groups)
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.flags = 0x80 | 0x100 | 0x200;
    s.fsuuid[0] = 0xAB;
    s.partgroups = groups;
    s.fsblocksize = 4096;
    s.extent_threshold = 7;
    s.mbufsize = 65536;
    s.fs_eventset = 0x55;
    s.nodes_configured = 1000;
    s.nodes_free = 900;
    s.total_blocks = 1u << 20;
    s.blocks_free = 1u << 19;
    s.modmeta_epoch = 0x77;
    return s;
}

bool listed(MountInfo_t *mi)
{
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next)
        if (l->n_data == mi)
            return true;
    return false;
}

class MountSeq : public mt::MountHost {
public:
    using mt::MountHost::args;
    using mt::MountHost::Manager;
    using pt::PmFixture::pm;
    using mt::MountHost::mgr;

protected:
    void SetUp() override
    {
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat = fs_stat(2);
            fx.kclient.groups = {tk::group("sg0", 1), tk::group("sg1", 1)};
        });
    }

    linuxif_super_block *sb = nullptr;

    // mount(2) of qvfs1 through the layer; a failed mount leaves nothing.
    int Mount(MountInfo_t **mi)
    {
        // Faster than real time: the failure exit's pauses pass quickly;
        // requests get a long enough period to hold on a loaded machine.
        args.ma_timeout = pt::kLoadedReplyTimeout;
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        int rc = linuxif_mount(&zrfs_fs_type, 7, 0, &args, &sb);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        *mi = rc == 0 ? static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(sb)) : nullptr;
        return rc;
    }

    // umount(2): the forced unmount of the layer's release.
    void Teardown(MountInfo_t *)
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        EXPECT_EQ(linuxif_umount(sb), 0);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        sb = nullptr;
    }

    std::vector<std::array<int, 3>> Requests()
    {
        std::vector<std::array<int, 3>> v;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            EXPECT_EQ(zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h), ZRFSMSG_OK);
            v.push_back({h.msgclass, h.type, h.subtype});
        }
        return v;
    }
};

TEST_F(MountSeq, DisklessMountConnectsInOrderAndLists)
{
    int64_t base = live_allocations();
    MountInfo_t *mi = nullptr;
    ASSERT_EQ(Mount(&mi), 0);
    ASSERT_NE(mi, nullptr);
    FsmConnection_t *fc = mi->mi_fsmcon;

    EXPECT_TRUE(listed(mi));
    uint64_t f = pt::fc_flags(fc);
    EXPECT_NE(f & FC_CONNECTED, 0u);
    EXPECT_EQ(f & (FC_MOUNTING | FC_TEARDOWN), 0u);
    EXPECT_NE(f & FC_HARD, 0u);     // hard by the defaults, restored after the mount-time mode
    EXPECT_EQ(f & FC_SOFT, 0u);
    EXPECT_EQ(mi->mi_cctl_masks, MI_CCTL_ANY);
    EXPECT_EQ(mi->mi_fsuuid[0], 0xAB);
    EXPECT_EQ(mi->mi_attr.modmeta_epoch, 0x77u);
    EXPECT_EQ(mi->mi_attr.nodes_free, 900u);
    EXPECT_EQ(mi->mi_attr.blocks_free, 1u << 19);
    EXPECT_EQ(mi->mi_npgroups, 2u);
    ASSERT_NE(mi->mi_ptab, nullptr);
    EXPECT_NE(mi->mi_ptab[0], nullptr);
    EXPECT_NE(mi->mi_ptab[1], nullptr);
    EXPECT_EQ(mi->mi_sectorsize, 512u);
    EXPECT_EQ(mi->mi_disks, nullptr);
    EXPECT_EQ(mi->mi_machdep.milinux_max_dev, 0x2000000u);     // multipath by default
    EXPECT_NE(mt::mi_flags(mi) & MI_QUOTAS, 0u);
    EXPECT_NE(mi->mi_stat_flags & MI_STAT_CLUSTER_BRL, 0u);
    EXPECT_NE(mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN, 0u);
    EXPECT_EQ(mi->mi_stat_flags & MI_STAT_SUOPS, 0u);     // cleared: the answer lacks 0x1
    EXPECT_NE(mi->mi_buff_cache, nullptr);

    // The handshake, the connected statistics, and the options last.
    std::vector<std::array<int, 3>> got = Requests();
    auto at = [&](int type, int subtype) {
        for (size_t i = 0; i < got.size(); i++)
            if (got[i][0] == MSGCLASS_FSM && got[i][1] == type && (subtype < 0 || got[i][2] == subtype))
                return static_cast<int>(i);
        return -1;
    };
    int connect = at(FSM_MSGTYPE_CONNECT_V3, -1);
    int stat = at(FSM_MSGTYPE_STATFS, FSSTAT_SUBTYPE_V4);
    ASSERT_GE(connect, 0);
    EXPECT_LT(connect, at(FSM_MSGTYPE_VOP, VOP_CAPNEGOTIATE));
    EXPECT_LT(at(FSM_MSGTYPE_VOP, VOP_CLIENTID), stat);
    EXPECT_GE(stat, 0);
    EXPECT_EQ(got.back()[1], FSM_MSGTYPE_MOUNTUPDATE);
    // The root's attributes before the options.
    int root = at(FSM_MSGTYPE_VOP, VOP_GETATTR);
    EXPECT_GT(root, stat);
    EXPECT_LT(root, static_cast<int>(got.size()) - 1);

    // The root: held by the mount, its inode the super block's root entry
    // and held once more; the sequence's end marked.
    ASSERT_NE(mi->mi_rootzrp, nullptr);
    EXPECT_EQ(mi->mi_rootzrp->zr_cookie, SimNamespace::kRoot);
    ASSERT_NE(linuxif_get_s_root(sb), nullptr);
    EXPECT_EQ(linuxif_dentry_inode(linuxif_get_s_root(sb)), mi->mi_rootzrp->zr_ip);
    EXPECT_EQ(linuxif_get_i_count(mi->mi_rootzrp->zr_ip), 2);
    EXPECT_NE(mi->mi_mnt_opt & MI_OPT_SB_READY, 0u);
    EXPECT_NE(mt::mi_flags(mi) & MI_SYNCTIMER, 0u);
    EXPECT_TRUE(wait_until([&] { return (pt::fc_flags(fc) & FC_DPUTTER_RUNNING) != 0; }, kWaitBound,
                           "the deferred-release daemon"));
    EXPECT_EQ(linuxif_get_s_dev(sb), 7u);
    EXPECT_EQ(mi->mi_devnum, 7u);
    EXPECT_GT(zrfs_mount_change_time.mct_sec, 0);

    // The unmount disconnects last and leaves nothing.
    size_t before = got.size();
    zrfs_mount_change_time = {0, 0};
    Teardown(mi);
    got = Requests();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back()[1], FSM_MSGTYPE_DISCONNECT);
    EXPECT_GT(zrfs_mount_change_time.mct_sec, 0);
    EXPECT_TRUE(EmptyList(&FsList.fi_mi));
    ExpectNothingLeft(0, base);
}

// After the manager accepted the mount, a root that cannot be loaded or
// handed to the layer unwinds through the unmount: nothing stays.
TEST_F(MountSeq, RootFailuresUnwindEverything)
{
    struct Case {
        const char *what;
        int err;
        void (*arrange)(MountSeq &);
    };
    const Case cases[] = {
        {"root attributes", VopErrtoLinux(ZR_EIO),
         [](MountSeq &t) { t.mgr.Namespace().FailNext(VOP_GETATTR, 1, ZR_EIO, 1); }},
        {"root entry", VopErrtoLinux(ZR_ENOMEM), [](MountSeq &) { linuxif_test_fault_arm(LINUXIF_FAULT_DALLOC, 0, 1); }},
        {"root hold", VopErrtoLinux(ZR_ENOMEM), [](MountSeq &) { linuxif_test_fault_arm(LINUXIF_FAULT_IGRAB, 0, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t base = live_allocations();
        int32_t idle0 = mt::idle_threads();
        long socks = linuxif_test_sock_live();
        c.arrange(*this);
        kt::clear_log();
        MountInfo_t *mi = nullptr;
        EXPECT_EQ(Mount(&mi), c.err);
        EXPECT_EQ(mi, nullptr);
        linuxif_test_fault_arm(LINUXIF_FAULT_DALLOC, 0, 0);
        linuxif_test_fault_arm(LINUXIF_FAULT_IGRAB, 0, 0);
        EXPECT_TRUE(EmptyList(&FsList.fi_mi));
        ExpectNothingLeft(idle0, base);
        EXPECT_TRUE(wait_until([&] { return linuxif_test_sock_live() == socks; }, kWaitBound, "sockets closed"));
    }
    EXPECT_EQ(kt::count_log("Can not hold root dentry"), 1);
}

// A file system in use refuses an unmount that is not forced and stays
// usable; the forced unmount then goes through.
TEST_F(MountSeq, BusyRootRefusesUnforcedUnmount)
{
    int64_t base = live_allocations();
    MountInfo_t *mi = nullptr;
    ASSERT_EQ(Mount(&mi), 0);
    FsmConnection_t *fc = mi->mi_fsmcon;
    zrnode_t *root = mi->mi_rootzrp;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&root->zr_spinlock, &fl);
    root->zr_opencnt = 2;
    linuxif_spinunlock_irqrestore(&root->zr_spinlock, fl);

    uint64_t flags_before = pt::fc_flags(fc);
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    EXPECT_EQ(ZrUnmount(mi, ZRUMNT_RELEASE, 0), ZR_EBUSY);
    zrRelLock(&FsList.fi_rwlock);
    EXPECT_EQ(ZrUnmountAll(0, 0, 2), ZR_EBUSY);
    EXPECT_TRUE(listed(mi));
    EXPECT_NE(mt::mi_flags(mi) & MI_SYNCTIMER_REARM, 0u);
    uint64_t f = pt::fc_flags(fc);
    EXPECT_EQ(f & (FC_TEARDOWN | FC_ZRFS_SHUTDOWN), 0u);
    EXPECT_EQ(f & (FC_HARD | FC_SOFT | FC_CONNECTED), flags_before & (FC_HARD | FC_SOFT | FC_CONNECTED));
    // Still usable.
    EXPECT_EQ(ZrStatVfs(mi, 1), ZR_OK);

    linuxif_spinlock_irqsave(&root->zr_spinlock, &fl);
    root->zr_opencnt = 0;
    linuxif_spinunlock_irqrestore(&root->zr_spinlock, fl);
    Teardown(mi);
    EXPECT_TRUE(EmptyList(&FsList.fi_mi));
    ExpectNothingLeft(0, base);
}

// A thread that found the root before the unmount took it (a change
// notice being applied) waits on the root's lock with a reference while
// the unmount holds it: the teardown sends it away and frees the root only
// once its reference is gone. The unmount is held at its data-management
// event, where it holds the root's lock, while the waiter queues.
TEST_F(MountSeq, ARootLockWaiterLeavesBeforeTheRootIsFreed)
{
    constexpr uint64_t kEpoch = 0x1122334455667788ull;
    Manager([](SimAdminFixtures &fx) {
        fx.kclient.stat = fs_stat(2);
        fx.kclient.stat.fs_eventset |= 0x8;
        fx.kclient.stat.fstat_epoch = kEpoch;
    });
    int64_t base = live_allocations();
    // A data-management process registered before the mount, taking the
    // unmount event: the mount's own event goes out (answered) before the
    // unmount's is held.
    uint64_t fsid = 0;
    {
        auto probe = std::make_unique<MountInfo_t>();
        probe->mi_attr.fstat_epoch = kEpoch;
        fsid = dmig_mi_fsid(probe.get());
    }
    uint64_t list = 0;
    ASSERT_EQ(DmigInitFsm(fsid, &list), ZR_OK);
    dmigfs_fsm *fsm = nullptr;
    ASSERT_EQ(dmfs_find_fsm_and_lock(fsid, &fsm, 1), ZR_OK);
    fsm->dmfs_fsm_disp[DM_EVENT_UNMOUNT] = 7;
    dmfs_fsm_unlock(fsm);
    MountInfo_t *mi = nullptr;
    ASSERT_EQ(Mount(&mi), 0);
    ASSERT_EQ(dmig_mi_fsid(mi), fsid);
    ASSERT_TRUE(wait_until([&] { return mgr.dmig.EventCount() == 1; }, kWaitBound, "the mount event"));
    mgr.dmig.Script({{SimDmigAnswer::HOLD}});
    zrnode_t *root = mi->mi_rootzrp;

    // On the real clock: the held event's answer is waited for, not timed
    // out at once.
    std::atomic<int> urc{-1};
    std::thread unmounter([&] { urc = linuxif_umount(sb); });
    bool held = wait_until([&] { return mgr.dmig.Held() == 1 || urc.load() != -1; }, kWaitBound,
                           "the unmount event at the manager") && mgr.dmig.Held() == 1;
    EXPECT_TRUE(held);
    std::atomic<int> lrc{-1};
    std::thread waiter;
    if (held) {
        // As a lookup does: a reference, then the node lock.
        {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&root->zr_spinlock, &fl);
            ZrHoldZrp(root, 1, "test", __LINE__);
            linuxif_spinunlock_irqrestore(&root->zr_spinlock, fl);
        }
        waiter = std::thread([&] {
            uint32_t lm = WRITE_ACCESS;
            ZrError_t err = LockZrnode(root, &lm);
            if (err != ZR_OK)
                ZrReleZrp(root, 0, "test", __LINE__);
            lrc = err;
        });
        EXPECT_TRUE(wait_until([&] { return (zrLockState(&root->zr_rwlock) & RW_WANT) != 0; }, kWaitBound,
                               "the waiter on the root's lock"));
    }
    mgr.dmig.ReleaseAll();
    unmounter.join();
    if (waiter.joinable())
        waiter.join();
    sb = nullptr;
    EXPECT_EQ(urc.load(), 0);
    EXPECT_EQ(lrc.load(), ZR_EINTR);
    std::vector<SimDmigEvent> ev = mgr.dmig.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, DM_EVENT_MOUNT);
    EXPECT_EQ(ev[1].event, DM_EVENT_UNMOUNT);
    dmfs_destroy_fsm();
    EXPECT_TRUE(EmptyList(&FsList.fi_mi));
    ExpectNothingLeft(0, base);
}

// Two labelled files as the host's disks, one per stripe group: the mount
// opens both, reports them, and the unmount closes them.
TEST_F(MountSeq, MountWithDisksOpensAndReportsThem)
{
    char tmpl[] = "/tmp/qvmountXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    zrInitRwlock(&FsList.fi_diskrwlock);
    InitHdr(&FsList.fi_localdisks);
    FsList.fi_diskchksum = 0;
    FsList.fi_newchecksum = 1;
    constexpr uint64_t kBlocks = 1ull << 20;
    std::vector<ATGetDeviceNameRD_t> devs;
    for (int i = 0; i < 2; i++) {
        std::string name = "qvfs1_d" + std::to_string(i);
        std::string path = dir + "/" + name;
        ASSERT_EQ(qvt_make_labelled_disk(path.c_str(), 512, kBlocks, QVT_LABEL_VTOC, name.c_str()), 0);
        zrfsdsklabel_t r = {};
        r.zrdi_vhsize = 1048576;
        r.zrdi_path_state = PATH_ACTIVE;
        r.zrdi_size = kBlocks;
        r.zrdi_sectorsize = 512;
        r.zrdi_lun_id = static_cast<uint8_t>(i);
        snprintf(r.zrdi_name, sizeof r.zrdi_name, "%s", name.c_str());
        snprintf(r.zrdi_serial_number, sizeof r.zrdi_serial_number, "SN%04d", i);
        snprintf(r.zrdi_blkdevname, sizeof r.zrdi_blkdevname, "%s", path.c_str());
        pm.AddDisk(r);
        ATGetDeviceNameRD_t d = {};
        d.uniqid = 0xD15C0000u + static_cast<uint32_t>(i);
        d.sectors = kBlocks / 2;
        d.partgroup = static_cast<uint32_t>(i);
        snprintf(d.fsmname, sizeof d.fsmname, "%s", name.c_str());
        devs.push_back(d);
    }
    Manager([&](SimAdminFixtures &fx) {
        fx.devices = devs;
        fx.kclient.groups = {tk::group("sg0", 1, 10000, 1), tk::group("sg1", 1, 10000, 1)};
    });

    int64_t base = live_allocations();
    kt::clear_log();
    MountInfo_t *mi = nullptr;
    ASSERT_EQ(Mount(&mi), 0);
    ASSERT_NE(mi->mi_disks, nullptr);
    EXPECT_EQ(mi->mi_diskspending, nullptr);
    EXPECT_EQ(mi->mi_disks->mi_ndisks, 2u);
    EXPECT_EQ(kt::count_log("Filesystem qvfs1 using 2 disks (2 accessible disks total, 2 referenced by 2 partition "
                            "groups )."),
              1);
    EXPECT_EQ(kt::count_log("Mounted filesystem qvfs1 to FSM on host"), 1);
    Teardown(mi);
    EXPECT_TRUE(EmptyList(&FsList.fi_mi));
    // The host's label list stays for the next mount; the rest goes.
    FreeFsDiskList();
    ExpectNothingLeft(0, base);
    (void)system(("rm -rf " + dir).c_str());
}

TEST_F(MountSeq, UnmountAllWithoutMountsSucceeds)
{
    EXPECT_EQ(ZrUnmountAll(0, 0, 2), ZR_OK);
}

// Each step's failure: its error, nothing listed, nothing left.
TEST_F(MountSeq, FailureAtEachStepUnwindsEverything)
{
    struct Case {
        const char *what;
        ZrError_t err;
        void (*arrange)(MountSeq &);
    };
    const Case cases[] = {
        {"access denied", ZR_EACCES,
         [](MountSeq &t) {
             t.pm.Edit([](SimPortMapper::State &st) { st.cctls.clear(); });
             t.pm.AddCctl("qvfs1", MI_CCTL_NOACCESS);
         }},
        {"no access controls", ZR_ENOENT, [](MountSeq &t) { t.pm.Edit([](SimPortMapper::State &st) {
             st.cctls.clear(); }); }},
        {"ISO 8859 with data migration", ZR_EINVAL,
         [](MountSeq &t) {
             t.args.ma_iso8859 = 1;
             FsList.fi_dmig = 1;
         }},
        {"connect", ZR_EACCES,
         [](MountSeq &t) {
             t.Manager([](SimAdminFixtures &fx) {
                 fx.kclient.fail[SimKcKey(MSGCLASS_FSM, FSM_MSGTYPE_CONNECT_V3, 0)] = 5;
             });
         }},
        {"connected statistics", ZR_EGENERIC,
         [](MountSeq &t) {
             t.Manager([](SimAdminFixtures &fx) {
                 fx.kclient.fail[SimKcKey(MSGCLASS_FSM, FSM_MSGTYPE_STATFS, FSSTAT_SUBTYPE_V4)] = 5;
             });
         }},
        {"second stripe group", ZR_ENOENT,
         [](MountSeq &t) { t.Manager([](SimAdminFixtures &fx) { fx.kclient.groups.resize(1); }); }},
        {"block below the sector", ZR_EINVAL,
         [](MountSeq &t) { t.Manager([](SimAdminFixtures &fx) { fx.kclient.stat.fsblocksize = 256; }); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimAdminFixtures saved = mgr.Fixtures();
        pm.Edit([](SimPortMapper::State &st) { st.cctls.clear(); });
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        Args(0);
        c.arrange(*this);
        int64_t base = live_allocations();
        int32_t idle0 = mt::idle_threads();
        long socks = linuxif_test_sock_live();
        MountInfo_t *mi = nullptr;
        EXPECT_EQ(Mount(&mi), VopErrtoLinux(c.err));
        if (mi != nullptr)
            Teardown(mi);
        EXPECT_TRUE(EmptyList(&FsList.fi_mi));
        ExpectNothingLeft(idle0, base);
        EXPECT_TRUE(wait_until([&] { return linuxif_test_sock_live() == socks; }, kWaitBound, "sockets closed"));
        FsList.fi_dmig = 0;
        mgr.SetFixtures(saved);
    }
}

} // namespace
