// Node release against the stand-in manager: dead nodes freed by a purge
// with their cookies released in intent/commit batches, what a pass must
// leave alone, the least-recently-used phase and its marks, scheduling, the
// unmount flush, and churn from several threads while passes run.
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include "client/vfs/zrsupport.h"
#include "tests/client/nodeattr_fixture.h"

namespace {

using at::flags;
using at::R;
using at::refs;
using at::set;
using at::under;

class NodeRele : public at::NodeAttr {
protected:
    // A cached node without a kernel inode (its caller sets that up), idle.
    zrnode_t *idle(ZrCookie_t c)
    {
        zrnode_t *z = nullptr;
        uint32_t lm = WRITE_ACCESS;
        EXPECT_EQ(GetZrnode(&mi, c, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr), ZR_OK);
        if (z != nullptr)
            zrRelLock(&z->zr_rwlock);
        return z;
    }
    // A cached node whose kernel inode was bound and has let go of it.
    zrnode_t *reclaimed(ZrCookie_t c)
    {
        zrnode_t *z = nullptr;
        uint32_t lm = WRITE_ACCESS;
        EXPECT_EQ(GetZrnode(&mi, c, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, 0, nullptr, nullptr), ZR_OK);
        if (z == nullptr)
            return nullptr;
        linuxif_inode *ip = z->zr_ip;
        zrRelLock(&z->zr_rwlock);
        zrfs_iput(ip);
        EXPECT_TRUE(flags(z) & ZR_RECLAIMED);
        return z;
    }
    void kill(zrnode_t *z) { ASSERT_EQ(RemoveZrpEntries(z, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 0), ZR_OK); }
    // A cache counter, read under the mount's spin lock.
    uint32_t counter(uint32_t ZrCache_t::*f_field)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        uint32_t n = mi.mi_zrnodecache.*f_field;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return n;
    }
    uint32_t active() { return counter(&ZrCache_t::cs_activecnt); }
    uint32_t purges() { return counter(&ZrCache_t::cs_purges); }
    uint32_t cache_flags() { return counter(&ZrCache_t::cs_flags); }
    bool cached(ZrCookie_t c)
    {
        zrnode_t *z = nullptr;
        uint32_t lm = READ_ACCESS;
        ZrError_t err = zrFindZrp(&mi, c, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &z);
        if (err == ZR_OK)
            zrRelLock(&z->zr_rwlock);
        return err == ZR_OK;
    }

    // Cookies the manager was told to forget (commits), and the batches
    // announced (intents), each batch's cookies in order.
    struct Released {
        std::multiset<uint64_t> committed;
        std::vector<std::vector<uint64_t>> intents, commits;
    };
    Released released()
    {
        Released r;
        for (const std::vector<uint8_t> &m : sent(VOP_FLUSH2PC)) {
            VopFlush2pcH_t h;
            EXPECT_EQ(zrfsmsg_get_body(VopFlush2pcHFields, &h, m.data(), m.size(), VOPFLUSH2PC_H_SIZE), 0);
            std::vector<uint64_t> v(h.file_cookies, h.file_cookies + h.num_cookies);
            (h.flags == FLUSH2PC_COMMIT ? r.commits : r.intents).push_back(v);
            if (h.flags == FLUSH2PC_COMMIT)
                for (uint64_t c : v)
                    if (c != 0)
                        r.committed.insert(c);
        }
        return r;
    }
    bool all_sent(size_t n)
    {
        return wait_until([&] { return released().committed.size() >= n; }, kWaitBound, "the cookie flushes");
    }
    void configure(uint32_t lo, uint32_t hi, uint32_t max, uint32_t hold, bool force)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_zrnodecache.cs_lo = lo;
        mi.mi_zrnodecache.cs_hi = hi;
        mi.mi_zrnodecache.cs_max = max;
        mi.mi_zrnodecache.cs_purgeholdsecs = hold;
        if (force)
            mi.mi_mnt_opt |= MI_OPT_FORCEPURGE;
        else
            mi.mi_mnt_opt &= ~MI_OPT_FORCEPURGE;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
};

// Dead nodes leave at the next pass; each freed node's cookie is announced
// and then released, at most 256 to a batch, each exactly once.
TEST_F(NodeRele, DeadNodesAreFreedAndTheirCookiesReleased)
{
    std::vector<zrnode_t *> nodes;
    std::set<uint64_t> killed;
    for (uint64_t k = 1; k <= 300; k++)
        nodes.push_back(idle(0x400 * k + 5));     // one bucket: more than one batch
    for (uint64_t c = 0x80001; c < 0x80021; c++)
        nodes.push_back(reclaimed(c));            // spread, inodes gone
    for (size_t i = 0; i < nodes.size(); i++)
        if (i % 8 != 7) {
            kill(nodes[i]);
            killed.insert(nodes[i]->zr_cookie);
        }
    uint32_t before = active();
    PurgeZrnode(&mi, 2);
    EXPECT_EQ(active(), before - killed.size());
    ASSERT_TRUE(all_sent(killed.size()));
    Released r = released();
    EXPECT_EQ(r.committed.size(), killed.size());
    EXPECT_EQ(std::set<uint64_t>(r.committed.begin(), r.committed.end()), killed);
    for (const auto &b : r.commits)
        EXPECT_LE(b.size(), 256u);
    // Every batch announced, then released as announced (buckets in any
    // order: they are sent by the mount's daemons).
    std::multiset<std::vector<uint64_t>> in(r.intents.begin(), r.intents.end()), co(r.commits.begin(), r.commits.end());
    EXPECT_EQ(in, co);
    for (size_t i = 0; i < nodes.size(); i++)
        if (i % 8 == 7) {
            EXPECT_TRUE(cached(0x400 * (i + 1) + 5) || i >= 300);
        }
    EXPECT_EQ(cache_flags(), 0u);
    // Nothing dead and the cache small: the next request does not run a pass.
    uint32_t passes = purges();
    linuxif_test_clock_advance(10000000);
    PurgeZrnodePrep(&mi, 2);
    EXPECT_EQ(purges(), passes);
}

// What a pass leaves on the dead list for a later one.
TEST_F(NodeRele, BusyDeadNodesWaitForALaterPass)
{
    struct Case {
        const char *what;
        std::function<void(zrnode_t *)> make_busy, make_idle;
    };
    const Case cases[] = {
        {"locked", [](zrnode_t *z) { ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK); },
         [](zrnode_t *z) { zrRelLock(&z->zr_rwlock); }},
        {"open locally", [](zrnode_t *z) { under(z, [&] { return z->zr_opencnt = 1; }); },
         [](zrnode_t *z) { under(z, [&] { return z->zr_opencnt = 0; }); }},
        {"open at the manager", [](zrnode_t *z) { set(z, 0, ZR_READ_OPEN); },
         [](zrnode_t *z) { under(z, [&] { return z->zr_flags2 &= ~ZR_READ_OPEN; }); }},
        {"referenced", [](zrnode_t *z) { ZrHoldZrp(z, 0, "test", __LINE__); },
         [](zrnode_t *z) { ZrReleZrp(z, 0, "test", __LINE__); }},
        {"about to be stamped by a notice", [this](zrnode_t *z) {
             under(z, [&] { return z->zr_purges = static_cast<int>(purges() + 1); });
         },
         [](zrnode_t *) {}},
    };
    uint64_t c = 0x20001;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        zrnode_t *z = idle(c++);
        kill(z);
        k.make_busy(z);
        PurgeZrnode(&mi, 2);
        EXPECT_TRUE(dead_listed(z));
        EXPECT_EQ(flags(z) & ZR_DEAD, ZR_DEAD);
        k.make_idle(z);
        ZrCookie_t cookie = z->zr_cookie;
        PurgeZrnode(&mi, 2);
        EXPECT_FALSE(cached(cookie));
        ASSERT_TRUE(all_sent(static_cast<size_t>(c - 0x20001)));
    }
}

// A dead node whose attributes the manager keeps refusing stays on the
// dirty list, and no pass frees it from under the list.
TEST_F(NodeRele, ANodeOnTheDirtyListIsNeverFreedByAPass)
{
    uint64_t f = ns().Mkfile(R, "d", 0644);
    zrnode_t *z = get(f);
    under(z, [&] { return z->zr_attr.uid = 8; });
    set(z, ZR_UID_DIRTY);
    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_EGENERIC);
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND), ZR_EGENERIC);
    zrRelLock(&z->zr_rwlock);
    EXPECT_TRUE(dirty_listed(z));
    ASSERT_EQ(AddToDeadList(z), ZR_OK);
    set(z, ZR_DYING);
    PurgeZrnode(&mi, 2);
    EXPECT_TRUE(dead_listed(z));
    EXPECT_EQ(refs(z), 1);
    EXPECT_EQ(mi.mi_dirtycnt, 1);
    // Once synced it leaves the list, and the next pass frees it.
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_EQ(sim(f).attr.uid, 8u);
    EXPECT_FALSE(dirty_listed(z));
    PurgeZrnode(&mi, 2);
    EXPECT_FALSE(cached(f));
    EXPECT_EQ(mi.mi_dirtycnt, 0);
}

// Freeing a node that is still on the dirty list (its last flush failed)
// takes it off the list with the list's reference and count.
TEST_F(NodeRele, AFreedNodeNeverStaysOnTheDirtyList)
{
    uint64_t f = ns().Mkfile(R, "fd", 0644);
    zrnode_t *z = get(f);
    set(z, ZR_UID_DIRTY);
    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_EGENERIC, 2);
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND), ZR_EGENERIC);
    ASSERT_TRUE(dirty_listed(z));
    // Out of the cache as the unmount flush takes a node out.
    ZrHash_t *hl = ZrHashOf(&mi, f);
    ASSERT_EQ(zrAcqWriteLock(&hl->h_lock, 0), ZR_OK);
    EXPECT_EQ(ZrnodeSplayRemove(hl, z), 1);
    RemoveNode(&hl->h_zrlru, &z->zr_lrulink);
    zrRelLock(&hl->h_lock);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
    mi.mi_zrnodecache.cs_activecnt--;
    linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    FreeZrnode(z);     // its flush fails once more
    EXPECT_EQ(kt::count_log("FreeZrnode freeing zrp"), 1);
    EXPECT_EQ(mi.mi_dirtycnt, 0);
    EXPECT_TRUE(EmptyList(&mi.mi_dirtyzrps));
    EXPECT_FALSE(cached(f));
}

// A dead node whose cookie a newer node already uses goes without its
// cookie: the manager must not forget the newer one.
TEST_F(NodeRele, ANewerNodeKeepsItsCookie)
{
    ZrCookie_t c = 0x30005;
    zrnode_t *old = idle(c);
    kill(old);
    EXPECT_FALSE(cached(c));
    zrnode_t *young = idle(c);
    ASSERT_NE(young, old);
    zrnode_t *other = idle(c + 0x400);
    kill(other);
    PurgeZrnode(&mi, 2);
    ASSERT_TRUE(all_sent(1));
    EXPECT_EQ(released().committed, std::multiset<uint64_t>{c + 0x400});
    EXPECT_TRUE(cached(c));
}

// With force purge the least recently used idle nodes go down to the low
// mark; recently found ones, the root and busy ones stay.
TEST_F(NodeRele, ForcePurgeTrimsTheCacheToItsLowMark)
{
    configure(20, 30, 40, 45, false);
    std::vector<zrnode_t *> nodes;
    for (uint64_t c = 0x40001; c <= 0x40032; c++)
        nodes.push_back(idle(c));
    mi.mi_rootzrp = nodes[0];
    zrnode_t *busy = nodes[1];
    under(busy, [&] { return busy->zr_opencnt = 1; });
    EXPECT_EQ(active(), 50u);
    // Without force purge a full cache is left alone.
    linuxif_test_clock_advance(100ull * 1000000);
    PurgeZrnode(&mi, 2);
    EXPECT_EQ(active(), 50u);
    // Force purge, every node found just now: above the high mark the hold
    // time protects nobody; from there on it stops the walk.
    configure(20, 30, 40, 45, true);
    for (zrnode_t *z : nodes) {
        zrnode_t *f = nullptr;
        uint32_t lm = READ_ACCESS;
        ASSERT_EQ(zrFindZrp(&mi, z->zr_cookie, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &f), ZR_OK);
        zrRelLock(&f->zr_rwlock);
    }
    PurgeZrnode(&mi, 2);
    EXPECT_EQ(active(), 30u);
    EXPECT_TRUE(cached(nodes[0]->zr_cookie));
    EXPECT_TRUE(cached(busy->zr_cookie));
    ASSERT_TRUE(all_sent(20));
    // Once the hold time has passed, down to the low mark.
    linuxif_test_clock_advance(46ull * 1000000);
    PurgeZrnode(&mi, 2);
    EXPECT_EQ(active(), 20u);
    EXPECT_TRUE(cached(nodes[0]->zr_cookie));
    EXPECT_TRUE(cached(busy->zr_cookie));
    ASSERT_TRUE(all_sent(30));
    under(busy, [&] { return busy->zr_opencnt = 0; });
    mi.mi_rootzrp = nullptr;
    configure(28672, 30720, 40960, 45, false);
}

TEST_F(NodeRele, SchedulingOfPasses)
{
    configure(5, 10, 12, 0, true);
    // Above the threshold (at most the maximum), an insertion schedules a
    // pass on the mount's daemon queue, which runs it.
    for (uint64_t c = 0x50001; c <= 0x5000c; c++)
        idle(c);
    EXPECT_EQ(active(), 12u);
    linuxif_test_clock_advance(1000000);
    uint32_t passes = purges();
    idle(0x5000d);
    ASSERT_TRUE(wait_until([&] { return purges() > passes && cache_flags() == 0; }, kWaitBound,
                           "the scheduled pass"));
    EXPECT_EQ(active(), 5u);
    // A periodic request within three seconds of the last start does
    // nothing, unless the connection reconnected since.
    zrnode_t *z = idle(0x50020);
    kill(z);
    passes = purges();
    PurgeZrnodePrep(&mi, 2);
    EXPECT_EQ(purges(), passes);
    reconnect();
    PurgeZrnodePrep(&mi, 2);
    EXPECT_EQ(purges(), passes + 1);
    // A request while a pass runs is dropped.
    kill(idle(0x50021));
    linuxif_test_clock_advance(4000000);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
    mi.mi_zrnodecache.cs_flags |= 0x2;
    linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    PurgeZrnodePrep(&mi, 2);
    EXPECT_EQ(purges(), passes + 1);
    linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
    mi.mi_zrnodecache.cs_flags &= ~0x2u;
    linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    PurgeZrnodePrep(&mi, 2);
    EXPECT_EQ(purges(), passes + 2);
    configure(28672, 30720, 40960, 45, false);
}

TEST_F(NodeRele, UnmountFlushLeavesTheRootAndBusyNodes)
{
    zrnode_t *root = idle(0x60001);
    zrnode_t *locked = idle(0x60002);
    zrnode_t *dead = idle(0x60003);
    idle(0x60004);
    kill(dead);
    mi.mi_rootzrp = root;
    ASSERT_EQ(zrAcqWriteLock(&locked->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(FlushZrnodes(&mi), ZR_EBUSY);
    EXPECT_EQ(active(), 2u);
    EXPECT_TRUE(cached(0x60001));
    zrRelLock(&locked->zr_rwlock);
    EXPECT_EQ(FlushZrnodes(&mi), ZR_OK);
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(ZrnodeSplayRemove(ZrHashOf(&mi, 0x60001), root), 1);
    EXPECT_EQ(ZrnodeSplayRemove(ZrHashOf(&mi, 0x60001), root), 0);
    mi.mi_rootzrp = nullptr;
    // Out of the tree but still counted: the flush takes it from its list.
    EXPECT_EQ(FlushZrnodes(&mi), ZR_OK);
    EXPECT_EQ(active(), 0u);
}

// Several threads create, find and remove nodes while passes run with force
// purge: afterwards the cache is within its high mark, and the cookies released
// are exactly those of the nodes freed, each once.
TEST_F(NodeRele, ChurnKeepsTheCacheWithinItsMarks)
{
    configure(64, 96, 128, 0, true);
    constexpr int kThreads = 4, kPerThread = 300;
    std::atomic<bool> stop{false};
    std::thread purger([&] {
        while (!stop.load()) {
            PurgeZrnodePrep(&mi, 1);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t) + 1);
            for (int i = 0; i < kPerThread; i++) {
                ZrCookie_t c = (static_cast<uint64_t>(t + 1) << 32) | static_cast<uint64_t>(i + 2);
                zrnode_t *z = nullptr;
                uint32_t lm = WRITE_ACCESS;
                if (GetZrnode(&mi, c, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr) != ZR_OK)
                    continue;
                zrRelLock(&z->zr_rwlock);
                // Find a recent one again (find only: a purged node is not
                // brought back); remove some.
                ZrCookie_t back = (static_cast<uint64_t>(t + 1) << 32) | static_cast<uint64_t>(rng() % (i + 1) + 2);
                zrnode_t *f = nullptr;
                lm = WRITE_ACCESS;
                if (zrFindZrp(&mi, back, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &f) == ZR_OK) {
                    ZrHoldZrp(f, 0, "test", __LINE__);
                    zrRelLock(&f->zr_rwlock);
                    if (rng() % 4 == 0)
                        (void)RemoveZrpEntries(f, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 1);
                    else
                        ZrReleZrp(f, 0, "test", __LINE__);
                }
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    stop = true;
    purger.join();
    // Passes still queued by insertions end; then one more pass.
    ASSERT_TRUE(wait_until([&] { return cache_flags() == 0; }, kWaitBound, "the queued passes"));
    PurgeZrnode(&mi, 2);
    ASSERT_TRUE(wait_until([&] { return cache_flags() == 0; }, kWaitBound, "the last pass"));
    // Trimming starts at the high mark and goes down to the low one.
    EXPECT_LE(active(), 96u);
    // Every remaining node is still cached; the rest were released once.
    uint32_t remaining = active();
    ASSERT_TRUE(all_sent(kThreads * kPerThread - remaining));
    Released r = released();
    EXPECT_EQ(r.committed.size(), size_t{kThreads * kPerThread} - remaining);
    std::set<uint64_t> uniq(r.committed.begin(), r.committed.end());
    EXPECT_EQ(uniq.size(), r.committed.size());
    for (uint64_t c : uniq)
        EXPECT_FALSE(cached(c)) << std::hex << c;
    configure(28672, 30720, 40960, 45, false);
}

} // namespace
