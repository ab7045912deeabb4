// Stripe-group helpers: hash-size primes, blocks of a disk with and without
// forced stripe alignment, slice counts, merged change records, metadata
// tests, the compressed-metadata estimate and the recomputed sizes.
#include "tests/fsmlib/fsmcfg_fixture.h"

#include <cstdlib>
#include <string>

using namespace fsmcfgtest;

namespace {

class StripeGroups : public ::testing::Test {
protected:
    void SetUp() override { InitParserGlobals(); }
};

TEST_F(StripeGroups, HashSizesComeFromThePrimeTable)
{
    const struct {
        uint64_t value;
        uint32_t prime;
    } cases[] = {
        {131072, 131071}, {32768, 32749}, {100, 97}, {1, 2}, {0, 2}, {2, 2}, {3, 3}, {251, 251}, {252, 251},
        {67108879, 67108879}, {200000000, 134217757}, {268435459, 268435459}, {1ull << 40, 1073741827},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cfg_hash_prime(c.value), c.prime) << c.value;
}

TEST_F(StripeGroups, BlocksOfADisk)
{
    const struct {
        const char *name;
        uint64_t sectors;
        uint32_t sectorsize, breadth;
        int fsa;
        uint64_t blocks;
    } cases[] = {
        {"16 GiB", 33554432, 512, 16, 0, 4194304},
        // 16 x 4096 = 64 KiB of header, rounded up to 1 MiB: nothing lost.
        {"aligned 16", 33554432, 512, 16, 1, 4194304},
        {"breadth 48", 33554432, 512, 48, 0, 4194288},
        // 48 x 4096 = 192 KiB, six of them 1179648 bytes: 256 sectors lost.
        {"aligned 48", 33554432, 512, 48, 1, 4194240},
        {"4K sectors", 4194304, 4096, 16, 0, 4194304},
        // Sectors larger than the unit hold two units each.
        {"8K sectors", 2097152, 8192, 16, 0, 4194304},
        {"less than a stripe", 100, 512, 16, 0, 0},
        {"smaller than the header", 100, 512, 512, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cfg_calculate_blocks("/dev/qvsda", c.sectors, c.sectorsize, c.breadth, c.fsa), c.blocks) << c.name;

    dsctest::LogCapture log;
    Debug = FSM_DEBUG_STRIPE_ALIGN;
    (void)cfg_calculate_blocks("/dev/qvsda", 33554432, 512, 48, 1);
    EXPECT_TRUE(log.has("PioCalcStripeAlignment dev </dev/qvsda> vhsize 1048576 vhsize_sa 1179648")) << log.text;
    EXPECT_TRUE(log.has("forcestripealignment: on dev /dev/qvsda size 33554432 reduced by 32 blocks of size 4096"))
        << log.text;
}

struct SliceCase {
    const char *name;
    uint32_t numents, breadth;
    uint64_t total;
    bool meta;
    uint64_t use;
    int rc;
    uint64_t slices, size;
};

TEST_F(StripeGroups, SliceCounts)
{
    const SliceCase cases[] = {
        // Six slices of one 16-block stripe; the last also takes the 4 left over.
        {"100 blocks", 1, 16, 100, false, 0, 0, 6, 16},
        {"less than a stripe", 1, 16, 10, false, 0, -1, 0, 0},
        {"empty", 1, 16, 0, false, 0, -1, 0, 0},
        {"data target 128 GiB", 1, 16, 1ull << 30, false, 0, 0, 32, 1ull << 25},
        {"metadata target 64 GiB", 1, 16, 1ull << 30, true, 0, 0, 64, 1ull << 24},
        {"at most 512", 2, 8, 1ull << 36, false, 0, 0, 512, 1ull << 27},
        {"the count asked for", 1, 16, 100, false, 6, 0, 6, 16},
        {"a count that does not fit", 1, 16, 100, false, 7, -1, 0, 0},
        // One stripe above the target: a slice per stripe.
        {"stripe above the target", 4, 1u << 24, 1ull << 30, false, 0, 0, 16, 1ull << 26},
        // Products that a 32-bit multiplication would wrap to 0 or 2^31.
        {"stripe of 2^32 blocks", 2, 1u << 31, 1ull << 40, false, 0, -1, 0, 0},
        {"stripe of 3 x 2^31 blocks", 3, 1u << 31, 1ull << 40, false, 0, -1, 0, 0},
        // A stripe just over half a slice's limit: the count would swing for ever.
        {"swinging count", 1, 33u << 26, 1ull << 32, false, 0, -1, 0, 0},
    };
    for (const SliceCase &c : cases) {
        SCOPED_TRACE(c.name);
        partgroup_t pg = {};
        pg.numents = c.numents;
        pg.stripe_breadth = c.breadth;
        pg.total_blocks = c.total;
        pg.flags = c.meta ? PG_UP | PG_METADATA : PG_UP;
        uint64_t count = 12345;
        ASSERT_EQ(sg_get_num_slices(&pg, &count, c.use), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(count, 12345u);
            EXPECT_EQ(pg.pg_slices, 0u);
            continue;
        }
        EXPECT_EQ(count, c.slices);
        EXPECT_EQ(pg.pg_slices, c.slices);
        EXPECT_EQ(pg.pg_slice_sz, c.size);
    }
}

// Groups too large for 512 slices of 128 GiB: every slice, the last with the
// remainder, stays below 2^32 blocks and is a whole number of stripes.
TEST_F(StripeGroups, HugeGroupsKeepSlicesBelowTwoToThe32)
{
    const uint64_t limit = 4294967295ull;
    for (uint64_t total : {600ull << 32, (600ull << 32) + 12345, 3000ull << 32}) {
        for (uint32_t breadth : {16u, 48u, 4096u}) {
            SCOPED_TRACE(std::to_string(total) + " / " + std::to_string(breadth));
            partgroup_t pg = {};
            pg.numents = 3;
            pg.stripe_breadth = breadth;
            pg.total_blocks = total;
            ASSERT_EQ(sg_get_num_slices(&pg, nullptr, 0), 0);
            uint64_t unit = 3ull * breadth;
            EXPECT_EQ(pg.pg_slice_sz % unit, 0u);
            EXPECT_LE(pg.pg_slice_sz + total % pg.pg_slice_sz, limit);
            EXPECT_LE(pg.pg_slices * pg.pg_slice_sz, total);
            EXPECT_GT(pg.pg_slices, 512u);
        }
    }
}

sglist_t *Record(int ordinal, const char *name, unsigned flag)
{
    sglist_t *r = static_cast<sglist_t *>(calloc(1, sizeof(sglist_t)));
    r->ordinal = ordinal;
    snprintf(r->name, sizeof r->name, "%s", name);
    r->flag = flag;
    return r;
}

TEST_F(StripeGroups, ChangeRecordsMergeByOrdinal)
{
    int error = 0;
    sglist_t *head = sg_list_add(Record(0, "qvmeta", 0x1), nullptr, &error);
    sglist_t *data = Record(1, "qvdata", 0x2);
    data->orig_depth = 2;
    data->new_breadth = 16;
    data->slices = 8;
    ASSERT_EQ(sg_list_add(data, head, &error), head);
    ASSERT_EQ(head->next, data);

    // Same group: what the new record knows replaces what the old one had,
    // except a slice count already known.
    sglist_t *more = Record(1, "qvdata", 0x4);
    more->new_depth = 3;
    more->orig_depth = 0;
    more->new_size = 1000;
    more->slices = 16;
    EXPECT_EQ(sg_list_add(more, head, &error), head);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(data->flag, 0x6u);
    EXPECT_EQ(data->orig_depth, 2);
    EXPECT_EQ(data->new_depth, 3);
    EXPECT_EQ(data->new_breadth, 16u);
    EXPECT_EQ(data->new_size, 1000u);
    EXPECT_EQ(data->slices, 8u);
    EXPECT_EQ(data->next, nullptr);

    // Same ordinal, another name: the old flags are dropped and the caller told.
    EXPECT_EQ(sg_list_add(Record(1, "qvother", 0x8), head, &error), head);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(data->flag, 0x8u);

    while (head != nullptr) {
        sglist_t *n = head->next;
        free(head);
        head = n;
    }
}

TEST_F(StripeGroups, MetadataTestsAndEstimate)
{
    const struct {
        uint32_t flags;
        bool excl, nonexcl, has;
    } cases[] = {
        {PG_UP | PG_METADATA | PG_EXCLUSIVE, true, false, true},
        {PG_UP | PG_JOURNAL | PG_EXCLUSIVE, true, false, false},
        {PG_UP | PG_METADATA, false, true, true},
        {PG_UP | PG_EXCLUSIVE, false, false, false},
        {PG_UP, false, false, false},
    };
    for (const auto &c : cases) {
        partgroup_t pg = {};
        pg.flags = c.flags;
        EXPECT_EQ(exclusive_metadata(&pg), c.excl) << c.flags;
        EXPECT_EQ(non_exclusive_metadata(&pg), c.nonexcl) << c.flags;
        EXPECT_EQ(pgroup_has_metadata(&pg), c.has) << c.flags;
    }
    EXPECT_EQ(est_compressed_md_bytes(0), 0u);
    EXPECT_EQ(est_compressed_md_bytes(1), 1073741824u);
    EXPECT_EQ(est_compressed_md_bytes(3579139), 1073741824u);    // 1073741700 bytes
    EXPECT_EQ(est_compressed_md_bytes(3579140), 2147483648u);
}

// Sizes recomputed from the tables: forced alignment takes the aligned
// figures, the totals start afresh, and the tools' copies follow.
TEST_F(StripeGroups, RecomputedSizes)
{
    ClearTree();
    snprintf(FsName, sizeof FsName, "%s", "qvfs1");
    std::string text = Ascii();
    text.replace(text.find("[StripeGroup qvdata]\n"), 21, "[StripeGroup qvdata]\nStripeBreadth 48\n");
    WriteConfig(FsName, text);
    Messages m;
    ASSERT_EQ(Configuration_init(3, nullptr, &m.text, nullptr, nullptr), 0) << m.str();
    const partgroup_t *meta = &PartTable[0], *data = &PartTable[1];
    EXPECT_EQ(data->total_blocks, 2u * 4194288u);
    EXPECT_EQ(data->total_blocks_fsa, 2u * 4194240u);

    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(SetStripegroupSizes(), 0);
        EXPECT_EQ(FsBlocks, 2u * 4194288u);
        EXPECT_EQ(FsMetaBlocks, meta->total_blocks);
    }
    EXPECT_EQ(data->total_blocks_fsa, 0u);

    // Forced alignment needs the aligned figures the tables were built with.
    ASSERT_EQ(Configuration_init(3, nullptr, nullptr, nullptr, nullptr), 0);
    data = &PartTable[1];
    ForceStripeAlignment = 1;
    EXPECT_EQ(SetStripegroupSizes(), 0);
    EXPECT_EQ(data->total_blocks, 2u * 4194240u);
    EXPECT_EQ(data->min_disk_blocks, 4194240u);
    EXPECT_EQ(data->max_alloc_blocks, 2u * 4194240u);
    EXPECT_EQ(FsBlocks, 2u * 4194240u);
    EXPECT_EQ(TempPartTable[1].total_blocks, 2u * 4194240u);
    EXPECT_EQ(TempPartTable[1].parttab->pt_size, (2u * 4194240u + 7) / 8);
    EXPECT_NE(TempPartTable[1].parttab, data->parttab);

    PartTable[1].total_blocks_fsa = 0;
    EXPECT_DEATH(SetStripegroupSizes(), "PartTable\\[i\\].total_blocks_fsa && PartTable\\[i\\].min_disk_blocks_fsa");
}

}  // namespace
