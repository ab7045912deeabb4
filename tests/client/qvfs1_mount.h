// qvfs1 mounted through the layer on the stand-in manager (one stripe
// group, the root at SimNamespace::kRoot), for tests that drive the
// mounted file system's entry points.
#pragma once
#include <gtest/gtest.h>
#include "client/vfs/linux26/md_vfsops.h"
#include "sim/sim_namespace.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace mt {

// The manager's statistics answer: superuser operations granted (0x1), as
// the host kernel grants root, and the data-management events wanted.
inline VfsFsStatV3RD_t qvfs1_stat(uint64_t eventset = 0)
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.flags = 0x1 | 0x80 | 0x100 | 0x200;
    s.partgroups = 1;
    s.fsblocksize = 4096;
    s.mbufsize = 65536;
    s.fs_eventset = eventset;
    s.fstat_epoch = 0x1122334455667788ull;
    s.nodes_configured = 1000;
    s.nodes_free = 900;
    s.total_blocks = 1u << 20;
    s.blocks_free = 1u << 19;
    return s;
}

class Qvfs1Mount : public MountHost {
protected:
    linuxif_super_block *sb = nullptr;
    MountInfo_t *mi = nullptr;

    virtual uint64_t EventSet() { return 0; }
    // What a test adds to the stand-ins before the mount.
    virtual void BeforeMount() {}

    void SetUp() override
    {
        MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        uint64_t events = EventSet();
        Manager([events](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat = qvfs1_stat(events);
            fx.kclient.groups = {tk::group("sg0", 1)};
        });
        BeforeMount();
        snprintf(optbuf, sizeof optbuf, "noatime");
        args.ma_timeout = pt::kLoadedReplyTimeout;
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        int rc = linuxif_mount(&zrfs_fs_type, 7, 0, &args, &sb);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(rc, 0);
        mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(sb));
    }

    void TearDown() override
    {
        if (sb != nullptr) {
            linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
            // Busy inodes would make the unmount fail.
            EXPECT_EQ(linuxif_umount(sb), 0);
            linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        }
        MountHost::TearDown();
    }

    // The inode of a manager file, by its handle; with a host reference.
    linuxif_inode *ByHandle(uint64_t cookie)
    {
        uint32_t fh[2] = {static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie >> 32)};
        linuxif_dentry *d = linuxif_decode_fh(sb, fh, 2, LINUXIF_FH_OBJECT);
        if (linuxif_IS_ERR(d))
            return nullptr;
        linuxif_inode *ip = linuxif_igrab(linuxif_dentry_inode(d));
        linuxif_dput(d);
        return ip;
    }
};

} // namespace mt
