// Stripe mapping: unit, offset on the unit and transfer length.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrstripe.h"

namespace {

TEST(StripeMap, UnitOffsetAndLength)
{
    struct Case {
        uint32_t breadth, depth;
        uint64_t off;
        uint32_t len, maxdma;
        uint64_t proxy;
        uint32_t unit;
        uint64_t blkno;
        uint32_t xfer;
    } cases[] = {
        // 4 KiB blocks, 16-block units, 4 units: block 50 is unit 3 of stripe 0.
        {16, 4, 204800, 1 << 20, 2 << 20, 0, 3, 8192, 57344},
        // Second round of the stripe: block 64 is unit 0, 16 blocks in.
        {16, 4, 64 * 4096 + 512, 4096, 2 << 20, 0, 0, 16 * 4096 + 512, 4096},
        // The platform limit and whole sectors.
        {16, 4, 0, 65536 + 700, 32768 + 100, 0, 0, 0, 32768},
        // One unit reached directly: no unit boundary; through proxies: cut.
        {16, 1, 61440, 1 << 20, 2 << 20, 0, 0, 61440, 1 << 20},
        {16, 1, 61440, 1 << 20, 2 << 20, MI_STAT_PROXY_ONLY, 0, 61440, 4096},
    };
    auto mi = std::make_unique<MountInfo_t>();
    auto pi = std::make_unique<PartInfo_t>();
    PartInfo_t *tab[1] = {pi.get()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        memset(static_cast<void *>(mi.get()), 0, sizeof(MountInfo_t));
        memset(static_cast<void *>(pi.get()), 0, sizeof(PartInfo_t));
        mi->mi_fsbbits = 12;
        mi->mi_sectorbits = 9;
        mi->mi_machdep.milinux_max_dma = c.maxdma;
        mi->mi_machdep.milinux_max_dev = 4 << 20;
        mi->mi_stat_flags = c.proxy;
        mi->mi_ptab = tab;
        pi->pi_breadth = c.breadth;
        uint64_t blkno = 0;
        uint32_t unit = 99;
        EXPECT_EQ(calc_disk_locations(mi.get(), 0, c.off, c.len, c.depth, &blkno, &unit), c.xfer);
        EXPECT_EQ(unit, c.unit);
        EXPECT_EQ(blkno, c.blkno);
    }
}

} // namespace
