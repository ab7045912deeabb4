// Deferred inode release: last references of directory entries are queued
// on the mount and released by its daemon in batches under the node-list
// lock; other references, and every one after the daemon ended, go at once.
#include <map>
#include <vector>
#include "tests/client/dputter_fixture.h"

namespace {

// What each eviction saw: the node-list lock held, and the length of the
// queue left behind by the daemon's current batch.
std::map<int, int> g_left;
int g_unlocked = 0;
MountInfo_t *g_mi = nullptr;

void on_clear(zrnode_t *)
{
    if (zrTryWriteLock(&g_mi->mi_listlock) == ZR_OK) {
        g_unlocked++;
        zrRelLock(&g_mi->mi_listlock);
    }
    g_left[g_mi->mi_machdep.milinux_dputs]++;
}

class Dputter : public kt::DputMount {
protected:
    void SetUp() override
    {
        kt::DputMount::SetUp();
        if (HasFatalFailure())
            return;
        g_mi = &mi;
        g_left.clear();
        g_unlocked = 0;
        kt::g_on_clear = on_clear;
    }

    void TearDown() override
    {
        kt::g_on_clear = nullptr;
        kt::DputMount::TearDown();
    }
};

TEST_F(Dputter, OnlyLastReferencesAreQueued)
{
    zrnode_t *z = Node(0x501);
    linuxif_inode *ip = z->zr_ip;
    ASSERT_NE(linuxif_igrab(ip), nullptr);
    zrfs_dentry_iput(nullptr, ip);     // two references: one dropped at once
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, 0);
    EXPECT_TRUE(EmptyList(&mi.mi_machdep.milinux_dputlist));

    // The last one waits for a daemon that has not started yet.
    zrfs_dentry_iput(nullptr, ip);
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, 1);
    EXPECT_EQ(kt::g_cleared, 0);
    StartDaemon();
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&kt::g_cleared, __ATOMIC_RELAXED) == 1; }, kWaitBound, "the queued release"));
    zrfs_start_unmount(&mi);
    EXPECT_EQ(Flags() & FC_DPUTTER_RUNNING, 0u);
}

TEST_F(Dputter, ReleasesInBatchesUnderTheListLockAndDrainsAtUnmount)
{
    constexpr int kNodes = 3000;
    std::vector<zrnode_t *> zs;
    for (int i = 0; i < kNodes; i++)
        zs.push_back(Node(0x10000 + static_cast<ZrCookie_t>(i)));
    StartDaemon();
    // Everything queued before the daemon can take its first batch.
    ASSERT_EQ(zrAcqReadLock(&mi.mi_listlock, 0), ZR_OK);
    for (zrnode_t *z : zs)
        zrfs_dentry_iput(nullptr, z->zr_ip);
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, kNodes);
    zrRelLock(&mi.mi_listlock);

    zrfs_start_unmount(&mi);
    uint64_t f = Flags();
    EXPECT_EQ(f & FC_DPUTTER_RUNNING, 0u);
    EXPECT_NE(f & FC_DPUTTER_END, 0u);
    EXPECT_NE(f & FC_TEARDOWN, 0u);
    EXPECT_NE(f & FC_SOFT, 0u);
    EXPECT_EQ(f & FC_HARD, 0u);
    EXPECT_EQ(kt::g_cleared, kNodes);
    EXPECT_EQ(g_unlocked, 0);
    EXPECT_EQ(g_left, (std::map<int, int>{{kNodes - 1024, 1024}, {kNodes - 2048, 1024}, {0, kNodes - 2048}}));
    EXPECT_TRUE(EmptyList(&mi.mi_machdep.milinux_dputlist));
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, 0);

    // Ended: a last reference now goes at once.
    zrnode_t *late = Node(0x9999);
    zrfs_dentry_iput(nullptr, late->zr_ip);
    EXPECT_EQ(kt::g_cleared, kNodes + 1);
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, 0);
}

TEST_F(Dputter, StartOfUnmountWithoutDaemonReturnsAtOnce)
{
    zrfs_start_unmount(&mi);
    EXPECT_NE(Flags() & FC_DPUTTER_END, 0u);
    zrnode_t *z = Node(0x777);
    zrfs_dentry_iput(nullptr, z->zr_ip);
    EXPECT_EQ(kt::g_cleared, 1);
    EXPECT_EQ(mi.mi_machdep.milinux_dputs, 0);
}

} // namespace
