// The permission switches against the kernel client's in-process control
// device: the pairing rules, the exemption they give and take back, a
// refusal of either side, and the close-on-exec open of the device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <vector>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/vfs/zrsupport.h"
#include "extapi/zrapi.h"
#include "tests/support/inproc_ctldev.h"
#include "tests/support/seam_scope.h"

namespace {

static_assert(ZRFSCTL_PERMCHK_ENABLE == PERMCHK_ENABLE && ZRFSCTL_PERMCHK_DISABLE == PERMCHK_DISABLE,
              "the switches' request numbers are the control device's");

// Opens as the in-process device, with the path and flags each open asked for.
struct OpenLog {
    static inline std::vector<std::pair<std::string, int>> opens;
    static int open_fn(void *, const char *path, int flags)
    {
        opens.emplace_back(path, flags);
        return inproc_ctldev::open_fn(nullptr, path, flags);
    }
    static inline const zr_ioctl_ops_t ops = {nullptr, open_fn, inproc_ctldev::ioctl_fn, inproc_ctldev::close_fn};
};

class PermSwitches : public ::testing::Test {
protected:
    ScopedInstall<zr_ioctl_ops_t> ctl{ZrIoctlInstall, &OpenLog::ops};

    void SetUp() override
    {
        OpenLog::opens.clear();
        linuxif_test_reset();
        linuxif_test_set_fsuid(linuxif_current(), 0);
        ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
    }
    void TearDown() override
    {
        linuxif_test_set_fsuid(linuxif_current(), 0);
        if (zrfsctl_fd != -1)
            (void)ZrApi_EnablePermChecking();
        // Unloading fails while a control descriptor is still open.
        EXPECT_EQ(linuxif_module_unload(), 0);
        linuxif_test_reset();
    }
};

TEST_F(PermSwitches, DisableThenEnableInPairs)
{
    EXPECT_EQ(ZrApi_DisablePermChecking(), 0);
    EXPECT_NE(zrfsctl_fd, -1);
    EXPECT_TRUE(PermCheckIsDisabled());
    EXPECT_EQ(ZrApi_DisablePermChecking(), EEXIST);
    EXPECT_EQ(OpenLog::opens.size(), 1u);
    EXPECT_EQ(ZrApi_EnablePermChecking(), 0);
    EXPECT_EQ(zrfsctl_fd, -1);
    EXPECT_FALSE(PermCheckIsDisabled());
    EXPECT_EQ(ZrApi_EnablePermChecking(), ENOENT);
}

TEST_F(PermSwitches, DeviceOpenedReadWriteAndCloseOnExec)
{
    ASSERT_EQ(ZrApi_DisablePermChecking(), 0);
    ASSERT_EQ(OpenLog::opens.size(), 1u);
    EXPECT_EQ(OpenLog::opens[0].first, ZRFSCTL_DEVICE);
    EXPECT_EQ(OpenLog::opens[0].second & O_ACCMODE, O_RDWR);
    EXPECT_NE(OpenLog::opens[0].second & O_CLOEXEC, 0);
}

TEST_F(PermSwitches, RefusalsKeepTheStateTheyFound)
{
    // A caller the kernel refuses: no exemption and no descriptor kept.
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    EXPECT_EQ(ZrApi_DisablePermChecking(), EPERM);
    EXPECT_EQ(zrfsctl_fd, -1);
    EXPECT_FALSE(PermCheckIsDisabled());

    // An enable the kernel refuses keeps the descriptor, and the exemption.
    linuxif_test_set_fsuid(linuxif_current(), 0);
    ASSERT_EQ(ZrApi_DisablePermChecking(), 0);
    int kept = zrfsctl_fd;
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    EXPECT_EQ(ZrApi_EnablePermChecking(), EPERM);
    EXPECT_EQ(zrfsctl_fd, kept);
    EXPECT_TRUE(PermCheckIsDisabled());
    linuxif_test_set_fsuid(linuxif_current(), 0);
    EXPECT_EQ(ZrApi_EnablePermChecking(), 0);
    EXPECT_FALSE(PermCheckIsDisabled());
}

TEST(PermSwitchesWithoutModule, OpenFailureIsReported)
{
    ScopedInstall<zr_ioctl_ops_t> ctl{ZrIoctlInstall, &inproc_ctldev::ops};
    EXPECT_EQ(ZrApi_DisablePermChecking(), ENODEV);
    EXPECT_EQ(zrfsctl_fd, -1);
    EXPECT_EQ(ZrApi_EnablePermChecking(), ENOENT);
}

} // namespace
