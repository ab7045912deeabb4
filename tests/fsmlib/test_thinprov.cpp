// Thin provisioning and the copy offload against the fake target: the
// records at the standard's offsets, the commands' bytes, a walk of the
// mapping status around a released range, and EXTENDED COPY moving blocks
// between two LUNs of one array.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "fsmlib/arraytab.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "fsmlib/thinprov.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/fake_target.h"

namespace {

// Big-endian reference reads, written here so the records are not checked
// with their own codec.
uint64_t be(const uint8_t *p, int n)
{
    // Takes the most significant byte first: {0x00, 0x18} gives 0 and then 0 << 8 | 0x18 = 24. At
    // most eight bytes fit the result.
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

TEST(ThinRecords, FieldsSitAtTheStandardsOffsets)
{
    scsi_lb_provision p = {0x00, 0xB2, 4, 11, LBP_LBPU | LBP_LBPRZ, LBP_TYPE_THIN, 0};
    uint8_t b2[SCSI_LB_PROVISION_SIZE];
    scsi_lb_provision_encode(&p, b2);
    // The page length 4 takes bytes 2 and 3 and the threshold exponent 11 byte 4. The two flags
    // join to 0x84, bit 7 for LBPU and bit 2 for LBPRZ.
    EXPECT_EQ(Bytes(b2, b2 + 8), (Bytes{0x00, 0xB2, 0x00, 0x04, 11, 0x84, 0x02, 0x00}));

    // The fields differ from one another so that two exchanged ones cannot pass, and values such
    // as 0x0102 also show the byte order.
    scsi_blk_limits l = {};
    l.bl_page = 0xB0;
    l.bl_pagelen = 0x3C;
    l.bl_opt_xfer_grn = 0x0102;
    l.bl_max_xfer_len = 0x11111111;
    l.bl_opt_xfer_len = 0x22222222;
    l.bl_max_pref_len = 0x33333333;
    l.bl_max_unmap_lba = 0x00010000;
    l.bl_max_unmap_desc = 0x44444444;
    l.bl_opt_unmap_gran = 0x800;
    l.bl_unmap_gran_align = 0x80000001;
    uint8_t b0[SCSI_BLK_LIMITS_SIZE];
    scsi_blk_limits_encode(&l, b0);
    const struct {
        int off, len;
        uint64_t want;
    } at[] = {{1, 1, 0xB0}, {2, 2, 0x3C}, {4, 2, 0}, {6, 2, 0x0102}, {8, 4, 0x11111111}, {12, 4, 0x22222222},
              {16, 4, 0x33333333}, {20, 4, 0x10000}, {24, 4, 0x44444444}, {28, 4, 0x800}, {32, 4, 0x80000001}};
    for (auto &f : at)
        EXPECT_EQ(be(b0 + f.off, f.len), f.want) << "block limits byte " << f.off;

    scsi_capacity_16 c = {};
    c.sc_capacity = 0x123456789ull;
    c.sc_lbasize = 4096;
    c.sc_byte14 = 0x80;
    uint8_t rc[SCSI_CAPACITY_16_SIZE];
    scsi_capacity_16_encode(&c, rc);
    EXPECT_EQ(be(rc, 8), 0x123456789ull);
    EXPECT_EQ(be(rc + 8, 4), 4096u);
    EXPECT_EQ(rc[14], 0x80);

    // A short reply reads as zeros past what arrived.
    scsi_blk_limits back;
    // 24 bytes end just after bl_max_unmap_lba, at offset 20. The descriptor count at 24 and the
    // granularity at 28 were not received, although b0 holds values for them.
    scsi_blk_limits_decode(b0, 24, &back);
    EXPECT_EQ(back.bl_max_unmap_lba, 0x10000u);
    EXPECT_EQ(back.bl_max_unmap_desc, 0u);
    EXPECT_EQ(back.bl_opt_unmap_gran, 0u);

    uint8_t um[SCSI_UNMAP_LIST_SIZE];
    scsi_unmap_list_encode(0x0102030405060708ull, 0x0A0B0C0D, um);
    // The first length, 22, counts what follows itself in the 24 bytes; the second, 16, is the
    // single descriptor. Four reserved bytes come before the descriptor and four end it.
    EXPECT_EQ(Bytes(um, um + 24), (Bytes{0, 22, 0, 16, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xA, 0xB, 0xC, 0xD, 0, 0, 0, 0}));
}

TEST(ThinRecords, LbaStatusDescriptorsStayWithinTheReply)
{
    const lba_status_desc d[3] = {{0, 100, LBA_STATUS_MAPPED}, {100, 50, LBA_STATUS_DEALLOCATED}, {150, 9, LBA_STATUS_ANCHORED}};
    uint8_t buf[8 + 3 * 16];
    ASSERT_EQ(lba_status_encode(d, 3, buf, sizeof buf), sizeof buf);
    // The stated length starts counting after its own four bytes: 4 reserved and 3 * 16 for the
    // descriptors, 52 in a buffer of 56.
    EXPECT_EQ(be(buf, 4), 4u + 48u);
    // The second descriptor starts at 8 + 16 = 24, with the address first, the block count 8 bytes
    // in and the status 12 bytes in.
    EXPECT_EQ(be(buf + 8 + 16, 8), 100u);
    EXPECT_EQ(be(buf + 8 + 16 + 8, 4), 50u);
    EXPECT_EQ(buf[8 + 16 + 12], 1);
    // With one byte too few the encoder reports 0 and does not settle for two descriptors.
    EXPECT_EQ(lba_status_encode(d, 3, buf, sizeof buf - 1), 0u);

    // The count is the smaller of what the header states and what arrived. Cut at 45 bytes, (45 -
    // 8) / 16 gives 2. Stated as 52 - 16 = 36, (36 - 4) / 16 gives 2 again. Stated as 116 there
    // would be room for 7, but 56 bytes hold 3.
    const struct {
        const char *what;
        size_t len;
        uint32_t stated_extra;  // added to the stated length
        uint32_t want;
    } cases[] = {
        {"whole", sizeof buf, 0, 3},
        {"cut by the transfer", 8 + 2 * 16 + 5, 0, 2},
        {"stated shorter", sizeof buf, (uint32_t)-16, 2},
        {"stated longer than sent", sizeof buf, 64, 3},
        {"header only", 8, 0, 0},
        {"less than a header", 7, 0, 0},
    };
    for (auto &c : cases) {
        uint8_t copy[sizeof buf];
        memcpy(copy, buf, sizeof buf);
        // Unsigned arithmetic wraps, so adding (uint32_t)-16 to 52 yields 36.
        uint32_t stated = (uint32_t)be(copy, 4) + c.stated_extra;
        copy[0] = (uint8_t)(stated >> 24), copy[1] = (uint8_t)(stated >> 16), copy[2] = (uint8_t)(stated >> 8),
        copy[3] = (uint8_t)stated;
        EXPECT_EQ(lba_status_count(copy, c.len), c.want) << c.what;
        lba_status_desc x;
        // Indexes run from 0 to the count less one; the count itself has to be refused, also when
        // it is 0.
        EXPECT_EQ(lba_status_decode(copy, c.len, c.want, &x), -1) << c.what;
        if (c.want > 0) {
            ASSERT_EQ(lba_status_decode(copy, c.len, c.want - 1, &x), 0) << c.what;
            EXPECT_EQ(x.lsd_lba, d[c.want - 1].lsd_lba) << c.what;
            EXPECT_EQ(x.lsd_status, d[c.want - 1].lsd_status) << c.what;
        }
    }
}

// A thin LUN of our own array line, open as the map tool opens it.
struct ThinTest : ::testing::Test {
    FakeTarget fake;
    info_s info;

    // Starts from a plain disk and overrides what makes it a thin LUN. The array name travels in a
    // vendor descriptor next to the NAA identifier, so two LUNs made with the same name belong to
    // one array, which the copy tests depend on.
    static void make_thin(FakeLun &l, const char *array, const Bytes &naa)
    {
        make_plain_disk(l);
        l.std_inquiry = std_inquiry("Halbrek", "Quelvorn JW", "0100");
        Bytes vendor{0x11};
        vendor.insert(vendor.end(), array, array + strlen(array));
        vendor.push_back(0);
        l.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, naa), id_descriptor(2, 0, 0, vendor)}));
        l.vpd[0x00] = vpd_page(0x00, {0x00, 0x83, 0xB0, 0xB2});
        // 11 is the threshold exponent, giving pages of 2^11 = 2048 blocks, and 0x10000 the most
        // blocks one unmap may take. The provisioning test expects both in info_s after the open.
        make_thin_pages(l, 11, 0x10000, LBP_LBPU, LBP_TYPE_THIN);
        l.rc16_byte14 = 0x80;
        // The LUN reports its last address, not its size: 1000000 blocks end at 999999.
        l.last_lba = 1000000 - 1;
        l.xcopy_id = naa;
        // Copy descriptors hold an identifier of fixed width, so a shorter one such as kNaaLun is
        // filled up with zeros.
        l.xcopy_id.resize(QVXCP_ID_LEN, 0);
    }
    int open(info_s *d, const char *path)
    {
        info_init(d);
        snprintf(d->rawdevice, sizeof d->rawdevice, "%s", path);
        return ZrOpen_Device(d, 0, nullptr, 0, 1);
    }
    void SetUp() override
    {
        // The inquiry table and the RAID switch belong to the whole process, so they are reset
        // before the open instead of relying on what an earlier test left.
        reset_inquiry_table();
        test_for_raid_config = 0;
        make_thin(fake.add_lun("/dev/sdb", makedev(8, 16)), "ARR001", kNaaLun);
        ASSERT_EQ(open(&info, "/dev/sdb"), 0);
        snprintf(info.blkdevice, sizeof info.blkdevice, "/dev/sdb");
    }
    void TearDown() override { ZrClose_Device(&info); }
    FakeLun &lun() { return *fake.lun("/dev/sdb"); }
};

TEST_F(ThinTest, ProvisioningLimitsAndCapacity)
{
    EXPECT_TRUE(info.info_flags & INFO_THIN);
    EXPECT_EQ(info.blks_per_page, 2048u);  // threshold exponent 11
    EXPECT_EQ(info.max_unmap_blks, 0x10000u);

    uint8_t buf[300];
    // The fill shows that the call clears the buffer past the reply, up to the full 300 bytes.
    memset(buf, 0xEE, sizeof buf);
    int got = 0;
    ASSERT_EQ(disk_get_lb_provision(&info, buf, sizeof buf, 0, &got), 0);
    EXPECT_EQ(got, SCSI_LB_PROVISION_SIZE);
    for (size_t i = SCSI_LB_PROVISION_SIZE; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << "byte " << i << " not cleared";
    scsi_lb_provision p;
    scsi_lb_provision_decode(buf, (size_t)got, &p);
    EXPECT_EQ(p.lbp_page, 0xB2);
    // The provisioning type takes only the low three bits of its byte.
    EXPECT_EQ(p.lbp_type & 7, LBP_TYPE_THIN);
    EXPECT_TRUE(p.lbp_bits & LBP_LBPU);

    ASSERT_EQ(disk_get_block_limits(&info, buf, sizeof buf, 0), 0);
    scsi_blk_limits l;
    scsi_blk_limits_decode(buf, SCSI_BLK_LIMITS_SIZE, &l);
    EXPECT_EQ(l.bl_max_unmap_lba, 0x10000u);
    EXPECT_EQ(l.bl_opt_unmap_gran, 2048u);

    // READ CAPACITY (16) asks for exactly the caller's room.
    const struct {
        uint8_t byte14;
        int room;
    } caps[] = {{0x80, 32}, {0x00, 32}, {0x80, 16}};
    for (auto &c : caps) {
        lun().rc16_byte14 = c.byte14;
        uint8_t rc[32] = {};
        ASSERT_EQ(disk_read_capacity(&info, rc, c.room, 0), 0);
        const Bytes &cdb = lun().cdbs.back();
        EXPECT_EQ(cdb[0], 0x9E);
        EXPECT_EQ(cdb[1], 0x10);
        // Bytes 10 to 13 of the CDB are the allocation length. It follows the room given, 16 or
        // 32, and is not a fixed size.
        EXPECT_EQ(be(&cdb[10], 4), (uint64_t)c.room);
        scsi_capacity_16 cap;
        scsi_capacity_16_decode(rc, (size_t)c.room, &cap);
        EXPECT_EQ(cap.sc_capacity, 999999u);
        EXPECT_EQ(cap.sc_lbasize, 512u);
        EXPECT_EQ(cap.sc_byte14, c.room > 14 ? c.byte14 : 0);
    }
}

TEST_F(ThinTest, FailuresAreReportedOnceWithTheDevice)
{
    // The block limits row cuts the page at 20 bytes, exactly where the unmap count starts. The
    // last row asks from address 1000000, one past the end. Each call runs twice: verbose prints
    // the one message, quiet prints nothing, and both fail.
    const struct {
        const char *what;
        void (*arm)(FakeLun &);
        int32_t (*call)(info_s *, int verbose);
        const char *message;
    } cases[] = {
        {"provisioning page refused", [](FakeLun &l) { l.fail_vpd.insert(0xB2); },
         [](info_s *i, int v) { uint8_t b[64]; return disk_get_lb_provision(i, b, sizeof b, v); },
         "disk_get_lb_provision: /dev/sdb: scsi error on get lb provision command\n"},
        {"provisioning page too short", [](FakeLun &l) { l.vpd[0xB2] = Bytes{0, 0xB2, 0, 0}; },
         [](info_s *i, int v) { uint8_t b[64]; return disk_get_lb_provision(i, b, sizeof b, v); },
         "disk_get_lb_provision: /dev/sdb: scsi error on get lb provision command\n"},
        {"block limits cut before the unmap count", [](FakeLun &l) { l.vpd[0xB0].resize(20); },
         [](info_s *i, int v) { uint8_t b[64]; return disk_get_block_limits(i, b, sizeof b, v); },
         "disk_get_block_limits: /dev/sdb: scsi error on get block limits command\n"},
        {"capacity refused", [](FakeLun &l) { l.fail_read_capacity = true; },
         [](info_s *i, int v) { uint8_t b[32]; return disk_read_capacity(i, b, sizeof b, v); },
         "disk_read_capacity: /dev/sdb: scsi error on read capacity\n"},
        {"status beyond the end", [](FakeLun &) {},
         [](info_s *i, int v) { uint8_t b[64]; return disk_get_lba_status(i, 1000000, b, sizeof b, v); },
         "scsi_get_lba_status: /dev/sdb: scsi error on get_lba_status cmd\n"},
    };
    for (auto &c : cases) {
        // arm may damage pages or set failure switches. Keeping the whole LUN and assigning it
        // back at the end undoes that for the next row.
        FakeLun saved = lun();
        c.arm(lun());
        int32_t rc = 0;
        std::string out = captured_stdout([&] { rc = c.call(&info, 1); });
        EXPECT_NE(rc, 0) << c.what;
        EXPECT_EQ(out, c.message) << c.what;
        out = captured_stdout([&] { rc = c.call(&info, 0); });
        EXPECT_NE(rc, 0) << c.what;
        EXPECT_EQ(out, "") << c.what;
        lun() = saved;
    }
    // A missing buffer fails before anything is sent.
    size_t before = lun().cdbs.size();
    EXPECT_EQ(disk_get_lba_status(&info, 0, nullptr, 64, 0), -1);
    EXPECT_EQ(disk_read_capacity(&info, nullptr, 32, 0), -1);
    EXPECT_EQ(lun().cdbs.size(), before);
}

// Walks the mapping status of the whole LUN as the map tool does: from the
// end of the last descriptor, again and again.
std::vector<lba_status_desc> walk(info_s *info, uint64_t blocks, int room)
{
    std::vector<lba_status_desc> all;
    uint64_t at = 0;
    std::vector<uint8_t> buf((size_t)room);
    // Ends at the last block, on a refused request or on a reply without descriptors. The last two
    // keep it from asking for the same address for ever.
    while (at < blocks) {
        if (disk_get_lba_status(info, at, buf.data(), room, 0) != 0)
            break;
        // The length passed is the whole buffer, so the length stated in the reply's header
        // decides how many descriptors count.
        uint32_t n = lba_status_count(buf.data(), buf.size());
        if (n == 0)
            break;
        for (uint32_t i = 0; i < n; i++) {
            lba_status_desc d;
            if (lba_status_decode(buf.data(), buf.size(), i, &d) != 0)
                break;
            all.push_back(d);
            // The next request starts where this descriptor ends, so the walk covers the LUN
            // without gaps however few descriptors a reply brings.
            at = d.lsd_lba + d.lsd_nblocks;
        }
    }
    return all;
}

TEST_F(ThinTest, ReleasedRangesShowAsDeallocated)
{
    lun().mapped = {{0, 4096}, {8192, 8192}, {500000, 100}};
    lun().lba_status_max = 2;  // forces several requests
    // Releases 10000 to 12047, inside the mapped range 8192 to 16383. What stays mapped is 1808
    // blocks from 8192 and 4336 from 12048.
    ASSERT_EQ(disk_unmap(&info, 10000, 2048, 0), 0);
    ASSERT_EQ(lun().unmaps.size(), 1u);
    EXPECT_EQ(lun().unmaps[0], (std::pair<uint64_t, uint32_t>(10000, 2048)));
    const Bytes &cdb = lun().cdbs.back();
    EXPECT_EQ(cdb[0], 0x42);
    // The parameter list length: an 8-byte header and one 16-byte descriptor.
    EXPECT_EQ(be(&cdb[7], 2), 24u);

    // Room for the header and one descriptor per request, then for many.
    for (int room : {8 + 16, 8 + 16 * 8}) {
        std::vector<lba_status_desc> got = walk(&info, 1000000, room);
        // Every range begins where the one before it ends, and the last, 500100 + 499900, reaches
        // 1000000. Both rooms must give the same list: 24 bytes hold one descriptor per request,
        // and 136 would hold eight, but the LUN sends two at most.
        const struct {
            uint64_t lba;
            uint32_t n;
            uint8_t st;
        } want[] = {{0, 4096, 0},       {4096, 4096, 1},       {8192, 1808, 0},     {10000, 2048, 1},
                    {12048, 4336, 0},   {16384, 483616, 1},    {500000, 100, 0},    {500100, 499900, 1}};
        ASSERT_EQ(got.size(), std::size(want)) << "room " << room;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].lsd_lba, want[i].lba) << i;
            EXPECT_EQ(got[i].lsd_nblocks, want[i].n) << i;
            EXPECT_EQ(got[i].lsd_status, want[i].st) << i;
        }
        const Bytes &last = lun().cdbs.back();
        // Service action 0x12 of opcode 0x9E is GET LBA STATUS.
        EXPECT_EQ(last[1], 0x12);
        EXPECT_EQ(be(&last[10], 4), (uint64_t)room);
    }
}

// Adds a second LUN of the same array as copy destination. Its identifier fills all 16 bytes,
// while the source's has 8, so the copy list is checked with and without zero filling.
struct XcopyTest : ThinTest {
    info_s dst;
    const Bytes naa2 = {0x60, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    void SetUp() override
    {
        ThinTest::SetUp();
        make_thin(fake.add_lun("/dev/sdc", makedev(8, 32)), "ARR001", naa2);
        ASSERT_EQ(open(&dst, "/dev/sdc"), 0);
        snprintf(dst.blkdevice, sizeof dst.blkdevice, "/dev/sdc");
        Bytes &data = lun().data;
        // 64 blocks of source data, enough for the 16 blocks that the copy test reads from block
        // 8.
        data.resize(64 * 512);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 13 + 7);
    }
    void TearDown() override
    {
        ZrClose_Device(&dst);
        ThinTest::TearDown();
    }
};

TEST_F(XcopyTest, CopiesBlocksWithTheListOfTheStandard)
{
    ASSERT_STREQ(info.serial_number, "50014EE0ABCD1234");
    ASSERT_STREQ(dst.serial_number, "600A0B0C0D0E0F101112131415161718");
    // Copies 16 blocks, from block 8 of the source to block 100 of the destination.
    ASSERT_EQ(ZrXcopy(&info, &dst, 8, 100, 16, 0), 0);
    FakeLun &to = *fake.lun("/dev/sdc");
    // Makes sure the destination reaches block 116 before the iterators below go that far.
    ASSERT_GE(to.data.size(), (size_t)116 * 512);
    EXPECT_EQ(Bytes(to.data.begin() + 100 * 512, to.data.begin() + 116 * 512),
              Bytes(lun().data.begin() + 8 * 512, lun().data.begin() + 24 * 512));

    // Sent on the source's handle: the CDB and the 108-byte list.
    const Bytes &cdb = lun().cdbs.back();
    EXPECT_EQ(cdb, (Bytes{0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 108, 0, 0}));
    ASSERT_EQ(lun().data_out.size(), 1u);
    const Bytes &p = lun().data_out[0];
    // A 16-byte header, two target descriptors of 32 bytes and one segment descriptor of 28. The
    // header states the last two parts as 64 and 28.
    ASSERT_EQ(p.size(), 108u);
    EXPECT_EQ(p[1], 0x11);
    EXPECT_EQ(be(&p[2], 2), 64u);
    EXPECT_EQ(be(&p[4], 4), 0u);
    EXPECT_EQ(be(&p[8], 4), 28u);
    EXPECT_EQ(be(&p[12], 4), 0u);
    // A target descriptor of the identification type, 0xE4, followed by the identifier's header:
    // binary code set, NAA type, 16 bytes long.
    const Bytes head = {0xE4, 0, 0, 0, 1, 3, 0, 16};
    EXPECT_EQ(Bytes(&p[16], &p[24]), head);
    Bytes id0 = kNaaLun;
    id0.resize(16, 0);  // the serial's 16 digits, then zeros
    EXPECT_EQ(Bytes(&p[24], &p[40]), id0);
    EXPECT_EQ(Bytes(&p[40], &p[45]), Bytes(5, 0));
    // The block length is a 3-byte field at offset 29 of the target descriptor: 16 + 29 = 45.
    EXPECT_EQ(be(&p[45], 3), 512u);
    EXPECT_EQ(Bytes(&p[48], &p[56]), head);
    EXPECT_EQ(Bytes(&p[56], &p[72]), naa2);
    // The segment starts after both targets, at 16 + 2 * 32 = 80. Type 0x02 copies block to block,
    // 24 is the length after the first four bytes, 0 and 1 index the source and destination
    // targets, and 16 is the block count.
    EXPECT_EQ(Bytes(&p[80], &p[92]), (Bytes{0x02, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 16}));
    EXPECT_EQ(be(&p[92], 8), 8u);
    EXPECT_EQ(be(&p[100], 8), 100u);

    // The helpers write the same bytes.
    uint8_t desc[32];
    memset(desc, 0xAA, sizeof desc);
    qvxcp_set_target_desc(desc, dst.serial_number);
    EXPECT_EQ(Bytes(desc, desc + 24), Bytes(&p[48], &p[72]));
    EXPECT_EQ(desc[24], 0xAA);  // bytes past 23 are the caller's
    uint8_t blk[8];
    qvxcp_set_blkno(blk, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(blk, blk + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(XcopyTest, RefusedPairsSendNothing)
{
    const struct {
        const char *what;
        void (*arm)(info_s *src, info_s *dst);
        int err;
        const char *message;
    } cases[] = {
        {"source off the line", [](info_s *s, info_s *) { s->info_flags &= ~INFO_JWARRAY; }, ENODEV,
         "ZrXcopy: Source device /dev/sdb is not xcopy capable\n"},
        {"destination off the line", [](info_s *, info_s *d) { d->info_flags &= ~INFO_JWARRAY; }, ENODEV,
         "ZrXcopy: Destination device /dev/sdc is not xcopy capable\n"},
        {"another array", [](info_s *, info_s *d) { snprintf(d->array_name, sizeof d->array_name, "ARR002"); }, ENXIO,
         "ZrXcopy: Source and destination devices are noton the same array\n"},
    };
    for (auto &c : cases) {
        // arm changes copies, so the fixture's records stay good for the next row. The copies
        // share the originals' descriptors and must not be closed; TearDown closes the originals.
        info_s s = info, d = dst;
        c.arm(&s, &d);
        size_t before = lun().cdbs.size();
        int rc = 0;
        // Cleared so that a value left by an earlier call cannot pass for the expected one.
        errno = 0;
        std::string out = captured_stdout([&] { rc = ZrXcopy(&s, &d, 0, 0, 1, 1); });
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(out, c.message) << c.what;
        EXPECT_EQ(lun().cdbs.size(), before) << c.what;
    }
}

TEST_F(XcopyTest, UnknownIdentifiersFailAndListIdsWrap)
{
    // Digits that are not hexadecimal count as 0: the array finds no such LUN.
    info_s odd = dst;
    // Replaces the last two digits, 18, by zz: byte 15 of the identifier becomes 0x00, while byte
    // 14 keeps its 0x17.
    snprintf(odd.serial_number, sizeof odd.serial_number, "600A0B0C0D0E0F1011121314151617zz");
    errno = 0;
    EXPECT_EQ(ZrXcopy(&info, &odd, 0, 0, 1, 0), -1);
    // Here the command was sent and refused by the array, hence EIO; the pairs refused beforehand
    // give ENODEV or ENXIO and send nothing.
    EXPECT_EQ(errno, EIO);
    qvxcp_params sent;
    ASSERT_EQ(qvxcp_params_decode(lun().data_out.back().data(), lun().data_out.back().size(), &sent), 0);
    EXPECT_EQ(sent.xp_td[1].td_id[15], 0x00);
    EXPECT_EQ(sent.xp_td[1].td_id[14], 0x17);

    // Successive copies carry successive list identifiers, 0 following 255.
    std::vector<int> ids;
    // One more than the 256 possible values, so the run contains the step from 255 to 0 wherever
    // the numbering happens to start.
    for (int i = 0; i < 257; i++) {
        ASSERT_EQ(ZrXcopy(&info, &dst, 0, 1, 1, 0), 0);
        // The first byte of the parameter list is the list identifier.
        ids.push_back(lun().data_out.back()[0]);
    }
    std::set<int> seen(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), 256u);
    for (size_t i = 1; i < ids.size(); i++)
        ASSERT_EQ(ids[i], (ids[i - 1] + 1) & 0xFF) << i;
}

}  // namespace
