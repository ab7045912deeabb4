// Identification and I/O of real block devices: loop devices over sparse
// files. Needs root (losetup); skipped otherwise. Every device is detached
// by its owner, whatever the test's outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fsmlib/arraytab.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "tests/fsmlib/capture.h"
#include "tests/fsmlib/label_fixture.h"

namespace {

// The command's output without trailing blanks, or "" when it failed.
std::string run(const std::string &cmd)
{
    int status = 0;
    std::string out = labeltest::run(cmd, &status);
    // Both a failed command and one that prints nothing come back as "", so callers need only test
    // empty().
    if (status != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Owns a temporary directory, an image file and the loop device attached to it. The constructor
// cannot return an error: it stops at the first failure, and the members filled so far tell the
// destructor what to undo. An empty dev() therefore means that nothing is attached.
class LoopDevice {
public:
    LoopDevice(uint64_t bytes, int sector_size)
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/fsmloopXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        file_ = dir_ + "/disk.img";
        int fd = ::open(file_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // Extending by ftruncate allocates no data blocks, so even the 64 MiB image takes almost
        // no space.
        bool sized = ftruncate(fd, (off_t)bytes) == 0;
        ::close(fd);
        if (!sized)
            return;
        // -f picks the first free device and --show prints its path, which becomes dev_.
        std::string cmd = "losetup -f --show";
        if (sector_size != 512)
            cmd += " --sector-size " + std::to_string(sector_size);
        dev_ = run(cmd + " " + file_ + " 2>/dev/null");
    }
    ~LoopDevice()
    {
        // The order matters: detach before the image goes, and unlink before rmdir, which accepts
        // only an empty directory.
        if (!dev_.empty())
            (void)run("losetup -d " + dev_ + " 2>/dev/null");
        if (!file_.empty())
            unlink(file_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    const std::string &dev() const { return dev_; }
    const std::string &file() const { return file_; }
    // "/dev/loop3" gives "loop3". With an empty dev_, rfind returns npos, npos + 1 wraps to 0, and
    // the result is "".
    std::string name() const { return dev_.substr(dev_.rfind('/') + 1); }

private:
    std::string dir_, file_, dev_;
};

struct LoopTest : ::testing::Test {
    info_s info;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        if (run("command -v losetup").empty())
            GTEST_SKIP() << "losetup not available";
        DevAccessInstall(nullptr);
        reset_inquiry_table();
        test_for_raid_config = 0;
        info_init(&info);
    }
    // The test's LoopDevice is a local of the test body, so its destructor has already run by now;
    // Linux puts off detaching a device that is still open until its last close.
    void TearDown() override { ZrClose_Device(&info); }
    // As the explicit path list marks a plain block device.
    int open_blockdev(const LoopDevice &loop)
    {
        info_init(&info);
        ZrSnprintf(info.rawdevice, sizeof info.rawdevice, "%s", loop.dev().c_str());
        // Must follow info_init. ScsiIdentificationOfALoopDeviceFails opens the same kind of
        // device without this flag and is refused.
        info.info_flags = INFO_BLOCKDEV;
        char err[256] = "";
        return ZrOpen_Device(&info, 0, err, sizeof err, 0);
    }
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// end the test.
#define REQUIRE_LOOP(loop)                                      \
    do {                                                        \
        if ((loop).dev().empty())                               \
            GTEST_SKIP() << "no loop device could be attached"; \
    } while (0)

TEST_F(LoopTest, IdentifiesAPlainBlockDevice)
{
    LoopDevice loop(64ull << 20, 512);
    REQUIRE_LOOP(loop);
    ASSERT_EQ(open_blockdev(loop), 0);
    EXPECT_NE(info.fd, -1);
    struct stat st;
    ASSERT_EQ(stat(loop.dev().c_str(), &st), 0);
    EXPECT_EQ(info.info_rawdev, st.st_rdev);
    EXPECT_STREQ(info.inquiry_string, "Linux Blockdev");
    // Capacity counts sectors, not bytes: 64 MiB / 512 = 131072.
    EXPECT_EQ(info.geom.capacity, (64ull << 20) / 512);
    EXPECT_EQ(info.raw_blockcount, info.geom.capacity);
    EXPECT_EQ(info.sectorsize, 512);
    EXPECT_EQ(info.geom.bps, 512);
    char want[64];
    // Host id and device number, eight hex digits each; device 7:0 has st_rdev 0x700 and ends in
    // "00000700".
    ZrSnprintf(want, sizeof want, "DBLK%08x%08x", (uint32_t)gethostid(), (uint32_t)st.st_rdev);
    EXPECT_STREQ(info.serial_number, want);

    int rot = get_device_special_state(loop.name().c_str(), "rotational");
    EXPECT_TRUE(rot == 0 || rot == 1) << rot;
    // Reads the same attribute through the shell; run() strips the newline, so the strings compare
    // equal.
    std::string direct = run("cat /sys/block/" + loop.name() + "/queue/rotational");
    EXPECT_EQ(std::to_string(rot), direct);
    EXPECT_EQ(get_device_special_state(loop.name().c_str(), "no_such_attribute"), -1);
}

TEST_F(LoopTest, LargeSectorsCountCapacityInThem)
{
    LoopDevice loop(32ull << 20, 4096);
    REQUIRE_LOOP(loop);
    ASSERT_EQ(open_blockdev(loop), 0);
    EXPECT_EQ(info.sectorsize, 4096);
    // 32 MiB / 4096 = 8192 sectors, where 512-byte units would give 65536.
    EXPECT_EQ(info.geom.capacity, (32ull << 20) / 4096);
    EXPECT_EQ(info.geom.cap_bps, 4096);
}

TEST_F(LoopTest, ScsiIdentificationOfALoopDeviceFails)
{
    LoopDevice loop(16ull << 20, 512);
    REQUIRE_LOOP(loop);
    info_init(&info);
    ZrSnprintf(info.rawdevice, sizeof info.rawdevice, "%s", loop.dev().c_str());
    ASSERT_EQ(ZrOpen_Device(&info, 0, nullptr, 0, 0), -1);  // the driver refuses SG_IO
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(info.why_unusable, UNUSABLE_INQUIRY);
    EXPECT_STREQ(info.inquiry_string, "unknown");
}

TEST_F(LoopTest, WritesReachTheBackingFile)
{
    LoopDevice loop(16ull << 20, 512);
    REQUIRE_LOOP(loop);
    ASSERT_EQ(open_blockdev(loop), 0);
    EXPECT_EQ(info.open_mode, 0);
    char block[4096];
    // The products wrap at 256, and since 7 is odd the pattern repeats only every 256 bytes, so
    // data shifted by a few bytes does not match.
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = (char)(i * 7);
    char err[256] = "";
    ASSERT_EQ(ZrWriteDevice(&info, block, sizeof block, 1 << 20, 0, err, sizeof err), 0) << err;
    EXPECT_EQ(info.open_mode, 1);
    char back[4096] = {};
    ASSERT_EQ(ZrReadDevice(&info, back, sizeof back, 1 << 20, 0, err, sizeof err), 0) << err;
    EXPECT_EQ(memcmp(back, block, sizeof block), 0);
    info.geom.bps = 512;
    // This call takes a block number, (1 << 20) / 512 = 2048, where ZrReadDevice took the byte
    // offset.
    ASSERT_EQ(read_block_n(&info, (1 << 20) / 512, back, 512, "block", 0), 0);
    EXPECT_EQ(memcmp(back, block, 512), 0);
    ZrClose_Device(&info);  // flushes the buffer cache

    // Reading the image itself bypasses the loop device, so the match shows that the data went
    // through to the file.
    int fd = ::open(loop.file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The buffer still holds the expected pattern from the earlier read; without clearing it the
    // final comparison could pass on stale data.
    memset(back, 0, sizeof back);
    EXPECT_EQ(pread(fd, back, sizeof back, 1 << 20), (ssize_t)sizeof back);
    ::close(fd);
    EXPECT_EQ(memcmp(back, block, sizeof block), 0);

    // Past the end of the device: a short read.
    ASSERT_EQ(open_blockdev(loop), 0);
    // Starts at the last sector, so only 512 of the 4096 bytes asked for exist.
    ASSERT_EQ(ZrReadDevice(&info, back, sizeof back, (16 << 20) - 512, 0, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "short read"), nullptr) << err;
}

}  // namespace
