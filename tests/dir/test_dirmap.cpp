// Duplicate-key maps: indices from 33 for shared keys, stable for the life
// of a map, chunks of 230 entries, the 100-entry margin, the 64-bit key
// forms of the compatibility option, older incarnations of a directory and
// the cleaning of idle or marked maps.
#include <gtest/gtest.h>
#include "tests/dir/cache_fixture.h"

namespace {

using dt::Mount;

class Map : public dt::CacheBase {
protected:
    Mount m{0};
    MountInfo_t *mi = m.mi.get();
    void TearDown() override
    {
        FreeDirDupChains(mi);
        EXPECT_EQ(dupallocs, dupfrees);
        EXPECT_EQ(chunkallocs, chunkfrees);
        EXPECT_EQ(dup_name_allocs, dup_name_frees);
        dt::CacheBase::TearDown();
    }
    dir_dups_t *record(uint64_t cookie)
    {
        ZrError_t err;
        dir_dups_t *d = mi_dirgetslot(mi, cookie, 0, &err);
        if (d != nullptr)
            mi_dirputslot(mi, d);
        return d;
    }
    size_t records()
    {
        size_t n = 0;
        for (void *s : mi->mi_dir_dups)
            for (auto *d = static_cast<dir_dups_t *>(s); d != nullptr; d = d->dd_next)
                n++;
        return n;
    }
};

TEST_F(Map, SharedKeysGetStableIndicesFrom33AndReadBack)
{
    zrnode_t *z = dir(mi, 0x100, ZR_DIR_DUPS);
    ZrError_t err;
    EXPECT_EQ(dirmap_dtou(z, 0x500000, 3, "abc", 1, &err), 33u);
    EXPECT_EQ(dirmap_dtou(z, 0x500000, 2, "de", 1, &err), 34u);
    EXPECT_EQ(dirmap_dtou(z, 0x500000, 3, "abc", 1, &err), 33u);
    EXPECT_EQ(dirmap_dtou(z, 0x500000, 0, nullptr, 1, &err), 35u);
    EXPECT_EQ(err, ZR_OK);
    char name[DIR_NAMEMAX + 1];
    uint32_t len;
    EXPECT_EQ(dirmap_utod(z, 34, name, &len, &err), 0x500000u);
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(name, "de");
    EXPECT_EQ(dirmap_utod(z, 35, name, &len, &err), 0x500000u);
    EXPECT_EQ(len, 0u);
    // Unshared keys: far above the indices they are their own position,
    // within the margin they are entered like shared ones.
    EXPECT_EQ(dirmap_dtou(z, 0x900000, 0, nullptr, 0, &err), 0x900000u);
    EXPECT_EQ(dirmap_dtou(z, 120, 0, nullptr, 0, &err), 36u);
    EXPECT_EQ(dirmap_utod(z, 36, name, &len, &err), 120u);
    // Within the margin but never assigned: the start; above it: a key.
    EXPECT_EQ(dirmap_utod(z, 40, name, &len, &err), 0u);
    EXPECT_EQ(dirmap_utod(z, 137, name, &len, &err), 137u);
    EXPECT_EQ(dirmap_utod(z, 3, name, &len, &err), 3u);
    // A directory without shared keys needs no map at all.
    zrnode_t *plain = dir(mi, 0x101);
    EXPECT_EQ(dirmap_dtou(plain, 0x500000, 0, nullptr, 0, &err), 0x500000u);
    EXPECT_EQ(record(0x101), nullptr);
}

TEST_F(Map, EveryMultipleOf230StartsOneMoreChunk)
{
    zrnode_t *z = dir(mi, 0x200, ZR_DIR_DUPS);
    ZrError_t err;
    int chunks = chunkallocs;
    uint32_t last = 0;
    for (uint32_t k = 0; k < 469 - 32; k++)
        last = dirmap_dtou(z, 0x600000 + k, 0, nullptr, 1, &err);
    EXPECT_EQ(last, 469u);
    EXPECT_EQ(chunkallocs, chunks + 2);
    char name[DIR_NAMEMAX + 1];
    uint32_t len;
    EXPECT_EQ(dirmap_utod(z, 229, name, &len, &err), 0x600000u + 229 - 33);
    EXPECT_EQ(dirmap_utod(z, 230, name, &len, &err), 0x600000u + 230 - 33);
    EXPECT_EQ(dirmap_utod(z, 460, name, &len, &err), 0x600000u + 460 - 33);
}

TEST_F(Map, WideKeysOfTheCompatibilityOption)
{
    zrnode_t *z = dir(mi, 0x300);
    ZrError_t err;
    const uint64_t shared = 0x0200000040000001ull, shared2 = 0x0200000040000002ull;
    EXPECT_EQ(dirmap_dtou64(z, shared, &err), 33u);
    EXPECT_EQ(dirmap_dtou64(z, shared2, &err), 34u);
    EXPECT_EQ(dirmap_dtou64(z, shared, &err), 33u);
    const struct {
        uint64_t key, pos;
    } out[] = {
        {0x0200000102000001ull, 0x02000001ull},     // equal halves: the half
        {0x1234, 0x1234},                           // small keys are positions
        {3, 3},
        {0x0200000103000001ull, 35},                // unequal halves: through the map
    };
    for (const auto &r : out)
        EXPECT_EQ(dirmap_dtou64(z, r.key, &err), r.pos) << std::hex << r.key;
    const struct {
        uint64_t pos, key;
    } in[] = {
        {0, 0},
        {3, 3},
        {33, shared},
        {34, shared2},
        {35, 0x0200000103000001ull},
        {40, 0},                                    // within the margin, never assigned
        {0x1000001, 0x0100000101000001ull},
        {0xffffffff, 0xffffffffffffffffull},
        {0x100000000ull, 0x100000000ull},
    };
    for (const auto &r : in)
        EXPECT_EQ(dirmap_utod64(z, r.pos, &err), r.key) << std::hex << r.pos;
    dir_dups_t *d = record(0x300);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dd_vers, 2u);
}

TEST_F(Map, NewIncarnationsMarksAndCleaning)
{
    ZrError_t err;
    const uint64_t gen1 = 0x0001000000000400ull, gen2 = 0x0002000000000400ull;
    dir_dups_t *d = mi_dirgetslot(mi, gen1, DIR_DUP_CREATE, &err);
    ASSERT_NE(d, nullptr);
    mi_dirputslot(mi, d);
    int cleared = hit_gen_cleared;
    d = mi_dirgetslot(mi, gen2, DIR_DUP_CREATE, &err);
    ASSERT_NE(d, nullptr);
    mi_dirputslot(mi, d);
    EXPECT_EQ(hit_gen_cleared, cleared + 1);
    // Few records and none marked by removal: cleaning leaves everything.
    mi_dirgarbclean(mi);
    EXPECT_EQ(records(), 2u);
    // The newer one is marked (directory removed) while a translation holds
    // it: cleaning passes over it, and takes it once it is let go.
    dir_dups_t *held = mi_dirgetslot(mi, gen2, 0, &err);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(mi_dirgetslot(mi, gen2, DIR_DUP_REMOVE, &err), nullptr);
    mi_dirgarbclean(mi);
    EXPECT_EQ(records(), 1u) << "the older incarnation went, the held one stayed";
    EXPECT_EQ(record(gen1), nullptr);
    mi_dirputslot(mi, held);
    EXPECT_EQ(mi_dirgetslot(mi, gen2, DIR_DUP_REMOVE, &err), nullptr);
    mi_dirgarbclean(mi);
    EXPECT_EQ(records(), 0u);
}

TEST_F(Map, IdleMapsGoOnlyWhenTheHostHasAHundred)
{
    ZrError_t err;
    for (uint64_t c = 1; c <= 100; c++) {
        dir_dups_t *d = mi_dirgetslot(mi, 0x1000 + c, DIR_DUP_CREATE, &err);
        ASSERT_NE(d, nullptr);
        mi_dirputslot(mi, d);
    }
    linuxif_test_clock_set_wall(1700000000 + 4000, 0);
    mi_dirgarbclean(mi);
    EXPECT_EQ(records(), 100u);
    linuxif_test_clock_set_wall(1700000000 + 5002, 0);
    mi_dirgarbclean(mi);
    EXPECT_EQ(records(), 0u);
}

TEST_F(Map, NewNodesOfAMappedDirectoryKnowTheyHoldSharedKeys)
{
    zrnode_t *z = dir(mi, 0x400, ZR_DIR_DUPS);
    ZrError_t err;
    EXPECT_EQ(dirmap_dtou(z, 0x700000, 1, "q", 1, &err), 33u);
    zrnode_t *again = dir(mi, 0x400);
    dirmap_mark_new_node(again);
    EXPECT_TRUE(again->zr_flags2 & ZR_DIR_DUPS);
    zrnode_t *other = dir(mi, 0x401);
    dirmap_mark_new_node(other);
    EXPECT_FALSE(other->zr_flags2 & ZR_DIR_DUPS);
}

} // namespace
