// A LAN-proxy client mount whose manager lists no proxy server: the mount
// goes on without the proxy, and the RAS event that says so goes out once
// for the file system, however often it is mounted.
#include <gtest/gtest.h>
#include "client/net/zrpmcon.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/zrfsinfo.h"
#include "include/fsmpmrec.h"
#include "sim/sim_namespace.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace {

constexpr uint64_t kProxyClient = 0x80000000ull;    // mount option: LAN-proxy client

class ProxyClientMount : public mt::MountHost {
protected:
    linuxif_super_block *sb = nullptr;

    void SetUp() override
    {
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat.size = 144;
            fx.kclient.stat.flags = 0x80 | 0x100;
            fx.kclient.stat.partgroups = 1;
            fx.kclient.stat.fsblocksize = 4096;
            fx.kclient.stat.mbufsize = 65536;
            fx.kclient.stat.total_blocks = 1u << 20;
            fx.kclient.stat.blocks_free = 1u << 19;
            fx.kclient.groups = {tk::group("sg0", 1)};
            fx.proxies.clear();
        });
        Args(kProxyClient);
        ClearFsRasSent("qvfs1", "KX_EVT_INITIALIZATION_FAIL");
    }

    int Mount()
    {
        args.ma_timeout = pt::kLoadedReplyTimeout;
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        int rc = linuxif_mount(&zrfs_fs_type, 7, 0, &args, &sb);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        return rc;
    }

    void Unmount()
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        EXPECT_EQ(linuxif_umount(sb), 0);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        sb = nullptr;
    }

    size_t RasEvents() { return pt::records(pm, PORTMAP_KCLIENT_RAS).size(); }
};

TEST_F(ProxyClientMount, WithoutServersTheMountGoesOnAndTellsOnce)
{
    kt::clear_log();
    for (int mount = 0; mount < 2; mount++) {
        SCOPED_TRACE(mount);
        ASSERT_EQ(Mount(), 0);
        auto *mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(sb));
        ASSERT_NE(mi, nullptr);
        EXPECT_NE(mi->mi_mnt_opt & MI_OPT_PXCLIENT, 0u);
        EXPECT_NE(mi->mi_rootzrp, nullptr);
        Unmount();
    }
    EXPECT_EQ(kt::count_log("Can not probe proxy SrvAddr"), 2);
    EXPECT_EQ(RasEvents(), 1u);
    // The note that it was sent lives with the module; it goes here.
    ClearFsRasSent("qvfs1", "KX_EVT_INITIALIZATION_FAIL");
}

} // namespace
