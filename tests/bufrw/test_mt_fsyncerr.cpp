// A flush that finds a dirty buffer whose write another thread already
// started waits for that write; when the write fails, the flush fails too:
// an fsync must not report success for data the disks never took.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "client/vfs/zrnsops.h"
#include "tests/bufrw/bufrw_fixture.h"

namespace {

using bw::kBuf;

// No buffer I/O threads at first: a started write stays queued, in flight,
// until the test starts one.
class InFlight : public bw::BufRw {
protected:
    int Iods() override { return 0; }

    void SetUp() override
    {
        bw::BufRw::SetUp();
        if (HasFatalFailure())
            return;
        zr->zr_attr.filetype = VOP_FILETYPE_REG;
        extent(0, 4 * kBuf, 0);
        size(4 * kBuf);
    }

    // The write lock of the buffer at f_off has a waiter.
    bool waited_for(uint64_t f_off)
    {
        linuxif_irqflags_t fl;
        NodeSpin(zr.get(), &fl);
        zrfsBC_t *b = ZrBufSearch(bip, zr.get(), f_off);
        uint32_t state = b != nullptr ? zrLockState(&b->bc_rwlock) : 0;
        NodeUnspin(zr.get(), fl);
        return (state & RW_WANT) != 0;
    }
};

// Whose flush waits: the file's fsync, or a range flush (a synchronous write's).
enum Waiter { kFsync, kRangeFlush };

class WaitingFlush : public InFlight, public ::testing::WithParamInterface<Waiter> {
protected:
    ZrError_t run()
    {
        if (GetParam() == kFsync)
            return ZrFileFlush(zr.get(), 0x4);
        return zrFlushBufsRange(zr.get(), FLUSH_DIRTY, 0, 4 * kBuf, 0, nullptr);
    }
};

TEST_P(WaitingFlush, ReportsTheErrorOfTheWriteItWaitedFor)
{
    mi.mi_io_retry_time = 1;
    dt::Mem m(kBuf);
    dt::tag(m.p, 0, kBuf, 3);
    ASSERT_EQ(xfer(zr.get(), true, 0, m.p, kBuf), static_cast<int64_t>(kBuf));
    // Another thread's flush starts the write and does not wait for it.
    int flushed = 0;
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY | FLUSH_ASYNC, 0, 0, &flushed), ZR_OK);
    ASSERT_EQ(flushed, 1);
    std::atomic<bool> done{false};
    ZrError_t err = ZR_OK;
    std::thread t([&] {
        lock(zr.get());
        err = run();
        zrRelLock(&zr->zr_rwlock);
        done = true;
    });
    bool waiting = wait_until([&] { return waited_for(0); }, kWaitBound, "the flush waiting for the write");
    EXPECT_FALSE(done.load());
    // The write fails while the flush waits for it.
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1000);
    start_iods(1);
    t.join();
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 0);
    ASSERT_TRUE(waiting);
    // The transfer's own error or, once its path is marked failed, 36.
    EXPECT_TRUE(err == ZR_EIO || err == ZR_ENODEV) << err;
    EXPECT_EQ(dirty(zr.get()), 0);
    // An fsync reports the failure once; a range flush leaves it for the
    // file's next write or sync as well.
    ZrError_t later = ZR_OK;
    (void)ZrCheckIoErr(zr.get(), &later);
    EXPECT_EQ(later, GetParam() == kFsync ? ZR_OK : ZR_EIO);
}

INSTANTIATE_TEST_SUITE_P(Flushes, WaitingFlush, ::testing::Values(kFsync, kRangeFlush),
                         [](const auto &f_info) { return f_info.param == kFsync ? "Fsync" : "RangeFlush"; });

} // namespace
