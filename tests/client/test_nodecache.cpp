// The node cache on one thread: creation and what a new node carries, finds,
// generations, dead nodes, races a creator loses (played from inside its
// unlocked window), the second-node lock, mounts and the node statistics.
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include "client/net/fsmcom.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/nodecache_fixture.h"

namespace {

using kt::NodeCache;

void set_flags(zrnode_t *z, uint32_t set)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    z->zr_flags |= set;
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
}

bool on(ListHdr_t *h, Link_t *l) { return MemberNodeHdr(h, l); }

void rele(zrnode_t *z) { ZrReleZrp(z, 0, "tests/client/nodecache", __LINE__); }

TEST_F(NodeCache, NewNodeIsCachedWriteLockedAndNamed)
{
    linuxif_test_clock_set_wall(1700000500, 0);
    ZrCookie_t c = 0x8080000000001005ull;
    uint32_t gen0 = bucket(c)->h_treegen;
    zrnode_t *z = nullptr;
    uint32_t lm = READ_ACCESS;     // a new node is write-locked whatever is asked
    ASSERT_EQ(GetZrnodeLsn(&mi, c, 3, 0x100, VOP_FILETYPE_CHR, 0x0801, &z, &lm, ZRLK_LOCKNODE, nullptr, "alpha",
                           0x77),
              ZR_OK);
    EXPECT_TRUE(lm & LOCKED_ACCESS);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_WRITE);
    EXPECT_EQ(z->zr_magic, ZR_MAGIC);
    EXPECT_EQ(z->zr_cookie, c);
    EXPECT_EQ(z->zr_attr.gen, 3u);
    EXPECT_EQ(z->zr_attr.filetype, VOP_FILETYPE_CHR);
    EXPECT_EQ(z->zr_attr.affinity, 0x0801u);   // the device number travels there
    EXPECT_EQ(z->zr_dircookie, 0x100u);
    EXPECT_EQ(z->zr_lsn, 0x77u);
    EXPECT_STREQ(z->basename, "alpha");
    EXPECT_EQ(flags(z), 0u);                   // in the tree: no longer unhashed
    EXPECT_EQ(refs(z), 0);
    EXPECT_EQ(z->zr_ip, nullptr);              // the caller binds the inode itself
    EXPECT_EQ(z->zr_refsecs, 1700000500u);
    EXPECT_EQ(z->zr_flushsecs, 1700000500u);
    EXPECT_EQ(in_tree(c), 1u);
    EXPECT_EQ(bucket(c), mi.mi_zrphash[5]);
    EXPECT_EQ(bucket(c)->h_treegen, gen0 + 1);
    EXPECT_TRUE(on(&bucket(c)->h_zrlru, &z->zr_lrulink));
    EXPECT_EQ(mi.mi_zrnodecache.cs_activecnt, 1u);
    zrRelLock(&z->zr_rwlock);

    // Without a name the node is named after its cookie; it joins the same
    // bucket behind the first.
    zrnode_t *u = get(0x2405);
    EXPECT_STREQ(u->basename, "[0x2405]");
    EXPECT_EQ(bucket(c)->h_zrlru.h_last, &u->zr_lrulink);
    zrRelLock(&u->zr_rwlock);

    // Found again (any generation): the same node, read-locked once its
    // attributes are cached, with no reference left behind by the find; it
    // becomes the bucket's most recently used.
    set_flags(z, ZRATTR_CACHED);
    zrnode_t *again = get(c, ZR_ANYGEN, READ_ACCESS);
    EXPECT_EQ(again, z);
    EXPECT_EQ(zrLockState(&z->zr_rwlock) & (RW_READ | RW_WRITE), uint32_t{RW_READ});
    EXPECT_EQ(refs(z), 0);
    EXPECT_EQ(bucket(c)->h_zrlru.h_last, &z->zr_lrulink);
    EXPECT_EQ(mi.mi_zrnodecache.cs_activecnt, 2u);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(NodeCache, FindFlags)
{
    zrnode_t *z = get(0x3001);
    zrRelLock(&z->zr_rwlock);
    zrnode_t *f = nullptr;
    uint32_t lm = WRITE_ACCESS;
    // Find and hold only: a reference, no lock.
    ASSERT_EQ(zrFindZrp(&mi, 0x3001, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_HOLDONLY, &lm, nullptr, &f), ZR_OK);
    EXPECT_EQ(f, z);
    EXPECT_EQ(refs(z), 1);
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    rele(z);
    // The caller's own bucket: held for writing and still held after "not
    // found" (the creation path relies on it), released after a find.
    ZrHash_t *hl = bucket(0x3002);
    ASSERT_EQ(zrAcqWriteLock(&hl->h_lock, 0), ZR_OK);
    EXPECT_EQ(zrFindZrp(&mi, 0x3002, ZR_ANYGEN, ZRLK_LOCKNODE, &lm, hl, &f), ZR_ENOENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(zrLockState(&hl->h_lock) & RW_WRITE);
    zrRelLock(&hl->h_lock);
    hl = bucket(0x3001);
    ASSERT_EQ(zrAcqWriteLock(&hl->h_lock, 0), ZR_OK);
    EXPECT_EQ(zrFindZrp(&mi, 0x3001, ZR_ANYGEN, ZRLK_LOCKNODE, &lm, hl, &f), ZR_OK);
    EXPECT_EQ(zrLockState(&hl->h_lock), uint32_t{RW_IDLE});
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_WRITE);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(NodeCache, OlderGenerationIsReplaced)
{
    ZrCookie_t c = 0x4010;
    zrnode_t *old = get(c, 3);
    zrRelLock(&old->zr_rwlock);
    uint32_t gen0 = bucket(c)->h_treegen;
    zrnode_t *fresh = get(c, 4);
    ASSERT_NE(fresh, old);
    EXPECT_EQ(fresh->zr_attr.gen, 4u);
    // The old incarnation is out of the tree, dead, on the dead list.
    EXPECT_EQ(flags(old) & (ZR_DEAD | ZR_DYING | ZR_UNHASHED), ZR_DEAD | ZR_DYING | ZR_UNHASHED);
    EXPECT_TRUE(on(&bucket(c)->h_zrdead, &old->zr_deadlink));
    EXPECT_EQ(refs(old), 0);
    EXPECT_EQ(in_tree(c), 1u);
    EXPECT_GT(bucket(c)->h_treegen, gen0 + 1);
    zrRelLock(&fresh->zr_rwlock);
    // Generation 255 takes whatever is cached.
    EXPECT_EQ(get(c, ZR_ANYGEN), fresh);
    zrRelLock(&fresh->zr_rwlock);
}

TEST_F(NodeCache, DeadNodeInTheTreeRescansThenFails)
{
    // A file without names stays findable by cookie after its removal, dead.
    ZrCookie_t c = 0x5003;
    zrnode_t *z = get(c);
    set_flags(z, ZRATTR_CACHED);
    z->zr_attr.nchildren = 0;
    zrRelLock(&z->zr_rwlock);
    ASSERT_EQ(RemoveZrpEntries(z, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 0), ZR_OK);
    ASSERT_EQ(in_tree(c), 1u);
    ASSERT_TRUE(flags(z) & ZR_DEAD);
    zrnode_t *f = nullptr;
    uint32_t lm = WRITE_ACCESS;
    EXPECT_EQ(zrFindZrp(&mi, c, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE, &lm, nullptr, &f), ZR_EGENERIC);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(kt::count_log("zrFindZrp cookie 0x5003 rescan exceeded"), 1);
    EXPECT_EQ(refs(z), 0);
    EXPECT_EQ(zrLockState(&bucket(c)->h_lock), uint32_t{RW_IDLE});
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    // Find-or-create reports that as "not found".
    lm = WRITE_ACCESS;
    EXPECT_EQ(GetZrnode(&mi, c, ZR_ANYGEN, 0, VOP_FILETYPE_REG, 0, &f, &lm, ZRLK_LOCKNODE, nullptr, nullptr),
              ZR_ENOENT);
    EXPECT_EQ(zrLockState(&bucket(c)->h_lock), uint32_t{RW_IDLE});
}

TEST_F(NodeCache, BoundNodeAndItsInode)
{
    ZrCookie_t c = 0x8080000000006007ull;
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    ASSERT_EQ(GetZrnode(&mi, c, 3, 0, VOP_FILETYPE_REG, 0, &z, &lm, 0, nullptr, "f"), ZR_OK);
    linuxif_inode *ip = z->zr_ip;
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(linuxif_get_inode_generic_ip(ip), z);
    EXPECT_EQ(refs(z), 1);                      // the inode's
    EXPECT_EQ(linuxif_get_i_count(ip), 1);      // the caller's
    EXPECT_EQ(linuxif_get_i_ino(ip), FSMINODE(c));
    zrRelLock(&z->zr_rwlock);
    // A find verifies the inode and takes another reference on it.
    zrnode_t *f = nullptr;
    lm = WRITE_ACCESS;
    ASSERT_EQ(GetZrnode(&mi, c, 3, 0, VOP_FILETYPE_REG, 0, &f, &lm, 0, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(f, z);
    EXPECT_EQ(linuxif_get_i_count(ip), 2);
    zrRelLock(&z->zr_rwlock);
    zrfs_iput(ip);
    // The last inode reference lets go of the node; it stays cached.
    zrfs_iput(ip);
    EXPECT_EQ(kt::g_cleared, 1);
    EXPECT_EQ(z->zr_ip, nullptr);
    EXPECT_EQ(refs(z), 0);
    EXPECT_EQ(in_tree(c), 1u);
}

TEST_F(NodeCache, CreatorThatLosesTheRaceReturnsTheWinner)
{
    ZrCookie_t c = 0x7001;
    zrnode_t *winner = nullptr;
    // While the creator binds its inode (bucket unlocked), another creation
    // of the same cookie gets in first.
    kt::g_before_fill = [&](igetdesc_t *d) {
        if (winner == nullptr && (d->i_flags & IGET_ZRP) && d->i_info.iu_zrp->zr_cookie == c) {
            winner = get(c, 2);
            zrRelLock(&winner->zr_rwlock);
        }
    };
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    ASSERT_EQ(GetZrnode(&mi, c, 2, 0, VOP_FILETYPE_REG, 0, &z, &lm, 0, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(z, winner);
    EXPECT_EQ(in_tree(c), 1u);
    EXPECT_EQ(mi.mi_zrnodecache.cs_activecnt, 1u);
    EXPECT_EQ(kt::g_cleared, 1);                // the loser's inode went with it
    ASSERT_NE(z->zr_ip, nullptr);               // and the winner got one
    EXPECT_EQ(linuxif_get_inode_generic_ip(z->zr_ip), z);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_zrnode"), 1);
    zrRelLock(&z->zr_rwlock);
    zrfs_iput(z->zr_ip);
}

TEST_F(NodeCache, CreationThatKeepsRacingGivesUp)
{
    // Every attempt finds a newer incarnation inserted while it was
    // unlocked; the fourth loss ends the call.
    ZrCookie_t c = 0x7002;
    int races = 0;
    kt::g_before_fill = [&](igetdesc_t *d) {
        if ((d->i_flags & IGET_ZRP) && d->i_info.iu_zrp->zr_cookie == c && d->i_info.iu_zrp->zr_attr.gen == 5) {
            races++;
            zrnode_t *w = get(c, 6);
            zrRelLock(&w->zr_rwlock);
        }
    };
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    EXPECT_EQ(GetZrnode(&mi, c, 5, 0, VOP_FILETYPE_REG, 0, &z, &lm, 0, nullptr, nullptr), ZR_EGENERIC);
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(races, 4);
    EXPECT_EQ(kt::count_log("GetZrnodeLsn cookie 0x7002 rescan count exceeded"), 1);
    EXPECT_EQ(kt::g_cleared, 4);
    EXPECT_EQ(in_tree(c), 1u);
    EXPECT_EQ(zrLockState(&bucket(c)->h_lock), uint32_t{RW_IDLE});
}

TEST_F(NodeCache, FailedCreationsLeaveNothingBehind)
{
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    // An inode that cannot be had fails the creation and frees the node.
    linuxif_test_fault_arm(LINUXIF_FAULT_IGET, 0, 1);
    EXPECT_EQ(GetZrnode(&mi, 0x9001, 1, 0, VOP_FILETYPE_REG, 0, &z, &lm, 0, nullptr, nullptr), ZR_ENOENT);
    EXPECT_EQ(in_tree(0x9001), 0u);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_zrnode"), 0);
    EXPECT_EQ(mi.mi_zrnodecache.cs_activecnt, 0u);
    // A name too long for its buffer.
    std::string longname(400, 'n');
    EXPECT_EQ(GetZrnode(&mi, 0x9001, 1, 0, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, longname.c_str()),
              ZR_ENAMETOOLONG);
}

TEST_F(NodeCache, SecondNodeOnOneThread)
{
    zrnode_t *first = get(0x200);
    zrnode_t *second = get(0x300);
    zrRelLock(&second->zr_rwlock);
    int firstlock = 1, secondlock = 1;
    zrnode_t *got = nullptr;
    // The same cookie: refused, nothing taken.
    EXPECT_EQ(zrFindSecondZrp(&mi, first, &firstlock, 0x200, &secondlock, &got), ZR_EINVAL);
    EXPECT_EQ(secondlock, 0);
    EXPECT_EQ(firstlock, 1);
    EXPECT_EQ(zrLockState(&bucket(0x200)->h_lock), uint32_t{RW_IDLE});
    // Not cached.
    EXPECT_EQ(zrFindSecondZrp(&mi, first, &firstlock, 0x301, &secondlock, &got), ZR_ENOENT);
    EXPECT_EQ(got, nullptr);
    // Both locked, no references left.
    ASSERT_EQ(zrFindSecondZrp(&mi, first, &firstlock, 0x300, &secondlock, &got), ZR_OK);
    EXPECT_EQ(got, second);
    EXPECT_EQ(firstlock, 1);
    EXPECT_EQ(secondlock, 1);
    EXPECT_TRUE(zrLockState(&second->zr_rwlock) & RW_WRITE);
    EXPECT_EQ(refs(first), 0);
    EXPECT_EQ(refs(second), 0);
    zrRelLock(&second->zr_rwlock);
    // A dead second node: 28, unlocked.
    set_flags(second, ZR_DEAD);
    EXPECT_EQ(zrFindSecondZrp(&mi, first, &firstlock, 0x300, &secondlock, &got), ZR_EGENERIC);
    EXPECT_EQ(secondlock, 0);
    EXPECT_EQ(zrLockState(&second->zr_rwlock), uint32_t{RW_IDLE});
    EXPECT_EQ(refs(second), 0);
    zrRelLock(&first->zr_rwlock);
}

// A connection record with just a name and the locks the cache reads.
struct FakeConn {
    FsmConnection_t fc{};
    explicit FakeConn(const char *name)
    {
        linuxif_spinlock_init(&fc.fc_spinlock);
        zrInitRwlock(&fc.fc_node_chg_lock);
        linuxif_strcpy(fc.fc_fsname, name);
    }
};

// The mount on the global mount list for the scope.
struct Listed {
    MountInfo_t *mi;
    explicit Listed(MountInfo_t *m) : mi(m)
    {
        InitNode(&mi->mi_link, mi);
        AppendNode(&FsList.fi_mi, &mi->mi_link);
    }
    ~Listed() { RemoveNode(&FsList.fi_mi, &mi->mi_link); }
};

TEST_F(NodeCache, MountsByNameIdAndState)
{
    // Host-wide flags other tests of the program may have left set.
    FsList.fi_flags &= ~FI_UNMOUNTALL;
    FakeConn conn("qvfs1");
    mi.mi_fsmcon = &conn.fc;
    mi.mi_attr.fstat_epoch = 0x0102030405060708ull;
    EXPECT_EQ(SearchMiList(&mi), ZR_ENOENT);
    {
        Listed l(&mi);
        ASSERT_EQ(zrAcqReadLock(&FsList.fi_rwlock, 0), ZR_OK);
        EXPECT_EQ(FindMi("qvfs1"), &mi);
        EXPECT_EQ(FindMi("qvfs2"), nullptr);
        zrRelLock(&FsList.fi_rwlock);
        // Handles carry the id big-endian.
        uint8_t be[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint64_t raw;
        memcpy(&raw, be, sizeof raw);
        EXPECT_EQ(FindMiFromFsid(raw), &mi);
        EXPECT_EQ(FindMiFromFsid(0x0102030405060708ull), nullptr);
        EXPECT_EQ(SearchMiList(&mi), ZR_OK);
        conn.fc.fc_flags |= FC_ZRFS_SHUTDOWN;
        EXPECT_EQ(SearchMiList(&mi), ZR_EACCES);
        conn.fc.fc_flags = 0;
        FsList.fi_flags |= FI_UNMOUNTALL;
        EXPECT_EQ(SearchMiList(&mi), ZR_EACCES);
        FsList.fi_flags &= ~FI_UNMOUNTALL;
    }
    mi.mi_fsmcon = nullptr;
}

TEST_F(NodeCache, NodeStatisticsKeepTheTopTen)
{
    FakeConn conn("qvfs1");
    mi.mi_fsmcon = &conn.fc;
    Listed l(&mi);
    // Twelve nodes over a few buckets; node k has k*100 bytes and 12-k calls.
    std::vector<zrnode_t *> zs;
    for (uint64_t k = 1; k <= 12; k++) {
        zrnode_t *z = get(0x400 * (k % 3) + k);
        z->zr_read_bytes = k * 60;
        z->zr_write_bytes = k * 40;
        z->zr_read_count = static_cast<uint32_t>(12 - k);
        z->zr_write_count = 0;
        zrRelLock(&z->zr_rwlock);
        zs.push_back(z);
    }
    // A dead node is not reported, however busy.
    zrnode_t *dead = get(0x999);
    dead->zr_read_bytes = 1u << 30;
    dead->zr_read_count = 1000;
    zrRelLock(&dead->zr_rwlock);
    ASSERT_EQ(RemoveZrpEntries(dead, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 0), ZR_OK);

    GetZrnodeStats_t st = {};
    strcpy(st.gzr_fsname, "qvfs1");
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    EXPECT_EQ(st.gzr_error, 0);
    EXPECT_EQ(st.gzr_num_returned, 10u);
    std::set<uint64_t> by_bytes, by_count;
    for (const GetZrnodeStat_t &e : st.gzr_top_by_bytes)
        by_bytes.insert(e.gzr_cookie);
    for (const GetZrnodeStat_t &e : st.gzr_top_by_count)
        by_count.insert(e.gzr_cookie);
    std::set<uint64_t> want_bytes, want_count;
    for (uint64_t k = 3; k <= 12; k++)
        want_bytes.insert(zs[k - 1]->zr_cookie);
    for (uint64_t k = 1; k <= 10; k++)
        want_count.insert(zs[k - 1]->zr_cookie);
    EXPECT_EQ(by_bytes, want_bytes);
    EXPECT_EQ(by_count, want_count);

    // Clearing resets every live node's counters after reading them.
    st.gzr_clear_counters = 1;
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    for (zrnode_t *z : zs)
        EXPECT_EQ(z->zr_read_bytes + z->zr_write_bytes + z->zr_read_count + z->zr_write_count, 0u);
    EXPECT_EQ(dead->zr_read_count, 1000u);     // passed over
    st.gzr_clear_counters = 0;
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    EXPECT_EQ(st.gzr_num_returned, 10u);
    for (const GetZrnodeStat_t &e : st.gzr_top_by_bytes)
        EXPECT_EQ(e.gzr_read_bytes + e.gzr_write_bytes + e.gzr_read_count + e.gzr_write_count, 0u);

    // An unknown file system, and a name that does not end in its field.
    strcpy(st.gzr_fsname, "qvfs2");
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    EXPECT_EQ(st.gzr_error, ZR_ESRCH);
    memset(st.gzr_fsname, 'q', sizeof st.gzr_fsname);
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    EXPECT_EQ(st.gzr_error, ZR_ESRCH);
    mi.mi_fsmcon = nullptr;
}

TEST_F(NodeCache, FewerNodesThanTheTablesHold)
{
    FakeConn conn("qvfs1");
    mi.mi_fsmcon = &conn.fc;
    Listed l(&mi);
    for (uint64_t k = 1; k <= 3; k++)
        zrRelLock(&get(k * 0x10)->zr_rwlock);
    GetZrnodeStats_t st = {};
    strcpy(st.gzr_fsname, "qvfs1");
    ASSERT_EQ(GetZrnodeStats(&st), ZR_OK);
    EXPECT_EQ(st.gzr_error, 0);
    EXPECT_EQ(st.gzr_num_returned, 3u);
    mi.mi_fsmcon = nullptr;
}

} // namespace
