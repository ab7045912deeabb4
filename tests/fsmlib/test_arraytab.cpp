// Array families (Clariion, LSI, Seagate, JW) against canned vendor pages,
// and the array table with its file form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fsmlib/arraytab.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/fake_target.h"

namespace {

std::string g_log;  // what the level output wrote during a test
void capture_log(int level, const char *text)
{
    g_log += std::to_string(level) + ":" + text + "\n";
}

// A Clariion page 0xC0 with the given state byte.
Bytes c0_page(uint8_t state, uint8_t byte9 = 0, size_t len = 20);

// Gives each test a plain disk at /dev/sdb, an empty temporary configuration directory and a
// captured log. A test changes what `lun` answers, calls open(), and then reads the outcome from
// `info`.
struct ArrayTest : ::testing::Test {
    FakeTarget fake;
    FakeLun &lun = fake.add_lun("/dev/sdb");
    info_s info;
    std::string dir;
    writelog_fn_t saved_log = nullptr;

    void SetUp() override
    {
        // The controller names and the inquiry table are globals that outlive a test, so both are
        // put back before anything is opened.
        memset(ZrControllerNames, 0, sizeof ZrControllerNames);
        reset_inquiry_table();
        // Comes after the table reset, because a reset arms the reading of the table file again,
        // which expect_clariion_handling_runs() relies on. With 0 here, a test works on the
        // built-in rows unless it sets the flag to 1 itself.
        test_for_raid_config = 0;
        make_plain_disk(lun);
        info_init(&info);
        // mkdtemp() writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/fsmarrayXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fake.set_config_dir(dir);
        saved_log = WriteLog;
        WriteLog = capture_log;
        g_log.clear();
    }
    void TearDown() override
    {
        WriteLog = saved_log;
        ZrClose_Device(&info);
        reset_inquiry_table();
        // rmdir() removes only an empty directory, so the table file has to go first. A test that
        // leaves anything else in `dir` has to remove it itself.
        unlink((dir + "/raid-strings").c_str());
        rmdir(dir.c_str());
    }
    // Identifies /dev/sdb afresh and returns the result of ZrOpen_Device(). It can be called
    // repeatedly within a test, since it first closes what the last call opened.
    int open(int verbose = 0)
    {
        ZrClose_Device(&info);
        // Read before info_init() resets the structure, so that a test can set PATH_NO_FAILOVER
        // beforehand and still have it in force during identification.
        uint32_t keep = info.path_state & PATH_NO_FAILOVER;
        info_init(&info);
        strcpy(info.rawdevice, "/dev/sdb");
        // The path starts out available. A test that finds it standby or unusable afterwards
        // therefore sees a decision made by the family's handling.
        info.path_state = PATH_AVAILABLE | keep;
        return ZrOpen_Device(&info, verbose, nullptr, 0, 0);
    }
    void write_table(const std::string &text)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a parser opens it. Text from an earlier call is replaced, not appended
        // to.
        std::ofstream(dir + "/raid-strings") << text;
    }
    // Identifies a Clariion LUNZ path from a fresh start (the table file is
    // tried first): the family's handling must have marked it unusable.
    void expect_clariion_handling_runs()
    {
        reset_inquiry_table();
        lun.std_inquiry = std_inquiry("DGC", "RAID 5", "1");
        // State byte 0 is the LUNZ answer, so UNUSABLE_LUNZ can only show up if the built-in "DGC"
        // row is in use and leads to the Clariion handling.
        lun.vpd[0xC0] = c0_page(0);
        // A table file that cannot be used is reported on stderr. The text is caught and dropped
        // here, because the callers check the wording separately.
        testing::internal::CaptureStderr();
        ASSERT_EQ(open(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(info.why_unusable, UNUSABLE_LUNZ);
    }
    // Counts the MODE SENSE(6) commands (opcode 0x1A) sent for a page. Byte 2 also holds the page
    // control bits, so 0x2C counts requests for current values only; a request for the defaults
    // carries 0xAC.
    int mode_senses(uint8_t page)
    {
        int n = 0;
        for (auto &c : lun.cdbs)
            n += c[0] == 0x1A && c[2] == page;
        return n;
    }
};

// --- Clariion -------------------------------------------------------------

Bytes c0_page(uint8_t state, uint8_t byte9, size_t len)
{
    Bytes p(len, 0);
    p[1] = 0xC0;
    // The length byte leaves out the four header bytes: 16 for the usual 20 byte page, 4 for the
    // truncated page of 8.
    p[3] = (uint8_t)(len - 4);
    // The two length tests keep short pages from being written past their end. With 8 bytes the
    // state at offset 4 is present and byte 9 is not, which is what the truncated case needs.
    if (len > 4)
        p[4] = state;
    if (len > 9)
        p[9] = byte9;
    return p;
}

TEST_F(ArrayTest, ClariionPathStates)
{
    lun.std_inquiry = std_inquiry("DGC", "RAID 5", "0428");
    // The last two bytes, 0xAB and 0xCD, come back as the hexadecimal controller name "ABCD".
    lun.mode_pages[0x25] = mode_page(0x25, {0, 0, 0x00, 0x00, 0xAB, 0xCD});
    // Only state 2 and state 1 leave a usable path, and only in a complete page 0xC0 whose byte 9
    // is zero. Each other answer, a refusal included, has to end as LUNZ.
    const struct { const char *what; bool has; Bytes page; uint32_t state; unusable_t why; } cases[] = {
        {"bound, owned", true, c0_page(2), PATH_AVAILABLE, UNUSABLE_USABLE},
        {"bound, other SP", true, c0_page(1), PATH_STANDBY, UNUSABLE_USABLE},
        {"LUNZ", true, c0_page(0), PATH_UNUSABLE, UNUSABLE_LUNZ},
        {"unknown state", true, c0_page(5), PATH_UNUSABLE, UNUSABLE_LUNZ},
        {"byte 9 set", true, c0_page(2, 1), PATH_UNUSABLE, UNUSABLE_LUNZ},
        {"wrong page code", true, Bytes{0, 0xC1, 0, 16, 2, 0, 0, 0, 0, 0, 0, 0}, PATH_UNUSABLE, UNUSABLE_LUNZ},
        {"truncated page", true, c0_page(2, 0, 8), PATH_UNUSABLE, UNUSABLE_LUNZ},
        {"page refused", false, {}, PATH_UNUSABLE, UNUSABLE_LUNZ},
    };
    for (auto &c : cases) {
        // Takes away the page of the case before. Without this the refused case would be answered
        // with the truncated page.
        lun.vpd.erase(0xC0);
        if (c.has)
            lun.vpd[0xC0] = c.page;
        ASSERT_EQ(open(), 0) << c.what;
        // The mask picks the three availability bits, so other bits such as PATH_CTLR_NAMED do not
        // disturb the comparison, and exactly one of the three must be set.
        EXPECT_EQ(info.path_state & (PATH_AVAILABLE | PATH_STANDBY | PATH_UNUSABLE), c.state) << c.what;
        EXPECT_EQ(info.why_unusable, c.why) << c.what;
        // The controller name and the serial number are expected in every case, so an unusable
        // path must still be fully identified.
        EXPECT_STREQ(info.controller_name, "ABCD") << c.what;
        EXPECT_TRUE(info.path_state & PATH_CTLR_NAMED) << c.what;
        EXPECT_STREQ(info.serial_number, "50014EE0ABCD1234") << c.what;
    }
    EXPECT_STREQ(unusable_reason[UNUSABLE_LUNZ], "CLARiiON dummy LUNZ device");
}

TEST_F(ArrayTest, NoFailoverSkipsArrayHandling)
{
    lun.std_inquiry = std_inquiry("DGC", "RAID 5", "0428");
    // This page would mark the path as LUNZ if it were read, so a path that stays available shows
    // that the handling was left out.
    lun.vpd[0xC0] = c0_page(0);
    info.path_state = PATH_NO_FAILOVER;
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
    EXPECT_TRUE(info.path_state & PATH_AVAILABLE);
    // Looks for an INQUIRY (0x12) naming page 0xC0 in byte 2. The page must not even be requested,
    // which the path state alone would not prove.
    for (auto &c : lun.cdbs)
        EXPECT_FALSE(c[0] == 0x12 && c[2] == 0xC0);
}

// --- LSI ------------------------------------------------------------------

Bytes rdac_page(uint8_t code, uint8_t mode0, uint8_t mode1, uint8_t options, int lun, uint8_t state,
                size_t bodylen = 102)
{
    // Builds the page without its two header bytes, which mode_page() puts in front. `at` takes
    // offsets within the whole page, so at(2) is body[0] and at(40) is body[38].
    Bytes body(bodylen, 0);
    auto at = [&](int off) -> uint8_t & { return body[(size_t)off - 2]; };
    const char *serial = "SX12345678901234", *alt = "SX99999999999999";
    // The two serials fill offsets 2 to 17 and 18 to 33, 16 bytes each with no terminator between
    // them.
    for (int i = 0; i < 16 && bodylen >= 34; i++) {
        at(2 + i) = (uint8_t)serial[i];
        at(18 + i) = (uint8_t)alt[i];
    }
    // The last LUN state lies at offset 40 + 31 = 71, which is body[69], so a body needs 70 bytes
    // to hold them all. A shorter one gets the serials but neither modes nor states.
    if (bodylen >= 70) {
        at(34) = mode0;
        at(35) = mode1;
        at(39) = options;
        // The page has state bytes for LUNs 0 to 31 only. For a higher LUN nothing is stored, and
        // its state can only come from page 0xC9.
        if (lun < 32)
            at(40 + lun) = state;
    }
    return mode_page(code, body);
}

TEST_F(ArrayTest, LsiDecisions)
{
    lun.std_inquiry = std_inquiry("IBM", "1814      FAStT", "0916");
    // The path's LUN is 5 (see make_plain_disk); LUN 40 takes the 0xC9 page.
    const struct {
        // `m0` and `m1` are the two mode bytes, `opts` is the option byte in which 0x4 stands for
        // AVT, and `defstate` is the LUN's state in the default page. `c9state` counts only when
        // `c9` is true.
        const char *what; int lun; uint8_t m0, m1, opts, defstate; bool c9; uint8_t c9state;
        uint32_t state; unusable_t why; uint32_t failover;
    } cases[] = {
        {"owner", 5, 1, 2, 0x0, 1, false, 0, PATH_AVAILABLE, UNUSABLE_USABLE, PATH_RDAC},
        {"alternate without AVT", 5, 1, 2, 0x0, 2, false, 0, PATH_UNUSABLE, UNUSABLE_NOAVT, PATH_RDAC},
        {"alternate with AVT", 5, 1, 2, 0x4, 2, false, 0, PATH_STANDBY, UNUSABLE_USABLE, PATH_AVT},
        {"UTM LUN", 5, 1, 2, 0x4, 3, false, 0, PATH_UNUSABLE, UNUSABLE_STRANGE, PATH_AVT},
        {"other RDAC mode: no change", 5, 2, 2, 0x0, 2, false, 0, PATH_AVAILABLE, UNUSABLE_USABLE, PATH_RDAC},
        {"LUN 40 passive by 0xC9", 40, 1, 2, 0x4, 0, true, 2, PATH_STANDBY, UNUSABLE_USABLE, PATH_AVT},
        {"LUN 40 owned by 0xC9", 40, 1, 2, 0x4, 0, true, 1, PATH_AVAILABLE, UNUSABLE_USABLE, PATH_AVT},
        {"LUN 40 without 0xC9", 40, 1, 2, 0x4, 0, false, 0, PATH_AVAILABLE, UNUSABLE_USABLE, PATH_AVT},
    };
    for (auto &c : cases) {
        // The LUN goes into bits 8 to 15 and the value 3 into the top byte, so LUN 40 gives
        // 0x03002800.
        lun.idlun = (uint32_t)c.lun << 8 | 3u << 24;
        // The current page reports state 1 in every case and only the default page below varies. A
        // state of 2 or 3 that takes effect has therefore been read from the defaults.
        lun.mode_pages[0x2C] = rdac_page(0x2C, c.m0, c.m1, c.opts, c.lun, 1);
        // The key 0xAC is page 0x2C with the page control bits for default values. The page code
        // inside the answer stays 0x2C.
        lun.mode_pages[0xAC] = rdac_page(0x2C, c.m0, c.m1, c.opts, c.lun, c.defstate);
        lun.vpd.erase(0xC9);
        if (c.c9) {
            Bytes c9(16, 0);
            c9[1] = 0xC9;
            c9[3] = 12;
            // Byte 9 holds the state for the path's own LUN: 1 for owned, 2 for passive.
            c9[9] = c.c9state;
            lun.vpd[0xC9] = c9;
        }
        // An ASSERT inside the lambda leaves only the lambda, so the expectations below still run
        // for a case whose open() failed.
        std::string out = captured_stdout([&] { ASSERT_EQ(open(), 0) << c.what; });
        EXPECT_EQ(info.path_state & (PATH_AVAILABLE | PATH_STANDBY | PATH_UNUSABLE), c.state) << c.what;
        EXPECT_EQ(info.why_unusable, c.why) << c.what;
        // Exactly one of the two bits is expected: PATH_AVT when option 0x4 is set, PATH_RDAC
        // otherwise, whatever state the path itself ends in.
        EXPECT_EQ(info.path_state & (PATH_AVT | PATH_RDAC), c.failover) << c.what;
        EXPECT_STREQ(info.controller_name, "SX12345678901234") << c.what;
        EXPECT_TRUE(info.path_state & PATH_CTLR_NAMED) << c.what;
        bool said = out.find("/dev/sdb: Path to lun 40 (>31) set to ACTIVE mode (missing 0xC9 page)\n") != std::string::npos;
        EXPECT_EQ(said, c.lun == 40 && !c.c9) << c.what;  // printed whatever the verbosity
    }
    EXPECT_STREQ(unusable_reason[UNUSABLE_NOAVT], "AVT not enabled on RAID");
}

TEST_F(ArrayTest, LsiUnreadablePagesMakeThePathUnusable)
{
    lun.std_inquiry = std_inquiry("LSI", "INF-01-00", "0760");
    // A body of 40 bytes ends at page offset 41, before the state of LUN 5 at offset 45. The
    // default page is intact in that case, so the short current page alone must spoil the path.
    const struct { const char *what; bool cur, def; size_t curlen; } cases[] = {
        {"current page refused", false, true, 102},
        {"default page refused", true, false, 102},
        {"current page too short for the LUN states", true, true, 40},
    };
    for (auto &c : cases) {
        // Both pages are dropped first, so a case that refuses one does not get the answer left
        // over from the case before.
        lun.mode_pages.erase(0x2C);
        lun.mode_pages.erase(0xAC);
        if (c.cur)
            lun.mode_pages[0x2C] = rdac_page(0x2C, 1, 2, 4, 5, 1, c.curlen);
        if (c.def)
            lun.mode_pages[0xAC] = rdac_page(0x2C, 1, 2, 4, 5, 1);
        ASSERT_EQ(open(), 0) << c.what;
        EXPECT_EQ(info.why_unusable, UNUSABLE_NOAVT) << c.what;
        EXPECT_TRUE(info.path_state & PATH_UNUSABLE) << c.what;
    }
    // A device that is not a disk gets no LSI handling at all.
    lun.std_inquiry = std_inquiry("LSI", "INF-01-00", "0760", 0x0C);
    // Forgets the commands of the earlier opens, so that the count below covers this one alone.
    // The short page is still in place and would give UNUSABLE_NOAVT if the LSI handling ran.
    lun.cdbs.clear();
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(mode_senses(0x2C), 0);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
}

TEST_F(ArrayTest, TableOrderDecidesTheFamily)
{
    // Both pages are answered for every vendor, so a request for page 0x2C depends only on the
    // family the table picks.
    lun.mode_pages[0x2C] = rdac_page(0x2C, 1, 2, 4, 5, 1);
    lun.mode_pages[0xAC] = rdac_page(0x2C, 1, 2, 4, 5, 1);
    // One vendor can belong to different families by product: IBM "1814      FAStT" is handled as
    // LSI and IBM "2145" is not.
    const struct { const char *vendor, *product; bool lsi; } cases[] = {
        {"LSI", "VirtualDisk", false},       // JBOD rows shadow the catch-all LSI row
        {"LSI", "MegaRAID SAS", false},
        {"LSI", "INF-01-00", true},
        {"IBM", "1814      FAStT", true},
        {"IBM", "2145", false},
        {"SGI", "TP9500", true},
        {"STK", "FLEXLINE 380", true},
        {"NETAPP", "Universal Xport", true},
        {"ENGENIO", "INF-01-00", true},
    };
    for (auto &c : cases) {
        lun.std_inquiry = std_inquiry(c.vendor, c.product, "1");
        lun.cdbs.clear();
        ASSERT_EQ(open(), 0) << c.vendor << " " << c.product;
        EXPECT_EQ(mode_senses(0x2C) > 0, c.lsi) << c.vendor << " " << c.product;
    }
}

// --- Seagate --------------------------------------------------------------

TEST_F(ArrayTest, SeagatePorts)
{
    // 0x50 and 0x70 differ only in bit 0x20, which selects Port A or Port B. With 0x10 the bit
    // 0x40 is missing too, and the name falls back to a 16 digit identifier.
    const struct { uint8_t byte6; const char *name; } cases[] = {
        {0x50, "Port A"}, {0x70, "Port B"}, {0x10, "50014EE000000007"},
    };
    for (auto &c : cases) {
        lun.std_inquiry = std_inquiry("SEAGATE", "ST4000NM0023", "0003");
        // Has to follow the assignment above, which replaces the whole inquiry answer including
        // byte 6.
        lun.std_inquiry[6] = c.byte6;
        ASSERT_EQ(open(), 0);
        EXPECT_STREQ(info.controller_name, c.name);
        EXPECT_TRUE(info.path_state & PATH_CTLR_NAMED);
    }
}

// --- JW -------------------------------------------------------------------

Bytes jw_vendor_id(uint8_t tag, const char *serial)
{
    // The identifier is a tag byte, the serial and a closing NUL, 8 bytes for "ARR001". It is
    // wrapped as an ASCII, vendor specific designator (code set 2, type 0).
    Bytes id{tag};
    for (const char *p = serial; *p; p++)
        id.push_back((uint8_t)*p);
    id.push_back(0);
    return id_descriptor(2, 0, 0, id);
}

// Sets every answer that the array name and the thin provisioning values depend on. Calling it
// again undoes earlier changes to these answers, but not the entries in `fail_vpd`.
void make_jw(FakeLun &l)
{
    l.std_inquiry = std_inquiry("Halbrek", "Quelvorn JW", "0100");
    l.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, kNaaLun), jw_vendor_id(0x11, "ARR001")}));
    // Bit 0x80 in byte 14 of the READ CAPACITY(16) answer says that the LUN is thinly provisioned.
    l.rc16_byte14 = 0x80;
    Bytes b2(8, 0);
    b2[1] = 0xB2;
    b2[3] = 4;
    // The threshold is an exponent: 0x0B gives 2 to the power 11, the 2048 blocks expected in
    // `blks_per_page`.
    b2[4] = 0x0B;
    l.vpd[0xB2] = b2;
    Bytes b0(64, 0);
    b0[1] = 0xB0;
    b0[3] = 60;
    // Bytes 20 to 23 hold the largest unmap count in big-endian order, so a 1 in byte 21 means
    // 65536 blocks.
    b0[21] = 0x01;  // 0x00010000
    l.vpd[0xB0] = b0;
}

TEST_F(ArrayTest, JwArraySerialAndThinProvisioning)
{
    make_jw(lun);
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(info.info_flags & INFO_JWARRAY);
    EXPECT_STREQ(info.array_name, "ARR001");
    EXPECT_TRUE(info.info_flags & INFO_THIN);
    EXPECT_EQ(info.blks_per_page, 2048u);
    EXPECT_EQ(info.max_unmap_blks, 0x10000u);
    EXPECT_STREQ(info.serial_number, "50014EE0ABCD1234");

    make_jw(fake.add_lun("/dev/sdc"));
    // Overrides the product set by make_jw(), so that this LUN must be recognised through the
    // other product name and still deliver the same array serial.
    fake.lun("/dev/sdc")->std_inquiry = std_inquiry("Halbrek", "JWR 2", "0100");
    // open() is tied to /dev/sdb, so the close, reset and naming steps are repeated by hand for
    // the second device.
    ZrClose_Device(&info);
    info_init(&info);
    strcpy(info.rawdevice, "/dev/sdc");
    ASSERT_EQ(ZrOpen_Device(&info, 0, nullptr, 0, 0), 0);
    EXPECT_STREQ(info.array_name, "ARR001");
}

TEST_F(ArrayTest, JwPartialAnswers)
{
    // Each change breaks one answer of a complete JW device. Thin provisioning needs the capacity
    // bit and both pages, 0xB0 long enough for bytes 20 to 23, while the array name needs only
    // page 0x83. Losing that page altogether costs both.
    const struct { const char *what; void (*change)(FakeLun &); bool array; bool thin; } cases[] = {
        {"not thin", [](FakeLun &l) { l.rc16_byte14 = 0x40; }, true, false},
        {"no block limits page", [](FakeLun &l) { l.vpd.erase(0xB0); }, true, false},
        {"short block limits page", [](FakeLun &l) { l.vpd[0xB0].resize(20); }, true, false},
        {"no provisioning page", [](FakeLun &l) { l.vpd.erase(0xB2); }, true, false},
        {"other vendor tag", [](FakeLun &l) {
             // The identifier is well formed apart from its tag, 0x12 in place of 0x11, so the tag
             // itself must be checked before the text is taken as the array serial.
             l.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, kNaaLun), jw_vendor_id(0x12, "ARR001")}));
         }, false, true},
        {"vendor id cut by the page length", [](FakeLun &l) {
             // The vendor identifier closes the page, so three bytes less leave the tag and
             // "ARR0". A partial serial must not be reported as an array name.
             l.vpd[0x83][3] -= 3;  // the serial's last bytes lie beyond the stated length
         }, false, true},
        {"vendor id cut by the transfer", [](FakeLun &l) { l.vpd[0x83].resize(l.vpd[0x83].size() - 4); },
         false, true},
        {"page 0x83 refused", [](FakeLun &l) { l.fail_vpd.insert(0x83); }, false, false},
    };
    for (auto &c : cases) {
        // make_jw() does not touch this set, so it is emptied here to keep a refused page from
        // carrying over to another case.
        lun.fail_vpd.clear();
        make_jw(lun);
        c.change(lun);
        ASSERT_EQ(open(), 0) << c.what;
        EXPECT_EQ((info.info_flags & INFO_JWARRAY) != 0, c.array) << c.what;
        EXPECT_EQ((info.info_flags & INFO_THIN) != 0, c.thin) << c.what;
        // When a device is not reported as thin, both values must be zero, even if one of the two
        // pages was readable.
        if (!c.thin) {
            EXPECT_EQ(info.blks_per_page, 0u) << c.what;
            EXPECT_EQ(info.max_unmap_blks, 0u) << c.what;
        }
    }
}

// --- The table and its file -------------------------------------------------

bool same_entry(const inquiry_match &a, const inquiry_match &b)
{
    // An empty second name has no offset worth comparing.
    return strcmp(a.name1, b.name1) == 0 && a.name1_offset == b.name1_offset &&
           strcmp(a.name2, b.name2) == 0 && (a.name2[0] == '\0' || a.name2_offset == b.name2_offset) &&
           a.raid_type == b.raid_type;
}

TEST_F(ArrayTest, DumpReparsesToTheSameTable)
{
    std::string text = captured_stdout([] { dump_inquiry_table(); });
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("# Raid inquiry string table\n", 0), 0u);
    EXPECT_NE(text.find("  \"DGC\"         \"\"                    Clariion\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"IBM\"         \"Universal Xport\"     LSI\n"), std::string::npos);
    EXPECT_NE(text.find("  \"Halbrek Quelvorn JW\"    \"\"                    JW\n"), std::string::npos);
    write_table(text);
    ASSERT_EQ(parse_inquiry_table_file((dir + "/raid-strings").c_str(), 0), 0);
    // The built-in table ends with an empty row that STATIC_INQ_COUNT includes. The dump leaves it
    // out, so 28 of the 29 rows come back.
    ASSERT_EQ(inq_name_count, STATIC_INQ_COUNT - 1);
    // The parsed rows live in a table of their own. Without this check, a parser that changed
    // nothing would pass the row comparison below.
    EXPECT_NE(inq_strings, static_inq_strings);
    for (int i = 0; i < STATIC_INQ_COUNT - 1; i++)
        EXPECT_TRUE(same_entry(inq_strings[i], static_inq_strings[i])) << i << " " << static_inq_strings[i].name1;
    EXPECT_NE(g_log.find("0:using " + dir + "/raid-strings for raid type information"), std::string::npos);
}

TEST_F(ArrayTest, TableFileReplacesTheBuiltInTableOnFirstUse)
{
    // Covers what the format allows: comments, blank lines, leading blanks or tabs, a family name
    // in any case, and words after it that are ignored.
    write_table("# local arrays\n\n  \"ACME\"  \"\"  clariion trailing words\n\t\"DGC\" \"NONE\" JBOD\n");
    // Arms the reading of the file. The first open() below takes it up and sets the flag back to
    // 0.
    test_for_raid_config = 1;
    lun.std_inquiry = std_inquiry("ACME", "Box", "1");
    lun.vpd[0xC0] = c0_page(1);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(test_for_raid_config, 0);
    ASSERT_EQ(inq_name_count, 2);
    EXPECT_TRUE(info.path_state & PATH_STANDBY);  // Clariion handling for ACME now

    lun.std_inquiry = std_inquiry("DGC", "RAID 5", "1");
    // A LUNZ page would make the path unusable under the built-in table. The file's "DGC" row asks
    // for product "NONE", so "RAID 5" matches no row and the page has no effect.
    lun.vpd[0xC0] = c0_page(0);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);  // DGC no longer handled

    // Read once per process: a changed file is not seen.
    write_table("\"DGC\" \"\" Clariion\n");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
}

TEST_F(ArrayTest, BrokenTableFileKeepsTheTableInUse)
{
    const struct { const char *text; int line; const char *error; } cases[] = {
        {"\"A\" \"\" JBOD\nACME \"x\" JBOD\n", 2, "Missing initial \""},
        {"\"ACME\n", 1, "No terminating \""},
        {"\"ACME\" JBOD\n", 1, "Missing \""},
        {"\"ACME\" \"x\n", 1, "No terminating \""},
        {"# c\n\n\"ACME\" \"\"\n", 3, "Missing raid id string"},
        {"\"ACME\" \"\"   \n", 1, "Missing raid id string"},
        {"\"ACME\" \"\" Foo\n", 1, "Unrecognized raid id string"},
    };
    for (auto &c : cases) {
        reset_inquiry_table();
        g_log.clear();
        write_table(c.text);
        const std::string path = dir + "/raid-strings";
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_inquiry_table_file(path.c_str(), 0), -1) << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        const std::string line = std::to_string(c.line);
        // The failure is reported twice in different forms: to the log at level 3 without the
        // path, and to stderr with the path and an extra blank line.
        EXPECT_EQ(g_log, "3:raid_string parse failed at line " + line + ": " + c.error + "\n") << c.text;
        EXPECT_EQ(err, "raid_string file " + path + " parse failed at line " + line + ": " + c.error + "\n\n");
        EXPECT_EQ(inq_strings, static_inq_strings) << c.text;
        // The full count, closing empty row included, belongs to the built-in table; a parsed
        // table counts only its real rows.
        EXPECT_EQ(inq_name_count, STATIC_INQ_COUNT) << c.text;
    }
    // Through identification: the Clariion handling still runs.
    write_table("\"ACME\" \"\"\n");
    expect_clariion_handling_runs();
}

TEST_F(ArrayTest, MissingTableFileKeepsTheBuiltInTable)
{
    std::string out = captured_stdout([&] {
        // The result 1 means that there is no file, which is no error, while -1 means a file that
        // cannot be used. The last argument turns on the notice checked below.
        EXPECT_EQ(parse_inquiry_table_file((dir + "/raid-strings").c_str(), 1), 1);
    });
    EXPECT_EQ(out, "Raid inquiry file " + dir + "/raid-strings not found,using default table\n\n");
    EXPECT_EQ(inq_strings, static_inq_strings);
}

// A table file that exists but cannot be used keeps the built-in table and is
// reported as what it is, never as missing; a FIFO does not hang the reader.
TEST_F(ArrayTest, UnusableTableFileKeepsTheBuiltInTable)
{
    const std::string path = dir + "/raid-strings";
    // `make` puts something unusable at the table file's path, and `says` is the reason expected
    // in both reports. The first two reasons are the system's own error texts.
    struct Case {
        const char *what;
        void (*make)(const std::string &path);
        const char *says;
    } cases[] = {
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "Is a directory"},
        {"a link loop",
         [](const std::string &p) {
             (void)symlink((p + ".2").c_str(), p.c_str());
             (void)symlink(p.c_str(), (p + ".2").c_str());
         },
         "Too many levels of symbolic links"},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        reset_inquiry_table();
        g_log.clear();
        c.make(path);
        testing::internal::CaptureStderr();
        // Run with the verbose argument, so that a wrong "not found" notice would appear in `out`.
        std::string out = captured_stdout([&] { EXPECT_EQ(parse_inquiry_table_file(path.c_str(), 1), -1) << c.what; });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(inq_strings, static_inq_strings) << c.what;
        EXPECT_EQ(inq_name_count, STATIC_INQ_COUNT) << c.what;
        EXPECT_EQ(out.find("not found"), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(err, "raid_string file " + path + " cannot be read: " + c.says + "\n\n") << c.what;
        EXPECT_EQ(g_log, "3:raid_string file " + path + " cannot be read: " + c.says + "\n") << c.what;
        // rmdir() takes away the directory, and the unlink() calls the FIFO or the two links.
        // Those that do not apply simply fail. The path must be free again before the next case
        // uses it.
        rmdir(path.c_str());
        unlink(path.c_str());
        unlink((path + ".2").c_str());
    }
    // A path through a plain file names no table file at all.
    write_table("\"ACME\" \"\" JBOD\n");
    // Here a component of the path is a file and not a directory. This counts as missing, with
    // result 1, and not as an unreadable table.
    EXPECT_EQ(parse_inquiry_table_file((path + "/raid-strings").c_str(), 0), 1);
    // Through identification, with a directory in the table file's place: the
    // Clariion handling still runs.
    unlink(path.c_str());
    mkdir(path.c_str(), 0755);
    expect_clariion_handling_runs();
    // TearDown() only unlinks this name, which does not remove a directory, so `dir` could not be
    // deleted if this one stayed.
    rmdir(path.c_str());
}

// A family the file format names but nothing handles is reported, and the
// path is left as identification found it.
TEST_F(ArrayTest, FamilyWithoutHandlingIsReported)
{
    // The name is accepted by the parser, so the row is loaded and matches. Only the step that
    // picks the handling finds nothing for it and prints the numeric type.
    write_table("\"ACME\" \"\" Xyratex\n");
    test_for_raid_config = 1;
    lun.std_inquiry = std_inquiry("ACME", "Box", "1");
    std::string out = captured_stdout([&] { ASSERT_EQ(open(), 0); });
    EXPECT_NE(out.find("/dev/sdb: Unknown 'raid_type' value 4\n"), std::string::npos) << out;
    EXPECT_EQ(info.why_unusable, UNUSABLE_USABLE);
    EXPECT_TRUE(info.path_state & PATH_AVAILABLE);
}

TEST(ArrayTable, BuiltInRows)
{
    // Pins the size of a table row at compile time, so a change to the structure's layout that
    // alters it stops the build.
    static_assert(sizeof(inquiry_match) == 32);
    EXPECT_EQ(STATIC_INQ_COUNT, 29);
    // Row 28 is the empty closing row. The loop covers the 28 rows before it, and the counts below
    // add up to them: 2 + 1 + 1 + 3 + 21.
    EXPECT_STREQ(static_inq_strings[28].name1, "");
    int jw = 0, seagate = 0, clariion = 0, lsi = 0, jbod = 0;
    for (int i = 0; i < 28; i++) {
        switch (static_inq_strings[i].raid_type) {
        case RAID_JW: jw++; break;
        case RAID_SEAGATE: seagate++; break;
        case RAID_CLARIION: clariion++; break;
        case RAID_LSI: lsi++; break;
        case RAID_JBOD: jbod++; break;
        }
    }
    EXPECT_EQ(jw, 2);
    EXPECT_EQ(seagate, 1);
    EXPECT_EQ(clariion, 1);
    EXPECT_EQ(jbod, 3);
    EXPECT_EQ(lsi, 21);
}

}  // namespace
