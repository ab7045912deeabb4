// Labels checked by readers that no one here wrote: blkid, sfdisk and sgdisk
// on loop devices (512- and 4096-byte sectors), and a Python struct + zlib
// decoder in this directory. Loop devices need root; each check skips
// cleanly when its tool or root is missing.
#include "tests/fsmlib/label_fixture.h"

#include <map>
#include <sstream>

using namespace labeltest;

#ifndef QV_TEST_SOURCE_DIR
#define QV_TEST_SOURCE_DIR "."
#endif

namespace {

const std::string kDecoder = std::string(QV_TEST_SOURCE_DIR) + "/label_decode.py";

bool have(const char *tool) { return !run(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

std::string guid_text(const uint8_t *p)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(p), p[4] | p[5] << 8,
             p[6] | p[7] << 8, p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
    return buf;
}

std::map<std::string, std::string> decode(const std::string &path, int bps)
{
    return key_values(run(python3() + " " + kDecoder + " decode " + path + " " + std::to_string(bps) + " 2>&1"));
}

// A loop device over a sparse file, detached (with its partitions) when done.
class Loop {
public:
    Loop(const std::string &file, uint64_t bytes, int sector) : file_(file), sector_(sector)
    {
        if (make_sparse(file, bytes))
            attach(false);
    }
    ~Loop() { detach(); }
    void attach(bool partitions)
    {
        std::string cmd = "losetup -f --show";
        if (partitions)
            cmd += " -P";
        if (sector_ != 512)
            cmd += " --sector-size " + std::to_string(sector_);
        dev_ = run(cmd + " " + file_ + " 2>/dev/null");
        while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' '))
            dev_.pop_back();
        // Where the kernel does not scan the table itself, partx adds what it reads.
        if (partitions && !dev_.empty() && access(part(1).c_str(), F_OK) != 0)
            (void)run("partx -a " + dev_ + " 2>/dev/null");
    }
    void detach()
    {
        if (dev_.empty())
            return;
        (void)run("partx -d " + dev_ + " 2>/dev/null");
        (void)run("losetup -d " + dev_ + " 2>/dev/null");
        dev_.clear();
    }
    const std::string &dev() const { return dev_; }
    std::string part(int n) const { return dev_ + "p" + std::to_string(n); }

private:
    std::string file_, dev_;
    int sector_;
};

struct OutsideTools : ::testing::Test {
    TempDir tmp;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        if (!have("losetup") || !have("python3"))
            GTEST_SKIP() << "losetup or python3 not available";
        DevAccessInstall(nullptr);
        DriverWraps = 0;
    }
    // Identifies the loop device as discovery would and writes a label of the
    // type (GPT unless said), at the full size or at one that stays clear of
    // the GPT's reserved partition.
    bool label(const Loop &loop, info_s *d, label_buffer_t *lb, const char *name, bool full_size,
               int type = ZRLABEL_ZRFS_EFI)
    {
        info_init(d);
        ZrSnprintf(d->rawdevice, sizeof d->rawdevice, "%s", loop.dev().c_str());
        d->info_flags = INFO_BLOCKDEV;
        char err[256] = "";
        if (ZrOpen_Device(d, 0, err, sizeof err, 0) != 0)
            return false;
        d->path_state |= PATH_AVAILABLE;
        ZrAnalyzeLabel(d, nullptr, 0);
        d->new_stripebreadth = 8;
        const uint32_t bps = (uint32_t)d->geom.bps;
        const uint64_t n = d->raw_blockcount;
        // Without the block-device allowance the data partition ends where the
        // reserved partition 8 begins.
        const uint64_t room = n - (VHSIZE / bps + 16384 / bps + 16385);
        uint64_t nblks = full_size ? 0 : room;
        if (type == ZRLABEL_ZRFS && full_size)
            nblks = n - VHSIZE / bps;  // the explicit full size
        if (ZrBuildLabel(lb, d, 16, 0, type, name, nblks, 0) != 0)
            return false;
        uint64_t wrap = 0;
        int r = ZrWriteLabel(d, lb, 0, &wrap);
        ZrClose_Device(d);
        return r == 0;
    }
};

TEST_F(OutsideTools, GptLabelsAgreeWithBlkidSfdiskSgdiskAndPython)
{
    for (int bps : {512, 4096}) {
        SCOPED_TRACE("sector size " + std::to_string(bps));
        const uint64_t bytes = bps == 512 ? (128ull << 20) : (256ull << 20);
        Loop loop(tmp.path("gpt" + std::to_string(bps)), bytes, bps);
        if (loop.dev().empty())
            GTEST_SKIP() << "no loop device could be attached";
        info_s d;
        LabelBuffers lb;
        ASSERT_TRUE(label(loop, &d, lb.lb, "outside-disk", false));
        ASSERT_EQ(d.geom.bps, bps);
        const uint64_t n = bytes / bps, p = 16384 / bps, l = VHSIZE / bps;
        const uint8_t *arr = lb->primary_buf + 2 * bps;
        const std::string disk_guid = guid_text(lb->primary_buf + bps + 56);
        const std::string label_type = "4d4806f0-e756-11d9-8cd6-001143a60701";
        const std::string data_type = "147a7bd0-e758-11d9-8cd6-001143a60701";
        const std::string resv_type = "6a945a3b-1dd2-11b2-99a6-080020736631";

        // Our own decoder, in Python with struct and zlib.
        auto py = decode(loop.dev(), bps);
        EXPECT_EQ(py["form"], "gpt");
        EXPECT_EQ(py["mbr_sig"], "aa55");
        EXPECT_EQ(py["pmbr"], "ee 1 " + std::to_string(n - 1));
        EXPECT_EQ(py["hdr_sig"], "EFI PART");
        EXPECT_EQ(py["hdr_hcrc_ok"], "1");
        EXPECT_EQ(py["array_crc_ok"], "1");
        EXPECT_EQ(py["hdr_guid"], disk_guid);
        EXPECT_EQ(py["hdr_first"], std::to_string(p + 2));
        EXPECT_EQ(py["hdr_last"], std::to_string(n - p - 2));
        EXPECT_EQ(py["p0"].substr(0, 36), label_type);
        EXPECT_EQ(py["p1"], data_type + " " + std::to_string(l) + " " + std::to_string(l + d.size - 1) + " 0 " +
                                guid_text(arr + 128 + 16) + " QVFS-DATA");
        EXPECT_EQ(py["p8"].substr(py["p8"].size() - 17), "QVFS-outside-disk");
        EXPECT_EQ(py["name"], "outside-disk");
        EXPECT_EQ(py["record_sum"], "0");
        EXPECT_EQ(py["version"], "2");
        EXPECT_EQ(py["stripebreadth"], "8");
        EXPECT_EQ(py["depth"], "16");
        EXPECT_EQ(py["depth_xor_ok"], "1");
        EXPECT_EQ(py["bak_hcrc_ok"], "1");
        EXPECT_EQ(py["bak_my"], std::to_string(n - 1));
        EXPECT_EQ(py["bak_elba"], std::to_string(n - p - 1));
        EXPECT_EQ(py["bak_array_same"], "1");
        EXPECT_EQ(py["bak_guid"], disk_guid);

        if (have("blkid")) {
            auto whole = key_values(run("blkid -p -o udev " + loop.dev() + " 2>&1"));
            EXPECT_EQ(whole["ID_PART_TABLE_TYPE"], "gpt");
            EXPECT_EQ(whole["ID_PART_TABLE_UUID"], disk_guid);
        }
        if (have("sfdisk")) {
            std::string js = tmp.path("sfdisk.json");
            int st = 0;
            (void)run("sfdisk --json " + loop.dev() + " > " + js + " 2>/dev/null", &st);
            ASSERT_EQ(st, 0);
            auto sf = key_values(run(python3() + " " + kDecoder + " sfdisk " + js + " 2>&1"));
            EXPECT_EQ(sf["label"], "gpt");
            EXPECT_EQ(sf["id"], disk_guid);
            EXPECT_EQ(sf["firstlba"], std::to_string(p + 2));
            EXPECT_EQ(sf["lastlba"], std::to_string(n - p - 2));
            EXPECT_EQ(sf["sectorsize"], std::to_string(bps));
            EXPECT_EQ(sf["part1"], label_type + " " + std::to_string(p + 2) + " " + std::to_string(l - p - 2) + " " +
                                       guid_text(arr + 16) + " QVFS-LABEL");
            EXPECT_EQ(sf["part2"], data_type + " " + std::to_string(l) + " " + std::to_string(d.size) + " " +
                                       guid_text(arr + 128 + 16) + " QVFS-DATA");
            EXPECT_EQ(sf["part9"], resv_type + " " + std::to_string(n - p - 2 - 16383) + " 16384 " +
                                       guid_text(arr + 1024 + 16) + " QVFS-outside-disk");
            std::string verify = run("sfdisk --verify " + loop.dev() + " 2>&1", &st);
            EXPECT_EQ(st, 0) << verify;
            EXPECT_NE(verify.find("No errors detected."), std::string::npos) << verify;
            EXPECT_EQ(verify.find("verlap"), std::string::npos) << verify;
        }
        if (have("sgdisk")) {
            int st = 0;
            std::string v = run("sgdisk -v " + loop.dev() + " 2>&1", &st);
            EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
            EXPECT_EQ(v.find("mismatch"), std::string::npos) << v;
            EXPECT_EQ(v.find("Problem:"), std::string::npos) << v;
            // The header fills its whole block (the form sets headerSize to the
            // block size, as UEFI allows); for 4096-byte blocks sgdisk only
            // cautions that it checks the CRC over more than 512 bytes.
            if (bps == 512) {
                EXPECT_EQ(v.find("CRC"), std::string::npos) << v;
            }
        }
        if (have("blkid") && have("partx")) {
            loop.detach();
            loop.attach(true);
            ASSERT_FALSE(loop.dev().empty());
            auto p2 = key_values(run("blkid -p -o udev " + loop.part(2) + " 2>&1"));
            EXPECT_EQ(p2["ID_PART_ENTRY_SCHEME"], "gpt");
            EXPECT_EQ(p2["ID_PART_ENTRY_TYPE"], data_type);
            EXPECT_EQ(p2["ID_PART_ENTRY_NAME"], "QVFS-DATA");
            EXPECT_EQ(p2["ID_PART_ENTRY_NUMBER"], "2");
            EXPECT_EQ(p2["ID_PART_ENTRY_UUID"], guid_text(arr + 128 + 16));
            // blkid counts offsets and sizes in 512-byte sectors.
            EXPECT_EQ(p2["ID_PART_ENTRY_OFFSET"], std::to_string(l * bps / 512));
            EXPECT_EQ(p2["ID_PART_ENTRY_SIZE"], std::to_string(d.size * bps / 512));
            auto p1 = key_values(run("blkid -p -o udev " + loop.part(1) + " 2>&1"));
            EXPECT_EQ(p1["ID_PART_ENTRY_NAME"], "QVFS-LABEL");
            EXPECT_EQ(p1["ID_PART_ENTRY_TYPE"], label_type);
            auto p9 = key_values(run("blkid -p -o udev " + loop.part(9) + " 2>&1"));
            EXPECT_EQ(p9["ID_PART_ENTRY_NAME"], "QVFS-outside-disk");
            EXPECT_EQ(p9["ID_PART_ENTRY_TYPE"], resv_type);
        }
    }
}

// On a plain block device the default size lets the data partition run into
// the reserved partition 8: the form counts those 16384 blocks as data room
// on disks without SCSI access. The tools rightly call that an overlap; the
// layout asserted here is the intended one.
TEST_F(OutsideTools, DefaultSizeOnABlockDeviceOverlapsTheReservedPartition)
{
    Loop loop(tmp.path("overlap"), 128ull << 20, 512);
    if (loop.dev().empty())
        GTEST_SKIP() << "no loop device could be attached";
    info_s d;
    LabelBuffers lb;
    ASSERT_TRUE(label(loop, &d, lb.lb, "overlap", true));
    const uint64_t n = (128ull << 20) / 512;
    const uint8_t *arr = lb->primary_buf + 1024;
    EXPECT_EQ(le64(arr + 128 + 40), n - 34) << "data partition ends at the last usable block";
    EXPECT_EQ(le64(arr + 1024 + 40), n - 34);
    EXPECT_EQ(le64(arr + 1024 + 32), n - 34 - 16383);
    auto py = decode(loop.dev(), 512);
    EXPECT_EQ(py["hdr_hcrc_ok"], "1");
    EXPECT_EQ(py["array_crc_ok"], "1");
    if (have("sgdisk")) {
        std::string v = run("sgdisk -v " + loop.dev() + " 2>&1");
        EXPECT_NE(v.find("overlap"), std::string::npos) << v;
        EXPECT_EQ(v.find("CRC"), std::string::npos) << v;
    }
    if (have("sfdisk")) {
        std::string v = run("sfdisk --verify " + loop.dev() + " 2>&1");
        EXPECT_NE(v.find("verlap"), std::string::npos) << v;
    }
}

// A VTOC label written at the full size over a GPT one leaves no backup GPT
// header at the end of the disk for partitioning tools to offer to restore.
TEST_F(OutsideTools, VtocOverGptLeavesNoBackupToRestore)
{
    if (!have("sgdisk"))
        GTEST_SKIP() << "sgdisk not available";
    for (int sector : {512, 4096}) {
        Loop loop(tmp.path("conv" + std::to_string(sector)), 1ull << 30, sector);
        if (loop.dev().empty())
            GTEST_SKIP() << "no loop device could be attached";
        info_s d;
        LabelBuffers lb;
        ASSERT_TRUE(label(loop, &d, lb.lb, "was-gpt", false)) << sector;
        std::string gpt = run("sgdisk -p " + loop.dev() + " 2>&1");
        ASSERT_NE(gpt.find("QVFS-DATA"), std::string::npos) << gpt;
        ASSERT_TRUE(label(loop, &d, lb.lb, "now-vtoc", true, ZRLABEL_ZRFS)) << sector;
        std::string v = run("sgdisk -v " + loop.dev() + " 2>&1");
        EXPECT_EQ(v.find("backup"), std::string::npos) << sector << ": " << v;
        EXPECT_NE(v.find("No problems found"), std::string::npos) << sector << ": " << v;
        std::string p = run("sgdisk -p " + loop.dev() + " 2>&1");
        EXPECT_EQ(p.find("QVFS-DATA"), std::string::npos) << sector << ": " << p;
    }
}

// The Python decoder also reads the VTOC form, from a plain file.
TEST(OutsideDecoder, VtocForm)
{
    if (!have("python3"))
        GTEST_SKIP() << "python3 not available";
    TempDir tmp;
    std::string path = tmp.path("vtoc");
    ASSERT_TRUE(make_sparse(path, 512ull * 409600));
    info_s d;
    file_disk(&d, path, 512, 409600, 200, 64, 32);
    d.new_stripebreadth = 4;
    LabelBuffers lb;
    ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 9, 0, ZRLABEL_ZRFS, "py-vtoc", 0, 1), 0);
    ASSERT_EQ(ZrWriteLabel(&d, lb.lb, 0, nullptr), 0);
    ZrClose_Device(&d);
    auto py = key_values(run(python3() + " " + kDecoder + " decode " + path + " 512 2>&1"));
    EXPECT_EQ(py["form"], "vtoc");
    EXPECT_EQ(py["vh_sum"], "0");
    EXPECT_EQ(py["vh_xor"], "0");
    EXPECT_EQ(py["sun_magic"], "dabe");
    EXPECT_EQ(py["vdir"], "ZRFSLABL/2/520");
    EXPECT_EQ(py["data"], "2048+407552 type 3");
    EXPECT_EQ(py["name"], "py-vtoc");
    EXPECT_EQ(py["record_sum"], "0");
    EXPECT_EQ(py["depth"], "9");
    EXPECT_EQ(py["stripebreadth"], "4");
}

}  // namespace
