// SCSI pass-through, command wrappers, hex dump and path I/O against the fake target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <string>

#include "fsmlib/scsi.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/fake_target.h"

namespace {

// fake comes before lun because lun refers into it and members are initialised in order. The tests
// change lun between calls to shape the next reply, send commands through fd, and then read what
// the LUN recorded, such as cdbs, data_out and old_ioctl_calls.
struct ScsiTest : ::testing::Test {
    FakeTarget fake;
    FakeLun &lun = fake.add_lun("/dev/sdq");
    int fd = -1;
    void SetUp() override
    {
        lun.std_inquiry = std_inquiry("ACME", "Disk", "1.0");
        fd = dev_open("/dev/sdq", O_RDONLY);
        ASSERT_GE(fd, 0);
    }
};

// The top three bits of the opcode choose the length: 0x12 >> 5 is 0 and gives 6, 0x25 gives group
// 1 and 10, 0x9E group 4 and 16, 0xA0 group 5 and 12. Groups 6 and 7 are vendor specific in the
// standard, and 10 is what is expected for them here.
TEST(ScsiCommandSize, GroupCodeTable)
{
    const struct { uint8_t op; int len; } cases[] = {
        {0x12, 6}, {0x1A, 6}, {0x25, 10}, {0x42, 10}, {0x5A, 10}, {0x83, 16},
        {0x9E, 16}, {0xA0, 12}, {0xC0, 10}, {0xE0, 10},
    };
    for (auto &c : cases)
        EXPECT_EQ(scsi_command_size(c.op), c.len) << std::hex << (int)c.op;
}

TEST_F(ScsiTest, InquiryCdbAndReply)
{
    uint8_t buf[256];
    int got = 0;
    ASSERT_EQ(do_scsi_inquiry(fd, "x", buf, sizeof buf, 0, 0, 0, &got), 0);
    // got counts the bytes that arrived, not the 255 asked for or the 256 of room. The vendor
    // field at bytes 8 to 15 is padded with blanks.
    EXPECT_EQ(got, 96);
    EXPECT_EQ(std::string((char *)buf + 8, 8), "ACME    ");
    const Bytes &cdb = lun.cdbs.back();
    EXPECT_EQ(cdb[0], 0x12);
    EXPECT_EQ(cdb[1], 0);
    EXPECT_EQ(cdb[4], 0xFF);  // 255 whatever the buffer

    lun.vpd[0x80] = vpd_page(0x80, text_bytes("SER1"));
    ASSERT_EQ(do_scsi_inquiry(fd, "x", buf, 16, 0x80, 1, 0, &got), 0);
    // Four header bytes plus the four characters of the serial. In the CDB, byte 1 then carries
    // the EVPD bit and byte 2 the page code.
    EXPECT_EQ(got, 8);
    EXPECT_EQ(lun.cdbs.back()[1], 1);
    EXPECT_EQ(lun.cdbs.back()[2], 0x80);
}

TEST_F(ScsiTest, PassthruCapsAt255AndZeroesTheRest)
{
    lun.std_inquiry.assign(300, 0xAB);
    uint8_t buf[400];
    // The fill makes untouched bytes visible: everything from 255 to 399 has to be zeroed by the
    // call, not merely left alone.
    memset(buf, 0x55, sizeof buf);
    // Bytes 3 and 4 hold the allocation length, 0x012C = 300. The LUN has 300 bytes and the buffer
    // 400, so the 255 below comes from the pass-through itself.
    uint8_t cdb[6] = {0x12, 0, 0, 1, 0x2C, 0};  // asks for 300
    int got = 0;
    ASSERT_EQ(do_scsi_passthru(fd, buf, sizeof buf, cdb, 0, &got), 0);
    EXPECT_EQ(got, 255);
    EXPECT_EQ(buf[254], 0xAB);
    for (size_t i = 255; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << i;
}

TEST_F(ScsiTest, FallsBackToOlderIoctlWhenSgioReturnsNothing)
{
    lun.sgio_ignored = true;
    uint8_t buf[256];
    std::string out = captured_stdout([&] {
        // A failed ASSERT inside a lambda leaves only the lambda, so the checks after the capture
        // still run.
        ASSERT_EQ(do_scsi_inquiry(fd, "x", buf, sizeof buf, 0, 0, 4), 0);
    });
    EXPECT_EQ(lun.old_ioctl_calls, 1);
    EXPECT_EQ(std::string((char *)buf + 8, 4), "ACME");
    EXPECT_NE(out.find("Falling back to old-style ioctl interface.\n"), std::string::npos);
    EXPECT_NE(out.find("cmd = Inquiry (page 0x00 LUN), retval = 0"), std::string::npos);

    // The older ioctl's CHECK CONDITION fails the command.
    lun.fail_inquiry = true;
    EXPECT_EQ(do_scsi_inquiry(fd, "x", buf, sizeof buf, 0, 0, 0), -1);
    // sgio_ignored is still set, so this inquiry went the older way as well and the count rises
    // from 1 to 2.
    EXPECT_EQ(lun.old_ioctl_calls, 2);
}

// A refusal by the device is an answer, unlike a call that brings nothing back, so the older ioctl
// is not tried. In the trace retval is 0 because the ioctl itself worked; masked_status carries
// the failure.
TEST_F(ScsiTest, CheckConditionFailsWithoutFallback)
{
    uint8_t buf[256];
    std::string out = captured_stdout([&] {
        EXPECT_EQ(do_scsi_inquiry(fd, "x", buf, sizeof buf, 0x99, 1, 4), -1);
    });
    EXPECT_EQ(lun.old_ioctl_calls, 0);
    EXPECT_NE(out.find("Inquiry (page 0x99 VPD), retval = 0, masked_status 0x1, driver_status 0x8, sense data:\n"),
              std::string::npos) << out;
    // 0x70 marks fixed-format sense data, and the 05 in byte 2 is the sense key ILLEGAL REQUEST.
    EXPECT_NE(out.find("000000: 70 00 05 00"), std::string::npos) << out;
}

// The body counts up from 1, so a copy shifted by one byte shows at once: with a length of 6 the
// last byte, at offset 2 + 5 = 7, must be 6.
Bytes mode_reply_page(uint8_t code, size_t bodylen)
{
    Bytes body(bodylen);
    for (size_t i = 0; i < bodylen; i++)
        body[i] = (uint8_t)(i + 1);
    return mode_page(code, body);
}

TEST_F(ScsiTest, ModeSenseRetriesOnceAfterUnitAttention)
{
    lun.mode_pages[0x25] = mode_reply_page(0x25, 6);
    // The number of commands to be answered with a unit attention. With 1 the retry succeeds; with
    // 2, further down, the retry meets one as well and the caller gets SCSI_UNIT_ATTENTION.
    lun.unit_attentions = 1;
    uint8_t buf[256];
    int got = 0;
    std::string out = captured_stdout([&] {
        ASSERT_EQ(do_scsi_mode_sense(fd, "x", buf, sizeof buf, 0x25, 0, 4, &got), 0);
    });
    EXPECT_NE(out.find("SCSI mode sense succeeded on second try\n"), std::string::npos);
    // Two bytes of page header and six of body. The mode parameter header is stripped, so the page
    // starts at buf[0].
    EXPECT_EQ(got, 8);
    EXPECT_EQ(buf[0], 0x25);
    EXPECT_EQ(buf[1], 6);
    EXPECT_EQ(buf[7], 6);
    EXPECT_EQ(buf[8], 0);

    lun.unit_attentions = 2;
    EXPECT_EQ(do_scsi_mode_sense(fd, "x", buf, sizeof buf, 0x25, 0, 0), SCSI_UNIT_ATTENTION);
    EXPECT_EQ(lun.old_ioctl_calls, 0);
}

TEST_F(ScsiTest, ModeSenseUnusableReplies)
{
    uint8_t buf[256];
    // The reply starts with a 4-byte header, so 3 bytes are too few. An 8-byte descriptor and one
    // page byte leave a page without its length. The fourth page states 20 bytes but brings 2. In
    // the last row a buffer of 20 leaves 16 bytes for a page of 24.
    const struct { const char *what; int buflen; Bytes bd; Bytes page; const char *msg; } cases[] = {
        {"reply cut to 3 bytes", 3, {}, mode_reply_page(0x03, 22), "Mode Sense response has no header"},
        {"no page at all", 256, {}, {}, "Mode Sense response has no mode page data"},
        {"descriptor leaves one byte", 256, Bytes(8, 0), Bytes{0x03}, "Mode Sense response has no mode page data"},
        {"page longer than the data", 256, {}, Bytes{0x03, 20, 1, 2}, "Mode Sense response has no page-specific data"},
        {"page cut by the allocation", 20, {}, mode_reply_page(0x03, 22), "Mode Sense response has no page-specific data"},
    };
    for (auto &c : cases) {
        lun.mode_pages.clear();
        lun.block_descriptor = c.bd;
        // The page's first byte is its code and serves as the key. With no page the map stays
        // empty and the LUN has no mode page to send.
        if (!c.page.empty())
            lun.mode_pages[c.page[0]] = c.page;
        int32_t rc = 0;
        std::string out = captured_stdout([&] { rc = do_scsi_mode_sense(fd, "x", buf, c.buflen, 0x3F, 0, 4); });
        EXPECT_EQ(rc, 1) << c.what;
        EXPECT_NE(out.find(c.msg), std::string::npos) << c.what << "\n" << out;
    }
}

TEST_F(ScsiTest, ModeSenseAllPagesSkipsBlockDescriptors)
{
    lun.block_descriptor = Bytes(8, 0xEE);
    lun.mode_pages[0x03] = mode_reply_page(0x03, 22);
    lun.mode_pages[0x04] = mode_reply_page(0x04, 22);
    uint8_t buf[256];
    int got = 0;
    ASSERT_EQ(do_scsi_mode_sense(fd, "x", buf, sizeof buf, 0x3F, 0, 0, &got), 0);
    // Two pages of 2 + 22 bytes, the second starting at 24. The header and the eight 0xEE
    // descriptor bytes are gone.
    EXPECT_EQ(got, 48);
    EXPECT_EQ(buf[0], 0x03);
    EXPECT_EQ(buf[24], 0x04);
    EXPECT_EQ(buf[48], 0);
    EXPECT_EQ(lun.cdbs.back()[2], 0x3F);
    EXPECT_EQ(lun.cdbs.back()[4], 255);

    // A small caller buffer bounds the allocation length and the copy.
    uint8_t small[10];
    ASSERT_EQ(do_scsi_mode_sense(fd, "x", small, sizeof small, 0x3F, 0, 0), 1);  // 10 bytes cannot hold header + descriptor + page
    EXPECT_EQ(lun.cdbs.back()[4], 10);
}

TEST_F(ScsiTest, ReadCapacityStepsUpTo16)
{
    uint64_t last = 0;
    uint32_t bps = 0;
    lun.last_lba = 2047;
    lun.block_len = 4096;
    ASSERT_EQ(do_scsi_read_capacity(fd, "x", &last, &bps, 0), 0);
    EXPECT_EQ(last, 2047u);
    EXPECT_EQ(bps, 4096u);
    EXPECT_EQ(FakeTarget::count_op(lun, 0x9E), 0);

    // This address needs more than the 32 bits that READ CAPACITY (10) can return, so the 16-byte
    // command has to be sent too. With 2047 above, it was not.
    lun.last_lba = 0x123456789ull;
    lun.block_len = 512;
    ASSERT_EQ(do_scsi_read_capacity(fd, "x", &last, &bps, 0), 0);
    EXPECT_EQ(last, 0x123456789ull);
    EXPECT_EQ(bps, 512u);
    const Bytes &c16 = lun.cdbs.back();
    // Opcode 0x9E with service action 0x10 is READ CAPACITY (16); byte 13 is the low byte of its
    // allocation length.
    EXPECT_EQ(c16[0], 0x9E);
    EXPECT_EQ(c16[1], 0x10);
    EXPECT_EQ(c16[13], 32);

    lun.fail_read_capacity = true;
    last = 7;
    EXPECT_EQ(do_scsi_read_capacity(fd, "x", &last, &bps, 0), -1);
    EXPECT_EQ(last, 7u);  // outputs only on success
}

TEST_F(ScsiTest, LbpmeIsTheTopBitOnly)
{
    // The flag is bit 7 of byte 14: 0xC0 gives 1 because of 0x80, while 0x40 and 0x3F, with all
    // the other bits between them, give 0.
    const struct { uint8_t byte14; int32_t want; } cases[] = {
        {0x00, 0}, {0x80, 1}, {0xC0, 1}, {0x40, 0}, {0x3F, 0},
    };
    for (auto &c : cases) {
        lun.rc16_byte14 = c.byte14;
        int32_t flag = 0;
        ASSERT_EQ(do_scsi_get_lbpme(fd, "x", &flag, 0), 0);
        EXPECT_EQ(flag, c.want) << std::hex << (int)c.byte14;
    }
}

TEST_F(ScsiTest, GenericCommandAndXcopy)
{
    uint8_t rc16[16] = {0x9E, 0x10};
    rc16[13] = 32;
    lun.last_lba = 99;
    uint8_t buf[32];
    ASSERT_EQ(do_scsi_cmd(fd, rc16, SCSI_FROM_DEVICE, buf, sizeof buf, 0), 0);
    // The last address is a big-endian 8-byte field at the start of the reply, so a small value
    // such as 99 sits in byte 7.
    EXPECT_EQ(buf[7], 99);

    uint8_t bad[10] = {0x42};
    std::string out = captured_stdout([&] {
        EXPECT_EQ(do_scsi_cmd(fd, bad, SCSI_TO_DEVICE, buf, 24, 4), -1);
    });
    EXPECT_NE(out.find("do_scsi_cmd: scsi command:\n000000: 42 00"), std::string::npos) << out;
    EXPECT_NE(out.find("cmd = ?0x42, retval = 0, masked_status 0x1, driver_status 0x8, sense data:"),
              std::string::npos) << out;

    uint8_t xcdb[16] = {0x83};
    uint8_t params[40];
    for (int i = 0; i < 40; i++)
        params[i] = (uint8_t)i;
    ASSERT_EQ(do_scsi_xcopy(fd, xcdb, 16, params, sizeof params, 0), 0);
    // One entry only: the command refused above left no data-out record.
    ASSERT_EQ(lun.data_out.size(), 1u);
    EXPECT_EQ(lun.data_out[0], Bytes(params, params + 40));
}

TEST(HexDump, LayoutWithAndWithoutCharacters)
{
    uint8_t b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (uint8_t)(0x41 + i);
    // An unprintable byte, shown as a dot in the character column.
    b[3] = 0x01;
    std::string out = captured_stdout([&] { HexDump("hdr\n", b, 20, 1); });
    // The second line begins at byte 16 and is labelled 000020, so offsets are printed in octal. A
    // short line gets three blanks for each of its 12 missing bytes, then four before the
    // characters.
    const std::string want = std::string("hdr\n") +
                             "000000: 41 42 43 01 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50     ABC.EFGHIJKLMNOP\n" +
                             "000020: 51 52 53 54 " + std::string(12 * 3 + 4, ' ') + "QRST\n" + "\n";
    EXPECT_EQ(out, want);
    out = captured_stdout([&] { HexDump("h:", b, 2, 0); });
    EXPECT_EQ(out, "h:000000: 41 42 \n\n");
    out = captured_stdout([&] { HexDump("empty", b, 0, 1); });
    EXPECT_EQ(out, "empty\n");
}

// The LUN holds 8192 bytes, which is 16 blocks of 512, so block 16 is the first one past the end.
// SetUp does not open the path: the reads and writes do so when they need it.
struct DeviceIoTest : ::testing::Test {
    FakeTarget fake;
    FakeLun &lun = fake.add_lun("/dev/sdr");
    info_s info;
    void SetUp() override
    {
        info_init(&info);
        strcpy(info.rawdevice, "/dev/sdr");
        lun.data.assign(8192, 0);
    }
};

TEST_F(DeviceIoTest, ReopenSwitchesModeAndFlushes)
{
    ASSERT_EQ(ZrOpen_Device_core(&info, 0, 0, 0), 0);
    EXPECT_EQ(info.fd, info.fd_cntl);
    EXPECT_EQ(info.open_mode, 0);
    ASSERT_EQ(ZrOpen_Device_core(&info, 0, 0, 0), 0);  // same mode: nothing happens
    EXPECT_EQ(lun.flushes, 0);

    uint8_t blk[512];
    memset(blk, 0x5A, sizeof blk);
    char err[256] = "";
    ASSERT_EQ(ZrWriteDevice(&info, blk, 512, 1024, 0, err, sizeof err), 0);
    // The path was open for reading, so the write closed it, with one flush, and opened it again
    // for writing. One descriptor is still open, not two.
    EXPECT_EQ(info.open_mode, 1);
    EXPECT_EQ(lun.flushes, 1);
    EXPECT_EQ(lun.data[1024], 0x5A);
    EXPECT_EQ(fake.open_fds(), 1);

    uint8_t back[512] = {};
    ASSERT_EQ(ZrReadDevice(&info, back, 512, 1024, 0, err, sizeof err), 0);
    EXPECT_EQ(memcmp(back, blk, 512), 0);
    // Reading after the write switches the mode back, which costs the second flush; the final
    // close adds the third.
    EXPECT_EQ(lun.flushes, 2);

    info.geom.bps = 512;
    // Block 2 of 512 bytes starts at offset 1024, where the write went.
    ASSERT_EQ(read_block_n(&info, 2, back, 512, "block", 0), 0);
    EXPECT_EQ(back[0], 0x5A);
    EXPECT_EQ(read_block_n(&info, 16, back, 512, "past end", 0), -1);

    ZrClose_Device(&info);
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(info.fd_cntl, -1);
    EXPECT_EQ(lun.flushes, 3);
    EXPECT_EQ(fake.open_fds(), 0);
}

TEST_F(DeviceIoTest, RamDiskIsNeverFlushed)
{
    // The write, the switch to reading and the close below would bring two flushes without this
    // flag, going by the counts in the test above.
    info.info_flags = INFO_RAMDISK;
    uint8_t blk[512] = {};
    ASSERT_EQ(ZrWriteDevice(&info, blk, 512, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(ZrReadDevice(&info, blk, 512, 0, 0, nullptr, 0), 0);
    ZrClose_Device(&info);
    EXPECT_EQ(lun.flushes, 0);
}

TEST_F(DeviceIoTest, FailuresGoToTheReasonBuffer)
{
    uint8_t blk[512] = {};
    char err[256];
    // The device moves 100 of the 512 bytes asked for; a partial transfer is a failure, not a
    // shorter success.
    lun.short_io = 100;
    ASSERT_EQ(ZrWriteDevice(&info, blk, 512, 0, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "Cannot write to device \"/dev/sdr\" - short write.\n");
    ASSERT_EQ(ZrReadDevice(&info, blk, 512, 0, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "Cannot read to device \"/dev/sdr\" - short read.\n");
    EXPECT_NE(info.fd, -1);  // the path stays open

    // A small reason buffer is filled and terminated, never overrun.
    char tiny[12];
    memset(tiny, 'x', sizeof tiny);
    // A size of 8 leaves room for seven characters and the terminator, although the array has 12,
    // so tiny[8] shows whether the size is respected.
    ASSERT_EQ(ZrReadDevice(&info, blk, 512, 0, 0, tiny, 8), -1);
    EXPECT_STREQ(tiny, "Cannot ");
    EXPECT_EQ(tiny[8], 'x');

    info_s missing;
    info_init(&missing);
    strcpy(missing.rawdevice, "/dev/nothere");
    ASSERT_EQ(ZrReadDevice(&missing, blk, 512, 0, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "Cannot open device \"/dev/nothere\" for reading - No such file or directory.");
    ZrClose_Device(&info);
}

}  // namespace
