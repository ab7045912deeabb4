// A mount with a super block whose inode callbacks are the client's, and
// nodes made by hand (the node cache is not involved).
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "tests/client/client_fixture.h"

namespace kt {

// What the eviction of an inode does here: detach it from its node (the
// node cache does this in its delete path), counted.
inline int g_cleared = 0;
// Set by a test to run inside the eviction, with the caller's locks
// overridden.
inline void (*g_on_clear)(zrnode_t *) = nullptr;
inline int g_writepages = 0;
inline int (*g_on_writepage)(linuxif_inode *, uint64_t) = nullptr;

inline void clear_hook(linuxif_inode *ip)
{
    __atomic_add_fetch(&g_cleared, 1, __ATOMIC_RELAXED);
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip));
    if (zrp == nullptr || zrp == ZRFS_INODE_MARKER)
        return;
    if (g_on_clear != nullptr)
        g_on_clear(zrp);
    MdRemoveOsNode(zrp);
}

inline int writepage_hook(linuxif_inode *ip, uint64_t index, const void *)
{
    g_writepages++;
    return g_on_writepage != nullptr ? g_on_writepage(ip, index) : 0;
}

inline const linuxif_super_ops_t kZrfsOps = {
    zrfs_inode_compare, zrfs_set_locked_inode, zrfs_read_inode2, nullptr, nullptr, clear_hook, writepage_hook, nullptr,
};

class NodeGlue : public ::testing::Test {
protected:
    MountInfo_t mi{};
    std::vector<std::unique_ptr<zrnode_t>> nodes;

    void SetUp() override
    {
        reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        g_cleared = 0;
        g_on_clear = nullptr;
        g_writepages = 0;
        g_on_writepage = nullptr;
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        InitHdr(&mi.mi_sess_types);
        mi.mi_io_blksize = 1 << 20;
        mi.mi_sectorsize = 512;
        mi.mi_machdep.milinux_sb = linuxif_sb_create(&kZrfsOps, &mi);
        ASSERT_NE(mi.mi_machdep.milinux_sb, nullptr);
    }

    void TearDown() override
    {
        EXPECT_EQ(linuxif_test_sb_inodes(mi.mi_machdep.milinux_sb), 0);
        EXPECT_EQ(linuxif_sb_destroy(mi.mi_machdep.milinux_sb), 0);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }

    // A node with cached attributes, in no cache, without references.
    zrnode_t *node(ZrCookie_t cookie, uint8_t type = VOP_FILETYPE_REG, uint32_t mode = 0644, uint32_t uid = 100,
                   uint32_t gid = 200)
    {
        auto z = std::make_unique<zrnode_t>();
        std::memset(z.get(), 0, sizeof(zrnode_t));
        z->zr_magic = ZR_MAGIC;
        zrInitRwlock(&z->zr_rwlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        ZrBcastInit(&z->zr_mmap_flinv);
        z->zr_cookie = cookie;
        z->zr_mi = &mi;
        z->zr_flags = ZRATTR_CACHED;
        z->zr_attr.filetype = type;
        z->zr_attr.mode = mode;
        z->zr_attr.uid = uid;
        z->zr_attr.gid = gid;
        z->zr_attr.gen = 3;
        z->zr_attr.nchildren = 1;
        nodes.push_back(std::move(z));
        return nodes.back().get();
    }

    // The node bound to a fresh inode and unlocked again: the inode holds
    // the node's one reference and the node holds one inode reference.
    zrnode_t *bound(ZrCookie_t cookie, uint8_t type = VOP_FILETYPE_REG, uint32_t mode = 0644, uint32_t uid = 100,
                    uint32_t gid = 200)
    {
        zrnode_t *z = node(cookie, type, mode, uid, gid);
        EXPECT_EQ(MdAllocOsNode(z, nullptr), ZR_OK);
        zrRelLock(&z->zr_rwlock);
        return z;
    }

    // Looks the inode of a file up in the kernel's table (keyed by the
    // cookie), as the kernel does for a file handle: one more reference, or
    // null.
    linuxif_inode *by_number(ZrCookie_t cookie)
    {
        igetdesc_t want{};
        want.i_info.iu_cookie = cookie;
        want.i_gen = 255;
        want.i_flags = IGET_COOKIE;
        return linuxif_iget(mi.mi_machdep.milinux_sb, cookie, &want);
    }

    // Lets the inode go: drops the inode reference the binding took.
    void release(zrnode_t *z)
    {
        if (z->zr_ip != nullptr)
            zrfs_iput(z->zr_ip);
    }
};

} // namespace kt
