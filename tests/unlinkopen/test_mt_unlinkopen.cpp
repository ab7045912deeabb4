// A file removed while open: the manager keeps the node, with no name and
// no links, as long as the client has it open, and frees it and its space
// at the last close; a file nobody has open goes with its name.
#include <gtest/gtest.h>
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrnode.h"
#include "tests/client/qvfs1_mount.h"
#include "tests/support/wait_until.h"

namespace {

const linuxif_vfs_cred_t kRoot{0, 0, 0, nullptr};

class RemovedOpen : public mt::Qvfs1Mount {
protected:
    linuxif_inode *dir = nullptr;

    // Removes and renames answer with the attributes they leave.
    void BeforeMount() override
    {
        Manager([](SimAdminFixtures &fx) { fx.kclient.caps |= 1ull << 14; });
    }
    void SetUp() override
    {
        mt::Qvfs1Mount::SetUp();
        if (HasFatalFailure())
            return;
        dir = ByHandle(mgr.Namespace().Mkdir(SimNamespace::kRoot, "d", 0777));
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        if (dir != nullptr)
            linuxif_vfs_forget(dir, 1);
        mt::Qvfs1Mount::TearDown();
    }
    bool AtManager(uint64_t cookie) { return mgr.Namespace().Exists(cookie); }
};

TEST_F(RemovedOpen, KeptForItsOpenThenFreedWithItsSpace)
{
    linuxif_inode *ip = nullptr;
    linuxif_file *fp = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_create(dir, "f", 0644, LINUXIF_O_RDWR, &kRoot, &ip, &st, &fp), 0);
    const uint64_t cookie = zrfs_node_of(ip)->zr_cookie;
    ASSERT_EQ(linuxif_vfs_fallocate(fp, 0, 0, 256 * 1024, &kRoot), 0);
    const uint64_t used = mgr.alloc.UsedBlocks();
    ASSERT_GE(used, 64u);

    ASSERT_EQ(linuxif_vfs_unlink(dir, "f", &kRoot), 0);
    EXPECT_EQ(mgr.Namespace().Lookup(mgr.Namespace().Lookup(SimNamespace::kRoot, "d"), "f"), 0u);
    SimNode n;
    ASSERT_TRUE(mgr.Namespace().Get(cookie, &n)) << "kept while the client has it open";
    EXPECT_EQ(n.attr.nchildren, 0u);
    EXPECT_EQ(mgr.alloc.UsedBlocks(), used) << "its space with it";
    ASSERT_EQ(linuxif_vfs_getattr(ip, &kRoot, &st), 0);
    EXPECT_EQ(st.nlink, 0u);
    EXPECT_EQ(st.size, 256u * 1024);
    // Still a file to the one who has it open: its size can change.
    ASSERT_EQ(linuxif_vfs_fallocate(fp, 0, 0, 512 * 1024, &kRoot), 0);
    EXPECT_GT(mgr.alloc.UsedBlocks(), used);

    // The last close (the release, then the node's last reference).
    EXPECT_EQ(linuxif_vfs_release(fp, &kRoot), 0);
    linuxif_vfs_forget(ip, 1);
    EXPECT_TRUE(wait_until([&] { return !AtManager(cookie); }, kWaitBound, "the node freed at the last close"));
    EXPECT_EQ(mgr.alloc.UsedBlocks(), 0u);
    EXPECT_TRUE(mgr.alloc.Extents(cookie).empty());
}

// A file no client has open goes at once, with its space; the name is free
// for a new file.
TEST_F(RemovedOpen, WithoutOpensTheFileGoesWithItsName)
{
    uint64_t d = mgr.Namespace().Lookup(SimNamespace::kRoot, "d");
    uint64_t cookie = mgr.Namespace().Mkfile(d, "g", 0644, 0);
    ASSERT_NE(cookie, 0u);
    ASSERT_EQ(linuxif_vfs_unlink(dir, "g", &kRoot), 0);
    EXPECT_FALSE(AtManager(cookie));
    linuxif_inode *ip = nullptr;
    linuxif_file *fp = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_create(dir, "g", 0644, LINUXIF_O_RDWR | LINUXIF_O_EXCL, &kRoot, &ip, &st, &fp), 0);
    EXPECT_NE(zrfs_node_of(ip)->zr_cookie, cookie);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(linuxif_vfs_release(fp, &kRoot), 0);
    linuxif_vfs_forget(ip, 1);
}

} // namespace
