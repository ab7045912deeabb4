// The on-disk label formats: golden bytes of the record, the VTOC header and
// the GPT form, the word sum, GUIDs, and what the reader accepts.
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/label_fixture.h"

using namespace labeltest;

namespace {

// Expected volume headers, computed outside this library from the layout
// (new form, then old form): bps 512, geometry 1000/64/32, 2048000 blocks,
// data size 2045952, queue depth 16 (new form) and 0 (old form).
const char kVtocNew[] =
    "05eaf00d00000000000000000000000089228f3a89228f3a0000000100000000000010000000000002000000000000400000"
    "000000000000000000000000000000000000000000005a5246534c41424c0000000200000208000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000001000000000000000000080000000000000000"
    "0005000100000000000000000000000000000000000000000000000000000000000000000000600ddeeeffffffff00000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000001f380000000800000000030000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000008000000000000000000000003ea000000000000000003e800020040002000000000000000000000"
    "0000000000000000000000000000001f40000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000dabeeb93";
// Each full row holds 50 bytes, so ten rows and the 12-byte last one make the 512 that
// VtocForm.GoldenHeadersAndTheirThreeChecks asserts. To find a mismatch, divide the reported
// offset by 50: offset 508 lies in the last row, 8 bytes in.
const char kVtocOld[] =
    "0be5a94100000000000000000000000088299c1888299c180000000100000000000000000000000002000000000000000000"
    "000000000000000000000000000000000000000000005a5246534c41424c0000000200000208000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000001000000000000000000080000000000000000"
    "0005000100000000000000000000000000000000000000000000000000000000000000000000600ddeeeffffffff00000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000001f380000000800000000030000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000008000000000000000000000000000000000000000000001f40000000000000000006000000000000"
    "0000000000000000000000000000001f40000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000dabeece9";

// XORs the 256 big-endian 16-bit words of one 512-byte header. A header that carries its own XOR
// word folds to 0, so callers compare the result with 0 and need not know where that word sits. It
// reads exactly 512 bytes, whatever the disk's block size.
uint32_t xor16(const uint8_t *p)
{
    uint32_t x = 0;
    for (int i = 0; i < 512; i += 2)
        x ^= (uint32_t)p[i] << 8 | p[i + 1];
    return x;
}

// Stores by shifting, low byte first, so the result does not depend on the host's byte order:
// 0x00010002 becomes 02 00 01 00. The destination needs no alignment.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
void put_le64(uint8_t *p, uint64_t v)
{
    put_le32(p, (uint32_t)v);
    put_le32(p + 4, (uint32_t)(v >> 32));
}

// Recomputes both CRCs after a test edited the GPT form in a buffer.
void recrc(uint8_t *buf, uint32_t bps, uint32_t header_field = 0)
{
    // The header fills block 1 and the entry array starts at block 2, so the caller must pass the
    // same block size the label was built with.
    uint8_t *h = buf + bps;
    // The length is a 32-bit product of entry count and entry size taken from the edited header,
    // and it may wrap. The reader case with 0x02000001 entries of 128 bytes depends on this: the
    // product wraps to 128, so the CRC below stays within the buffer.
    uint32_t n = le32(h + 80) * le32(h + 84);
    // The array CRC is stored first because it lies inside the header. Computing the header CRC
    // before this store would leave that one stale.
    put_le32(h + 88, ref_crc32(buf + 2 * bps, n));
    uint32_t hs = le32(h + 12);
    // The header CRC covers its own field, so the field gets a known value before the sum is
    // taken. The GPT rule is 0; a caller passes 1 to make the variant that the reader also
    // accepts.
    put_le32(h + 16, header_field);
    put_le32(h + 16, ref_crc32(h, hs));
}

// A disk record and the GPT label built from it, kept together because later checks need both. The
// constructor uses EXPECT, since the ASSERT macros return from the function and cannot be used in
// a constructor. A failed build is therefore reported, but the test goes on with whatever the
// buffers hold.
struct GptDisk {
    info_s d;
    LabelBuffers lb;
    GptDisk(int bps, uint64_t blocks, const char *name = "disk-a")
    {
        file_disk(&d, "/nonexistent", bps, blocks);
        // Set before the build, because the builder takes the stripe breadth from the disk record
        // and not from an argument.
        d.new_stripebreadth = 16;
        EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 16, 0, ZRLABEL_ZRFS_EFI, name, 0, 0), 0);
    }
    uint8_t *buf() { return lb->primary_buf; }
};

TEST(LabelRecord, GoldenBytes)
{
    info_s d;
    file_disk(&d, "/x", 512, 1);
    ZrSnprintf(d.new_labelname, sizeof d.new_labelname, "golden-disk");
    d.new_stripebreadth = 16;
    uint8_t rec[520];
    // The nonzero fill shows that fill_zrfs_label writes the padding as well. A byte it skipped
    // would stay 0xA5 and fail the zero checks below.
    memset(rec, 0xA5, sizeof rec);
    fill_zrfs_label(rec, &d, 16);
    EXPECT_STREQ((const char *)rec, "golden-disk");
    // The name has 11 characters, so its terminator and the rest of the 256-byte field, offsets 11
    // to 255, must be zero.
    for (int i = 11; i < 256; i++)
        ASSERT_EQ(rec[i], 0) << i;
    EXPECT_STREQ((const char *)rec + 256, "QVLAB Disk 1.0");
    EXPECT_STREQ((const char *)rec + 288, "SN0001");
    EXPECT_EQ(rec[352], 0x10);
    EXPECT_EQ(rec[353], 0xEF);
    for (int i = 354; i < 504; i++)
        ASSERT_EQ(rec[i], 0) << i;
    EXPECT_EQ(be32(rec + 504), 2u);
    EXPECT_EQ(be32(rec + 508), 16u);
    EXPECT_EQ(be32(rec + 512), 0x002F1A1Bu);  // computed outside this library
    EXPECT_EQ(be32(rec + 516), 0u);
    // The stored checksum is the value that brings the big-endian 32-bit words of the whole
    // record, 130 of them, to a sum of 0 modulo 2^32. A reader can thus verify a record without
    // knowing where the checksum lies.
    EXPECT_EQ(do_sum(rec, 520), 0u);
    // Running the routine on a finished record must give the same value again, so the checksum
    // already stored must not count towards the new one.
    EXPECT_EQ(ZrSetZrfsLabelChecksum(rec), 0x002F1A1Bu);

    zrfslabel l;
    zrfslabel_decode(rec, &l);
    EXPECT_STREQ(l.cl_diskname, "golden-disk");
    EXPECT_EQ(l.cl_ctq_depth, 16);
    EXPECT_EQ(l.cl_stripebreadth, 16u);
    // Left uninitialised on purpose of the comparison below: encode has to write the full 520
    // bytes for the round trip to match.
    uint8_t again[520];
    zrfslabel_encode(&l, again);
    EXPECT_EQ(memcmp(again, rec, 520), 0);
}

TEST(LabelRecord, WordSumIsZeroForAnyNameAndCatchesOneByte)
{
    // The lengths cover the edges of the 256-byte name field: empty, 255 characters that leave
    // room for just the terminator, and 300 that must be cut short.
    const std::string names[] = {"", "a", "disk_0001", std::string(255, 'z'), std::string(300, 'q'), "x&<y>\"z"};
    for (const std::string &n : names) {
        info_s d;
        file_disk(&d, "/x", 512, 1);
        ZrSnprintf(d.new_labelname, sizeof d.new_labelname, "%s", n.c_str());
        uint8_t rec[520];
        fill_zrfs_label(rec, &d, 7);
        EXPECT_EQ(do_sum(rec, 520), 0u) << n;
        EXPECT_EQ(rec[255], 0) << "names are terminated within the field";
        // Byte 3 is the low byte of the first word, so flipping its lowest bit moves the sum by
        // exactly 1 and it cannot stay 0.
        rec[3] ^= 0x01;
        EXPECT_NE(do_sum(rec, 520), 0u) << n;
    }
}

TEST(WordSum, TailAndWideFormAgree)
{
    uint8_t b[64];
    // Multiplying by the odd number 37 gives 64 different byte values, so a swapped or skipped
    // byte changes the sum.
    for (int i = 0; i < 64; i++)
        b[i] = (uint8_t)(i * 37 + 1);
    EXPECT_EQ(do_sum(b, 0), 0u);
    // A negative length counts as empty and must not be converted to a huge unsigned one.
    EXPECT_EQ(do_sum(b, -4), 0u);
    EXPECT_EQ(do_sum(b, 4), be32(b));
    // A partial last word counts its missing bytes as zero and reads no further.
    EXPECT_EQ(do_sum(b, 6), be32(b) + ((uint32_t)b[4] << 24 | (uint32_t)b[5] << 16));
    // Running through each length from 0 to 64 covers the four possible tails, 0 to 3 bytes, for
    // both forms of the sum.
    for (long n = 0; n <= 64; n++)
        EXPECT_EQ(DoSum(b, n), do_sum(b, n)) << n;
}

TEST(VtocForm, GoldenHeadersAndTheirThreeChecks)
{
    struct Case {
        int new_vtoc, ctq;
        const char *hex;
    } cases[] = {{1, 16, kVtocNew}, {0, 0, kVtocOld}};
    for (const Case &c : cases) {
        info_s d;
        file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
        LabelBuffers lb;
        ASSERT_EQ(ZrBuildLabel(lb.lb, &d, c.ctq, 0, ZRLABEL_ZRFS, "vtoc-disk", 0, c.new_vtoc), 0);
        // The request was 0, which means the default: 1000 * 64 * 32 = 2048000 blocks by geometry,
        // less the 2048 blocks in front of the data, gives 2045952.
        EXPECT_EQ(d.new_size, 2045952u);
        std::vector<uint8_t> want = unhex(c.hex);
        ASSERT_EQ(want.size(), 512u);
        const uint8_t *vh = lb->primary_buf;
        for (int i = 0; i < 512; i++)
            ASSERT_EQ(vh[i], want[i]) << "new_vtoc " << c.new_vtoc << " offset " << i;
        // The word sum and the XOR are separate checks over the same 512 bytes, so the builder has
        // to settle both together. Changing a header field without renewing both breaks at least
        // one of these lines.
        EXPECT_EQ(do_sum(vh, 512), 0u);
        EXPECT_EQ(xor16(vh), 0u);
        EXPECT_EQ(vh[508] << 8 | vh[509], 0xDABE);
        EXPECT_EQ(do_sum(vh + 1024, 520), 0u);
        EXPECT_STREQ((const char *)vh + 1024, "vtoc-disk");
        // Outside the header block and the 520-byte record at 1024 to 1543, the volume header area
        // must be zero.
        for (uint32_t i = 512; i < VHSIZE; i++) {
            if (i < 1024 || i >= 1544) {
                ASSERT_EQ(vh[i], 0) << i;
            }
        }
        // The reader returns a pointer into the buffer it was given, not a copy, so the result
        // lives only as long as that buffer.
        EXPECT_EQ(extract_zrlabel(lb->primary_buf, 32768, 512), lb->primary_buf + 1024);
        // The data area reaches the end of the disk; the last two blocks are
        // still cleared, so no GPT backup header of an earlier label survives.
        EXPECT_EQ(lb->backup_len, 1024u);
        EXPECT_EQ(lb->backup_offset, 512ull * (2048000 - 2));
    }
}

TEST(VtocForm, SizeRequests)
{
    info_s d;
    LabelBuffers lb;
    // Explicit size above the geometry maximum: label version 0.
    file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
    // One block above the geometry maximum of 2045952. The size is still accepted, but the label
    // version drops to 0.
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 2045953, 1), 0);
    EXPECT_EQ(be32(lb->primary_buf + 24), 0u);
    // Up to the maximum: version 1.
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 1000, 1), 0);
    EXPECT_EQ(be32(lb->primary_buf + 24), 1u);
    // short32 with a complete geometry but no maximum that fits 32 bits.
    file_disk(&d, "/x", 512, 1ull << 33, 1ull << 20, 256, 32);
    // The geometry gives 2^20 * 256 * 32 = 2^33 blocks, too many for 32 bits, so no maximum is
    // recorded. The short32 request then falls back to 2^32 less the 2048 blocks of the label
    // area.
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", ZR_SIZE_SHORT32, 1), 0);
    EXPECT_EQ(d.new_size, (1ull << 32) - 2048);
    EXPECT_EQ(be32(lb->primary_buf + 24), 0u);
    // No geometry and no explicit size: refused; without geometry short32 is refused too.
    file_disk(&d, "/x", 512, 4096);
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 0, 1), -1);
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", ZR_SIZE_SHORT32, 1), -1);
    // An explicit size beyond 32 bits does not fit the form.
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 1ull << 32, 1), -1);
}

// The builder's limit is the disk record's, which the addressability check
// may have lowered below what the geometry allows (a driver whose block
// numbers wrap), as the GPT builder's is.
TEST(VtocForm, SizeLimitComesFromTheDiskRecord)
{
    struct Case {
        uint64_t record_limit, nblks, want_size;
        uint32_t want_version;
    } cases[] = {
        {2045952, 0, 2045952, 1},      // as the geometry gives it
        {1000000, 0, 1000000, 1},      // lowered: the default follows
        {1000000, 1000001, 1000001, 0},  // explicit beyond the limit: label version 0
        {1000000, 1000000, 1000000, 1},
        {1000000, ZR_SIZE_SHORT32, 1000000, 1},
    };
    for (const Case &c : cases) {
        info_s d;
        LabelBuffers lb;
        file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
        // Must follow file_disk, which fills in the limit from the geometry. The lowered value
        // would otherwise be overwritten.
        d.maxsize_vtoc = c.record_limit;
        ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", c.nblks, 1), 0) << c.nblks;
        EXPECT_EQ(d.new_size, c.want_size) << c.nblks;
        EXPECT_EQ(be32(lb->primary_buf + VH_PT + PT_NBLKS), c.want_size) << c.nblks;
        EXPECT_EQ(be32(lb->primary_buf + VH_DP + DP_LABEL_VERSION), c.want_version) << c.nblks;
    }
}

// A header without the Sun overlay still carries both checksum halves, and
// nothing of the overlay.
TEST(VtocForm, SgiOnlyHeaderKeepsBothChecksumHalves)
{
    for (const char *name : {"a", "sgi-only", "odd sum 1"}) {
        info_s d;
        LabelBuffers lb;
        file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
        // The inner builder is called directly here and is given no name, so the test puts the
        // name and the size request into the disk record itself.
        ZrSnprintf(d.new_labelname, sizeof d.new_labelname, "%s", name);
        d.new_size = 0;
        ASSERT_EQ(ZrBuildLabelVTOC(lb.lb, &d, 0, 0, 0, 1), 0);
        const uint8_t *vh = lb->primary_buf;
        EXPECT_EQ(do_sum(vh, 512), 0u) << name;
        // Both words hold the same value c, so the sum above can be 0 only when 2c cancels the
        // rest of the header modulo 2^32. Changing one half alone breaks the header.
        EXPECT_EQ(be32(vh + VH_CSUM), be32(vh + VH_CSUM_PART2)) << name;
        EXPECT_NE(be32(vh + VH_CSUM), 0u) << name;
        EXPECT_EQ(vh[VH_SUN_MAGIC] << 8 | vh[VH_SUN_MAGIC + 1], 0) << name;
        EXPECT_EQ(vh[VH_SUN_XOR] << 8 | vh[VH_SUN_XOR + 1], 0) << name;
        EXPECT_EQ(be32(vh + SV_SANITY), 0u) << name;
        EXPECT_EQ(extract_zrlabel(lb->primary_buf, 32768, 512), lb->primary_buf + 1024) << name;
    }
}

// At the largest data size the label area and the data reach 2^32 blocks: the
// whole-disk slice stops at the largest 32-bit count instead of wrapping to
// 0, says so, and the header's three checks still hold.
TEST(VtocForm, WholeDiskSliceOfLargeDisksDoesNotWrap)
{
    // The slice spans the label area plus the data. A request of 100000 gives 100000 + 2048 =
    // 102048. With 2^32 - 2049 the total is 2^32 - 1, the largest count that fits, so no notice is
    // due. One block more reaches 2^32, which is clamped to the same number, so only the notice
    // tells these two cases apart.
    struct Case {
        int bps;
        uint64_t blocks, nblks;
        int new_vtoc;
        uint32_t want_slice;
        bool notice;
    } cases[] = {
        {512, 1ull << 33, 0, 1, 0xFFFFFFFFu, true},  // default: a geometry beyond 32 bits gives no maximum
        {4096, 1ull << 33, 0, 0, 0xFFFFFFFFu, true},
        {512, 1ull << 33, ZR_SIZE_SHORT32, 1, 0xFFFFFFFFu, true},
        {512, 1ull << 33, (1ull << 32) - 2049, 1, 0xFFFFFFFFu, false},  // just fits
        {512, 1ull << 33, 100000, 1, 102048, false},
    };
    for (const Case &c : cases) {
        info_s d;
        LabelBuffers lb;
        file_disk(&d, "/x", c.bps, c.blocks, 1ull << 20, 256, 32);
        int r = -1;
        std::string out = captured_stdout([&] { r = ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "big", c.nblks, c.new_vtoc); });
        ASSERT_EQ(r, 0) << out;
        const uint8_t *vh = lb->primary_buf;
        // Slice 2 stands for the whole disk. The map has 8-byte entries whose second word is the
        // block count, hence 2 * 8 + 4.
        EXPECT_EQ(be32(vh + DKL_MAP + 2 * 8 + 4), c.want_slice) << c.bps << " " << c.nblks;
        EXPECT_EQ(out.find("whole-disk slice is limited") != std::string::npos, c.notice) << out;
        EXPECT_EQ(do_sum(vh, 512), 0u);
        EXPECT_EQ(xor16(vh), 0u);
    }
}

// Every build that fails says why.
TEST(LabelBuild, EveryFailureSaysWhy)
{
    struct Case {
        const char *what;
        int type, bps;
        uint64_t blocks, nblks;
        uint32_t flags;
        const char *says;
    } cases[] = {
        {"GPT, 64 MiB of 4096-byte blocks on a block device", ZRLABEL_ZRFS_EFI, 4096, 16384, 0, INFO_BLOCKDEV,
         "too small for an EFI label"},
        {"GPT, 64 MiB of 4096-byte blocks", ZRLABEL_ZRFS_EFI, 4096, 16384, 0, 0, "too small for an EFI label"},
        {"GPT, size unknown", ZRLABEL_ZRFS_EFI, 512, 0, 0, 0, "without knowing the total raw disk capacity"},
        {"GPT, explicit size too large", ZRLABEL_ZRFS_EFI, 512, 409600, 409600, 0, "is larger than the maximum"},
        {"GPT, blocks too large for the images", ZRLABEL_ZRFS_EFI, 65536, 1ull << 20, 0, 0, "65536-byte blocks"},
        {"VTOC, no geometry and no size", ZRLABEL_ZRFS, 512, 4096, 0, 0, "Cannot apply a VTOC label"},
        {"VTOC, short32 without geometry", ZRLABEL_ZRFS, 512, 4096, ZR_SIZE_SHORT32, 0, "Cannot use 'short32'"},
        {"VTOC, explicit size beyond 32 bits", ZRLABEL_ZRFS, 512, 4096, 1ull << 32, 0,
         "exceeds ZRFS VTOC label maximum"},
    };
    for (const Case &c : cases) {
        info_s d;
        LabelBuffers lb;
        file_disk(&d, "/x", c.bps, c.blocks);
        d.info_flags |= c.flags;
        // Worked out again because the flag set above changes the result: block devices count the
        // reserved partition as data room. The limit in the disk record would otherwise belong to
        // a disk without the flag.
        d.maxsize_efi = efi_qvfs_maxsize(&d, c.blocks);
        int r = 0;
        testing::internal::CaptureStderr();
        std::string out = captured_stdout([&] { r = ZrBuildLabel(lb.lb, &d, 0, 0, c.type, "x", c.nblks, 1); });
        // The two streams are joined, so a case passes whichever of them the message went to.
        out += testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    }
    // The image builder called on its own also names what is missing.
    info_s d;
    LabelBuffers lb;
    file_disk(&d, "/x", 0, 409600);
    std::string out = captured_stdout([&] { EXPECT_EQ(efi_build_labels(lb.lb, &d, 0, 1000, 1, 0), -1); });
    EXPECT_NE(out.find("without knowing its block size"), std::string::npos) << out;
}

// Whenever the raw block count is known the write also clears the last two
// blocks, whatever the data size: a GPT form keeps its backup header there.
TEST(VtocForm, LastTwoBlocksClearedWheneverTheDiskSizeIsKnown)
{
    // The sizes 10000 - 2048 and 10000 - 256 both leave 1 MiB in front of the data, at 512 and
    // 4096 bytes per block. The length to clear is two blocks, so it grows with the block size:
    // 1024 or 8192 bytes.
    struct Case {
        int bps;
        uint64_t blocks, nblks;
        uint32_t want_len;
    } cases[] = {
        {512, 10000, 10000 - 2048, 1024},      // data up to the last block
        {512, 10000, 10000 - 2048 - 2, 1024},  // data ends before the last two
        {512, 10000, 100, 1024},
        {4096, 10000, 10000 - 256, 8192},
        {512, 0, 100, 0},                      // disk size unknown: nothing to clear
    };
    for (const Case &c : cases) {
        info_s d;
        LabelBuffers lb;
        file_disk(&d, "/x", c.bps, c.blocks);
        // The buffer starts out nonzero, so the comparison with zeros proves that the builder
        // cleared it.
        memset(lb->backup_buf, 0xA5, ZR_BACKUP_BUF_SIZE);
        ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", c.nblks, 1), 0);
        EXPECT_EQ(lb->backup_len, c.want_len) << c.bps << " " << c.nblks;
        if (c.want_len != 0) {
            EXPECT_EQ(lb->backup_offset, (uint64_t)c.bps * (c.blocks - 2));
            EXPECT_EQ(std::vector<uint8_t>(lb->backup_buf, lb->backup_buf + c.want_len),
                      std::vector<uint8_t>(c.want_len, 0));
        }
    }
}

TEST(GptForm, GoldenLayoutFor512ByteBlocks)
{
    // Must be constructed before the disk, so that the GUIDs made during the build take their time
    // from the fixed clock.
    FixedClock clock;
    GptDisk g(512, 16777216);
    uint8_t *b = g.buf();
    const uint64_t n = 16777216;
    // Protective MBR.
    const uint8_t rec0[16] = {0x00, 0xFF, 0xFF, 0xFF, 0xEE, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x00};
    // The protective entry has type 0xEE and starts at block 1. Its count, low byte first, is
    // 0x00FFFFFF = 16777215, which is n - 1: the whole disk apart from the MBR block.
    EXPECT_EQ(memcmp(b + 446, rec0, 16), 0);
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    for (int i = 0; i < 446; i++)
        ASSERT_EQ(b[i], 0) << i;
    for (int i = 462; i < 510; i++)
        ASSERT_EQ(b[i], 0) << i;
    // Header.
    const uint8_t *h = b + 512;
    EXPECT_EQ(memcmp(h, "EFI PART", 8), 0);
    EXPECT_EQ(le32(h + 8), 0x00010000u);
    EXPECT_EQ(le32(h + 12), 512u);
    EXPECT_EQ(le32(h + 20), 0u);
    EXPECT_EQ(le64(h + 24), 1u);
    EXPECT_EQ(le64(h + 32), n - 1);
    // Blocks 0 and 1 hold the MBR and the header, and the 16 KiB entry array takes 32 blocks, so
    // 34 is the first usable one. The end mirrors this without an MBR: n - 34 = 16777182 is the
    // last usable block.
    EXPECT_EQ(le64(h + 40), 34u);
    EXPECT_EQ(le64(h + 48), 16777182u);
    EXPECT_EQ(le64(h + 72), 2u);
    EXPECT_EQ(le32(h + 80), 9u);
    EXPECT_EQ(le32(h + 84), 128u);
    // The CRC covers only the 9 entries in use, 9 * 128 = 1152 bytes, although 16 KiB are set
    // aside for the array.
    EXPECT_EQ(le32(h + 88), ref_crc32(b + 1024, 1152));
    // The CRC field is cleared in a copy, so the label itself stays intact for the checks that
    // follow. The header size is the full block, so the CRC covers 512 bytes.
    std::vector<uint8_t> hc(h, h + 512);
    put_le32(hc.data() + 16, 0);
    EXPECT_EQ(le32(h + 16), ref_crc32(hc.data(), 512));
    EXPECT_EQ(h[56 + 7] >> 4, 1) << "disk GUID is version 1";
    // Entries.
    const uint8_t label_type[16] = {0xF0, 0x06, 0x48, 0x4D, 0x56, 0xE7, 0xD9, 0x11,
                                    0x8C, 0xD6, 0x00, 0x11, 0x43, 0xA6, 0x07, 0x01};
    const uint8_t data_type[16] = {0xD0, 0x7B, 0x7A, 0x14, 0x58, 0xE7, 0xD9, 0x11,
                                   0x8C, 0xD6, 0x00, 0x11, 0x43, 0xA6, 0x07, 0x01};
    const uint8_t resv_type[16] = {0x3B, 0x5A, 0x94, 0x6A, 0xD2, 0x1D, 0xB2, 0x11,
                                   0x99, 0xA6, 0x08, 0x00, 0x20, 0x73, 0x66, 0x31};
    const uint8_t *e = b + 1024;
    EXPECT_EQ(memcmp(e, label_type, 16), 0);
    EXPECT_EQ(le64(e + 32), 34u);
    EXPECT_EQ(le64(e + 40), 2047u);
    EXPECT_EQ(memcmp(e + 128, data_type, 16), 0);
    EXPECT_EQ(le64(e + 128 + 32), 2048u);
    EXPECT_EQ(le64(e + 128 + 40), 16760798u);
    // First and last block are both inclusive: 16760798 - 2048 + 1 = 16758751. The reserved
    // partition follows directly and holds 16384 blocks, from 16760799 to the last usable block.
    EXPECT_EQ(g.d.new_size, 16758751u);
    EXPECT_EQ(memcmp(e + 1024, resv_type, 16), 0);
    EXPECT_EQ(le64(e + 1024 + 32), 16760799u);
    EXPECT_EQ(le64(e + 1024 + 40), 16777182u);
    const char *names[] = {"QVFS-LABEL", "QVFS-DATA", "", "", "", "", "", "", "QVFS-disk-a"};
    for (int i = 0; i < 9; i++) {
        const uint8_t *pe = e + 128 * i;
        // Names are 36 little-endian 16-bit units at offset 56 of an entry, padded with zeros.
        // Both bytes are read so that a stray high byte shows up.
        for (int k = 0; k < 36; k++) {
            uint32_t want = k < (int)strlen(names[i]) ? (uint8_t)names[i][k] : 0;
            ASSERT_EQ((uint32_t)(pe[56 + 2 * k] | pe[57 + 2 * k] << 8), want) << i << "/" << k;
        }
        if (names[i][0] == '\0') {
            for (int k = 0; k < 128; k++)
                ASSERT_EQ(pe[k], 0) << i;
        } else {
            EXPECT_EQ(le64(pe + 48), 0u);
        }
    }
    // The three unique GUIDs and the disk GUID differ.
    EXPECT_NE(memcmp(e + 16, e + 128 + 16, 16), 0);
    // The clock stands still during the build, so only the repeat counter in gen_guid keeps these
    // GUIDs apart.
    EXPECT_NE(memcmp(e + 16, e + 1024 + 16, 16), 0);
    EXPECT_NE(memcmp(h + 56, e + 16, 16), 0);
    // Label record at block 34.
    EXPECT_EQ(do_sum(b + 17408, 520), 0u);
    EXPECT_STREQ((const char *)b + 17408, "disk-a");
    EXPECT_EQ(extract_zrlabel(b, 32768, 512), b + 17408);
    // Backup: array then header, 33 blocks from N - 33.
    EXPECT_EQ(g.lb->backup_len, 16896u);
    EXPECT_EQ(g.lb->backup_offset, 512ull * (n - 33));
    const uint8_t *bk = g.lb->backup_buf;
    // The backup stores the array before the header, the reverse of the primary, so that the
    // header ends up in the last block of the disk.
    EXPECT_EQ(memcmp(bk, b + 1024, 16384), 0);
    const uint8_t *bh = bk + 16384;
    // The header's own block and its alternate are swapped against the primary, and the array
    // address points at n - 33. The backup header therefore needs its own CRC, checked below,
    // while the disk GUID stays the same.
    EXPECT_EQ(le64(bh + 24), n - 1);
    EXPECT_EQ(le64(bh + 32), 1u);
    EXPECT_EQ(le64(bh + 72), n - 33);
    EXPECT_EQ(memcmp(bh + 56, h + 56, 16), 0);
    hc.assign(bh, bh + 512);
    put_le32(hc.data() + 16, 0);
    EXPECT_EQ(le32(bh + 16), ref_crc32(hc.data(), 512));
}

TEST(GptForm, LayoutFor4096ByteBlocks)
{
    GptDisk g(4096, 1ull << 20);
    uint8_t *b = g.buf();
    const uint64_t n = 1ull << 20;
    const uint8_t *h = b + 4096;
    EXPECT_EQ(le32(h + 12), 4096u);
    // With 4096-byte blocks the 16 KiB array takes 4 blocks, so 1 + 1 + 4 = 6. The backup has no
    // MBR and takes 5 blocks, 20480 bytes.
    EXPECT_EQ(le64(h + 40), 6u);
    EXPECT_EQ(le64(h + 48), n - 6);
    EXPECT_EQ(le64(b + 8192 + 32), 6u);
    // The data partition starts at 1 MiB for either block size: block 256 here, block 2048 with
    // 512-byte blocks.
    EXPECT_EQ(le64(b + 8192 + 40), 255u);
    EXPECT_EQ(le64(b + 8192 + 128 + 32), 256u);
    EXPECT_EQ(extract_zrlabel(b, 32768, 4096), b + 24576);
    EXPECT_EQ(g.lb->backup_len, 20480u);
    EXPECT_EQ(g.lb->backup_offset, 4096ull * (n - 5));
    EXPECT_EQ(efi_get_zrfs_label_offset(&g.d), 24576u);
    EXPECT_EQ(efi_get_backup_label_len(&g.d), 20480u);
}

TEST(GptForm, LimitsAndSizeRequests)
{
    info_s d;
    file_disk(&d, "/x", 0, 100);
    EXPECT_EQ(efi_get_backup_label_len(&d), 0u);
    EXPECT_EQ(efi_get_zrfs_label_offset(&d), 0u);
    EXPECT_EQ(efi_qvfs_maxsize(&d, 1000000), 0u);
    file_disk(&d, "/x", 512, 100);
    EXPECT_EQ(efi_get_zrfs_label_offset(&d), 17408u);
    // The fixed cost is 2048 blocks in front, 33 for the backup and 16384 reserved, 18465
    // together. A disk of exactly that size has no room for data; one block more leaves 1.
    EXPECT_EQ(efi_qvfs_maxsize(&d, 2048 + 32 + 16385), 0u);
    EXPECT_EQ(efi_qvfs_maxsize(&d, 2048 + 32 + 16386), 1u);
    d.info_flags = INFO_BLOCKDEV;  // plain block devices count the reserved partition as data room
    EXPECT_EQ(efi_qvfs_maxsize(&d, 2048 + 32 + 16386), 16385u);
    EXPECT_EQ(u64_getpow2_floor(0), 0u);
    EXPECT_EQ(u64_getpow2_floor(1), 1u);
    EXPECT_EQ(u64_getpow2_floor(4096), 4096u);
    EXPECT_EQ(u64_getpow2_floor(4097), 4096u);
    EXPECT_EQ(u64_getpow2_floor(~0ull), 1ull << 63);

    LabelBuffers lb;
    file_disk(&d, "/x", 512, 18000);
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "s", 0, 0), -1) << "too small";
    file_disk(&d, "/x", 512, 0);
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "s", 0, 0), -1) << "no raw count";
    file_disk(&d, "/x", 512, 100000);
    // The request equals the raw block count, but the label and reserved areas leave only 100000 -
    // 18465 = 81535 blocks.
    EXPECT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_UNKNOWN, "s", 100000, 0), -1) << "larger than allowed";
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_UNKNOWN, "s", 5000, 0), 0);
    EXPECT_EQ(d.new_type, ZRLABEL_ZRFS_EFI) << "type 0 means the GPT form";
    EXPECT_EQ(le64(lb->primary_buf + 1024 + 128 + 40), 2048u + 5000 - 1);
    // short32 on a disk of more than 2^32 blocks: the 32-bit maximum and no backup.
    file_disk(&d, "/x", 512, (1ull << 32) + 100000);
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "s", ZR_SIZE_SHORT32, 0), 0);
    // The size is limited as if the disk ended at 2^32 blocks, so it is the data partition's
    // maximum for such a disk and not 2^32 itself.
    EXPECT_EQ(d.new_size, efi_qvfs_maxsize(&d, 1ull << 32));
    EXPECT_EQ(lb->backup_len, 0u);
    EXPECT_EQ(lb->backup_offset, 0u);
}

TEST(Reader, AcceptsAndRejects)
{
    // Each edit spoils one thing in a freshly built label. Edits that call recrc renew both CRCs,
    // so a refusal comes from the changed field and not from a checksum; the CRC cases leave that
    // call out.
    struct Case {
        const char *what;
        void (*edit)(uint8_t *b);
        bool found;
    } cases[] = {
        {"as built", [](uint8_t *) {}, true},
        {"header CRC made with the field at 1", [](uint8_t *b) { recrc(b, 512, 1); }, true},
        {"revision 1.2",
         [](uint8_t *b) {
             put_le32(b + 512 + 8, 0x00010002);
             recrc(b, 512);
         },
         false},
        {"partition 0 at LBA 34 (as built)", [](uint8_t *) {}, true},
        {"partition 0 at LBA 35",
         [](uint8_t *b) {
             put_le64(b + 1024 + 32, 35);
             recrc(b, 512);
         },
         false},
        {"partition 8 named QVFS without hyphen",
         [](uint8_t *b) {
             // Entry 8 starts at 1024 + 8 * 128 and its name at offset 56. Byte 8 of the name is
             // the low half of unit 4, the hyphen after QVFS.
             b[1024 + 1024 + 56 + 8] = 'x';
             recrc(b, 512);
         },
         false},
        {"partition 8 named QVFS- and anything",
         [](uint8_t *b) {
             // Unit 5 is the first character after the prefix. The reader compares only up to the
             // hyphen, so the text behind it may differ from the name in the label record.
             b[1024 + 1024 + 56 + 10] = 'Z';
             recrc(b, 512);
         },
         true},
        {"one byte of the name without a new checksum", [](uint8_t *b) { b[17408] ^= 1; }, false},
        {"header CRC wrong", [](uint8_t *b) { b[512 + 16] ^= 1; }, false},
        {"array CRC wrong", [](uint8_t *b) { b[1024 + 200] ^= 1; }, false},
        {"no PMBR", [](uint8_t *b) { b[446 + 4] = 0x83; }, false},
        {"no MBR signature", [](uint8_t *b) { b[510] = 0; }, false},
        {"entry array not at LBA 2",
         [](uint8_t *b) {
             put_le64(b + 512 + 72, 3);
             recrc(b, 512);
         },
         false},
        {"eight entries",
         [](uint8_t *b) {
             // Entry 8 is the ninth, so a table of eight no longer contains the partition that the
             // reader looks for.
             put_le32(b + 512 + 80, 8);
             recrc(b, 512);
         },
         false},
        {"table larger than 16 KiB",
         [](uint8_t *b) {
             // 129 * 128 = 16512 bytes, one entry more than the 16384 set aside for the array.
             put_le32(b + 512 + 80, 129);
             recrc(b, 512);
         },
         false},
        {"entry count times size wraps 32 bits",
         [](uint8_t *b) {
             // The true size is 2^32 + 128 bytes, which a 32-bit product turns into 128. The CRC
             // made over those 128 bytes matches, so the reader has to reject the count itself.
             put_le32(b + 512 + 80, 0x02000001);
             put_le32(b + 512 + 84, 128);
             recrc(b, 512);
         },
         false},
        {"huge header size",
         [](uint8_t *b) {
             // No recrc here: it would take the header size from this field and read almost 4 GiB
             // past the header.
             put_le32(b + 512 + 12, 0xFFFFFFF0u);
         },
         false},
    };
    for (const Case &c : cases) {
        GptDisk g(512, 1ull << 20);
        c.edit(g.buf());
        uint8_t before[32768];
        // The header CRC is defined with its own field cleared. The snapshot catches a reader that
        // clears it in the caller's buffer and does not put it back.
        memcpy(before, g.buf(), sizeof before);
        uint8_t *r = extract_zrlabel(g.buf(), 32768, 512);
        EXPECT_EQ(r != nullptr, c.found) << c.what;
        if (r != nullptr) {
            EXPECT_EQ(r, g.buf() + 17408) << c.what;
        }
        EXPECT_EQ(memcmp(before, g.buf(), sizeof before), 0) << c.what << ": the buffer is left as it was";
    }
}

TEST(Reader, BoundedByTheBuffer)
{
    GptDisk g(512, 1ull << 20);
    // The record at 17408..17927 needs the whole 520 bytes.
    EXPECT_EQ(extract_zrlabel(g.buf(), 17928, 512), g.buf() + 17408);
    // The record's last byte is 17408 + 520 - 1 = 17927, so a buffer of 17927 bytes cuts off
    // exactly one byte.
    EXPECT_EQ(extract_zrlabel(g.buf(), 17927, 512), nullptr);
    // The array must be inside the buffer.
    EXPECT_EQ(extract_zrlabel(g.buf(), 1024 + 1151, 512), nullptr);
    // These lengths stop before a complete header: 512 ends right in front of it and 600 includes
    // only its first 88 bytes.
    for (uint64_t len : {0ull, 1ull, 511ull, 512ull, 600ull})
        EXPECT_EQ(extract_zrlabel(g.buf(), len, 512), nullptr) << len;
    EXPECT_EQ(extract_zrlabel(nullptr, 32768, 512), nullptr);
    // A block size so large the header lies beyond the buffer.
    EXPECT_EQ(extract_zrlabel(g.buf(), 32768, 0x80000000u), nullptr);
    // Block size 0 is taken as 512.
    EXPECT_EQ(extract_zrlabel(g.buf(), 32768, 0), g.buf() + 17408);
}

TEST(Reader, VtocEntryBeyondTheBufferFallsBackToGpt)
{
    info_s d;
    file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 0, 1), 0);
    uint8_t *b = lb->primary_buf;
    // Move the directory entry to slot 3 of the 15: still found.
    uint8_t entry[16];
    // The directory starts at byte 72 with 16 bytes per entry. The entry moves from the first slot
    // to 72 + 32 = 104, and the old slot is zeroed so that it cannot be found there.
    memcpy(entry, b + 72, 16);
    memset(b + 72, 0, 16);
    memcpy(b + 72 + 16 * 2, entry, 16);
    // Editing the directory breaks the header sum, which must be renewed or the reader would
    // refuse the header before looking at the entries.
    zrlabel_vh_checksum(b, 0, 0);
    EXPECT_EQ(extract_zrlabel(b, 32768, 512), b + 1024);
    // Point it beyond the buffer: not a VTOC label, and no GPT either.
    b[72 + 32 + 11] = 200;  // lbn 200 -> byte 102400
    zrlabel_vh_checksum(b, 0, 0);
    // Shows that the header is still consistent, so the refusal below is due to the entry's target
    // and not to the checksum.
    EXPECT_EQ(do_sum(b, 512), 0u);
    EXPECT_EQ(extract_zrlabel(b, 32768, 512), nullptr);
    // Bad magic.
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "v", 0, 1), 0);
    b[0] ^= 0x10;
    EXPECT_EQ(extract_zrlabel(b, 32768, 512), nullptr);
}

TEST(Guid, CompareAndUcs2)
{
    uint8_t disk[16];
    guid_encode(&qvfs_label_guid, disk);
    // The left operand is the 16-byte disk form and the right one the decoded struct. The result
    // is the sign of left against right, and the parts are compared in order as numbers.
    EXPECT_EQ(guid_cmp(disk, &qvfs_label_guid), 0);
    EXPECT_EQ(guid_cmp(disk, &qvfs_data_guid), 1);  // part1 0x4D4806F0 > 0x147A7BD0
    xguid_t g = qvfs_label_guid;
    g.part3++;
    EXPECT_EQ(guid_cmp(disk, &g), -1);
    g = qvfs_label_guid;
    // The last byte goes from 1 to 0, so the difference is found only if the comparison runs
    // through to the final byte.
    g.part5[5] = 0;
    EXPECT_EQ(guid_cmp(disk, &g), 1);
    xguid_t back;
    guid_decode(disk, &back);
    EXPECT_EQ(guid_cmp(disk, &back), 0);

    uint8_t u[12] = {'Q', 0, 'V', 0, 'F', 0, 'S', 0, 0, 0, 0, 0};
    EXPECT_EQ(ucs2cmp(u, "QVFS", 6), 0);
    // The string is longer than the name, yet the result is 1 and not -1: a mismatch has no
    // direction, so the function cannot be used for sorting.
    EXPECT_EQ(ucs2cmp(u, "QVFS-", 6), 1);
    EXPECT_EQ(ucs2cmp(u, "QVF", 6), 1);
    EXPECT_EQ(ucs2cmp(u, "QVFX", 3), 0) << "only n units";
    // 0xD1 & 0x7F is 0x51, the letter Q.
    EXPECT_EQ(ucs2cmp(u, "\xD1VFS", 6), 0) << "characters masked to 7 bits";
    u[1] = 1;  // unit 0x0151 is not 'Q'
    // The mask applies to the string's characters only. If the 16-bit unit were masked too, 0x0151
    // would become 0x51 and match.
    EXPECT_EQ(ucs2cmp(u, "QVFS", 6), 1);
}

TEST(Guid, VersionOneLayoutAndRepeats)
{
    FixedClock clock;
    FixedClock::now = 1700000000ull * 1000000ull + 5;
    xguid_t a, b, c;
    gen_guid(&a);
    gen_guid(&b);
    FixedClock::now += 1;
    gen_guid(&c);
    // Puts the 60-bit timestamp together from its three parts. The top four bits of part3 hold the
    // version and are masked off.
    auto ts = [](const xguid_t &g) {
        return (uint64_t)(g.part3 & 0x0FFF) << 48 | (uint64_t)g.part2 << 32 | g.part1;
    };
    // Version 1 GUIDs count steps of 100 ns from October 1582, and the hexadecimal constant is the
    // distance from there to the Unix epoch. A second is 10^7 steps and a microsecond 10, so the 5
    // extra microseconds add 50.
    const uint64_t want = 0x01B21DD213814000ull + 1700000000ull * 10000000ull + 5 * 10;
    EXPECT_EQ(ts(a), want);
    EXPECT_EQ(ts(b), want + 1) << "same microsecond: 100 ns later";
    EXPECT_EQ(ts(c), want + 10) << "the repeat counter starts over";
    EXPECT_EQ(a.part3 >> 12, 1);
    // The top two bits of the clock sequence hold the variant and must read 10.
    EXPECT_EQ(a.part4[0] & 0xC0, 0x80);
    EXPECT_EQ(memcmp(a.part4, b.part4, 2), 0) << "one clock sequence per process";
    char text[ZR_GUID_TEXT];
    decode_guid(&a, text);
    EXPECT_EQ(strlen(text), 81u);
    EXPECT_EQ(text[36], ' ');
    EXPECT_EQ(text[37], '[');
    EXPECT_NE(strstr(text, "2023"), nullptr) << text;
    decode_guid(&qvfs_label_guid, text);  // version 1 with the clock-sequence bit: time shown
    EXPECT_EQ(std::string(text, 36), "4d4806f0-e756-11d9-8cd6-001143a60701");
    decode_guid(&qvfs_solaris_reserved_guid, text);
    EXPECT_EQ(std::string(text).substr(0, 36), "6a945a3b-1dd2-11b2-99a6-080020736631");
}

bool guid_eq(const xguid_t &a, const xguid_t &b)
{
    uint8_t x[16], y[16];
    guid_encode(&a, x);
    guid_encode(&b, y);
    // Comparing the encoded bytes keeps the result independent of how the struct is laid out in
    // memory.
    return memcmp(x, y, 16) == 0;
}

TEST(Guid, KnownPartitionTable)
{
    // The count is fixed here, so adding a partition type to the table means changing this number
    // too. The loop below then compares each pair of entries once.
    EXPECT_EQ(ZRFS_KNOWN_EFI_PARTITIONS, 37);
    for (int i = 1; i < ZRFS_KNOWN_EFI_PARTITIONS; i++)
        for (int j = 0; j < i; j++)
            ASSERT_NE(guid_eq(zrfs_known_efi_partitions[i].guid, zrfs_known_efi_partitions[j].guid), true)
                << i << " " << j;
}

TEST(Limits, GeometryMaximum)
{
    info_s d;
    file_disk(&d, "/x", 512, 2048000, 1000, 64, 32);
    EXPECT_EQ(maxsize_vtoc(&d, 0), 2045952u);
    d.geom.bps = 8192;
    EXPECT_EQ(maxsize_vtoc(&d, 0), 0u) << "block size above 4096";
    file_disk(&d, "/x", 512, 1ull << 34, 1ull << 22, 256, 16);
    EXPECT_EQ(maxsize_vtoc(&d, 0), 0u) << "above 32 bits";
    // A second argument of 1 lifts the 32-bit limit, so the geometry's 2^22 * 256 * 16 = 2^34
    // blocks count in full, less the label area.
    EXPECT_EQ(maxsize_vtoc(&d, 1), (1ull << 34) - 2048);
    d.geom.tpc = 0;
    // A zero in the geometry means that it is incomplete. The result is then 0, even with the
    // 32-bit limit lifted.
    EXPECT_EQ(maxsize_vtoc(&d, 1), 0u);
}

}  // namespace
