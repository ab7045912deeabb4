// The host-wide directory block cache: hash sizing and growth, hits through
// the hash and the last-block shortcut, the end-of-directory answer, lazy
// invalidation, LRU replacement that never takes a referenced buffer, and
// teardown per mount.
#include <gtest/gtest.h>
#include "tests/dir/cache_fixture.h"

namespace {

using dt::CacheBase;
using dt::Mount;
using Cache = CacheBase;

// Counts up to 64, zero included, share the floor of 509 buckets. Above that the ratio varies:
// 4096 buffers get 32749 buckets, just under eight each, while 1 << 20 buffers get 4193633, just
// under four each.
TEST(DcacheSize, BucketCountsFromThePrimeTable)
{
    const struct {
        int32_t count;
        uint32_t buckets;
    } rows[] = {{0, 509}, {1, 509}, {64, 509}, {100, 797}, {1000, 7499}, {4096, 32749}, {1 << 20, 4193633}};
    for (const auto &r : rows)
        EXPECT_EQ(DcacheHashSize(r.count), r.buckets) << r.count;
}

TEST_F(Cache, SetUpOnceGrowsForLargerCountsAndKeepsItsBlocks)
{
    Mount m(64);
    // A count of 0 succeeds but sets nothing up, so the call with 64 below is still the first real
    // set-up and writes the set-up line to the log.
    EXPECT_EQ(InitDcache(0), ZR_OK);
    EXPECT_FALSE(dir_cache_initted);
    ASSERT_EQ(InitDcache(64), ZR_OK);
    EXPECT_EQ(DHashEnts, 509u);
    EXPECT_EQ(kt::count_log("Directory cache: count/64 hash size/509 hash page array bytes/16"), 1);
    zrnode_t *a = dir(m.mi.get(), 0x1001), *b = dir(m.mi.get(), 0x2002);
    save(m.mi.get(), a, 0, 10, 100);
    save(m.mi.get(), a, 10, 20, 100);
    save(m.mi.get(), b, 77, 99, 100);
    // A smaller count than the current one is accepted and leaves the 509 buckets alone; the table
    // does not shrink.
    ASSERT_EQ(InitDcache(32), ZR_OK);
    EXPECT_EQ(DHashEnts, 509u);
    // Going from 509 to 7499 buckets changes where blocks hash to, so the lookups below ask for
    // all three saved blocks again, from both directories.
    ASSERT_EQ(InitDcache(1000), ZR_OK);
    EXPECT_EQ(DHashEnts, 7499u);
    EXPECT_EQ(kt::count_log("Directory cache (resized): count/1000 hash size/7499"), 1);
    int eof;
    // A block that is found comes back held, so it has to be given back with zrdir_put_dblk. Index
    // 99 is the last of its 100 data bytes and must still carry the value of its position, 10.
    zrFsmDirBlock_t *d = zrdir_get_dblk(m.mi.get(), a, 10, &eof);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->d_fsmdirblk[99], 10);
    zrdir_put_dblk(d);
    EXPECT_TRUE(cached(m.mi.get(), b, 77));
    EXPECT_TRUE(cached(m.mi.get(), a, 0));
    FreeDcacheMi(m.mi.get());
}

TEST_F(Cache, HitsTheLastBlockShortcutAndTheEndOfTheDirectory)
{
    Mount m(16);
    ASSERT_EQ(InitDcache(16), ZR_OK);
    zrnode_t *z = dir(m.mi.get(), 0x3003);
    save(m.mi.get(), z, 0, 100, 64);
    int lasthits = FsList.fi_lasthits;
    EXPECT_TRUE(cached(m.mi.get(), z, 50));    // inside the block most recently added
    EXPECT_EQ(FsList.fi_lasthits, lasthits + 1);
    // The block covers 0 up to but not including 100: position 50 is inside it, while 100 belongs
    // to the block that follows.
    EXPECT_FALSE(cached(m.mi.get(), z, 100));
    save(m.mi.get(), z, 100, 300, 0, true);     // an empty last block
    int eof = 0, eofhits = FsList.fi_eofhits;
    // Position 300 is where the empty last block ends. No block is returned for it, yet eof
    // becomes 1, so a reader can stop without asking the manager.
    EXPECT_FALSE(cached(m.mi.get(), z, 300, &eof));
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(FsList.fi_eofhits, eofhits + 1);
    // Marked stale: the end is asked again and the blocks go at the next look.
    inval(z, 0);
    // The variable eof still holds 1 from the lookup above, so the 0 expected next shows that a
    // stale directory clears the answer as well.
    EXPECT_FALSE(cached(m.mi.get(), z, 300, &eof));
    EXPECT_EQ(eof, 0);
    EXPECT_FALSE(cached(m.mi.get(), z, 0));
    EXPECT_EQ(FsList.fi_dirbufs, 0);
}

TEST_F(Cache, StalenessByCheckedSequenceNumberOrModificationTime)
{
    // Blocks survive the marking in one case only: the check is asked for, the sequence number is
    // not 0 and has not moved, and the modification time is the same. Each other row breaks one of
    // these conditions.
    const struct {
        const char *what;
        uint64_t saved_seq, now_seq;
        int check;
        bool mtime_changes;
        bool kept;
    } rows[] = {
        {"same sequence, checked", 5, 5, 1, false, true},
        {"same sequence, unchecked", 5, 5, 0, false, false},
        {"no sequence", 0, 0, 1, false, false},
        {"newer sequence", 5, 6, 1, false, false},
        {"new modification time", 5, 5, 1, true, false},
    };
    Mount m(16);
    ASSERT_EQ(InitDcache(16), ZR_OK);
    uint64_t cookie = 0x5000;
    for (const auto &r : rows) {
        // Each row gets a directory with a cookie of its own, so blocks left by an earlier row
        // cannot answer for it.
        zrnode_t *z = dir(m.mi.get(), ++cookie);
        z->zr_modify_seqno = r.saved_seq;
        save(m.mi.get(), z, 0, 100, 64);
        z->zr_modify_seqno = r.now_seq;
        uint32_t gen = z->zr_dirgen;
        inval(z, r.check);
        // The generation goes up by one in the row that keeps its block too; whether the block is
        // kept is decided apart from that.
        EXPECT_EQ(z->zr_dirgen, gen + 1) << r.what;
        EXPECT_EQ(z->zr_bufmtime.tv_sec, 1u) << r.what;
        // The time changes after the marking, so it is the lookup below that has to notice the
        // difference.
        if (r.mtime_changes)
            z->zr_attr.mtime.tv_nsec++;
        EXPECT_EQ(cached(m.mi.get(), z, 0), r.kept) << r.what;
    }
    FreeDcacheMi(m.mi.get());
}

TEST_F(Cache, ReplacesTheLeastRecentlyUsedFreeBufferAndNeverAHeldOne)
{
    Mount m(2);
    ASSERT_EQ(InitDcache(2), ZR_OK);
    zrnode_t *z = dir(m.mi.get(), 0x6006);
    MountInfo_t *mi = m.mi.get();
    save(mi, z, 0, 10, 64);
    save(mi, z, 10, 20, 64);
    EXPECT_TRUE(cached(mi, z, 0));              // 0 is now the most recent
    save(mi, z, 20, 30, 64);                    // takes the buffer of 10
    EXPECT_EQ(FsList.fi_dirbufs, 2);
    EXPECT_FALSE(cached(mi, z, 10));
    EXPECT_TRUE(cached(mi, z, 0));
    // Both buffers held by readers: a new block is not cached, nothing breaks.
    int eof;
    zrFsmDirBlock_t *h0 = zrdir_get_dblk(mi, z, 0, &eof), *h20 = zrdir_get_dblk(mi, z, 20, &eof);
    ASSERT_NE(h0, nullptr);
    ASSERT_NE(h20, nullptr);
    save(mi, z, 30, 40, 64);
    EXPECT_FALSE(cached(mi, z, 30));
    // A held block outlives the invalidation of its directory.
    inval(z, 0);
    EXPECT_FALSE(cached(mi, z, 0));
    // The last byte of each held block still has the value of its position, 0 and 20, and both
    // buffers stay counted until their holders put them back. Only then does the count fall from 2
    // to 0.
    EXPECT_EQ(h0->d_fsmdirblk[63], 0);
    EXPECT_EQ(h20->d_fsmdirblk[63], 20);
    EXPECT_EQ(FsList.fi_dirbufs, 2);
    zrdir_put_dblk(h0);
    zrdir_put_dblk(h20);
    EXPECT_EQ(FsList.fi_dirbufs, 0);
}

TEST_F(Cache, TakingADirectorysLastBufferDropsItsDatalessBlocksAndRecord)
{
    Mount m(1);
    ASSERT_EQ(InitDcache(1), ZR_OK);
    MountInfo_t *mi = m.mi.get();
    zrnode_t *a = dir(mi, 0x7007), *b = dir(mi, 0x8008);
    save(mi, a, 0, 10, 64);
    save(mi, a, 10, 50, 0, true);
    int frees = zrdirhash_frees;
    // The mount has a single buffer and directory a holds it for block 0. Saving a block of b
    // takes it away, which leaves a with only its dataless block, and its record is freed.
    save(mi, b, 0, 10, 64);
    EXPECT_EQ(zrdirhash_frees, frees + 1);
    int eof = 0;
    EXPECT_FALSE(cached(mi, a, 50, &eof));
    EXPECT_EQ(eof, 0) << "the end went with the directory record";
    EXPECT_FALSE(cached(mi, a, 10));
    EXPECT_TRUE(cached(mi, b, 0));
    FreeDcacheMi(mi);
}

TEST_F(Cache, MountTeardownTakesOnlyThatMountsBlocks)
{
    Mount m1(8), m2(8);
    ASSERT_EQ(InitDcache(8), ZR_OK);
    // Both directories have the cookie 0x9009, so only the mount can tell their blocks apart.
    zrnode_t *a = dir(m1.mi.get(), 0x9009), *b = dir(m2.mi.get(), 0x9009);
    save(m1.mi.get(), a, 0, 10, 64);
    save(m2.mi.get(), b, 0, 10, 64);
    EXPECT_EQ(FsList.fi_dirbufs, 2);
    FreeDcacheMi(m1.mi.get());
    EXPECT_EQ(FsList.fi_dirbufs, 1);
    EXPECT_FALSE(cached(m1.mi.get(), a, 0));
    EXPECT_TRUE(cached(m2.mi.get(), b, 0));
    ASSERT_EQ(zrdir_delete_dircache(b), ZR_OK);
    EXPECT_FALSE(cached(m2.mi.get(), b, 0));
    EXPECT_EQ(FsList.fi_dirbufs, 0);
}

} // namespace
