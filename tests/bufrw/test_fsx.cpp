// A random workload against a reference copy of the file: buffered reads
// and writes of mixed offsets and sizes, truncates, flushes and dropped
// caches on one client, the file and the disks checked all along.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "tests/bufrw/bufrw_fixture.h"

namespace {

using bw::kBuf;
// 64 buffers of 16 KiB make 1 MiB, an eighth of the fixture's 8 MiB cache.
constexpr uint64_t kMax = 64ull * kBuf;

class Fsx : public bw::BufRw {
protected:
    // Always kMax bytes long, with zeros from fsize on, so a gap left by a write past the end
    // already has its expected content.
    std::vector<char> ref;
    uint64_t fsize = 0;

    void SetUp() override
    {
        bw::BufRw::SetUp();
        if (HasFatalFailure())
            return;
        // All blocks are allocated up front while the size starts at 0, so growing the file later
        // only moves its size.
        extent(0, kMax, 0);
        size(0);
        ref.assign(kMax, 0);
    }

    void set_size(uint64_t f_size)
    {
        linuxif_irqflags_t fl;
        NodeSpin(zr.get(), &fl);
        zr->zr_attr.size = f_size;
        NodeUnspin(zr.get(), fl);
        fsize = f_size;
    }
};

TEST_F(Fsx, FiftyThousandRandomOperationsAgreeWithTheReference)
{
    // The fixed seed repeats the same sequence on each run, so the traced operation number is
    // enough to find a failure again.
    std::mt19937_64 rng(42);
    auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    dt::Mem buf(3 * kBuf);
    for (int op = 0; op < 50000; op++) {
        SCOPED_TRACE(op);
        uint64_t kind = pick(0, 99);
        if (kind < 45) {
            uint64_t len = pick(1, 3 * kBuf);
            // The offset ignores fsize: with fsize 100, a write at 50000 leaves a gap that later
            // reads must see as zeros.
            uint64_t off = pick(0, kMax - len);
            for (uint64_t i = 0; i < len; i++)
                buf.p[i] = static_cast<char>(rng());
            ASSERT_EQ(xfer(zr.get(), true, off, buf.p, len), static_cast<int64_t>(len));
            memcpy(ref.data() + off, buf.p, len);
            if (off + len > fsize)
                set_size(off + len);
        } else if (kind < 90) {
            // With an empty file, fsize - 1 would wrap around to a huge offset.
            if (fsize == 0)
                continue;
            uint64_t off = pick(0, fsize - 1);
            uint64_t len = pick(1, std::min<uint64_t>(3 * kBuf, fsize - off));
            ASSERT_EQ(xfer(zr.get(), false, off, buf.p, len), static_cast<int64_t>(len));
            ASSERT_EQ(memcmp(buf.p, ref.data() + off, len), 0) << "read " << off << " + " << len;
        } else if (kind < 95) {
            uint64_t to = pick(0, fsize);
            ASSERT_EQ(toss(zr.get(), to), ZR_OK);
            // The toss only discards cached data; bytes flushed earlier would reappear once a
            // later write grows the file, so the disks are zeroed too.
            punch(to, kMax);
            std::fill(ref.begin() + static_cast<long>(to), ref.end(), 0);
            set_size(to);
        } else if (kind < 99) {
            ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
            // The completion counts the buffer clean just after it wakes
            // the flush.
            ASSERT_TRUE(wait_until([&] { return dirty(zr.get()) == 0; }, kWaitBound, "the file clean"));
        } else {
            // Dropping writes dirty buffers first, so the disks can be compared without a flush,
            // and later reads must fetch from them.
            drop(zr.get());
            ASSERT_EQ(on_disk(0, fsize), std::vector<char>(ref.begin(), ref.begin() + static_cast<long>(fsize)));
        }
    }
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    EXPECT_EQ(on_disk(0, fsize), std::vector<char>(ref.begin(), ref.begin() + static_cast<long>(fsize)));
}

} // namespace
