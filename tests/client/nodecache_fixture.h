// A mount with its node cache and a super block whose inode callbacks are
// the client's; a test may run a step of its own just before an inode is
// filled (that is, while a creation has its bucket unlocked).
#pragma once
#include <gtest/gtest.h>
#include <functional>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrnodecache.h"
#include "tests/client/nodeglue_fixture.h"

namespace kt {

inline std::function<void(igetdesc_t *)> g_before_fill;

inline void fill_hook(linuxif_inode *ip, void *desc)
{
    if (g_before_fill)
        g_before_fill(static_cast<igetdesc_t *>(desc));
    zrfs_read_inode2(ip, desc);
}

inline const linuxif_super_ops_t kCacheOps = {
    zrfs_inode_compare, zrfs_set_locked_inode, fill_hook, nullptr, nullptr, clear_hook, writepage_hook, nullptr,
};

// Sets up mi (buckets, lists, super block) for a test that owns it.
inline void cache_mount(MountInfo_t *mi)
{
    mi->mi_magic = MI_MAGIC;
    linuxif_spinlock_init(&mi->mi_spinlock);
    linuxif_spinlock_init(&mi->mi_dirtylock);
    linuxif_spinlock_init(&mi->mi_px_spinlock);
    InitHdr(&mi->mi_sess_types);
    mi->mi_io_blksize = 1 << 20;
    mi->mi_sectorsize = 512;
    mi->mi_machdep.milinux_sb = linuxif_sb_create(&kCacheOps, mi);
    ASSERT_NE(mi->mi_machdep.milinux_sb, nullptr);
    ASSERT_EQ(ZrInitNodeHash(mi, nullptr), ZR_OK);
}

// Empties the cache, which must leave nothing behind.
inline void cache_unmount(MountInfo_t *mi)
{
    EXPECT_EQ(FlushZrnodes(mi), ZR_OK);
    EXPECT_EQ(mi->mi_zrnodecache.cs_activecnt, 0u);
    ZrFreeNodeHash(mi);
    EXPECT_EQ(linuxif_test_sb_inodes(mi->mi_machdep.milinux_sb), 0);
    EXPECT_EQ(linuxif_sb_destroy(mi->mi_machdep.milinux_sb), 0);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_zrnode"), 0);
}

class NodeCache : public ::testing::Test {
protected:
    MountInfo_t mi{};

    void SetUp() override
    {
        reset_layer();
        InitSyslog(7);     // the cache's give-up lines are at level 7
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        g_cleared = 0;
        g_on_clear = nullptr;
        g_before_fill = nullptr;
        cache_mount(&mi);
    }

    void TearDown() override
    {
        g_before_fill = nullptr;
        cache_unmount(&mi);
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
    }

    // Find or create without binding an inode; the node comes back
    // write-locked (or as lockmode asks when it was cached).
    zrnode_t *get(ZrCookie_t cookie, uint32_t gen = 1, uint32_t lockmode = WRITE_ACCESS, const char *name = nullptr,
                  uint8_t type = VOP_FILETYPE_REG)
    {
        zrnode_t *z = nullptr;
        EXPECT_EQ(GetZrnode(&mi, cookie, gen, 0x100, type, 0, &z, &lockmode, ZRLK_LOCKNODE, nullptr, name), ZR_OK);
        EXPECT_TRUE(lockmode & LOCKED_ACCESS);
        return z;
    }

    ZrHash_t *bucket(ZrCookie_t cookie) { return ZrHashOf(&mi, cookie); }
    uint32_t in_tree(ZrCookie_t cookie) { return bucket(cookie)->h_tree.r_count; }

    static uint32_t flags(zrnode_t *z)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
        uint32_t f = z->zr_flags;
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
        return f;
    }
    static int32_t refs(zrnode_t *z)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
        int32_t r = z->zr_refcnt;
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
        return r;
    }
};

} // namespace kt
