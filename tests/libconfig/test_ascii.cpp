// The ASCII format: scanner forms, statements, error messages with their
// recovery, fix-ups, defaults, and the writer (golden text and round trip).
#include <gtest/gtest.h>
#include <string>
#include "asciitest.h"
#include "libconfig/cfgascii_int.h"

namespace {

using namespace cfgtest;

// Enough for validation to have something sound to look at.
const std::string kDisks = "[DiskType qvtype1]\nSectors 33554432\n[Disk qvdisk0]\nType qvtype1\n"
                           "[StripeGroup qvsg0]\nMetadata Yes\nJournal Yes\nNode qvdisk0 0\n";

// Reads a global setting through the key table: the entry gives the field's offset inside
// cfg_globals and its kind. Whatever is not GK_BOOLEAN is read as a 64-bit number, so string
// settings such as the paths are not for this helper. The key must be in the table, since the
// lookup's result is used unchecked.
uint64_t Global(Handle &c, int key)
{
    const cfg_global_key *k = cfg_global_key_lookup(key);
    const char *base = (const char *)&c->cfg_globals + k->offset;
    return k->kind == GK_BOOLEAN ? ((const element_boolean *)base)->value : ((const element_uint64 *)base)->value;
}

// Finds the field as Global does but returns its context, which holds the units and whether the
// value was given (set 1) or filled in as a default (set 0). The pointer can be null, so tests
// assert it before using it.
const config_context *GlobalCtx(Handle &c, int key)
{
    const cfg_global_key *k = cfg_global_key_lookup(key);
    const char *base = (const char *)&c->cfg_globals + k->offset;
    return k->kind == GK_BOOLEAN ? ((const element_boolean *)base)->ctx : ((const element_uint64 *)base)->ctx;
}

TEST(CfgAscii, ValuesAndTheirUnits)
{
    struct Row {
        const char *text;
        int key;
        uint64_t value;
        // The unit recorded in the context. It can depend on the spelling: InodeStripeWidth 8
        // counts BLOCKS while 32K counts BYTES, yet a JournalSize without a suffix is still BYTES.
        int units;
    } rows[] = {
        {"gLoBaLsUpErUsEr yEs", CFG_KEY_GlobalSuperUser, 1, 0},
        {"FsBlockSize 4K", CFG_KEY_FsBlockSize, 4096, 0},
        {"FsBlockSize 4096", CFG_KEY_FsBlockSize, 4096, 0},
        {"FsBlockSize 0x1000", CFG_KEY_FsBlockSize, 4096, 0},
        {"FsBlockSize = 8k", CFG_KEY_FsBlockSize, 8192, 0},      // a bad character is skipped
        {"UnixFileCreationModeOnWindows 0644", CFG_KEY_UnixFileCreationModeOnWindows, 420, 0},
        {"UnixFileCreationModeOnWindows 644", CFG_KEY_UnixFileCreationModeOnWindows, 644, 0},
        {"UnixNobodyUidOnWindows -2", CFG_KEY_UnixNobodyUidOnWindows, (uint64_t)-2, 0},
        {"InodeStripeWidth 8", CFG_KEY_InodeStripeWidth, 8, BLOCKS},
        {"InodeStripeWidth 32K", CFG_KEY_InodeStripeWidth, 32768, BYTES},
        {"JournalSize 1G", CFG_KEY_JournalSize, 1ull << 30, BYTES},
        {"JournalSize 67108864", CFG_KEY_JournalSize, 1ull << 26, BYTES},
        {"BufferCacheSize 1T", CFG_KEY_BufferCacheSize, 1ull << 40, 0},
        {"AllocationStrategy balance", CFG_KEY_AllocationStrategy, 3, 0},
        {"HaFsType HaShared", CFG_KEY_HaFsType, 1, 0},
        {"VistrelSearchLevel FsSearch", CFG_KEY_VistrelSearchLevel, 1, 0},
        {"AllocSessionReservation Yes", CFG_KEY_AllocSessionReservationSize, 1ull << 30, 0},
        {"BufferCacheSize 99999999999999T", CFG_KEY_BufferCacheSize, UINT64_MAX, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // A null format makes Handle leave the format unset, so no ASCII format is registered
        // before the parse.
        Handle c(6, 4, nullptr);
        // The row's statement goes first because a global after a section header is a syntax
        // error. The return value is left alone: the row is about how the value was read, and
        // validation may still object to it.
        ParseText(c, std::string(r.text) + "\n" + kDisks);
        EXPECT_EQ(Global(c, r.key), r.value);
        ASSERT_NE(GlobalCtx(c, r.key), nullptr);
        EXPECT_EQ(GlobalCtx(c, r.key)->units, r.units);
        // Complaints from validation are tolerated here; one that speaks of syntax would mean the
        // statement was not accepted as written.
        for (const Msg &m : c.Messages(E))
            EXPECT_EQ(m.second.find("syntax"), std::string::npos) << m.second;
    }
}

TEST(CfgAscii, SyntaxErrorsAndRecovery)
{
    struct Row {
        const char *name;
        std::string text;
        Msgs want;
    } rows[] = {
        {"empty file", "", {{E, "line 1: syntax error"}}},
        {"comments only", "# one\n# two\n", {{E, "line 3: syntax error"}}},
        {"unknown keyword", "GlobalSuperUserX Yes\n" + kDisks, {{E, "line 1: syntax error"}, {E, "line 1: syntax error"}}},
        {"value of the wrong kind", "FsBlockSize Yes\n" + kDisks, {{E, "line 1: syntax error"}}},
        {"global after a header", kDisks + "FsBlockSize 4K\n",
         {{E, "line 9: syntax error"}, {E, "line 9: syntax error"}}},
        {"bad allocation strategy", "AllocationStrategy Sideways\n" + kDisks, {{E, "Bad allocation strategy"}}},
        {"missing allocation strategy", "AllocationStrategy\n" + kDisks, {{E, "Bad allocation strategy"}}},
        {"unquoted device path", kDisks + "[Disk qvdisk1]\nDeviceName /dev/qvsda\n",
         {{E, "line 10: syntax error"}}},
        {"digits as a disk name", kDisks + "[Disk 1234]\n", {{E, "line 9: syntax error"}, {E, "line 9: syntax error"}}},
        {"unterminated string", kDisks + "[Disk \"qv\nType qvtype1\n[Disk qvdisk9]\n", {{E, "line 9: syntax error"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle c(6, 4, nullptr);
        EXPECT_EQ(ParseText(c, r.text), 1);
        // The reader's findings come first; validation's may follow.
        Msgs got = c.Messages(E);
        // Stops the test when there are too few messages, because the range built next would run
        // past the end of the list.
        ASSERT_GE(got.size(), r.want.size()) << Show(got);
        EXPECT_EQ(Msgs(got.begin(), got.begin() + (long)r.want.size()), r.want) << Show(got);
        // rfind with position 0 tests for a prefix. If the first message after the wanted ones
        // began with "line ", the reader would have reported one more error than the row lists.
        if (got.size() > r.want.size()) {
            EXPECT_NE(got[r.want.size()].second.rfind("line ", 0), 0u) << Show(got);
        }
    }
}

TEST(CfgAscii, UnterminatedStringStopsReadingSilently)
{
    Handle c(6, 4, nullptr);
    // The capture has to start before the parse: whatever the scanner echoed of the text it gave
    // up on, such as the last line, would show up here.
    testing::internal::CaptureStdout();
    ParseText(c, kDisks + "[Disk \"qvdisk1\nType qvtype1\n[Disk qvdisk2]\nsecret text\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c.DiskNamed("qvdisk2"), nullptr);
    // The one disk is qvdisk0 from kDisks. Neither the section with the open quote nor the one
    // after it added another.
    EXPECT_EQ(c->cfg_num_disks, 1);
}

TEST(CfgAscii, QuotedNamesAndSectionStatements)
{
    Handle c(6, 4, nullptr);
    // Quotes make 1234 usable as a disk name, which bare digits are not, though the AutoAffinity
    // header takes them bare. An Extension without a value and a group's Type Regular are accepted
    // as well.
    ASSERT_EQ(ParseText(c, "[DiskType qvtype1]\nSectors 33554432\n[Disk \"1234\"]\nType qvtype1\n"
                           "DeviceName \"/dev/qv sda\"\n[Disk qvdisk1]\n"
                           "[StripeGroup \"qv group\"]\nMetadata Yes\nJournal Yes\nNode \"1234\" 0\nNode qvdisk1 1\n"
                           "Type qvtype1\nType Regular\nStripeClusters 4\nBWMFields 2\n"
                           "Affinity \"1234\"\n[AutoAffinity 1234]\nExtension\nExtension MOV\n"),
              0)
        << Show(c.Messages());
    EXPECT_STREQ(c.DiskNamed("1234")->dk_devicename.value, "/dev/qv sda");
    // Type in a group section acts on the disk defined last.
    EXPECT_STREQ(c.DiskNamed("qvdisk1")->dk_disktype.value, "qvtype1");
    EXPECT_NE(c.SG("qv group"), nullptr);
    EXPECT_STREQ(TAILQ_FIRST(&c->cfg_autoaffinity)->aa_affinity.value, "1234");
    // The list is compared whole, so the two obsolete keywords leave one message each and nothing
    // else up to this level is reported.
    EXPECT_EQ(c.Messages(I), (Msgs{{I, "Stripe Clusters parameter is no longer used"}, {I, "BWMFields is no longer used"}}));
}

TEST(CfgAscii, InodeExpansionTrioFixUp)
{
    // The trio 8, 32, 2048 is turned to zeros, and so is its equal in bytes for 4096-byte blocks:
    // 32K / 4K = 8, 128K / 4K = 32, 8M / 4K = 2048. A lone minimum of 16 ends as zero too. A
    // complete trio with another minimum, or with blocks and bytes mixed, keeps its numbers as
    // written.
    struct Row {
        const char *text;
        uint64_t min, inc, max;
    } rows[] = {
        {"InodeExpandMin 16\n", 0, 0, 0},
        {"InodeExpandMin 8\nInodeExpandInc 32\nInodeExpandMax 2048\n", 0, 0, 0},
        {"InodeExpandMin 32K\nInodeExpandInc 128K\nInodeExpandMax 8M\n", 0, 0, 0},
        {"InodeExpandMin 16\nInodeExpandInc 32\nInodeExpandMax 2048\n", 16, 32, 2048},
        {"InodeExpandMin 8\nInodeExpandInc 32K\nInodeExpandMax 2048\n", 8, 32768, 2048},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Handle c(6, 4, nullptr);
        ParseText(c, std::string(r.text) + kDisks);
        EXPECT_EQ(Global(c, CFG_KEY_InodeExpandMin), r.min);
        EXPECT_EQ(Global(c, CFG_KEY_InodeExpandInc), r.inc);
        EXPECT_EQ(Global(c, CFG_KEY_InodeExpandMax), r.max);
    }
}

TEST(CfgAscii, DefaultsAreMarkedAsNotGiven)
{
    Handle c(6, 4, nullptr);
    ASSERT_EQ(ParseText(c, "FsBlockSize 8K\n" + kDisks), 0) << Show(c.Messages());
    // FsBlockSize is the one global the text gives, so its context says set while those of the
    // defaults below do not.
    EXPECT_EQ(GlobalCtx(c, CFG_KEY_FsBlockSize)->set, 1u);
    EXPECT_EQ(Global(c, CFG_KEY_BufferCacheSize), 268435456u);
    EXPECT_EQ(GlobalCtx(c, CFG_KEY_BufferCacheSize)->set, 0u);
    EXPECT_EQ(GlobalCtx(c, CFG_KEY_JournalSize)->units, BYTES);
    // This default is the unset marker and not a usable size, but it still has a context with a
    // unit.
    EXPECT_EQ(Global(c, CFG_KEY_StripeAlignSize), CFG_UNSET_U64);
    EXPECT_EQ(GlobalCtx(c, CFG_KEY_StripeAlignSize)->units, BYTES);
    // kDisks gives sectors but no sector size, so 512 is the default at work.
    EXPECT_EQ(TAILQ_FIRST(&c->cfg_disktypes)->dt_sectorsize.value, 512u);
    cfg_stripegroup *sg = c.SG("qvsg0");
    EXPECT_EQ(sg->sg_status.value, 1);
    EXPECT_EQ(sg->sg_status.ctx->set, 0u);
    EXPECT_STREQ(c->cfg_globals.gl_ZrRootDir.value, "/");
}

// A Node index outside 0 to the largest int is refused where it is read
// with the invalid-index message: the disk stays out of that group, free for
// the group that names it next, and no disk stands in two groups.
TEST(CfgAscii, NodeIndexesOutsideTheirRangeAreRefused)
{
    // The large values would look different once cut to 32 bits: 4294967296 would become 0, a
    // valid index, and 2147483648 would become negative. The range therefore has to be checked on
    // the full number.
    for (const char *index : {"-1", "-2147483648", "4294967296", "2147483648", "0xFFFFFFFFFFFFFFFF"}) {
        SCOPED_TRACE(index);
        Handle c(6, 4, nullptr);
        // qvg0 names qvd0 with the bad index and then qvd1 with a good one, which must still go
        // in. qvg1 then claims qvd0 at index 0.
        std::string text = "[DiskType qvtype1]\nSectors 33554432\n[Disk qvd0]\nType qvtype1\n[Disk qvd1]\n"
                           "Type qvtype1\n[Disk qvd2]\nType qvtype1\n"
                           "[StripeGroup qvg0]\nMetadata Yes\nJournal Yes\nNode qvd0 " +
                           std::string(index) +
                           "\nNode qvd1 0\n"
                           "[StripeGroup qvg1]\nNode qvd0 0\nNode qvd2 1\n";
        EXPECT_EQ(ParseText(c, text), 1);
        Msgs errors = c.Messages(E);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), Msg(E, "Disk qvd0 in stripe group qvg0 has invalid index")) << Show(errors);
        // Starts as true so that the check below shows GroupLists cleared it.
        bool shared = true;
        EXPECT_EQ(GroupLists(c.h, &shared), "qvg0: qvd1; qvg1: qvd0 qvd2");
        EXPECT_FALSE(shared);
        // The index is the 0 that qvg1 gave; nothing of the refused number stays on the disk.
        EXPECT_EQ(c.DiskNamed("qvd0")->dk_index.value, 0u);
    }
}

// On a small file system the data-space rule turns reserved space off and
// marks it as given; the other defaults, which shared its context, stay
// defaults.
TEST(CfgAscii, TheDataSpaceRuleMarksOnlyReservedSpaceAsGiven)
{
    Handle c(2, 4, nullptr);
    // 2097152 sectors of the default 512 bytes make a single disk of 1 GiB, small enough for the
    // rule to apply. ReservedSpace is not in the text, so its set flag can come from the rule
    // alone.
    ASSERT_EQ(ParseText(c, "[DiskType qvtype1]\nSectors 2097152\n[Disk qvdisk0]\nType qvtype1\n"
                           "[StripeGroup qvsg0]\nMetadata Yes\nJournal Yes\nNode qvdisk0 0\n"),
              0)
        << Show(c.Messages());
    EXPECT_EQ(Global(c, CFG_KEY_ReservedSpace), 0u);
    EXPECT_EQ(GlobalCtx(c, CFG_KEY_ReservedSpace)->set, 1u);
    for (int key : {CFG_KEY_RestoreJournal, CFG_KEY_EventFiles, CFG_KEY_AllocSessionReservationSize, CFG_KEY_Quotas,
                    CFG_KEY_BufferCacheSize}) {
        SCOPED_TRACE(key);
        ASSERT_NE(GlobalCtx(c, key), nullptr);
        EXPECT_EQ(GlobalCtx(c, key)->set, 0u);
    }
}

TEST(CfgAscii, StackLimitStopsWithMemoryExhausted)
{
    std::string text;
    for (int i = 0; i < 10001; i++)
        text += "Debug 1\n";
    Handle c(6, 4, nullptr);
    ParseText(c, text + kDisks);
    Msgs errors = c.Messages(E);
    ASSERT_FALSE(errors.empty());
    // Only the first error is fixed here; what follows it is left open.
    EXPECT_EQ(errors.front().second, "line 9997: memory exhausted") << Show(errors);
}

// ---- Writer -----------------------------------------------------------------

TEST(CfgAsciiWriter, GoldenText)
{
    Handle c(6, 4, nullptr);
    // The file system's name is passed in here, unlike in the round trip below. The data directory
    // is found from this source file's path, so the source tree must be there when the test runs.
    ASSERT_EQ(parse_config_file(c.h, 6, "qvfs1", (DataDir() + "/qvfs1.cfg").c_str()), 0) << Show(c.Messages());
    // Compared byte for byte: a change to the writer's spacing, order or keywords needs the golden
    // file changed with it.
    EXPECT_EQ(Write(c), Slurp(DataDir() + "/qvfs1.golden.cfg"));
}

TEST(CfgAsciiWriter, RoundTripsGiveEqualHandles)
{
    for (const char *fixture : {"qvfs1.cfg", "qvfs2.cfg"}) {
        SCOPED_TRACE(fixture);
        Handle first(6, 4, nullptr);
        ASSERT_EQ(parse_config_file(first.h, 6, "", (DataDir() + "/" + fixture).c_str()), 0) << Show(first.Messages());
        // The first text need not match the fixture, which may be laid out differently. What
        // counts is that reading this text and writing it again changes nothing.
        std::string once = Write(first);
        Handle second(6, 4, nullptr);
        ASSERT_EQ(ParseText(second, once), 0) << Show(second.Messages()) << once;
        EXPECT_EQ(Write(second), once);
        // What the writer once lost: the reservation size, device names,
        // names that need quotes.
        EXPECT_EQ(Global(second, CFG_KEY_AllocSessionReservationSize), Global(first, CFG_KEY_AllocSessionReservationSize));
        EXPECT_EQ(Global(second, CFG_KEY_VistrelSearchLevel), Global(first, CFG_KEY_VistrelSearchLevel));
        // Compares field by field with the first handle, because a value lost in the first write
        // would be missing from both texts and their equality would not show it.
        for (cfg_disk *d = TAILQ_FIRST(&first->cfg_fsdisks); d; d = TAILQ_NEXT(d, dk_fslink)) {
            ASSERT_NE(second.DiskNamed(d->dk_label.value), nullptr) << d->dk_label.value;
            EXPECT_STREQ(second.DiskNamed(d->dk_label.value)->dk_devicename.value, d->dk_devicename.value);
        }
        // Totals worked out from the disks and groups must agree as well, not just the settings
        // that were read.
        EXPECT_EQ(second->cfg_total_dataspace, first->cfg_total_dataspace);
        EXPECT_EQ(second->cfg_num_stripegroups, first->cfg_num_stripegroups);
    }
}

// A path is written as one unquoted token; a value that is not one would
// read back as other settings, or not at all, and is refused.
TEST(CfgAsciiWriter, PathsThatAreNotOneTokenAreRefused)
{
    struct Row {
        int key;
        const char *value;
    } bad[] = {
        {CFG_KEY_ZrRootDir, "/qv\nEnforceACLs Yes\nHaFsType HaShared"},
        {CFG_KEY_ZrRootDir, "/mnt/qv fs1"},
        {CFG_KEY_ZrRootDir, ""},
        {CFG_KEY_ZrRootDir, "qvroot"},
        {CFG_KEY_EventFileDir, "/qv/events\"x"},
        {CFG_KEY_RestoreJournalDir, "qvjournal"},
        {CFG_KEY_OnPanicAction, "/bin/qvpanic #now"},
    };
    for (const Row &r : bad) {
        SCOPED_TRACE(r.value);
        Handle c;
        Baseline(c);
        // Set through the handle and not by parsing, since most of these values could not be read
        // from a text in this form. Each one replaces what Baseline left or adds a path to it.
        c.Path(r.key, r.value);
        // Drops what building the handle reported, so the comparison below sees the writer's
        // message alone.
        c.ClearMessages();
        char *text = nullptr;
        EXPECT_EQ(ascii_write_to_buf(&text, c.h), 22);
        // A refused write hands out no buffer, so the caller has nothing to free.
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(c.Messages(E), (Msgs{{E, std::string(ascii_global_keyword(r.key)->word) + " path '" + r.value +
                                               "' cannot be written in the ASCII format"}}));
    }
    // What is one token reads back as itself.
    for (const char *value : {"/mnt/qvfs1", "qv/root", "C:\\qvfs1", "/"}) {
        // A relative path passes when it has a slash in it, as qv/root does, while the bare word
        // qvroot is refused above. The backslash is a single character in the value.
        SCOPED_TRACE(value);
        Handle c;
        Baseline(c);
        c.Path(CFG_KEY_ZrRootDir, value);
        Handle back(6, 4, nullptr);
        ASSERT_EQ(ParseText(back, Write(c)), 0) << Show(back.Messages());
        EXPECT_STREQ(back->cfg_globals.gl_ZrRootDir.value, value);
    }
}

TEST(CfgAsciiWriter, RefusalsAndLimits)
{
    Handle c;
    Baseline(c);
    // Renames the disk record in place. The group's list links that same record, so the writer
    // meets the bad name in both sections.
    set_name(&c.DiskNamed("qvdisk1")->dk_label, "qv\"disk", c.Stmt());
    char *text = nullptr;
    EXPECT_EQ(ascii_write_to_buf(&text, c.h), 22);
    EXPECT_EQ(text, nullptr);
    // Once where the disk is defined, once in its group.
    EXPECT_EQ(c.Messages(E), (Msgs{{E, "Name 'qv\"disk' cannot be written in the ASCII format"},
                                   {E, "Name 'qv\"disk' cannot be written in the ASCII format"}}));

    Handle big;
    Baseline(big);
    // Each name is 250 letters behind a number that keeps it unique, so the names alone come to
    // more than 1000000 bytes.
    for (int i = 0; i < 4000; i++)
        big.Disk((std::to_string(i) + std::string(250, 'q')).c_str());
    big.ClearMessages();
    EXPECT_EQ(ascii_write_to_buf(&text, big.h), 7);
    // Compared at every level: the overflow is reported once, not once per disk that did not fit.
    EXPECT_EQ(big.Messages(), (Msgs{{E, "Config file too large, output truncated"}}));
}

}  // namespace
