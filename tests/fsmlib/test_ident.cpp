// Identification of a path: SCSI disks through the fake target, identifier
// pages, geometry, plain block devices and MD RAID arrays.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <cstring>
#include <string>

#include "fsmlib/arraytab.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/fake_target.h"

namespace {

// Base fixture: one fake target and one info_s per test. TearDown runs before the members are
// destroyed, so the last close still goes through the live fake. The globals that identification
// reads are reset in SetUp, which keeps a test's result independent of the tests that ran before
// it.
struct IdentTest : ::testing::Test {
    FakeTarget fake;
    info_s info;
    void SetUp() override
    {
        // Controller ids come from this global table, so a name left by an earlier test would
        // shift the ids. With the table zeroed, the first named controller gets id 1.
        memset(ZrControllerNames, 0, sizeof ZrControllerNames);
        reset_inquiry_table();
        test_for_raid_config = 0;
        info_init(&info);
    }
    void TearDown() override
    {
        ZrClose_Device(&info);
        md_free_slaves();
    }
    // Returns the code of ZrOpen_Device and drops its error text. It may be called repeatedly in a
    // test, but it wipes info first. A test that presets fields of info, or wants the error text,
    // has to call ZrOpen_Device itself.
    int open(const char *path, int verbose = 0)
    {
        // The close has to come before info_init, which would otherwise overwrite the descriptor
        // of the previous open and leave it counted in fake.open_fds().
        ZrClose_Device(&info);
        info_init(&info);
        ZrSnprintf(info.rawdevice, sizeof info.rawdevice, "%s", path);
        char err[256] = "";
        return ZrOpen_Device(&info, verbose, err, sizeof err, 0);
    }
};

TEST_F(IdentTest, PlainDisk)
{
    make_plain_disk(fake.add_lun("/dev/sdb", makedev(8, 16)));
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_NE(info.fd, -1);
    EXPECT_EQ(info.info_rawdev, makedev(8, 16));
    EXPECT_STREQ(info.inquiry_string, "ATA     WDC WD40EFRX    0A82");
    EXPECT_STREQ(info.serial_number, "50014EE0ABCD1234");   // NAA of the LUN beats the T10 id
    EXPECT_STREQ(info.controller_name, "50014EE000000007"); // target-port association
    EXPECT_TRUE(info.path_state & PATH_CTLR_NAMED);
    EXPECT_EQ(info.controller_id, 1);
    EXPECT_EQ(info.hba_id, 3);
    EXPECT_EQ(info.lun_id, 5);
    // The raw count stays what the device reports, 16383 * 16 * 63 = 16514064 blocks. Only
    // info.geom is corrected: two cylinders go, and capacity is 16381 * 16 * 63 - 2048 = 16510000.
    EXPECT_EQ(info.raw_blockcount, 16383u * 16 * 63);
    EXPECT_EQ(info.sectorsize, 512);
    EXPECT_EQ(info.geom.cylinders, 16381u);
    EXPECT_EQ(info.geom.tpc, 16u);
    EXPECT_EQ(info.geom.spt, 63u);
    EXPECT_EQ(info.geom.capacity, 16381u * 16 * 63 - 2048);
    EXPECT_EQ(info.geom.cap_bps, 512);
    EXPECT_EQ(info.old_geom.capacity, info.geom.capacity);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
    EXPECT_FALSE(info.info_flags & (INFO_BLOCKDEV | INFO_MDRAID));

    std::string out = captured_stdout([&] { ZrPrintInfo("path", &info); });
    EXPECT_NE(out.find("\npath {\n"), std::string::npos);
    EXPECT_NE(out.find("    serial_number    50014EE0ABCD1234\n"), std::string::npos);
    EXPECT_NE(out.find("        cylinders    16381\n"), std::string::npos);
    EXPECT_NE(out.find("    why_unusable     0\n}\n"), std::string::npos);
}

// Ids are handed out per controller name in the order of opening, not of adding. A disk whose name
// is already known gets the id of that name back.
TEST_F(IdentTest, ControllerIdsFollowFirstSight)
{
    FakeLun &a = fake.add_lun("/dev/sdb");
    make_plain_disk(a);
    FakeLun &b = fake.add_lun("/dev/sdc");
    make_plain_disk(b);
    FakeLun &c = fake.add_lun("/dev/sdd");
    make_plain_disk(c);
    // Same LUN identifier as the other disks but a different one under association 2, so the
    // controller name differs while the serial number does not.
    c.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, kNaaLun), id_descriptor(1, 2, 3, {0x60, 1, 2, 3})}));
    FakeLun &d = fake.add_lun("/dev/sde");
    make_plain_disk(d);
    d.vpd[0x83] = vpd_page(0x83, id_descriptor(1, 0, 3, kNaaLun));  // no target descriptor

    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_EQ(info.controller_id, 1);
    ASSERT_EQ(open("/dev/sdd"), 0);
    EXPECT_EQ(info.controller_id, 2);
    // Opened third, yet it gets 1 again because it reports the same controller name as /dev/sdb.
    // /dev/sde below has no name to offer and falls to "default" with id 0, outside the numbering
    // from 1.
    ASSERT_EQ(open("/dev/sdc"), 0);
    EXPECT_EQ(info.controller_id, 1);
    ASSERT_EQ(open("/dev/sde"), 0);
    EXPECT_EQ(info.controller_id, 0);
    EXPECT_STREQ(info.controller_name, "default");
}

// Arguments of id_descriptor are code set, association, type and identifier bytes. The cases cover
// two things: which descriptor wins among those of the wanted association, and that the walk stops
// at the smaller of the stated page length and the bytes received.
TEST(Page83, PicksByTypeAndBoundsTheWalk)
{
    const Bytes t10 = id_descriptor(2, 0, 1, text_bytes("VENDOR  PRODUCT 123"));
    const Bytes naa = id_descriptor(1, 0, 3, kNaaLun);
    const Bytes eui = id_descriptor(1, 0, 2, {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4});
    const Bytes vs = id_descriptor(2, 0, 0, text_bytes("vendor-own"));
    const Bytes scsi_name = id_descriptor(3, 0, 8, text_bytes("naa.5001"));
    const Bytes short_naa = id_descriptor(1, 0, 3, {0x51, 0x22});

    auto page = [](const Bytes &descs) { return vpd_page(0x83, descs); };
    Bytes oversize = page(cat({t10, naa}));
    // Four bytes of page header, then the whole T10 descriptor, then byte 3 of the next
    // descriptor, which is its length.
    oversize[4 + t10.size() + 3] = 200;  // the NAA descriptor claims more than the page holds
    Bytes big_len = page(cat({t10, naa}));
    big_len[2] = 0x01;                   // 16-bit page length beyond anything received

    // A len of -1 passes the whole page. In the "first longest" case the 2-byte NAA comes first
    // but loses to the 8-byte one, and the later 8-byte one does not replace it because a tie
    // keeps the earlier. The truncated case delivers the 4 header bytes of the NAA descriptor and
    // 2 of its identifier bytes, so the walk falls back to T10.
    const struct { const char *what; Bytes page; int len; int assoc; int rc; const char *want; } cases[] = {
        {"NAA beats T10", page(cat({t10, naa})), -1, 0, 0, "50014EE0ABCD1234"},
        {"EUI-64 beats T10", page(cat({t10, eui})), -1, 0, 0, "AABBCCDD01020304"},
        {"T10 beats vendor", page(cat({vs, t10})), -1, 0, 0, "VENDOR  PRODUCT 123"},
        {"vendor specific alone", page(vs), -1, 0, 0, "vendor-own"},
        {"first longest of a type", page(cat({short_naa, naa, id_descriptor(1, 0, 3, {1, 2, 3, 4, 5, 6, 7, 8})})), -1, 0, 0,
         "50014EE0ABCD1234"},
        {"types with bit 3 are skipped", page(scsi_name), -1, 0, -1, ""},
        {"other association", page(naa), -1, 2, -1, ""},
        {"page length 0", page({}), -1, 0, -1, ""},
        {"truncated transfer drops the cut descriptor", page(cat({t10, naa})), (int)(4 + t10.size() + 6), 0, 0,
         "VENDOR  PRODUCT 123"},
        {"descriptor beyond the page end", oversize, -1, 0, 0, "VENDOR  PRODUCT 123"},
        {"16-bit length bounded by what arrived", big_len, -1, 0, 0, "50014EE0ABCD1234"},
        {"fewer than 4 bytes", page(naa), 3, 0, -1, ""},
    };
    for (auto &c : cases) {
        char out[64] = "";
        int len = c.len < 0 ? (int)c.page.size() : c.len;
        EXPECT_EQ(grok_page_83("dev", c.assoc, c.page.data(), len, out, sizeof out, 0), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.want) << c.what;
        }
    }
}

// Only letters and digits make it into the serial. Blanks are dropped, a NUL ends the text, and
// another character refuses the whole page instead of being skipped. A page that yields no text is
// refused too.
TEST(Page80, SerialTextRules)
{
    // In the NUL case the 0x01 after the terminator is not looked at, so the page passes. In the
    // last case 8 received bytes minus the 4-byte header leave "ABCD", although the page states
    // 10. The literal "AB\x01" "CD" is split because a hex escape would swallow the C and D as
    // further digits.
    const struct { const char *what; Bytes page; int len; int rc; const char *want; } cases[] = {
        {"blanks dropped", vpd_page(0x80, text_bytes("  AB 12  CD ")), -1, 0, "AB12CD"},
        {"control character refuses the page", vpd_page(0x80, text_bytes("AB\x01" "CD")), -1, -1, ""},
        {"dash refuses the page", vpd_page(0x80, text_bytes("WD-123")), -1, -1, ""},
        {"stops at NUL", vpd_page(0x80, Bytes{'A', 'B', 0, 0x01}), -1, 0, "AB"},
        {"length 0", vpd_page(0x80, {}), -1, -1, ""},
        {"only blanks", vpd_page(0x80, text_bytes("    ")), -1, -1, ""},
        {"stated length beyond the transfer", vpd_page(0x80, text_bytes("ABCDEFGHIJ")), 8, 0, "ABCD"},
    };
    for (auto &c : cases) {
        char out[64] = "";
        int len = c.len < 0 ? (int)c.page.size() : c.len;
        EXPECT_EQ(grok_page_80("dev", 0, c.page.data(), len, out, sizeof out), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.want) << c.what;
        }
    }
    // The caller's buffer size bounds the text.
    Bytes p = vpd_page(0x80, text_bytes("ABCDEFGHIJ"));
    // Room for four characters and the terminator, so the ten-character serial is cut rather than
    // refused.
    char small[5];
    ASSERT_EQ(grok_page_80("dev", 0, p.data(), (int)p.size(), small, sizeof small), 0);
    EXPECT_STREQ(small, "ABCD");
    std::string out = captured_stdout([&] {
        Bytes bad = vpd_page(0x80, text_bytes("AB\x01"));
        EXPECT_EQ(grok_page_80("dev", 2, bad.data(), (int)bad.size(), small, sizeof small), -1);
    });
    // The index counts from the start of the page: 4 header bytes plus "AB" puts the bad character
    // at 6.
    EXPECT_EQ(out, "dev: Serial # page contains bad char index=6 char=0x1\n");
}

// Code set 1 is binary and is written as hex pairs, code set 2 is text and is copied, and code set
// 3 leaves the output alone.
TEST(DeviceIdentifier, CodeSets)
{
    char out[64];
    Bytes raw(40);
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = (uint8_t)(0xA0 + i);
    move_device_identifier(1, out, sizeof out, raw.data(), (int)raw.size());
    // Each byte takes two digits and one place is kept for the terminator: (64 - 1) / 2 = 31
    // bytes, 62 digits. The remaining 9 of the 40 bytes are dropped.
    EXPECT_EQ(strlen(out), 62u);  // 31 bytes at most
    EXPECT_EQ(std::string(out, 4), "A0A1");

    // Padded to 70 bytes, the text is longer than the 64-byte buffer and gets squeezed: runs of
    // blanks or control characters shrink to one blank and the trailing padding goes. The short
    // text below fits and keeps its blanks.
    Bytes ascii = text_bytes("ABC   DEF\x01\x02GHI");
    ascii.resize(70, ' ');
    move_device_identifier(2, out, sizeof out, ascii.data(), (int)ascii.size());
    EXPECT_STREQ(out, "ABC DEF GHI");

    Bytes shortid = text_bytes("  keep  as is ");
    move_device_identifier(2, out, sizeof out, shortid.data(), (int)shortid.size());
    EXPECT_STREQ(out, "  keep  as is ");

    // Nothing can be squeezed out of 100 equal letters, so the text is cut to 63 characters and
    // the terminator.
    Bytes longrun(100, 'x');
    move_device_identifier(2, out, sizeof out, longrun.data(), (int)longrun.size());
    EXPECT_EQ(strlen(out), 63u);

    strcpy(out, "unchanged");
    move_device_identifier(3, out, sizeof out, raw.data(), 4);
    EXPECT_STREQ(out, "unchanged");

    // Seven places hold three full pairs and the terminator. The output ends on a whole byte.
    char tiny[7];
    move_device_identifier(1, tiny, sizeof tiny, raw.data(), 8);
    EXPECT_STREQ(tiny, "A0A1A2");
}

// The order of sources for the serial: page 0x83 is gone, page 0x80 is refused for its control
// character, so the vendor-specific bytes of the standard inquiry are used with the blanks
// dropped.
TEST_F(IdentTest, SerialFallsBackToVendorBytes)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    l.std_inquiry = std_inquiry("ACME", "Disk", "1", 0, "SN 0042 X");
    l.vpd.erase(0x83);
    // Page 0x00 lists the supported pages, so the list has to drop 0x83 along with the page
    // itself.
    l.vpd[0x00] = vpd_page(0x00, {0x00, 0x80});
    l.vpd[0x80] = vpd_page(0x80, text_bytes("AB\x07" "CD"));
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_STREQ(info.serial_number, "SN0042X");
    EXPECT_STREQ(info.controller_name, "default");  // page 0x80 refused for the name as well

    // Vendor-specific data starts at byte 36 of the standard inquiry, so byte 38 is the blank
    // after "SN". One bad byte there discards the whole text.
    l.std_inquiry[38] = 0x01;  // non-printable vendor bytes: no serial at all
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_STREQ(info.serial_number, "unknown");
}

// This disk still has page 0x83, which supplies the serial in PlainDisk. Changing only the vendor
// in the inquiry switches the source to page 0x80.
TEST_F(IdentTest, CipricoPrefersPage80)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    l.std_inquiry = std_inquiry("Ciprico", "RAID", "1");
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_STREQ(info.serial_number, "WCC4E1234567");
}

// When the inquiry fails, the descriptor is closed but info keeps the reason, so a caller can
// still report why the path is out. Both names read "unknown" here, unlike the "default"
// controller name of a disk that answers but gives no usable name.
TEST_F(IdentTest, InquiryFailureMarksThePathUnusable)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    l.fail_inquiry = true;
    ASSERT_EQ(open("/dev/sdb"), -1);
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(fake.open_fds(), 0);
    EXPECT_EQ(info.why_unusable, UNUSABLE_INQUIRY);
    EXPECT_TRUE(info.path_state & PATH_UNUSABLE);
    EXPECT_STREQ(info.serial_number, "unknown");
    EXPECT_STREQ(info.controller_name, "unknown");

    char err[256] = "";
    // No close is needed before this init, since fd was just shown to be -1.
    info_init(&info);
    strcpy(info.rawdevice, "/dev/none");
    ASSERT_EQ(ZrOpen_Device(&info, 0, err, sizeof err, 0), -1);
    EXPECT_STREQ(err, "Cannot find device \"/dev/none\" - No such file or directory");
}

// A disk refused by the filter returns -2, which lets a caller tell it from a failed open with -1.
// The descriptor is released in both cases.
TEST_F(IdentTest, InquiryFilterRejects)
{
    make_plain_disk(fake.add_lun("/dev/sdb"));
    FakeLun &s = fake.add_lun("/dev/sdc");
    make_plain_disk(s);
    s.std_inquiry = std_inquiry("SEAGATE", "ST4000", "0001");
    char saved[sizeof ZrInquiryStrings];
    // The table is global and InquiryFilterArea checks its initial bytes, so they have to be put
    // back. The checks up to the restore are EXPECTs because a failing ASSERT would leave the test
    // before it.
    memcpy(saved, ZrInquiryStrings, sizeof saved);
    // The pattern starts after the 4 marker bytes of the entry. '*' accepts whatever follows, so
    // "SEAGATE*" lets /dev/sdc through and rejects the WDC disk.
    memcpy(ZrInquiryStrings[0] + 4, "SEAGATE*", 8);
    ZrInquiryStrings_count = 1;
    EXPECT_EQ(open("/dev/sdb"), -2);
    EXPECT_EQ(fake.open_fds(), 0);
    EXPECT_EQ(open("/dev/sdc"), 0);
    memcpy(ZrInquiryStrings[0] + 4, "...WWW*", 7);  // '.' matches anything
    EXPECT_EQ(filter_inquiry_string_rejects("ABCWWWxyz"), 0);
    EXPECT_EQ(filter_inquiry_string_rejects("ABCWWXxyz"), -1);
    // The text ends before the pattern reaches its three W's, which counts as no match.
    EXPECT_EQ(filter_inquiry_string_rejects("ABC"), -1);
    memcpy(ZrInquiryStrings, saved, sizeof saved);
    // A count of -1 makes the next call count the filled entries itself. The restored table has
    // none, so the count becomes 0 and with no filter every string passes.
    ZrInquiryStrings_count = -1;
    EXPECT_EQ(filter_inquiry_string_rejects("anything"), 0);
    EXPECT_EQ(ZrInquiryStrings_count, 0);
}

// Each entry is 4 marker bytes, 28 bytes of pattern, 4 closing bytes and 12 zero bytes, 48 in all.
// InquiryFilterRejects writes its patterns at offset 4 and relies on this layout.
TEST(InquiryFilterArea, FixedLayout)
{
    static_assert(sizeof ZrInquiryStrings == 32 * 48, "32 entries of 48 bytes");
    for (int e = 0; e < 32; e++) {
        EXPECT_EQ(memcmp(ZrInquiryStrings[e], "{([<", 4), 0);
        EXPECT_EQ(std::string(ZrInquiryStrings[e] + 4, 28), std::string(28, '!'));
        EXPECT_EQ(memcmp(ZrInquiryStrings[e] + 32, ">])}", 4), 0);
        for (int i = 36; i < 48; i++)
            EXPECT_EQ(ZrInquiryStrings[e][i], 0);
    }
}

// An unsupported block length does not fail the open: it returns 0 with the identity filled in,
// and only why_unusable says that the path cannot be used. Callers have to check both.
TEST_F(IdentTest, SectorSizeChecks)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    l.block_len = 520;
    l.mode_pages[0x03] = geometry_page3(63, 520);
    ASSERT_EQ(open("/dev/sdb"), 0);  // identification goes on
    EXPECT_EQ(info.why_unusable, UNUSABLE_SECTORSIZE);
    EXPECT_STREQ(info.serial_number, "50014EE0ABCD1234");

    // The device's block length wins over the format page.
    l.block_len = 4096;
    l.mode_pages[0x03] = geometry_page3(63, 512);
    // The same number of bytes in 4096-byte blocks: 16514064 / 8 = 2064258 blocks. The device
    // reports the last address, hence the - 1.
    l.last_lba = 16383ull * 16 * 63 / 8 - 1;
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_EQ(info.geom.bps, 4096);
    EXPECT_EQ(info.sectorsize, 4096);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
}

// The fake would report HBA 3 and LUN 5, as in PlainDisk. The PATH_HBA_SET and PATH_LUN_SET flags
// make the preset numbers win. The open() helper cannot be used here because it would clear them.
TEST_F(IdentTest, ExplicitPathListValuesAreKept)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    ZrSnprintf(info.rawdevice, sizeof info.rawdevice, "/dev/sdb");
    info.path_state = PATH_HBA_SET | PATH_LUN_SET | PATH_NO_FAILOVER;
    info.hba_id = 9;
    info.lun_id = 31;
    ASSERT_EQ(ZrOpen_Device(&info, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(info.hba_id, 9);
    EXPECT_EQ(info.lun_id, 31);
}

// On success two cylinders are given up and 2048 sectors are taken off the capacity. On failure
// the geometry must come back unchanged.
TEST(Geometry, Correction)
{
    // Pseudo-geometry: 131072 / (64 * 32) gives 64 cylinders, so sectors halve to 16 for 128, less
    // 2 is 126. Short capacity: 255900 / 256 gives 999 whole cylinders, less 2 is 997. Too big:
    // 200000 halves twice to 50000 while sectors go 63, 126, 252, and under the 32767 limit of
    // vers 2 it halves once more. The odd 200001 cannot be halved: cylinders are set to 65535 and
    // 778 is the largest head count that still fits the capacity.
    const struct {
        const char *what; uint64_t cap, cyl; uint32_t tpc, spt; int vers; int rc;
        uint64_t want_cyl; uint32_t want_tpc, want_spt;
    } cases[] = {
        {"fits: not squared", 16383ull * 16 * 63, 16383, 16, 63, 1, 0, 16381, 16, 63},
        {"pseudo-geometry keeps enough cylinders", 1u << 20, 0, 64, 32, 1, 0, 510, 64, 32},
        {"pseudo-geometry halves sectors", 131072, 1, 64, 32, 1, 0, 126, 64, 16},
        {"pseudo-geometry halves heads", 16 * 4 * 128, 2, 16, 16, 1, 0, 126, 4, 16},
        {"bad sectors per track recomputed", 1000ull * 8 * 32, 1000, 8, 0, 1, 0, 998, 8, 32},
        {"capacity shorter than cylinders", 1000ull * 8 * 32 - 100, 1000, 8, 32, 1, 0, 997, 8, 32},
        {"too big: factors of two move", 200000ull * 255 * 63, 200000, 255, 63, 1, 0, 49998, 255, 252},
        {"old limit 32767", 200000ull * 255 * 63, 200000, 255, 63, 2, 0, 24998, 255, 504},
        {"too big and odd: squared", 200001ull * 255 * 63, 200001, 255, 63, 1, 0, 65533, 778, 63},
        {"too small for label area", 3ull * 1 * 16, 3, 1, 16, 1, -1, 0, 0, 0},
        {"capacity too small for pseudo-geometry", 100, 0, 4, 16, 1, -1, 0, 0, 0},
        {"no heads", 1000, 10, 0, 10, 1, -1, 0, 0, 0},
    };
    for (auto &c : cases) {
        diskgeom_t g{c.cap, c.cyl, c.tpc, c.spt, 512, 512};
        const diskgeom_t before = g;
        int rc = correct_disk_geometry(&g, 0, c.vers);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc != 0) {
            EXPECT_EQ(memcmp(&g, &before, sizeof g), 0) << c.what << ": untouched on failure";
            continue;
        }
        EXPECT_EQ(g.cylinders, c.want_cyl) << c.what;
        EXPECT_EQ(g.tpc, c.want_tpc) << c.what;
        EXPECT_EQ(g.spt, c.want_spt) << c.what;
        EXPECT_EQ(g.capacity, g.cylinders * g.tpc * g.spt - 2048) << c.what;
        // Capacity plus the 2048 withheld sectors is the full cylinder product. If it exceeded the
        // device's own count, the geometry would address sectors past the end.
        EXPECT_LE(g.capacity + 2048, c.cap) << c.what;
    }
}

// The box keeps each factor within its limit and returns the new product. Moving factors of two
// loses nothing; when that is impossible the product may shrink but must not grow.
TEST(Geometry, SquareBox)
{
    // 100000 exceeds 65535, so one factor of two moves to the smallest value, 16. The result is
    // 50000 * 64 * 32, the same product.
    int64_t a = 100000, b = 64, c = 16;  // factors of two move from the largest to the smallest
    EXPECT_EQ(zrfs_square_box(a * b * c, &a, 65535, &b, 65535, &c, 65535), 100000 * 64 * 16);
    EXPECT_EQ(a, 50000);
    EXPECT_EQ(c, 32);

    // 70001 is odd, so it is clamped to 65535 and the middle factor grows to make up for it:
    // 147002100 / (65535 * 7) is 320.4, rounded down to 320.
    int64_t d1 = 70001, d2 = 300, d3 = 7;
    int64_t p = zrfs_square_box(70001ll * 300 * 7, &d1, 65535, &d2, 65535, &d3, 65535);
    EXPECT_EQ(d1, 65535);
    EXPECT_EQ(d2, 320);
    EXPECT_EQ(d3, 7);
    EXPECT_EQ(p, 65535ll * 320 * 7);
    EXPECT_LE(p, 70001ll * 300 * 7);
}

TEST(Geometry, ModePageSearch)
{
    // Each page is a 2-byte header plus its data, so the pages start at 0, 12, 36 and 38. The one
    // at 36 has no data.
    Bytes pages = cat({mode_page(0x01, Bytes(10, 1)), mode_page(0x83, Bytes(22, 3)), mode_page(0x04, {}),
                       mode_page(0x04, Bytes(22, 4))});
    const uint8_t *p = grok_mode_page(pages.data(), (int)pages.size(), 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p - pages.data(), 12);  // page code is the low 6 bits
    p = grok_mode_page(pages.data(), (int)pages.size(), 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p - pages.data(), 38);  // the empty page 4 is passed over
    // 40 bytes cover only the header of the page at 38. A page whose data is not completely there
    // is not returned.
    EXPECT_EQ(grok_mode_page(pages.data(), 40, 4), nullptr);  // cut off by the reply length
    Bytes stop = cat({mode_page(0x01, Bytes(2, 1)), Bytes{0, 4}, mode_page(0x03, Bytes(22, 3))});
    EXPECT_EQ(grok_mode_page(stop.data(), (int)stop.size(), 3), nullptr);  // code 0 ends the walk
}

// Without mode page 0x04 no geometry can be formed, and get_disk_geometry called directly says so
// with -2. The open still succeeds, with zero cylinders and a valid raw block count, so callers
// must not take a 0 from the open as proof of a geometry.
TEST_F(IdentTest, InvalidGeometryIsOnlyReported)
{
    FakeLun &l = fake.add_lun("/dev/sdb");
    make_plain_disk(l);
    l.mode_pages.erase(0x04);
    ASSERT_EQ(open("/dev/sdb"), 0);
    EXPECT_EQ(info.geom.cylinders, 0u);
    EXPECT_EQ(info.raw_blockcount, 16383u * 16 * 63);
    int rc = get_disk_geometry(info.fd_cntl, "/dev/sdb", &info, 0);
    EXPECT_EQ(rc, -2);
}

TEST(PathState, Texts)
{
    // The failover flag also picks the wording of the state: an available path is "Active" with
    // AVT and "Primary" with RDAC. Where several states are set, as in deferred close plus
    // unusable, the table shows which one is named. Some texts end in a blank, and the comparison
    // is exact.
    const struct { uint32_t s; const char *state; const char *failover; } cases[] = {
        {PATH_AVAILABLE | PATH_AVT, "Active ", "AVT"},
        {PATH_AVAILABLE | PATH_RDAC, "Primary ", "RDAC"},
        {PATH_AVAILABLE, "Available ", "UnKnown"},
        {PATH_STANDBY | PATH_AVT, "Passive ", "AVT"},
        {PATH_STANDBY | PATH_RDAC, "Secondary ", "RDAC"},
        {PATH_STANDBY | PATH_NO_FAILOVER, "Standby", "NO"},
        {PATH_DEFERRED_CLOSE | PATH_UNUSABLE, "Deferred Close ", "UnKnown"},
        {PATH_LABEL_NOT_VERIFIED, "Label Not Verified ", "UnKnown"},
        {PATH_UNUSABLE, "Unusable", "UnKnown"},
        {PATH_UNAVAIL, "UnAvail", "UnKnown"},
        {0, "UnInit", "UnKnown"},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(grok_path_state(c.s), c.state);
        EXPECT_STREQ(grok_failover_state(c.s), c.failover);
    }
    info_s i;
    info_init(&i);
    // mark_unusable has to drop the available, standby and wrap bits, or the path would count as
    // both usable and unusable. The failover type is kept.
    i.path_state = PATH_AVAILABLE | PATH_STANDBY | PATH_WRAP | PATH_AVT;
    mark_unusable(&i, UNUSABLE_NOAVT);
    EXPECT_EQ(i.path_state, PATH_UNUSABLE | PATH_AVT);
    // The reason code is the index into unusable_reason, so codes and texts must stay in the same
    // order.
    EXPECT_STREQ(unusable_reason[i.why_unusable], "AVT not enabled on RAID");
    EXPECT_STREQ(unusable_reason[UNUSABLE_LUNZ], "CLARiiON dummy LUNZ device");
}

// Devices recognised as plain block devices take size and sector size from the block layer and
// their names from fixed texts, without SCSI commands.
TEST_F(IdentTest, PlainBlockDevices)
{
    FakeLun &ram = fake.add_lun("/dev/ram0", makedev(1, 0));
    ram.size_bytes = 64 << 20;
    ram.sector_size = 512;
    // A SCSI command sent by mistake would fail here, and the empty cdbs list below shows that
    // none was tried.
    ram.sgio_fails = true;
    ASSERT_EQ(open("/dev/ram0"), 0);
    EXPECT_EQ(info.info_flags, INFO_BLOCKDEV | INFO_RAMDISK);
    EXPECT_STREQ(info.inquiry_string, "Linux RamDisk");
    // Controller and serial differ only in the first letter. The last eight digits equal
    // makedev(1, 0), which is 0x100.
    EXPECT_STREQ(info.controller_name, "CBLK1234abcd00000100");
    EXPECT_STREQ(info.serial_number, "DBLK1234abcd00000100");
    EXPECT_EQ(info.geom.capacity, (64u << 20) / 512);
    EXPECT_EQ(info.raw_blockcount, info.geom.capacity);
    EXPECT_EQ(ram.cdbs.size(), 0u);  // no SCSI command
    ZrClose_Device(&info);
    EXPECT_EQ(ram.flushes, 0);

    FakeLun &xen = fake.add_lun("/dev/xvdb", makedev(202, 16));
    xen.size_bytes = 1 << 30;
    xen.sector_size = 4096;
    ASSERT_EQ(open("/dev/xvdb"), 0);
    EXPECT_STREQ(info.inquiry_string, "XEN Virtual Disk");
    EXPECT_EQ(info.geom.capacity, (1u << 30) / 4096);
    EXPECT_EQ(info.sectorsize, 4096);

    // A capacity from the explicit path list stays, counted in 512-byte sectors.
    fake.add_lun("/dev/rbd0", makedev(251, 0)).size_bytes = 0;
    ZrClose_Device(&info);
    info_init(&info);
    strcpy(info.rawdevice, "/dev/rbd0");
    // Has to be set after info_init, which would clear it, and so the open() helper is bypassed
    // again.
    info.geom.capacity = 777;
    ASSERT_EQ(ZrOpen_Device(&info, 0, nullptr, 0, 0), 0);
    EXPECT_STREQ(info.inquiry_string, "Ceph Rados");
    EXPECT_EQ(info.geom.capacity, 777u);
    EXPECT_EQ(info.geom.bps, 512);

    // Without a size the open fails and leaves no handle.
    ZrClose_Device(&info);
    // The init also drops the preset 777, so now neither the device nor the caller supplies a
    // capacity.
    info_init(&info);
    strcpy(info.rawdevice, "/dev/rbd0");
    std::string out = captured_stdout([&] { EXPECT_EQ(ZrOpen_Device(&info, 0, nullptr, 0, 0), -1); });
    EXPECT_EQ(out, "init_blockdev: BLOCKDEV /dev/rbd0: Cannot get BLOCKDEV capacity\n");
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(fake.open_fds(), 0);
}

// 0 is a real value, as for a non-rotating disk, so a missing file or text that is no number has
// to be reported as -1 instead.
TEST_F(IdentTest, SysfsQueueAttributes)
{
    fake.add_file("/sys/block/sdb/queue/rotational", "0\n");
    fake.add_file("/sys/block/sdb/queue/discard_granularity", "4096\n");
    fake.add_file("/sys/block/sdc/queue/rotational", "junk\n");
    EXPECT_EQ(get_device_special_state("sdb", "rotational"), 0);
    EXPECT_EQ(get_device_special_state("sdb", "discard_granularity"), 4096);
    EXPECT_EQ(get_device_special_state("sdc", "rotational"), -1);
    EXPECT_EQ(get_device_special_state("sdz", "rotational"), -1);
}

// An MD array over two members; the first is active and holds the superblock.
struct MdTest : IdentTest {
    FakeLun *md = nullptr;
    Bytes sb;
    void SetUp() override
    {
        // The base part comes first, since it resets the globals and info before the array is
        // added to the fake.
        IdentTest::SetUp();
        md = &fake.add_lun("/dev/md0", makedev(9, 0));
        md->md = true;
        md->sector_size = 4096;
        md->size_bytes = 4096ull * 1000;
        // The second and third numbers are major and minor. They are the only link to a member,
        // whose name is found by looking for a device node with that number. The last number is
        // the state: 6 counts as active, 0 does not.
        md->md_disks = {{0, 8, 32, 0, 6}, {1, 259, 1, 1, 6}};
        fake.add_node("/dev/sdc", makedev(8, 32));
        fake.add_node("/dev/nvme0n1p1", makedev(259, 1));
        // A regular file among the nodes, which the search by device number has to pass over.
        fake.add_file("/dev/notadevice", "x");
        sb.assign(4096, 0);
        sb[0] = 0xFC;  // magic, little-endian
        sb[1] = 0x4E;
        sb[2] = 0x2B;
        sb[3] = 0xA9;
        // Bytes 16 to 31 hold the array's UUID. As hex text, A0 to AF, it becomes both the serial
        // number and the controller name.
        for (int i = 0; i < 16; i++)
            sb[16 + i] = (uint8_t)(0xA0 + i);
        fake.add_file("/sys/block/md0/md/dev-sdc/super", std::string(sb.begin(), sb.end()));
    }
};

TEST_F(MdTest, IdentifiesFromTheSuperblock)
{
    ASSERT_EQ(open("/dev/md0"), 0);
    EXPECT_TRUE(info.info_flags & INFO_MDRAID);
    EXPECT_STREQ(info.serial_number, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_STREQ(info.controller_name, info.serial_number);
    EXPECT_STREQ(info.inquiry_string, "Linux MD RAID    1.2.0");
    EXPECT_EQ(info.raw_blockcount, 1000u);  // counted in 4096-byte blocks
    EXPECT_EQ(info.sectorsize, 4096);
    EXPECT_EQ(info.geom.bps, 4096);
    EXPECT_EQ(md->cdbs.size(), 0u);

    // The open fills this global list with one entry per member. TearDown frees it, so that the
    // next test starts with an empty list.
    ASSERT_NE(md_slave_list, nullptr);
    EXPECT_STREQ(md_slave_list->devname, "/dev/md0");
    EXPECT_STREQ(md_slave_list->slave_devname, "/dev/sdc");
    EXPECT_EQ(md_slave_list->slave_dev, makedev(8, 32));
    ASSERT_NE(md_slave_list->next, nullptr);
    // Minor numbers above 255 and majors above 255 survive: device numbers come from makedev.
    EXPECT_STREQ(md_slave_list->next->slave_devname, "/dev/nvme0n1p1");
    EXPECT_EQ(md_slave_list->next->slave_dev, makedev(259, 1));
    EXPECT_EQ(md_slave_list->next->next, nullptr);
}

TEST_F(MdTest, FailuresFailTheOpen)
{
    // Each lambda spoils one thing in a working array. They capture nothing, because they have to
    // convert to plain function pointers, and so get the fixture as an argument.
    const struct { const char *what; void (*change)(MdTest &); } cases[] = {
        {"old driver", [](MdTest &t) { t.md->md_version[1] = 89; }},
        {"version-0 metadata", [](MdTest &t) { t.md->md_meta[0] = 0; }},
        {"odd sector size", [](MdTest &t) { t.md->sector_size = 1024; }},
        {"bad magic", [](MdTest &t) {
             // Changing sb alone would have no effect: the fake was given a copy, so the file has
             // to be added again.
             t.sb[0] = 0;
             t.fake.add_file("/sys/block/md0/md/dev-sdc/super", std::string(t.sb.begin(), t.sb.end()));
         }},
        {"short superblock", [](MdTest &t) {
             // One byte less than the 256-byte fixed part of a version-1 superblock.
             t.fake.add_file("/sys/block/md0/md/dev-sdc/super", std::string(t.sb.begin(), t.sb.begin() + 255));
         }},
        {"no active member", [](MdTest &t) { t.md->md_disks = {{0, 8, 32, 0, 0}}; }},
        {"member node missing", [](MdTest &t) { t.md->md_disks = {{0, 8, 99, 0, 6}}; }},
    };
    for (auto &c : cases) {
        // Runs the fixture by hand between cases: the old state is released first, then the array,
        // the superblock and its file are built anew, so a change does not carry over into the
        // next case.
        TearDown();
        SetUp();
        c.change(*this);
        EXPECT_EQ(open("/dev/md0"), -1) << c.what;
        EXPECT_EQ(info.fd, -1) << c.what;
        EXPECT_EQ(fake.open_fds(), 0) << c.what;
    }
}

// An unreadable superblock on one active member is no reason to fail the open as long as another
// active member has a good one.
TEST_F(MdTest, LaterActiveMemberSuppliesTheSuperblock)
{
    // The first member's superblock is unreadable, the second's is good.
    md->md_disks = {{0, 8, 32, 0, 6}, {1, 8, 48, 1, 6}};
    fake.add_node("/dev/sdd", makedev(8, 48));
    fake.add_file("/sys/block/md0/md/dev-sdc/super", "");
    fake.add_file("/sys/block/md0/md/dev-sdd/super", std::string(sb.begin(), sb.end()));
    ASSERT_EQ(open("/dev/md0"), 0);
    EXPECT_STREQ(info.serial_number, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
}

}  // namespace

namespace {

// Decoders of device replies take arbitrary bytes: under the sanitizers any
// read past what arrived fails this test, and each result must make sense:
// texts stay within the length the caller gave (the bytes after it in the
// same array are untouched, which the sanitizers cannot see), a refused page
// leaves the caller's text as it was, and a found mode page lies wholly in
// the reply with the code asked for.
TEST(DeviceReplies, ArbitraryBytesStayInBounds)
{
    uint32_t seed = 12345;
    // A fixed seed makes a failing iteration repeatable. The result, 0 to 32767, is taken from the
    // upper bits because the low bits of such a generator repeat after short periods.
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    // outlen is at most 6 + 57 = 63, so at least 17 guard bytes follow the part the decoder may
    // write.
    constexpr size_t kBuf = 80;
    auto fresh = [](char *buf) {
        memset(buf, '#', kBuf);
        memcpy(buf, "keep", 5);
    };
    // Terminated within outlen, nothing written from outlen on.
    auto bounded = [](const char *buf, size_t outlen) {
        if (memchr(buf, 0, outlen) == nullptr)
            return false;
        for (size_t i = outlen; i < kBuf; i++)
            if (buf[i] != '#' && !(i < 5 && buf[i] == "keep"[i]))
                return false;
        return true;
    };
    int found80 = 0, found83 = 0, found_mode = 0;
    for (int iter = 0; iter < 20000; iter++) {
        const int len = (int)(rnd() % 64);
        // Sized to the reply on the heap, so for a non-empty reply a read one byte past the end
        // hits memory the sanitizers watch. A larger fixed array would hide it.
        uint8_t *page = new uint8_t[len > 0 ? len : 1];
        for (int i = 0; i < len; i++)
            page[i] = (uint8_t)(iter % 3 == 0 ? rnd() % 8 : rnd());  // small values make walks longer
        char out[kBuf];
        const size_t outlen = 6 + rnd() % 58;

        fresh(out);
        if (grok_page_80("dev", 0, page, len, out, outlen) == 0) {
            found80++;
            const size_t n = strlen(out);
            EXPECT_GE(n, 1u);
            // Two bounds apply: the buffer less its terminator, and the reply less its 4-byte
            // header.
            EXPECT_LE(n, std::min<size_t>(outlen - 1, (size_t)len - 4));
            for (size_t i = 0; i < n; i++)
                EXPECT_TRUE(isalnum((unsigned char)out[i])) << iter;
        } else {
            EXPECT_STREQ(out, "keep") << iter;
        }
        EXPECT_TRUE(bounded(out, outlen)) << iter;

        fresh(out);
        if (grok_page_83("dev", (int)(rnd() % 4), page, len, out, outlen, 0) == 0)
            found83++;
        else
            EXPECT_STREQ(out, "keep") << iter;
        EXPECT_TRUE(bounded(out, outlen)) << iter;

        const int want = (int)(rnd() % 64);
        if (const uint8_t *mp = grok_mode_page(page, len, want)) {
            found_mode++;
            // These two are ASSERTs because the lines after them read mp[0] and mp[1].
            ASSERT_GE(mp, page);
            ASSERT_LE(mp + 2, page + len);
            EXPECT_LE(mp + 2 + mp[1], page + len) << iter;
            EXPECT_EQ(mp[0] & 0x3F, want);
            EXPECT_NE(mp[1], 0);
        }

        fresh(out);
        const int code_set = (int)(rnd() % 4);
        move_device_identifier(code_set, out, outlen, page, len);
        if (code_set == 1 || code_set == 2)
            EXPECT_TRUE(bounded(out, outlen)) << iter;
        else
            EXPECT_STREQ(out, "keep") << "code set " << code_set << " is not text";
        // A binary identifier is written in whole bytes, so even a cut text has an even number of
        // digits.
        if (code_set == 1) {
            EXPECT_EQ(strlen(out) % 2, 0u);
        }
        delete[] page;
    }
    // The walks also took the paths that find something.
    EXPECT_GT(found80, 0);
    EXPECT_GT(found83, 0);
    EXPECT_GT(found_mode, 0);
}

TEST(DeviceReplies, ArbitraryVendorPagesThroughIdentification)
{
    FakeTarget fake;
    FakeLun &l = fake.add_lun("/dev/sdb");
    uint32_t seed = 777;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    // Up to 79 bytes, three in four of them below 12 before the code is set, which keeps embedded
    // lengths short and lets walks go on. Byte 1 gets the page code so that a vital product page
    // passes for the one asked for.
    auto junk = [&](uint8_t page) {
        Bytes b(rnd() % 80);
        for (auto &x : b)
            x = (uint8_t)(rnd() % 4 == 0 ? rnd() : rnd() % 12);
        if (b.size() > 1)
            b[1] = page;
        return b;
    };
    const char *vendors[][2] = {{"DGC", "RAID"}, {"LSI", "INF"}, {"SEAGATE", "ST"}, {"Halbrek", "Quelvorn JW"}, {"ACME", "X"}};
    // There is no fixture here, so the globals that IdentTest::SetUp resets have to be reset by
    // hand.
    reset_inquiry_table();
    test_for_raid_config = 0;
    for (int iter = 0; iter < 1500; iter++) {
        auto &v = vendors[iter % 5];
        l.std_inquiry = std_inquiry(v[0], v[1], "1");
        // Cuts the inquiry short or pads it with zeros, 0 to 99 bytes in all, so the vendor text
        // itself may be incomplete.
        l.std_inquiry.resize(rnd() % 100);
        for (uint8_t p : {0x00, 0x80, 0x83, 0xB0, 0xB2, 0xC0, 0xC2, 0xC9})
            l.vpd[p] = junk(p);
        l.mode_pages.clear();
        for (uint8_t p : {0x03, 0x04, 0x25, 0x2C, 0xAC})
            l.mode_pages[p] = junk(p & 0x3F);
        l.block_descriptor.assign(rnd() % 3 == 0 ? 8 : 0, 0);
        l.last_lba = rnd() * 1000ull;
        // Half of the runs use a normal block length, the others an arbitrary one that may be 0.
        l.block_len = rnd() % 2 ? 512 : rnd();
        l.rc16_byte14 = (uint8_t)rnd();
        info_s info;
        info_init(&info);
        strcpy(info.rawdevice, "/dev/sdb");
        int rc = ZrOpen_Device(&info, 0, nullptr, 0, 0);
        // Success and failure are both acceptable for junk. -2 is not, as that is the code for a
        // disk refused by the inquiry filter.
        EXPECT_TRUE(rc == 0 || rc == -1);
        // A strnlen below the array size means that the terminator lies inside the array.
        EXPECT_LT(strnlen(info.serial_number, sizeof info.serial_number), sizeof info.serial_number);
        EXPECT_LT(strnlen(info.controller_name, sizeof info.controller_name), sizeof info.controller_name);
        EXPECT_LT(strnlen(info.array_name, sizeof info.array_name), sizeof info.array_name);
        ZrClose_Device(&info);
    }
    // Checked after 1500 opens with mixed results, so a descriptor lost on either the success or
    // the failure path shows up here.
    EXPECT_EQ(fake.open_fds(), 0);
}

}  // namespace
