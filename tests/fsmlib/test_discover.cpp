// Disk discovery against the fake target: the explicit path list and its
// sources, the pattern scan, the MD and multipath filters, the order of
// paths, twins and orphans, the list and its checksum, device parameters
// through sysfs; and, on real files, the executable path list, the set-up
// script and the progress file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fsmlib/arraytab.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/proginit.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/discover_fixture.h"
#include "tests/fsmlib/fake_target.h"
#include "tests/support/wait_until.h"

using namespace dsctest;

namespace {

// Exists in the fake target alone; nothing is created under this name on the machine that runs the
// test.
const char kConf[] = "/qvconf";
// The four ids differ in their last byte. Two LUNs given the same id are two paths to one disk,
// which is how the tests below make twins and multipath members.
const Bytes kNaa1 = {0x50, 0x01, 0x4e, 0xe0, 0x00, 0x00, 0x00, 0x01};
const Bytes kNaa2 = {0x50, 0x01, 0x4e, 0xe0, 0x00, 0x00, 0x00, 0x02};
const Bytes kNaa3 = {0x50, 0x01, 0x4e, 0xe0, 0x00, 0x00, 0x00, 0x03};
const Bytes kNaa4 = {0x50, 0x01, 0x4e, 0xe0, 0x00, 0x00, 0x00, 0x04};

// The process-wide tables discovery keeps, as a new process has them.
void fresh_process_state()
{
    // These tables and flags outlive a single test, so the fixtures reset them both before and
    // after: one left filled would carry names, cached parameters or a verbose log level into
    // whatever test runs next.
    memset(ZrControllerNames, 0, sizeof ZrControllerNames);
    reset_inquiry_table();
    test_for_raid_config = 0;
    dscint::forget_state();
    md_free_slaves();
    NoMultiplePaths = 0;
    LogDebug = 0;
}

// Tests describe devices and configuration files in the fake target, then either run the explicit
// list step through explicit_scan, which fills array and count, or a full scan through a DiskList.
// ZRPATHS is unset for the fixture's lifetime, because a value from the caller's environment would
// take the place of the list file.
struct DiscoverTest : ::testing::Test {
    FakeTarget fake;
    LogCapture log;
    ScopedVar no_paths{"ZRPATHS", nullptr};
    // The scan allocates this array and the test owns it; TearDown frees it, which is harmless
    // while it is still null.
    info_s *array = nullptr;
    int count = 0;

    void SetUp() override
    {
        fresh_process_state();
        fake.set_config_dir(kConf);
        fake.add_dir(kConf);
    }
    void TearDown() override
    {
        free(array);
        fresh_process_state();
    }
    // A SCSI LUN of 24576 blocks named by naa, on host 3 with the given LUN
    // number, behind the target of make_plain_disk.
    FakeLun &disk(const std::string &path, dev_t rdev, const Bytes &naa, int lunno = 5)
    {
        FakeLun &l = fake.add_lun(path, rdev);
        make_plain_disk(l);
        // Two descriptors: the LUN's own id, which tells disks apart, and that of the target,
        // which is the same for each disk made here.
        l.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, naa), id_descriptor(1, 2, 3, kNaaTarget)}));
        // The field holds the address of the last block, hence one less than the number of blocks.
        l.last_lba = 24576 - 1;
        // Packed as the Linux SCSI id ioctl returns it: target id in the low byte, LUN in the
        // next, host in the top byte. The default LUN 5 gives 0x03000501, from which the scans
        // read controller 1, LUN 5 and adapter 3.
        l.idlun = 1u | (uint32_t)lunno << 8 | 3u << 24;
        return l;
    }
    FakeLun &labelled(const std::string &path, dev_t rdev, const Bytes &naa, const char *name, int lunno = 5)
    {
        FakeLun &l = disk(path, rdev, naa, lunno);
        // Backing store for the full 24576 blocks, 12 MiB, made before the label is written so
        // that there is something to hold it.
        l.data.resize(24576 * 512);
        WriteLabel(path, name, false);
        return l;
    }
    void list(const std::string &text) { fake.add_file(std::string(kConf) + "/zrpaths", text); }
    int explicit_scan(const char *devname = nullptr, int verbose = 0)
    {
        return disk_scan_explicit_config(devname, &count, &array, verbose);
    }
    // Points into array, so the result is good until the next scan or free. It is null for a path
    // that was not found; callers that use it directly assert cand_paths first.
    const info_s *cand(const std::string &path) const
    {
        for (int i = 0; i < count; i++)
            if (path == array[i].rawdevice)
                return &array[i];
        return nullptr;
    }
    // Keeps the order of the array, so comparisons with it check the order of the candidates as
    // well as their names.
    std::vector<std::string> cand_paths() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < count; i++)
            v.push_back(array[i].rawdevice);
        return v;
    }
};

using Paths = std::vector<std::string>;

// ---- the explicit path list ----

TEST_F(DiscoverTest, ListWordsRefineTheirCandidate)
{
    // The device itself would answer adapter 7 and LUN 9. The list below says 2 and 5, so the
    // values found later show which source won.
    disk("/dev/sdb", makedev(8, 16), kNaa1).idlun = 7u << 24 | 9u << 8;
    disk("/dev/sdc", makedev(8, 32), kNaa2);
    disk("/dev/sdd", makedev(8, 48), kNaa3);
    FakeLun &plain = fake.add_lun("/dev/sde", makedev(8, 64));
    plain.size_bytes = 8 << 20;
    // One line per quirk of the format: a comment, an unknown first word, a carriage return before
    // the newline, an empty line, commas and tabs as separators, a comment after the words, and
    // words with bad names or values. The sdd line is the sixth, which is the number the messages
    // checked below must give.
    list("# paths of qvhost1\n"
         "frobnicate\n"
         "device=/dev/sdb usage=passive hba=2 lun=5 failover=AVT\r\n"
         "\n"
         "device=/dev/sdc,capacity=24576,geometry=100/8/32/512 verify=qvdisk1 failover=no # the rest is a comment\n"
         "device=/dev/sdd\tfailover=RDAC bogus=1 hba=x usage=Secondary\n"
         "device=/dev/sde blockdevice usage=active\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(explicit_scan(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cand_paths(), (Paths{"/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde"}));

    // Passive with the list's adapter and LUN: the device is not asked.
    const info_s *b = cand("/dev/sdb");
    EXPECT_EQ(b->path_state & (PATH_STANDBY | PATH_AVAILABLE), (uint32_t)PATH_STANDBY);
    EXPECT_EQ(b->hba_id, 2);
    EXPECT_EQ(b->lun_id, 5);
    // This word stood right before the carriage return; it is recognised, so the return did not
    // become part of it.
    EXPECT_TRUE(b->path_state & PATH_AVT);
    EXPECT_EQ(fake.lun("/dev/sdb")->idlun_calls, 0);
    EXPECT_STREQ(b->blkdevice, "/dev/sdb");
    EXPECT_EQ(b->info_rawdev, (uint32_t)makedev(8, 16));

    // Capacity and geometry from the list: neither is asked of the device.
    const info_s *c = cand("/dev/sdc");
    EXPECT_TRUE(c->path_state & PATH_CAPACITY_SET);
    EXPECT_TRUE(c->path_state & PATH_GEOMETRY_SET);
    EXPECT_TRUE(c->path_state & PATH_NO_FAILOVER);
    EXPECT_TRUE(c->path_state & PATH_AVAILABLE);
    // 0x25 is the SCSI READ CAPACITY command and 0x1A MODE SENSE, the commands that would fetch
    // the two values the list already gave.
    EXPECT_EQ(FakeTarget::count_op(*fake.lun("/dev/sdc"), 0x25), 0);
    EXPECT_EQ(FakeTarget::count_op(*fake.lun("/dev/sdc"), 0x1A), 0);
    EXPECT_EQ(c->labelname[0], '\0');  // "verify=" has no effect

    const info_s *d = cand("/dev/sdd");
    EXPECT_TRUE(d->path_state & PATH_RDAC);
    EXPECT_TRUE(d->path_state & PATH_STANDBY);
    // "hba=x" is refused as a value, so the flag stays clear and the adapter number is still taken
    // from the device.
    EXPECT_FALSE(d->path_state & PATH_HBA_SET);
    EXPECT_EQ(d->hba_id, 3);  // from the device

    // With "blockdevice" the path is described without SCSI: a fixed inquiry text and an empty
    // command log.
    const info_s *e = cand("/dev/sde");
    EXPECT_TRUE(e->info_flags & INFO_BLOCKDEV);
    EXPECT_STREQ(e->inquiry_string, "Linux Blockdev");
    EXPECT_TRUE(e->path_state & PATH_AVAILABLE);
    EXPECT_TRUE(fake.lun("/dev/sde")->cdbs.empty());
    EXPECT_EQ(fake.open_fds(), 0);  // every probe closed its path

    EXPECT_NE(err.find("Unknown keyword in file \"/qvconf/zrpaths\" on line # 6 <bogus=1>"), std::string::npos) << err;
    EXPECT_NE(err.find("on line # 6 <hba=x>"), std::string::npos) << err;
    EXPECT_NE(err.find(": Cannot understand <frobnicate>\n"), std::string::npos) << err;
    EXPECT_NE(err.find(":   Expecting device=, directory= or wildcard=\n"), std::string::npos) << err;
    // Text after "#" is dropped before the words are looked at; otherwise it would turn up among
    // the unknown keywords.
    EXPECT_EQ(err.find("comment"), std::string::npos) << err;
}

// Each row sets the variable and the two list files and expects a return value: 1 when a list was
// used, 0 when none was. A list counts as used even if one of its paths cannot be probed, as with
// /dev/sdz. Where the variable names something unusable, the zrpaths file is not tried instead:
// the row with the missing file has a list naming /dev/sdb and still finds nothing.
TEST_F(DiscoverTest, ListSourcesAndTheirFallbacks)
{
    disk("/dev/sdb", makedev(8, 16), kNaa1);
    disk("/dev/sdc", makedev(8, 32), kNaa2);
    disk("/dev/sdd", makedev(8, 48), kNaa3);
    fake.add_dir("/dev/disk");
    fake.add_file("/qvlists/other", "device=/dev/sdd\n");
    const struct {
        const char *what;
        const char *zrpaths;            // variable, null = unset
        const char *file;               // zrpaths contents, null = none
        const char *txt;                // zrpaths.txt contents, null = none
        int want;
        Paths found;
        const char *out;                // on standard output
        const char *err;                // on standard error
    } cases[] = {
        {"no list anywhere", nullptr, nullptr, nullptr, 0, {}, "", ""},
        {"the file", nullptr, "device=/dev/sdb\n", nullptr, 1, {"/dev/sdb"}, "", ""},
        {"the file with .txt", nullptr, nullptr, "device=/dev/sdc\n", 1, {"/dev/sdc"}, "", ""},
        {"the list switched off", "none", "device=/dev/sdb\n", nullptr, 0, {}, "", ""},
        {"paths in the variable", "/dev/sdb /dev/sd[c-d] /dev/disk/  /dev/sdz", "device=/dev/sdd\n", nullptr, 1,
         {"/dev/sdb", "/dev/sdc", "/dev/sdd"}, "disk_scan_try_device erred </dev/sdz>", ""},
        {"a list file named by the variable", "/qvlists/other", "device=/dev/sdb\n", nullptr, 1, {"/dev/sdd"}, "", ""},
        {"a directory named by the variable", "/qvlists", nullptr, nullptr, 0, {}, "",
         "</qvlists> is not a regular file - directory"},
        {"a missing file named by the variable", "/qvlists/none", "device=/dev/sdb\n", nullptr, 0, {}, "", ""},
    };
    int n = 0;
    for (auto &c : cases) {
        // Lives for one pass of the loop, so the variable is put back before the next row sets its
        // own.
        ScopedVar v("ZRPATHS", c.zrpaths);
        // A configuration directory of its own per case.
        std::string cfg = "/qvcase" + std::to_string(n++);
        fake.add_dir(cfg);
        if (c.file)
            fake.add_file(cfg + "/zrpaths", c.file);
        if (c.txt)
            fake.add_file(cfg + "/zrpaths.txt", c.txt);
        fake.set_config_dir(cfg);
        // Results are cleared between rows; a row that finds nothing would otherwise be judged by
        // the candidates of the row before.
        free(array);
        array = nullptr;
        count = 0;
        int rc = 0;
        testing::internal::CaptureStderr();
        std::string out = captured_stdout([&] { rc = explicit_scan(); });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.want) << c.what;
        EXPECT_EQ(cand_paths(), c.found) << c.what;
        // An empty expected text is found in whatever was printed, so rows with "" make no demand
        // on the output.
        EXPECT_NE(out.find(c.out), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": " << err;
    }
    fake.set_config_dir(kConf);
}

// With a device name given, the other list entries are passed over before any command is sent to
// them, which the empty command log of sdb shows.
TEST_F(DiscoverTest, OnlyTheNamedDeviceIsProbed)
{
    disk("/dev/sdb", makedev(8, 16), kNaa1);
    disk("/dev/sdc", makedev(8, 32), kNaa2);
    list("device=/dev/sdb\ndevice=/dev/sdc\n");
    ASSERT_EQ(explicit_scan("/dev/sdc"), 1);
    EXPECT_EQ(cand_paths(), (Paths{"/dev/sdc"}));
    EXPECT_TRUE(fake.lun("/dev/sdb")->cdbs.empty());
}

// ---- filters and order ----

TEST(DiscoverFilters, MultipathNamesPartitionsAndMembers)
{
    // One candidate and what the filter should make of it. The first flag is for the run that only
    // marks members, the second for the run that also removes them.
    struct C {
        const char *path;
        const char *serial;
        uint32_t state;         // after marking
        bool kept, kept_all;    // remove_entries 0, 1
    };
    // A path counts as a member when its serial number equals that of a multipath device: sdb and
    // sdc share S1 with mpatha, sdd shares S3 with mpath12. The text "unknown" never pairs, so sdf
    // stays unmarked beside mpathq, and mpathq itself is not taken for a multipath device. Digits
    // right after "mpath" belong to the name, as in mpath12, while digits after a letter, as in
    // mpatha1, mean a partition.
    const C cases[] = {
        {"/dev/mapper/mpatha", "S1", PATH_AVAILABLE | PATH_DM_MPATH, true, true},
        {"/dev/mapper/mpatha1", "S1", PATH_AVAILABLE | PATH_DM_PARTITION, false, false},
        {"/dev/mapper/mpath1p1", "S1", PATH_AVAILABLE | PATH_DM_PARTITION, false, false},
        {"/dev/mapper/mpathb-part2", "S2", PATH_AVAILABLE | PATH_DM_PARTITION, false, false},
        {"/dev/mapper/mpathc_part1", "S2", PATH_AVAILABLE | PATH_DM_PARTITION, false, false},
        {"/dev/mapper/mpath12", "S3", PATH_AVAILABLE | PATH_DM_MPATH, true, true},
        {"/dev/mapper/mpathq", "unknown", PATH_AVAILABLE, true, true},
        {"/dev/sdb", "S1", PATH_AVAILABLE | PATH_DM_COMPONENT, true, false},
        {"/dev/sdc", "S1", PATH_STANDBY | PATH_DM_COMPONENT, true, false},
        {"/dev/sdd", "S3", PATH_AVAILABLE | PATH_DM_COMPONENT, true, false},
        {"/dev/sde", "S9", PATH_AVAILABLE, true, true},
        {"/dev/sdf", "unknown", PATH_AVAILABLE, true, true},
    };
    // The candidates are built afresh for each mode, because the filter changes states and closes
    // gaps in the array it is given.
    for (int remove_entries : {0, 1}) {
        std::vector<info_s> v;
        for (auto &c : cases) {
            info_s i;
            info_init(&i);
            snprintf(i.rawdevice, sizeof i.rawdevice, "%s", c.path);
            snprintf(i.serial_number, sizeof i.serial_number, "%s", c.serial);
            snprintf(i.inquiry_string, sizeof i.inquiry_string, "QVSIM LUN");
            // Only the plain state goes in, so the multipath bits expected below must have been
            // set by the filter.
            i.path_state = (c.state & PATH_STANDBY) ? PATH_STANDBY : PATH_AVAILABLE;
            // Nonzero on purpose: the filter sets the adapter number of a multipath device to 0,
            // which is checked below.
            i.hba_id = 4;
            v.push_back(i);
        }
        int n = (int)v.size();
        std::string out = captured_stdout([&] { disk_scan_multipath_filter(v.data(), &n, remove_entries, 2); });
        std::vector<std::string> kept;
        size_t at = 0;
        // Walks the table and the filtered array side by side. The index moves on only for rows
        // expected to survive, so the survivors must also have kept their order.
        for (auto &c : cases) {
            if (!(remove_entries ? c.kept_all : c.kept))
                continue;
            ASSERT_LT(at, (size_t)n) << c.path;
            EXPECT_STREQ(v[at].rawdevice, c.path);
            EXPECT_EQ(v[at].path_state, c.state) << c.path;
            if (c.state & PATH_DM_MPATH) {
                EXPECT_EQ(v[at].hba_id, 0) << c.path;
            }
            at++;
        }
        // Nothing is left over at the end. Of 12 candidates the four partitions go in both modes,
        // leaving 8; removing the three members as well leaves 5.
        EXPECT_EQ(at, (size_t)n);
        EXPECT_NE(out.find("Found multipath device '/dev/mapper/mpatha'\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Ignored multipath partition device '/dev/mapper/mpath1p1'\n"), std::string::npos);
        EXPECT_NE(out.find("Ignored potential multipath device '/dev/mapper/mpathq', missing serial number or "
                           "inquiry info\n"),
                  std::string::npos);
        EXPECT_NE(out.find("Found multipath component device '/dev/sdc'\n"), std::string::npos);
        EXPECT_EQ(out.find("Remove multipath component device") != std::string::npos, remove_entries == 1);
    }
}

// Candidates are matched to the members of MD arrays by device number. The filter takes the
// matches out of the array, lowers the count and uses up the slave list.
TEST(DiscoverFilters, MdMembersLeaveTheCandidatesAndTheSlaveList)
{
    md_free_slaves();
    std::vector<info_s> v(4);
    // The third number belongs to the MD device itself (major 9), which has to stay while its
    // members go.
    const dev_t devs[4] = {makedev(8, 16), makedev(8, 32), makedev(9, 0), makedev(8, 48)};
    for (int i = 0; i < 4; i++) {
        info_init(&v[i]);
        snprintf(v[i].rawdevice, sizeof v[i].rawdevice, "/dev/qv%d", i);
        v[i].info_rawdev = (uint32_t)devs[i];
    }
    ASSERT_EQ(md_add_slave("/dev/md0", "/dev/qv0", makedev(8, 16), 0), 0);
    ASSERT_EQ(md_add_slave("/dev/md0", "/dev/qv3", makedev(8, 48), 0), 0);
    // A member that no candidate stands for; it must neither remove anything nor remain in the
    // list.
    ASSERT_EQ(md_add_slave("/dev/md0", "/dev/gone", makedev(8, 80), 0), 0);
    int n = 4;
    std::string out = captured_stdout([&] { disk_scan_mdslave_filter(v.data(), &n, 4); });
    // Entries 0 and 3 are gone and the other two have moved to the front in their old order.
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(v[0].rawdevice, "/dev/qv1");
    EXPECT_STREQ(v[1].rawdevice, "/dev/qv2");
    EXPECT_EQ(md_slave_list, nullptr);
    EXPECT_NE(out.find("disk_scan_mdslave_filter: MD /dev/md0: Removing slave /dev/qv3 8/48\n"), std::string::npos)
        << out;
}

// The sort key is standby or not, then controller, adapter and LUN. An unusable path is not put
// behind the active ones: 0x102 counts as controller 2 and lies between 1 and 3. Likewise adapter
// 0x300 counts as 0 and comes before adapter 1.
TEST(DiscoverFilters, ActivePathsComeFirstThenControllerAdapterLun)
{
    struct K {
        uint32_t state;
        int ctl, hba, lun;
    };
    // In the order wanted; the low byte of each number counts.
    const K keys[] = {{PATH_AVAILABLE, 1, 0, 0},     {PATH_AVAILABLE, 1, 0, 7},     {PATH_AVAILABLE, 1, 2, 0},
                      {PATH_UNUSABLE, 0x102, 2, 1},  {PATH_AVAILABLE, 3, 0, 0},     {PATH_STANDBY, 0, 0, 0},
                      {PATH_STANDBY, 1, 0x300, 0},   {PATH_STANDBY, 1, 1, 0}};
    std::vector<info_s> v;
    for (auto &k : keys) {
        info_s i;
        info_init(&i);
        i.path_state = k.state;
        i.controller_id = k.ctl;
        i.hba_id = k.hba;
        i.lun_id = k.lun;
        v.push_back(i);
    }
    // Compares each of the 8 keys with each other one in both directions and with itself, 64 pairs
    // in all. The sign must follow the table's order, and 0 may come only from a key against
    // itself, so the order has no ties or contradictions.
    for (size_t a = 0; a < v.size(); a++)
        for (size_t b = 0; b < v.size(); b++) {
            int r = infot_compare(&v[a], &v[b]);
            EXPECT_EQ(r < 0, a < b) << a << " " << b;
            EXPECT_EQ(r == 0, a == b) << a << " " << b;
        }
}

// ---- whole scans ----

TEST_F(DiscoverTest, TwinsMergeAndOrphansStandAlone)
{
    labelled("/dev/sdb", makedev(8, 16), kNaa1, "qvdisk0", 1);
    disk("/dev/sdc", makedev(8, 32), kNaa1, 2);                 // passive twin of sdb
    labelled("/dev/sdd", makedev(8, 48), kNaa2, "qvdisk2", 3);  // passive without twin
    disk("/dev/sde", makedev(8, 64), kNaa3, 4);                 // no label
    disk("/dev/sdf", makedev(8, 80), kNaa3, 5);                 // passive twin of sde
    disk("/dev/sdg", makedev(8, 96), kNaa4, 6).block_len = 520; // unusable block size
    // Listed in the reverse of the order wanted, so the result can owe its order to the sort
    // alone.
    list("device=/dev/sdg\n"
         "device=/dev/sdf usage=passive\n"
         "device=/dev/sde\n"
         "device=/dev/sdd usage=standby\n"
         "device=/dev/sdc usage=Passive\n"
         "device=/dev/sdb\n");
    // 6111 blocks, far below the capacity of 24576, so an entry sized by the device instead of its
    // label would fail.
    const uint32_t sdb_size = 24576 - 18465;
    // The lines about skipped and adopted paths that are searched for below are printed at this
    // level.
    LogDebug = LOGDEBUG_VERBOSE;
    DiskList l;
    std::string out = captured_stdout([&] { l.scan(); });
    LogDebug = 0;
    auto e = l.entries();
    // Six paths become three entries. sdg drops out for its block size and sde for want of a
    // label, and sdf has no other disk to be a twin of; sdb, its twin sdc and the orphan sdd
    // remain.
    ASSERT_EQ(l.count, 3) << out;
    ASSERT_EQ(e.size(), 3u);

    // Active paths first, then the passive ones by LUN.
    EXPECT_STREQ(e[0]->zrdi_rawdevname, "/dev/sdb");
    EXPECT_STREQ(e[0]->zrdi_name, "qvdisk0");
    EXPECT_EQ(e[0]->zrdi_size, sdb_size);
    EXPECT_EQ(e[0]->zrdi_path_state & (PATH_AVAILABLE | PATH_STANDBY), (uint32_t)PATH_AVAILABLE);

    // The twin: the disk's name and size, its own devices and state.
    EXPECT_STREQ(e[1]->zrdi_rawdevname, "/dev/sdc");
    EXPECT_STREQ(e[1]->zrdi_blkdevname, "/dev/sdc");
    EXPECT_STREQ(e[1]->zrdi_name, "qvdisk0");
    EXPECT_EQ(e[1]->zrdi_size, sdb_size);
    EXPECT_EQ(e[1]->zrdi_dev_arg1, (uint32_t)makedev(8, 32));
    EXPECT_EQ(e[1]->zrdi_lun_id, 2);
    EXPECT_TRUE(e[1]->zrdi_path_state & PATH_STANDBY);
    EXPECT_STREQ(e[1]->zrdi_serial_number, e[0]->zrdi_serial_number);

    EXPECT_STREQ(e[2]->zrdi_rawdevname, "/dev/sdd");
    EXPECT_STREQ(e[2]->zrdi_name, "qvdisk2");
    // Listed as standby, but with no active path to the disk the orphan is put to use and its
    // state turned to available.
    EXPECT_EQ(e[2]->zrdi_path_state & (PATH_AVAILABLE | PATH_STANDBY), (uint32_t)PATH_AVAILABLE);

    // Each entry as discovery fills it.
    for (auto *x : e) {
        EXPECT_EQ(x->zrdi_vhsize, 1048576u);
        EXPECT_EQ(x->zrdi_rawdev_vhsize, 1048576u);
        EXPECT_EQ(x->zrdi_dev_arg1, x->zrdi_dev_arg2);
        EXPECT_STREQ(x->zrdi_data_rawdevname, x->zrdi_rawdevname);
        EXPECT_STREQ(x->zrdi_data_blkdevname, x->zrdi_blkdevname);
        EXPECT_EQ(x->zrdi_sectorsize, 512u);
        // Adapter 3 and controller 1 are the top and low bytes that disk() packed into the id
        // word.
        EXPECT_EQ(x->zrdi_hba_id, 3);
        EXPECT_EQ(x->zrdi_cntl_id, 1);
        EXPECT_STREQ(x->zrdi_controller_name, "50014EE000000007");
        EXPECT_STREQ(x->zrdi_inquiry_string, "ATA     WDC WD40EFRX    0A82");
    }
    EXPECT_EQ(fake.open_fds(), 0);
    // The counts follow the stages: one entry from the active paths (sdb), two once the passive
    // twin sdc is merged in, three after the orphan sdd is taken up.
    for (const char *line : {"  Skipping Unusable path for /dev/sdg, state = 0x40000200\n",
                             "disk_scan_finalized returned 0 count 1\n", "merge_zrfs_disk_label returned 0 count 2\n",
                             "disk_scan_finalize returned 0 count 3\n  Utilizing Orphan Passive path for /dev/sdd\n",
                             "ZrDskVolumes found 3 disks -  cksum 0x"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    // One path per disk name when multiple paths are off.
    NoMultiplePaths = 1;
    // sdc bears the same disk name as sdb and is left out now; sdd has a name of its own and
    // stays.
    DiskList one;
    one.scan();
    auto o = one.entries();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_STREQ(o[0]->zrdi_rawdevname, "/dev/sdb");
    EXPECT_STREQ(o[1]->zrdi_rawdevname, "/dev/sdd");
}

// Two passive paths of a disk without an active path, the first of which
// cannot be read: the first is an orphan that fails, the second is then an
// orphan of its own and gives the disk its entry.
TEST_F(DiscoverTest, AnUnreadableOrphanIsNoActiveTwin)
{
    // Same id as sdd but a lower LUN, so this path is tried first.
    disk("/dev/sdc", makedev(8, 32), kNaa1, 2);                 // no label
    labelled("/dev/sdd", makedev(8, 48), kNaa1, "qvdisk0", 3);
    list("device=/dev/sdc usage=passive\ndevice=/dev/sdd usage=standby\n");
    LogDebug = LOGDEBUG_VERBOSE;
    DiskList l;
    std::string out = captured_stdout([&] { l.scan(); });
    LogDebug = 0;
    auto e = l.entries();
    // Had the failed sdc been kept as the disk's active path, sdd would have been merged as its
    // twin and the disk lost.
    ASSERT_EQ(e.size(), 1u) << out;
    EXPECT_STREQ(e[0]->zrdi_rawdevname, "/dev/sdd");
    EXPECT_STREQ(e[0]->zrdi_name, "qvdisk0");
    EXPECT_NE(out.find("  Utilizing Orphan Passive path for /dev/sdd\n"), std::string::npos) << out;
    EXPECT_EQ(fake.open_fds(), 0);
}

// The checksum covers the text fields up to their end and a limited part of the device names, and
// depends on the order of entries. Equal scans have to give equal sums, since a sum that moved
// without cause would look like a changed disk list.
TEST_F(DiscoverTest, ChecksumFollowsTheList)
{
    labelled("/dev/sdb", makedev(8, 16), kNaa1, "qvdisk0", 1);
    labelled("/dev/sdc", makedev(8, 32), kNaa2, "qvdisk1", 2);
    list("device=/dev/sdb\ndevice=/dev/sdc\n");
    DiskList a, b;
    ASSERT_EQ(a.scan(), 2);
    EXPECT_NE(a.cksum, 0u);
    EXPECT_EQ(a.cksum, RefCksum(a.head));
    EXPECT_EQ(disk_list_cksum(a.head), a.cksum);
    ASSERT_EQ(b.scan(), 2);
    EXPECT_EQ(b.cksum, a.cksum);

    // Bytes past a text's end do not count; a renamed disk does.
    zrfsdsklabel_t copy = *a.head;
    // Cut loose from the rest of the list, so the sum taken next is that of one entry.
    copy.zrdi_next = nullptr;
    uint32_t one = disk_list_cksum(&copy);
    // The name "qvdisk0" ends at byte 7; the filler goes into bytes 8 to 17, behind the
    // terminator.
    memset(copy.zrdi_name + strlen(copy.zrdi_name) + 1, 'x', 10);
    EXPECT_EQ(disk_list_cksum(&copy), one);
    memset(copy.zrdi_blkdevname + 100, 'x', 10);    // beyond the 72 bytes covered
    EXPECT_EQ(disk_list_cksum(&copy), one);
    EXPECT_EQ(disk_list_cksum(nullptr), 0u);

    WriteLabel("/dev/sdc", "qvdisk9", false);
    DiskList c;
    ASSERT_EQ(c.scan(), 2);
    EXPECT_NE(c.cksum, a.cksum);
    EXPECT_EQ(c.cksum, RefCksum(c.head));

    // Swapping the order of two disks changes it too.
    list("device=/dev/sdc\ndevice=/dev/sdb\n");
    // Changing the order in the list file is not enough, because entries are sorted by LUN. With
    // LUN 9 sdb now falls behind sdc, which has 2.
    fake.lun("/dev/sdb")->idlun = 1u | 9u << 8 | 3u << 24;
    DiskList d;
    ASSERT_EQ(d.scan(), 2);
    EXPECT_STREQ(d.head->zrdi_rawdevname, "/dev/sdc");
    // Compared with the scan made after the renaming, so the new name cannot account for the
    // difference.
    EXPECT_NE(d.cksum, c.cksum);

    // An empty list.
    list("");
    // The file exists but names nothing: no entries, and the same sum of 0 as for a null list.
    DiskList none;
    EXPECT_EQ(none.scan(), 0);
    EXPECT_EQ(none.cksum, 0u);
}

// The list gives the three disks a geometry of 12 x 8 x 32, or 3072 blocks, an eighth of their
// 24576. What happens then depends on the kind of label: the GPT one is accepted, the VTOC one
// made on the larger geometry is refused, and the one marked as past the geometry maximum is
// accepted with a note.
TEST_F(DiscoverTest, VtocLabelsLargerThanTheGeometry)
{
    // Labelled on the device's own geometry, found through a smaller one.
    labelled("/dev/sdb", makedev(8, 16), kNaa1, "qvdisk0", 1);
    FakeLun &c = disk("/dev/sdc", makedev(8, 32), kNaa2, 2);
    c.data.resize(24576 * 512);
    WriteLabel("/dev/sdc", "qvdisk1", false, ZRLABEL_ZRFS, 0);
    FakeLun &d = disk("/dev/sdd", makedev(8, 48), kNaa3, 3);
    d.data.resize(24576 * 512);
    // Past the geometry maximum when labelled: label version 0.
    WriteLabel("/dev/sdd", "qvdisk2", false, ZRLABEL_ZRFS, 17000000);
    list("device=/dev/sdc capacity=24576 geometry=12/8/32/512\n"
         "device=/dev/sdd capacity=24576 geometry=12/8/32/512\n"
         "device=/dev/sdb capacity=24576 geometry=12/8/32/512\n");
    DiskList l;
    // sdb and sdd; the label of sdc claims more than the listed geometry offers.
    ASSERT_EQ(l.scan(), 2) << log.text;
    auto e = l.entries();
    EXPECT_STREQ(e[0]->zrdi_name, "qvdisk0");  // a GPT form knows no geometry
    EXPECT_STREQ(e[1]->zrdi_name, "qvdisk2");
    // The size comes from the label even though it is far more than the capacity of the device.
    EXPECT_EQ(e[1]->zrdi_size, 17000000u);
    EXPECT_TRUE(log.has("7:Disk device \"qvdisk1\" has a soft labeled capacity of ")) << log.text;
    EXPECT_TRUE(log.has("Device /dev/sdc will not be accessible through ZRFS on this system.")) << log.text;
    EXPECT_TRUE(log.has("7:Note: Disk \"qvdisk2\" appears to have a Solaris-incompatible\ndisk label.  Device "
                        "/dev/sdd will be usable on this system but\nwill be rejected by ZRFS on Solaris systems.\n"))
        << log.text;
}

// One changed bit in a label must keep the disk off the list. Each row is first scanned undamaged,
// so that the later refusal can be put down to that bit alone.
TEST_F(DiscoverTest, DamagedLabelsKeepTheDiskOut)
{
    // Offsets count from the start of the disk in blocks of 512 bytes: 512 * 34 + 3 is byte 3 of
    // block 34, and 1024 + 5 is byte 5 of block 2. The block numbers reappear in the SUM messages.
    const struct {
        const char *what;
        int type;
        size_t at;          // byte changed
        const char *debug;  // logged with the verbose mask
    } cases[] = {
        {"GPT record sum", ZRLABEL_ZRFS_EFI, 512 * 34 + 3, "get_zrfs_disk_label SUM 34 failed on /dev/sdb."},
        {"GPT header", ZRLABEL_ZRFS_EFI, 512 + 1, "get_zrfs_disk_label no ZRFS VOL label on /dev/sdb."},
        {"VTOC header sum", ZRLABEL_ZRFS, 100, "get_zrfs_disk_label SUM 0 failed on /dev/sdb."},
        {"VTOC record sum", ZRLABEL_ZRFS, 1024 + 5, "get_zrfs_disk_label SUM 2 failed on /dev/sdb."},
    };
    FakeLun &b = disk("/dev/sdb", makedev(8, 16), kNaa1);
    b.data.resize(24576 * 512);
    list("device=/dev/sdb\n");
    for (auto &c : cases) {
        // Writing a new label repairs the damage done by the previous row, so each row starts from
        // a good disk.
        WriteLabel("/dev/sdb", "qvdisk0", false, c.type, c.type == ZRLABEL_ZRFS ? 20000 : 0);
        DiskList good;
        ASSERT_EQ(good.scan(), 1) << c.what;
        // Flips a single bit directly in the backing store; the device behind the path does not
        // change otherwise.
        b.data[c.at] ^= 0x40;
        LogDebug = LOGDEBUG_VERBOSE;
        // Emptied here so that the message searched for below must come from this row's scan.
        log.text.clear();
        DiskList bad;
        (void)captured_stdout([&] { bad.scan(); });
        LogDebug = 0;
        EXPECT_EQ(bad.count, 0) << c.what;
        EXPECT_TRUE(log.has(std::string("1:") + c.debug)) << c.what << "\n" << log.text;
    }
}

// With the list switched off, devices are found by name patterns. sdc and sdd share the id of
// mpatha and are therefore skipped as its members, leaving one entry for that disk.
TEST_F(DiscoverTest, PatternScanFindsMultipathDevicesAndSkipsTheirPaths)
{
    ScopedVar off("ZRPATHS", "none");
    labelled("/dev/sdb", makedev(8, 16), kNaa1, "qvdisk0", 1);
    labelled("/dev/mapper/mpatha", makedev(253, 2), kNaa2, "qvdisk1", 2);
    disk("/dev/sdc", makedev(8, 32), kNaa2, 3);
    disk("/dev/sdd", makedev(8, 48), kNaa2, 4);
    disk("/dev/hda", makedev(3, 0), kNaa3, 5);
    LogDebug = LOGDEBUG_VERBOSE;
    DiskList l;
    std::string out = captured_stdout([&] { l.scan(); });
    LogDebug = 0;
    auto e = l.entries();
    ASSERT_EQ(e.size(), 2u) << out;
    // First in spite of its higher LUN: the multipath filter gives such a device adapter 0, which
    // sorts before the adapter 3 of sdb.
    EXPECT_STREQ(e[0]->zrdi_rawdevname, "/dev/mapper/mpatha");
    EXPECT_TRUE(e[0]->zrdi_path_state & PATH_DM_MPATH);
    EXPECT_STREQ(e[0]->zrdi_name, "qvdisk1");
    EXPECT_STREQ(e[1]->zrdi_rawdevname, "/dev/sdb");
    // sdb, mpatha and the two members are candidates; hda is not, and its empty command log shows
    // that it was never probed.
    EXPECT_NE(out.find("ZrDskVolumes dvhinfo_count = 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Skipping multipath component /dev/sdc, state = 0x1000204\n"), std::string::npos) << out;
    EXPECT_EQ(fake.lun("/dev/hda")->cdbs.size(), 0u);
}

// ---- device parameters ----

struct DeviceParamsTest : DiscoverTest {
    const std::string params = std::string(kConf) + "/deviceparams";
    // Makes the sysfs queue directory of a block device. The attributes named have to be there
    // beforehand, because a setting is written to an existing file and a missing one makes the
    // pass fail.
    void queue(const std::string &dev, const char *rotational, const char *granularity,
               std::vector<std::string> attrs)
    {
        const std::string q = "/sys/block/" + dev + "/queue/";
        fake.add_file(q + "rotational", rotational);
        fake.add_file(q + "discard_granularity", granularity);
        for (auto &a : attrs)
            fake.add_file(q + a, "old");
    }
    // Attribute files written since the last call, as "dev/attr=value".
    size_t seen = 0;
    // Returns what was written since the previous call, tracked by the position in seen; calling
    // it and dropping the result skips earlier writes. A write to /sys/block/sdb/queue/nr_requests
    // of 64 reads "sdb/nr_requests=64". A path without "/queue/" makes replace throw, so a write
    // elsewhere fails the test.
    std::vector<std::string> writes()
    {
        std::vector<std::string> v;
        auto &w = fake.file_writes();
        for (; seen < w.size(); seen++) {
            std::string p = w[seen].first;
            p = p.substr(strlen("/sys/block/"));
            p.replace(p.find("/queue/"), 7, "/");
            v.push_back(p + "=" + w[seen].second);
        }
        return v;
    }
    // Runs set_device_io_params on an entry made up here and returns the state bits it added,
    // leaving out those passed in. The path's serial number and inquiry text are fixed so that
    // candidates in arr can match them as members.
    uint32_t apply(const char *blkdev, uint32_t state = PATH_AVAILABLE, dev_t dev = 0, const info_s *arr = nullptr,
                   int n = 0)
    {
        zrfsdsklabel_t e = {};
        snprintf(e.zrdi_blkdevname, sizeof e.zrdi_blkdevname, "%s", blkdev);
        e.zrdi_path_state = state;
        e.zrdi_dev_arg1 = (uint32_t)dev;
        info_s p;
        info_init(&p);
        snprintf(p.serial_number, sizeof p.serial_number, "S1");
        snprintf(p.inquiry_string, sizeof p.inquiry_string, "QVSIM LUN");
        set_device_io_params(&e, &p, arr, n);
        return e.zrdi_path_state & ~state;
    }
};

// A setting can be limited to solid-state or rotating disks by an "ssd" word, which holds for its
// own line. Settings are applied in the order of the file, and the first attribute that cannot be
// opened ends the pass for that disk.
TEST_F(DeviceParamsTest, ValuesGoToTheDisksTheyAreFor)
{
    const std::vector<std::string> attrs = {"nr_requests", "rq_affinity", "read_ahead_kb", "scheduler",
                                            "max_sectors_kb"};
    // Not rotating and with a discard size above 0, so the entry gains both state bits; sdc below
    // is the opposite and gains neither.
    queue("sdb", "0", "4096", attrs);
    queue("sdc", "1", "0", attrs);
    queue("sdd", "0", "0", {"read_ahead_kb", "max_sectors_kb"});  // no scheduler file
    // Name and value may be joined by "=" or set apart by a blank. The bad value "ssd=7" is
    // reported and sets no limit, so iosched applies to both kinds of disk. The name made of
    // parent directories is refused, while the setting after it on the same line is still taken.
    fake.add_file(params, "# queue settings\n"
                          "ssd 1 nr_requests=64 rq_affinity 2\n"
                          "read_ahead_kb=4096   \n"
                          "ssd=0 scheduler=mq-deadline\n"
                          "ssd=7 iosched=none # the rest is a comment\n"
                          "../../../etc/qvfs=1 max_sectors_kb=512\n");
    EXPECT_EQ(apply("/dev/sdb"), (uint32_t)(PATH_NONROTATIONAL | PATH_DISCARD));
    EXPECT_EQ(writes(), (std::vector<std::string>{"sdb/nr_requests=64", "sdb/rq_affinity=2", "sdb/read_ahead_kb=4096"}));
    // sdb has no "iosched": that ends its pass, max_sectors_kb included.
    EXPECT_TRUE(log.has("3:failed to open /sys/block/sdb/queue/iosched"));
    EXPECT_EQ(apply("/dev/sdc"), 0u);
    // The two ssd settings are passed over for this rotating disk and the scheduler line takes
    // effect; then iosched ends the pass here too.
    EXPECT_EQ(writes(), (std::vector<std::string>{"sdc/read_ahead_kb=4096", "sdc/scheduler=mq-deadline"}));
    EXPECT_EQ(apply("/dev/sdd"), (uint32_t)PATH_NONROTATIONAL);
    // The very first setting, nr_requests, has no file for sdd, so the pass ends before
    // read_ahead_kb, which does have one.
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(log.has("3:failed to open /sys/block/sdd/queue/nr_requests"));
    // A device without sysfs attributes counts as rotational.
    EXPECT_EQ(apply("/dev/sdq"), 0u);

    for (const char *line : {"0:deviceparams: nr_requests=64 for ssd disks", "0:deviceparams: read_ahead_kb=4096 for all disks",
                             "0:deviceparams: scheduler=mq-deadline for hd disks", "3:deviceparams: invalid SSD value 7",
                             "0:deviceparams: iosched=none for all disks", "3:deviceparams: invalid parameter name ../../../etc/qvfs",
                             "0:deviceparams: max_sectors_kb=512 for all disks"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.text;
    // nr_requests, rq_affinity, read_ahead_kb, scheduler, iosched and max_sectors_kb; the refused
    // name takes no place in the table.
    EXPECT_EQ(dscint::deviceparams.param_count, 6);

    // Read again only when the file changed.
    log.text.clear();
    apply("/dev/sdc");
    EXPECT_FALSE(log.has("deviceparams:"));
    fake.add_file(params, "nr_requests=8\n");
    // Skips what the last call wrote for sdc, so that the next comparison sees the new file's
    // setting alone.
    writes();
    apply("/dev/sdc");
    EXPECT_EQ(writes(), (std::vector<std::string>{"sdc/nr_requests=8"}));
    // The new contents replace the old table; they are not added to it.
    EXPECT_EQ(dscint::deviceparams.param_count, 1);
}

// Setting names become the last part of a path under the queue directory. A name with a slash, a
// lone dot or two dots in a row is refused, and the settings after it on the line are still read.
TEST_F(DeviceParamsTest, NamesThatWouldLeaveTheQueueDirectoryAreRefused)
{
    queue("sdb", "1", "0", {"nr_requests"});
    // Stands beside the queue directory, one level up. A write to it would lack the "/queue/" part
    // and make writes() throw.
    fake.add_file("/sys/block/sdb/nr_requests", "outside");
    fake.add_file(params, "..=1 a/b=2 .=3 x..y=4 nr_requests=5\n");
    apply("/dev/sdb");
    EXPECT_EQ(writes(), (std::vector<std::string>{"sdb/nr_requests=5"}));
    EXPECT_EQ(dscint::deviceparams.param_count, 1);
    for (const char *bad : {"..", "a/b", ".", "x..y"})
        EXPECT_TRUE(log.has(std::string("3:deviceparams: invalid parameter name ") + bad)) << bad;
    // A device name that is not one sysfs component is never a path either.
    writes();
    apply("/dev/..");
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(log.has("3:failed to open ../nr_requests"));
}

// Twenty settings on one line and twenty on lines of their own count against the same limit. The
// first 32 are kept, p0 to p31, so the table fills up in the second group.
TEST_F(DeviceParamsTest, TheTableHoldsThirtyTwoEntries)
{
    std::string text;
    for (int i = 0; i < 20; i++)
        text += "p" + std::to_string(i) + "=1 ";
    text += "\n";
    for (int i = 20; i < 40; i++)
        text += "p" + std::to_string(i) + "=1\n";
    fake.add_file(params, text);
    // sdb has no queue directory here; the call serves to have the file read.
    apply("/dev/sdb");
    EXPECT_EQ(dscint::deviceparams.param_count, DEVICEPARAMS_MAX);
    EXPECT_EQ(std::string(dscint::deviceparams.entries[31].param), "p31");
    EXPECT_TRUE(log.has("3:deviceparams: to many parameters exceed max 32"));
    // Settings beyond the limit are not announced either, as that would suggest they take effect.
    EXPECT_FALSE(log.has("p32=1"));
}

// Settings for a multipath device also go to its member paths, found through its sysfs slaves
// directory or, without one, among the candidates with the same serial number and inquiry text.
TEST_F(DeviceParamsTest, MultipathDevicesAndTheirMembers)
{
    fake.add_file(params, "nr_requests=32\n");
    for (const char *d : {"dm-2", "sdc", "sdd", "sde"})
        queue(d, "1", "0", {"nr_requests"});
    // Replaces the value queue() has just written, making sdd the one disk here that does not
    // rotate.
    fake.add_file("/sys/block/sdd/queue/rotational", "0");
    fake.add_file("/sys/block/dm-2/slaves/sdc", "");
    fake.add_file("/sys/block/dm-2/slaves/sdd", "");
    // The name under /dev/mapper has no sysfs directory; minor number 2 leads to dm-2. Both dm-2
    // and sdc report a rotating disk, so the bit gained comes from the member sdd.
    EXPECT_EQ(apply("/dev/mapper/mpatha", PATH_AVAILABLE | PATH_DM_MPATH, makedev(253, 2)), (uint32_t)PATH_NONROTATIONAL);
    // The device itself first, then its slaves. sde has a queue directory too but is not a slave
    // and is left alone.
    EXPECT_EQ(writes(), (std::vector<std::string>{"dm-2/nr_requests=32", "sdc/nr_requests=32", "sdd/nr_requests=32"}));

    // Without a slaves directory the member paths among the candidates stand in.
    std::vector<info_s> arr(3);
    const char *paths[] = {"/dev/sdd", "/dev/sde", "/dev/sdf"};
    // The third candidate carries another serial number, so it must not be taken for a member of
    // mpathb.
    const char *serials[] = {"S1", "S1", "S2"};
    for (int i = 0; i < 3; i++) {
        info_init(&arr[i]);
        snprintf(arr[i].rawdevice, sizeof arr[i].rawdevice, "%s", paths[i]);
        snprintf(arr[i].serial_number, sizeof arr[i].serial_number, "%s", serials[i]);
        snprintf(arr[i].inquiry_string, sizeof arr[i].inquiry_string, "QVSIM LUN");
        arr[i].path_state = PATH_AVAILABLE | PATH_DM_COMPONENT;
    }
    queue("dm-3", "1", "0", {"nr_requests"});
    EXPECT_EQ(apply("/dev/mapper/mpathb", PATH_AVAILABLE | PATH_DM_MPATH, makedev(253, 3), arr.data(), 3),
              (uint32_t)PATH_NONROTATIONAL);
    EXPECT_EQ(writes(), (std::vector<std::string>{"dm-3/nr_requests=32", "sdd/nr_requests=32", "sde/nr_requests=32"}));
}

// ---- programs of the site, on real files ----

TEST(DiscoverPrograms, AnExecutableListIsRunWhenItMayBe)
{
    // A path list with execute permission is run and its output read as the list, provided its
    // owner and mode pass the check. A refused one is reported and the return value is 0, as if
    // there were no list.
    fresh_process_state();
    RealFiles rf;
    LogCapture log;
    ScopedVar no_paths("ZRPATHS", nullptr);
    const std::string list = rf.dir + "/zrpaths";
    // "$#" is the number of arguments, so the first name ends in 0 just when the script was
    // started without arguments.
    const std::string script = "#!/bin/sh\n"
                               "echo \"device=/nonexistent/qvdisk$#\"\n"
                               "echo 'device=/nonexistent/qvdisk7'\n";
    const struct {
        const char *what;
        mode_t mode;
        uid_t owner;
        int want;
    } cases[] = {
        {"owned by root", 0755, 0, 1},
        {"owner-executable only", 0700, 0, 1},
        {"group-writable", 0775, 0, 0},
        {"writable by anyone", 0757, 0, 0},
        {"owned by another user", 0755, 65534, 0},
    };
    for (auto &c : cases) {
        // Without root's rights a file cannot be given to another user, so such rows are skipped.
        if (c.owner != geteuid() && geteuid() != 0)
            continue;
        WriteText(list, script, c.mode);
        // Comes after the text and mode are in place; a group of -1 leaves the group as it is.
        ASSERT_EQ(chown(list.c_str(), c.owner, (gid_t)-1), 0);
        info_s *array = nullptr;
        int count = 0, rc = 0;
        testing::internal::CaptureStderr();
        std::string out = captured_stdout([&] { rc = disk_scan_explicit_config(nullptr, &count, &array, 0); });
        std::string err = testing::internal::GetCapturedStderr();
        free(array);
        EXPECT_EQ(rc, c.want) << c.what;
        if (c.want == 1) {
            // Its output is the list; it got no arguments.
            EXPECT_NE(out.find("disk_scan_try_device failed for </nonexistent/qvdisk0>"), std::string::npos) << out;
            EXPECT_NE(out.find("disk_scan_try_device erred </nonexistent/qvdisk7>"), std::string::npos) << out;
        } else {
            EXPECT_NE(err.find("Cannot execute " + list + " - Operation not permitted"), std::string::npos) << err;
            EXPECT_TRUE(log.has(list + " is not run")) << log.text;
            // No path from the script was tried: it was not run, nor was its text read as a plain
            // list.
            EXPECT_EQ(out.find("qvdisk"), std::string::npos) << c.what;
        }
    }
    // One that cannot be started at all falls back as well.
    WriteText(list, "not a program\n", 0755);
    // The mode is accepted this time, but the text has no interpreter line, so the system refuses
    // to execute it.
    info_s *array = nullptr;
    int count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_scan_explicit_config(nullptr, &count, &array, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot execute " + list + " - Exec format error"), std::string::npos) << err;
    free(array);
}

// Runs fn on a thread of its own: true when it ends by itself. A call
// that hangs in a FIFO's open or read is let go by opening the FIFO's
// other end until it ends, so that a failure does not hang the test.
bool EndsByItself(const std::function<void()> &fn, const std::vector<std::string> &fifos)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    bool ended = wait_until([&] { return done.load(); }, kWaitBound, "the call to end");
    // Opening a FIFO for writing without blocking fails as long as nobody reads it; once a reader
    // waits, the open succeeds and the close gives that reader its end of file. Repeated until the
    // call is done, since it may open a FIFO more than once.
    while (!done) {
        for (const std::string &f : fifos) {
            int w = open(f.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        std::this_thread::yield();
    }
    // Has to come before the return: fn works on locals of the caller, and destroying a thread
    // that was not joined ends the program.
    t.join();
    return ended;
}

// A FIFO named by the path list, matched by a pattern, put in place of the
// list file after it was checked, or standing as the device-parameter
// file, never holds discovery: only devices are probed and only regular
// files read.
TEST(DiscoverPrograms, FifosNeverHoldDiscovery)
{
    fresh_process_state();
    RealFiles rf;
    LogCapture log;
    ScopedVar no_paths("ZRPATHS", nullptr);
    const std::string fifo = rf.dir + "/qvfifo", list = rf.dir + "/zrpaths";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The FIFO is reached once by its name and once through a pattern. In both cases the list
    // counts as used, hence 1, but the FIFO does not become a candidate.
    for (const std::string &text : {"device=" + fifo + "\n", "wildcard=" + rf.dir + "/qvfi*\n"}) {
        SCOPED_TRACE(text);
        WriteText(list, text, 0644);
        info_s *array = nullptr;
        int count = 0, rc = -1;
        EXPECT_TRUE(EndsByItself([&] { rc = disk_scan_explicit_config(nullptr, &count, &array, 0); }, {fifo}));
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(count, 0);
        free(array);
    }

    // The list file itself a FIFO by the time it is opened: a stat that
    // still sees the regular file it was stands for the swap.
    unlink(list.c_str());
    // From here on the list itself is the FIFO; the regular file had to be unlinked first, as
    // mkfifo does not replace an existing name.
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    // A copy of the table in use, so that only stat differs. It must stay in scope until the
    // previous table is installed again below.
    devaccess_ops_t swapped = rf.ops;
    swapped.stat = [](void *, const char *path, struct stat *st) {
        int r = ::stat(path, st);
        // Only FIFOs are passed off as regular files; other results come back unchanged.
        if (r == 0 && S_ISFIFO(st->st_mode))
            st->st_mode = S_IFREG | 0644;
        return r;
    };
    const devaccess_ops_t *prev = DevAccessInstall(&swapped);
    info_s *array = nullptr;
    int count = 0, rc = -1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(EndsByItself([&] { rc = disk_scan_explicit_config(nullptr, &count, &array, 0); }, {list}));
    std::string err = testing::internal::GetCapturedStderr();
    DevAccessInstall(prev);
    free(array);
    // The stat before the open saw a regular file, so this refusal has to come from a check made
    // after it.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find("<" + list + "> is not a regular file - fifo"), std::string::npos) << err;

    // The device-parameter file.
    const std::string params = rf.dir + "/deviceparams";
    ASSERT_EQ(mkfifo(params.c_str(), 0600), 0);
    zrfsdsklabel_t e = {};
    snprintf(e.zrdi_blkdevname, sizeof e.zrdi_blkdevname, "%s", "/dev/qvnone");
    info_s path;
    info_init(&path);
    EXPECT_TRUE(EndsByItself([&] { set_device_io_params(&e, &path, nullptr, 0); }, {params}));
    EXPECT_TRUE(log.has("Failed to open: " + params)) << log.text;
}

// Puts a real shell script in the program directory and reads its traces: calls lists how it was
// called, fds the descriptors it was given. The script appends to both, so SetUp removes what an
// earlier test left. The selection is remembered between calls; a test that installs another
// script midway must have it forgotten first.
struct SetupScriptTest : ::testing::Test {
    const std::string path = BinDir() + "/qvfs_device_setup";
    const std::string calls = InstallRoot() + "/setup-calls";
    const std::string fds = InstallRoot() + "/setup-fds";
    LogCapture log;
    void SetUp() override
    {
        fresh_process_state();
        unlink(calls.c_str());
        unlink(fds.c_str());
    }
    void TearDown() override
    {
        unlink(path.c_str());
        fresh_process_state();
    }
    // Answers `selection` when asked without arguments; otherwise records
    // its arguments and descriptors and prints a line.
    void install(const std::string &selection, mode_t mode = 0755)
    {
        // Brackets around each argument show where it begins and ends, so a name split at a blank
        // would appear as two lines.
        WriteText(path,
                  "#!/bin/sh\n"
                  "if [ $# -eq 0 ]; then echo asked >> " + calls + "; echo '" + selection + "'; exit 0; fi\n"
                  "for a in \"$@\"; do echo \"arg[$a]\" >> " + calls + "; done\n"
                  "ls -l /proc/$$/fd >> " + fds + " 2>&1\n"
                  "echo \"configured $1\"\n",
                  mode);
    }
    static zrfsdsklabel_t entry(const char *raw, uint32_t state)
    {
        zrfsdsklabel_t e = {};
        snprintf(e.zrdi_rawdevname, sizeof e.zrdi_rawdevname, "%s", raw);
        e.zrdi_path_state = state;
        return e;
    }
};

// Run without arguments, the script answers with the kinds of path it wants. That answer is kept,
// and later calls only compare a path's state with it.
TEST_F(SetupScriptTest, TheSelectionIsAskedOnceAndPicksTheWord)
{
    // Several blanks between words are allowed, and the unknown word is logged without spoiling
    // the two before it.
    install("active multipathd   bogus");
    EXPECT_EQ(active_device_processing_types(PATH_AVAILABLE, nullptr), -1);
    // A multipath device goes by "multipathd" whether or not it is also marked available; a state
    // that fits no selected kind gives 0 and an empty word.
    const struct {
        uint32_t state;
        int want;
        const char *word;
    } cases[] = {
        {PATH_AVAILABLE, 1, "active"},
        {PATH_STANDBY, 0, ""},
        {PATH_AVAILABLE | PATH_DM_MPATH, 1, "multipathd"},
        {PATH_DM_MPATH, 1, "multipathd"},
        {PATH_UNUSABLE, 0, ""},
    };
    for (auto &c : cases) {
        // Exactly room for "multipathd" and its terminator. The initial "x" shows that the word is
        // emptied when nothing matches.
        char word[11] = "x";
        EXPECT_EQ(active_device_processing_types(c.state, word), c.want) << std::hex << c.state;
        EXPECT_STREQ(word, c.word) << std::hex << c.state;
    }
    // Five lookups, one question to the script.
    EXPECT_EQ(ReadText(calls), "asked\n");
    EXPECT_TRUE(log.has("7:Unknown filter type from " + BinDir() + "/qvfs_device_setup")) << log.text;

    // "passive" alone leaves active paths alone; multipathd drops "active".
    dscint::forget_script_selection();
    install("passive multipathd");
    char word[11];
    // 0 although "multipathd" was also selected: that word stands for multipath devices, and this
    // path is an ordinary one.
    EXPECT_EQ(active_device_processing_types(PATH_AVAILABLE, word), 0);
    EXPECT_EQ(active_device_processing_types(PATH_STANDBY, word), 1);
    EXPECT_STREQ(word, "passive");
}

// The device name reaches the script as one argument, whatever characters it holds, and the script
// starts with its input from the null device and without the caller's other descriptors.
TEST_F(SetupScriptTest, DeviceNamesAreArgumentsAndNothingLeaks)
{
    install("active");
    // A descriptor of ours without close-on-exec must not reach the script.
    const std::string marker = InstallRoot() + "/leak-marker";
    int leak = open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leak, 0);
    const std::string pwned = InstallRoot() + "/pwned";
    // A blank, a semicolon and a command substitution. If the name went through a shell, the file
    // pwned would appear, and it would not arrive as the single bracketed argument expected below.
    const std::string odd = "/dev/qv disk;touch " + pwned + ";$(touch " + pwned + ")";
    zrfsdsklabel_t e = entry(odd.c_str(), PATH_AVAILABLE);
    EXPECT_EQ(do_external_device_processing(&e), 0);
    close(leak);
    unlink(marker.c_str());
    EXPECT_EQ(ReadText(calls), "asked\narg[" + odd + "]\narg[active]\n");
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);
    std::string listing = ReadText(fds);
    EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;  // its standard input
    EXPECT_EQ(listing.find("leak-marker"), std::string::npos) << listing;
    EXPECT_TRUE(log.has("7:Script (" + BinDir() + "/qvfs_device_setup) message configured " + odd)) << log.text;

    // Entries the selection leaves out are not run.
    zrfsdsklabel_t passive = entry("/dev/sdc", PATH_STANDBY);
    // Leaving out an entry that was not selected is a success, not an error.
    EXPECT_EQ(do_external_device_processing(&passive), 0);
    EXPECT_EQ(ReadText(calls).find("/dev/sdc"), std::string::npos);

    // Arguments split at blanks; the first line comes back.
    char line[256] = "stale";
    EXPECT_EQ(run_external_processing_script("one  two", line), 0);
    EXPECT_STREQ(line, "configured one");
    EXPECT_NE(ReadText(calls).find("arg[one]\narg[two]\n"), std::string::npos);
}

// A missing script means there is nothing to do when disks are processed, but is an error when the
// script is run directly. One that others may write to is refused, both when it is asked for its
// selection and when it is about to run.
TEST_F(SetupScriptTest, AScriptThatMayNotRunProcessesNothing)
{
    // Missing: no disk is processed.
    zrfsdsklabel_t e = entry("/dev/sdb", PATH_AVAILABLE);
    EXPECT_EQ(do_external_device_processing(&e), 0);
    char line[256];
    EXPECT_EQ(run_external_processing_script("x", line), -1);

    // Chosen, then made writable by others: refused, and said so.
    dscint::forget_script_selection();
    install("active");
    char word[11];
    // The selection is fetched while the mode is still acceptable. The refusal after the chmod
    // therefore shows that the mode is checked again at each run, not just once.
    ASSERT_EQ(active_device_processing_types(PATH_AVAILABLE, word), 1);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(do_external_device_processing(&e), -1);
    EXPECT_TRUE(log.has("7:Script (" + BinDir() + "/qvfs_device_setup) failed")) << log.text;
    // The call with a device name left no trace, so the script did not run a second time.
    EXPECT_EQ(ReadText(calls), "asked\n");

    // Writable by its group from the start: asked never, nothing runs.
    dscint::forget_script_selection();
    unlink(calls.c_str());
    install("active", 0775);
    EXPECT_EQ(active_device_processing_types(PATH_AVAILABLE, word), 0);
    EXPECT_EQ(ReadText(calls), "");
}

// Start opens a file named after the last part of CallerName, each increment writes the count to
// it, and stop removes it. The count itself belongs to the process and is not reset by a new
// start.
TEST(DiscoverProgress, CountsProbesInAFileOfItsOwn)
{
    fresh_process_state();
    LogCapture log;
    const std::string file = InstallRoot() + "/debug/libutil_scan_progress";
    unlink(file.c_str());
    const char *saved = CallerName;
    CallerName = "/usr/qvfs/bin/libutil";
    // With nothing masked out, the mode found below is the one the code asked for; a wider one
    // would show.
    mode_t mask = umask(0);
    scan_progress(SCAN_START);
    umask(mask);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (int i = 0; i < 12; i++)
        scan_progress(SCAN_INC);
    // The count is written before it is raised: the first increment writes 0, the twelfth 11, and
    // 12 is kept for the next.
    EXPECT_EQ(ReadText(file), "11");
    scan_progress(SCAN_STOP);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    scan_progress(SCAN_INC);  // closed: nothing
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    scan_progress(5);
    EXPECT_TRUE(log.has("3:Bad scan code: 5."));

    // A file left by a run that never stopped holds a longer count: the
    // new count replaces it whole.
    WriteText(file, "987654", 0644);
    scan_progress(SCAN_START);
    scan_progress(SCAN_INC);
    // The count goes on from the first run, and the increment made while the file was closed did
    // not add to it. Written over the old text without cutting it off, 12 would read "127654".
    EXPECT_EQ(ReadText(file), "12");
    scan_progress(SCAN_STOP);

    // A link left at the name is not followed.
    const std::string target = InstallRoot() + "/progress-target";
    WriteText(target, "keep", 0644);
    // The start below finds a link under the progress name. It has to fail to open rather than
    // write through it, so the target keeps its text.
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    scan_progress(SCAN_START);
    scan_progress(SCAN_INC);
    EXPECT_EQ(ReadText(target), "keep");
    EXPECT_TRUE(log.has("3:Failed to open progress file " + file)) << log.text;
    unlink(file.c_str());
    CallerName = saved;

    // Without a program name there is no file.
    dscint::forget_progress();
    // The earlier name must be forgotten before this, or the file settled on above could still be
    // used. It is forgotten again at the end so that later tests start without one.
    CallerName = "";
    testing::internal::CaptureStderr();
    scan_progress(SCAN_START);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CallerName not initialized.\n");
    CallerName = saved;
    dscint::forget_progress();
}

}  // namespace
