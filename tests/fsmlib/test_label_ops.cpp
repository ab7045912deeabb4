// Label operations on file-backed disks: write -> read -> analyse round
// trips for each form, the analysis of damaged labels, removing, comparing,
// the addressability (wrap) check and the restore after a failed write.
#include "tests/fsmlib/label_fixture.h"
#include "tests/fsmlib/capture.h"

using namespace labeltest;

namespace {

// Runs the label code against sparse files that stand in for disks. One helper analyses, builds,
// writes and closes to put a label on a fresh file; the other reads, analyses and closes to see
// what is there. Tests damage bytes between the two, or take the steps themselves to look at the
// disk record and the buffers. The device access table and DriverWraps are shared by the whole
// process, so they are reset before and after a test. The wrapping device replaces the seek
// function in that table to imitate block numbers that lose their high bits.
struct LabelOps : ::testing::Test {
    TempDir tmp;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        DevAccessInstall(nullptr);
        // A failed write can set this flag, and while it is set labels are written without their
        // backup, so a leftover value would change what later tests find on disk.
        DriverWraps = 0;
    }
    void TearDown() override
    {
        DevAccessInstall(nullptr);
        DriverWraps = 0;
    }
    // Writes a label of the given form on a fresh sparse file; returns its path.
    std::string labelled(const char *file, int type, int bps, uint64_t blocks, const char *name, uint64_t nblks = 0,
                         int new_vtoc = 1, int ctq = 16, uint32_t sb = 32)
    {
        std::string path = tmp.path(file);
        EXPECT_TRUE(make_sparse(path, (uint64_t)bps * blocks));
        info_s d;
        file_disk(&d, path, bps, blocks, blocks / 2048, 64, 32);
        d.new_stripebreadth = sb;
        ZrAnalyzeLabel(&d, nullptr, 0);
        LabelBuffers lb;
        EXPECT_EQ(ZrBuildLabel(lb.lb, &d, ctq, 0, type, name, nblks, new_vtoc), 0);
        // Starts nonzero so that the 0 checked below must have been stored by the writer.
        uint64_t wrap = 99;
        EXPECT_EQ(ZrWriteLabel(&d, lb.lb, 0, &wrap), 0);
        EXPECT_EQ(wrap, 0u);
        ZrClose_Device(&d);
        return path;
    }
    // Reads and analyses a disk as discovery does.
    int analyse(info_s *d, label_buffer_t *lb, const std::string &path, int bps, uint64_t blocks,
                const char *expect = "")
    {
        file_disk(d, path, bps, blocks, blocks / 2048, 64, 32);
        // The analysis takes this as the expected name and can replace it with the one found on
        // the disk, so it is set after file_disk fills the record and before the analysis.
        ZrSnprintf(d->labelname, sizeof d->labelname, "%s", expect);
        char err[512] = "";
        // No close on this path: a failed read closes the descriptor itself and leaves fd at -1.
        if (ZrReadLabel(d, lb, 0, err, sizeof err) != 0)
            return -1;
        int code = ZrAnalyzeLabel(d, lb, 0);
        d->type = code;
        ZrClose_Device(d);
        return code;
    }
};

TEST_F(LabelOps, RoundTripEveryForm)
{
    // Where nblks is 0 the builder picks its default size. For the VTOC case that is 200 * 64 * 32
    // - 2048 = 407552. For GPT it is 409600 - 18465 = 391135: 2048 blocks in front, and behind the
    // data 16384 for the reserved partition, 32 for the backup array and 1 for the backup header.
    struct Case {
        const char *what;
        int type, bps, new_vtoc;
        uint64_t blocks, nblks;
        uint64_t want_size;
    } cases[] = {
        {"new VTOC", ZRLABEL_ZRFS, 512, 1, 409600, 0, 409600 / 2048 * 64 * 32 - 2048},
        {"old VTOC", ZRLABEL_ZRFS, 512, 0, 409600, 300000, 300000},
        {"VTOC 4096", ZRLABEL_ZRFS, 4096, 1, 65536, 50000, 50000},
        {"GPT 512", ZRLABEL_ZRFS_EFI, 512, 0, 409600, 0, 409600 - (2048 + 32 + 16385)},
        {"GPT 4096", ZRLABEL_ZRFS_EFI, 4096, 0, 65536, 30000, 30000},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "rt-disk-" + std::to_string(i);
        std::string path = labelled(("rt" + std::to_string(i++)).c_str(), c.type, c.bps, c.blocks, name.c_str(),
                                    c.nblks, c.new_vtoc, 24, 64);
        info_s d;
        LabelBuffers lb;
        ASSERT_EQ(analyse(&d, lb.lb, path, c.bps, c.blocks, name.c_str()), c.type) << c.what;
        EXPECT_STREQ(d.labelname, name.c_str()) << c.what;
        EXPECT_EQ(d.size, c.want_size) << c.what;
        EXPECT_EQ(d.sectorsize, c.bps) << c.what;
        EXPECT_EQ(d.why_unusable, UNUSABLE_USABLE) << c.what;
        EXPECT_FALSE(d.path_state & PATH_UNUSABLE) << c.what;
        EXPECT_NE(extract_zrlabel(lb->primary_buf, 32768, (uint32_t)c.bps), nullptr) << c.what;
        if (c.type == ZRLABEL_ZRFS) {
            EXPECT_EQ(d.ctq_depth, 24) << c.what << ": depth from the header";
        } else {
            EXPECT_EQ(d.stripebreadth, 64u) << c.what;
            EXPECT_EQ(d.data_partition, 1) << c.what;
            EXPECT_EQ(memcmp(d.disk_guid, lb->primary_buf + c.bps + 56, 16), 0) << c.what;
            // The backup area at the end of the disk: array then header.
            uint64_t p = 16384 / c.bps;
            auto tail = read_at(path, (uint64_t)c.bps * (c.blocks - p - 1), c.bps * (p + 1));
            ASSERT_FALSE(tail.empty());
            EXPECT_EQ(memcmp(tail.data(), lb->primary_buf + 2 * c.bps, 9 * 128), 0) << c.what;
            EXPECT_EQ(memcmp(tail.data() + p * c.bps, "EFI PART", 8), 0) << c.what;
            // Offset 24 is the header's own block number; in the backup it must name the last
            // block, not block 1.
            EXPECT_EQ(le64(tail.data() + p * c.bps + 24), c.blocks - 1) << c.what;
        }
        // The label that was just read is the one that would be written again.
        ZrSnprintf(d.new_labelname, sizeof d.new_labelname, "%s", d.labelname);
        d.new_size = d.size;
        d.new_type = d.type;
        d.new_ctq_depth = d.ctq_depth;
        EXPECT_EQ(ZrCmpLabel(&d, 0), 0) << c.what;
        d.new_size++;
        EXPECT_EQ(ZrCmpLabel(&d, 0), 1) << c.what;
    }
}

TEST_F(LabelOps, DamagedLabelsAnalyse)
{
    // A damaged label drops back to the outer form that still checks out. With the record broken,
    // an intact volume header gives SGI_IRIX and an intact GPT gives EFI, and both miss the
    // expected name. With the GPT broken the protective MBR remains, and without a valid MBR
    // signature or volume header the result is UNKNOWN. The record starts at byte 1024 (block 2)
    // in the VTOC form and at 17408 (block 34) in the GPT form.
    struct Case {
        const char *what;
        int type;
        void (*damage)(const std::string &path);
        int want;
        unusable_t reason;  // with an expected name set
    } cases[] = {
        {"VTOC record checksum", ZRLABEL_ZRFS,
         [](const std::string &p) { write_at(p, 1024, "X", 1); }, ZRLABEL_SGI_IRIX, UNUSABLE_WRONGLABEL},
        {"VTOC without its directory entry", ZRLABEL_ZRFS,
         [](const std::string &p) {
             // The header checksum is renewed after the entry is cleared. Otherwise the case would
             // trip over the checksum and analyse as UNKNOWN, like the next one.
             auto b = read_at(p, 0, 512);
             memset(b.data() + 72, 0, 16);
             zrlabel_vh_checksum(b.data(), 0, 0);
             write_at(p, 0, b.data(), 512);
         },
         ZRLABEL_SGI_IRIX, UNUSABLE_WRONGLABEL},
        {"VTOC header checksum", ZRLABEL_ZRFS,
         [](const std::string &p) { write_at(p, 40, "\x01", 1); }, ZRLABEL_UNKNOWN, UNUSABLE_USABLE},
        {"VTOC magic", ZRLABEL_ZRFS,
         [](const std::string &p) { write_at(p, 0, "\x0c", 1); }, ZRLABEL_UNKNOWN, UNUSABLE_USABLE},
        {"GPT record checksum", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 17408, "X", 1); }, ZRLABEL_EFI, UNUSABLE_WRONGLABEL},
        {"GPT header CRC", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 512 + 16, "\x00\x00", 2); }, ZRLABEL_MBR, UNUSABLE_USABLE},
        {"GPT signature", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 512, "IFE", 3); }, ZRLABEL_MBR, UNUSABLE_USABLE},
        {"MBR signature", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 510, "\x00", 1); }, ZRLABEL_UNKNOWN, UNUSABLE_USABLE},
        {"GPT array CRC", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 1024 + 300, "\x01", 1); }, ZRLABEL_MBR, UNUSABLE_USABLE},
        {"GPT header size", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { write_at(p, 512 + 12, "\x10\x00", 2); }, ZRLABEL_MBR, UNUSABLE_USABLE},
        {"GPT entry size", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) {
             auto b = read_at(p, 0, 32768);
             b[512 + 84] = 64;
             write_at(p, 0, b.data(), b.size());
         },
         ZRLABEL_MBR, UNUSABLE_USABLE},
        {"truncated disk", ZRLABEL_ZRFS_EFI,
         [](const std::string &p) { (void)truncate(p.c_str(), 20000); }, -1, UNUSABLE_LABELREAD},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string path = labelled(("dm" + std::to_string(i++)).c_str(), c.type, 512, 409600, "good");
        c.damage(path);
        info_s d;
        LabelBuffers lb;
        std::string out = captured_stdout([&] { EXPECT_EQ(analyse(&d, lb.lb, path, 512, 409600, "good"), c.want) << c.what; });
        EXPECT_EQ(d.why_unusable, c.reason) << c.what;
        if (c.reason == UNUSABLE_WRONGLABEL) {
            EXPECT_NE(out.find("expected <good>, zrfs label NOT found!"), std::string::npos) << c.what << out;
        }
    }
}

TEST_F(LabelOps, AnalysisEdgeCases)
{
    // An expected name that differs.
    std::string gpt = labelled("e1", ZRLABEL_ZRFS_EFI, 512, 409600, "actual");
    info_s d;
    LabelBuffers lb;
    // The type stays 8 because the label itself is good; the mismatch shows in why_unusable and in
    // the message.
    std::string out = captured_stdout([&] { EXPECT_EQ(analyse(&d, lb.lb, gpt, 512, 409600, "wanted"), 8); });
    EXPECT_NE(out.find("expected <wanted> found <actual>!"), std::string::npos) << out;
    EXPECT_EQ(d.why_unusable, UNUSABLE_WRONGLABEL);
    EXPECT_STREQ(d.labelname, "actual");

    // A damaged depth check byte: GPT analyses as 8 and leaves depth 16 in the buffer.
    auto rec = read_at(gpt, 17408, 520);
    // Byte 352 holds the depth and 353 its inverted copy, 0xef for 16, so zero fails that check.
    // Renewing the record checksum keeps the record itself valid; without it the disk would
    // analyse as plain EFI.
    rec[353] = 0;
    zrlabel_set_checksum(rec.data());
    write_at(gpt, 17408, rec.data(), 520);
    ASSERT_EQ(analyse(&d, lb.lb, gpt, 512, 409600), 8);
    EXPECT_EQ(lb->primary_buf[17408 + 352], 16);
    EXPECT_EQ(d.stripebreadth, 0u) << "an older record carries no stripe breadth";

    // The same in the VTOC form: with the header flag the header's depth, without it 0.
    for (int ctq : {12, 0}) {
        std::string v = labelled(("e2" + std::to_string(ctq)).c_str(), ZRLABEL_ZRFS, 512, 409600, "v", 0, 1, ctq);
        // Depth 5 with a check byte of 0 instead of 0xfa is ignored, so the result shows the
        // header's value: 12 where the builder was given that depth, 0 where it was given 0.
        rec = read_at(v, 1024, 520);
        rec[352] = 5;
        rec[353] = 0;
        zrlabel_set_checksum(rec.data());
        write_at(v, 1024, rec.data(), 520);
        ASSERT_EQ(analyse(&d, lb.lb, v, 512, 409600), 7);
        EXPECT_EQ(d.ctq_depth, ctq);
    }

    // Revision 1.2 of the GPT header: accepted by the analysis, not by the reader.
    auto b = read_at(gpt, 0, 32768);
    // Byte 8 is the low byte of the revision. The CRC is computed with its own field as zero, so
    // bytes 16 to 19 are cleared first, and it covers 512 bytes because the header fills its whole
    // block.
    b[512 + 8] = 2;
    b[512 + 16] = b[512 + 17] = b[512 + 18] = b[512 + 19] = 0;
    uint32_t crc = ref_crc32(b.data() + 512, 512);
    memcpy(b.data() + 512 + 16, &crc, 4);
    write_at(gpt, 0, b.data(), b.size());
    ASSERT_EQ(analyse(&d, lb.lb, gpt, 512, 409600), 8);
    EXPECT_EQ(extract_zrlabel(lb->primary_buf, 32768, 512), nullptr);

    // An unusable path is not looked at.
    file_disk(&d, gpt, 512, 409600);
    d.path_state |= PATH_UNUSABLE;
    // The buffer still holds the label accepted above, so a result of 0 shows that the path state
    // decides before the contents do.
    EXPECT_EQ(ZrAnalyzeLabel(&d, lb.lb, 0), 0);
}

TEST_F(LabelOps, ForeignLabels)
{
    struct Case {
        const char *what;
        void (*make)(uint8_t *b);
        int want;
    } cases[] = {
        {"MBR only",
         [](uint8_t *b) {
             b[446 + 4] = 0x83;
             b[510] = 0x55;
             b[511] = 0xAA;
         },
         ZRLABEL_MBR},
        {"Sun VTOC in block 0",
         [](uint8_t *b) {
             uint32_t s = SUN_VTOC_SANE;
             memcpy(b + 188, &s, 4);  // little-endian host, as the form is
             b[508] = 0xBE;
             b[509] = 0xDA;
             // The XOR of the 255 big-endian words in bytes 0 to 509 goes into 510 and 511, so the
             // whole block XORs to zero. The mark at 508 and 509 is covered by it and has to be
             // written first.
             uint32_t x = 0;
             for (int i = 0; i < 510; i += 2)
                 x ^= (uint32_t)b[i] << 8 | b[i + 1];
             b[510] = (uint8_t)(x >> 8);
             b[511] = (uint8_t)x;
         },
         ZRLABEL_SUN_VTOC8},
        {"Sun VTOC in the second 512 bytes",
         [](uint8_t *b) {
             // The sanity value lies 12 bytes into the second 512, and the checksum covers bytes
             // 512 to 1021. Block 0 stays zero, so nothing there can be recognised instead.
             uint32_t s = SUN_VTOC_SANE;
             memcpy(b + 524, &s, 4);
             uint32_t x = 0;
             for (int i = 512; i < 1022; i += 2)
                 x ^= (uint32_t)b[i] << 8 | b[i + 1];
             b[1022] = (uint8_t)(x >> 8);
             b[1023] = (uint8_t)x;
         },
         ZRLABEL_SUN_VTOC16},
        {"partition map",
         [](uint8_t *b) {
             b[0] = 0x45, b[1] = 0x52, b[2] = 0x02, b[3] = 0x00;
             b[512] = 0x50, b[513] = 0x4D;
         },
         ZRLABEL_VKRMAP},
        {"volume header at 1024",
         [](uint8_t *b) {
             // Bytes 1026 and 1027 are a big-endian version: 4 is accepted, and 5 in the next case
             // is not.
             b[1024] = 0x48, b[1025] = 0x2B, b[1027] = 4;
         },
         ZRLABEL_VKRVH},
        {"volume header of a too new version",
         [](uint8_t *b) {
             b[1024] = 0x48, b[1025] = 0x2B, b[1027] = 5;
         },
         ZRLABEL_UNKNOWN},
    };
    for (const Case &c : cases) {
        std::string path = tmp.path("foreign");
        ASSERT_TRUE(make_sparse(path, 512 * 409600ull));
        // The cases share one file name; writing the full 32 KiB, zeros included, leaves nothing
        // from the case before.
        std::vector<uint8_t> b(32768);
        c.make(b.data());
        write_at(path, 0, b.data(), b.size());
        info_s d;
        LabelBuffers lb;
        EXPECT_EQ(analyse(&d, lb.lb, path, 512, 409600, "expected"), c.want) << c.what;
        EXPECT_EQ(d.why_unusable, UNUSABLE_USABLE) << c.what << ": only this system's forms check the name";
    }
}

TEST_F(LabelOps, VtocOverGptClearsTheGptBackup)
{
    for (uint64_t nblks : {409600ull - 2048, 300000ull}) {
        std::string path = labelled("conv", ZRLABEL_ZRFS_EFI, 512, 409600, "gpt");
        // The last two blocks hold the end of the backup array and the backup header. Seeing them
        // nonzero first keeps the later comparison from passing on a file that had no backup.
        auto tail = read_at(path, 512ull * (409600 - 2), 1024);
        EXPECT_NE(std::vector<uint8_t>(1024, 0), tail);
        info_s d;
        file_disk(&d, path, 512, 409600);
        LabelBuffers lb;
        // Also with the data area up to the last block: it is being relabelled.
        ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "vtoc", nblks, 1), 0);
        ASSERT_EQ(ZrWriteLabel(&d, lb.lb, 0, nullptr), 0);
        ZrClose_Device(&d);
        EXPECT_EQ(read_at(path, 512ull * (409600 - 2), 1024), std::vector<uint8_t>(1024, 0)) << nblks;
        // A successful write also updates the current name, type and size in the record, with no
        // further read.
        EXPECT_STREQ(d.labelname, "vtoc");
        EXPECT_EQ(d.type, ZRLABEL_ZRFS);
        EXPECT_EQ(d.size, nblks);
    }
}

TEST_F(LabelOps, RemoveLabel)
{
    std::string path = labelled("rm", ZRLABEL_ZRFS_EFI, 512, 409600, "gone");
    info_s d;
    file_disk(&d, path, 512, 409600);
    d.maxsize_efi = 1234;
    LabelBuffers lb;
    // This prepares the buffers and the pending fields; the ZrWriteLabel call below carries the
    // removal out on the disk.
    EXPECT_EQ(ZrRemoveLabel(lb.lb, &d), 0);
    EXPECT_STREQ(d.new_labelname, "   ");
    EXPECT_EQ(d.new_type, 0);
    EXPECT_EQ(d.new_size, 0u);
    EXPECT_EQ(d.maxsize_dflt, 1234u);
    ASSERT_EQ(ZrWriteLabel(&d, lb.lb, 0, nullptr), 0);
    ZrClose_Device(&d);
    EXPECT_EQ(read_at(path, 0, VHSIZE), std::vector<uint8_t>(VHSIZE, 0));
    EXPECT_EQ(read_at(path, 512ull * (409600 - 2), 1024), std::vector<uint8_t>(1024, 0));
    LabelBuffers rb;
    EXPECT_EQ(analyse(&d, rb.lb, path, 512, 409600), ZRLABEL_UNKNOWN);
}

TEST_F(LabelOps, ReadFailures)
{
    info_s d;
    LabelBuffers lb;
    file_disk(&d, tmp.path("missing"), 512, 100);
    char err[512] = "";
    EXPECT_EQ(ZrReadLabel(&d, lb.lb, 0, err, sizeof err), -1);
    EXPECT_EQ(d.why_unusable, UNUSABLE_LABELREAD);
    EXPECT_NE(strstr(err, "missing"), nullptr) << err;
    EXPECT_EQ(d.fd, -1);

    std::string small = tmp.path("small");
    ASSERT_TRUE(make_sparse(small, 1000));
    file_disk(&d, small, 512, 2);
    EXPECT_EQ(ZrReadLabel(&d, lb.lb, 0, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "short read"), nullptr) << err;
    EXPECT_EQ(d.why_unusable, UNUSABLE_LABELREAD);
    EXPECT_TRUE(d.path_state & PATH_UNUSABLE);
    EXPECT_EQ(d.fd, -1);
    // Bounded reason text, whatever the path length.
    char tiny[16];
    EXPECT_EQ(ZrReadLabel(&d, lb.lb, 0, tiny, sizeof tiny), -1);
    // Fifteen characters and the terminator fill the 16 bytes, so the longer message was cut and
    // still ended properly.
    EXPECT_EQ(strlen(tiny), 15u);
}

// A device seam whose block numbers wrap: offsets are taken modulo
// wrap_bytes, as a driver that drops the high bits of the block number.
struct WrappingDevice {
    // Static because the table holds a plain function pointer with no object behind it, so two
    // wrapping devices with different limits cannot be in use together.
    static inline uint64_t wrap_bytes;
    static off_t wrapped_lseek(void *ctx, int fd, off_t off, int whence)
    {
        const devaccess_ops_t *sys = DevAccessDefaults();
        if (whence == SEEK_SET && off >= 0 && (uint64_t)off >= wrap_bytes) {
            // The real position wraps but the requested offset is returned, so the caller sees a
            // seek that worked. With wrap_bytes of 2^40, a seek to 2^40 + 512 lands at 512, and a
            // write there hits the primary label.
            off_t got = sys->lseek(ctx, fd, (off_t)((uint64_t)off % wrap_bytes), SEEK_SET);
            return got < 0 ? got : off;
        }
        return sys->lseek(ctx, fd, off, whence);
    }
    static constexpr devaccess_ops_t ops{.lseek = wrapped_lseek};
    ScopedInstall<devaccess_ops_t> installed{DevAccessInstall, &ops};
    explicit WrappingDevice(uint64_t bytes) { wrap_bytes = bytes; }
};

TEST_F(LabelOps, WrapAt31BitsRestoresAndStopsBackups)
{
    // The backing file is as large as the addressable part; the path claims more.
    const uint64_t blocks = (1ull << 32) + (1ull << 20);
    std::string path = tmp.path("wrap31");
    ASSERT_TRUE(make_sparse(path, 512ull << 31));
    // A pattern is used because a sparse file reads as zeros, and leftover zeros would then look
    // the same as a restored area.
    std::vector<uint8_t> before(VHSIZE);
    for (size_t i = 0; i < before.size(); i++)
        before[i] = (uint8_t)(i * 131 + 7);
    ASSERT_TRUE(write_at(path, 0, before.data(), before.size()));

    WrappingDevice dev(512ull << 31);
    info_s d;
    file_disk(&d, path, 512, blocks, blocks / 2048, 64, 32);
    ZrAnalyzeLabel(&d, nullptr, 0);
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "big", 0, 0), 0);
    uint64_t wrap = 0;
    EXPECT_EQ(ZrWriteLabel(&d, lb.lb, 0, &wrap), -1);
    // The disk has more than 2^32 blocks as well, but a driver that wraps at 2^31 also maps block
    // 2^32 to 0, so the lower limit is the one to report.
    EXPECT_EQ(d.why_unusable, UNUSABLE_VRFY_WRAP31);
    EXPECT_TRUE(d.path_state & PATH_WRAP);
    EXPECT_TRUE(d.path_state & PATH_UNUSABLE);
    EXPECT_EQ(DriverWraps, 1);
    EXPECT_EQ(d.maxsize_efi, efi_qvfs_maxsize(&d, 1ull << 31));
    // The caller gets back the largest default size for the part that can be addressed.
    EXPECT_EQ(wrap, d.maxsize_dflt);
    EXPECT_EQ(d.type, ZRLABEL_UNKNOWN);
    EXPECT_EQ(d.size, d.maxsize_dflt);
    ZrClose_Device(&d);
    // Every byte the primary write overwrote is back, not only the first 32 KiB.
    EXPECT_EQ(read_at(path, 0, VHSIZE), before);

    // With DriverWraps set a label fits and is written without its backup.
    file_disk(&d, path, 512, 1ull << 31);
    d.info_flags = 0;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "small", 100000, 0), 0);
    // The builder still plans a backup; leaving it out is the writer's doing, which the zeros read
    // at that offset below confirm.
    ASSERT_GT(lb->backup_len, 0u);
    ASSERT_EQ(ZrWriteLabel(&d, lb.lb, 0, nullptr), 0);
    ZrClose_Device(&d);
    EXPECT_EQ(read_at(path, lb->backup_offset, lb->backup_len), std::vector<uint8_t>(lb->backup_len, 0));
}

TEST_F(LabelOps, WrapAt32Bits)
{
    const uint64_t blocks = (1ull << 33);
    std::string path = tmp.path("wrap32");
    ASSERT_TRUE(make_sparse(path, 512ull << 32));
    WrappingDevice dev(512ull << 32);
    info_s d;
    file_disk(&d, path, 512, blocks, blocks / 2048, 64, 32);
    ZrAnalyzeLabel(&d, nullptr, 0);
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "big", 0, 0), 0);
    // The data area must reach past 2^32 blocks for this case. Block 2^31 is still distinct from
    // block 0 here, so the 31-bit reason would be wrong.
    ASSERT_GT(d.new_size, 0xFFFFFFFFull);
    uint64_t wrap = 0;
    EXPECT_EQ(ZrWriteLabel(&d, lb.lb, 0, &wrap), -1);
    EXPECT_EQ(d.why_unusable, UNUSABLE_VRFY_WRAP32);
    EXPECT_EQ(wrap, efi_qvfs_maxsize(&d, 1ull << 32));
    ZrClose_Device(&d);
}

// A real sparse file of more than 2^32 blocks: nothing wraps, the label is
// written with its backup at the very end.
TEST_F(LabelOps, SparseDiskBeyond32BitBlocks)
{
    // The backup header belongs in block 2^32 + 4095. Cut to 32 bits that would be block 4095, so
    // finding it at the true end rules out lost high bits.
    const uint64_t blocks = (1ull << 32) + 4096;
    std::string path = tmp.path("huge");
    if (!make_sparse(path, 512 * blocks))
        GTEST_SKIP() << "the file system here cannot hold a 2 TiB sparse file";
    info_s d;
    file_disk(&d, path, 512, blocks, blocks / 2048, 64, 32);
    ZrAnalyzeLabel(&d, nullptr, 0);
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "huge", 0, 0), 0);
    EXPECT_EQ(d.new_size, blocks - (2048 + 32 + 16385));
    uint64_t wrap = 7;
    ASSERT_EQ(ZrWriteLabel(&d, lb.lb, 0, &wrap), 0);
    EXPECT_EQ(wrap, 0u);
    EXPECT_EQ(d.why_unusable, UNUSABLE_USABLE);
    EXPECT_FALSE(d.path_state & PATH_WRAP);
    EXPECT_EQ(DriverWraps, 0);
    ZrClose_Device(&d);
    auto hdr = read_at(path, 512 * (blocks - 1), 512);
    ASSERT_EQ(hdr.size(), 512u);
    EXPECT_EQ(memcmp(hdr.data(), "EFI PART", 8), 0);
    EXPECT_EQ(le64(hdr.data() + 24), blocks - 1);
    // The protective MBR's 32-bit size saturates.
    auto mbr = read_at(path, 0, 512);
    EXPECT_EQ(le32(mbr.data() + 446 + 12), 0xFFFFFFFFu);
    LabelBuffers rb;
    EXPECT_EQ(analyse(&d, rb.lb, path, 512, blocks, "huge"), ZRLABEL_ZRFS_EFI);
    EXPECT_EQ(d.size, blocks - (2048 + 32 + 16385));
}

TEST_F(LabelOps, VerifyShortDisk)
{
    std::string path = tmp.path("short");
    ASSERT_TRUE(make_sparse(path, 512 * 4096));
    info_s d;
    file_disk(&d, path, 512, 8192);  // claims twice what is there
    // After 2048 leading blocks, 6144 more end at block 8191, but the file holds 4096 blocks, so
    // the last one cannot be read.
    d.size = 8192 - 2048;
    EXPECT_EQ(verify_lun_readable(&d, 0, 0), -1);
    EXPECT_EQ(d.why_unusable, UNUSABLE_VRFY_LAST);
    d.size = 1000;
    // The state left by the failed check is cleared, so the flag tested below comes from the
    // second call. The area now ends at 2048 + 1000 = 3048, within the 4096 blocks present.
    d.path_state = PATH_AVAILABLE;
    EXPECT_EQ(verify_lun_readable(&d, 0, 0), 0);
    EXPECT_FALSE(d.path_state & PATH_UNUSABLE);
    ZrClose_Device(&d);
}

}  // namespace
