// Inode entry points and entry revalidation on nodes made by hand: name
// checks, refusals before the portable operations, the read-only rule of
// the permission test, negative entries against the directory stamp, and
// positive entries against the node's state.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "client/vfs/linux26/md_vnops.h"
#include "tests/client/nodeglue_fixture.h"

namespace {

// Directory reading for the name search of exports: the entries of the
// test's list from the file's position on, or a read error.
struct FakeDir {
    // Name and inode number; the index in the list serves as the directory position.
    std::vector<std::pair<std::string, uint64_t>> entries;
    int error = 0;
    int reads = 0;
};
FakeDir g_dir;

// Each entry is handed over with i + 1 as the position after it. When fill asks to stop, the
// position stays on the refused entry, so the next call would offer it again. At the end of the
// list the function returns 0 without calling fill, which is how the caller sees the end of the
// directory.
int fake_readdir(linuxif_inode *, void *ctx, linuxif_filldir_t fill, int64_t *offset, int)
{
    g_dir.reads++;
    if (g_dir.error != 0)
        return g_dir.error;
    for (int64_t i = *offset; i < static_cast<int64_t>(g_dir.entries.size()); i++) {
        const auto &e = g_dir.entries[static_cast<size_t>(i)];
        if (fill(ctx, e.first.c_str(), static_cast<int>(e.first.size()), i + 1, e.second, 0) != 0)
            return 0;
        *offset = i + 1;
    }
    return 0;
}

// Only the directory reading slot is filled; its place in the list must match the member order of
// linuxif_file_ops_t.
const linuxif_file_ops_t kReadOnlyDirOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, fake_readdir, nullptr, nullptr, nullptr};
const linuxif_fs_ops_t kWithFakeDirs = {&zrfs_inode_ops, &kReadOnlyDirOps, &zrfs_dentry_ops, &zrfs_export_ops,
                                        nullptr, nullptr};

// Fixture with one bound directory node and an entry for it, under which the tests hang their own
// names. Entries made by a test are put by that test; nodes from bound are released in TearDown.
class Vnops : public kt::NodeGlue {
protected:
    linuxif_super_block *sb() { return mi.mi_machdep.milinux_sb; }
    bool fake_dirs = false;
    zrnode_t *dir = nullptr;
    linuxif_dentry *dird = nullptr;

    void SetUp() override
    {
        kt::NodeGlue::SetUp();
        if (HasFatalFailure())
            return;
        // The operations are set before the directory node is bound, so a derived fixture has to
        // choose fake_dirs before it calls this SetUp.
        linuxif_sb_set_fs_ops(sb(), fake_dirs ? &kWithFakeDirs : &zrfs_fs_ops);
        g_dir = FakeDir{};
        dir = bound(0x200, VOP_FILETYPE_DIR, 0755);
        dir->zr_attr.mtime = {1000, 500};
        dir->zr_dirgen = 7;
        dird = linuxif_d_alloc_anon(linuxif_igrab(dir->zr_ip));
        ASSERT_NE(dird, nullptr);
    }
    void TearDown() override
    {
        // Entries hold references on inodes, so they are dropped, put and pruned before the nodes
        // are released.
        linuxif_d_drop(dird);
        linuxif_dput(dird);
        linuxif_prune_dcache(sb());
        for (auto &n : nodes)
            if (n->zr_ip != nullptr)
                release(n.get());
        kt::NodeGlue::TearDown();
    }
    // Makes an entry below dird. With a node it is added with a reference of its own on the inode;
    // with null it stays unadded, so that the test can add it as a negative entry with a stamp it
    // chooses. The caller puts the entry.
    linuxif_dentry *Named(const char *name, zrnode_t *z)
    {
        linuxif_dentry *d = linuxif_d_alloc(dird, name, static_cast<int>(strlen(name)));
        if (z != nullptr)
            linuxif_d_add(d, linuxif_igrab(z->zr_ip));
        return d;
    }
};

TEST_F(Vnops, CreationRefusesTheWrongFileType)
{
    struct Case {
        const char *what;
        int rc;
    };
    linuxif_dentry *a = Named("a", nullptr);
    linuxif_dentry *b = Named("b", nullptr);
    // Both names are entered as negative entries first, so that finding them unhashed later is the
    // work of the refused calls.
    linuxif_d_add_null(a, 0);
    linuxif_d_add_null(b, 0);
    // The calls run while this table is built; the loop below only compares their results.
    const Case cases[] = {
        {"create of a directory mode", zrfs_create(dir->zr_ip, a, 0040755, 0600, 0, 0)},
        {"mknod of a regular-file mode", zrfs_mknod(dir->zr_ip, b, 0100644, 0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, -LINUXIF_EINVAL) << c.what;
    // The half-made entries are dropped.
    EXPECT_FALSE(linuxif_d_hashed(a));
    EXPECT_FALSE(linuxif_d_hashed(b));
    linuxif_dput(a);
    linuxif_dput(b);
}

TEST_F(Vnops, WriteTestOnAReadOnlyMountSparesDevices)
{
    zrnode_t *file = bound(0x301, VOP_FILETYPE_REG, 0666);
    zrnode_t *link = bound(0x302, VOP_FILETYPE_LNK, 0777);
    zrnode_t *dev = bound(0x303, VOP_FILETYPE_CHR, 0666);
    // A user other than 0, so the mode bits are what grants access.
    linuxif_test_set_fsuid(linuxif_current(), 100);
    EXPECT_EQ(zrfs_access(dev->zr_ip, 2), 0);
    EXPECT_EQ(zrfs_access(file->zr_ip, 2), 0);
    EXPECT_EQ(zrfs_access(dir->zr_ip, 1), 0);
    // Before this call write access (mask 2) to the file is granted. After it the file, link and
    // directory give EROFS although their modes still permit writing for some user, while reading
    // (mask 4) goes on working.
    EXPECT_EQ(linuxif_setup_superblock(sb(), &mi, 1, 0, 0), 1);
    for (zrnode_t *z : {file, link, dir})
        EXPECT_EQ(zrfs_access(z->zr_ip, 2), -LINUXIF_EROFS) << std::hex << z->zr_cookie;
    EXPECT_EQ(zrfs_access(dev->zr_ip, 2), 0);
    EXPECT_EQ(zrfs_access(file->zr_ip, 4), 0);
    linuxif_test_set_fsuid(linuxif_current(), 0);
}

TEST_F(Vnops, NegativeEntryHoldsWhileTheDirectoryIsUnchanged)
{
    struct Case {
        const char *what;
        void (*change)(zrnode_t *);
    };
    const Case cases[] = {
        {"unchanged", [](zrnode_t *) {}},
        {"modification seconds", [](zrnode_t *z) { z->zr_attr.mtime.tv_sec++; }},
        {"modification nanoseconds", [](zrnode_t *z) { z->zr_attr.mtime.tv_nsec++; }},
        {"directory generation", [](zrnode_t *z) { z->zr_dirgen++; }},
        {"reconnected", [](zrnode_t *z) { z->zr_rgen++; }},
        {"stale attributes", [](zrnode_t *z) { z->zr_flags2 |= ZR_ATTRS_STALE; }},
    };
    for (const Case &c : cases) {
        zrnode_t saved = *dir;
        linuxif_dentry *d = Named("gone", nullptr);
        // The stamp is taken before the change, so the entry remembers the directory as it was.
        linuxif_d_add_null(d, zrfs_dir_stamp(dir));
        c.change(dir);
        // The first row is known by its function pointer; it is the control case, in which the
        // entry must hold and stay hashed.
        bool unchanged = c.change == cases[0].change;
        EXPECT_EQ(zrfs_dentry_revalidate(d, 0), unchanged ? 1 : 0) << c.what;
        EXPECT_EQ(linuxif_d_hashed(d), unchanged ? 1 : 0) << c.what;
        // An idle negative name goes: another host may make the name,
        // which the stamp need not show.
        EXPECT_NE(zrfs_dentry_delete(d, nullptr, nullptr), 0);
        linuxif_d_drop(d);
        linuxif_dput(d);
        // Only the fields that the cases alter are put back. Copying the whole saved node would
        // also undo anything else the calls changed in it.
        dir->zr_attr.mtime = saved.zr_attr.mtime;
        dir->zr_dirgen = saved.zr_dirgen;
        dir->zr_rgen = saved.zr_rgen;
        dir->zr_flags2 = saved.zr_flags2;
    }
}

TEST_F(Vnops, PositiveEntryFollowsItsNode)
{
    zrnode_t *file = bound(0x401);
    linuxif_dentry *d = Named("f", file);
    // Cleared so that the non-zero value afterwards proves that a successful revalidation
    // refreshed it.
    file->zr_refsecs = 0;
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 1);
    EXPECT_NE(file->zr_refsecs, 0u);
    EXPECT_EQ(zrfs_dentry_delete(d, nullptr, nullptr), 0);

    // The node asks for its names to go: every entry of the inode goes.
    file->zr_flags2 |= ZR_NC_PURGE;
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 0);
    EXPECT_EQ(file->zr_flags2 & ZR_NC_PURGE, 0u);
    EXPECT_EQ(linuxif_test_d_aliases(file->zr_ip), 0);
    linuxif_dput(d);

    // A new entry is needed because the purge above took the first one out.
    d = Named("f", file);
    // A dying node makes both answers negative: the idle entry may be deleted, and revalidation
    // fails and unhashes it.
    file->zr_flags |= ZR_DYING;
    EXPECT_NE(zrfs_dentry_delete(d, nullptr, nullptr), 0);
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 0);
    EXPECT_FALSE(linuxif_d_hashed(d));
    linuxif_dput(d);
    // Taken back before TearDown releases the node.
    file->zr_flags &= ~ZR_DYING;

    // The root entry (its own parent) always holds.
    EXPECT_EQ(zrfs_dentry_revalidate(dird, 0), 1);
}

class VnopsName : public Vnops {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which reads it once when it picks the operations.
        fake_dirs = true;
        Vnops::SetUp();
    }
};

// The name of a child is found by reading its parent for the child's
// number; a pass that meets no entry ends the search.
TEST_F(VnopsName, NameSearchReadsTheParentUntilItEnds)
{
    zrnode_t *child = bound(0x0080000500000301ull);
    linuxif_dentry *cd = linuxif_d_alloc_anon(linuxif_igrab(child->zr_ip));
    linuxif_d_drop(cd);
    // The directory lists inode numbers, not cookies, so the number is cut from the child's cookie
    // before it goes into the entries.
    const uint64_t ino = FSMINODE(child->zr_cookie);
    char name[LINUXIF_NAME_MAX + 1];
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, uint64_t>> entries;
        int error;
        int expect;
        int reads;
    };
    // The search stops in the read that meets the number. In "moved away" the first read delivers
    // both entries and moves the position to 2; only the second, which delivers none, ends the
    // search, hence 2 reads. An empty directory ends at the first read, and a read error comes
    // back unchanged.
    const Case cases[] = {
        {"found", {{"a", 1}, {"child", ino}, {"z", 2}}, 0, 0, 1},
        {"moved away", {{"a", 1}, {"z", 2}}, 0, -LINUXIF_ENOENT, 2},
        {"empty", {}, 0, -LINUXIF_ENOENT, 1},
        {"read error", {{"a", 1}}, -LINUXIF_EIO, -LINUXIF_EIO, 1},
    };
    for (const Case &c : cases) {
        g_dir.entries = c.entries;
        g_dir.error = c.error;
        g_dir.reads = 0;
        memset(name, 0, sizeof name);
        EXPECT_EQ(zrfs_get_name(dird, name, cd), c.expect) << c.what;
        EXPECT_EQ(g_dir.reads, c.reads) << c.what;
        if (c.expect == 0) {
            EXPECT_STREQ(name, "child");
        }
    }
    // Only a directory has names to search.
    EXPECT_EQ(zrfs_get_name(cd, name, dird), -LINUXIF_ENOTDIR);
    linuxif_dput(cd);
}

} // namespace
