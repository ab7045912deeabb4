// A mounted qvfs1 on the stand-in manager for the size-change and lock
// tests, with the data-management events and the discard of cached data
// replaced by recorders the tests steer.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrnode.h"
#include "sim/sim_namespace.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace tf {

// One call of a wrapped function.
struct Call {
    int kind;               // 1 truncate event, 2 write event, 3 discard, 4 zeroing
    uint64_t a, b;          // event: offset, length; discard: start; zeroing: start, end
    bool node_locked;       // the node lock was held during the call (zeroing: ZR_NOSTRIPEALGN was set)
};

inline std::mutex g_mu;
inline std::vector<Call> g_calls;
inline ZrError_t g_event_answer = ZR_OK;
inline ZrError_t g_zero_answer = ZR_OK;
// Run inside an event (the application at work on the file).
inline std::function<void(zrnode_t *)> g_in_event;

inline void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.clear();
    g_event_answer = ZR_OK;
    g_zero_answer = ZR_OK;
    g_in_event = nullptr;
}
inline std::vector<Call> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}

VfsFsStatV3RD_t fs_stat(uint64_t eventset);

class Mounted : public mt::MountHost {
protected:
    linuxif_super_block *sb = nullptr;
    MountInfo_t *mi = nullptr;

    virtual uint64_t EventSet() { return 0; }
    // What a test adds to the stand-ins before the mount.
    virtual void BeforeMount() {}

    void SetUp() override
    {
        reset();
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        uint64_t events = EventSet();
        Manager([events](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat = fs_stat(events);
            fx.kclient.groups = {tk::group("sg0", 1)};
        });
        BeforeMount();
        snprintf(optbuf, sizeof optbuf, "noatime");
        args.ma_timeout = 60;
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
            EXPECT_EQ(linuxif_umount(sb), 0);
            linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        }
        mt::MountHost::TearDown();
        reset();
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
    static zrnode_t *Node(linuxif_inode *ip) { return zrfs_node_of(ip); }

    uint64_t ManagerSize(uint64_t cookie)
    {
        SimNode n;
        EXPECT_TRUE(mgr.Namespace().Get(cookie, &n));
        return n.attr.size;
    }
};

} // namespace tf
