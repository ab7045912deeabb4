// Label listings and dumps: the line forms, the property list (checked by an
// outside parser when Python is there), the field dumps and the warnings.
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/label_fixture.h"
#include "libutil/zrpanic.h"

using namespace labeltest;

namespace {

// Captures stdout and compares the text printed for a disk and its label. The listing cases share
// one record filled in by hand, so the expected numbers are fixed and no device is read; a test
// changes a field or two and prints again. The later cases make their own records to check sizes,
// characters, dumps of labels built in memory, path status and the warnings about a pending
// relabel. Exact spaces and tabs count, so a changed print format must be changed here as well.
struct Listing : ::testing::Test {
    info_s d;
    void SetUp() override
    {
        file_disk(&d, "/dev/sdq", 512, 409600, 200, 64, 32);
        ZrSnprintf(d.controller_name, sizeof d.controller_name, "ctl0");
        d.hba_id = 3;
        d.lun_id = 7;
        d.type = ZRLABEL_ZRFS_EFI;
        ZrSnprintf(d.labelname, sizeof d.labelname, "data&<1>");
        d.size = 393135;
        d.maxsize_efi = 393135;
        // The VTOC form gives up the first 2048 blocks, 409600 - 2048 = 407552. That is more than
        // the EFI maximum, and the conversion test needs this gap.
        d.maxsize_vtoc = 407552;
        d.maxsize_dflt = 393135;
        d.stripebreadth = 16;
        // Ascending bytes make the byte order visible: the first three groups print little-endian,
        // so 01 02 03 04 shows as 04030201, and the rest print in stored order.
        const uint8_t guid[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
        memcpy(d.disk_guid, guid, 16);
    }
};

TEST_F(Listing, LineForms)
{
    std::string s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_SHORT, nullptr, 0x3); });
    std::string want = std::string("/dev/sdq   [QVLAB Disk 1.0] ") + BrandAbbrv +
                       "-EFI \"data&<1>\"Controller#: 'ctl0' Serial#: 'SN0001' Sectors: 393135. Sector Size: 512.  "
                       "Maximum sectors: 393135. GUID 04030201-0605-0807-090a-0b0c0d0e0f10. Stripebreadth: 16.\n";
    EXPECT_EQ(s, want);

    // 393135 sectors * 512 = 201285120 bytes, shown in decimal units as 201.3MB.
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_LONG, nullptr, 0); });
    want = std::string("/dev/sdq   [QVLAB Disk 1.0] ") + BrandAbbrv +
           "-EFI \"data&<1>\"  Controller 'ctl0', Serial 'SN0001', Sector Size 512, Sectors 393135 (201.3MB), "
           "Stripebreadth 16\n";
    EXPECT_EQ(s, want);

    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_CREAT, nullptr, 0); });
    EXPECT_EQ(s, "data&<1> /dev/sdq 393135 EFI 16    # host 3 lun 7 sectors 393135 sector_size 512 inquiry "
                 "[QVLAB Disk 1.0] serial SN0001\n");

    // The format string builds the name in front: %S is the serial number, %L the lun, %B the size
    // in blocks and %C the controller. The unknown %x and the lone % at the end add nothing.
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_CREAT_LONG, "%S-%L_%B%C%x%", 0); });
    EXPECT_EQ(s.substr(0, 40), "SN0001-7_393135ctl0 /dev/sdq  393135 EFI");

    for (int dm : {(int)ZRDL_NONE, (int)ZRDL_JSON, 7, -1})
        EXPECT_EQ(captured_stdout([&] { ZrDisplayLabel(&d, dm, nullptr, 0); }), "") << dm;
}

// The line forms print a fixed word for a type they cannot name and leave an unknown reason out;
// the property list gives the type's number and the word Unknown instead.
TEST_F(Listing, UnknownTypesAndReasons)
{
    d.type = ZRLABEL_VKRVH;
    d.why_unusable = UNUSABLE_LAST;  // 16: no text in the line forms
    std::string s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_SHORT, nullptr, 0); });
    // Column 28 follows 8 characters of path, 3 spaces, 16 of bracketed inquiry text and 1 space.
    EXPECT_EQ(s.find("unknown  "), 28u) << s;
    EXPECT_EQ(s.find("Unusable"), std::string::npos);
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_XML, nullptr, 0); });
    EXPECT_NE(s.find("<string>TYPE-13</string>"), std::string::npos) << s;
    EXPECT_NE(s.find("<key>unusable</key>\n\t<string>Unknown</string>"), std::string::npos) << s;
    d.why_unusable = UNUSABLE_WRONGLABEL;
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_LONG, nullptr, 0); });
    EXPECT_NE(s.find(" [Unusable: Expected label not found]\n"), std::string::npos) << s;
    d.why_unusable = UNUSABLE_USABLE;
    d.type = ZRLABEL_UNKNOWN;
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_XML, nullptr, 0); });
    EXPECT_EQ(s.find("labelType"), std::string::npos);
    EXPECT_EQ(s.find("unusable"), std::string::npos);
}

// Flag 0x4 adds a judgement on turning a VTOC label into an EFI one, by comparing size with
// maxsize_efi. Equal values still fit, and the line then already shows EFI as the type to create.
TEST_F(Listing, ConversionJudgement)
{
    d.type = ZRLABEL_ZRFS;
    std::string s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_CREAT, nullptr, 0x4); });
    EXPECT_EQ(s.rfind("data&<1> /dev/sdq 393135 EFI 16", 0), 0u) << s;
    EXPECT_NE(s.find(" [Safe conversion candidate]\n"), std::string::npos) << s;
    d.size = 400000;
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_CREAT, nullptr, 0x4); });
    // 400000 - 393135 = 6865 blocks too many. The line now starts with #, which comments it out,
    // and it keeps VTOC as its type.
    EXPECT_EQ(s.rfind("# maxsize_efi 393135 # size 400000 # short by 6865# data&<1> /dev/sdq 400000 VTOC", 0), 0u)
        << s;
    EXPECT_NE(s.find("[Unsafe to convert -- max EFI size is 393135 sectors, size is 400000]"), std::string::npos);
    d.type = ZRLABEL_MBR;
    s = captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_CREAT, nullptr, 0x4); });
    // A foreign label offers no name, size or type to recreate, so a placeholder name is printed
    // and the other columns stay blank.
    EXPECT_EQ(s.rfind("# ZrfsDisk_UNKNOWN /dev/sdq    # host", 0), 0u) << s;
    EXPECT_NE(s.find(std::string(" [No ") + BrandAbbrv + " label]"), std::string::npos) << s;
}

TEST_F(Listing, PropertyListEscapesAndParses)
{
    ZrSnprintf(d.rawdevice, sizeof d.rawdevice, "/dev/disk/by-id/a&b<c>");
    std::string s = captured_stdout([&] {
        PlistHeader();
        // This prints the disk's entry alone; without the header and trailer around it the outside
        // parser would have no complete document.
        display_label_plist(&d, 0x1);
        PlistTrailer();
    });
    EXPECT_NE(s.find("\t<key>/dev/disk/by-id/a&amp;b&lt;c&gt;</key>\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\t\t<string>data&amp;&lt;1&gt;</string>\n"), std::string::npos) << s;
    EXPECT_NE(s.find("<!DOCTYPE plist PUBLIC \"-//Veskar Computer//DTD PLIST 1.0//EN\""), std::string::npos);
    EXPECT_NE(s.find("/DTDs/PropertyList-1.0.dtd\">\n"), std::string::npos);
    // The line forms print the name as it is.
    EXPECT_NE(captured_stdout([&] { ZrDisplayLabel(&d, ZRDL_SHORT, nullptr, 0); }).find("\"data&<1>\""),
              std::string::npos);

    if (run("command -v python3").empty())
        GTEST_SKIP() << "python3 not available for the outside parse";
    TempDir tmp;
    std::string f = tmp.path("list.plist");
    FILE *fp = fopen(f.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(s.c_str(), fp);
    fclose(fp);
    // The key is given unescaped because the parser turns the entities back into characters.
    // Standard error is joined in, so a Python failure shows up in the compared text.
    std::string out = run(python3() + " -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                          "e=d[\"/dev/disk/by-id/a&b<c>\"]; print(e[\"label\"], e[\"sectors\"], e[\"labelType\"], "
                          "e[\"controller\"], e[\"UUID\"][:36])' " + f + " 2>&1");
    EXPECT_EQ(out, "data&<1> 393135 QVFS-EFI ctl0 04030201-0605-0807-090a-0b0c0d0e0f10\n");
}

// The unit changes above the limit, not at it: 10^12 bytes is still 1000.0GB and one byte more is
// 1.0TB. 999999999 shows as 1000.0MB through rounding.
TEST(ListingText, CapacityGuidAndUcs2)
{
    EXPECT_EQ(captured_stdout([] { human_capacity(1000000000000ull); }), " (1000.0GB)");
    EXPECT_EQ(captured_stdout([] { human_capacity(1000000000001ull); }), " (1.0TB)");
    EXPECT_EQ(captured_stdout([] { human_capacity(1000000000ull); }), " (1000.0MB)");
    EXPECT_EQ(captured_stdout([] { human_capacity(1000000001ull); }), " (1.0GB)");
    EXPECT_EQ(captured_stdout([] { human_capacity(999999999ull); }), " (1000.0MB)");
    // One character for each UTF-8 length from one to three bytes: 0x41 stays, 0xE9 becomes C3 A9,
    // 0x20AC becomes E2 82 AC.
    EXPECT_EQ(captured_stdout([] { print_ucs2('A'); print_ucs2(0xE9); print_ucs2(0x20AC); }),
              "A\xC3\xA9\xE2\x82\xAC");
}

TEST(ListingText, DumpsOfBothForms)
{
    info_s d;
    file_disk(&d, "/x", 512, 409600, 200, 64, 32);
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 16, 0, ZRLABEL_ZRFS, "dumped", 0, 1), 0);
    std::string s = captured_stdout([&] { ZrDumpLabel(&d, lb.lb); });
    EXPECT_NE(s.find("Raw Label data:\n"), std::string::npos);
    EXPECT_NE(s.find("000000\t   4\tvh_magic = 0x05eaf00d\n"), std::string::npos) << s.substr(0, 3000);
    EXPECT_NE(s.find("\tvh_vdir[ 0]: vd_name = \"ZRFSLABL\" vd_lbn = 2 vd_nbytes = 520\n"), std::string::npos);
    // Offsets print in octal: 000470 is byte 312, just after fifteen directory entries of 16 bytes
    // that start at byte 72.
    EXPECT_NE(s.find("000470\t  12\tvh_pt[ 0]: pt_nblks = 407552 pt_firstlbn = 2048 pt_type = 3\n"),
              std::string::npos);
    EXPECT_NE(s.find("\tdkl_vtoc.v_sanity = 0x600ddeee\n"), std::string::npos);
    EXPECT_NE(s.find("\tdkl_magic = 0xdabe\n"), std::string::npos);
    EXPECT_NE(s.find("\tdkl_ncyl = 200\n"), std::string::npos);
    EXPECT_NE(s.find("Label data viewed as an EFI GUID partition table header:\n"), std::string::npos);

    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 16, 0, ZRLABEL_ZRFS_EFI, "dumped", 0, 1), 0);
    s = captured_stdout([&] { dump_efi_label(512, lb->primary_buf); });
    EXPECT_NE(s.find("MBR signature: aa55\n"), std::string::npos) << s;
    // The protective entry covers the disk from block 1 on: 409600 - 1 = 409599 = 0x63fff.
    EXPECT_NE(s.find(" Partition 0: type 0xee (PMBR), h/s/t start 255/255/255 end 255/255/255\n"
                     "  LBA start 0x00000001 size 0x00063fff\n"),
              std::string::npos)
        << s;
    // 0x22 is 34: the MBR, the GPT header and 32 blocks of partition array (16384 / 512) come
    // first.
    EXPECT_NE(s.find(" First usable LBA:   0x0000000000000022\n"), std::string::npos);
    EXPECT_NE(s.find("Partition 8\n Type GUID:          6a945a3b-1dd2-11b2-99a6-080020736631\n"), std::string::npos);
    EXPECT_NE(s.find(" Partition name:     QVFS-dumped\n"), std::string::npos);
    EXPECT_NE(s.find("ZRFS Label in Partition 0:\n Disk Name:          dumped\n"), std::string::npos);
    // The check byte is the depth with its bits inverted: 0x10 ^ 0xff = 0xef.
    EXPECT_NE(s.find(" CTQ depth:          0x10 (16)\n CTQ depth XOR:      0xef\n Label version:      2\n"),
              std::string::npos);

    // Partition array beyond the first 32 KiB: the header, and no entries.
    lb->primary_buf[512 + 72] = 100;
    s = captured_stdout([&] { dump_efi_label(512, lb->primary_buf); });
    EXPECT_NE(s.find(" Part array CRC32:"), std::string::npos);
    EXPECT_EQ(s.find("Partition 0\n"), std::string::npos);
    // A block size whose header would lie beyond 32 KiB: the MBR only.
    s = captured_stdout([&] { dump_efi_label(32768, lb->primary_buf); });
    EXPECT_EQ(s.find("EFI signature"), std::string::npos);
}

TEST(ListingText, PathStatusBlock)
{
    info_s d;
    file_disk(&d, "/x", 512, 409600, 200, 64, 32);
    d.path_state = PATH_AVAILABLE | PATH_RDAC;
    d.hba_id = 1;
    ZrSnprintf(d.labelname, sizeof d.labelname, "v1");
    std::string s = captured_stdout([&] { prt_dvhinfo(&d); });
    std::string c = CallerName;
    EXPECT_EQ(s, c + ":   usage=Primary \n" + c + ":   failover=RDAC\n" + c + ":   hba=1\n" + c + ":   lun=0\n" + c +
                     ":   capacity=409600\n" + c + ":   geometry=200/64/32/512\n" + c + ":   verify=v1\n");
}

TEST(ListingText, WarningsAndChangeNotice)
{
    info_s d;
    file_disk(&d, "/dev/sdw", 512, 1ull << 30);
    uint32_t bits = 0;
    char *text = nullptr;
    // A pending GPT form on a disk without a label of at most 2^31 blocks.
    d.type = 0;
    d.new_type = ZRLABEL_ZRFS_EFI;
    ZrLabelWarnings(&d, 0, &bits, &text);
    EXPECT_EQ(bits, 0x1u);
    EXPECT_EQ(text, nullptr);
    // Cleared first, so that a zero afterwards shows the call set nothing.
    bits = 0;
    d.raw_blockcount = (1ull << 31) + 1;
    ZrLabelWarnings(&d, 0, &bits, &text);
    EXPECT_EQ(bits, 0u);
    // GPT -> VTOC sets both bits.
    d.type = ZRLABEL_ZRFS_EFI;
    d.new_type = ZRLABEL_ZRFS;
    // The block count is still above 2^31, so bit 0x1 comes from the change of form here, not from
    // the size rule tested above.
    ZrLabelWarnings(&d, 0, &bits, &text);
    EXPECT_EQ(bits, 0x3u);
    free(text);
    // VTOC size warnings.
    file_disk(&d, "/dev/sdw", 512, 409600, 300, 64, 32);  // geometry larger than the disk
    d.type = 0;
    d.new_type = ZRLABEL_ZRFS;
    d.maxsize_vtoc = 1000;
    d.new_size = 2000;
    d.truncated = 1;
    bits = 0;
    ZrLabelWarnings(&d, 0, &bits, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "\nWarning: The block count specified for \"/dev/sdw\" (2000) is larger than the maximum "
                           "recommended for this device (1000).\n"),
              nullptr)
        << text;
    // The geometry gives 300 * 64 * 32 - 2048 = 612352 blocks. Dropping 610352 of them is 99.67
    // percent, and the fraction is cut off, not rounded.
    EXPECT_NE(strstr(text, "Truncating from 612352 to 2000 blocks (99% wasted)."), nullptr) << text;
    free(text);

    d.type = ZRLABEL_ZRFS;
    ZrSnprintf(d.labelname, sizeof d.labelname, "old");
    ZrSnprintf(d.new_labelname, sizeof d.new_labelname, "new");
    d.size = 5000;
    d.new_size = 4000;
    d.new_type = ZRLABEL_ZRFS_EFI;
    std::string s = captured_stdout([&] { ZrLabelChangeEssay(&d, 0); });
    EXPECT_NE(s.find("\n- The disk name is changing from \"old\" to \"new\".\n"), std::string::npos) << s;
    EXPECT_NE(s.find("It is shrinking"), std::string::npos);
    EXPECT_NE(s.find("\n- The disk label type is changing from VTOC to EFI.\n"), std::string::npos) << s;
    // With a foreign label in place there are no old values of this system's own to compare, so no
    // notice is printed.
    d.type = ZRLABEL_MBR;
    EXPECT_EQ(captured_stdout([&] { ZrLabelChangeEssay(&d, 0); }), "");
    EXPECT_EQ(captured_stdout([] { ZrLabelGlobalWarnings(); }), "");
}

}  // namespace
