// Extents fetched from the stand-in manager's data tokens into a node's
// cache: the cache agrees with the manager's allocation map after random
// reads and writes, answers that cannot be are refused whole, ZR_EAGAIN is
// asked again, and the allocated-range search walks holes and data.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "client/vfs/zrextent.h"
#include "tests/client/tokens_fixture.h"

namespace {

using tk::kBlock;

// ZrSplayIterate calls this for each node of the tree. Only pointers are copied out and no hold is
// taken, and the 0 it returns is also the value members() expects back from the whole walk.
int collect(ZrSplayNode_t *n, void *d)
{
    static_cast<std::vector<zrExtent_t *> *>(d)->push_back(static_cast<zrExtent_t *>(n->info));
    return 0;
}

class ExtentGet : public tk::Tokens {
protected:
    void TearDown() override
    {
        // The caches are emptied before the base fixture is torn down, while the nodes that own
        // the trees are still there.
        for (auto &z : owned)
            EXPECT_EQ(RelAllExtents(z.get(), 1), ZR_OK);
        tk::Tokens::TearDown();
    }

    // Loads [off, off + len) as a reader or a writer, under the range lock.
    ZrError_t load(zrnode_t *z, uint64_t off, uint64_t len, uint32_t iodesc)
    {
        // The lock is taken for writing even for a reader, since a read also adds extents to the
        // tree. Nothing returns between here and the release, so a failed fetch leaves the lock
        // free as well.
        EXPECT_EQ(zrAcqWriteLock(&z->zr_resextentlock, 0), ZR_OK);
        ZrError_t err = GetallExtents(z, iodesc, off, off + len, nullptr, nullptr, nullptr, 0);
        zrRelLock(&z->zr_resextentlock);
        return err;
    }

    // The pointers are borrowed from the tree and go stale once extents are released, so a test
    // must collect them again after each release or load.
    std::vector<zrExtent_t *> members(zrnode_t *z)
    {
        std::vector<zrExtent_t *> v;
        EXPECT_EQ(ZrSplayIterate(&z->zr_extree, collect, &v, 0), 0);
        return v;
    }

    // The manager's mapping of a file block: group and group block, or
    // none when the block is a hole.
    static bool mapped(const std::map<uint64_t, SimExtent> &m, uint64_t blk, uint32_t *sg, uint64_t *pblk)
    {
        // upper_bound gives the first extent that starts after blk, so only the one before it can
        // hold blk. If there is none before it, blk lies ahead of all allocations.
        auto it = m.upper_bound(blk);
        if (it == m.begin())
            return false;
        --it;
        // The end block is inclusive: base 100 and end 103 make 4 blocks. Keyed at file block 4,
        // such an extent covers blocks 4 to 7; block 6 maps to 102 and block 8 is a hole.
        uint64_t n = it->second.end - it->second.base + 1;
        if (blk >= it->first + n)
            return false;
        *sg = it->second.sg;
        *pblk = it->second.base + (blk - it->first);
        return true;
    }

    // Every cached block says what the manager's map says.
    void agree(zrnode_t *z)
    {
        // The check runs one way, from the cache to the map. A block that is not cached is not
        // looked at, so an empty cache passes.
        auto sim = alloc().Extents(z->zr_cookie);
        for (zrExtent_t *e : members(z)) {
            // A count of 1 means that no caller still has a hold, so tests must give back their
            // holds with ExtentRele before they call agree().
            EXPECT_EQ(e->e_refcnt, 1);
            for (uint64_t blk = e->e_lstart / kBlock; blk < e->e_lend / kBlock; blk++) {
                uint32_t sg;
                uint64_t pblk;
                bool has = mapped(sim, blk, &sg, &pblk);
                ASSERT_NE(RESERVED_EXTENT(e), true);
                // mapped() leaves sg and pblk unset for a hole, so the comparisons below must not
                // be reached on this branch.
                if (ZEROFILL_EXTENT(e)) {
                    ASSERT_FALSE(has) << "block " << blk << " cached as a hole but allocated";
                    continue;
                }
                ASSERT_TRUE(has) << "block " << blk << " cached as allocated but a hole";
                ASSERT_EQ(EXT_PG_ORDINAL(e->e_partgroup), sg) << "block " << blk;
                // The cached start block is moved by the distance from the extent's first file
                // block, so blocks in the middle of an extent are checked as well as its start.
                ASSERT_EQ(e->e_pbaseblk + (blk - e->e_lblk), pblk) << "block " << blk;
            }
        }
    }
};

TEST_F(ExtentGet, CacheAgreesWithTheManagersAllocationsAfterRandomReadsAndWrites)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Both bounds are inclusive. The generator is seeded with the loop number, so a failing
        // seed can be run again.
        auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
        zrnode_t *z = file("r" + std::to_string(seed));
        // HasFailure() covers the whole test, so after one failure the later seeds make no steps
        // either.
        for (int step = 0; step < 40 && !HasFailure(); step++) {
            // Offsets are mostly not block aligned. The furthest byte falls in block 184: block
            // 160, its last byte, and 24 blocks more.
            uint64_t off = pick(0, 160) * kBlock + pick(0, kBlock - 1), len = pick(1, 24 * kBlock);
            // Two steps in three are writes.
            bool write = pick(0, 2) != 0;
            ASSERT_EQ(load(z, off, len, write ? ZR_IO_WRITE : ZR_IO_READ), ZR_OK);
            // Everything asked for is cached; a writer's range is allocated.
            for (uint64_t b = off / kBlock; b <= (off + len - 1) / kBlock; b++) {
                zrExtent_t *e = nullptr;
                ASSERT_EQ(FindHoldExtent(z, b * kBlock, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 1), ZR_OK)
                    << "block " << b;
                // A reader may find either a hole or data, so only a write fixes the kind of
                // extent.
                if (write) {
                    EXPECT_TRUE(NORMAL_EXTENT(e)) << "block " << b;
                }
                // Without this the reference count check in agree() would fail.
                ExtentRele(z, e);
            }
            agree(z);
            if (pick(0, 9) == 0)
                RelRangeExtents(z, pick(0, 160) * kBlock, 0);
        }
        // Contiguous allocations became one cached extent each.
        auto v = members(z);
        for (zrExtent_t *a : v)
            for (zrExtent_t *b : v)
                if (NORMAL_EXTENT(a) && NORMAL_EXTENT(b) && a->e_lend == b->e_lstart) {
                    // Neighbours in the file may stay apart only if their group differs or their
                    // disk addresses do not follow on. A two-block extent at address P and a next
                    // one at P + 2 * kBlock in the same group should have been one.
                    EXPECT_FALSE(a->e_partgroup == b->e_partgroup &&
                                 a->e_pbbase + (a->e_lend - a->e_lstart) == b->e_pbbase)
                        << "unmerged neighbours at block " << b->e_lblk;
                }
    }
}

TEST_F(ExtentGet, WriterFetchAllocatesAndReportsTheBlockCount)
{
    zrnode_t *z = file("w");
    zrExtent_t *e = nullptr;
    uint64_t nblks = 0;
    ASSERT_EQ(zrAcqWriteLock(&z->zr_resextentlock, 0), ZR_OK);
    // _GetExtent is called directly, with the same lock as load() takes, because load() passes no
    // place for the extent and the count.
    ASSERT_EQ(_GetExtent(z, kBlock, kBlock, ZR_IO_WRITE, &e, &nblks, 0, 0, nullptr, nullptr), ZR_OK);
    zrRelLock(&z->zr_resextentlock);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(NORMAL_EXTENT(e));
    EXPECT_LE(e->e_lstart, kBlock);
    EXPECT_GT(e->e_lend, kBlock);
    EXPECT_EQ(e->e_partgroup >> 9, 2u);
    // One block was asked for, but the count expected is that of four blocks.
    EXPECT_EQ(nblks, 4u * kBlock / 512);   // 512-byte units
    EXPECT_TRUE(z->zr_flags2 & ZR_ALLOC_CHANGED);   // the manager's count moved
    ExtentRele(z, e);
    agree(z);
}

TEST_F(ExtentGet, ReaderLearnsHolesAndTheirReport)
{
    zrnode_t *z = file("h");
    ASSERT_EQ(load(z, 8 * kBlock, 4 * kBlock, ZR_IO_WRITE), ZR_OK);
    // Emptying the cache makes the read below fetch its answer instead of finding the writer's
    // extents.
    ASSERT_EQ(RelAllExtents(z, 0), ZR_OK);
    zrExtent_t *e = nullptr;
    // Both start at 1 so that the expected 0 for the hole's start has to be written by the call.
    uint64_t hs = 1, he = 1;
    ASSERT_EQ(_GetExtent(z, 0, 16 * kBlock, ZR_IO_READ, &e, nullptr, 0, 0, &hs, &he), ZR_OK);
    EXPECT_TRUE(ZEROFILL_EXTENT(e));
    EXPECT_EQ(hs, 0u);
    // The hole ends where the written range begins, at block 8, though 16 blocks were asked for.
    EXPECT_EQ(he, 8 * kBlock);
    ExtentRele(z, e);
    agree(z);
    // In verify mode holes are reported, not cached, and a probe inside one
    // finds nothing.
    ASSERT_EQ(RelAllExtents(z, 0), ZR_OK);
    EXPECT_EQ(_GetExtent(z, kBlock, 16 * kBlock, ZR_IO_READ, &e, nullptr, 0, GETEXT_VERIFY, &hs, &he), ZR_ENOENT);
    // e still had the pointer from the first fetch, so null here shows that the failing call
    // cleared it.
    EXPECT_EQ(e, nullptr);
    // The reported start is the probed offset, not block 0 where the hole really begins.
    EXPECT_EQ(hs, kBlock);
    for (zrExtent_t *x : members(z))
        EXPECT_TRUE(NORMAL_EXTENT(x));
    // Verify-only allocation flags end at the first hole.
    ASSERT_EQ(RelAllExtents(z, 0), ZR_OK);
    EXPECT_EQ(_GetExtent(z, 0, 16 * kBlock, ZR_IO_READ, &e, nullptr, ALLOCSPACE_VERIFYONLY, 0, nullptr, nullptr),
              ZR_ENOENT);
    EXPECT_EQ(z->zr_extree.r_count, 0u);
}

TEST_F(ExtentGet, AnswerToTryAgainIsAskedAgainAndABadAnswerCachesNothing)
{
    zrnode_t *z = file("a");
    size_t before = sent_typed(FSM_MSGTYPE_TOKEN, TOKEN_DATA_WRITE_V3).size();
    alloc().FailNext(FSM_MSGTYPE_TOKEN, TOKEN_DATA_WRITE_V3, ZR_EAGAIN);
    ASSERT_EQ(load(z, 0, kBlock, ZR_IO_WRITE), ZR_OK);
    // Two more messages: the one answered with ZR_EAGAIN and its repeat. The caller sees only the
    // success.
    EXPECT_EQ(sent_typed(FSM_MSGTYPE_TOKEN, TOKEN_DATA_WRITE_V3).size(), before + 2);
    agree(z);

    // The client's idea of the group's depth is smaller than the depth the
    // manager names: the whole answer is refused.
    zrnode_t *y = file("b");
    // The true depth is saved and put back, because the table entry is not private to this node.
    uint32_t depth = parts[0].pi_depth;
    parts[0].pi_depth = 1;
    EXPECT_EQ(load(y, 0, 8 * kBlock, ZR_IO_WRITE), ZR_EGENERIC);
    parts[0].pi_depth = depth;
    EXPECT_EQ(y->zr_extree.r_count, 0u);
}

TEST_F(ExtentGet, AllocatedRangeWalksHolesAndData)
{
    zrnode_t *z = file("g");
    ASSERT_EQ(load(z, 4 * kBlock, 4 * kBlock, ZR_IO_WRITE), ZR_OK);
    ASSERT_EQ(load(z, 16 * kBlock, 4 * kBlock, ZR_IO_WRITE), ZR_OK);
    struct Case {
        const char *what;
        uint64_t off, len;       // blocks
        ZrError_t err;
        uint64_t aoff, alen;     // blocks
        // Set when allocated blocks remain in the asked range after the run returned. The data is
        // in blocks 4 to 7 and 16 to 19: asking for 5 to 24 gives 5 to 7 with more to come, while
        // 5 to 10 gives the same run and nothing after it.
        int more;
    } cases[] = {
        {"from a hole: the first run after it", 0, 32, ZR_OK, 4, 4, 1},
        {"inside data, within it", 5, 2, ZR_OK, 5, 2, 0},
        {"inside data, past the next hole", 5, 20, ZR_OK, 5, 3, 1},
        {"inside data, ending in the hole", 5, 6, ZR_OK, 5, 3, 0},
        {"a hole only", 8, 4, ZR_ENOENT, 0, 0, 0},
        {"past the data", 20, 10, ZR_ENOENT, 0, 0, 0},
        {"nothing asked", 4, 0, ZR_ENOENT, 0, 0, 0},
    };
    // The first pass empties the cache before each case. The second keeps what earlier cases
    // loaded, and the answers must be the same.
    for (int warm = 0; warm < 2; warm++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (warm ? " (cached)" : ""));
            if (!warm) {
                ASSERT_EQ(RelAllExtents(z, 0), ZR_OK);
            }
            uint64_t aoff = 0, alen = 0;
            // The start value -1 is neither expected result, so a call that forgets to set it is
            // noticed.
            int more = -1;
            ASSERT_EQ(GetAllocatedRange(z, c.off * kBlock, static_cast<int64_t>(c.len * kBlock), 0, &aoff, &alen,
                                        &more),
                      c.err);
            if (c.err != ZR_OK) {
                continue;
            }
            EXPECT_EQ(aoff, c.aoff * kBlock);
            EXPECT_EQ(alen, c.alen * kBlock);
            EXPECT_EQ(more, c.more);
        }
    }
    agree(z);
}

} // namespace
