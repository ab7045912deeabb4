// Where a byte of a file lies, through both physical-location requests: the
// reply of the newer one judged against the stripe arithmetic of the
// manager's own extents and against the older request's full record, then
// holes, missing disks, the stripe-aligned offsets and refused copies.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrphysloc.h"
#include "sim/sim_alloc.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;

constexpr uint64_t kBlock = ft::kBlock;
constexpr uint32_t kBreadth = 4, kDepth = 2;
constexpr uint32_t kVolOffset = 2048, kAlignedVolOffset = 4096;     // sectors

class PhysLoc : public Fcntl {
protected:
    PartInfo_t pi{};
    PartInfo_t *ptab[1] = {&pi};
    uint32_t units[kDepth] = {1, 0};        // unit 0 is the table's second disk
    DiskInfo_t disks[kDepth]{};
    DiskPath_t paths[kDepth]{};
    DiskInfo_t *di[kDepth] = {&disks[0], &disks[1]};
    mi_disktab_t table{};
    zrnode_t *z = nullptr;
    int f = -1;

    void SetUp() override
    {
        Fcntl::SetUp();
        if (HasFatalFailure())
            return;
        blocks4k({&mi});
        VfsFsPartStatRD_t g{};
        g.total_blocks = 10000;
        g.stripe_breadth = kBreadth;
        g.stripe_depth = kDepth;
        g.flags = 0x1;
        snprintf(g.partname, sizeof g.partname, "sg0");
        Manager([&](SimAdminFixtures &fx) { fx.kclient.groups.push_back(g); });
        // The mount's view of the same group and its two disks.
        pi.pi_breadth = kBreadth;
        pi.pi_depth = kDepth;
        pi.pi_device_flags = 0x2;
        pi.pi_unitmap = units;
        pi.pi_mi = &mi;
        pi.pi_ordinal = 0;
        linuxif_spinlock_init(&pi.pi_spacelock);
        mi.mi_ptab = ptab;
        mi.mi_npgroups = 1;
        mi.mi_ptabsize = 1;
        for (uint32_t d = 0; d < kDepth; d++) {
            snprintf(disks[d].d_fsmname, sizeof disks[d].d_fsmname, "qvfs1_d%u", d);
            disks[d].d_voloffset = kVolOffset + d;
            disks[d].d_voloffset_stripealigned = kAlignedVolOffset + d;
            paths[d].d_dev = 0x800 + 16 * d;
            disks[d].d_npaths = 1;
            disks[d].d_paths = &paths[d];
        }
        linuxif_spinlock_init(&mi.mi_disklock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        table.mi_di = di;
        table.mi_ndisks = kDepth;
        table.mi_mount = &mi;
        mi.mi_disks = &table;
        z = file("f");
        f = fd(z);
    }
    void TearDown() override
    {
        mi.mi_ptab = nullptr;
        mi.mi_npgroups = 0;
        mi.mi_ptabsize = 0;
        mi.mi_disks = nullptr;
        zrDelRwlock(&mi.mi_disk_rwlock);
        Fcntl::TearDown();
    }
    // Preallocates a range through the wrappers.
    void alloc(uint64_t off, uint64_t len)
    {
        uint64_t size = len, offset = off;
        ASSERT_EQ(ZrApi_AllocSpace(f, &size, &offset, 0, 0), 0);
    }
    // The manager's extent holding a file byte.
    bool manager_extent(uint64_t off, uint64_t *lblk, SimExtent *out)
    {
        for (auto &e : mgr.alloc.Extents(z->zr_cookie)) {
            uint64_t n = e.second.end - e.second.base + 1;
            if (off / kBlock >= e.first && off / kBlock < e.first + n) {
                *lblk = e.first;
                *out = e.second;
                return true;
            }
        }
        return false;
    }
};

// Offsets at the start, inside blocks, on stripe-unit edges and in later
// stripe rows of two extents: every field of the reply from the manager's
// extent alone, and the older request's record says the same.
TEST_F(PhysLoc, ReplyFollowsTheStripeLayoutInBytes)
{
    alloc(0, 16 * kBlock);
    alloc(32 * kBlock, 8 * kBlock);
    const uint64_t offsets[] = {0, 1, kBlock - 1, 3 * kBlock + 9, 4 * kBlock, 7 * kBlock + 4095, 8 * kBlock,
                                15 * kBlock, 32 * kBlock, 37 * kBlock + 100, 39 * kBlock + 4095};
    for (uint64_t off : offsets) {
        SCOPED_TRACE(off);
        uint64_t lblk = 0;
        SimExtent e;
        ASSERT_TRUE(manager_extent(off, &lblk, &e));
        uint64_t gblk = e.base + off / kBlock - lblk;       // block in the group
        uint64_t unit_row = gblk / kBreadth;
        uint64_t unit = unit_row % kDepth, row = unit_row / kDepth;
        uint64_t disk_byte = (row * kBreadth + gblk % kBreadth) * kBlock;
        const DiskInfo_t &d = disks[units[unit]];

        PhysLocReply_t r;
        memset(&r, 0xee, sizeof r);
        ASSERT_EQ(ZrApi_GetPhysLoc(f, off, &r), 0);
        EXPECT_EQ(r.pr_extent.ex_frbase, lblk * kBlock);
        EXPECT_EQ(r.pr_extent.ex_base, e.base * kBlock);
        EXPECT_EQ(r.pr_extent.ex_end, e.end * kBlock + kBlock - 1);
        EXPECT_EQ(r.pr_extent.ex_sg, 0u);
        EXPECT_EQ(r.pr_extent.ex_depth, kDepth);
        EXPECT_EQ(r.pr_breadth, kBreadth);
        EXPECT_EQ(r.pr_depth, kDepth);
        EXPECT_EQ(r.pr_voloffset, uint64_t{d.d_voloffset} * 512) << "bytes, not sectors";
        EXPECT_EQ(r.pr_blkoffset, disk_byte) << "bytes, not blocks";
        EXPECT_EQ(r.pr_edev, d.d_paths[0].d_dev);
        EXPECT_EQ(r.pr_pad1, 0u);

        GetPhysLocation_t g;
        memset(&g, 0xee, sizeof g);
        g.gpl_offset = off;
        ASSERT_EQ(req(f, F_GETPHYSLOC_V4, &g), 0);
        EXPECT_EQ(g.gpl_offset, off);
        EXPECT_EQ(g.gpl_blkno, r.pr_blkoffset);
        EXPECT_EQ(g.gpl_d_voloffset * 512, r.pr_voloffset);
        EXPECT_EQ(g.gpl_b_blkno, (disk_byte + 511) / 512 + d.d_voloffset);
        EXPECT_EQ(g.gpl_unit, unit);
        EXPECT_EQ(g.gpl_di_unit, units[unit]);
        EXPECT_STREQ(g.gpl_fsmname, d.d_fsmname);
        EXPECT_EQ(g.gpl_pi_mirrorflags, 0x2u);
    }
}

// The cases that answer without a location, or with part of one. The
// manager answers a hole with a zero-fill extent: its place in the file,
// no place on a disk.
TEST_F(PhysLoc, HolesMissingDisksAlignedOffsetsAndFaults)
{
    alloc(0, 8 * kBlock);
    alloc(16 * kBlock, 4 * kBlock);
    struct Case {
        const char *what;
        std::function<void()> setup;
        uint64_t off;
        int err;
        uint64_t voloffset;     // bytes
        uint32_t edev;
        uint64_t blkoffset;     // bytes
        uint64_t breadth;
    } cases[] = {
        {"allocated", [] {}, kBlock, 0, uint64_t{kVolOffset + 1} * 512, 0x810, kBlock, kBreadth},
        {"in a hole", [] {}, 10 * kBlock, 0, 0, 0, 0, 0},
        {"past the allocation", [] {}, 64 * kBlock, 0, 0, 0, 0, 0},
        {"no disk table", [&] { mi.mi_disks = nullptr; }, kBlock, 0, 0, 0, kBlock, kBreadth},
        {"unit of no disk", [&] { units[0] = 0xfffff; }, kBlock, 0, 0, 0, kBlock, kBreadth},
        {"stripe-aligned offsets", [&] { mi.mi_mnt_opt |= MI_OPT_STRIPE_ALIGN; }, kBlock, 0,
         uint64_t{kAlignedVolOffset + 1} * 512, 0x810, kBlock, kBreadth},
        {"group without breadth", [&] { pi.pi_breadth = 0; }, kBlock, EINVAL, 0, 0, 0, 0},
        {"record unreadable", [] { linuxif_test_fault_arm(LINUXIF_FAULT_COPY_FROM_USER, 0, 1); }, kBlock, EFAULT, 0,
         0, 0, 0},
        {"reply unwritable", [] { linuxif_test_fault_arm(LINUXIF_FAULT_COPY_TO_USER, 0, 1); }, kBlock, EFAULT, 0, 0,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        PhysLocReqReply_t r;
        memset(&r, 0xee, sizeof r);
        r.req.pq_offset = c.off;
        EXPECT_EQ(req(f, F_GETPHYSLOC, &r), c.err);
        if (c.err != 0) {
            EXPECT_EQ(r.req.pq_offset, c.off);
            EXPECT_EQ(r.reply.pr_breadth, 0xeeeeeeeeeeeeeeeeull) << "nothing written back";
        } else {
            EXPECT_EQ(r.reply.pr_voloffset, c.voloffset);
            EXPECT_EQ(r.reply.pr_edev, c.edev);
            EXPECT_EQ(r.reply.pr_blkoffset, c.blkoffset) << "the disk byte does not depend on the disk found";
            EXPECT_EQ(r.reply.pr_breadth, c.breadth);
            EXPECT_LE(r.reply.pr_extent.ex_frbase, c.off) << "the extent holds the offset";
        }
        mi.mi_disks = &table;
        units[0] = 1;
        mi.mi_mnt_opt &= ~MI_OPT_STRIPE_ALIGN;
        pi.pi_breadth = kBreadth;
    }
    EXPECT_EQ(req(f, F_GETPHYSLOC, nullptr), EFAULT);
    EXPECT_EQ(req(f, F_GETPHYSLOC_V4, nullptr), EFAULT);
}

} // namespace
