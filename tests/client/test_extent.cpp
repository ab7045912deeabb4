// The per-node extent cache on its own: lookups with references, insertion
// of every kind over every kind at every position, range changes with
// their reservation accounting, the bulk releases, and a model-based random
// run against a reference map of the file's blocks.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrsgroup.h"
#include "tests/client/client_fixture.h"

namespace {

constexpr uint32_t kBits = 12;
constexpr uint64_t kB = 4096;   // one block
constexpr uint32_t kDepth = 2;

struct Ext {
    uint64_t s, e;       // blocks
    uint32_t kind;
    uint64_t pb;         // first physical block (normal only)
    bool operator==(const Ext &o) const
    {
        return s == o.s && e == o.e && kind == o.kind && (kind != EXT_NORMAL || pb == o.pb);
    }
};
std::ostream &operator<<(std::ostream &os, const Ext &x)
{
    return os << "[" << x.s << "," << x.e << ") k" << x.kind << " pb" << x.pb;
}

int collect(ZrSplayNode_t *n, void *d)
{
    static_cast<std::vector<zrExtent_t *> *>(d)->push_back(static_cast<zrExtent_t *>(n->info));
    return 0;
}

class ExtentCache : public ::testing::Test {
protected:
    MountInfo_t mi{};
    PartInfo_t parts[2]{};
    PartInfo_t *ptab[2] = {&parts[0], &parts[1]};
    std::unique_ptr<zrnode_t> zp;
    zrnode_t *z = nullptr;

    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        mi.mi_magic = MI_MAGIC;
        mi.mi_attr.fsblocksize = kB;
        mi.mi_fsbbits = kBits;
        mi.mi_fsbmask = kB - 1;
        mi.mi_npgroups = 2;
        mi.mi_ptabsize = 2;
        mi.mi_ptab = ptab;
        for (uint32_t i = 0; i < 2; i++) {
            linuxif_spinlock_init(&parts[i].pi_spacelock);
            parts[i].pi_breadth = 4;
            parts[i].pi_depth = kDepth;
            parts[i].pi_ordinal = i;
        }
        zp = std::make_unique<zrnode_t>();
        memset(zp.get(), 0, sizeof(zrnode_t));
        z = zp.get();
        z->zr_magic = ZR_MAGIC;
        z->zr_mi = &mi;
        zrInitRwlock(&z->zr_rwlock);
        zrInitRwlock(&z->zr_resextentlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        ZrInitExtentTree(z);
    }

    void TearDown() override
    {
        EXPECT_EQ(RelAllExtents(z, 1), ZR_OK);
        EXPECT_EQ(z->zr_extree.r_count, 0u);
        for (PartInfo_t &p : parts)
            EXPECT_EQ(p.pi_reserve_used, 0u);
        zrZoneDestroyAll();
    }

    // A manager extent of n blocks at file block b.
    ZrError_t normal(uint64_t b, uint64_t n, uint64_t pb, uint32_t sg = 0, uint32_t iodesc = ZR_IO_READ)
    {
        zrExtent_t t = {};
        t.e_fsmflags = EXT_NORMAL;
        t.e_partgroup = sg | kDepth << 9;
        t.e_lblk = b;
        t.e_pbaseblk = pb;
        t.e_pendblk = pb + n - 1;
        return AddExtent(z, &t, nullptr, iodesc);
    }
    ZrError_t hole(uint64_t b, uint64_t n)
    {
        zrExtent_t t = {};
        t.e_fsmflags = EXT_ZEROFILL;
        t.e_lblk = b;
        t.e_pendblk = n - 1;
        return AddExtent(z, &t, nullptr, ZR_IO_READ);
    }
    // A reservation of n blocks on both groups, taken from their pools.
    per_pg_t *reservation(uint64_t n)
    {
        per_pg_t *p = AllocPerPg(&mi, ALLOC_NORM);
        for (int i = 0; i < 2; i++) {
            p->per_pg[i] = static_cast<int64_t>(n * kB);
            parts[i].pi_reserve_used += n * kB;
        }
        return p;
    }
    // A reserved extent; the reservation goes back when it is not taken.
    ZrError_t reserved(uint64_t b, uint64_t n)
    {
        per_pg_t *p = reservation(n);
        ZrError_t err = zrCreateExtent(z, b * kB, n * kB, EXT_RESERVED, p);
        if (err != ZR_OK) {
            zrRetReservedSpace(z, p, 0, 0);
            FreePerPg(p);
        }
        return err;
    }

    std::vector<zrExtent_t *> members()
    {
        std::vector<zrExtent_t *> v;
        EXPECT_EQ(ZrSplayIterate(&z->zr_extree, collect, &v, 0), 0);
        std::sort(v.begin(), v.end(), [](auto *a, auto *b) { return a->e_lstart < b->e_lstart; });
        return v;
    }
    std::vector<Ext> dump()
    {
        std::vector<Ext> out;
        for (zrExtent_t *e : members())
            out.push_back({e->e_lstart / kB, e->e_lend / kB, e->e_fsmflags, e->e_pbaseblk});
        return out;
    }
    // Structure every state must keep: no overlap, fields in step, the
    // tree's reference only, reservations within their extents and adding
    // up to what the groups lent.
    void check_invariants()
    {
        uint64_t prev_end = 0;
        int64_t rsv[2] = {0, 0};
        for (zrExtent_t *e : members()) {
            SCOPED_TRACE(testing::Message() << "extent at block " << e->e_lstart / kB);
            EXPECT_GE(e->e_lstart, prev_end);
            EXPECT_LT(e->e_lstart, e->e_lend);
            EXPECT_EQ(e->e_lstart % kB, 0u);
            EXPECT_EQ(e->e_lend % kB, 0u);
            EXPECT_EQ(e->e_splaylink.key, e->e_lstart);
            EXPECT_EQ(e->e_lblk, e->e_lstart >> kBits);
            EXPECT_EQ(e->e_refcnt, 1);
            EXPECT_EQ(e->e_flags, EXTENT_INTREE);
            if (NORMAL_EXTENT(e)) {
                EXPECT_EQ(e->e_lend - e->e_lstart, (e->e_pendblk + 1 - e->e_pbaseblk) << kBits);
                EXPECT_EQ(e->e_pbbase, e->e_pbaseblk << kBits);
                EXPECT_EQ(e->e_per_pg, nullptr);
            }
            if (RESERVED_EXTENT(e)) {
                auto *p = static_cast<per_pg_t *>(e->e_per_pg);
                EXPECT_NE(p, nullptr);
                for (int i = 0; p != nullptr && i < 2; i++) {
                    EXPECT_LE(static_cast<uint64_t>(p->per_pg[i]), e->e_lend - e->e_lstart);
                    rsv[i] += p->per_pg[i];
                }
            }
            prev_end = e->e_lend;
        }
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(static_cast<uint64_t>(rsv[i]), parts[i].pi_reserve_used) << "group " << i;
    }
};

// ---- lookups ----

TEST_F(ExtentCache, LookupFindsTheExtentHoldingTheOffsetAndHoldsNeighbours)
{
    ASSERT_EQ(normal(0, 4, 100), ZR_OK);
    ASSERT_EQ(normal(8, 4, 300), ZR_OK);
    struct Case {
        uint64_t off;
        ZrError_t err;
        int64_t found, lt, gt;   // first block, -1 none
    } cases[] = {
        {0, ZR_OK, 0, -1, 8},
        {4 * kB - 1, ZR_OK, 0, -1, 8},
        {4 * kB, ZR_ENOENT, -1, 0, 8},    // at e_lend: never that member
        {7 * kB + 5, ZR_ENOENT, -1, 0, 8},
        {8 * kB, ZR_OK, 8, 0, -1},
        {12 * kB, ZR_ENOENT, -1, 8, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        zrExtent_t *e, *lt, *gt;
        EXPECT_EQ(FindHoldExtent(z, c.off, ZR_IO_READ, LOCK_FREE, &e, &lt, &gt, 0), c.err);
        auto first = [](zrExtent_t *x) { return x == nullptr ? -1 : static_cast<int64_t>(x->e_lblk); };
        EXPECT_EQ(first(e), c.found);
        EXPECT_EQ(first(lt), c.lt);
        EXPECT_EQ(first(gt), c.gt);
        for (zrExtent_t *x : {e, lt, gt}) {
            if (x != nullptr) {
                EXPECT_EQ(x->e_refcnt, 2);
                ExtentRele(z, x);
            }
        }
    }
    check_invariants();
}

TEST_F(ExtentCache, HolesAreDroppedForWritersAndRefusedToReadersOfNodesThatSaySo)
{
    ASSERT_EQ(normal(0, 2, 100), ZR_OK);
    ASSERT_EQ(hole(2, 4), ZR_OK);
    ASSERT_EQ(normal(6, 2, 200), ZR_OK);
    zrExtent_t *e, *lt, *gt;
    // A reader gets the hole, held.
    ASSERT_EQ(FindHoldExtent(z, 3 * kB, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    EXPECT_EQ(e->e_fsmflags, EXT_ZEROFILL);
    ExtentRele(z, e);
    // A node that refuses hole reads answers 39, unless the request may;
    // the neighbours come back held all the same.
    z->zr_flags |= ZR_HOLEREAD_FAIL;
    EXPECT_EQ(FindHoldExtent(z, 3 * kB, ZR_IO_READ, LOCK_FREE, &e, &lt, &gt, 0), ZR_EBADMEDIA);
    EXPECT_EQ(e, nullptr);
    ASSERT_NE(lt, nullptr);
    ASSERT_NE(gt, nullptr);
    EXPECT_EQ(lt->e_lblk, 0u);
    EXPECT_EQ(gt->e_lblk, 6u);
    ExtentRele(z, lt);
    ExtentRele(z, gt);
    EXPECT_EQ(FindHoldExtent(z, 3 * kB, ZR_IO_READ | ZR_IO_HOLEREAD, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    ExtentRele(z, e);
    // A writer never maps through a cached hole: it is removed.
    EXPECT_EQ(FindHoldExtent(z, 3 * kB, ZR_IO_WRITE, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_ENOENT);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(dump(), (std::vector<Ext>{{0, 2, 1, 100}, {6, 8, 1, 200}}));
    check_invariants();
}

TEST_F(ExtentCache, JunkExtentsVanishWhereverTheyAreMet)
{
    ASSERT_EQ(normal(0, 2, 100), ZR_OK);
    zrExtent_t *e;
    ASSERT_EQ(FindHoldExtent(z, 0, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    e->e_fsmflags = 7;   // damaged in memory
    ExtentRele(z, e);
    EXPECT_EQ(FindHoldExtent(z, kB, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_ENOENT);
    EXPECT_EQ(z->zr_extree.r_count, 0u);
}

TEST_F(ExtentCache, ATossedExtentStaysReadableUntilItsLastHolderLetsGo)
{
    ASSERT_EQ(normal(0, 4, 100), ZR_OK);
    zrExtent_t *e;
    ASSERT_EQ(FindHoldExtent(z, 0, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    RelRangeExtents(z, 0, 0);
    EXPECT_EQ(z->zr_extree.r_count, 0u);
    EXPECT_EQ(e->e_refcnt, 1);
    EXPECT_EQ(e->e_flags & (EXTENT_DEAD | EXTENT_REMOVED), EXTENT_DEAD | EXTENT_REMOVED);
    EXPECT_EQ(e->e_pbaseblk, 100u);
    ExtentRele(z, e);   // frees it (ASan would see a use after free otherwise)
}

// ---- insertion: kinds x positions ----

struct InsertCase {
    const char *what;
    std::vector<Ext> before;    // built in order (kind 1 normal, 2 reserved, 255 hole)
    Ext add;
    ZrError_t err;
    std::vector<Ext> after;
    uint32_t add_sg = 0;
};

TEST_F(ExtentCache, InsertionResolvesOverlapsByKindAndPosition)
{
    const InsertCase cases[] = {
        // normal over normal
        {"same mapping, continues the cached extent", {{0, 4, 1, 100}}, {2, 8, 1, 102}, ZR_OK, {{0, 8, 1, 100}}},
        {"other blocks at the same start replace it", {{0, 4, 1, 100}}, {0, 2, 1, 500}, ZR_OK, {{0, 2, 1, 500}}},
        {"other blocks inside cut the cached extent", {{0, 8, 1, 100}}, {4, 6, 1, 500}, ZR_OK,
         {{0, 4, 1, 100}, {4, 6, 1, 500}}},
        {"other group, same block numbers", {{0, 4, 1, 100}}, {2, 4, 1, 102}, ZR_OK, {{0, 2, 1, 100}, {2, 4, 1, 102}},
         1},
        {"overlapping the start of a cached one removes it whole", {{4, 12, 1, 100}}, {2, 6, 1, 500}, ZR_OK,
         {{2, 6, 1, 500}}},
        {"contiguous neighbours merge", {{0, 2, 1, 100}, {4, 6, 1, 104}}, {2, 4, 1, 102}, ZR_OK, {{0, 6, 1, 100}}},
        {"non-contiguous neighbours stay apart", {{0, 2, 1, 100}, {4, 6, 1, 300}}, {2, 4, 1, 102}, ZR_OK,
         {{0, 4, 1, 100}, {4, 6, 1, 300}}},
        // normal over reserved
        {"exactly replaces a reservation", {{0, 4, 2, 0}}, {0, 4, 1, 100}, ZR_OK, {{0, 4, 1, 100}}},
        {"allocates the front of a reservation", {{0, 8, 2, 0}}, {0, 2, 1, 100}, ZR_OK,
         {{0, 2, 1, 100}, {2, 8, 2, 0}}},
        {"allocates the back of a reservation", {{0, 8, 2, 0}}, {6, 8, 1, 100}, ZR_OK,
         {{0, 6, 2, 0}, {6, 8, 1, 100}}},
        {"reaches past a reservation", {{0, 4, 2, 0}}, {0, 6, 1, 100}, ZR_OK, {{0, 6, 1, 100}}},
        {"swallows a later reservation", {{4, 6, 2, 0}}, {2, 8, 1, 100}, ZR_OK, {{2, 8, 1, 100}}},
        {"cuts a reservation it overlaps", {{4, 10, 2, 0}}, {2, 6, 1, 100}, ZR_OK, {{2, 6, 1, 100}, {6, 10, 2, 0}}},
        // normal and holes
        {"cuts the hole it overlaps", {{4, 10, 255, 0}}, {2, 6, 1, 100}, ZR_OK,
         {{2, 6, 1, 100}, {6, 10, 255, 0}}},
        {"hole replaces allocated data the manager says is gone", {{0, 8, 1, 100}}, {4, 6, 255, 0}, ZR_OK,
         {{0, 4, 1, 100}, {4, 6, 255, 0}}},
        {"hole stops at a reservation", {{6, 8, 2, 0}}, {2, 10, 255, 0}, ZR_OK, {{2, 6, 255, 0}, {6, 8, 2, 0}}},
        {"hole starting in a reservation keeps its tail", {{0, 4, 2, 0}}, {2, 8, 255, 0}, ZR_OK,
         {{0, 4, 2, 0}, {4, 8, 255, 0}}},
        {"hole inside a reservation is absorbed", {{0, 8, 2, 0}}, {2, 4, 255, 0}, ZR_OK, {{0, 8, 2, 0}}},
        // reserved over normal
        {"reservation inside allocated space is refused", {{0, 8, 1, 100}}, {2, 4, 2, 0}, ZR_EEXIST,
         {{0, 8, 1, 100}}},
        {"reservation keeps only what lies past allocated space", {{0, 4, 1, 100}}, {2, 8, 2, 0}, ZR_OK,
         {{0, 4, 1, 100}, {4, 8, 2, 0}}},
        {"reservation over a cached hole", {{0, 8, 255, 0}}, {2, 4, 2, 0}, ZR_OK, {{2, 4, 2, 0}}},
    };
    for (const InsertCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Ext &b : c.before) {
            if (b.kind == EXT_NORMAL)
                ASSERT_EQ(normal(b.s, b.e - b.s, b.pb), ZR_OK);
            else if (b.kind == EXT_RESERVED)
                ASSERT_EQ(reserved(b.s, b.e - b.s), ZR_OK);
            else
                ASSERT_EQ(hole(b.s, b.e - b.s), ZR_OK);
        }
        ZrError_t err;
        if (c.add.kind == EXT_NORMAL)
            err = normal(c.add.s, c.add.e - c.add.s, c.add.pb, c.add_sg);
        else if (c.add.kind == EXT_RESERVED)
            err = reserved(c.add.s, c.add.e - c.add.s);
        else
            err = hole(c.add.s, c.add.e - c.add.s);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dump(), c.after);
        check_invariants();
        EXPECT_EQ(RelAllExtents(z, 1), ZR_OK);
        EXPECT_EQ(z->zr_extree.r_count, 0u);
    }
}

TEST_F(ExtentCache, ManagerExtentsThatCannotBeAreRefusedBeforeCaching)
{
    struct Case {
        const char *what;
        uint32_t kind, pg;
        uint64_t base, end;
        ZrError_t err;
    } cases[] = {
        {"group beyond the mount's", EXT_NORMAL, 5 | kDepth << 9, 100, 103, ZR_EPERM},
        {"depth 0", EXT_NORMAL, 0, 100, 103, ZR_EGENERIC},
        {"depth beyond the group's", EXT_NORMAL, 1 | 3 << 9, 100, 103, ZR_EGENERIC},
        {"end before start", EXT_NORMAL, kDepth << 9, 100, 99, ZR_EGENERIC},
        {"a reserved kind", EXT_RESERVED, kDepth << 9, 100, 103, ZR_EGENERIC},
        {"an unknown kind", 9, kDepth << 9, 100, 103, ZR_EGENERIC},
        {"end past 2^64", EXT_NORMAL, kDepth << 9, 0, ~0ull >> kBits, ZR_EGENERIC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrExtent_t t = {};
        t.e_fsmflags = c.kind;
        t.e_partgroup = c.pg;
        t.e_lblk = 4;
        t.e_pbaseblk = c.base;
        t.e_pendblk = c.end;
        EXPECT_EQ(AddExtent(z, &t, nullptr, ZR_IO_READ), c.err);
        EXPECT_EQ(z->zr_extree.r_count, 0u);
    }
    parts[1].pi_breadth = 0;   // a group whose token is not known
    EXPECT_EQ(normal(0, 2, 100, 1), ZR_EGENERIC);
}

// ---- reservations ----

TEST_F(ExtentCache, ReservationGivesBackWhatLeavesTheExtentFromEveryGroup)
{
    ASSERT_EQ(reserved(0, 8), ZR_OK);
    zrExtent_t *e;
    ASSERT_EQ(FindHoldExtent(z, 0, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    auto *p = static_cast<per_pg_t *>(e->e_per_pg);
    // One group lent less than the whole extent: it gives back at most what
    // it holds.
    p->per_pg[1] = static_cast<int64_t>(kB);
    parts[1].pi_reserve_used = kB;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    ReinitExtent(z, e, 2 * kB, 8 * kB, nullptr);     // two blocks off the front
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    EXPECT_EQ(p->per_pg[0], static_cast<int64_t>(6 * kB));
    EXPECT_EQ(p->per_pg[1], 0);
    EXPECT_EQ(parts[0].pi_reserve_used, 6 * kB);
    EXPECT_EQ(parts[1].pi_reserve_used, 0u);
    // Growing with a donor: each group takes min(donor, growth), the rest
    // of the donor goes back in full.
    per_pg_t *donor = reservation(4);
    donor->per_pg[1] = static_cast<int64_t>(kB);
    parts[1].pi_reserve_used = kB;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    ReinitExtent(z, e, 2 * kB, 10 * kB, donor);
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    EXPECT_EQ(p->per_pg[0], static_cast<int64_t>(8 * kB));
    EXPECT_EQ(p->per_pg[1], static_cast<int64_t>(kB));
    EXPECT_EQ(parts[0].pi_reserve_used, 8 * kB);
    EXPECT_EQ(parts[1].pi_reserve_used, kB);
    EXPECT_EQ(rsv_counters.total_returned >= static_cast<int64_t>(4 * kB), true);
    ExtentRele(z, e);
    check_invariants();
}

TEST_F(ExtentCache, ReleasesKeepOrCutReservationsAsAsked)
{
    ASSERT_EQ(normal(0, 4, 100), ZR_OK);
    ASSERT_EQ(reserved(4, 8), ZR_OK);
    ASSERT_EQ(hole(12, 2), ZR_OK);
    ASSERT_EQ(reserved(16, 2), ZR_OK);
    // Without reservations: everything else goes, reservations stay.
    EXPECT_EQ(RelAllExtents(z, 0), ZR_OK);
    EXPECT_EQ(dump(), (std::vector<Ext>{{4, 12, 2, 0}, {16, 18, 2, 0}}));
    check_invariants();
    ASSERT_EQ(normal(0, 4, 100), ZR_OK);
    // From inside the normal extent: it goes whole; reservations stay.
    RelRangeExtents(z, 2 * kB, 0);
    EXPECT_EQ(dump(), (std::vector<Ext>{{4, 12, 2, 0}, {16, 18, 2, 0}}));
    // With reservations, from a byte inside one (rounded up to a block):
    // that one is cut to end there, later ones go.
    RelRangeExtents(z, 6 * kB + 1, 1);
    EXPECT_EQ(dump(), (std::vector<Ext>{{4, 7, 2, 0}}));
    EXPECT_EQ(parts[0].pi_reserve_used, 3 * kB);
    check_invariants();
}

TEST_F(ExtentCache, AWalkThatFailsMidwayStillGivesReservationsBack)
{
    for (uint64_t i = 0; i < 8; i++) {
        ASSERT_EQ(reserved(i * 8, 2), ZR_OK);
        ASSERT_EQ(normal(i * 8 + 4, 2, 100 + i * 10), ZR_OK);
    }
    // A reservation at the root is the first extent the walk collects.
    zrExtent_t *e;
    ASSERT_EQ(FindHoldExtent(z, 24 * kB, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 0), ZR_OK);
    ExtentRele(z, e);
    // The walk's work list runs out of memory after its first nodes.
    linuxif_test_fault_arm(LINUXIF_FAULT_KMALLOC, 2, 1);
    EXPECT_EQ(RelAllExtents(z, 1), ZR_OK);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_KMALLOC), 1u);
    EXPECT_EQ(z->zr_extree.r_count, 0u);
    for (PartInfo_t &p : parts)
        EXPECT_EQ(p.pi_reserve_used, 0u);
}

// ---- model-based random run ----

// What every file block is, by the last extent that described it.
struct Cell {
    uint32_t kind;
    uint32_t sg;
    uint64_t pblk;
};

TEST_F(ExtentCache, RandomOperationsAgreeWithAReferenceMap)
{
    constexpr uint64_t kFile = 96;
    for (uint32_t seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
        std::map<uint64_t, Cell> ref;
        for (int step = 0; step < 200 && !HasFailure(); step++) {
            uint64_t b = pick(0, kFile - 1), n = pick(1, 8);
            int op = static_cast<int>(pick(0, 9));
            if (op <= 4) {
                uint32_t sg = static_cast<uint32_t>(pick(0, 1));
                uint64_t pb = 1000 * (sg + 1) + pick(0, 400);
                auto prev = ref.find(b - 1);
                if (b > 0 && prev != ref.end() && prev->second.kind == EXT_NORMAL && pick(0, 1)) {
                    sg = prev->second.sg;
                    pb = prev->second.pblk + 1;     // continues the mapping: merges
                }
                ASSERT_EQ(normal(b, n, pb, sg), ZR_OK);
                for (uint64_t i = 0; i < n; i++)
                    ref[b + i] = {EXT_NORMAL, sg, pb + i};
            } else if (op <= 6) {
                // A hole never covers a reservation: it starts after one
                // holding its first byte and stops where the next begins;
                // what lies beyond is left as it was.
                uint64_t from = b, to = b + n;
                for (uint64_t i = 0; i < n; i++) {
                    zrExtent_t *e = nullptr;
                    (void)FindHoldExtent(z, (b + i) * kB, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 1);
                    if (e != nullptr && RESERVED_EXTENT(e)) {
                        if (i == 0)
                            from = e->e_lend / kB;
                        else if (e->e_lstart / kB == b + i && to == b + n)
                            to = b + i;
                    }
                    ExtentRele(z, e);
                }
                ASSERT_EQ(hole(b, n), ZR_OK);
                for (uint64_t blk = from; blk < to; blk++)
                    ref[blk] = {EXT_ZEROFILL, 0, 0};
            } else if (op <= 8) {
                // A reservation is made only where its caller may: nothing
                // cached at its start, or allocated data that began before.
                zrExtent_t *f = nullptr;
                (void)FindHoldExtent(z, b * kB, ZR_IO_WRITE, LOCK_FREE, &f, nullptr, nullptr, 0);
                uint64_t from = b;
                bool ok = f == nullptr || (NORMAL_EXTENT(f) && f->e_lstart < b * kB);
                if (f != nullptr)
                    from = f->e_lend / kB;
                ExtentRele(z, f);
                if (!ok)
                    continue;
                ZrError_t err = reserved(b, n);
                ASSERT_EQ(err, from >= b + n ? ZR_EEXIST : ZR_OK);
                for (uint64_t i = from; i < b + n; i++)
                    ref[i] = {EXT_RESERVED, 0, 0};
            } else {
                uint64_t point = pick(0, kFile) * kB;
                point -= point != 0 ? pick(0, 1) : 0;
                int rsvd = static_cast<int>(pick(0, 1));
                RelRangeExtents(z, point, rsvd);
                if (rsvd)
                    for (auto it = ref.lower_bound((point + kB - 1) / kB); it != ref.end(); ++it)
                        if (it->second.kind == EXT_RESERVED)
                            it->second.kind = 0;     // known to be gone
            }
            check_invariants();
            // Every cached byte says what the reference says.
            for (zrExtent_t *e : members()) {
                for (uint64_t blk = e->e_lstart / kB; blk < e->e_lend / kB; blk++) {
                    auto it = ref.find(blk);
                    ASSERT_NE(it, ref.end()) << "block " << blk << " cached but never described";
                    ASSERT_EQ(e->e_fsmflags, it->second.kind) << "block " << blk;
                    if (NORMAL_EXTENT(e)) {
                        ASSERT_EQ(EXT_PG_ORDINAL(e->e_partgroup), it->second.sg) << "block " << blk;
                        ASSERT_EQ(e->e_pbaseblk + (blk - e->e_lblk), it->second.pblk) << "block " << blk;
                    }
                }
            }
            // Allocated space the manager just described is cached in full.
            if (op <= 4) {
                for (uint64_t blk = b; blk < b + n; blk++) {
                    zrExtent_t *e = nullptr;
                    ASSERT_EQ(FindHoldExtent(z, blk * kB, ZR_IO_READ, LOCK_FREE, &e, nullptr, nullptr, 1), ZR_OK)
                        << "block " << blk;
                    ExtentRele(z, e);
                }
            }
        }
        ASSERT_EQ(RelAllExtents(z, 1), ZR_OK);
        for (PartInfo_t &p : parts)
            ASSERT_EQ(p.pi_reserve_used, 0u);
    }
}

} // namespace
