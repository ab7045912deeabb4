// A thread waiting for a node's page-cache invalidation is released when the
// invalidation ends, and gets the node lock after the invalidating thread.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "tests/client/nodeglue_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using kt::NodeGlue;

zrnode_t *g_z;
std::atomic<int> g_waiter_result{-1};
std::thread g_waiter;

bool waiting(zrnode_t *z)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    bool w = z->zr_flags & ZR_MMAP_WAITING;
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    return w;
}

TEST_F(NodeGlue, InvalidationReleasesItsWaiters)
{
    g_z = bound(0x2001);
    linuxif_inode *ip = g_z->zr_ip;
    ASSERT_EQ(linuxif_test_page_add(ip, 0, 1), 0);
    // While the pages are written back (node lock released), a second thread
    // comes to wait for the invalidation; the write-back goes on once it
    // sleeps.
    kt::g_on_writepage = [](linuxif_inode *inode, uint64_t) {
        g_waiter = std::thread([inode] { g_waiter_result = zrfs_wait_inval(inode); });
        EXPECT_TRUE(wait_until([] { return waiting(g_z); }));
        return 0;
    };
    ASSERT_EQ(zrAcqWriteLock(&g_z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(MdRemoveBufs(g_z), ZR_OK);
    EXPECT_EQ(g_z->zr_flags & (ZR_MMAP_WAITING | ZR_MMAP_INVALIDATING), 0u);
    // The waiter is awake but needs the node lock, still held here.
    EXPECT_EQ(g_waiter_result.load(), -1);
    zrRelLock(&g_z->zr_rwlock);
    g_waiter.join();
    EXPECT_EQ(g_waiter_result.load(), 0);
    EXPECT_EQ(zrLockState(&g_z->zr_rwlock), uint32_t{RW_IDLE});
    release(g_z);
}

} // namespace
