// The manager's settings and tables built from configurations of our own:
// disk types, disks, stripe groups and affinities, size units under larger
// blocks, what each caller gets, the at-risk geometry, and configurations
// that fail.
#include "tests/fsmlib/fsmcfg_fixture.h"

#include <string>
#include <vector>

using namespace fsmcfgtest;

namespace {

// Each test writes a configuration into a scratch tree, has the manager load it, and checks the
// globals that result: DiskTable, PartTable, the flags and the size settings. These globals belong
// to the process, so a test that loads twice sees only the later state, and a pointer taken into a
// table must be looked up again after another Init.
class FsmConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests write files and change FsName, so both are put back before each one; otherwise a
        // configuration left by an earlier test could be found by name.
        ClearTree();
        snprintf(FsName, sizeof FsName, "%s", "qvfs1");
    }
    // Parses the text as the file system's configuration file.
    int Init(const std::string &text, int caller = 0, Messages *m = nullptr, const char *ext = ".cfg")
    {
        // The file is written under FsName and read back through the same path, so FsName must be
        // set first. The extension goes into both calls: .cfg is used for the keyword text and
        // .cfgx for XML. The result is the manager's own: 0 when loaded, -1 when refused.
        WriteConfig(FsName, text, ext);
        std::string path = ConfigPath(FsName, ext);
        return Configuration_init_from_file(caller, path.c_str(), m != nullptr ? &m->text : nullptr, nullptr,
                                            nullptr);
    }
    static const partgroup_t *Group(const char *name)
    {
        for (int i = 0; i < NumParts; i++)
            if (strcmp(PartTable[i].partname, name) == 0)
                return &PartTable[i];
        return nullptr;
    }
    // The result points into DiskTable itself, so it can be compared with the units of a group by
    // address. An unknown name gives null.
    static const unit_t *Disk(const char *name)
    {
        for (int i = 0; i < NumDisks; i++)
            if (strcmp(DiskTable[i].unitname, name) == 0)
                return &DiskTable[i];
        return nullptr;
    }
    // Keeps the order of the list, so a comparison also checks that extensions stay in the order
    // the text gave them. A null list gives an empty vector.
    static std::vector<std::string> Names(const extension_t *e)
    {
        std::vector<std::string> out;
        for (; e != nullptr; e = e->ex_next)
            out.push_back(e->ex_name);
        return out;
    }
    static uint64_t Key(const char *s)
    {
        // The buffer starts zeroed, so a name shorter than 8 bytes is padded at its low end;
        // strnlen stops a longer one at 8. For example "qvmedia" has 7 bytes and gives
        // 0x71766d6564696100.
        uint8_t b[8] = {};
        memcpy(b, s, strnlen(s, 8));
        uint64_t k = 0;
        for (uint8_t c : b)
            k = k << 8 | c;
        return k;
    }
};

// The text is built to separate cases that could be confused: qvdata names its disk at index 1
// before the one at index 0, one breadth is a count of blocks and the other has a byte suffix,
// qvmedia is shared by two groups, and qvdisk2 is down. Changing a value here means recalculating
// the expectations in TablesFollowTheConfiguration.
const char kFull[] =
    "FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\nQuotas Yes\nFileLocks Yes\nWindowsSecurity No\n"
    "UseActiveDirectorySFU No\nInodeCacheSize 131072\nAllocationStrategy Balance\nHaFsType HaManaged\n"
    "ZrRootDir /mnt/qvfs1\n"
    "[DiskType qvtype1]\nSectors 33554432\n[DiskType qvtype2]\nSectors 67108864\n"
    "[AutoAffinity qvmedia]\nExtension mov\nExtension mp4\n"
    "[NoAffinity]\nExtension tmp\nExtension log\n"
    "[Disk qvdisk0]\nType qvtype1\nDeviceName \"/dev/qvsda\"\n"
    "[Disk qvdisk1]\nType qvtype2\n[Disk qvdisk2]\nType qvtype2\nStatus Down\n[Disk qvdisk3]\nType qvtype2\n"
    "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nStripeBreadth 32\nNode qvdisk0 0\n"
    "[StripeGroup qvdata]\nStripeBreadth 64K\nAffinity qvmedia\nAffinity qvother\nRtios 100\n"
    "Node qvdisk2 1\nNode qvdisk1 0\n"
    "[StripeGroup qvdata2]\nExclusive Yes\nAffinity qvmedia\nNode qvdisk3 0\n";

TEST_F(FsmConfig, TablesFollowTheConfiguration)
{
    Messages m;
    ASSERT_EQ(Init(kFull, 0, &m), 0) << m.str();
    EXPECT_EQ(ConfigErrors, 0);

    ASSERT_EQ(NumDiskTypes, 2);
    EXPECT_STREQ(UnitTypeTable[1].name, "qvtype2");
    EXPECT_EQ(UnitTypeTable[1].sectors, 67108864u);
    // The text gives no sector size, so this is the default. The block counts below rest on it:
    // 67108864 sectors of 512 bytes are 32 GiB, or 8388608 blocks of 4096.
    EXPECT_EQ(UnitTypeTable[1].sectorsize, 512u);

    ASSERT_EQ(NumDisks, 4);
    // The ids start at 1 and follow the order of the table, not the position of a disk in its
    // group.
    for (int i = 0; i < NumDisks; i++)
        EXPECT_EQ(DiskTable[i].uniqid, (uint64_t)i + 1);
    EXPECT_STREQ(Disk("qvdisk0")->devicename, "/dev/qvsda");
    // The type is an index into UnitTypeTable, so 0 is qvtype1 and 1 is qvtype2.
    EXPECT_EQ(Disk("qvdisk0")->type, 0);
    EXPECT_EQ(Disk("qvdisk1")->type, 1);
    EXPECT_EQ(Disk("qvdisk2")->flags, 1);   // down
    EXPECT_EQ(Disk("qvdisk3")->flags, 0);

    ASSERT_EQ(NumParts, 3);
    EXPECT_EQ(MetaRoot, 0);
    EXPECT_EQ(JournalRoot, 0);
    const partgroup_t *meta = &PartTable[0], *data = &PartTable[1], *data2 = &PartTable[2];
    EXPECT_STREQ(meta->partname, "qvmeta");
    EXPECT_EQ(meta->flags, PG_UP | PG_METADATA | PG_JOURNAL | PG_EXCLUSIVE);
    EXPECT_EQ(meta->alloc_type_mask, PG_ALLOC_METADATA | PG_ALLOC_JOURNAL);
    // A breadth without a suffix counts file-system blocks, so with 4K blocks 32 stays 32. The 64K
    // of qvdata is in bytes and is divided: 65536 / 4096 = 16.
    EXPECT_EQ(meta->stripe_breadth, 32u);
    EXPECT_EQ(meta->total_blocks, 4194304u);    // 16 GiB of 4096-byte blocks
    // Compared by address: a group refers to the entries of DiskTable and holds no copies of them.
    EXPECT_EQ(meta->units[0], Disk("qvdisk0"));

    // Disks in stripe order whatever order the text named them in.
    EXPECT_EQ(data->flags, PG_UP | PG_RTIO_LIMIT);
    EXPECT_EQ(data->rtios_limit, 100);
    EXPECT_EQ(data->ordinal, 1u);
    EXPECT_EQ(data->stripe_breadth, 16u);       // 64K in bytes
    EXPECT_EQ(data->stripe_clusters, 8u);
    ASSERT_EQ(data->numents, 2u);
    EXPECT_EQ(data->units[0], Disk("qvdisk1"));
    EXPECT_EQ(data->units[1], Disk("qvdisk2"));
    // The names lie one after another, each ended by a zero byte: 7 + 1 + 7 = 15 bytes. Both
    // strings are built with an explicit length because a plain C string would stop after qvdisk1.
    EXPECT_EQ(std::string(data->disks, 15), std::string("qvdisk1\0qvdisk2", 15));
    EXPECT_EQ(Disk("qvdisk2")->partgroup, 1);
    EXPECT_EQ(Disk("qvdisk2")->stripenum, 1);
    // Both disks count in full, although qvdisk2 is marked down.
    EXPECT_EQ(data->total_blocks, 2u * 8388608u);
    EXPECT_EQ(data->min_disk_blocks, 8388608u);
    EXPECT_EQ(data->max_alloc_blocks, 2u * 8388608u);
    EXPECT_EQ(data->device_flags, PG_DEV_READ | PG_DEV_WRITE);
    EXPECT_EQ(data->rt_tokentimeout, 1500000);
    EXPECT_EQ(data2->flags, PG_UP | PG_EXCLUSIVE);

    // Affinity keys: the first 8 bytes of the name, big-endian; each key
    // once in the process list.
    ASSERT_EQ(data->native_key_num, 2);
    std::vector<uint64_t> keys;
    for (const nativekey_t *k = data->native_keys; k != nullptr; k = k->next)
        keys.push_back(k->nativekey);
    EXPECT_EQ(keys, (std::vector<uint64_t>{Key("qvmedia"), Key("qvother")}));
    // qvmedia is named by qvdata and qvdata2 but counts once; with qvother that makes two.
    EXPECT_EQ(MaxAffinities, 2);
    EXPECT_EQ(AffinityKeyCount, 2);
    // The only metadata group is exclusive, so no group mixes metadata with data.
    EXPECT_EQ(HaveNonExclMdSg, 0);

    ASSERT_EQ(AutoAffinities, 1);
    EXPECT_STREQ(AutoAffinityTable[0].aa_affinity, "qvmedia");
    EXPECT_EQ(Names(AutoAffinityTable[0].aa_extensions), (std::vector<std::string>{"mov", "mp4"}));
    EXPECT_EQ(NoAffinities, 1);
    EXPECT_EQ(Names(NoAffinityList), (std::vector<std::string>{"tmp", "log"}));

    // The whole word is compared, so a stray flag fails too. UseActiveDirectorySFU works in
    // reverse: its No sets a flag, while the No of WindowsSecurity adds none.
    EXPECT_EQ(FsFlags, FSF_GLOBAL_SUPERUSER | FSF_QUOTAS | FSF_BRLS | FSF_NO_AD_SFU);
    // Both sizes are primes: 131071 lies just below the InodeCacheSize of 131072, and 32749 just
    // below 32768, a quarter of it.
    EXPECT_EQ(AttrTokenHashSize, 131071u);
    EXPECT_EQ(ClientAttrTokenHashSize, 32749u);
    EXPECT_EQ(AllocStrategy, 3);
    EXPECT_EQ(HaFsType, 2);
    EXPECT_STREQ(ZrRootDir, "/mnt/qvfs1");
    EXPECT_EQ(JournalSize, 67108864u);
    EXPECT_EQ(InodeDeleteMax, 20480u);
    // Every data group up; the metadata group too for a caller other than the server.
    EXPECT_EQ(BiggestDataStripeBreadth, 32u);
    // The text sets no alignment; the value equals the biggest breadth, here that of qvmeta, since
    // qvdata has only 16.
    EXPECT_EQ(StripeAlignSize, 32);
    EXPECT_EQ(EventFiles, 1);
    EXPECT_STREQ(EventFileDir, "/usr/dorq/KLR/internal/event_dir");
    EXPECT_EQ(std::string(RestoreJournalDir), DataDir() + "/qvfs1");
    EXPECT_EQ(PA35GeometryExposed, 0);

    // A second configuration replaces the tables of the first.
    ASSERT_EQ(Init(Ascii()), 0);
    EXPECT_EQ(NumDiskTypes, 1);
    EXPECT_EQ(NumParts, 2);
    EXPECT_EQ(AutoAffinities, 0);
    EXPECT_EQ(NoAffinityList, nullptr);
    EXPECT_EQ(AffinityKeyCount, 0);
    EXPECT_EQ(FsFlags & FSF_QUOTAS, 0u);
}

// One set of global settings and what it should give. The mask is the number of 4096-byte units in
// a block less one, and the shift is its power of two: 16K is 4 units, so mask 3 and shift 2.
struct ExpandCase {
    const char *name;
    const char *globals;
    uint64_t bsize_units, mask, min, inc, max;
    int shift, found;
};

// Sizes in 4096-byte units whatever the block size: bytes are divided,
// counts of file-system blocks shifted.
TEST_F(FsmConfig, BlockSizeAndInodeExpansion)
{
    // Settings left out give 8, 32 and 2048 units at any block size. Settings given as zero get
    // the same numbers as counts of blocks, so at 16K they are shifted by 2 to 32, 128 and 8192.
    // Neither case counts as found. With a suffix, 64K becomes 65536 / 4096 = 16.
    const ExpandCase cases[] = {
        {"none given at 16K", "FsBlockSize 16K\n", 4096, 3, 8, 32, 2048, 2, 0},
        {"all zero at 16K", "FsBlockSize 16K\nInodeExpandMin 0\nInodeExpandInc 0\nInodeExpandMax 0\n", 4096, 3, 32,
         128, 8192, 2, 0},
        {"blocks at 16K", "FsBlockSize 16K\nInodeExpandMin 16\nInodeExpandInc 64\nInodeExpandMax 4096\n", 4096, 3,
         64, 256, 16384, 2, 1},
        {"bytes at 4K", "InodeExpandMin 64K\nInodeExpandInc 256K\nInodeExpandMax 16M\n", 4096, 0, 16, 64, 4096, 0,
         1},
        {"64K blocks", "FsBlockSize 64K\n", 4096, 15, 8, 32, 2048, 4, 0},
    };
    for (const ExpandCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = Ascii(c.globals);
        // Ascii puts its own block size first; it is cut off so that the one in the case is the
        // only one. The 4K case gives none and so relies on the default.
        text.erase(0, strlen("FsBlockSize 4K\n"));
        Messages m;
        ASSERT_EQ(Init(text, 0, &m), 0) << m.str();
        // The block size stays 4096 whatever the text says; only the shift and the mask carry the
        // configured size.
        EXPECT_EQ(FsBlockSize, c.bsize_units);
        EXPECT_EQ(FsBsizeShift, c.shift);
        EXPECT_EQ(FsBsizeMask, c.mask);
        EXPECT_EQ(FsBlockShift, 12);
        EXPECT_EQ(InodeExpandMin, c.min);
        EXPECT_EQ(InodeExpandInc, c.inc);
        EXPECT_EQ(InodeExpandMax, c.max);
        EXPECT_EQ(InodeExpandFound, c.found);
        // A stripe of 16 file-system blocks in 4096-byte units.
        EXPECT_EQ(PartTable[1].stripe_breadth, 16u << c.shift);
    }
}

// Sizes are in 4096-byte units. The reservation is checked against both the switch and the size,
// which hold the same number.
struct SizeCase {
    const char *name;
    const char *globals;
    uint64_t stripe_width, perfect_fit, reservation;
    int64_t align;
    int align_found, strategy;
};

TEST_F(FsmConfig, SizeSettingsAndSessionReservation)
{
    // A reservation overrides other settings: Fill falls back to strategy 1 and the alignment
    // becomes 0. It is also a lower bound for the inode stripe width: 1M is raised to the 2G
    // reservation, 524288 units, while 4G exceeds the 262144 units of the default reservation and
    // stays at 1048576.
    const SizeCase cases[] = {
        {"defaults", "", 0, 8, 0, 16, 0, 1},
        {"explicit align", "AllocationStrategy Fill\nStripeAlignSize 64\nPerfectFitSize 128K\n", 0, 32, 0, 64, 1, 2},
        {"reservation size", "AllocationStrategy Fill\nAllocSessionReservationSize 2G\nInodeStripeWidth 1M\n",
         524288, 8, 524288, 0, 0, 1},
        {"reservation on", "AllocSessionReservation Yes\n", 262144, 8, 262144, 0, 0, 1},
        {"wide inode stripe", "AllocSessionReservation Yes\nInodeStripeWidth 4G\n", 1048576, 8, 262144, 0, 0, 1},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Messages m;
        ASSERT_EQ(Init(Ascii(c.globals), 0, &m), 0) << m.str();
        EXPECT_EQ(InodeStripeWidth, c.stripe_width);
        EXPECT_EQ(PerfectFitSize, c.perfect_fit);
        EXPECT_EQ(AllocSessionReservation, c.reservation);
        EXPECT_EQ(AllocSessionReservationSize, c.reservation);
        EXPECT_EQ(StripeAlignSize, c.align);
        EXPECT_EQ(StripeAlignSizeFound, c.align_found);
        EXPECT_EQ(AllocStrategy, c.strategy);
    }
}

// Groups sit at their index even when the document lists them in another
// order; a group with no content is down for the server; a former name and
// a read switch carry over.
TEST_F(FsmConfig, XmlGroupsLandAtTheirIndex)
{
    const std::string doc = XmlDoc("qvfs1");
    // Both callers load the same document; only the flags of qvidle, the group with no content,
    // may differ between them.
    for (int caller : {0, 1}) {
        SCOPED_TRACE(caller);
        Messages m;
        ASSERT_EQ(Init(doc, caller, &m, ".cfgx"), 0) << m.str();
        ASSERT_EQ(NumParts, 3);
        for (int i = 0; i < NumParts; i++)
            EXPECT_EQ(PartTable[i].ordinal, (uint32_t)i);
        EXPECT_STREQ(PartTable[0].partname, "qvmeta");
        EXPECT_STREQ(PartTable[1].partname, "qvdata");
        EXPECT_STREQ(PartTable[2].partname, "qvidle");
        EXPECT_EQ(Disk("qvd1")->partgroup, 1);
        EXPECT_EQ(Disk("qvd2")->partgroup, 2);
        EXPECT_EQ(PartTable[1].flags, PG_UP | PG_ORIGINALNAME);
        EXPECT_STREQ(PartTable[1].originalname, "qvold");
        // Only the write flag is left, because the document switches reading off for this group.
        EXPECT_EQ(PartTable[1].device_flags, PG_DEV_WRITE);
        EXPECT_EQ(PartTable[2].flags, (caller == 1 ? PG_DOWN : PG_UP) | PG_EXCLUSIVE);
        // The XML format's defaults count: its super-user default is on.
        EXPECT_EQ(FsFlags & (FSF_QUOTAS | FSF_GLOBAL_SUPERUSER), FSF_QUOTAS | FSF_GLOBAL_SUPERUSER);
    }
}

// What each caller gets beyond the tables: the server its locks and a view
// in which exclusive metadata groups hold no data; the tools the temporary
// table; caller 5 none of the derived defaults.
TEST_F(FsmConfig, CallersGetTheirOwnParts)
{
    std::string text = Ascii();
    // Only the first match is changed, giving the metadata group a breadth of 32 against 16 for
    // data. That makes the server's view visible: it leaves the exclusive metadata group out and
    // finds 16, where the others find 32.
    text.replace(text.find("Exclusive Yes\n"), 14, "Exclusive Yes\nStripeBreadth 32\n");
    // Caller 5 comes after 3 on purpose of the check below: the temporary table made for 3 must be
    // gone again by the next load.
    for (int caller : {0, 1, 3, 5}) {
        SCOPED_TRACE(caller);
        Messages m;
        ASSERT_EQ(Init(text, caller, &m), 0) << m.str();
        EXPECT_EQ(BiggestDataStripeBreadth, caller == 1 ? 16u : 32u);
        EXPECT_EQ(InodeDeleteMax, caller == 5 ? 0u : 20480u);
        EXPECT_EQ(RestoreJournalDir[0] == '\0', caller == 5);
        if (caller == 1) {
            // Taking and releasing each lock shows that the load has initialized it.
            EXPECT_EQ(rdwrlk_wlock(&disktable_lock), 0);
            EXPECT_EQ(rdwrlk_wunlock(&disktable_lock), 0);
            for (int i = 0; i < NumParts; i++) {
                thread_mutex_lock(&PartTable[i].pg_lock);
                thread_mutex_unlock(&PartTable[i].pg_lock);
            }
        }
        if (caller != 3) {
            EXPECT_EQ(TempPartTable, nullptr);
            continue;
        }
        ASSERT_NE(TempPartTable, nullptr);
        for (int i = 0; i < NumParts; i++) {
            const partgroup_t &pg = PartTable[i], &tmp = TempPartTable[i];
            ASSERT_NE(pg.parttab, nullptr);
            ASSERT_NE(tmp.parttab, nullptr);
            // The two tables describe the same groups but must not share a bitmap, or a change to
            // one would show in the other.
            EXPECT_NE(pg.parttab, tmp.parttab);
            EXPECT_EQ(pg.parttab->pt_fd, -1);
            // One bit for each block, rounded up to whole bytes: 4194304 blocks need 524288 bytes,
            // and 9 blocks would need 2.
            EXPECT_EQ(pg.parttab->pt_size, (pg.total_blocks + 7) / 8);
            EXPECT_EQ(tmp.parttab->pt_size, pg.parttab->pt_size);
            EXPECT_EQ(tmp.total_blocks, pg.total_blocks);
            EXPECT_STREQ(tmp.partname, pg.partname);
        }
    }
}

struct GeometryCase {
    const char *name;
    std::vector<int> meta_disks;    // disks of each metadata group, in index order
    int exposed;
};

// A metadata group of huge disks with a stripe of one block addresses past
// 2^32 stripes; a group with a power-of-two disk count ends the search.
TEST_F(FsmConfig, AtRiskGeometry)
{
    // Each disk has 17179869184 sectors of 512 bytes, which is 2^31 blocks, so three disks hold 3
    // * 2^31 blocks, more than 2^32. Four hold more still but are a power of two and not exposed.
    // The last two cases use the same groups in both orders: {2, 3} stops at the first group, {3,
    // 2} is caught there.
    const GeometryCase cases[] = {
        {"three disks", {3}, 1},
        {"four disks", {4}, 0},
        {"power of two first", {2, 3}, 0},
        {"power of two second", {3, 2}, 1},
    };
    for (const GeometryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "FsBlockSize 4K\nJournalSize 64M\n[DiskType qvhuge]\nSectors 17179869184\n";
        // Groups are collected apart from the disks so that every disk section comes before the
        // groups that name it.
        std::string groups;
        int disk = 0;
        for (size_t g = 0; g < c.meta_disks.size(); g++) {
            groups += "[StripeGroup qvmeta" + std::to_string(g) + "]\nMetadata Yes\nJournal " +
                      (g == 0 ? "Yes" : "No") + "\nExclusive Yes\nStripeBreadth 1\n";
            for (int k = 0; k < c.meta_disks[g]; k++) {
                text += "[Disk qvd" + std::to_string(disk) + "]\nType qvhuge\n";
                // The disk number runs on across groups, so no disk is used twice, while the
                // stripe index k starts again at 0 in each group.
                groups += "Node qvd" + std::to_string(disk++) + " " + std::to_string(k) + "\n";
            }
        }
        text += "[Disk qvdata]\nType qvhuge\n" + groups + "[StripeGroup qvdata]\nNode qvdata 0\n";
        Messages m;
        ASSERT_EQ(Init(text, 11, &m), 0) << m.str();
        EXPECT_EQ(PA35GeometryExposed, c.exposed);
    }
}

TEST_F(FsmConfig, ConfigurationsThatFail)
{
    // A lambda without captures can be passed as a plain function pointer, and it can still reach
    // a static. The static outlives the test body, so it is cleared in case the test runs more
    // than once in a process.
    static std::string logged;
    logged.clear();
    auto logger = [](int type, const char *text) { logged += std::to_string(type) + ":" + text + "\n"; };

    WriteConfig(FsName, Ascii("FsBlockSize 3000\n"));
    Messages m;
    EXPECT_EQ(Configuration_init_from_file(0, ConfigPath(FsName).c_str(), &m.text, logger, nullptr), -1);
    EXPECT_GE(ConfigErrors, 1);
    // The same error arrives twice in different forms: the message list puts "error: " before it,
    // the logger gets the type 1 as a separate argument.
    EXPECT_NE(m.str().find("error: FS Block Size must be a power of 2"), std::string::npos) << m.str();
    EXPECT_NE(logged.find("1:FS Block Size must be a power of 2"), std::string::npos) << logged;
    EXPECT_EQ(NumParts, 0);
    EXPECT_EQ(PartTable, nullptr);

    // The configuration of FsName is found in the configuration directory.
    ASSERT_EQ(Configuration_init(0, nullptr, nullptr, nullptr, nullptr), -1);
    ASSERT_EQ(unlink(ConfigPath(FsName).c_str()), 0);
    WriteConfig(FsName, Ascii());
    EXPECT_EQ(Configuration_init(0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(ConfigFileName), ConfigPath(FsName));
    ChangeConfigPath("/tmp/qvfs1.moved.cfg");
    EXPECT_STREQ(ConfigFileName, "/tmp/qvfs1.moved.cfg");

    snprintf(FsName, sizeof FsName, "%s", "qvnone");
    Messages none;
    EXPECT_EQ(Configuration_init(0, nullptr, &none.text, nullptr, nullptr), -1);
    // The load before this one left its groups in place; a failed lookup empties the tables too.
    EXPECT_EQ(NumParts, 0);
    InitParserGlobals();
    ChangeConfigPath("/tmp/elsewhere.cfg");     // an empty name stays empty
    EXPECT_STREQ(ConfigFileName, "");

    // A disk given an index outside the range and then named by a second
    // group: refused with a message; the tables are not built over it.
    for (const char *index : {"-1", "4294967296"}) {
        SCOPED_TRACE(index);
        WriteConfig(FsName, "[DiskType qvtype1]\nSectors 33554432\n[Disk qvd0]\nType qvtype1\n[Disk qvd1]\n"
                            "Type qvtype1\n[Disk qvd2]\nType qvtype1\n[StripeGroup qvg0]\nMetadata Yes\n"
                            "Journal Yes\nNode qvd0 " + std::string(index) +
                            "\nNode qvd1 0\n[StripeGroup qvg1]\nNode qvd0 0\nNode qvd2 1\n");
        Messages bad;
        EXPECT_EQ(Configuration_init_from_file(0, ConfigPath(FsName).c_str(), &bad.text, nullptr, nullptr), -1);
        EXPECT_NE(bad.str().find("Disk qvd0 in stripe group qvg0 has invalid index"), std::string::npos)
            << bad.str();
        EXPECT_EQ(NumParts, 0);
    }
    ASSERT_EQ(unlink(ConfigPath(FsName).c_str()), 0);
    WriteConfig(FsName, Ascii());

    // A configuration read from a descriptor.
    snprintf(FsName, sizeof FsName, "%s", "qvfs1");
    // This opens the file written for qvfs1 earlier in the test, so that file must still exist.
    // Loading it after the refusals also shows that their errors do not carry over.
    int fd = open(ConfigPath(FsName).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Configuration_init_from_fd(0, fd, nullptr, nullptr, nullptr), 0);
    close(fd);
    EXPECT_EQ(NumParts, 2);
}

}  // namespace
