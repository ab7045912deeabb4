// Where one byte of a file lies, as the physical-location request reports
// it, judged against the stripe layout the transfers use (the byte's disk
// file and offset), then against data written through the descriptor trees
// and read back from that disk file at that offset.
#include <cstring>
#include <functional>
#include "client/vfs/zrphysloc.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrrw.h"
#include "tests/dio/dio_fixture.h"

namespace {

using dt::kBlock;

class PhysLoc : public dt::Dio {
protected:
    void SetUp() override
    {
        dt::Dio::SetUp();
        zr->zr_flags |= ZRATTR_CACHED;
    }
    // As the per-file request calls it: the node held (read-locked), the
    // record in kernel memory (f_bufloc 1) or at a user address (0).
    ZrError_t Call(GetPhysLocation_t *rec, int bufloc)
    {
        EXPECT_EQ(zrAcqReadLock(&zr->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        int locked = 1;
        ZrCred_t cred{};
        ZrError_t err = ZrGetPhysLocation(zr.get(), rec, 0, &cred, &locked, bufloc);
        if (locked)
            zrRelLock(&zr->zr_rwlock);
        return err;
    }
    ZrError_t Ask(uint64_t off, GetPhysLocation_t *out)
    {
        memset(out, 0xEE, sizeof *out);
        out->gpl_offset = off;
        return Call(out, 1);
    }
};

// Two extents, the second not starting a stripe row; offsets inside
// blocks, on unit edges and in later rows.
TEST_F(PhysLoc, ReportsTheDiskAndSectorTheStripeLayoutGives)
{
    extent(0, 48 * kBlock, 24 * kBlock);
    extent(48 * kBlock, 16 * kBlock, 101 * kBlock);
    const uint64_t offsets[] = {0, 1, kBlock - 1, 4 * kBlock, 5 * kBlock + 100, 13 * kBlock, 47 * kBlock + 4095,
                                48 * kBlock, 50 * kBlock + 7, 63 * kBlock};
    for (uint64_t off : offsets) {
        SCOPED_TRACE(off);
        GetPhysLocation_t g;
        ASSERT_EQ(Ask(off, &g), ZR_OK);
        uint64_t pbase = off < 48 * kBlock ? 24 * kBlock : 101 * kBlock;
        uint64_t lstart = off < 48 * kBlock ? 0 : 48 * kBlock;
        uint64_t gbyte = off - lstart + pbase;
        size_t disk;
        uint64_t at;
        where(gbyte - gbyte % kBlock, &disk, &at);
        EXPECT_EQ(g.gpl_offset, off);
        EXPECT_EQ(g.gpl_e_fsmflags, EXT_NORMAL);
        EXPECT_EQ(g.gpl_e_partgroup, 0u);
        EXPECT_EQ(g.gpl_e_partdepth, part.pi_depth);
        EXPECT_EQ(g.gpl_e_lstart, lstart);
        EXPECT_EQ(g.gpl_fsoffset, gbyte);
        EXPECT_EQ(g.gpl_fsblkno, gbyte / kBlock);
        EXPECT_EQ(g.gpl_pi_breadth, dt::kBreadth);
        EXPECT_EQ(g.gpl_pi_depth, part.pi_depth);
        EXPECT_EQ(g.gpl_pi_mirrors, 1u);
        EXPECT_EQ(g.gpl_fsbsize, kBlock);
        EXPECT_EQ(g.gpl_unit, disk);
        EXPECT_EQ(g.gpl_di_unit, disk);
        EXPECT_EQ(g.gpl_d_voloffset, dt::kVolOffset);
        EXPECT_EQ(g.gpl_b_blkno * 512, at);
        EXPECT_EQ(g.gpl_b_edev, disks[disk]->d_paths[0].d_dev);
        EXPECT_STREQ(g.gpl_fsmname, disks[disk]->d_fsmname);
        EXPECT_EQ(g.gpl_align1, 0u);
        EXPECT_EQ(g.gpl_align2, 0u);
        EXPECT_EQ(g.gpl_pad0, 0u);
    }
}

// Bytes written through the descriptor trees are found in the disk file
// the report names, at its sector plus the offset in the block.
TEST_F(PhysLoc, WrittenBytesAreWhereTheReportSays)
{
    const uint64_t len = 32 * kBlock;
    extent(0, len, 8 * kBlock);
    dt::Mem buf(len);
    dt::tag(buf.p, 0, len, 0x5a);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, buf.p, len, 0, zrWRITE | zrKERNELSPACE), ZR_OK);
    for (uint64_t off : {uint64_t{0}, uint64_t{3} * kBlock + 17, uint64_t{17} * kBlock + 4000, len - 8}) {
        SCOPED_TRACE(off);
        GetPhysLocation_t g;
        ASSERT_EQ(Ask(off, &g), ZR_OK);
        size_t disk = files.size();
        for (size_t d = 0; d < disks.size(); d++)
            if (strcmp(g.gpl_fsmname, disks[d]->d_fsmname) == 0)
                disk = d;
        ASSERT_LT(disk, files.size());
        std::vector<char> on_disk = raw(disk, g.gpl_b_blkno * 512 + off % kBlock, 8);
        EXPECT_EQ(memcmp(on_disk.data(), buf.p + off, 8), 0);
    }
}

// What is reported when the disk is unknown, with stripe-aligned offsets,
// for a hole the client knows (its extent, no location), and a failed
// user copy in either direction.
TEST_F(PhysLoc, MissingDisksAlignedOffsetsAndRefusals)
{
    extent(0, 16 * kBlock, 0);
    extent(16 * kBlock, 16 * kBlock, 0, EXT_ZEROFILL);
    struct Case {
        const char *what;
        std::function<void()> setup;
        uint64_t off;
        ZrError_t want;
        const char *name;
        uint64_t voloffset;
    } cases[] = {
        {"no disk table", [&] { mi.mi_disks = nullptr; }, kBlock, ZR_OK, "DownDevice", 0},
        {"group without unit map", [&] { part.pi_unitmap = nullptr; }, kBlock, ZR_OK, "DownDevice", 0},
        {"unit mapped to no disk", [&] { unitmap[0] = 0xfffff; }, kBlock, ZR_OK, "DownDevice", 0},
        {"stripe-aligned offsets",
         [&] {
             mi.mi_mnt_opt |= MI_OPT_STRIPE_ALIGN;
             disks[0]->d_voloffset_stripealigned = 4096;
         },
         kBlock, ZR_OK, "qvfs1_d0", 4096},
        {"cached hole: the extent only", [] {}, 20 * kBlock, ZR_OK, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        GetPhysLocation_t g;
        ZrError_t err = Ask(c.off, &g);
        EXPECT_EQ(err, c.want);
        if (c.want != ZR_OK) {
            EXPECT_EQ(g.gpl_fsbsize, 0xEEEEEEEEEEEEEEEEull);     // nothing copied out
        } else {
            EXPECT_STREQ(g.gpl_fsmname, c.name);
            EXPECT_EQ(g.gpl_fsbsize, kBlock);
            if (c.name[0] == '\0') {
                EXPECT_EQ(g.gpl_e_fsmflags, EXT_ZEROFILL);
                EXPECT_EQ(g.gpl_fsoffset, 0u);
                EXPECT_EQ(g.gpl_pi_breadth, 0u);
            }
            EXPECT_EQ(g.gpl_d_voloffset, c.voloffset);
            if (c.voloffset == 0) {
                EXPECT_EQ(g.gpl_b_blkno, 0u);
                EXPECT_EQ(g.gpl_di_unit, 0u);
                EXPECT_EQ(g.gpl_b_edev, 0u);
            }
        }
        mi.mi_disks = &table;
        part.pi_unitmap = unitmap;
        unitmap[0] = 0;
        mi.mi_mnt_opt &= ~MI_OPT_STRIPE_ALIGN;
    }

    // A user record that cannot be read or written back.
    GetPhysLocation_t g{};
    g.gpl_offset = kBlock;
    for (int point : {LINUXIF_FAULT_COPY_FROM_USER, LINUXIF_FAULT_COPY_TO_USER}) {
        linuxif_test_fault_arm(point, 0, 1);
        EXPECT_EQ(Call(&g, 0), ZR_EFAULT);
        EXPECT_EQ(linuxif_test_fault_hits(point), 1u);
    }
    EXPECT_EQ(Call(&g, 0), ZR_OK);
    EXPECT_STREQ(g.gpl_fsmname, "qvfs1_d0");
}

} // namespace
