// Mounts and directory nodes made by hand for the block cache and the
// duplicate-key maps, which need nothing of a manager.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/client/client_fixture.h"

namespace dt {

// A mount that is all zeros apart from its directory buffer limit and two spinlocks. The locks are
// initialised after the memset, which would otherwise wipe them.
struct Mount {
    std::unique_ptr<MountInfo_t> mi{new MountInfo_t};
    Mount(int32_t bufs)
    {
        memset(mi.get(), 0, sizeof(MountInfo_t));
        mi->mi_maxdirbufs = bufs;
        linuxif_spinlock_init(&mi->mi_spinlock);
        linuxif_spinlock_init(&mi->mi_dirduplock);
    }
};

class CacheBase : public ::testing::Test {
protected:
    // Owns the nodes until the fixture is destroyed, after TearDown, so cached blocks that point
    // to a node never outlive it.
    std::vector<std::unique_ptr<zrnode_t>> nodes;

    void SetUp() override
    {
        kt::reset_layer();
        InitSyslog(7);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    void TearDown() override
    {
        // The order matters: the cache is emptied first, then the global counts must be back at 0,
        // and only then do the zones go. A test that leaves a block or lookup entry accounted for
        // fails here.
        FreeDcache();
        EXPECT_EQ(FsList.fi_dirbufs, 0);
        EXPECT_EQ(FsList.fi_lookup_ents, 0);
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
    }
    zrnode_t *dir(MountInfo_t *mi, uint64_t cookie, uint32_t flags2 = 0)
    {
        auto z = std::make_unique<zrnode_t>();
        memset(z.get(), 0, sizeof(zrnode_t));
        z->zr_magic = ZR_MAGIC;
        zrInitRwlock(&z->zr_rwlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        z->zr_cookie = cookie;
        z->zr_mi = mi;
        z->zr_attr.filetype = VOP_FILETYPE_DIR;
        z->zr_attr.mtime = {1000, 5};
        z->zr_flags2 = flags2;
        nodes.push_back(std::move(z));
        // The pointer stays valid when later calls grow the vector, since only the owning pointers
        // move.
        return nodes.back().get();
    }
    // A block of len bytes (each byte the low byte of pos) offered to the cache.
    void save(MountInfo_t *mi, zrnode_t *z, uint64_t pos, uint64_t next, int32_t len, bool eof = false)
    {
        zrFsmDirBlock_t *d = zrdir_alloc_dblk();
        ASSERT_NE(d, nullptr);
        d->d_zrp = z;
        d->d_cookie = z->zr_cookie;
        d->d_fsmoffset = pos;
        d->d_dirent_cookie = next;
        d->d_msglen = len;
        d->d_eofset = eof;
        // The vector has at least one byte, so data() is usable even when len is 0 or negative,
        // while d_msglen passes len on unchanged. For pos 0x1234 each byte is 0x34.
        std::vector<uint8_t> data(static_cast<size_t>(len > 0 ? len : 1), static_cast<uint8_t>(pos));
        zrdir_save_dblk(mi, d, data.data());
    }
    // Whether the cache answers pos (the reference dropped at once).
    bool cached(MountInfo_t *mi, zrnode_t *z, uint64_t pos, int *eof = nullptr)
    {
        int e = 0;
        zrFsmDirBlock_t *d = zrdir_get_dblk(mi, z, pos, &e);
        if (eof != nullptr)
            *eof = e;
        zrdir_put_dblk(d);
        // Only the pointer's value is tested here; the block itself must not be touched after the
        // put.
        return d != nullptr;
    }
    void inval(zrnode_t *z, int check)
    {
        // Invalidation runs under the node's write lock, so the caller must not already hold that
        // lock.
        ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        zrdir_inval_cache(z, check);
        zrRelLock(&z->zr_rwlock);
    }
};

} // namespace dt
