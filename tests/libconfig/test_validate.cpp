// Validation: every message in the order the checks run, on fixture
// configurations that each break one rule of a sound baseline; the values
// validation derives; the size texts.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "cfgtest.h"
#include "libutil/zrpanic.h"

namespace {

using namespace cfgtest;

// One step that fills a handle. Keeping the steps as values lets the table rows carry their own
// configuration and lets helpers wrap one step in another.
typedef std::function<void(Handle &)> Build;

// The baseline with one change made afterwards.
Build B(std::function<void(Handle &)> change)
{
    // The change is captured by value because the returned step runs later, when the argument of B
    // is gone. The baseline has to come first, since most changes look up its groups and disks by
    // name.
    return [change](Handle &c) {
        Baseline(c);
        change(c);
    };
}

struct Row {
    const char *name;
    int caller;
    const char *format;
    // Runs on a new handle for each row, so a row may leave its configuration in a broken state
    // without affecting the next one.
    Build build;
    Msgs want;
    // The highest message type a row compares. Most rows stop at warnings; a row about debug
    // messages has to raise this.
    int max_type;
};

// Rows of messages up to warnings unless a row says otherwise.
Row R(const char *name, Build build, Msgs want, int caller = 6, const char *format = "ASCII", int max_type = W)
{
    return {name, caller, format, std::move(build), std::move(want), max_type};
}

// Builds, validates and compares one row after the other. The caller number and the format are
// part of the row because the same mistake can be an error for one caller and a warning, or
// nothing, for another.
void RunRows(const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle c(r.caller, CFG_MSG_DEBUG, r.format);
        r.build(c);
        // The mark is set after the build, so notices from the setters do not count. The expected
        // lists hold the messages of validation alone, in the order the checks give them.
        size_t mark = c.Mark();
        int rc = validate_cfg_semantics(c.h);
        Msgs got = c.Since(mark, r.max_type);
        EXPECT_EQ(got, r.want) << Show(got);
        // Ties the result to the messages for each row: -1 when there is at least one error and 0
        // otherwise. Warnings alone do not make validation fail.
        EXPECT_EQ(rc, c.Since(mark, E).empty() ? 0 : -1);
    }
}

// Helpers for a change: the named group or disk gets one setter call in a
// statement of its own.
#define ON_SG(c, name, setter, ...) ((c).Stmt(), _##setter((c).h, (c).SG(name), __VA_ARGS__))
// The comma starts a new statement first, so the changed field gets a context that is not shared
// with the baseline's elements. The underscore is pasted on to reach the form that takes the disk.
#define ON_DISK(c, label, setter, ...) ((c).Stmt(), _##setter((c).h, (c).DiskNamed(label), __VA_ARGS__))

// Fills a path field completely, as only a corrupted handle can be.
void Overfill(element_path &p) { memset(p.value, 'p', sizeof p.value); }

TEST(CfgValidate, BaselineIsSound)
{
    Handle c;
    Baseline(c);
    EXPECT_EQ(validate_cfg_semantics(c.h), 0);
    EXPECT_EQ(c.Messages(), Msgs{}) << Show(c.Messages());
    // The data group has three disks of 16 GiB each. The disk of the metadata group holds no user
    // data and is not part of the total.
    EXPECT_EQ(c->cfg_total_dataspace, 3 * 16 * CFG_GIB);
    EXPECT_EQ(c->cfg_traits.trait_unordered_disks, 0);
    EXPECT_EQ(c->cfg_traits.trait_unused_disks, 0);
    for (cfg_disk *d = TAILQ_FIRST(&c->cfg_fsdisks); d; d = TAILQ_NEXT(d, dk_fslink))
        EXPECT_EQ(d->dk_disktype_p, TAILQ_FIRST(&c->cfg_disktypes));
    // The stripe breadth is a number in the units of its context. Checking 16 without BLOCKS would
    // leave open whether it means 65536 bytes or 16.
    EXPECT_EQ(c.SG("qvdata")->sg_stripebreadth.value, 16u);
    EXPECT_EQ(c.SG("qvdata")->sg_stripebreadth.ctx->units, BLOCKS);
    EXPECT_TRUE(On(c.SG("qvdata")->sg_data));
    EXPECT_FALSE(On(c.SG("qvmeta")->sg_data));
}

TEST(CfgValidate, GlobalSettings)
{
    // The memory warning depends on the machine that runs the test. The expected lists are
    // therefore computed here, and a size of 0, meaning that none was found, expects no warning.
    const uint64_t ram = get_ram_size_in_bytes();
    const uint64_t big_cache = 100 * CFG_GIB;
    Msgs ram_warning;
    if (ram != 0 && ram < big_cache)
        ram_warning.push_back({W, "Buffer Cache Size 107374182400 exceeds system RAM size " + std::to_string(ram)});
    // A cache of 600 GiB breaks two rules. The error about the 500 GiB maximum is certain, and the
    // warning about memory follows it if the machine has less than 600 GiB.
    Msgs huge_cache = {{E, "Buffer Cache Size is too large (maximum 536870912000)."}};
    if (ram != 0 && ram < 600 * CFG_GIB)
        huge_cache.push_back({W, "Buffer Cache Size 644245094400 exceeds system RAM size " + std::to_string(ram)});

    const std::string dir_too_long = "eventFileDir path must be 1023 bytes or fewer";
    RunRows({
        R("brl resync 60", B([](Handle &c) { c.Global(CFG_KEY_BrlResyncTimeout, 60); }), {}),
        R("brl resync 61", B([](Handle &c) { c.Global(CFG_KEY_BrlResyncTimeout, 61); }),
          {{E, "brlResyncTimeout is too large.  The maximum duration is 60 seconds."}}),
        R("cache below 32M, caller 3", B([](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, 16 * CFG_MIB); }),
          {{E, "Buffer Cache Size '0x1000000' is too small (minimum 32MB)."}}, 3),
        R("cache below 128K", B([](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, 65536); }),
          {{E, "Buffer Cache Size '0x10000' is too small (recommended minimum 32MB)."}}),
        R("cache below 32M", B([](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, 16 * CFG_MIB); }),
          {{W, "Buffer Cache Size '0x1000000' is smaller than recommended minimum 32MB"}}),
        R("cache above 500G", B([](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, 600 * CFG_GIB); }), huge_cache),
        R("cache above memory", B([&](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, big_cache); }), ram_warning),
        R("event file dir", B([](Handle &c) {
              // The setter first gives the field a context, which marks it as given. The overfill
              // then writes over the value, leaving no ending zero, so the length check has to be
              // bounded by the size of the field.
              c.Path(CFG_KEY_EventFileDir, "/qv");
              Overfill(c->cfg_globals.gl_EventFileDir);
          }),
          {{E, dir_too_long}}),
        R("extent threshold", B([](Handle &c) { c.Global(CFG_KEY_ExtentCountThreshold, 33553409); }),
          {{E, "Extent Count Threshold must be between 0 and 33553408"}}),
        R("block size 3000", B([](Handle &c) { c.Global(CFG_KEY_FsBlockSize, 3000, BYTES); }),
          {{E, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"}}),
        R("block size 1M", B([](Handle &c) { c.Global(CFG_KEY_FsBlockSize, CFG_MIB, BYTES); }),
          {{E, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"}}),
        R("capacity threshold", B([](Handle &c) { c.Global(CFG_KEY_FsCapacityThreshold, 101); }),
          {{E, "'Fs Capacity Threshold' must be between 0 and 100"}}),
        R("inode cache", B([](Handle &c) { c.Global(CFG_KEY_InodeCacheSize, 4095); }),
          {{E, "Inode Cache Size (4095) too small, minimum size: 4096"}}),
        R("inode delete max 9", B([](Handle &c) { c.Global(CFG_KEY_InodeDeleteMax, 9); }),
          {{E, "Inode Delete Max must be at least 10 blocks per second."}}),
        R("inode delete max 20", B([](Handle &c) { c.Global(CFG_KEY_InodeDeleteMax, 20); }),
          {{W, "Changing Inode Delete Max is not recommended"}}),
        R("inode expand", B([](Handle &c) {
              // One bad number gives two errors. 5000 is not a multiple of 4096, and it is also
              // the perfect-fit size, because the setter copies the first InodeExpandMin there.
              c.Global(CFG_KEY_InodeExpandMin, 5000, BYTES);     // also the perfect-fit size
              c.Global(CFG_KEY_InodeExpandMax, 8192, BYTES);
              c.Global(CFG_KEY_InodeExpandInc, 8, BLOCKS);
          }),
          {{E, "Inode Expand Min must be a multiple of fsBlockSize."},
           {W, "Inode Expand Max is deprecated and will no longer be supported in future releases"},
           {W, "Inode Expand Inc is deprecated and will no longer be supported in future releases"},
           {E, "Perfect Fit Size must be a multiple of fsBlockSize."}}),
        R("inode expand, bad block size", B([](Handle &c) {
              // With a refused block size there is nothing valid to divide by, so the multiple
              // checks stay silent. 5000 is a multiple of neither 3000 nor 4096, yet only the
              // block size error and the two deprecation warnings appear.
              c.Global(CFG_KEY_FsBlockSize, 3000, BYTES);
              c.Global(CFG_KEY_InodeExpandMax, 5000, BYTES);
              c.Global(CFG_KEY_InodeExpandInc, 9000, BYTES);
          }),
          {{E, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"},
           {W, "Inode Expand Max is deprecated and will no longer be supported in future releases"},
           {W, "Inode Expand Inc is deprecated and will no longer be supported in future releases"}}),
        R("stripe width bytes", B([](Handle &c) { c.Global(CFG_KEY_InodeStripeWidth, 2 * CFG_TIB + 8, BYTES); }),
          {{E, "InodeStripeWidth expressed in bytes (with a suffix) must be a multiple of FsBlockSize"},
           {E, "Inode Stripe Width must be <= 1099511627776 bytes.  2199023255560 specified"}}),
        R("stripe width blocks", B([](Handle &c) { c.Global(CFG_KEY_InodeStripeWidth, 1ull << 29, BLOCKS); }),
          {{E, "Inode Stripe Width must be <= 1099511627776 bytes.  536870912 blocks specified"}}),
        R("stripe width blocks, product beyond 64 bits",
          B([](Handle &c) { c.Global(CFG_KEY_InodeStripeWidth, 1ull << 60, BLOCKS); }),
          {{E, "Inode Stripe Width must be <= 1099511627776 bytes.  1152921504606846976 blocks specified"}}),
        R("stripe width under the reservation size", B([](Handle &c) {
              // 64 MiB is a whole number of blocks and below the upper limit, so the width is
              // valid in itself. It is ignored because the reservation size of 1 GiB is larger.
              c.Global(CFG_KEY_InodeStripeWidth, 64 * CFG_MIB, BYTES);
              c.Global(CFG_KEY_AllocSessionReservationSize, CFG_GIB);
          }),
          {{W, "Ignoring Inode Stripe Width since smaller than AllocSessionReservationSize 1073741824"}}),
        R("stripe width under reservation", B([](Handle &c) {
              // The width is converted before it is compared: 1024 blocks of 4096 bytes are 4 MiB.
              // With the plain switch instead of a size, the reservation counts as 1073741824
              // bytes.
              c.Global(CFG_KEY_InodeStripeWidth, 1024, BLOCKS);
              c.Global(CFG_KEY_AllocSessionReservation, 1);
          }),
          {{W, "Ignoring Inode Stripe Width since smaller than AllocSessionReservation 1073741824"}}),
        R("journal in blocks", B([](Handle &c) { c.Global(CFG_KEY_JournalSize, 64 * CFG_MIB, BLOCKS); }),
          {{E, "Internal error: Journal size must always be specified in BYTES"}}),
        R("journal 64M, 512K blocks", B([](Handle &c) { c.Global(CFG_KEY_FsBlockSize, 512 * CFG_KIB, BYTES); }),
          {{W, "DANGER! Journal size must be least 128M for a file systems with blocksize of 512K. You must increase "
               "the journal size using the GUI or see the man page for zrupdatefs for more information."}}),
        R("journal 64M, 512K blocks, caller 3", B([](Handle &c) { c.Global(CFG_KEY_FsBlockSize, 512 * CFG_KIB, BYTES); }),
          {{E, "Journal Size must be least 128M for new file systems with blocksize of 512K"}}, 3),
        R("journal 1M, 64K blocks, caller 3", B([](Handle &c) {
              // One small journal breaks four rules at once, and the order of the messages is
              // fixed. The last of them also names the new size: 40 blocks of 65536 bytes are
              // 2621440 bytes.
              c.Global(CFG_KEY_FsBlockSize, 64 * CFG_KIB, BYTES);
              c.Global(CFG_KEY_JournalSize, CFG_MIB, BYTES);
          }),
          {{E, "File system not started: journal size must be at least 4MB and 64MB is recommended. Update the "
               "journal size with the GUI or zrupdatefs."},
           {E, "Journal Size must be between 16MB and 512MB. The recommended size is 64MB"},
           {E, "Journal Size must be least 64M for new file systems with blocksize of 64K"},
           {W, "Journal Size must be least 40 FS Block Size units - changing Journal Size to minimum valid size "
               "(2621440 bytes)"}},
          3),
        R("journal 600M, caller 3", B([](Handle &c) { c.Global(CFG_KEY_JournalSize, 600 * CFG_MIB, BYTES); }),
          {{E, "Journal Size must be between 16MB and 512MB. The recommended size is 64MB"}}, 3),
        R("max log size", B([](Handle &c) { c.Global(CFG_KEY_MaxLogSize, 1000); }),
          {{E, "Max Log Size (1000) too small, (min: 1M)"}}),
        R("quota history", B([](Handle &c) { c.Global(CFG_KEY_QuotaHistoryDays, 3651); }),
          {{E, "Days of Quota History to Keep (3651) too large, (max: 3650)"}}),
        R("perfect fit 0", B([](Handle &c) { c.Global(CFG_KEY_PerfectFitSize, 0, BLOCKS); }),
          {{E, "Perfect Fit Size must be non-zero."}}),
        R("rename tracking", B([](Handle &c) { c.Global(CFG_KEY_RenameTracking, 1); }),
          {{E, "Rename Tracking requires Tierwarden to be enabled."}}),
        R("tierwarden without restore journal", B([](Handle &c) {
              // An explicit 0 is respected but warned about, because the text asked for it. The
              // case where the 0 is just a default is different and is tested further down.
              c.Global(CFG_KEY_Tierwarden, 1);
              c.Global(CFG_KEY_RestoreJournal, 0);
          }),
          {{W, "Tierwarden requires RestoreJournal to be enabled. Disaster recovery information has been lost. "
               "RestoreJournal must be enabled and the file system restarted to create a new metadata dump and "
               "recover from this error."}}),
        R("tierwarden and policy without super user", B([](Handle &c) {
              // The super user setting is switched off explicitly, and both features that need it
              // report on their own. One error does not hide the other.
              c.Global(CFG_KEY_GlobalSuperUser, 0);
              c.Global(CFG_KEY_Tierwarden, 1);
              c.Global(CFG_KEY_QvPolicy, 1);
          }),
          {{E, "Tierwarden requires GlobalSuperUser to be enabled"},
           {E, "qvPolicy requires GlobalSuperUser to be enabled"}}),
        R("restore journal dir", B([](Handle &c) {
              // Same arrangement as for the event file directory: the setter marks the path as
              // given, and the overfill then makes it longer than the setter would accept.
              c.Path(CFG_KEY_RestoreJournalDir, "/qv");
              Overfill(c->cfg_globals.gl_RestoreJournalDir);
          }),
          {{E, "restoreJournalDir path must be 1023 bytes or fewer"}}),
        R("restore journal hours", B([](Handle &c) { c.Global(CFG_KEY_RestoreJournalMaxHours, 169); }),
          {{E, "restoreJournalMaxHours must be between 0 and 168 hours"}}),
        R("restore journal MB", B([](Handle &c) { c.Global(CFG_KEY_RestoreJournalMaxMB, 102401); }),
          {{E, "Restore Journal Max Mb must be between 0 and 102400 MB"}}),
        R("stripe align bytes", B([](Handle &c) { c.Global(CFG_KEY_StripeAlignSize, 5000, BYTES); }),
          {{E, "Stripe Align Size expressed in bytes must be a multiple of fsBlockSize."}}),
        R("stripe align with reservation", B([](Handle &c) {
              // The alignment is valid but has no effect while reservation is on, so it gives a
              // warning and validation still succeeds.
              c.Global(CFG_KEY_StripeAlignSize, 8, BLOCKS);
              c.Global(CFG_KEY_AllocSessionReservation, 1);
          }),
          {{W, "Ignoring Stripe Align Size since  AllocationSessionReservation is enabled."}}),
        R("stripe align not given, with reservation", B([](Handle &c) {
              // The key was mentioned, but with the value that stands for not given. There is
              // nothing to ignore, so the warning of the row above must not appear.
              c.Global(CFG_KEY_StripeAlignSize, CFG_UNSET_U64, BLOCKS);
              c.Global(CFG_KEY_AllocSessionReservation, 1);
          }),
          {}),
        R("nobody ids", B([](Handle &c) {
              // One past each end of the signed 32-bit range. The negative number reaches the
              // setter as a large unsigned one, so the check has to read the stored value as
              // signed again.
              c.Global(CFG_KEY_UnixNobodyUidOnWindows, 2147483648ull);
              c.Global(CFG_KEY_UnixNobodyGidOnWindows, (uint64_t)-2147483649ll);
          }),
          {{E, "'Unix Nobody UID On Windows must be between -2147483648 and 2147483647."},
           {E, "'Unix Nobody GID On Windows must be between -2147483648 and 2147483647."}}),
        R("nobody ids in range", B([](Handle &c) {
              // The two ends themselves are allowed. Together with the row above this fixes the
              // limits to the exact number.
              c.Global(CFG_KEY_UnixNobodyUidOnWindows, (uint64_t)-2147483648ll);
              c.Global(CFG_KEY_UnixNobodyGidOnWindows, 2147483647);
          }),
          {}),
        R("creation modes", B([](Handle &c) {
              // The numbers are octal, as modes are. 01000 is the first value above 0777, and
              // 01777 has valid low bits with one bit too many above them.
              c.Global(CFG_KEY_UnixFileCreationModeOnWindows, 01000);
              c.Global(CFG_KEY_UnixDirectoryCreationModeOnWindows, 01777);
          }),
          {{E, "Unix File Creation Mode On Windows must be between 0 and 0777."},
           {E, "Unix Directory Creation Mode On Windows must be between 0 and 0777."}}),
        R("reservation both ways", B([](Handle &c) {
              // Giving both the switch and the size is not an error. The size wins, and the
              // warning says so.
              c.Global(CFG_KEY_AllocSessionReservation, 1);
              c.Global(CFG_KEY_AllocSessionReservationSize, CFG_GIB);
          }),
          {{W, "overriding old AllocSessionReservation config with new parameter of AllocSessionReservationSize."}}),
        R("reservation size too small", B([](Handle &c) { c.Global(CFG_KEY_AllocSessionReservationSize, 100 * CFG_MIB); }),
          {{E, "AllocSessionReservationSize must be between 128 MBs and 1048576 MBs and a multiple of MBs."}}),
        R("reservation size not whole MiB", B([](Handle &c) {
              // Just one byte above 1 GiB: the size lies within the allowed range and fails
              // because it is not a whole number of MiB.
              c.Global(CFG_KEY_AllocSessionReservationSize, CFG_GIB + 1);
          }),
          {{E, "AllocSessionReservationSize must be between 128 MBs and 1048576 MBs and a multiple of MBs."}}),
        R("reservation size 1T", B([](Handle &c) { c.Global(CFG_KEY_AllocSessionReservationSize, CFG_TIB); }), {}),
        R("reservation with fill strategy", B([](Handle &c) {
              // Strategy 2 is not the round robin one that reservation needs. The setting is
              // dropped with a warning.
              c.Global(CFG_KEY_AllocSessionReservationSize, CFG_GIB);
              c.Global(CFG_KEY_AllocationStrategy, 2);
          }),
          {{W, "AllocationStrategy must be Round Robin (\"round\") when AllocSessionReservation is enabled.  Ignoring "
               "allocation strategy setting."}}),
        R("HA shared archive, caller 3", B([](Handle &c) {
              // The restore journal error appears although no row setting asked for a restore
              // journal. Enabling Tierwarden switches it on during the same validation, as a later
              // test shows.
              c.Global(CFG_KEY_HaFsType, 1);
              c.Global(CFG_KEY_Tierwarden, 1);
          }),
          {{E, "The HA Shared file system cannot be Tierwarden or Replication/Dedup enabled"},
           {E, "The HA Shared file system cannot have RestoreJournal enabled."}},
          3),
        R("HA shared with restore journal, caller 3", B([](Handle &c) {
              c.Global(CFG_KEY_HaFsType, 1);
              c.Global(CFG_KEY_RestoreJournal, 1);
          }),
          {{E, "The HA Shared file system cannot have RestoreJournal enabled."}}, 3),
        R("HA shared archive, caller 6", B([](Handle &c) {
              // The same kind of conflict as in the rows above passes without a message for caller
              // 6, so this rule depends on who is calling.
              c.Global(CFG_KEY_HaFsType, 1);
              c.Global(CFG_KEY_QvPolicy, 1);
          }),
          {}),
        R("named streams", B([](Handle &c) {
              c.Global(CFG_KEY_NamedStreams, 1);
              c.Global(CFG_KEY_Tierwarden, 1);
              c.Global(CFG_KEY_QvPolicy, 1);
          }),
          {{E, "Tierwarden cannot be enabled if Named Streams is enabled."},
           {E, "QvPolicy cannot be enabled if Named Streams is enabled."}}),
        R("case insensitive", B([](Handle &c) {
              // The setter stores 0 whatever it is given, so the rule cannot be reached through
              // it. The call supplies a context and the value is then written directly.
              c.Global(CFG_KEY_CaseInsensitive, 0);
              c->cfg_globals.gl_CaseInsensitive.value = 1;
          }),
          {{E, "Enabling CaseInsensitive for Quelvorn MDCs is not allowed."}}),
    });
}

TEST(CfgValidate, GlobalRulesChangeValues)
{
    Handle c;
    Baseline(c);
    // Validation is not read-only. Tierwarden pulls in RestoreJournal, and the new value takes
    // over Tierwarden's context, so a later message about it points to the line that caused it.
    c.Global(CFG_KEY_Tierwarden, 1);
    c.Global(CFG_KEY_StripeAlignSize, CFG_UNSET_U64, BLOCKS);
    const Globals_t &g = c->cfg_globals;
    ASSERT_FALSE(g.gl_RestoreJournal.ctx);
    ASSERT_EQ(validate_cfg_semantics(c.h), 0);
    EXPECT_EQ(g.gl_RestoreJournal.value, 1);
    EXPECT_EQ(g.gl_RestoreJournal.ctx, g.gl_Tierwarden.ctx);
    // The alignment holds the unset value, and validation clears the set flag of its context.
    // Since the setter made a private copy for this value, the flag of the statement's own context
    // is not the one being changed.
    EXPECT_EQ(g.gl_StripeAlignSize.ctx->set, 0u);

    Handle d;
    Baseline(d);
    d.Global(CFG_KEY_Tierwarden, 1);
    // The last argument of the statement marks what follows as not coming from the text. A
    // RestoreJournal of 0 stored that way is treated as a default and is turned on without a
    // warning.
    d.Stmt(0, 0);
    add_global_int_internal(d.h, CFG_KEY_RestoreJournal, 0);  // a default, not the text
    ASSERT_EQ(validate_cfg_semantics(d.h), 0);
    EXPECT_EQ(d->cfg_globals.gl_RestoreJournal.value, 1);

    Handle e;           // no block size given: 4096, and the element stays unset
    Baseline(e);
    // Both the context and the value are removed, since either one alone would leave a half-set
    // element. Validation must then fill in 4096 for its own arithmetic while the element still
    // reads as not given.
    element_unset(&e->cfg_globals.gl_FsBlockSize.ctx);
    e->cfg_globals.gl_FsBlockSize.value = 0;
    ASSERT_EQ(validate_cfg_semantics(e.h), 0);
    EXPECT_EQ(e->cfg_globals.gl_FsBlockSize.value, 4096u);
    EXPECT_FALSE(e->cfg_globals.gl_FsBlockSize.ctx);
}

TEST(CfgValidate, ExtentCountThresholdIsEncoded)
{
    // The changed rows fit 32768 + given / 1024: 49152 gives 32768 + 48 = 32816, and 33553408
    // gives 32768 + 32767 = 65535. Values below 32768 stay as they are. 32816 stays too, so
    // validating an encoded value again does not change it, and the number above the maximum is
    // left alone.
    struct Case {
        uint64_t given, stored;
    } cases[] = {{49152, 32816}, {32768, 32800}, {32767, 32767}, {32816, 32816},
                 {0, 0},         {33553408, 65535}, {33553409, 33553409}};
    for (const Case &k : cases) {
        Handle c;
        Baseline(c);
        c.Global(CFG_KEY_ExtentCountThreshold, k.given);
        (void)validate_cfg_semantics(c.h);
        EXPECT_EQ(c->cfg_globals.gl_ExtentCountThreshold.value, k.stored) << k.given;
    }
}

TEST(CfgValidate, JournalRaisedToFortyBlocks)
{
    // The journal of 1 MiB is refused and corrected in the same run. Even though the result is -1,
    // the stored size has been raised to 40 blocks of 65536 bytes, and a caller reading it after a
    // failure sees the raised number.
    Handle c(6);
    Baseline(c);
    c.Global(CFG_KEY_FsBlockSize, 64 * CFG_KIB, BYTES);
    c.Global(CFG_KEY_JournalSize, CFG_MIB, BYTES);
    EXPECT_EQ(validate_cfg_semantics(c.h), -1);
    EXPECT_EQ(c->cfg_globals.gl_JournalSize.value, 2621440u);
}

// ---- Disk types, automatic affinities, disks -------------------------------

// The baseline's disk type, then a second one with a given sector size.
Build SecondType(uint64_t sectorsize)
{
    // The second type is not used by any disk, so a message about it can come only from checking
    // the type itself and not from a disk that refers to it.
    return B([sectorsize](Handle &c) { c.DiskType("qvtype2", 1000, sectorsize); });
}

TEST(CfgValidate, DiskTypes)
{
    RunRows({
        R("none", [](Handle &c) {
              // Built from scratch because the baseline has a disk type already. The block size is
              // given so that the missing type is the one thing wrong, and the disk then reports
              // its unresolved type as well.
              c.Global(CFG_KEY_FsBlockSize, 4096, BYTES);
              c.Disk("qvdisk0");
              c.Group("qvmeta", true, true, true, {"qvdisk0"});
          },
          {{E, "no diskTypes defined"}, {E, "diskType 'qvtype1' for disk 'qvdisk0' not defined in config"}}),
        R("same name three times", B([](Handle &c) {
              // With the baseline's own definition there are three of the name. The count of
              // messages is two, one for each later definition, and not one for each pair, which
              // would be three.
              c.DiskType("qvtype1", 5);
              c.DiskType("qvtype1", 6);
          }),
          {{E, "diskType: typeName 'qvtype1' duplicate definition"},
           {E, "diskType: typeName 'qvtype1' duplicate definition"}}),
        R("sector size 256", SecondType(256), {{E, "Sector Size 256 in diskType 'qvtype2' is too small (min: 512 bytes)"}}),
        R("sector size 128K", SecondType(131072), {{E, "sectorSize 131072 in diskType 'qvtype2' is too large (max: 65536)"}}),
        R("sector size over block", SecondType(8192),
          {{E, "sectorSize 8192 in diskType 'qvtype2' is too large, must be less than or equal to the file system "
               "blocksize (currently 4096)"}}),
        R("sector size 1536", SecondType(1536), {{E, "sectorSize in diskType 'qvtype2' must be a power of 2"}}),
    });
}

// The data group lists an affinity; automatic affinities are added after.
Build Affinities(std::function<void(Handle &)> more)
{
    return B([more](Handle &c) {
        // An automatic affinity has to be listed by a stripe group. Giving the data group this one
        // means the rows below can test extensions without also failing that rule.
        ON_SG(c, "qvdata", add_affinity_to_sg, "qvmedia");
        more(c);
    });
}

TEST(CfgValidate, AutomaticAffinities)
{
    RunRows({
        R("sound", Affinities([](Handle &c) {
              // The sound case matters as a control: distinct extensions in an automatic affinity
              // and in the no-affinity set give no message at all.
              c.Stmt();
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "mov");
              add_extension_to_affinity(c.h, "mp4");
              add_no_affinity(c.h);
              add_extension_to_affinity(c.h, "tmp");
          }),
          {}),
        R("not in a stripe group", Affinities([](Handle &c) {
              c.Stmt();
              add_auto_affinity(c.h, "qvdocs");
          }),
          {{E, "autoAffinity: affinity 'qvdocs' needs to be in a StripeGroup"}}),
        R("extension in two automatic affinities, any case", Affinities([](Handle &c) {
              // Extensions are compared without regard to case, so mov and MOV clash. Two sections
              // may carry the same affinity name; it is the shared extension that is reported,
              // once as the clash and once as a summary.
              c.Stmt();
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "mov");
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "MOV");
          }),
          {{E, "autoAffinity: extension 'mov' is duplicate autoaffinity mapping"},
           {E, "autoAffinity: extension 'mov' in duplicate auto or no affinity mapping(s)"}}),
        R("empty extension twice", Affinities([](Handle &c) {
              // The empty extension is stored as .NULL, but the messages call it EMPTY. It clashes
              // with itself like any other extension.
              c.Stmt();
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "");
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "");
          }),
          {{E, "autoAffinity: EMPTY extension is duplicated with another mapping"},
           {E, "autoAffinity: EMPTY extension in duplicate auto or no affinity mapping(s)"}}),
        R("extension also in the no-affinity set", Affinities([](Handle &c) {
              // The empty extension is reported before tmp although it was added after it, because
              // the lists hold the newest entry first and the checks walk them in that order.
              c.Stmt();
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "tmp");
              add_extension_to_affinity(c.h, "");
              add_no_affinity(c.h);
              add_extension_to_affinity(c.h, "TMP");
              add_extension_to_affinity(c.h, "");
          }),
          {{E, "noAffinity: EMPTY extension is duplicated with another mapping"},
           {E, "autoAffinity: EMPTY extension in duplicate auto or no affinity mapping(s)"},
           {E, "noAffinity: extension 'tmp' is duplicate with autoaffinity mapping"},
           {E, "autoAffinity: extension 'tmp' in duplicate auto or no affinity mapping(s)"}}),
        R("same extension twice in one affinity", Affinities([](Handle &c) {
              // Repeating an extension within one affinity does no harm, since both entries map to
              // the same place. The duplicate rule is about different sections.
              c.Stmt();
              add_auto_affinity(c.h, "qvmedia");
              add_extension_to_affinity(c.h, "mov");
              add_extension_to_affinity(c.h, "mov");
          }),
          {}),
    });
}

TEST(CfgValidate, Disks)
{
    RunRows({
        R("disk only in a group", B([](Handle &c) { ON_SG(c, "qvdata", add_disk_to_sg, "qvdisk9", 3); }),
          {{E, "Disk ordinal out of bounds for disk 'qvdisk9'"},
           {E, "stripe group qvdata has disk qvdisk9 with no disk type"}}),
        R("duplicate ordinal", B([](Handle &c) { ON_DISK(c, "qvdisk3", set_disk_ordinal, "2"); }),
          {{E, "Duplicate disk ordinal 2 for disk 'qvdisk3'"}}),
        R("label defined three times", B([](Handle &c) {
              // The baseline defines this label once and the row adds two more. Each later
              // definition is reported once, as for disk types.
              c.Disk("qvdisk1");
              c.Disk("qvdisk1");
          }),
          {{E, "diskLabel 'qvdisk1' duplicate definition"}, {E, "diskLabel 'qvdisk1' duplicate definition"}}),
        R("device name twice", B([](Handle &c) {
              // The third disk gets a device name that differs in its last letter alone, so the
              // comparison must cover the whole name. One message names both disks of the clash.
              ON_DISK(c, "qvdisk1", set_disk_devicename, "/dev/qvsda");
              ON_DISK(c, "qvdisk2", set_disk_devicename, "/dev/qvsda");
              ON_DISK(c, "qvdisk3", set_disk_devicename, "/dev/qvsdb");
          }),
          {{E, "deviceName '/dev/qvsda' duplicate defined in disks 'qvdisk1' and 'qvdisk2'"}}),
        R("type not defined", B([](Handle &c) { ON_DISK(c, "qvdisk3", set_disk_type, "qvnone"); }),
          {{E, "diskType 'qvnone' for disk 'qvdisk3' not defined in config"}}),
        R("513 disks", B([](Handle &c) {
              // The baseline has four disks, and the loop adds numbers 4 to 512, which makes 513.
              // That is one more than the limit, and the error appears once.
              for (int i = 4; i < 513; i++)
                  c.Disk(("qvdisk" + std::to_string(i)).c_str());
          }),
          {{E, "Too many disks in configuration (max: 512)"}}),
    });
}

// ---- Stripe groups --------------------------------------------------------

TEST(CfgValidate, StripeGroups)
{
    // Adds a group with a disk of its own, so that the index, the disk count and the ordinals stay
    // in order. The name or the content flags are then the single thing a row can break.
    auto third = [](const char *name, bool meta, bool journal, bool data) {
        return B([=](Handle &c) {
            c.Disk("qvdisk4");
            c.Group(name, meta, journal, data, {"qvdisk4"});
        });
    };
    // Writes the element directly for values that the setter cannot deliver. The one for sg_rtmb
    // takes 32 bits, so 1 << 32 would not pass through it, and the one for sg_bwm_fps stores
    // nothing.
    auto set_raw = [](const char *sg, element_uint64 cfg_stripegroup::*f, uint64_t v) {
        return B([=](Handle &c) {
            element_uint64 &e = c.SG(sg)->*f;
            set_uint64(&e, v, c.Stmt());
        });
    };
    RunRows({
        R("none", [](Handle &c) {
              // No group means that the later checks have nothing to look at, so the one error
              // about the missing groups is expected and nothing about the unused disk.
              c.Global(CFG_KEY_FsBlockSize, 4096, BYTES);
              c.DiskType("qvtype1", 1ull << 25);
              c.Disk("qvdisk0");
          },
          {{E, "no stripeGroups defined"}}),
        R("index out of range", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_index, 5); }),
          {{E, "Stripe Group qvdata has invalid index 5"}, {E, "Missing a Stripe Group for index 1"}}),
        R("duplicate index", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_index, 0); }),
          {{E, "'qvmeta' and 'qvdata' have a duplicate index (0)"},
           {E, "Missing a Stripe Group for index 1"},
           {E, "First stripe group must have metadata enabled"}}),
        R("duplicate name", third("qvdata", false, false, true),
          {{E, "stripeGroup name 'qvdata' duplicate definition"}}),
        R("two journals", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_journal, 1); }),
          {{E, "stripeGroups 'qvmeta' and 'qvdata' both contain journal data, not allowed"}}),
        R("metadata not writable", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_write, 0); }),
          {{E, "Stripe group qvmeta has journal or metadata and therefore must be set to full read/write."}}),
        R("no content", third("qvempty", false, false, false),
          {{W, "Stripe group qvempty should be configured for at least one content type (journal, metadata, or "
               "userdata).  "}},
          6, "XML"),
        R("no content, caller 3", third("qvempty", false, false, false),
          {{E, "Stripe group qvempty should be configured for at least one content type (journal, metadata, or "
               "userdata)."}},
          3, "XML"),
        R("exclusive data without affinities", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_exclusive_data, 1); }),
          {{E, "Stripe group qvdata has exclusive data set, but no affinities"}}),
        R("exclusive metadata with affinities", B([](Handle &c) { ON_SG(c, "qvmeta", add_affinity_to_sg, "qvmedia"); }),
          {{E, "Stripe Group qvmeta has both exclusive metadata/journal and exclusive affinities, not allowed"}}),
        R("breadth 0", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_stripebreadth, 0); }),
          {{E, "Stripe group qvdata's Stripe Breadth must be non-zero"}}),
        R("breadth in bytes", B([](Handle &c) {
              // The units come from the statement, so it is opened in BYTES here instead of
              // through the macro. 5000 bytes are not a multiple of the 4096-byte block.
              c.Stmt(BYTES);
              _set_sg_stripebreadth(c.h, c.SG("qvdata"), 5000);
          }),
          {{E, "Stripe group qvdata's Stripe Breadth is not a multiple of the FS Block Size"}}),
        R("obsolete bandwidth field", set_raw("qvdata", &cfg_stripegroup::sg_bwm_fps, 0),
          {{E, "BWM FPS field's value must be non-zero."}}),
        R("group without disks", B([](Handle &c) { c.Group("qvempty", false, false, true, {}); }),
          {{E, "Stripe Group qvempty has no disks!"}}),
        R("disk index beyond the group", B([](Handle &c) {
              // The group now has four disks, so the indexes 0 to 3 are valid. Index 5 is reported
              // twice over: as invalid for the disk and as a gap at 3 for the group.
              c.Disk("qvdisk4");
              ON_SG(c, "qvdata", add_disk_to_sg, "qvdisk4", 5);
          }),
          {{E, "Disk qvdisk4 in stripe group qvdata has invalid index"},
           {E, "Stripe Group qvdata is missing a disk for index 3"}}),
        R("disk index twice", B([](Handle &c) {
              // The fourth disk repeats index 0, which leaves index 3 empty. The clash and the gap
              // are separate messages.
              c.Disk("qvdisk4");
              ON_SG(c, "qvdata", add_disk_to_sg, "qvdisk4", 0);
          }),
          {{E, "stripe group qvdata has disk qvdisk4 with duplicate index"},
           {E, "Stripe Group qvdata is missing a disk for index 3"}}),
        R("count differs from the list", B([](Handle &c) { c.SG("qvdata")->sg_num_disks++; }),
          {{E, "Stripe Group qvdata is missing a disk for index 3"},
           {E, "Number of disks found in stripe group qvdata does not equal disks expected (3 vs 4)"}}),
        R("mixed and exclusive data", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_exclusive, 0); }),
          {{W, "Sub-optimal stripe group configuration detected:  Combining mixed data/metadata stripe groups with "
               "exclusive data stripegroups may create a scenario where file system cannot create/modify files even "
               "if there is data space left."}}),
        R("mixed and exclusive data, caller 10", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_exclusive, 0); }),
          {{E, "If one stripe group has mixed data/metadata, either all stripe groups must be mixed data/metadata or "
               "at least one stripe group must be exclusive metadata"}},
          10),
        R("no journal", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_journal, 0); }),
          {{W, "Exactly one stripe group must contain journal data - defaulting to the first stripe group"}}),
        R("no journal, XML", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_journal, 0); }),
          {{E, "Exactly one stripe group must contain journal data"}}, 6, "XML"),
        R("no metadata", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_metadata, 0); }),
          {{W, "At least one stripe group must contain metadata - defaulting to the first stripe group"}}),
        R("no metadata, XML", B([](Handle &c) { ON_SG(c, "qvmeta", set_sg_metadata, 0); }),
          {{E, "At least one stripe group must contain metadata"},
           {E, "First stripe group must have metadata enabled"}},
          6, "XML"),
        R("no user data", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_data, 0); }),
          {{W, "Stripe group qvdata should be configured for at least one content type (journal, metadata, or "
               "userdata).  "},
           {E, "At least one stripe group must contain user data"},
           {E, "Total data space is less than 5G and Reserved Space is enabled.  If file system is meant to be less "
               "than 5G, turn off Reserved Space and try again."}},
          6, "XML"),
        R("rate beyond 32 bits", set_raw("qvdata", &cfg_stripegroup::sg_rtmb, 1ull << 32),
          {{E, "RTMB amount in stripegroup qvdata is too high"}}),
        R("I/O count beyond 31 bits", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_rtios, 2147483648u); }),
          {{E, "RTIOS amount in stripegroup qvdata is too high"}}),
        R("reserves beyond their range", B([](Handle &c) {
              // The two reserves have different limits: the I/O count must fit 31 bits and the
              // rate 32 bits. The first can go through its setter, while the second is too wide
              // for it and is written directly.
              ON_SG(c, "qvdata", set_sg_rtios_reserve, 2147483648u);
              set_uint64(&c.SG("qvdata")->sg_rtmb_reserve, 1ull << 32, c.Stmt());
          }),
          {{E, "RTIOS reserve amount in stripegroup qvdata is too high"},
           {E, "RTMB reserve amount in stripegroup qvdata is too high"}}),
        R("rate overflows the I/O count", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_rtmb, 4294967295u); }),
          {{E, "RTMB amount in stripegroup qvdata is too high, overflows RTIOS"}}),
        R("reserve rate overflows", B([](Handle &c) {
              // The rate itself is fine at 100, so the overflow comes from the reserve alone. The
              // message has to name the reserve.
              ON_SG(c, "qvdata", set_sg_rtmb, 100);
              ON_SG(c, "qvdata", set_sg_rtmb_reserve, 4294967295u);
          }),
          {{E, "RTMB reserve amount in stripegroup qvdata is too high, overflows RTIOS"}}),
        R("reserve over a zero width", B([](Handle &c) {
              // A breadth of 0 makes the stripe width 0, and the default reserve is found by
              // dividing by that width. The error takes the place of the division.
              ON_SG(c, "qvdata", set_sg_rtios, 100);
              ON_SG(c, "qvdata", set_sg_stripebreadth, 0);
          }),
          {{E, "Stripe group qvdata's Stripe Breadth must be non-zero"},
           {E, "RT reserve amount in stripegroup qvdata is invalid"}}),
        R("reserve not below the limit", B([](Handle &c) { ON_SG(c, "qvdata", set_sg_rtios, 4); }),
          {{E, "RT reserve amount in stripegroup qvdata is equal to or greater than configured RT amount"}}),
        R("small file system, caller 2",
          [](Handle &c) {
              // Shrinks the disk type after the build, which changes the size of each disk using
              // it. Three data disks of 1 GiB make 3 GiB, below the 5 GiB that reserved space
              // calls for.
              Baseline(c);
              TAILQ_FIRST(&c->cfg_disktypes)->dt_sectors.value = CFG_GIB / 512;
          },
          {{W, "Total data space is less than 5G and Reserved Space is enabled - disabling Reserved Space."}}, 2),
        R("small file system, caller 11",
          [](Handle &c) {
              // The same small file system as in the row above. For caller 11 no message is
              // expected, so the size rule is one of those that depend on the caller.
              Baseline(c);
              TAILQ_FIRST(&c->cfg_disktypes)->dt_sectors.value = CFG_GIB / 512;
          },
          {}, 11),
        R("unused and out of order", [](Handle &c) {
              // The new group lists qvdisk6 before qvdisk5 and leaves qvdisk4 out. The first two
              // groups use ordinals 0 to 3, so index 0 of the third one should have ordinal 4 and
              // has 6. Index 1 should have 5 and does. These are debug messages, hence the higher
              // type limit.
              Baseline(c);
              c.Disk("qvdisk4");
              c.Disk("qvdisk5");
              c.Disk("qvdisk6");
              c.Group("qvmore", false, false, true, {"qvdisk6", "qvdisk5"});
          },
          {{D, "disk 0 in sg qvmore is out of order with ordinal (is 6 should be 4)"}, {D, "disk 4 is unused"}},
          6, "ASCII", D),
    });
}

TEST(CfgValidate, RepeatedChecksOfTheFirstGroupCountItsSpaceOnce)
{
    Handle c;
    Baseline(c);
    ON_SG(c, "qvmeta", set_sg_journal, 0);
    // Without a journal group, validation makes the first group the journal and has to check it
    // again. Its data space must not be added a second time by that repeat.
    ON_SG(c, "qvmeta", set_sg_exclusive, 0);   // the first group now holds user data too
    (void)validate_cfg_semantics(c.h);
    EXPECT_TRUE(On(c.SG("qvmeta")->sg_journal));
    // Four disks of 16 GiB, one from the first group and three from the data group. Counting the
    // first group twice would give 5 * 16 GiB.
    EXPECT_EQ(c->cfg_total_dataspace, 4 * 16 * CFG_GIB);
    EXPECT_EQ(c.Messages(W),
              (Msgs{{W, "Sub-optimal stripe group configuration detected:  Combining mixed data/metadata stripe groups "
                        "with exclusive data stripegroups may create a scenario where file system cannot create/modify "
                        "files even if there is data space left."},
                    {W, "Exactly one stripe group must contain journal data - defaulting to the first stripe group"}}));
}

TEST(CfgValidate, DerivedValuesAndSortedLists)
{
    Handle c;
    // Built without the baseline because the sizes, the number of disks and their order are all
    // part of the expected numbers below.
    c.Global(CFG_KEY_FsBlockSize, 4096, BYTES);
    c.Global(CFG_KEY_JournalSize, 64 * CFG_MIB, BYTES);
    c.DiskType("qvtype1", 100ull * CFG_GIB / 512);
    c.DiskType("qvsmall", 90ull * CFG_GIB / 512);
    for (int i = 0; i < 9; i++)
        c.Disk(("qvdisk" + std::to_string(i)).c_str(), i == 7 ? "qvsmall" : "qvtype1");
    // Ordinals given out of list order, as an XML text can.
    ON_DISK(c, "qvdisk6", set_disk_ordinal, "7");
    // Swaps the ordinals of the two disks, so number 6 belongs to qvdisk7 and number 7 to qvdisk6.
    // The list of disks has to come out in that order after sorting.
    ON_DISK(c, "qvdisk7", set_disk_ordinal, "6");
    c.Group("qvmeta", true, true, false, {"qvdisk0"}, 1);
    c.Group("qvdata", false, false, true, {"qvdisk1", "qvdisk2", "qvdisk3"});
    ON_SG(c, "qvdata", set_sg_rtmb, 100);
    // Named by the group in reverse: the group's list is sorted by index.
    cfg_stripegroup *big = c.Group("qvbig", false, false, true, {});
    // Adds index 4 first and index 0 last while label and index still match: qvdisk8 gets 4 and
    // qvdisk4 gets 0. Only sorting can bring the list into index order.
    for (int i = 4; i >= 0; i--)
        ON_SG(c, "qvbig", add_disk_to_sg, ("qvdisk" + std::to_string(4 + i)).c_str(), i);

    size_t mark = c.Mark();
    EXPECT_EQ(validate_cfg_semantics(c.h), 0) << Show(c.Since(mark));
    // 3 x 100G in the data group, and 4 x 100G + 90G in qvbig of which 450G count.
    EXPECT_EQ(c->cfg_total_dataspace, 300 * CFG_GIB + 450 * CFG_GIB);
    // A group uses as much of each disk as its smallest one has. Four disks lose 10G each against
    // the 90G disk, which gives the 40G in the warning. The ordinals should run from 4 in this
    // group, so the swapped pair shows up at indexes 2 and 3.
    EXPECT_EQ(c.Since(mark), (Msgs{{W, "Stripe group qvbig has mismatched size disks: 40G bytes wasted."},
                                   {D, "disk 2 in sg qvbig is out of order with ordinal (is 7 should be 6)"},
                                   {D, "disk 3 in sg qvbig is out of order with ordinal (is 6 should be 7)"}}));
    EXPECT_EQ(c->cfg_traits.trait_unordered_disks, 1);
    std::vector<std::string> labels, idx;
    for (cfg_disk *d = TAILQ_FIRST(&c->cfg_fsdisks); d; d = TAILQ_NEXT(d, dk_fslink))
        labels.push_back(d->dk_label.value);
    for (cfg_disk *d = TAILQ_FIRST(&big->sg_disks); d; d = TAILQ_NEXT(d, dk_link))
        idx.push_back(d->dk_label.value);
    EXPECT_EQ(labels, (std::vector<std::string>{"qvdisk0", "qvdisk1", "qvdisk2", "qvdisk3", "qvdisk4", "qvdisk5",
                                                "qvdisk7", "qvdisk6", "qvdisk8"}));
    EXPECT_EQ(idx, (std::vector<std::string>{"qvdisk4", "qvdisk5", "qvdisk6", "qvdisk7", "qvdisk8"}));
    // Validation links each disk to its type by name. This disk uses the type defined last, so a
    // link that simply took the first type would fail here.
    EXPECT_EQ(c.DiskNamed("qvdisk7")->dk_disktype_p, TAILQ_LAST(&c->cfg_disktypes, cfg_disktype_list));
    // 100 MB/s over 3 disks of 16 blocks of 4K: 1048576 * 100 / 196608.
    const cfg_stripegroup *data = c.SG("qvdata");
    EXPECT_EQ(data->sg_rtios_limit.value, 533u);
    // The limit was derived from the rate, so it takes the rate's context. A message about the
    // limit then leads to the line that gave the rate.
    EXPECT_EQ(data->sg_rtios_limit.ctx, data->sg_rtmb.ctx);
    EXPECT_EQ(data->sg_rtios_reserve_limit.value, 5u);   // 1 MiB / 192 KiB, raised from 0
    // No reserve was given, so there is no setting whose context the default could use. It takes
    // that of the group's name instead.
    EXPECT_EQ(data->sg_rtios_reserve_limit.ctx, data->sg_name.ctx);
}

TEST(CfgValidate, RealTimeWorkedNumbers)
{
    uint64_t out = 99;
    // One stripe is 16 blocks * 4 disks * 4096 bytes = 262144 bytes. 100 MB/s are 104857600 bytes,
    // which makes 400 stripes. The starting value of 99 shows that the result is written and not
    // combined with what was there.
    EXPECT_EQ(compute_rtios(16, 4, 4096, 100, 0, &out), 0);
    EXPECT_EQ(out, 400u);
    out = 0;
    // The default reserve is 1 MiB divided by the stripe: 1048576 / 262144 = 4.
    EXPECT_EQ(compute_rtios_default(16, 4, 4096, &out), 0);
    EXPECT_EQ(out, 4u);

    // When both a rate and an I/O count are given, the smaller limit wins: a rate of 100 means
    // 400, so 300 stays 300 and 500 becomes 400. A result above 2147483647 fails, and so does a
    // rate with no stripe width. A width too large for 64 bits gives 0 and not a wrapped number.
    struct Case {
        uint64_t breadth, disks, bs, rtmb, rtios;
        int rc;
        uint64_t out;
    } cases[] = {
        {16, 4, 4096, 0, 0, 0, 0},                  // neither given
        {16, 4, 4096, 100, 300, 0, 300},            // the smaller of the two
        {16, 4, 4096, 100, 500, 0, 400},
        {16, 4, 4096, 0, 500, 0, 500},
        {16, 0, 4096, 0, 500, 0, 500},              // no width needed without a rate
        {16, 0, 4096, 100, 0, 1, 0},
        {1, 1, 4096, 8192, 0, 0, 2097152},
        {1, 1, 4096, 4294967295ull, 0, 1, 0},       // beyond 2147483647
        {1ull << 40, 1ull << 20, 524288, 100, 0, 0, 0},  // width beyond 64 bits
    };
    for (const Case &k : cases) {
        out = 0;
        EXPECT_EQ(compute_rtios(k.breadth, k.disks, k.bs, k.rtmb, k.rtios, &out), k.rc) << k.rtmb << "/" << k.rtios;
        // On failure the output is not compared, so these cases leave open what it holds. Callers
        // have to look at the result first.
        if (k.rc == 0) {
            EXPECT_EQ(out, k.out) << k.rtmb << "/" << k.rtios;
        }
    }
    out = 0;
    EXPECT_EQ(compute_rtios_default(0, 4, 4096, &out), 1);
    // This function reads its output as well as writing it. 1 MiB over a 4 MiB stripe is 0 and is
    // lifted to 1, but the 3 already there is larger and stays. That is why the earlier call set
    // the variable to 0 first.
    out = 3;
    EXPECT_EQ(compute_rtios_default(256, 4, 4096, &out), 0);   // a 4 MiB stripe: at least 1
    EXPECT_EQ(out, 3u);

    Handle c;
    // Repeats the first numbers through validation. The baseline's data group has three disks, so
    // a fourth one is added at index 3 to get the stripe of 262144 bytes again.
    Baseline(c);
    c.Disk("qvdisk4");
    ON_SG(c, "qvdata", add_disk_to_sg, "qvdisk4", 3);
    ON_SG(c, "qvdata", set_sg_rtmb, 100);
    ASSERT_EQ(validate_cfg_semantics(c.h), 0) << Show(c.Messages());
    EXPECT_EQ(c.SG("qvdata")->sg_rtios_limit.value, 400u);
    EXPECT_EQ(c.SG("qvdata")->sg_rtios_reserve_limit.value, 4u);
}

TEST(CfgValidate, SizeTexts)
{
    // The two forms differ in what they may lose. The exact one takes the largest unit that
    // divides the number evenly, so 1536 stays 1536 and 1 MiB + 1 KiB is 1025K. The rounded one
    // drops the remainder and gives 1K and 1M. For 3 TiB the exact form stays at G, and both keep
    // the sign.
    struct Case {
        int64_t v;
        const char *exact, *rounded;
    } cases[] = {
        {0, "0", "0"},
        {512, "512", "512"},
        {1024, "1K", "1K"},
        {1536, "1536", "1K"},
        {64 * 1024, "64K", "64K"},
        {128ll << 20, "128M", "128M"},
        {(1ll << 20) + 1024, "1025K", "1M"},
        {40ll << 30, "40G", "40G"},
        {3ll << 40, "3072G", "3T"},
        {-(5ll << 30), "-5G", "-5G"},
        {-1500, "-1500", "-1K"},
    };
    for (const Case &k : cases) {
        char buf[CFG_SIZE_TEXT_LEN];
        pq(buf, k.v);
        EXPECT_STREQ(buf, k.exact) << k.v;
        round_to_nearest_Xbyte(buf, k.v);
        EXPECT_STREQ(buf, k.rounded) << k.v;
    }
}

// ---- Results, levels and scale --------------------------------------------

TEST(CfgValidate, ErrorsFailEvenWhenTheirTextIsDropped)
{
    // The level decides which messages are kept, not what counts as an error. At level 0 the text
    // is dropped, yet the error is counted and validation returns -1, so a quiet handle cannot
    // pass a bad configuration.
    for (int level : {0, 1, 4}) {
        Handle c(6, level);
        Baseline(c);
        c.Global(CFG_KEY_BrlResyncTimeout, 61);
        EXPECT_EQ(validate_cfg_semantics(c.h), -1) << level;
        EXPECT_EQ(config_errors(c.h), 1);
        EXPECT_EQ(c.Messages().size(), level >= 1 ? 1u : 0u);
    }
}

TEST(CfgValidate, MemoryForTheOrdinalArray)
{
    Handle c;
    Baseline(c);
    // Calls the disk check directly so that the failing allocation is the one for its array and
    // not one made elsewhere in validation. The result 12 is ENOMEM, unlike the -1 for a
    // configuration error.
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(validate_disks(c.h), 12);
    cfg_alloc_fail_arm(0, 0);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Unable to allocate memory for disk ordinal array"}}));
}

TEST(CfgValidate, SortingRefusesBrokenLists)
{
    Handle c;
    Baseline(c);
    // Places numbers beyond the counts: ordinal 9 with four disks and index 7 in a group of three.
    // Sorting uses these numbers as positions, so it has to notice them before it moves anything.
    c.DiskNamed("qvdisk2")->dk_ordinal.value = 9;
    c.DiskNamed("qvdisk3")->dk_index.value = 7;
    EXPECT_EQ(sort_disks(c.h), -1);
    EXPECT_EQ(sort_disks_in_sg(c.h), -1);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Internal error in sort_disks(): disks's global index greater than total number "
                                      "of disks in config"},
                                  {E, "Internal error in sort_disks_in_sg(): disks's index greater than total number "
                                      "of disks in stripe group"}}));
    // The list must still hold the four disks in their old order. A sort that gave up halfway
    // would have lost or moved some of them.
    std::vector<std::string> labels;
    for (cfg_disk *d = TAILQ_FIRST(&c->cfg_fsdisks); d; d = TAILQ_NEXT(d, dk_fslink))
        labels.push_back(d->dk_label.value);
    EXPECT_EQ(labels, (std::vector<std::string>{"qvdisk0", "qvdisk1", "qvdisk2", "qvdisk3"}));
}

TEST(CfgValidate, DuplicatesAreReportedOncePerLaterItem)
{
    // The largest configuration allowed, every disk under one label and every
    // group under one name and index: one message per later item.
    Handle c;
    c.Global(CFG_KEY_FsBlockSize, 4096, BYTES);
    c.DiskType("qvtype1", 1ull << 25);
    // At the limit but not over it, so the error about too many disks does not mix with the
    // duplicates being counted.
    for (int i = 0; i < (int)CFG_MAX_DISKS; i++)
        c.Disk("qvsame");
    // Each group also gets read, write and metadata, which keeps other complaints about the groups
    // down. The name, the index 0 and the disk are the same in each one.
    for (int g = 0; g < CFG_MAX_STRIPEGROUPS; g++) {
        c.Stmt();
        add_stripegroup(c.h, "qvsg");
        set_sg_index(c.h, 0);
        set_sg_metadata(c.h, 1);
        set_sg_read(c.h, 1);
        set_sg_write(c.h, 1);
        add_disk_to_sg(c.h, "qvsame", 0);
    }
    (void)validate_cfg_semantics(c.h);
    // The comparisons below add 1 for each match. The messages are counted and not compared as a
    // list, because a configuration this broken produces other errors as well.
    int labels = 0, names = 0, indexes = 0;
    for (const Msg &m : c.Messages(E)) {
        labels += m.second == "diskLabel 'qvsame' duplicate definition";
        names += m.second == "stripeGroup name 'qvsg' duplicate definition";
        indexes += m.second == "'qvsg' and 'qvsg' have a duplicate index (0)";
    }
    // With 512 disks of one label, reporting each later item once gives 511 messages. Reporting
    // each pair would give 512 * 511 / 2 = 130816, so the number also guards against a flood of
    // messages.
    EXPECT_EQ(labels, (int)CFG_MAX_DISKS - 1);
    EXPECT_EQ(names, CFG_MAX_STRIPEGROUPS - 1);
    EXPECT_EQ(indexes, CFG_MAX_STRIPEGROUPS - 1);
}

}  // namespace
