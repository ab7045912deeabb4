// The entry points other back ends drive the data path with: a platform
// buffer moved as one request (its bytes at the stripe formula's sectors,
// holes read as zeros, a short device transfer reported), and the stripe
// geometry at a file offset.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "tests/dio/dio_fixture.h"

namespace {

using dt::kBlock;
using dt::Mem;

class Strategy : public dt::Dio {
protected:
    // A buffer over f_mem as a back end would hand it in.
    static zr_buf_t buffer(zrnode_t *f_zrp, char *f_mem, uint64_t f_len, uint32_t f_word)
    {
        zr_buf_t b;
        // Every field not set below stays zero, so the request starts at file offset 0, which is
        // why the tests that use this helper lay their first extent there.
        memset(&b, 0, sizeof b);
        linuxif_spinlock_init(&b.b_spinlock);
        // The buffer only borrows f_mem; the caller's Mem must outlive the zrStrategy call made
        // with it.
        b.b_dmaaddr = f_mem;
        b.b_bcount = static_cast<int64_t>(f_len);
        b.zrb_zrp = f_zrp;
        b.zrb_iodesc = f_word;
        b.zrb_bp = &b;
        return b;
    }
};

TEST_F(Strategy, BufferBytesLandAtTheStripeSectorsAndReadBack)
{
    // Two stripe units from group block 8: the request is cut across disks.
    extent(0, 16 * kBlock, 8 * kBlock);
    // With units of 4 blocks this is 8 blocks, or 32 KiB. They occupy group blocks 8 to 15, which
    // are two whole units and so lie on two different disks.
    const uint64_t len = 2 * dt::kBreadth * kBlock;
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0x71);
    zr_buf_t wb = buffer(zr.get(), out.p, len, zrWRITE | zrKERNELSPACE);
    ASSERT_EQ(zrStrategy(&wb, &wb, 0), ZR_OK);
    // The disk files are read directly, one block at a time, before anything is read back through
    // zrStrategy. A layout mistake shared by the write and read paths would cancel out in a round
    // trip, but not here. A block never straddles a unit, so one disk and one offset cover it.
    for (uint64_t off = 0; off < len; off += kBlock) {
        size_t disk = 0;
        uint64_t at = 0;
        where(off + 8 * kBlock, &disk, &at);
        std::vector<char> got = raw(disk, at, kBlock);
        ASSERT_EQ(memcmp(got.data(), out.p + off, kBlock), 0) << "file block at " << off;
    }
    zr_buf_t rb = buffer(zr.get(), in.p, len, zrREAD | zrKERNELSPACE);
    ASSERT_EQ(zrStrategy(&rb, &rb, 0), ZR_OK);
    EXPECT_EQ(memcmp(in.p, out.p, len), 0);
}

TEST_F(Strategy, HoleInTheBufferReadsAsZeros)
{
    extent(0, 4 * kBlock, 0);
    // File blocks 4 to 7 are the hole, so the 8-block read below crosses from stored data into it
    // within a single request.
    extent(4 * kBlock, 4 * kBlock, 0, EXT_ZEROFILL);
    Mem out(4 * kBlock), in(8 * kBlock);
    dt::tag(out.p, 0, out.n, 0x2c);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, out.n, 0, zrWRITE | zrKERNELSPACE), ZR_OK);
    // The fill makes the zero check mean something: the second half of the buffer passes only if
    // the read itself cleared it.
    memset(in.p, 0x5a, in.n);
    zr_buf_t rb = buffer(zr.get(), in.p, in.n, zrREAD | zrKERNELSPACE);
    ASSERT_EQ(zrStrategy(&rb, &rb, 0), ZR_OK);
    EXPECT_EQ(memcmp(in.p, out.p, out.n), 0);
    EXPECT_TRUE(std::all_of(in.p + out.n, in.p + in.n, [](char c) { return c == 0; }));
}

TEST_F(Strategy, ShortDeviceTransferFailsWithIoErrorAndIsLogged)
{
    extent(0, 4 * kBlock, 0);
    Mem out(4 * kBlock);
    kt::clear_log();
    zr->zr_errtime = 0;
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_SHORT, 0, 1000);
    zr_buf_t wb = buffer(zr.get(), out.p, out.n, zrWRITE | zrKERNELSPACE);
    EXPECT_EQ(zrStrategy(&wb, &wb, 0), ZR_EIO);
    // A hit shows that the armed fault was really met, so ZR_EIO can be put down to the short
    // transfer. The count is a lower bound, as one request may become several device transfers.
    EXPECT_GE(linuxif_test_fault_hits(LINUXIF_FAULT_BIO_SHORT), 1u);
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_SHORT, 0, 0);
    EXPECT_GE(kt::count_log("I/O error detected (3)"), 1);
}

// Stripe units of 4 blocks (16 KiB) over three disks.
class StripeBreadth : public dt::Dio {
protected:
    // An extent of f_kind at group bytes f_pbase with the given stripe depth.
    void extent_of_depth(uint64_t f_off, uint64_t f_len, uint64_t f_pbase, uint32_t f_depth)
    {
        zrExtent_t t = {};
        t.e_fsmflags = EXT_NORMAL;
        // The depth sits above the low nine bits, which stay zero for group 0; depth 1 gives 512.
        t.e_partgroup = f_depth << 9;
        t.e_lblk = f_off / kBlock;
        t.e_pbaseblk = f_pbase / kBlock;
        // The end block is inclusive: 8 blocks from group block 64 end at 71.
        t.e_pendblk = t.e_pbaseblk + f_len / kBlock - 1;
        ASSERT_EQ(AddExtent(zr.get(), &t, nullptr, ZR_IO_WRITE), ZR_OK);
    }
};

TEST_F(StripeBreadth, FlagsBreadthAndBytesToTheUnitEnd)
{
    extent(0, 16 * kBlock, 8 * kBlock);                     // group byte 32 KiB: a unit start
    extent(16 * kBlock, 8 * kBlock, 0, EXT_RESERVED);
    extent(24 * kBlock, 8 * kBlock, 0, EXT_ZEROFILL);
    extent_of_depth(32 * kBlock, 8 * kBlock, 64 * kBlock, 1);
    const uint64_t unit = dt::kBreadth * kBlock;
    // The first extent begins on a unit start, so the file offset modulo the unit is also the
    // position inside the unit. Offset 5000 leaves 16384 - 5000 = 11384 bytes. Offset 15 blocks is
    // 3 blocks into its unit and leaves 4096; its 2-block range ends at block 17, beyond the
    // extent's end at 16, which clears the flag but keeps breadth and roundup. A range ending
    // exactly at 16 still counts as one extent.
    struct Case {
        const char *what;
        uint64_t off, len;
        uint32_t flags;
        uint64_t breadth, roundup;
    } const cases[] = {
        {"unit start, inside the extent", 0, 100, ZR_STRIPE_ONE_EXTENT, unit, unit},
        {"into a unit and a block", 5000, 100, ZR_STRIPE_ONE_EXTENT, unit, unit - (5000 % unit)},
        {"last byte of a unit", unit - 1, 1, ZR_STRIPE_ONE_EXTENT, unit, 1},
        {"range ends exactly at the extent end", 8 * kBlock, 8 * kBlock, ZR_STRIPE_ONE_EXTENT, unit, unit},
        {"range runs past the extent", 15 * kBlock, 2 * kBlock, 0, unit, unit - 3 * kBlock},
        {"reserved extent", 17 * kBlock, 10, 0, 0, 0},
        {"zero-fill extent", 25 * kBlock, 10, 0, 0, 0},
        {"one-disk group: no unit end", 33 * kBlock + 7, 10, ZR_STRIPE_ONE_EXTENT, unit, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The outputs start at values that no row expects from an untouched variable, so an
        // expected 0 must have been stored by the call. The last-byte row expects a roundup of 1,
        // the preset itself, and relies on the other rows for that.
        uint32_t flags = 0xff;
        uint64_t breadth = 1, roundup = 1;
        ASSERT_EQ(zrAlignToStripeBreadth(zr.get(), &mi, c.off, c.len, &flags, &breadth, &roundup), ZR_OK);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(breadth, c.breadth);
        EXPECT_EQ(roundup, c.roundup);
        // Neither the mapping lock nor the extent stays held.
        EXPECT_EQ(zrLockState(&zr->zr_resextentlock), static_cast<uint32_t>(RW_IDLE));
    }
}

TEST_F(StripeBreadth, GroupDownOrOfflineIsAnIoErrorAndReleasesTheMapping)
{
    extent(0, 16 * kBlock, 0);
    // Each row withdraws just one of the two conditions, PI_STATE_UP in pi_fsmflags or PI_UP in
    // pi_status, to show that either one alone refuses the request.
    struct Case {
        const char *what;
        uint32_t fsmflags, status;
    } const cases[] = {
        {"down", 0, PI_TOKEN_KNOWN | PI_UP},
        {"off line", PI_STATE_UP, PI_TOKEN_KNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        part.pi_fsmflags = c.fsmflags;
        part.pi_status = c.status;
        // Clearing the log for each row lets the check below demand exactly one message per
        // refused call.
        kt::clear_log();
        uint32_t flags = 0;
        uint64_t breadth = 1, roundup = 1;
        EXPECT_EQ(zrAlignToStripeBreadth(zr.get(), &mi, 0, kBlock, &flags, &breadth, &roundup), ZR_EIO);
        EXPECT_EQ(breadth, 0u);
        EXPECT_EQ(roundup, 0u);
        EXPECT_EQ(kt::count_log("I/O attempt on DOWN/OFFLINE stripe group 0"), 1);
        EXPECT_EQ(zrLockState(&zr->zr_resextentlock), static_cast<uint32_t>(RW_IDLE));
    }
    // The last row leaves the group off line, so both fields are restored before the fixture's
    // teardown runs.
    part.pi_fsmflags = PI_STATE_UP;
    part.pi_status = PI_TOKEN_KNOWN | PI_UP;
}

} // namespace
