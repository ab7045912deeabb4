// A mounted qvfs1 following the host's disks: a path added and announced
// with a new disk checksum is opened and put in use while mounted, and
// taken out again when it goes; an announcement of the checksum already
// fetched does nothing. The stripe-aligned volume offsets, the missing-disk
// check through the stripe groups' unit maps, and the visibility check that
// brings groups back on line.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrdiskrefresh.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/client/label_maker.h"
#include "tests/trunc/trunc_fixture.h"

namespace {

constexpr uint64_t kBlocks = 1ull << 20;

zrfsdsklabel_t path_record(const std::string &name, const std::string &dev, int lun)
{
    zrfsdsklabel_t r = {};
    r.zrdi_vhsize = 1048576;
    r.zrdi_path_state = PATH_ACTIVE;
    r.zrdi_size = kBlocks;
    r.zrdi_sectorsize = 512;
    r.zrdi_lun_id = static_cast<uint8_t>(lun);
    r.zrdi_hba_id = static_cast<uint8_t>(lun);
    snprintf(r.zrdi_name, sizeof r.zrdi_name, "%s", name.c_str());
    snprintf(r.zrdi_serial_number, sizeof r.zrdi_serial_number, "SN%s", name.c_str());
    snprintf(r.zrdi_blkdevname, sizeof r.zrdi_blkdevname, "%s", dev.c_str());
    return r;
}

// One labelled disk file reached by one path at mount time.
class DiskRefresh : public tf::Mounted {
protected:
    std::string dir, disk, second;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvrefreshXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        disk = dir + "/qvfs1_d0";
        second = dir + "/qvfs1_d0.path2";
        ASSERT_EQ(qvt_make_labelled_disk(disk.c_str(), 512, kBlocks, QVT_LABEL_VTOC, "qvfs1_d0"), 0);
        ASSERT_EQ(symlink(disk.c_str(), second.c_str()), 0);
        zrInitRwlock(&FsList.fi_diskrwlock);
        InitHdr(&FsList.fi_localdisks);
        FsList.fi_diskchksum = 0;
        FsList.fi_newchecksum = 1;
        tf::Mounted::SetUp();
    }
    void TearDown() override
    {
        tf::Mounted::TearDown();
        FreeFsDiskList();
        (void)system(("rm -rf " + dir).c_str());
    }
    void BeforeMount() override
    {
        pm.AddDisk(path_record("qvfs1_d0", disk, 0));
        ATGetDeviceNameRD_t d = {};
        d.uniqid = 0xD15C0000u;
        d.sectors = kBlocks / 2;
        d.partgroup = 0;
        snprintf(d.fsmname, sizeof d.fsmname, "qvfs1_d0");
        Manager([&](SimAdminFixtures &fx) {
            fx.devices = {d};
            fx.kclient.groups = {tk::group("sg0", 1, 10000, 1)};
        });
    }

    // Paths of the table in use.
    uint32_t Paths()
    {
        mi_disktab_t *t = GetDiskReference(mi);
        uint32_t n = (t != nullptr && t->mi_ndisks == 1) ? t->mi_di[0]->d_npaths : 0;
        if (t != nullptr)
            DropDiskReference(t);
        return n;
    }
    // The first n paths of the disk are open.
    void ExpectPathsOpen(uint32_t n)
    {
        mi_disktab_t *t = GetDiskReference(mi);
        ASSERT_NE(t, nullptr);
        for (uint32_t k = 0; k < n; k++)
            EXPECT_NE(t->mi_di[0]->d_paths[k].d_info.path_state & PATH_OPEN, 0u) << k;
        DropDiskReference(t);
    }
    // The port mapper's list changes and says so with a new checksum.
    void Announce(const std::function<void(std::vector<zrfsdsklabel_t> &)> &edit)
    {
        pm.Edit([&](SimPortMapper::State &st) { edit(st.disks); });
        ASSERT_EQ(UpdateDiskChecksum(++announced), ZR_OK);
    }
    uint32_t announced = 100;
};

TEST_F(DiskRefresh, PathsFollowThePortMappersList)
{
    ASSERT_EQ(Paths(), 1u);
    Announce([&](std::vector<zrfsdsklabel_t> &disks) { disks.push_back(path_record("qvfs1_d0", second, 1)); });
    ASSERT_TRUE(wait_until([&] { return Paths() == 2; }, kWaitBound, "the second path in use"));
    ExpectPathsOpen(2);
    EXPECT_EQ(FsList.fi_diskchksum, announced);

    // The same checksum again: nothing is asked of the port mapper.
    size_t asked = pm.Messages().size();
    ASSERT_EQ(UpdateDiskChecksum(announced), ZR_OK);
    EXPECT_EQ(pm.Messages().size(), asked);

    Announce([&](std::vector<zrfsdsklabel_t> &disks) { disks.pop_back(); });
    ASSERT_TRUE(wait_until([&] { return Paths() == 1; }, kWaitBound, "back to one path"));
    EXPECT_EQ(kt::count_log("Failed to resume operations after FSMPM disk resync"), 0);
}

// A loop device over the disk file, attached while mounted and announced,
// becomes the disk's second path; announced gone, it is let go again. Only
// where this process may attach loop devices.
TEST_F(DiskRefresh, LoopDeviceAttachedWhileMountedIsPutInUse)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    int lfd = -1;
    std::string loop;
    for (int attempt = 0; attempt < 4 && lfd < 0; attempt++) {
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0)
            GTEST_SKIP() << "no loop devices here";
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        close(ctl);
        if (n < 0)
            GTEST_SKIP() << "no free loop device";
        loop = "/dev/loop" + std::to_string(n);
        int fd = open(loop.c_str(), O_RDWR | O_CLOEXEC);
        int dfd = open(disk.c_str(), O_RDWR | O_CLOEXEC);
        // Another process may take the same device first: ask again.
        if (fd >= 0 && dfd >= 0 && ioctl(fd, LOOP_SET_FD, dfd) == 0)
            lfd = fd;
        else if (fd >= 0)
            close(fd);
        if (dfd >= 0)
            close(dfd);
    }
    if (lfd < 0)
        GTEST_SKIP() << "a loop device could not be attached";
    struct Detach {
        int fd;
        ~Detach()
        {
            (void)ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    } detach{lfd};

    ASSERT_EQ(Paths(), 1u);
    Announce([&](std::vector<zrfsdsklabel_t> &disks) { disks.push_back(path_record("qvfs1_d0", loop, 1)); });
    ASSERT_TRUE(wait_until([&] { return Paths() == 2; }, kWaitBound, "the loop device in use"));
    ExpectPathsOpen(2);
    Announce([&](std::vector<zrfsdsklabel_t> &disks) { disks.pop_back(); });
    ASSERT_TRUE(wait_until([&] { return Paths() == 1; }, kWaitBound, "the loop device let go"));
}

// The visibility check after a rescan: with every disk of the host seen,
// a group off line for missing disks comes back and one off line for
// another reason stays; with one unseen, it is named and nothing changes.
TEST_F(DiskRefresh, VisibilityCheckBringsBackGroupsOffLineForMissingDisks)
{
    PartInfo_t *pi = mi->mi_ptab[0];
    auto status = [&](uint16_t set, uint16_t clear) {
        EXPECT_EQ(zrAcqWriteLock(&mi->mi_disk_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        pi->pi_status = static_cast<uint16_t>((pi->pi_status | set) & ~clear);
        uint16_t now = pi->pi_status;
        zrRelLock(&mi->mi_disk_rwlock);
        return now;
    };
    status(0, PI_UP);
    EXPECT_EQ(RefreshDiskList(mi), ZR_OK);
    EXPECT_EQ(status(0, 0) & PI_UP, 0u);
    status(PART_MISSING, 0);
    EXPECT_EQ(RefreshDiskList(mi), ZR_OK);
    uint16_t now = status(0, 0);
    EXPECT_NE(now & PI_UP, 0u);
    EXPECT_EQ(now & PART_MISSING, 0u);
    EXPECT_EQ(kt::count_log("All partition groups for filesystem 'qvfs1' online."), 2);

    pm.Edit([](SimPortMapper::State &st) { st.disks.clear(); });
    status(PART_MISSING, PI_UP);
    EXPECT_EQ(RefreshDiskList(mi), ZR_ENOENT);
    EXPECT_EQ(kt::count_log("Not all disks accessible for filesystem 'qvfs1'. First missing disk is 'qvfs1_d0'."),
              1);
    EXPECT_EQ(status(0, 0) & PI_UP, 0u);
    status(PI_UP, PART_MISSING);
}

// ---------------------------------------------------------------------------
// Without a mount: a record with one group over hand-made disks.

class Groups : public ::testing::Test {
protected:
    MountInfo_t mi{};
    PartInfo_t pi{};
    PartInfo_t *ptab[1] = {&pi};
    uint32_t unitmap[4] = {0, 1, 2, 3};
    DiskInfo_t disks[4]{};
    DiskInfo_t *di[4] = {&disks[0], &disks[1], &disks[2], &disks[3]};
    mi_disktab_t table{};

    void SetUp() override
    {
        kt::reset_layer();
        InitSyslog(7);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        zrInitRwlock(&FsList.fi_diskrwlock);
        InitHdr(&FsList.fi_localdisks);
        mi.mi_ptab = ptab;
        mi.mi_npgroups = 1;
        mi.mi_ptabsize = 1;
        mi.mi_fsbbits = 12;
        mi.mi_disks = &table;
        table.mi_di = di;
        table.mi_ndisks = 4;
        table.mi_mount = &mi;
        pi.pi_unitmap = unitmap;
        pi.pi_depth = 4;
        pi.pi_breadth = 16;
        pi.pi_status = 0x1 | PI_UP;
        for (int i = 0; i < 4; i++)
            snprintf(disks[i].d_fsmname, sizeof disks[i].d_fsmname, "qvfs1_d%d", i);
    }
    void TearDown() override
    {
        FreeFsDiskList();
        zrDelRwlock(&mi.mi_disk_rwlock);
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
    }
    void Label(const char *name)
    {
        auto *e = static_cast<vhlabel_list_t *>(zrZoneAlloc(sizeof(vhlabel_list_t), ALLOC_NORM, noZone));
        memset(e, 0, sizeof *e);
        snprintf(e->vh_label.vh_name, sizeof e->vh_label.vh_name, "%s", name);
        InitNode(&e->vh_link, e);
        AppendNode(&FsList.fi_localdisks, &e->vh_link);
    }
};

// With the option, each disk's offset moves up to the next stripe boundary
// (never below one breadth); without it, nothing moves.
TEST_F(Groups, StripeAlignedOffsets)
{
    struct Case {
        const char *what;
        uint32_t breadth;       // blocks of 4096 bytes
        uint32_t voloffset;
        uint32_t want;
        bool option;
    } cases[] = {
        {"34 within 128", 16, 34, 128, true},
        {"129 past 128", 16, 129, 256, true},
        {"exactly one breadth", 16, 128, 128, true},
        {"34 within 2048", 256, 34, 2048, true},
        {"3000 past 2048", 256, 3000, 4096, true},
        {"option off", 16, 129, 7, false},
        {"group down", 16, 129, 7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pi.pi_breadth = c.breadth;
        pi.pi_fsmflags = strcmp(c.what, "group down") == 0 ? 0x2 : 0x1;
        mi.mi_mnt_opt = c.option ? MI_OPT_STRIPE_ALIGN : 0;
        for (DiskInfo_t &d : disks) {
            d.d_voloffset = c.voloffset;
            d.d_voloffset_stripealigned = 7;
        }
        zrFixupStripeAlignment(&mi, 0);
        for (DiskInfo_t &d : disks)
            EXPECT_EQ(d.d_voloffset_stripealigned, c.want);
    }
    // A pending table is aligned instead of the installed one; a unit
    // mapped to no disk, or beyond the table, is passed over.
    mi_disktab_t pending{};
    DiskInfo_t *pdi[4] = {&disks[0], &disks[1], nullptr, nullptr};
    pending.mi_di = pdi;
    pending.mi_ndisks = 2;
    mi.mi_diskspending = &pending;
    mi.mi_mnt_opt = MI_OPT_STRIPE_ALIGN;
    pi.pi_fsmflags = 0x1;
    pi.pi_breadth = 16;
    unitmap[1] = 0xfffff;
    for (DiskInfo_t &d : disks) {
        d.d_voloffset = 200;
        d.d_voloffset_stripealigned = 7;
    }
    zrFixupStripeAlignment(&mi, 1);
    EXPECT_EQ(disks[0].d_voloffset_stripealigned, 256u);
    EXPECT_EQ(disks[1].d_voloffset_stripealigned, 7u);
    EXPECT_EQ(disks[2].d_voloffset_stripealigned, 7u);
    mi.mi_diskspending = nullptr;
}

// A group misses a disk when a unit's disk has no label on the host, or
// when its unit map names no disk of the table.
TEST_F(Groups, MissingDisksThroughTheUnitMap)
{
    struct Case {
        const char *what;
        std::vector<const char *> labels;
        uint32_t unit3;
        int want;
    } cases[] = {
        {"all labelled", {"qvfs1_d0", "qvfs1_d1", "qvfs1_d2", "qvfs1_d3"}, 3, 0},
        {"one label missing", {"qvfs1_d0", "qvfs1_d1", "qvfs1_d3"}, 3, 1},
        {"unit maps to no disk", {"qvfs1_d0", "qvfs1_d1", "qvfs1_d2", "qvfs1_d3"}, 0xfffff, 1},
        {"unit beyond the table", {"qvfs1_d0", "qvfs1_d1", "qvfs1_d2", "qvfs1_d3"}, 9, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreeFsDiskList();
        InitHdr(&FsList.fi_localdisks);
        for (const char *l : c.labels)
            Label(l);
        unitmap[3] = c.unit3;
        EXPECT_EQ(ZrFindDisks(&pi, &mi), c.want);
    }
    unitmap[3] = 3;
}

} // namespace
