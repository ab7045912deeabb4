// Disk and path tables over labelled sparse files: the host's label list
// from the port mapper, the manager's disks matched by label, every path
// opened through the layer and its label read back; wrong, missing and
// duplicate labels, unusable records and bad geometry refused or skipped;
// rebuilds that keep an unchanged table; a path marked down closed only at
// its last reference; a replaced table freed at its last reference.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "client/vfs/vfsops.h"
#include "client/vfs/zrdisk.h"
#include "tests/client/label_maker.h"
#include "tests/client/mount_fixture.h"

namespace {

constexpr uint64_t kBlocks = 1ull << 20;        // 512 MiB of 512-byte sectors, sparse

struct Disk {
    std::string name;          // label name the manager and the port mapper give
    std::string on_disk;       // label written to the file ("" none)
    int form = QVT_LABEL_VTOC;
    uint32_t state = PATH_ACTIVE;
    uint32_t volsize = 1048576;
    std::string serial = "SN0001";
    uint32_t dev_flags = 0;    // the manager's: non-zero is down
    uint64_t sectors = kBlocks / 2;
    int32_t group = 0;
};

class DiskTab : public pt::Mount {
protected:
    std::string dir;
    int nfiles = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvdiskXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        zrInitRwlock(&FsList.fi_diskrwlock);
        InitHdr(&FsList.fi_localdisks);
        FsList.fi_diskchksum = 0;
        FsList.fi_newchecksum = 1;
        Mount::SetUp();
        if (HasFatalFailure())
            return;
        mi.mi_sectorsize = 512;
        mi.mi_machdep.milinux_multipath = 1;
        mi.mi_npgroups = 2;
        linuxif_spinlock_init(&mi.mi_disklock);
    }

    void TearDown() override
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        FreeDiskDevices(&mi, mi.mi_diskspending, 1);
        FreeDiskDevices(&mi, mi.mi_disks, 1);
        mi.mi_diskspending = mi.mi_disks = nullptr;
        FreeFsDiskList();
        Mount::TearDown();
        (void)system(("rm -rf " + dir).c_str());
    }

    std::string File(int i) const { return dir + "/d" + std::to_string(i); }

    // The files, the port mapper's records (one per file) and the
    // manager's devices (one per distinct name, in order). tag goes after
    // every name, so that the port mapper's earlier records name other
    // disks.
    void Host(std::vector<Disk> disks, const std::string &tag = "")
    {
        std::vector<ATGetDeviceNameRD_t> devs;
        std::vector<std::string> names;
        for (size_t i = 0; i < disks.size(); i++) {
            Disk &d = disks[i];
            d.name += tag;
            if (!d.on_disk.empty())
                d.on_disk += tag;
            std::string path = File(nfiles++);
            if (d.on_disk.empty())
                ASSERT_TRUE(truncate_file(path));
            else
                ASSERT_EQ(qvt_make_labelled_disk(path.c_str(), 512, kBlocks, d.form, d.on_disk.c_str()), 0);
            zrfsdsklabel_t r = {};
            r.zrdi_vhsize = d.volsize;
            r.zrdi_path_state = d.state;
            r.zrdi_size = kBlocks;
            r.zrdi_sectorsize = 512;
            r.zrdi_lun_id = static_cast<uint8_t>(i);
            snprintf(r.zrdi_name, sizeof r.zrdi_name, "%s", d.name.c_str());
            snprintf(r.zrdi_serial_number, sizeof r.zrdi_serial_number, "%s", d.serial.c_str());
            snprintf(r.zrdi_blkdevname, sizeof r.zrdi_blkdevname, "%s", path.c_str());
            snprintf(r.zrdi_rawdevname, sizeof r.zrdi_rawdevname, "/dev/raw/unused%zu", i);
            pm.AddDisk(r);
            bool seen = false;
            for (const std::string &n : names)
                seen = seen || n == d.name;
            if (seen)
                continue;
            names.push_back(d.name);
            ATGetDeviceNameRD_t dev = {};
            dev.uniqid = 0xD15C0000u + i;
            dev.sectors = d.sectors;
            dev.partgroup = static_cast<uint32_t>(d.group);
            dev.flags = d.dev_flags;
            snprintf(dev.fsmname, sizeof dev.fsmname, "%s", d.name.c_str());
            devs.push_back(dev);
        }
        Manager([&](SimAdminFixtures &fx) { fx.devices = devs; });
        // The port mapper's list changed.
        FsList.fi_newchecksum++;
    }

    static bool truncate_file(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return false;
        bool ok = ftruncate(fileno(f), static_cast<off_t>(kBlocks * 512)) == 0;
        fclose(f);
        return ok;
    }

    // The label list fetched and a table built from the manager's devices.
    ZrError_t Build()
    {
        ZrError_t err = GetPmDisks(Pm(), nullptr, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr);
        if (err != ZR_OK)
            return err;
        return GetDiskDevices(&mi, 0);
    }

    mi_disktab_t *Pending() { return mi.mi_diskspending; }

    int64_t Live() { return mt::live_allocations(); }
};

TEST_F(DiskTab, MatchesOpensAndVerifiesByLabel)
{
    Host({{"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC}, {"qvfs1_d1", "qvfs1_d1", QVT_LABEL_GPT, PATH_ACTIVE, 1048576,
                                                      "SN0002", 0, kBlocks / 2, 1}});
    ASSERT_EQ(Build(), ZR_OK);
    mi_disktab_t *t = Pending();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->mi_ndisks, 2u);
    EXPECT_NE(t->mi_diskcksum, 0u);
    EXPECT_EQ(t->mi_mount, &mi);
    EXPECT_EQ(FsList.fi_diskcount, 2u);
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        DiskInfo_t *d = t->mi_di[i];
        EXPECT_EQ(d->d_uniqid, 0xD15C0000u + i);
        EXPECT_EQ(d->d_partgroup, static_cast<int32_t>(i));
        EXPECT_EQ(d->d_size, kBlocks);
        EXPECT_EQ(d->d_sectorsize, 512u);
        EXPECT_EQ(d->d_voloffset, 2048u);       // a 1 MiB label area
        EXPECT_EQ(d->d_voloffset_stripealigned, 2048u);
        EXPECT_STREQ(d->d_serial_number, i == 0 ? "SN0001" : "SN0002");
        ASSERT_EQ(d->d_npaths, 1u);
        EXPECT_EQ(d->d_apaths, 1u);
        DiskPath_t *p = &d->d_paths[0];
        EXPECT_EQ(p->d_diskinfo, d);
        EXPECT_STREQ(p->d_info.path_blkdevname, File(static_cast<int>(i)).c_str());
        EXPECT_STREQ(p->d_info.path_rawdevname, File(static_cast<int>(i)).c_str());
        EXPECT_EQ(p->d_rdev, nullptr);
    }
    EXPECT_EQ(mi.mi_sectorsize, 512u);

    ASSERT_EQ(ZrOpenDisks(&mi, t, 1), ZR_OK);
    for (uint32_t i = 0; i < 2; i++) {
        DiskPath_t *p = &t->mi_di[i]->d_paths[0];
        EXPECT_NE(p->d_rdev, nullptr);
        EXPECT_EQ(p->d_info.path_state & (PATH_OPEN | PATH_UNUSABLE), PATH_OPEN);
    }
    EXPECT_EQ(mi.mi_machdep.milinux_multipath, 0);    // plain files are no multipath devices
    EXPECT_EQ(mi.mi_stat_flags & MI_STAT_PROXY_ONLY, 0u);

    // Installed; a rebuild over the same disks leaves nothing pending.
    ZrInstallDisks(&mi);
    EXPECT_EQ(mi.mi_disks, t);
    EXPECT_EQ(Pending(), nullptr);
    FsList.fi_newchecksum++;
    ASSERT_EQ(Build(), ZR_OK);
    EXPECT_EQ(Pending(), nullptr);
    // A path marked down makes the next rebuild a change.
    ZrMarkPathDown(&mi, t, &t->mi_di[1]->d_paths[0]);
    EXPECT_EQ(t->mi_diskcksum, 0u);
    EXPECT_EQ(t->mi_di[1]->d_paths[0].d_rdev, nullptr);
    ASSERT_EQ(Build(), ZR_OK);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_NE(Pending(), t);
}

// One disk per case next to a good one; what the bad one's record gets.
TEST_F(DiskTab, LabelRecordsRefusedOrSkipped)
{
    struct Case {
        const char *what;
        std::vector<Disk> disks;
        ZrError_t build;        // GetDiskDevices
        uint32_t npaths;        // of the first disk
        ZrError_t open;         // ZrOpenDisks
        const char *log;
    };
    const Disk good{"qvfs1_ok", "qvfs1_ok", QVT_LABEL_VTOC, PATH_ACTIVE, 1048576, "SN9", 0, kBlocks / 2, 1};
    auto one = [&](Disk d) { return std::vector<Disk>{d, good}; };
    const Case cases[] = {
        {"another label on the disk", one({"qvfs1_d0", "qvfs1_dx"}), ZR_OK, 1, ZR_ENOENT,
         "ZrOpenOnePath: Open Failed, disk <qvfs1_d0"},
        {"no label on the disk", one({"qvfs1_d0", ""}), ZR_OK, 1, ZR_ENOENT, "ZrOpenOnePath: ZrVerifyPath <qvfs1_d0"},
        {"the GPT form", one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_GPT}), ZR_OK, 1, ZR_OK, nullptr},
        {"two labels of the name with other serial numbers",
         {{"qvfs1_d0", "qvfs1_d0"}, {"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_ACTIVE, 1048576, "SN0002"}, good},
         ZR_OK, 0, ZR_OK, "Skipping Duplicate (0x4) path for disk qvfs1_d0"},
        {"two paths of one disk", {{"qvfs1_d0", "qvfs1_d0"}, {"qvfs1_d0", "qvfs1_d0"}, good}, ZR_OK, 2, ZR_OK,
         nullptr},
        {"a label area that is no whole number of blocks",
         one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_ACTIVE, 1000}), ZR_OK, 0, ZR_OK,
         "Volume offset 0x3e8 for disk qvfs1_d0"},
        {"a device the manager reports down",
         one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_ACTIVE, 1048576, "SN0001", 1}), ZR_OK, 0, ZR_OK,
         "Ignoring down device qvfs1_d0"},
        {"a proxy path on a mount without proxy",
         one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_ACTIVE | PATH_PROXY}), ZR_OK, 0, ZR_OK,
         "Skipping Proxy"},
        {"an unusable path", one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_UNUSABLE}), ZR_OK, 0, ZR_OK,
         "Skipping Unusable (0x40000000) path for disk qvfs1_d0"},
        {"a path neither active nor passive", one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, 0x1}), ZR_OK, 0, ZR_OK,
         "Skipping !UNINIT (0x1) path"},
        {"more sectors configured than labelled",
         one({"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_ACTIVE, 1048576, "SN0001", 0, kBlocks + 1}), ZR_EINVAL, 0,
         ZR_OK, "configured sector count 1048577 exceeds labeled capacity 1048576"},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreeDiskDevices(&mi, mi.mi_diskspending, 1);
        mi.mi_diskspending = nullptr;
        kt::clear_log();
        Host(c.disks, "_" + std::to_string(round++));
        ASSERT_EQ(Build(), c.build);
        if (c.build != ZR_OK) {
            EXPECT_GE(kt::count_log(c.log), 1) << c.log;
            EXPECT_EQ(Pending(), nullptr);
            continue;
        }
        mi_disktab_t *t = Pending();
        ASSERT_NE(t, nullptr);
        DiskInfo_t *d = t->mi_di[0];
        EXPECT_EQ(d->d_npaths, c.npaths);
        if (c.npaths == 0) {
            // Nothing can map file data onto a disk without a path.
            EXPECT_EQ(d->d_partgroup, -1);
            EXPECT_EQ(d->d_paths, nullptr);
        }
        size_t asked = pt::records(pm, PORTMAP_KCLIENT_DISKS).size();
        EXPECT_EQ(ZrOpenDisks(&mi, t, 1), c.open);
        if (c.open != ZR_OK) {
            // The failed path is down and closed, and so is every other.
            DiskPath_t *p = &d->d_paths[0];
            EXPECT_EQ(p->d_info.path_state & (PATH_UNUSABLE | PATH_OPEN | IN_DEFERRED_CLOSE | PATH_UNVERIFIED),
                      PATH_UNUSABLE);
            EXPECT_EQ(p->d_rdev, nullptr);
            EXPECT_EQ(t->mi_di[1]->d_paths[0].d_rdev, nullptr);
            EXPECT_EQ(t->mi_diskcksum, 0u);
            EXPECT_GT(pt::records(pm, PORTMAP_KCLIENT_DISKS).size(), asked);    // the port mapper asked to look again
        } else {
            for (uint32_t k = 0; k < d->d_npaths; k++)
                EXPECT_NE(d->d_paths[k].d_rdev, nullptr);
        }
        if (c.log != nullptr) {
            EXPECT_GE(kt::count_log(c.log), 1) << c.log;
        }
    }
}

TEST_F(DiskTab, PassivePathsWaitAndReadErrorsFailTheOpen)
{
    Host({{"qvfs1_d0", "qvfs1_d0"}, {"qvfs1_d0", "qvfs1_d0", QVT_LABEL_VTOC, PATH_PASSIVE}});
    ASSERT_EQ(Build(), ZR_OK);
    mi_disktab_t *t = Pending();
    ASSERT_NE(t, nullptr);
    DiskInfo_t *d = t->mi_di[0];
    ASSERT_EQ(d->d_npaths, 2u);
    EXPECT_EQ(d->d_apaths, 1u);
    EXPECT_EQ(d->d_ppaths, 1u);
    ASSERT_EQ(ZrOpenDisks(&mi, t, 2), ZR_OK);
    EXPECT_NE(d->d_paths[0].d_rdev, nullptr);
    EXPECT_EQ(d->d_paths[1].d_rdev, nullptr);
    EXPECT_EQ(kt::count_log("Delaying open of passive path to qvfs1_d0"), 1);
    ZrCloseDisks(&mi, t);
    EXPECT_EQ(d->d_paths[0].d_rdev, nullptr);

    // The label cannot be read: the open fails with the read's error.
    linuxif_test_fault_arm(LINUXIF_FAULT_BDEV_READ, 1, 1);
    EXPECT_EQ(ZrOpenDisks(&mi, t, 1), ZR_EIO);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_BDEV_READ), 1u);
    EXPECT_EQ(kt::count_log("ZrVerifyPath: read_vh() failed (3)"), 1);
    EXPECT_TRUE(d->d_paths[0].d_info.path_state & PATH_UNUSABLE);
    EXPECT_EQ(d->d_paths[0].d_rdev, nullptr);
    // A path that is down is not opened again.
    EXPECT_EQ(ZrOpenOnePath(&mi, t, d, &d->d_paths[0], 0), ZR_ENOENT);
}

// A path marked down while a transfer holds it is closed when the transfer
// lets go, not before.
TEST_F(DiskTab, MarkedDownPathClosesAtItsLastReference)
{
    Host({{"qvfs1_d0", "qvfs1_d0"}});
    ASSERT_EQ(Build(), ZR_OK);
    mi_disktab_t *t = Pending();
    ASSERT_EQ(ZrOpenDisks(&mi, t, 0), ZR_OK);
    DiskPath_t *p = &t->mi_di[0]->d_paths[0];
    BumpPathReference(&mi, p);
    BumpPathReference(&mi, p);
    ZrMarkPathDown(&mi, t, p);
    EXPECT_NE(p->d_rdev, nullptr);
    EXPECT_EQ(p->d_info.path_state & (IN_DEFERRED_CLOSE | PATH_UNVERIFIED | PATH_UNUSABLE),
              IN_DEFERRED_CLOSE | PATH_UNVERIFIED | PATH_UNUSABLE);
    EXPECT_EQ(ZrOpenOnePath(&mi, t, t->mi_di[0], p, 0), ZR_ENOENT);
    DropPathReference(&mi, t, p);
    EXPECT_NE(p->d_rdev, nullptr);
    DropPathReference(&mi, t, p);
    EXPECT_EQ(p->d_rdev, nullptr);
    EXPECT_EQ(p->d_info.path_state & (IN_DEFERRED_CLOSE | PATH_UNVERIFIED | PATH_OPEN | PATH_UNUSABLE),
              PATH_UNUSABLE);
}

// A table replaced while I/O holds it is freed, its paths closed, on a
// daemon of the global queue once the last reference goes.
TEST_F(DiskTab, ReplacedTableGoesAtItsLastReference)
{
    Host({{"qvfs1_d0", "qvfs1_d0"}, {"qvfs1_d1", "qvfs1_d1"}});
    ASSERT_EQ(Build(), ZR_OK);
    mi_disktab_t *a = Pending();
    ASSERT_EQ(ZrOpenDisks(&mi, a, 0), ZR_OK);
    ZrInstallDisks(&mi);
    EXPECT_EQ(GetDiskReference(&mi), a);
    BumpDiskReference(a);
    EXPECT_EQ(a->mi_direfcnt, 2u);

    a->mi_diskcksum = 0;
    FsList.fi_newchecksum++;
    ASSERT_EQ(Build(), ZR_OK);
    mi_disktab_t *b = Pending();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ZrOpenDisks(&mi, b, 0), ZR_OK);
    int64_t with_both = Live();
    ZrInstallDisks(&mi);
    EXPECT_EQ(mi.mi_disks, b);
    EXPECT_EQ(a->mi_diteardown, 1u);
    DropDiskReference(a);
    EXPECT_EQ(a->mi_diteardown, 1u);
    EXPECT_EQ(Live(), with_both);
    DropDiskReference(a);
    // The table, its array, two disk records and their path arrays.
    EXPECT_TRUE(wait_until([&] { return Live() == with_both - 6; }, kWaitBound, "the replaced table freed"));
    EXPECT_EQ(GetDiskReference(&mi), b);
    DropDiskReference(b);
}

// The label list: refreshed only when the port mapper announced a change;
// a proxy server's list comes marked and filtered, with its names.
TEST_F(DiskTab, LabelListRefresh)
{
    Host({{"qvfs1_d0", "qvfs1_d0"}, {"qvfs1_d1", "qvfs1_d1", QVT_LABEL_VTOC, PATH_PASSIVE},
          {"qvfs1_d2", "qvfs1_d2", QVT_LABEL_VTOC, PATH_UNUSABLE}});
    uint32_t sum = 0;
    ASSERT_EQ(GetPmDisks(Pm(), &sum, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr), ZR_OK);
    EXPECT_EQ(sum, FsList.fi_newchecksum);
    auto count = [] {
        int n = 0;
        for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr; l = l->n_next)
            n++;
        return n;
    };
    EXPECT_EQ(count(), 3);      // a local refresh takes every record
    size_t pages = pt::records(pm, PORTMAP_KCLIENT_DISKS).size();
    ASSERT_EQ(GetPmDisks(Pm(), &sum, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr), ZR_OK);
    EXPECT_EQ(pt::records(pm, PORTMAP_KCLIENT_DISKS).size(), pages);      // current: not asked
    FsList.fi_newchecksum = 77;
    ASSERT_EQ(GetPmDisks(Pm(), &sum, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr), ZR_OK);
    EXPECT_EQ(sum, 77u);
    EXPECT_EQ(count(), 3);      // replaced, not added

    // As a proxy server's list: marked, the unusable one dropped, the
    // passive one made active, the names handed back; a second listing adds
    // no name twice.
    ListHdr_t names;
    InitHdr(&names);
    ASSERT_EQ(GetPmDisks(Pm(), nullptr, PMDISKS_PROXY, &names), ZR_OK);
    EXPECT_EQ(count(), 5);
    int proxies = 0;
    for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr; l = l->n_next) {
        vhlabel_list_t *e = static_cast<vhlabel_list_t *>(l->n_data);
        if (!(e->path_info.path_state & PATH_PROXY))
            continue;
        proxies++;
        EXPECT_EQ(e->path_info.path_state & (PATH_ACTIVE | PATH_PASSIVE | PATH_UNUSABLE), PATH_ACTIVE);
    }
    EXPECT_EQ(proxies, 2);
    std::vector<std::string> got;
    void *n;
    while ((n = RemoveFirstNode(&names)) != nullptr) {
        got.push_back(static_cast<name_list_t *>(n)->label_name);
        zrZoneFree(n, sizeof(name_list_t), noZone);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"qvfs1_d0", "qvfs1_d1"}));
    // A second server reaching the same disks: the table keeps one entry
    // per name, and that server's list still names them all.
    ASSERT_EQ(GetPmDisks(Pm(), nullptr, PMDISKS_PROXY, &names), ZR_OK);
    EXPECT_EQ(count(), 5);
    got.clear();
    while ((n = RemoveFirstNode(&names)) != nullptr) {
        got.push_back(static_cast<name_list_t *>(n)->label_name);
        zrZoneFree(n, sizeof(name_list_t), noZone);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"qvfs1_d0", "qvfs1_d1"}));
    // Replacing the proxy entries leaves the local ones.
    ASSERT_EQ(GetPmDisks(Pm(), nullptr, PMDISKS_PROXY | PMDISKS_REPLACE, nullptr), ZR_OK);
    EXPECT_EQ(count(), 5);
}

TEST_F(DiskTab, ChecksumFollowsTheIdentity)
{
    DiskInfo_t **a = AllocDiskInfos(2);
    DiskInfo_t **b = AllocDiskInfos(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    snprintf(a[0]->d_fsmname, sizeof a[0]->d_fsmname, "qvfs1_d0");
    a[1]->d_uniqid = 9;
    ASSERT_EQ(CopyDiskInfos(b, a, 2), ZR_OK);
    EXPECT_EQ(ZrDiskTableChecksum(a, 2), ZrDiskTableChecksum(b, 2));
    b[1]->d_partgroup = 1;
    EXPECT_NE(ZrDiskTableChecksum(a, 2), ZrDiskTableChecksum(b, 2));
    b[1]->d_partgroup = 0;
    b[0]->d_fsmname[7] = '9';
    EXPECT_NE(ZrDiskTableChecksum(a, 2), ZrDiskTableChecksum(b, 2));
    // The state runs on from disk to disk: order matters.
    DiskInfo_t *swapped[2] = {a[1], a[0]};
    EXPECT_NE(ZrDiskTableChecksum(a, 2), ZrDiskTableChecksum(swapped, 2));
    FreeDiskInfos(a, 2);
    FreeDiskInfos(b, 2);
}

} // namespace
