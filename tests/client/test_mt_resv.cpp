// Reserved space against the stand-in manager: the pools of the stripe
// groups, reserved extents made after the end of a file and out of cached
// holes (merged with reserved neighbours), their conversion into the
// manager's allocations, and the allocation check's answers.
#include <gtest/gtest.h>
#include <algorithm>
#include <tuple>
#include <vector>
#include "client/vfs/zrresv.h"
#include "client/vfs/zrrw.h"
#include "tests/client/tokens_fixture.h"

namespace {

using tk::kBlock;
constexpr uint64_t MiB = 1ull << 20;

int collect(ZrSplayNode_t *n, void *d)
{
    static_cast<std::vector<zrExtent_t *> *>(d)->push_back(static_cast<zrExtent_t *>(n->info));
    return 0;
}

// (start, end, kind) of every cached extent, in file order.
using Shape = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;

class Resv : public tk::Tokens {
protected:
    std::vector<zrnode_t *> files;

    void SetUp() override
    {
        tk::Tokens::SetUp();
        if (HasFatalFailure())
            return;
        alloc().SetGranted(64 * MiB);
    }
    void TearDown() override
    {
        for (zrnode_t *z : files)
            EXPECT_EQ(RelAllExtents(z, 1), ZR_OK);
        for (PartInfo_t &p : parts)
            EXPECT_EQ(p.pi_reserve_used, 0u) << "reservations not given back";
        tk::Tokens::TearDown();
    }

    zrnode_t *make(const char *name, uint64_t size)
    {
        zrnode_t *z = file(name, size);
        files.push_back(z);
        return z;
    }

    Shape shape(zrnode_t *z)
    {
        std::vector<zrExtent_t *> v;
        EXPECT_EQ(ZrSplayIterate(&z->zr_extree, collect, &v, 0), 0);
        Shape s;
        for (zrExtent_t *e : v)
            s.emplace_back(e->e_lstart, e->e_lend, e->e_fsmflags);
        std::sort(s.begin(), s.end());
        return s;
    }

    void pools(uint64_t free0, uint64_t free1)
    {
        parts[0].pi_reserve_space = free0;
        parts[1].pi_reserve_space = free1;
        parts[0].pi_reserve_used = parts[1].pi_reserve_used = 0;
    }

    // The allocation check of a write with reservations allowed.
    ZrError_t reserve(zrnode_t *z, uint64_t off, uint64_t len)
    {
        return VerifyAlloc(z, off, len, 1, zrWRITE, nullptr, nullptr, 0);
    }

    // Caches [off, off + len) as a hole or a reserved extent of the client.
    void cache(zrnode_t *z, uint64_t off, uint64_t len, uint32_t kind)
    {
        per_pg_t *rec = nullptr;
        if (kind == EXT_RESERVED) {
            rec = AllocPerPg(&mi, ALLOC_NORM);
            rec->per_pg[0] = static_cast<int64_t>(len);
            parts[0].pi_reserve_used += len;
        }
        ASSERT_EQ(zrCreateExtent(z, off, len, kind, rec), ZR_OK);
    }
};

TEST_F(Resv, PoolSearchTakesFromEveryEligibleGroupAndUndoesAShortfall)
{
    struct Case {
        const char *what;
        uint64_t free0, free1, ask;
        uint64_t key;            // affinity of the file
        int64_t got;             // bytes reserved
        int64_t entry0, entry1;  // what the record holds of each group
    };
    const Case cases[] = {
        {"one group short, the other enough", 1 * MiB, 8 * MiB, 2 * MiB, 0, 2 * MiB, 1 * MiB, 2 * MiB},
        {"both groups short", 1 * MiB, 1 * MiB + 4096, 2 * MiB, 0, 0, 0, 0},
        {"affinity no group carries", 8 * MiB, 8 * MiB, 2 * MiB, 0x77, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pools(c.free0, c.free1);
        zrnode_t *z = make(c.what, 0);
        z->zr_attr.affinity = c.key;
        per_pg_t *rec = AllocPerPg(&mi, ALLOC_NORM);
        uint64_t off = 0;
        int64_t got = zrGetReservedSpace(z, &off, rec, static_cast<int64_t>(c.ask), 0);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(rec->per_pg[0], c.entry0);
        EXPECT_EQ(rec->per_pg[1], c.entry1);
        EXPECT_EQ(parts[0].pi_reserve_used, static_cast<uint64_t>(c.entry0));
        EXPECT_EQ(parts[1].pi_reserve_used, static_cast<uint64_t>(c.entry1));
        EXPECT_EQ((z->zr_flags2 & ZR_ALLOC_CHANGED) != 0, got != 0);
        zrRetReservedSpace(z, rec, 0, 0);
        FreePerPg(rec);
    }
}

TEST_F(Resv, ReservedRangesStartOnABufferOrTheExtentBeforeAndEndOnABlock)
{
    pools(64 * MiB, 0);
    zrnode_t *z = make("f", 0);
    per_pg_t *rec = AllocPerPg(&mi, ALLOC_NORM);
    uint64_t off = 3 * kBlock + 100;
    // Without a buffer cache a "buffer" is a block: the range starts at the
    // block of the offset, not before the end of the extent before it.
    int64_t got = zrGetReservedSpace(z, &off, rec, 5000, 3 * kBlock + 50);
    EXPECT_EQ(off, 3 * kBlock + 50);
    EXPECT_EQ(got, 2 * static_cast<int64_t>(kBlock));
    zrRetReservedSpace(z, rec, 0, 0);
    FreePerPg(rec);
}

TEST_F(Resv, ReservedExtentsGrowMergeAndCarveHoles)
{
    pools(64 * MiB, 0);
    const uint64_t B = kBlock;
    struct Case {
        const char *what;
        uint64_t size;
        std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> before;  // cached first
        uint64_t off, len;                                             // the write
        Shape after;
    };
    const Case cases[] = {
        {"append after the end of a new file", 0, {}, 0, 2 * B, {{0, 2 * B, EXT_RESERVED}}},
        {"append right after a reserved extent grows it",
         2 * B,
         {{0, 2 * B, EXT_RESERVED}},
         2 * B,
         B,
         {{0, 3 * B, EXT_RESERVED}}},
        {"a hole between two reserved extents joins the three",
         6 * B,
         {{0, 2 * B, EXT_RESERVED}, {2 * B, 4 * B, EXT_ZEROFILL}, {4 * B, 6 * B, EXT_RESERVED}},
         2 * B,
         2 * B,
         {{0, 6 * B, EXT_RESERVED}}},
        {"the middle of a hole leaves holes on both sides",
         8 * B,
         {{0, 8 * B, EXT_ZEROFILL}},
         3 * B,
         B,
         {{0, 3 * B, EXT_ZEROFILL}, {3 * B, 4 * B, EXT_RESERVED}, {4 * B, 8 * B, EXT_ZEROFILL}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = make(("f" + std::to_string(n++)).c_str(), c.size);
        for (auto [s, e, k] : c.before)
            cache(z, s, e - s, k);
        ASSERT_EQ(reserve(z, c.off, c.len), ZR_OK);
        EXPECT_EQ(shape(z), c.after);
        EXPECT_TRUE(HasRsvdExtents(z));
    }
}

TEST_F(Resv, ReservedExtentAfterAHoleIsFoundAndConversionGivesThePoolBack)
{
    pools(64 * MiB, 0);
    zrnode_t *z = make("conv", 2 * kBlock);
    cache(z, 0, 2 * kBlock, EXT_ZEROFILL);
    ASSERT_EQ(reserve(z, 2 * kBlock, 3 * kBlock), ZR_OK);
    EXPECT_TRUE(HasRsvdExtents(z));
    EXPECT_GT(parts[0].pi_reserve_used, 0u);
    // The manager allocates the range: the reserved extent becomes its extents.
    z->zr_attr.size = 5 * kBlock;
    ConvertAllRsvdExtents(z);
    EXPECT_FALSE(HasRsvdExtents(z));
    EXPECT_EQ(parts[0].pi_reserve_used, 0u);
    EXPECT_TRUE(z->zr_flags & ZR_NEWEXTENT);
    auto sim = alloc().Extents(z->zr_cookie);
    uint64_t blocks = 0;
    for (auto &[first, e] : sim)
        blocks += e.end - e.base + 1;
    EXPECT_GE(blocks, 3u);     // the manager allocates whole stripe units
    EXPECT_EQ(z->zr_attr.blocks, blocks * kBlock / 512);
    uint64_t normal = 0;
    for (auto [s, e, k] : shape(z))
        if (k == EXT_NORMAL)
            normal += e - s;
        else
            EXPECT_LE(e, 2 * kBlock) << "left over after the conversion: " << s;
    EXPECT_GE(normal, 3 * kBlock);
}

TEST_F(Resv, AllocationCheckAnswers)
{
    zrnode_t *z = make("chk", 8 * kBlock);
    cache(z, 0, 4 * kBlock, EXT_ZEROFILL);
    // Verification never allocates; with a write it does not even look.
    EXPECT_EQ(VerifyAlloc(z, 0, kBlock, 0, zrWRITE, nullptr, nullptr, ALLOCSPACE_VERIFYONLY), ZR_EINVAL);
    EXPECT_EQ(VerifyAlloc(z, 0, kBlock, 0, zrREAD, nullptr, nullptr, ALLOCSPACE_VERIFYONLY), ZR_ENOENT);
    EXPECT_TRUE(alloc().Extents(z->zr_cookie).empty());
    // A write without reservations allocates through a cached hole.
    ASSERT_EQ(VerifyAlloc(z, kBlock, 2 * kBlock, 0, zrWRITE, nullptr, nullptr, 0), ZR_OK);
    EXPECT_FALSE(HasRsvdExtents(z));
    EXPECT_FALSE(alloc().Extents(z->zr_cookie).empty());
    EXPECT_EQ(VerifyAlloc(z, kBlock, 2 * kBlock, 0, zrREAD, nullptr, nullptr, ALLOCSPACE_VERIFYONLY), ZR_OK);
}

} // namespace
