// The node cache under threads: creators, finders and removers of the same
// cookies checked against a reference model, with the statistics walk going
// over the buckets meanwhile; a second-node lock that has to let go of the
// first; and a lookup interrupted while it waits for a node.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>
#include "client/net/fsmcom.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/client/nodecache_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using kt::NodeCache;

// A few cookies per bucket over a few buckets, so that lookups of different
// cookies meet in one bucket and its LRU list moves under every walk.
constexpr int kCookies = 24;
ZrCookie_t cookie_of(int i) { return 0x10000 + static_cast<ZrCookie_t>(i % 6) + 0x400 * static_cast<ZrCookie_t>(i / 6); }

// Per cookie: changes of generation and removals hold `mu` exclusively, so
// that the model knows what the cache must hold; creators and finders hold
// it shared and race one another. While shared, every node handed out for
// the cookie must be the same one (`node`).
struct Model {
    std::shared_mutex mu;
    uint32_t gen = 1;
    std::atomic<bool> present{false};
    std::atomic<zrnode_t *> node{nullptr};
};

struct Failure {
    std::mutex mu;
    std::vector<std::string> what;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        if (what.size() < 20)
            what.push_back(s);
    }
};

// The node handed out in this epoch of the cookie: the first seen becomes it.
void agree(Model &m, zrnode_t *z, Failure &f, const char *op)
{
    zrnode_t *expect = nullptr;
    if (!m.node.compare_exchange_strong(expect, z) && expect != z)
        f.add(std::string(op) + ": two nodes for one cookie");
}

// Find and hold; that kind of find only tries the bucket lock.
ZrError_t find_hold(MountInfo_t *mi, ZrCookie_t c, zrnode_t **z)
{
    uint32_t lm = 0;
    ZrError_t err;
    while ((err = zrFindZrp(mi, c, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_HOLDONLY, &lm, nullptr, z)) == ZR_EBUSY)
        linuxif_cond_resched();
    return err;
}

uint32_t flags_of(zrnode_t *z)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    uint32_t v = z->zr_flags;
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    return v;
}

TEST_F(NodeCache, CreatorsFindersAndRemoversAgreeWithTheModel)
{
    FsmConnection_t conn{};
    linuxif_spinlock_init(&conn.fc_spinlock);
    zrInitRwlock(&conn.fc_node_chg_lock);
    linuxif_strcpy(conn.fc_fsname, "qvfs1");
    mi.mi_fsmcon = &conn;
    InitNode(&mi.mi_link, &mi);
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);

    std::vector<Model> model(kCookies);
    Failure fail;
    std::atomic<int> removed{0};
    std::atomic<bool> stop{false};
    constexpr int kThreads = 4, kOps = 1500;

    auto worker = [&](int t) {
        std::mt19937 rng(static_cast<unsigned>(1234 + t));
        for (int op = 0; op < kOps; op++) {
            int i = static_cast<int>(rng() % kCookies);
            ZrCookie_t c = cookie_of(i);
            Model &m = model[static_cast<size_t>(i)];
            int kind = static_cast<int>(rng() % 10);
            if (kind < 7) {
                // Create (with the current generation) or find; both race.
                std::shared_lock<std::shared_mutex> g(m.mu);
                zrnode_t *z = nullptr;
                uint32_t lm = (kind & 1) ? READ_ACCESS : WRITE_ACCESS;
                ZrError_t err;
                if (kind < 4)
                    err = GetZrnode(&mi, c, m.gen, 0, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr);
                else
                    err = zrFindZrp(&mi, c, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &z);
                if (err == ZR_ENOENT && kind >= 4)
                    continue;
                if (err != ZR_OK) {
                    fail.add("lookup error " + std::to_string(err));
                    continue;
                }
                if (z->zr_cookie != c || z->zr_attr.gen != m.gen || (flags_of(z) & ZR_DEAD) || !(lm & LOCKED_ACCESS))
                    fail.add("wrong node handed out");
                agree(m, z, fail, "lookup");
                m.present = true;
                zrRelLock(&z->zr_rwlock);
            } else if (kind < 9) {
                // A new incarnation replaces the cached one.
                std::unique_lock<std::shared_mutex> g(m.mu);
                zrnode_t *old = m.node.load();
                m.gen++;
                zrnode_t *z = nullptr;
                uint32_t lm = WRITE_ACCESS;
                if (GetZrnode(&mi, c, m.gen, 0, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr) !=
                    ZR_OK) {
                    fail.add("replace failed");
                    continue;
                }
                if (z == old || z->zr_attr.gen != m.gen)
                    fail.add("replace kept the old node");
                m.node = z;
                m.present = true;
                zrRelLock(&z->zr_rwlock);
            } else {
                // Removal.
                std::unique_lock<std::shared_mutex> g(m.mu);
                zrnode_t *z = nullptr;
                ZrError_t err = find_hold(&mi, c, &z);
                if ((err == ZR_OK) != m.present) {
                    fail.add("find disagrees with the model before a removal");
                    continue;
                }
                if (err == ZR_OK) {
                    if (z != m.node.load())
                        fail.add("removal found another node");
                    if (RemoveZrpEntries(z, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 1) != ZR_OK)
                        fail.add("removal failed");
                    removed++;
                }
                m.present = false;
                m.node = nullptr;
                if (find_hold(&mi, c, &z) != ZR_ENOENT)
                    fail.add("removed node still found");
            }
        }
    };
    std::thread stats([&] {
        while (!stop.load()) {
            GetZrnodeStats_t st = {};
            strcpy(st.gzr_fsname, "qvfs1");
            if (GetZrnodeStats(&st) != ZR_OK || st.gzr_error != 0 || st.gzr_num_returned > 10) {
                fail.add("statistics failed");
                continue;
            }
            std::set<uint64_t> seen;
            for (uint32_t k = 0; k < st.gzr_num_returned; k++)
                if (!seen.insert(st.gzr_top_by_bytes[k].gzr_cookie).second)
                    fail.add("a node counted twice by the statistics walk");
        }
    });
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back(worker, t);
    for (std::thread &x : th)
        x.join();
    stop = true;
    stats.join();
    for (const std::string &w : fail.what)
        ADD_FAILURE() << w;

    // The cache holds exactly what the model says, every node unlocked and
    // unreferenced; what left the tree is on a dead list.
    uint32_t tree = 0, dead = 0;
    for (int b = 0; b < ZR_NHASH; b++) {
        ZrHash_t *hl = mi.mi_zrphash[b];
        tree += hl->h_tree.r_count;
        for (Link_t *l = hl->h_zrdead.h_first; l != nullptr; l = l->n_next) {
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            EXPECT_EQ(flags_of(z) & (ZR_DEAD | ZR_DYING | ZR_UNHASHED), ZR_DEAD | ZR_DYING | ZR_UNHASHED);
            dead++;
        }
        for (Link_t *l = hl->h_zrlru.h_first; l != nullptr; l = l->n_next) {
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            EXPECT_EQ(refs(z), 0);
            EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
        }
        EXPECT_EQ(zrLockState(&hl->h_lock), uint32_t{RW_IDLE});
    }
    uint32_t present = 0;
    for (int i = 0; i < kCookies; i++) {
        Model &m = model[static_cast<size_t>(i)];
        zrnode_t *z = nullptr;
        ZrError_t err = find_hold(&mi, cookie_of(i), &z);
        EXPECT_EQ(err == ZR_OK, m.present) << i;
        if (err == ZR_OK) {
            present++;
            EXPECT_EQ(z, m.node.load()) << i;
            EXPECT_EQ(z->zr_attr.gen, m.gen) << i;
            ZrReleZrp(z, 0, "tests/client/mt_nodecache", __LINE__);
        }
    }
    EXPECT_EQ(tree, present);
    EXPECT_EQ(mi.mi_zrnodecache.cs_activecnt, tree + dead);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_zrnode"), static_cast<long>(tree + dead));
    EXPECT_GT(removed.load(), 0);

    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    mi.mi_fsmcon = nullptr;
}

TEST_F(NodeCache, SecondNodeLetsGoOfTheFirstUntilBothAreHeld)
{
    // The first node has the higher cookie, so it may not wait for the
    // second while it holds the first.
    zrnode_t *first = get(0x900);
    zrnode_t *second = get(0x100);
    std::atomic<bool> first_was_free{false};
    std::thread holder([&] {
        // Holds the second until it sees the first let go, then lets go.
        (void)linuxif_current();
        EXPECT_TRUE(wait_until([&] { return zrLockState(&first->zr_rwlock) == RW_IDLE; }, kWaitBound,
                               "the first node let go"));
        first_was_free = true;
        zrRelLock(&second->zr_rwlock);
    });
    ZrLockChangeOwner(&second->zr_rwlock);   // the holder thread releases it
    int firstlock = 1, secondlock = 0;
    zrnode_t *got = nullptr;
    EXPECT_EQ(zrFindSecondZrp(&mi, first, &firstlock, 0x100, &secondlock, &got), ZR_OK);
    holder.join();
    EXPECT_TRUE(first_was_free.load());
    EXPECT_EQ(got, second);
    EXPECT_EQ(firstlock, 1);
    EXPECT_EQ(secondlock, 1);
    EXPECT_EQ(refs(first), 0);
    EXPECT_EQ(refs(second), 0);
    zrRelLock(&second->zr_rwlock);
    zrRelLock(&first->zr_rwlock);
}

TEST_F(NodeCache, InterruptedLookupSaysSo)
{
    zrnode_t *z = get(0x5100);
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> result{-1};
    std::thread looker([&] {
        task = linuxif_current();
        zrnode_t *f = nullptr;
        uint32_t lm = WRITE_ACCESS;
        result = GetZrnode(&mi, 0x5100, ZR_ANYGEN, 0, VOP_FILETYPE_REG, 0, &f, &lm, ZRLK_LOCKNODE, nullptr, nullptr);
    });
    // Once it waits for the node lock, a signal ends the wait.
    ASSERT_TRUE(wait_until([&] { return zrLockState(&z->zr_rwlock) & RW_WANT; }, kWaitBound, "the lookup waiting"));
    linuxif_test_raise_signal(task.load());
    looker.join();
    EXPECT_EQ(result.load(), ZR_EINTR);
    EXPECT_EQ(refs(z), 0);
    zrRelLock(&z->zr_rwlock);
}

} // namespace
