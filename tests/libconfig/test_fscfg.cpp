// The flat configuration record: a parsed file system as the record, the
// stripe breadth in 4096-byte units, the stripe-group flags, names that do
// not fit, running out of memory part-way, and the auxiliary text.
#include <gtest/gtest.h>
#include <string>
#include "asciitest.h"
#include "libconfig/cfgfscfg.h"

namespace {

using namespace cfgtest;

// Puts a comma after each name, the last one included, so an empty list gives an empty string and
// a single name still ends in a comma. The expected texts rely on this.
std::string Names(const zrname_t *n)
{
    std::string s;
    for (; n != nullptr; n = n->next)
        s += std::string(n->name) + ",";
    return s;
}

// The record one entry per line.
std::string Flat(const FsCfg_t *f)
{
    // A refused conversion becomes readable text, so a failed comparison prints a difference
    // instead of crashing.
    if (f == nullptr)
        return "none";
    bool zero = true;
    // One nonzero byte clears the flag for good; "globals=zero" therefore means that the whole
    // reserved area is zero.
    for (uint8_t b : f->FsCfgGlobal.reserved)
        zero &= b == 0;
    std::string s = std::string("fs=") + f->FsName + " existing=" + std::to_string(f->IsExistingCfg) +
                    " globals=" + (zero ? "zero" : "set") + " auto=" + (f->AutoAffinityFirst ? "set" : "none") + "\n";
    for (const DiskType_t *t = f->DiskTypeList; t != nullptr; t = t->next)
        s += std::string("type ") + t->name + " " + std::to_string(t->numSectors) + "x" +
             std::to_string(t->sectorSize) + " new=" + std::to_string(t->IsNewDiskType) + "\n";
    for (const Disk_t *d = f->DiskList; d != nullptr; d = d->next)
        s += std::string("disk ") + d->name + " status=" + std::to_string(d->diskStatus) + " type=" + d->diskType +
             " dev=" + Names(d->devNames) + " inuse=" + std::to_string(d->inUse) + "\n";
    for (const zrstripe_t *g = f->StripeList; g != nullptr; g = g->next)
        s += std::string("group ") + g->name + " orig=" + g->originalname + " status=" +
             std::to_string(g->stripeStatus) + " type=" + std::to_string(g->type) +
             " rw=" + std::to_string(g->readEnable) + std::to_string(g->writeEnable) +
             " excl=" + std::to_string(g->exclusive) + " mj=" + std::to_string(g->metadata) +
             std::to_string(g->journal) + " mp=" + std::to_string(g->multi_path_method) +
             " breadth=" + std::to_string(g->stripe_breadth) + " clusters=" + std::to_string(g->stripe_clusters) +
             " bwm=" + std::to_string(g->bwmFields) + " rt=" + std::to_string(g->rtios) + std::to_string(g->rtmb) +
             std::to_string(g->rtios_reserve) + std::to_string(g->rtmb_reserve) + std::to_string(g->rt_tokentimeout) +
             " disks=" + Names(g->DiskNameList) + " aff=" + Names(g->affinities) + "\n";
    return s;
}

// Ties a record to a scope: the constructor converts the handle as it is at that moment, and the
// destructor releases the result. Later changes to the handle do not show, so build it last. When
// the conversion is refused the pointer is null, and the release gets that null. Copying a Record
// would release the same memory twice.
struct Record {
    FsCfg_t *f;
    explicit Record(config_handle_t h) : f(config_fscfg_get(h)) {}
    ~Record() { config_fscfg_release(f); }
};

TEST(FsCfg, ParsedFileSystemAsRecord)
{
    Handle c;
    std::string path = Root() + "/qvfs3.cfg";
    // Parses a copy in the scratch tree, so that the path expected in FilePath is one the test
    // chose.
    Spit(path, Slurp(DataDir() + "/qvfs3.cfg"));
    ASSERT_EQ(parse_config_file(c.h, c->cfg_caller, "qvfs3", path.c_str()), 0) << Show(c.Messages(E));
    // Has to come before the record is built, which takes its file system name from the handle.
    add_fsname(c.h, "qvfs3");
    Record r(c.h);
    ASSERT_NE(r.f, nullptr);
    EXPECT_STREQ(r.f->FilePath, path.c_str());
    // 8 KiB blocks: the default breadth of 16 blocks is 32 units of 4 KiB,
    // 1 MiB is 256. Groups are exclusive unless open to any user data; disks
    // in definition order, a group's disks in its own order.
    EXPECT_EQ(Flat(r.f),
              "fs=qvfs3 existing=0 globals=zero auto=none\n"
              "type qvtype1 33554432x512 new=0\n"
              "type qvtype2 67108864x4096 new=0\n"
              "disk qvd0 status=0 type=qvtype1 dev=/dev/qvsdb, inuse=0\n"
              "disk qvd1 status=0 type=qvtype2 dev= inuse=0\n"
              "disk qvd2 status=1 type=qvtype2 dev= inuse=0\n"
              "disk qvd3 status=0 type=qvtype2 dev= inuse=0\n"
              "disk qvspare0 status=0 type=qvtype1 dev= inuse=0\n"
              "disk qvspare1 status=0 type=qvtype2 dev=/dev/qvsdz, inuse=0\n"
              "group qvmeta orig= status=0 type=0 rw=11 excl=1 mj=11 mp=0 breadth=32 clusters=8 bwm=0 rt=00000 "
              "disks=qvd0, aff=\n"
              "group qvmedia orig= status=0 type=0 rw=11 excl=1 mj=00 mp=0 breadth=256 clusters=8 bwm=0 rt=00000 "
              "disks=qvd1,qvd2, aff=\n"
              "group qvrest orig= status=0 type=0 rw=11 excl=0 mj=00 mp=0 breadth=32 clusters=8 bwm=0 rt=00000 "
              "disks=qvd3, aff=\n");
}

// The breadth is worked out in bytes and then divided by 4096. 16 blocks of 2048 are 32768 bytes,
// or 8 units; 6144 bytes are one and a half units and give 1. 2^28 blocks of 65536 bytes make 2^44
// bytes, or 2^32 units, one more than a uint32_t can hold.
TEST(FsCfg, BreadthInUnitsOf4096Bytes)
{
    const uint64_t unset = 0;
    struct Row {
        uint64_t block_size;    // 0: not given
        uint64_t breadth;       // 0: not given
        int units;
        uint32_t expect;
        bool fits;
    } rows[] = {
        {8192, 16, BLOCKS, 32, true},
        {unset, 16, BLOCKS, 16, true},         // 4096 unless the block size is given
        {4096, 16, BLOCKS, 16, true},
        {65536, 16, BLOCKS, 256, true},
        {16384, 65536, BYTES, 16, true},
        {16384, 6144, BYTES, 1, true},         // whole units only
        {2048, 16, BLOCKS, 8, true},           // below 4096: through bytes
        {8192, 0, 0, 0, true},
        {65536, 1ull << 28, BLOCKS, 0, false},        // 2^32 units: too many
        {4096, (1ull << 32) - 1, BLOCKS, UINT32_MAX, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.block_size) + "/" + std::to_string(r.breadth));
        Handle c;
        // A zero in the row leaves the setting out altogether, which is not the same as setting it
        // to 0.
        if (r.block_size != 0)
            c.Global(CFG_KEY_FsBlockSize, r.block_size, BYTES);
        c.Stmt();
        add_stripegroup(c.h, "qvdata");
        if (r.breadth != 0) {
            // The unit travels with the statement, not with the setter, so this has to be the call
            // just before it.
            c.Stmt(r.units);
            set_sg_stripebreadth(c.h, r.breadth);
        }
        Record rec(c.h);
        // A breadth that does not fit refuses the whole record; it is neither cut down nor wrapped
        // around.
        ASSERT_EQ(rec.f != nullptr, r.fits);
        if (r.fits) {
            EXPECT_EQ(rec.f->StripeList->stripe_breadth, r.expect);
        }
    }
}

TEST(FsCfg, StripeGroupFlags)
{
    // One bit for each thing a row asks for. kDown, kNoRead and kNoWrite are negative, so that row
    // 0 means a group that is up, readable and writable; their setters get the opposite value.
    enum { kData = 1, kExclData = 2, kExcl = 4, kDown = 8, kNoRead = 16, kNoWrite = 32, kMeta = 64, kJournal = 128 };
    struct Row {
        int set;
        const char *expect;     // status rw excl mj
    } rows[] = {
        {0, "0 11 1 00"},
        {kData, "0 11 0 00"},
        {kData | kExclData, "0 11 1 00"},
        {kData | kExcl, "0 11 1 00"},
        {kDown | kNoRead | kNoWrite, "1 00 1 00"},
        {kMeta | kJournal | kNoWrite, "0 10 1 11"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.set);
        Handle c;
        c.Stmt();
        add_stripegroup(c.h, "qvgroup");
        // Calls a setter as a statement of its own. All eight run for every row, so each flag is
        // explicitly given, even when it is 0; flags never given at all are the subject of the
        // next test.
        auto flag = [&](int (*setter)(config_handle_t, int), int value) {
            c.Stmt();
            setter(c.h, value);
        };
        flag(set_sg_data, (r.set & kData) != 0);
        flag(set_sg_exclusive_data, (r.set & kExclData) != 0);
        // The group is open to others only when data is set and neither exclusive flag is. With no
        // flags at all it is exclusive, so excl is 0 in just one row.
        flag(set_sg_exclusive, (r.set & kExcl) != 0);
        // The setter takes 1 for up, while the record stores 0 for up and 1 for down.
        flag(set_sg_status, (r.set & kDown) == 0);
        flag(set_sg_read, (r.set & kNoRead) == 0);
        flag(set_sg_write, (r.set & kNoWrite) == 0);
        flag(set_sg_metadata, (r.set & kMeta) != 0);
        flag(set_sg_journal, (r.set & kJournal) != 0);
        Record rec(c.h);
        ASSERT_NE(rec.f, nullptr);
        const zrstripe_t *g = rec.f->StripeList;
        char got[32];
        // For kMeta, kJournal and kNoWrite together this gives "0 10 1 11": up, readable but not
        // writable, exclusive, with metadata and journal.
        snprintf(got, sizeof got, "%u %u%u %u %u%u", g->stripeStatus, g->readEnable, g->writeEnable, g->exclusive,
                 g->metadata, g->journal);
        EXPECT_STREQ(got, r.expect);
    }
}

TEST(FsCfg, UnsetFlagsAndMethods)
{
    // A group with nothing given beyond its name: readable, writable, up, no
    // multipath method; a given method is carried as it is.
    Handle c;
    c.Stmt();
    add_stripegroup(c.h, "qvplain");
    c.Stmt();
    add_stripegroup(c.h, "qvcycle");
    c.Stmt();
    // The setters name no group and act on the one added last, so the method and the old name go
    // to qvcycle while qvplain keeps its defaults.
    set_sg_mpmethod(c.h, 4);
    c.Stmt();
    set_sg_originalname(c.h, "qvold");
    Record rec(c.h);
    ASSERT_NE(rec.f, nullptr);
    // Skips the header line and compares only the groups. The breadth is 0 because none was given
    // here; the 16-block default appears only in the parsed file.
    EXPECT_EQ(Flat(rec.f).substr(Flat(rec.f).find("group")),
              "group qvplain orig= status=0 type=0 rw=11 excl=1 mj=00 mp=0 breadth=0 clusters=8 bwm=0 rt=00000 "
              "disks= aff=\n"
              "group qvcycle orig=qvold status=0 type=0 rw=11 excl=1 mj=00 mp=4 breadth=0 clusters=8 bwm=0 rt=00000 "
              "disks= aff=\n");
}

// The longest names that fit are 63 characters for the file system and 255 for a device. "/dev/"
// takes 5 of those, so 250 more fit and 251 do not.
TEST(FsCfg, NamesThatDoNotFitGiveNoRecord)
{
    struct Row {
        const char *what;
        std::string fsname, device;
        bool fits;
    } rows[] = {
        {"name of 63", std::string(63, 'f'), "/dev/qvsda", true},
        {"name of 64", std::string(64, 'f'), "/dev/qvsda", false},
        {"device of 255", "qvfs1", "/dev/" + std::string(250, 'd'), true},
        {"device of 256", "qvfs1", "/dev/" + std::string(251, 'd'), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Handle c;
        Baseline(c);
        c.Path(CFG_KEY_FsName, r.fsname.c_str());
        c.Stmt();
        add_disk(c.h, "qvdisk9");
        c.Stmt();
        set_disk_devicename(c.h, r.device.c_str());
        // The handle itself accepts the long names without an error; only the conversion to
        // fixed-size fields refuses them, and it does so instead of cutting them short.
        ASSERT_EQ(c.Messages(E).size(), 0u) << Show(c.Messages(E));
        Record rec(c.h);
        ASSERT_EQ(rec.f != nullptr, r.fits);
        if (r.fits) {
            EXPECT_EQ(rec.f->FsName, r.fsname);
            const Disk_t *d = rec.f->DiskList;
            // Disks are listed in definition order, so the one added after the baseline is the
            // last.
            while (d->next != nullptr)
                d = d->next;
            EXPECT_EQ(Names(d->devNames), r.device + ",");
        }
    }
}

TEST(FsCfg, RunningOutOfMemoryPartWayLeavesNothing)
{
    Handle c;
    Baseline(c);
    std::string whole;
    {
        // The inner scope releases the complete record before any failure is armed, leaving only
        // its text to compare with.
        Record full(c.h);
        whole = Flat(full.f);
    }
    // Each allocation in turn fails once; the sanitizer finds what a failed
    // conversion would leave behind.
    int failures = 0;
    // The first number lets that many allocations pass and the second fails one, so each round
    // breaks the conversion one step later. The limit of 1000 only keeps a fault from looping
    // forever.
    for (int skip = 0; skip < 1000; skip++) {
        cfg_alloc_fail_arm(skip, 1);
        FsCfg_t *f = config_fscfg_get(c.h);
        bool hit = cfg_alloc_fail_hits() == 1;
        // Disarmed at once, before the checks and their strings can allocate anything.
        cfg_alloc_fail_arm(0, 0);
        // The conversion finished before reaching the armed allocation, so every failure point has
        // been tried and the result must equal the undisturbed record.
        if (!hit) {
            EXPECT_EQ(Flat(f), whole);
            config_fscfg_release(f);
            break;
        }
        EXPECT_EQ(f, nullptr) << skip;
        config_fscfg_release(f);
        failures++;
    }
    // Without this the test would pass even if the very first round hit nothing and no failure was
    // ever tried.
    EXPECT_GT(failures, 10);
}

TEST(FsCfg, AuxiliaryTextCopy)
{
    // Starts as a non-null value, so the later check for null proves that the call wrote it.
    unsigned char *text = (unsigned char *)"untouched";
    EXPECT_EQ(get_auxdata(nullptr, &text), 22);
    Handle c;
    EXPECT_EQ(get_auxdata(c.h, nullptr), 22);
    // Having no auxiliary text is a success with a null result, not an error.
    EXPECT_EQ(get_auxdata(c.h, &text), 0);
    EXPECT_EQ(text, nullptr);
    c.Path(CFG_KEY_AuxData, "qvfs1 site notes: <keep>");
    ASSERT_EQ(get_auxdata(c.h, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ((const char *)text, "qvfs1 site notes: <keep>");
    // The text is a copy and not the handle's own string, which is why the caller may free it.
    EXPECT_NE((const char *)text, c->cfg_globals.gl_auxData.value);
    cfg_free(text);
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(get_auxdata(c.h, &text), 12);
    cfg_alloc_fail_arm(0, 0);
    // The pointer still held the text freed above; a failed call sets it to null, so the caller
    // cannot free it again.
    EXPECT_EQ(text, nullptr);
}

}  // namespace
