// A loaded kernel client module and one open descriptor of its control
// device, as a program of the super-user holds it.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/linuxif/linuxif_module.h"
#include "tests/client/client_fixture.h"

namespace kt {

class CtlDevice : public ::testing::Test {
protected:
    int fd = -1;

    void SetUp() override
    {
        reset_layer();
        linuxif_test_set_fsuid(linuxif_current(), 0);
        ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
        fd = linuxif_ctldev_open();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        linuxif_test_set_fsuid(linuxif_current(), 0);
        if (fd >= 0) {
            EXPECT_EQ(linuxif_ctldev_close(fd), 0);
        }
        EXPECT_EQ(linuxif_module_unload(), 0);
        linuxif_test_reset();
    }
    // A request on the descriptor: 0 or a negative system error.
    int ctl(uint32_t cmd, const void *arg = nullptr) { return ctl_on(fd, cmd, arg); }
    static int ctl_on(int f, uint32_t cmd, const void *arg)
    {
        return linuxif_ctldev_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

} // namespace kt
